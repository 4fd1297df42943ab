// qoradm watch: state changes, additions and removals as they happen, from
// one manager, or from several hosts' daemons merged in time order.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "commands.hpp"
#include "errors.hpp"
#include "fanout.hpp"
#include "hosts.hpp"
#include "names.hpp"
#include "reorder.hpp"
#include "stop.hpp"

namespace qoradm {

namespace {

using Clock = std::chrono::steady_clock;

// Events of different hosts reach us with different delays: each waits this
// long for an earlier one from another host before it is printed.
constexpr auto kReorderWindow = std::chrono::milliseconds(250);
// A lost daemon says nothing: every connection is tried this often.
constexpr auto kProbePeriod = std::chrono::seconds(2);

struct Event {
  std::string kind, fmri, state, aux, reason;
  timespec time{};
  std::size_t source = 0;
  bool lost = false;  // no event: the source's connection is gone
  Clock::time_point arrived{};
};

struct EventQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Event> events;
  void push(Event event) {
    event.arrived = Clock::now();
    {
      std::lock_guard guard(lock);
      events.push_back(std::move(event));
    }
    ready.notify_one();
  }
};

// One watched manager: its session, its output, its subscriptions. Released
// before the session it uses is closed.
struct Source {
  Source(EventQueue &events, std::size_t number, Session &to, const Style &output)
      : queue(&events), index(number), session(&to), style(&output) {}
  ~Source() {
    if (!master) return;
    void *arg = nullptr;
    qor_Master_unsubscribe_statechange(master.get(), &arg);
    qor_Master_unsubscribe_additions(master.get(), &arg);
    qor_Master_unsubscribe_removals(master.get(), &arg);
  }
  Source(const Source &) = delete;
  Source &operator=(const Source &) = delete;

  EventQueue *queue;
  std::size_t index;
  Session *session;
  const Style *style;
  qor::Handle master;
  bool lost = false;  // reported (the printing thread's)
};

// Callbacks run on the runtime's delivery thread; they only queue.
void on_statechange(zc_instance_t *, qor_StateChange_t *change, timespec time, void *arg) {
  try {
    auto *source = static_cast<Source *>(arg);
    Event event{"statechange",
                change->ssc_source ? fmri_of(change->ssc_source) : "",
                state_text(change->ssc_state),
                change->ssc_auxState ? change->ssc_auxState : "",
                change->ssc_reason ? change->ssc_reason : "",
                time,
                source->index};
    source->queue->push(std::move(event));
  } catch (...) {
  }
  qor_StateChange_free(change);
}

void on_addition(zc_instance_t *, qor_Addition_t *addition, timespec time, void *arg) {
  try {
    auto *source = static_cast<Source *>(arg);
    source->queue->push(
        {"addition", addition->sa_frmi ? addition->sa_frmi : "", "", "", "", time, source->index});
  } catch (...) {
  }
  qor_Addition_free(addition);
}

void on_removal(zc_instance_t *, qor_Removal_t *removal, timespec time, void *arg) {
  try {
    auto *source = static_cast<Source *>(arg);
    source->queue->push(
        {"removal", removal->sr_fmri ? removal->sr_fmri : "", "", "", "", time, source->index});
  } catch (...) {
  }
  qor_Removal_free(removal);
}

void subscribe(Source &source) {
  source.master = source.session->master();
  zc_instance_t *master = source.master.get();
  check(qor::Status(qor_Master_subscribe_statechange(master, on_statechange, &source)), "watch");
  check(qor::Status(qor_Master_subscribe_additions(master, on_addition, &source)), "watch");
  check(qor::Status(qor_Master_subscribe_removals(master, on_removal, &source)), "watch");
  source.session->follow_other_processes(std::chrono::milliseconds(100));
}

// One thread per source tries its connection every kProbePeriod and queues
// a `lost` marker once it is gone. Joined before the sources go.
class Probes {
 public:
  Probes(const std::vector<Source *> &sources, EventQueue &queue) {
    for (Source *source : sources)
      threads_.emplace_back([this, source, &queue] { probe(*source, queue); });
  }
  ~Probes() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto &thread : threads_) thread.join();
  }
  Probes(const Probes &) = delete;
  Probes &operator=(const Probes &) = delete;

 private:
  void probe(const Source &source, EventQueue &queue) {
    std::unique_lock guard(lock_);
    while (!wake_.wait_for(guard, kProbePeriod, [&] { return stopping_; })) {
      guard.unlock();
      auto found = qor::lookup_master(source.session->connection(), B_FALSE);
      // A daemon that does not answer (paused) is not lost: its events come
      // once it goes on.
      if (found.status.code() == ZCE_CLIENT_CONNERR &&
          zc_conn_lost(source.session->connection()) != 0) {
        Event lost;
        lost.source = source.index;
        lost.lost = true;
        queue.push(std::move(lost));
        return;
      }
      guard.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

void print_event(const Event &event, const Style &style) {
  auto &out = style.out();
  if (style.json) {
    JsonWriter line(out, false);
    line.object()
        .field("event", event.kind)
        .field("fmri", event.fmri)
        .field("time", iso_time(event.time));
    if (event.kind == "statechange")
      line.field("state", event.state)
          .field("aux_state", event.aux.empty() ? nullptr : event.aux.c_str())
          .field("reason", event.reason.empty() ? nullptr : event.reason.c_str());
    line.end();
    out.flush();
    return;
  }
  out << printable(local_time(event.time) + "  " + event.kind + "  " + event.fmri);
  if (!event.state.empty()) out << "  " << coloured_state(event.state, style);
  if (!event.reason.empty()) out << "  (" << printable(event.reason) << ")";
  out << std::endl;
}

// The events a request asks for; built before anything is connected, so
// that a bad pattern or state is a usage error at once.
class EventFilter {
 public:
  explicit EventFilter(const WatchRequest &request)
      : objects_(request.objects.arguments, request.objects.regex) {
    for (const auto &name : request.states) states_.emplace_back(state_text(state_named(name)));
  }
  bool wanted(const Event &event) const {
    if (!objects_.matches(event.fmri)) return false;
    return states_.empty() ||
           std::find(states_.begin(), states_.end(), event.state) != states_.end();
  }

 private:
  FmriFilter objects_;
  std::vector<std::string> states_;
};

// Prints the events of the sources (by number; null for a host that is not
// watched), earliest event time first among those that waited `window`,
// until the request's count or timeout, a stop signal, an output that
// cannot be written, or the loss of every source.
// Returns how many events it printed.
int print_events(const std::vector<Source *> &sources, EventQueue &queue,
                 const WatchRequest &request, const EventFilter &filter, Clock::duration window) {
  const int count = request.count;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(request.timeout * 1000));
  ReorderBuffer<Event> pending(window);
  auto live = static_cast<std::size_t>(
      std::count_if(sources.begin(), sources.end(), [](const Source *s) { return s != nullptr; }));
  int seen = 0;
  auto writable = [&] {
    return std::all_of(sources.begin(), sources.end(), [](const Source *source) {
      return source == nullptr || source->style->out().good();
    });
  };
  auto print = [&](const Event &event) {
    print_event(event, *sources[event.source]->style);
    ++seen;
  };
  std::deque<Event> incoming;
  while (!stop_requested() && writable() && live > 0 && (count <= 0 || seen < count) &&
         (request.timeout <= 0 || Clock::now() < deadline)) {
    {
      auto wait = Clock::duration(std::chrono::milliseconds(100));
      if (auto due = pending.next_due())
        wait = std::clamp(*due - Clock::now(), Clock::duration::zero(), wait);
      std::unique_lock guard(queue.lock);
      queue.ready.wait_for(guard, wait, [&] { return !queue.events.empty(); });
      incoming.swap(queue.events);
    }
    for (auto &event : incoming) {
      auto &source = *sources.at(event.source);
      if (event.lost) {
        if (source.lost) continue;
        source.lost = true;
        --live;
        const std::string address = source.session->daemon_address();
        report(ToolError{kExitFailed,
                         address.empty() ? "connection lost"
                                         : "connection to " + shown(address) + " lost",
                         std::nullopt},
               source.style->json, source.style->err());
        continue;
      }
      if (!filter.wanted(event)) continue;
      const long long nanoseconds = static_cast<long long>(event.time.tv_sec) * 1000000000LL +
                                    static_cast<long long>(event.time.tv_nsec);
      const auto arrived = event.arrived;
      pending.add(nanoseconds, arrived, std::move(event));
    }
    incoming.clear();
    const auto now = Clock::now();
    while (count <= 0 || seen < count) {
      auto event = pending.take_due(now);
      if (!event) break;
      print(*event);
    }
  }
  // What arrived before the end is printed too, in order.
  while ((count <= 0 || seen < count) && writable()) {
    auto event = pending.take_first();
    if (!event) break;
    print(*event);
  }
  return seen;
}

}  // namespace

int watch_command(Session &session, const Style &style, const WatchRequest &request) {
  const EventFilter filter(request);
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(request.timeout * 1000));
  WatchRequest left = request;  // what is left of the count and the time
  catch_stop_signals();
  for (bool first = true;; first = false) {
    bool lost = false;
    {
      EventQueue queue;
      Source source(queue, 0, session, style);
      subscribe(source);
      if (first)
        style.err() << "qoradm: watching for events" << std::endl;
      else
        style.err() << "qoradm: reconnected to " << shown(session.daemon_address())
                    << "; watching for events" << std::endl;
      const std::vector<Source *> sources{&source};
      Probes probes(sources, queue);
      const int seen = print_events(sources, queue, left, filter, Clock::duration::zero());
      if (left.count > 0) left.count -= seen;
      lost = source.lost;
    }
    const auto out_of_time = [&] { return request.timeout > 0 && Clock::now() >= deadline; };
    if (!lost || !request.reconnect || stop_requested() || out_of_time() ||
        (request.count > 0 && left.count <= 0))
      return lost ? kExitFailed : 0;
    // Connect again until the daemon is back (or the watch is to end).
    if (session.daemon_address().empty()) return kExitFailed;
    const std::string address = shown(session.daemon_address());
    style.err() << "qoradm: reconnecting to " << address << std::endl;
    while (!session.reconnect()) {
      for (int k = 0; k < 10 && !stop_requested(); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (stop_requested() || out_of_time()) return kExitFailed;
    }
    if (request.timeout > 0)
      left.timeout = std::chrono::duration<double>(deadline - Clock::now()).count();
  }
}

int watch_on_hosts(const std::vector<std::string> &hosts, const Endpoint &endpoint,
                   const Style &style, const WatchRequest &request) {
  const EventFilter filter(request);
  const std::size_t count = hosts.size();
  // Declared in the order they may go: the queue outlives the sessions'
  // delivery threads, each session its source.
  EventQueue queue;
  std::vector<std::unique_ptr<HostOutput>> outputs;
  outputs.reserve(count);
  for (const auto &host : hosts) outputs.push_back(std::make_unique<HostOutput>(host, style));
  std::vector<std::unique_ptr<Session>> sessions(count);
  std::vector<std::unique_ptr<Source>> opened(count);
  std::vector<int> statuses(count, 0);
  // Every host at once: the slowest to answer sets the start.
  for_each_concurrently(
      count,
      [&](std::size_t k) {
        statuses[k] = on_host(*outputs[k], [&] {
          sessions[k] = std::make_unique<Session>(host_endpoint(endpoint, hosts[k]),
                                                  outputs[k]->style().err());
          opened[k] = std::make_unique<Source>(queue, k, *sessions[k], outputs[k]->style());
          subscribe(*opened[k]);
          return 0;
        });
        if (statuses[k] != 0) opened[k].reset();
      },
      count);
  std::vector<Source *> watched, numbered(count, nullptr);
  for (std::size_t k = 0; k < count; ++k)
    if (opened[k]) watched.push_back(numbered[k] = opened[k].get());
  if (!watched.empty()) {
    catch_stop_signals();
    style.err() << "qoradm: watching for events" << std::endl;
    Probes probes(watched, queue);
    print_events(numbered, queue, request, filter, kReorderWindow);
  }
  for (std::size_t k = 0; k < count; ++k)
    if (opened[k] && opened[k]->lost) statuses[k] = kExitFailed;
  opened.clear();
  sessions.clear();
  for (auto &output : outputs) output->finish();
  return summarise_hosts(hosts, statuses, style);
}

void declare_watch(CLI::App &parent, Invocation &chosen) {
  auto *command =
      parent.add_subcommand("watch", "Print state changes, additions and removals as they happen");
  auto request = std::make_shared<WatchRequest>();
  add_objects(*command, request->objects, "PATTERN", "Only events of these FMRIs or patterns",
              false);
  add_list_option(*command, "--state", request->states, "Only state changes into these states");
  command->add_option("--count", request->count, "Stop after N events (0: no limit)")
      ->check(whole_number(INT_MAX));
  command->add_option("--timeout", request->timeout, "Stop after S seconds (0: no limit)")
      ->check(seconds());
  command->add_flag("--reconnect", request->reconnect,
                    "When the daemon's connection is lost, connect again and go on (says so)");
  command->callback([request, &chosen] {
    chosen.endless = true;  // a watch ends when it is stopped
    chosen.run = [request](Session &s, const Style &st) { return watch_command(s, st, *request); };
    chosen.on_hosts = [request](const std::vector<std::string> &hosts, const Endpoint &endpoint,
                                const Style &style) {
      return watch_on_hosts(hosts, endpoint, style, *request);
    };
  });
}

}  // namespace qoradm
