// qoradm watch: state changes, additions and removals as they happen.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>

#include "commands.hpp"
#include "errors.hpp"
#include "names.hpp"

namespace qoradm {

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_stop_signal(int) {
  stop_requested = 1;
}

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

void watch_command(Session &session, const Style &style, int count, double timeout) {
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
  session.follow_other_processes(std::chrono::milliseconds(100));

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::cerr << "qoradm: watching for events" << std::endl;

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
  int seen = 0;
  // Stops as well once the output cannot be written.
  while (!stop_requested && std::cout && (count <= 0 || seen < count) &&
         (timeout <= 0 || std::chrono::steady_clock::now() < deadline)) {
    std::unique_lock guard(queue.lock);
    queue.ready.wait_for(guard, std::chrono::milliseconds(100),
                         [&] { return !queue.events.empty(); });
    while (!queue.events.empty() && (count <= 0 || seen < count)) {
      auto event = std::move(queue.events.front());
      queue.events.pop_front();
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
        std::cout << local_time(event.time) << "  " << event.kind << "  " << event.fmri;
        if (!event.state.empty()) std::cout << "  " << event.state;
        if (!event.reason.empty()) std::cout << "  (" << event.reason << ")";
        std::cout << std::endl;
      }
    }
  }
}

}  // namespace qoradm
