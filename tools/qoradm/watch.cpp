// qoradm watch: state changes, additions and removals as they happen.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>

#include "commands.hpp"
#include "errors.hpp"
#include "names.hpp"
#include "stop.hpp"

namespace qoradm {

namespace {

struct Event {
  std::string kind, fmri, state, aux, reason;
  timespec time{};
};

struct EventQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Event> events;
  void push(Event event) {
    {
      std::lock_guard guard(lock);
      events.push_back(std::move(event));
    }
    ready.notify_one();
  }
};

// Callbacks run on the runtime's delivery thread; they only queue.
void on_statechange(zc_instance_t *, qor_StateChange_t *change, timespec time, void *arg) {
  try {
    Event event{"statechange",
                change->ssc_source ? fmri_of(change->ssc_source) : "",
                state_text(change->ssc_state),
                change->ssc_auxState ? change->ssc_auxState : "",
                change->ssc_reason ? change->ssc_reason : "",
                time};
    static_cast<EventQueue *>(arg)->push(std::move(event));
  } catch (...) {
  }
  qor_StateChange_free(change);
}

void on_addition(zc_instance_t *, qor_Addition_t *addition, timespec time, void *arg) {
  try {
    static_cast<EventQueue *>(arg)->push(
        {"addition", addition->sa_frmi ? addition->sa_frmi : "", "", "", "", time});
  } catch (...) {
  }
  qor_Addition_free(addition);
}

void on_removal(zc_instance_t *, qor_Removal_t *removal, timespec time, void *arg) {
  try {
    static_cast<EventQueue *>(arg)->push(
        {"removal", removal->sr_fmri ? removal->sr_fmri : "", "", "", "", time});
  } catch (...) {
  }
  qor_Removal_free(removal);
}

}  // namespace

void watch_command(Session &session, const Style &style, const WatchRequest &request) {
  const FmriFilter filter(request.objects.arguments, request.objects.regex);
  std::vector<std::string> states;
  for (const auto &name : request.states) states.emplace_back(state_text(state_named(name)));
  auto wanted = [&](const Event &event) {
    if (!filter.matches(event.fmri)) return false;
    return states.empty() || std::find(states.begin(), states.end(), event.state) != states.end();
  };
  const int count = request.count;
  const double timeout = request.timeout;
  auto master = session.master();
  EventQueue queue;
  // Ends the subscriptions on every way out, before the queue they fill goes.
  struct Subscriptions {
    zc_instance_t *master;
    ~Subscriptions() {
      void *arg = nullptr;
      qor_Master_unsubscribe_statechange(master, &arg);
      qor_Master_unsubscribe_additions(master, &arg);
      qor_Master_unsubscribe_removals(master, &arg);
    }
  } subscriptions{master.get()};
  check(qor::Status(qor_Master_subscribe_statechange(master.get(), on_statechange, &queue)),
        "watch");
  check(qor::Status(qor_Master_subscribe_additions(master.get(), on_addition, &queue)), "watch");
  check(qor::Status(qor_Master_subscribe_removals(master.get(), on_removal, &queue)), "watch");
  session.manager().follow_other_processes(std::chrono::milliseconds(100));

  catch_stop_signals();
  std::cerr << "qoradm: watching for events" << std::endl;

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
  int seen = 0;
  // Stops as well once the output cannot be written.
  while (!stop_requested() && std::cout && (count <= 0 || seen < count) &&
         (timeout <= 0 || std::chrono::steady_clock::now() < deadline)) {
    std::unique_lock guard(queue.lock);
    queue.ready.wait_for(guard, std::chrono::milliseconds(100),
                         [&] { return !queue.events.empty(); });
    while (!queue.events.empty() && (count <= 0 || seen < count)) {
      auto event = std::move(queue.events.front());
      queue.events.pop_front();
      if (!wanted(event)) continue;
      ++seen;
      if (style.json) {
        JsonWriter line(std::cout, false);
        line.object()
            .field("event", event.kind)
            .field("fmri", event.fmri)
            .field("time", iso_time(event.time));
        if (event.kind == "statechange")
          line.field("state", event.state)
              .field("aux_state", event.aux.empty() ? nullptr : event.aux.c_str())
              .field("reason", event.reason.empty() ? nullptr : event.reason.c_str());
        line.end();
        std::cout.flush();
      } else {
        std::string line = local_time(event.time) + "  " + event.kind + "  " + event.fmri;
        std::cout << printable(line);
        if (!event.state.empty()) std::cout << "  " << coloured_state(event.state, style);
        if (!event.reason.empty()) std::cout << "  (" << printable(event.reason) << ")";
        std::cout << std::endl;
      }
    }
  }
}

}  // namespace qoradm
