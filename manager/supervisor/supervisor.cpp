/*
 * Runs units as processes from one loop thread. Public calls post jobs to it, epoll brings process
 * exits, timers, readiness messages and log growth, and each turn ends by starting everything
 * queued as one batch. reconcile compares what is asked of a unit with what it is doing,
 * begin_stop and stop_completed bring it down, and fail chooses between a backoff and maintenance.
 * propagate_up and propagate_down carry each change to the dependents. Other threads read the
 * published statuses under status_mutex, while the units themselves are handled on the loop's
 * thread and need no lock.
 */
#include "supervisor.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "cgroup.hpp"
#include "planner.hpp"
#include "process.hpp"
#include "records.hpp"
#include "spawn_pool.hpp"
#include "unit_log.hpp"

namespace qormgr::sup {

const char *unit_state_name(UnitState state) {
  switch (state) {
    case UnitState::Stopped:
      return "stopped";
    case UnitState::Waiting:
      return "waiting";
    case UnitState::Online:
      return "online";
    case UnitState::Degraded:
      return "degraded";
    case UnitState::Stopping:
      return "stopping";
    case UnitState::Maintenance:
      return "maintenance";
  }
  // Reached just for a value outside the enum; with no default case, a compiler can warn when a
  // new state is not handled.
  return "?";
}

namespace {

// A process held through a pidfd, so that a signal cannot reach a later process of the same pid.
// An fd of -1 means nothing is held; pid may still carry the old number then, so test fd and not
// pid.
struct Tracked {
  pid_t pid = 0;
  int fd = -1;
  std::uint64_t start = 0;
};

// Queued: to be started with the others of this turn of the loop, at its
// end (nothing runs yet).
enum class Phase { Idle, Queued, Starting, Running, Stopping, Completed };
// What the unit's one deadline means when it fires. A unit has a single timer at a time, so
// setting one replaces the other.
enum class Timer { None, StartTimeout, StopKill, Backoff };
// What follows a completed stop. Settle and Start both end in reconcile, which starts the unit
// again if it is still wanted; Fail goes through fail() and its backoff.
enum class After { Settle, Start, Fail };

// Whole seconds are shown as seconds: 3000 gives "3 s", while 1500 stays "1500 ms" and 0 is "0
// ms".
std::string millis_text(Millis ms) {
  if (ms.count() >= 1000 && ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

std::string joined(const std::vector<std::string> &words) {
  std::string out;
  for (const auto &w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

// Everything the loop knows of one unit: wanted, held and failed say what is asked, phase says
// what is happening, and status is what observers are shown. The unit's address is kept in
// watches, by_pid, timers and log_watches, so a unit must not move while it is in them.
struct Unit {
  Definition def;
  std::string file;  // file-name form of the name
  bool wanted = false;
  bool held = false;       // maintenance asked for by the administrator
  bool failed = false;     // maintenance after failures
  std::string failure;     // why it failed
  bool automatic = false;  // the next start is a restart after a failure
  Phase phase = Phase::Idle;
  UnitStatus status;
  bool degraded = false;
  Tracked main;
  std::vector<Tracked> others;  // processes of the unit beside the main one
  // 0 when there is no group id that may be signalled.
  pid_t group = 0;
  std::string cgroup;
  int events_fd = -1;
  Timer timer = Timer::None;
  Clock::time_point deadline{};
  // Times of the automatic restarts; fail() drops those older than the window and counts the rest.
  std::deque<Clock::time_point> restarts;
  After after = After::Settle;
  Cause stop_cause = Cause::Stop;
  Tracked action;  // a stop or refresh command in flight
  std::unique_ptr<UnitLog> log;
  int log_watch = -1;
  // Set by remove() on a unit that may first have to stop; stop_completed then posts the removal
  // again.
  bool removing = false;
  // A start of this turn that failed, decided once the whole batch is in.
  std::optional<Spawned> start_failure;
};

namespace {

enum class WatchKind { Main, Other, Action, Events };
struct Watch {
  WatchKind kind;
  Unit *unit;
};

}  // namespace

// The state and the thread behind Supervisor. The constructor opens and registers the descriptors
// before the thread starts, and the destructor joins the thread before it closes them, so neither
// needs a lock for that.
struct Supervisor::Loop {
  Options options;
  int epoll_fd = -1, wake_fd = -1, timer_fd = -1, inotify_fd = -1, notify_fd = -1;
  std::string notify_path;
  std::optional<std::string> cgroup_root;
  std::thread thread;
  // hardware_concurrency() may return 0 when the number is not known; the clamp turns that into
  // one thread.
  SpawnPool spawner{std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4)};
  std::vector<Unit *> queued;  // to start at the end of this turn

  // Guards the queue alone: quit is set by a job on the loop's own thread and read there.
  std::mutex queue_mutex;
  std::vector<std::function<void()>> queue;
  bool quit = false;

  mutable std::mutex status_mutex;
  mutable std::condition_variable status_changed;
  // Copies of the units' statuses, so that status() and wait_for() can answer without asking the
  // loop.
  std::map<std::string, UnitStatus> published;

  // Everything below belongs to the loop's thread.
  std::map<std::string, std::unique_ptr<Unit>> units;
  std::unordered_map<int, Watch> watches;
  std::unordered_map<int, Unit *> log_watches;
  std::unordered_map<pid_t, Unit *> by_pid;  // tracked pids and process groups
  // Ordered by deadline, so the first entry is the next to fire; the pointer keeps two units due
  // at the same instant apart.
  std::set<std::pair<Clock::time_point, Unit *>> timers;
  // For each target name, the units that name it in a dependency. A name may be here without a
  // unit of that name being defined.
  std::map<std::string, std::vector<Unit *>> dependents;
  bool dependents_stale = true;
  bool shutting_down = false;
  std::promise<void> shutdown_done;
  Unit *last_reaped = nullptr;
  // This process's children, read once per batch of events: reading them
  // after every exit would cost the number of units each time.
  std::optional<std::vector<pid_t>> children;
  std::set<pid_t> reaped;  // since that read: no longer children

  explicit Loop(Options opts) : options(std::move(opts)) {
    std::filesystem::create_directories(options.state_dir);
    std::filesystem::create_directories(options.log_dir);
    if (options.use_cgroups) cgroup_root = delegated_cgroup();
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    inotify_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    notify_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    notify_path = options.state_dir + "/notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The closing NUL has to fit as well, hence >=: the copy below takes size() + 1 bytes.
    if (notify_path.size() >= sizeof address.sun_path)
      throw std::runtime_error("state directory path too long for the notify socket");
    std::memcpy(address.sun_path, notify_path.c_str(), notify_path.size() + 1);
    // A socket file left by an earlier run would make bind fail, as the address would count as in
    // use.
    unlink(notify_path.c_str());
    int on = 1;
    // Makes the kernel attach the sender's credentials to each message. Without them
    // read_notifications has a sender of 0 and drops the message.
    setsockopt(notify_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    // 1 << 20 is 1048576 bytes; the kernel may grant less, up to its own limit.
    int buffer = 1 << 20;
    setsockopt(notify_fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (bind(notify_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind the notify socket " + notify_path + ": " +
                               std::strerror(errno));
    for (int fd : {wake_fd, timer_fd, inotify_fd, notify_fd}) add_fd(fd, EPOLLIN);
    // Started last, because the loop uses the descriptors at once.
    thread = std::thread([this] { run(); });
  }

  ~Loop() {
    // Units are not stopped here: their processes live on and their records stay, so that a later
    // supervisor can adopt them. stop_all() is the call that ends them. The job runs after those
    // posted before it.
    post([this] { quit = true; });
    thread.join();
    for (auto &[name, unit] : units) release_fds(*unit);
    for (int fd : {epoll_fd, wake_fd, timer_fd, inotify_fd, notify_fd}) close(fd);
    unlink(notify_path.c_str());
  }

  // May be called from any thread, the loop's own included. The write to the eventfd ends
  // epoll_wait; a job posted by another job runs in the next turn, because run() has already
  // swapped the queue out.
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(work));
    }
    std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  void add_fd(int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    // Events carry the descriptor number and not a pointer. A descriptor closed earlier in the
    // same batch of events is then simply not found in watches, and one reused meanwhile is sorted
    // out by reap().
    event.data.fd = fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
  }

  void watch(int fd, WatchKind kind, Unit *unit, std::uint32_t events = EPOLLIN) {
    watches[fd] = Watch{kind, unit};
    add_fd(fd, events);
  }

  // Takes the descriptor by reference and leaves -1, so a second call does nothing. It leaves
  // epoll and watches before the close, since the number can be handed out again right after it.
  void unwatch(int &fd) {
    if (fd < 0) return;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    watches.erase(fd);
    close(fd);
    fd = -1;
  }

  void release_fds(Unit &unit) {
    unwatch(unit.main.fd);
    for (auto &other : unit.others) unwatch(other.fd);
    unwatch(unit.action.fd);
    unwatch(unit.events_fd);
  }

  // ---- the loop ----

  void run() {
    std::vector<epoll_event> events(256);
    while (true) {
      // An interrupted wait returns -1: no event is dispatched then, and the posted jobs still
      // run.
      int n = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), -1);
      children.reset();
      reaped.clear();
      for (int k = 0; k < n; ++k) dispatch(events[static_cast<std::size_t>(k)].data.fd);
      std::vector<std::function<void()>> work;
      {
        std::lock_guard lock(queue_mutex);
        // Swapped out under the lock and run without it, since jobs call post() themselves and
        // would otherwise block on queue_mutex.
        work.swap(queue);
      }
      for (auto &job : work) job();
      if (quit) return;
      // Last in the turn, so that starts asked for by events and by jobs go out together.
      start_queued();
    }
  }

  void dispatch(int fd) {
    if (fd == wake_fd) {
      std::uint64_t count;
      (void)!read(wake_fd, &count, sizeof count);
    } else if (fd == timer_fd) {
      std::uint64_t count;
      (void)!read(timer_fd, &count, sizeof count);
      fire_timers();
    } else if (fd == inotify_fd) {
      read_inotify();
    } else if (fd == notify_fd) {
      read_notifications();
    } else if (auto it = watches.find(fd); it != watches.end()) {
      // Copied, because the handlers unwatch the descriptor and so erase the entry that `it`
      // points to.
      Watch w = it->second;
      switch (w.kind) {
        case WatchKind::Main:
          main_exited(*w.unit);
          break;
        case WatchKind::Other:
          other_exited(*w.unit, fd);
          break;
        case WatchKind::Action:
          action_exited(*w.unit);
          break;
        case WatchKind::Events:
          // An event says that the cgroup changed, not that it is empty, so alive() is asked
          // before the unit counts as ended.
          if (w.unit->phase != Phase::Idle && !alive(*w.unit)) all_exited(*w.unit, "exited");
          break;
      }
    }
  }

  // ---- timers ----

  void set_timer(Unit &unit, Timer kind, Millis after) {
    // The old entry has to go before the deadline changes, as the set finds it by deadline and
    // unit together.
    clear_timer(unit);
    unit.timer = kind;
    unit.deadline = Clock::now() + after;
    timers.emplace(unit.deadline, &unit);
    arm();
  }

  void clear_timer(Unit &unit) {
    if (unit.timer == Timer::None) return;
    timers.erase({unit.deadline, &unit});
    unit.timer = Timer::None;
    arm();
  }

  // Sets the one timerfd to the earliest deadline. With no timers left `next` stays zero, which
  // disarms it. A deadline already past is raised to 1 ns, because a zero would disarm the timer
  // instead of firing it. A wait of 2500 ms becomes 2 s and 500000000 ns.
  void arm() {
    itimerspec next{};
    if (!timers.empty()) {
      auto wait = timers.begin()->first - Clock::now();
      auto ns = std::max<std::int64_t>(
          1, std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
      next.it_value.tv_sec = ns / 1000000000;
      next.it_value.tv_nsec = ns % 1000000000;
    }
    timerfd_settime(timer_fd, 0, &next, nullptr);
  }

  void fire_timers() {
    // The clock is read once for the whole pass: a timer that a handler sets with a delay falls
    // after this instant and gets a wake-up of its own.
    auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      Unit &unit = *timers.begin()->second;
      // The entry and the kind are cleared before the handler runs, since the handler may set the
      // next timer of the same unit.
      timers.erase(timers.begin());
      Timer kind = unit.timer;
      unit.timer = Timer::None;
      switch (kind) {
        case Timer::StartTimeout:
          note(unit, "start timed out after " + millis_text(unit.def.start_timeout));
          // Set before the stop, so that reconcile puts the unit in maintenance once the stop is
          // complete. A start that timed out is not retried by backoff.
          unit.failed = true;
          unit.failure = "start timed out";
          begin_stop(unit, Cause::Error, After::Settle, true);
          break;
        case Timer::StopKill:
          note(unit, "did not stop within " + millis_text(unit.def.stop_timeout) + ", killing");
          // The phase stays Stopping: the kill shows up as exits, and those complete the stop. A
          // stop command still running is killed as well.
          signal_unit(unit, SIGKILL);
          if (unit.action.fd >= 0) signal_pidfd(unit.action.fd, SIGKILL);
          break;
        case Timer::Backoff:
          // Makes start() enter this start in restarts, which is what fail() counts. The timer is
          // already cleared, so reconcile no longer holds back for the backoff.
          unit.automatic = true;
          reconcile(unit);
          break;
        case Timer::None:
          break;
      }
    }
    arm();
  }

  // ---- publishing ----

  void note(Unit &unit, const std::string &text) {
    if (unit.log) unit.log->note(text);
  }

  // Records the state and tells the observers; `since` moves when state or reason changes, not on
  // other updates. The listener is called on the loop's thread with status_mutex released, so it
  // may read statuses, but it must not call stop_all(), which would wait for the very thread it is
  // on.
  void publish(Unit &unit, UnitState state, const std::string &reason) {
    bool changed = unit.status.state != state || unit.status.reason != reason;
    unit.status.state = state;
    unit.status.reason = reason;
    if (changed) unit.status.since = Clock::now();
    unit.status.main_pid = unit.main.fd >= 0 ? unit.main.pid : 0;
    {
      std::lock_guard lock(status_mutex);
      published[unit.def.name] = unit.status;
    }
    status_changed.notify_all();
    if (changed && options.listener) options.listener(unit.status);
  }

  UnitState running_state(const Unit &unit) const {
    return unit.degraded ? UnitState::Degraded : UnitState::Online;
  }

  // ---- dependencies ----

  static bool running(const Unit &unit) {
    // The phase alone is not enough. An adopted unit counts as running once its state has been
    // published, and a service that announced STOPPING=1 no longer counts although its phase is
    // still Running.
    return (unit.phase == Phase::Running || unit.phase == Phase::Completed) &&
           (unit.status.state == UnitState::Online || unit.status.state == UnitState::Degraded);
  }

  TargetView view(const std::string &name) const {
    auto it = units.find(name);
    if (it == units.end()) return {};
    const Unit &unit = *it->second;
    TargetView v;
    v.exists = true;
    v.running = running(unit);
    // Covers a unit that waits for its dependencies, starts or sits in a backoff; one that is
    // disabled, held or failed will not come up by itself.
    v.coming_up = unit.wanted && !unit.held && !unit.failed && !v.running;
    if (unit.held) {
      v.state = "in maintenance (administrative request)";
    } else if (unit.failed) {
      v.state = "in maintenance (" + unit.failure + ")";
    } else if (!unit.wanted) {
      v.state = "disabled";
    } else {
      v.state = unit_state_name(unit.status.state);
      if (!v.running && !unit.status.reason.empty()) v.state += " (" + unit.status.reason + ")";
    }
    return v;
  }

  Verdict verdict(const Unit &unit) const {
    return evaluate_all(unit.def.dependencies,
                        [this](const std::string &name) { return view(name); });
  }

  // Rebuilds the index when a definition was added, replaced or removed since the last call. A
  // unit that names the target several times is listed once. The reference holds until the next
  // rebuild, so callers that go on to change units take a copy of the list.
  const std::vector<Unit *> &dependents_of(const std::string &name) {
    if (dependents_stale) {
      dependents.clear();
      for (auto &[unit_name, unit] : units)
        for (const auto &dependency : unit->def.dependencies)
          for (const auto &group : dependency.targets)
            for (const auto &target : group) {
              auto &list = dependents[target];
              if (std::find(list.begin(), list.end(), unit.get()) == list.end())
                list.push_back(unit.get());
            }
      dependents_stale = false;
    }
    static const std::vector<Unit *> none;
    auto it = dependents.find(name);
    return it == dependents.end() ? none : it->second;
  }

  static bool names(const Dependency &dependency, const std::string &target) {
    for (const auto &group : dependency.targets)
      if (std::find(group.begin(), group.end(), target) != group.end()) return true;
    return false;
  }

  // The unit went down (or refreshed) for a cause: dependents whose
  // restart_on covers it restart; those left without what they require stop.
  void propagate_down(Unit &unit, Cause cause) {
    auto list = dependents_of(unit.def.name);
    for (Unit *dependent : list) {
      if (dependent->phase == Phase::Queued) unqueue(*dependent);  // judged again
      // An idle dependent is judged again, which at the least refreshes its reason for waiting. A
      // stopping one is judged when its stop completes.
      if (dependent->phase == Phase::Idle || dependent->phase == Phase::Stopping) {
        if (dependent->phase == Phase::Idle) reconcile(*dependent);
        continue;
      }
      for (const auto &dependency : dependent->def.dependencies) {
        if (!names(dependency, unit.def.name)) continue;
        if (restart_covers(dependency.restart_on, cause)) {
          note(*dependent,
               "restarting: " + dependency.name + " " + unit.def.name + " " + cause_name(cause));
          // The restart ends in reconcile, so the dependent waits there until its dependencies are
          // met again.
          begin_stop(*dependent, Cause::Restart, After::Start);
          break;
        }
        bool requires_it = dependency.grouping == Grouping::RequireAll ||
                           dependency.grouping == Grouping::RequireAny;
        // A missing requirement stops the dependent when the cause is a plain stop; for other
        // causes restart_on alone decides. The dependency is evaluated afresh, so one that is
        // still met without this unit leaves the dependent running.
        if (cause == Cause::Stop && requires_it &&
            !evaluate(dependency, [this](const std::string &n) { return view(n); }).met) {
          note(*dependent, "stopping: " + dependency.name + " " + unit.def.name + " stopped");
          begin_stop(*dependent, Cause::Stop, After::Start);
          break;
        }
      }
    }
  }

  // The unit came up: dependents waiting for it may start, those that
  // exclude it stop.
  void propagate_up(Unit &unit) {
    auto list = dependents_of(unit.def.name);
    for (Unit *dependent : list) {
      if (dependent->phase == Phase::Idle) {
        reconcile(*dependent);
        continue;
      }
      if (dependent->phase == Phase::Stopping) continue;
      for (const auto &dependency : dependent->def.dependencies)
        if (dependency.grouping == Grouping::ExcludeAll && names(dependency, unit.def.name)) {
          note(*dependent, "stopping: excluded by " + unit.def.name);
          // The dependent stays wanted: the reconcile after its stop leaves it waiting, and it can
          // start again once its dependencies are met.
          begin_stop(*dependent, Cause::Stop, After::Start);
          break;
        }
    }
  }

  // ---- deciding ----

  // Brings an idle or running unit towards what is asked of it.
  void reconcile(Unit &unit) {
    if (unit.phase == Phase::Stopping) return;  // decided when the stop completes
    if (unit.phase == Phase::Queued) {
      // A queued start that is still wanted stays as it is. Otherwise it is withdrawn, and the
      // unit goes through the rest of this method as idle.
      if (!unit.held && !unit.failed && unit.wanted && !shutting_down) return;
      unqueue(unit);
    }
    bool active = unit.phase != Phase::Idle;
    if (unit.held || unit.failed || !unit.wanted || shutting_down) {
      if (active) {
        // A completed one-shot counts as active too, so it takes this way and loses its record in
        // stop_completed.
        begin_stop(unit, Cause::Stop, After::Settle);
        return;
      }
      clear_timer(unit);
      if (unit.held)
        publish(unit, UnitState::Maintenance, "administrative request");
      else if (unit.failed)
        publish(unit, UnitState::Maintenance, unit.failure);
      else
        publish(unit, UnitState::Stopped, shutting_down ? "supervisor stopped" : "disabled");
      return;
    }
    if (active) {
      // Up, but not shown as such: an adopted unit, or a one-shot whose record said completed,
      // comes through here when it is enabled. It is published without being started again, and
      // its dependents learn of it.
      if (unit.phase != Phase::Starting && !running(unit)) {
        publish(unit, running_state(unit),
                unit.phase == Phase::Completed ? "completed" : "running");
        propagate_up(unit);
      }
      return;
    }
    // The delay has to run out first; fire_timers clears the timer before it calls here.
    if (unit.timer == Timer::Backoff) return;
    auto v = verdict(unit);
    if (!v.met) {
      publish(unit, UnitState::Waiting, v.reason);
      return;
    }
    if (unit.start_failure) return;  // its batch decides first
    start(unit);
  }

  // ---- starting ----

  std::string record_path(const Unit &unit) const {
    return options.state_dir + "/" + unit.file + ".unit";
  }

  // Rewrites the record from the unit's present state. It has to be called when processes are
  // added; an exit needs no rewrite, because adopt() passes over entries whose pid and start time
  // no longer match a live process.
  void save_record(Unit &unit, bool completed = false) {
    Record record;
    record.contract = unit.status.contract;
    record.process_group = unit.group;
    record.cgroup = unit.cgroup;
    record.completed = completed;
    // The main process goes first, because adopt() takes the first entry for it.
    if (unit.main.fd >= 0) record.processes.push_back({unit.main.pid, unit.main.start});
    for (const auto &other : unit.others) record.processes.push_back({other.pid, other.start});
    write_record(record_path(unit), record);
  }

  // Opens a pidfd and enters the process in watches and by_pid. When no pidfd can be opened the
  // result has fd -1 and neither table learns of the pid.
  Tracked track(pid_t pid, Unit &unit, WatchKind kind) {
    Tracked t{pid, open_pidfd(pid), start_time(pid).value_or(0)};
    if (t.fd >= 0) {
      watch(t.fd, kind, &unit);
      by_pid[pid] = &unit;
    }
    return t;
  }

  // Queues the unit's start for the end of this turn, where every start
  // queued meanwhile is made at once.
  void start(Unit &unit) {
    // Trying again would meet the same definition, so this goes to maintenance without a backoff.
    if (!unit.def.unusable.empty()) {
      hold_failed(unit, unit.def.unusable);
      return;
    }
    // Restarts after a backoff count towards the burst limit; starts from enable, restart or a
    // dependency coming up do not.
    if (unit.automatic) {
      unit.restarts.push_back(Clock::now());
      unit.automatic = false;
    }
    unit.degraded = false;
    unit.status.status.clear();
    if (!unit.log->open()) {
      fail(unit, "cannot open the log " + unit.log->path());
      return;
    }
    if (cgroup_root) {
      // The cgroup has to exist before the spawn, since the child writes itself into its
      // cgroup.procs before exec.
      unit.cgroup = unit_cgroup(*cgroup_root, unit.file);
      if (unit.cgroup.empty()) {
        fail(unit, "cannot create the unit's cgroup");
        return;
      }
    }
    note(unit, "starting: " + joined(unit.def.start.argv));
    unit.phase = Phase::Queued;
    queued.push_back(&unit);
  }

  // A queued start that is no longer wanted: nothing was started yet.
  void unqueue(Unit &unit) {
    queued.erase(std::remove(queued.begin(), queued.end(), &unit), queued.end());
    unit.phase = Phase::Idle;
    if (!unit.cgroup.empty()) remove_cgroup(unit.cgroup);
    unit.cgroup.clear();
    // Posted and not called, because unqueue runs in the middle of other decisions, a
    // shutdown_step among them.
    if (shutting_down) post([this] { shutdown_step(); });
  }

  // Starts every queued unit from the spawner's threads, then takes each
  // in: first every new process is tracked, then states are decided in
  // queue order (a decision may stop or start other units, which must find
  // the batch's processes known). Units brought up by those decisions are
  // the next batch.
  void start_queued() {
    while (!queued.empty()) {
      std::vector<Unit *> batch;
      batch.swap(queued);
      std::vector<SpawnRequest> requests;
      requests.reserve(batch.size());
      for (Unit *unit : batch)
        requests.push_back({nullptr,
                            &unit->def.start,
                            &unit->def,
                            unit->log->fd(),
                            {"NOTIFY_SOCKET=" + notify_path},
                            unit->cgroup.empty() ? "" : unit->cgroup + "/cgroup.procs"});
      // The loop waits here until each child has reached its exec or failed. The requests point
      // into the units' definitions, which cannot change meanwhile because define() runs on this
      // same thread.
      auto results = spawner.spawn_all(std::move(requests));
      for (std::size_t k = 0; k < batch.size(); ++k) take_in(*batch[k], results[k]);
      for (std::size_t k = 0; k < batch.size(); ++k) decide_start(*batch[k], results[k]);
    }
  }

  void take_in(Unit &unit, const Spawned &spawned) {
    if (spawned.pid < 0) {
      // Idle again, with the failure kept in start_failure. That keeps reconcile from queueing the
      // unit anew while decisions on other units of the batch touch it; decide_start clears it.
      unit.phase = Phase::Idle;
      if (!unit.cgroup.empty()) remove_cgroup(unit.cgroup);
      unit.cgroup.clear();
      unit.start_failure = spawned;
      return;
    }
    unit.phase = Phase::Starting;
    unit.main = track(spawned.pid, unit, WatchKind::Main);
    unit.group = spawned.pid;  // the new session's leader leads its process group
    // The entry for the group leads from any other member of it to the unit, for notifications and
    // for orphans.
    by_pid[unit.group] = &unit;
    if (!unit.cgroup.empty()) {
      unit.status.contract = cgroup_id(unit.cgroup);
      unit.events_fd = open_cgroup_events(unit.cgroup);
      if (unit.events_fd >= 0) watch(unit.events_fd, WatchKind::Events, &unit, EPOLLPRI);
    } else {
      // Without a cgroup the main pid serves as the contract number.
      unit.status.contract = static_cast<std::uint64_t>(spawned.pid);
    }
    // Written before any decision of the batch, so that the new process can be adopted if this
    // supervisor ends from here on.
    save_record(unit);
    note(unit, "started, pid " + std::to_string(spawned.pid));
  }

  void decide_start(Unit &unit, const Spawned &spawned) {
    if (spawned.pid < 0) {
      if (!unit.start_failure) return;
      unit.start_failure.reset();
      std::string text = "cannot start: " + spawned.error;
      // An earlier decision of the batch may have made the start unwanted. The failure is then
      // noted, and reconcile publishes the state that applies, with no backoff.
      if (unit.phase != Phase::Idle || !unit.wanted || unit.held || shutting_down) {
        note(unit, text);
        reconcile(unit);
      } else if (spawned.transient) {
        note(unit, text);
        fail(unit, text);  // the system was short of something: tried again later
      } else {
        hold_failed(unit, text);  // cannot run as it stands: trying again cannot help
      }
      return;
    }
    // Stopped or restarted by an earlier decision of this batch: that stop
    // goes on from here.
    if (unit.phase != Phase::Starting || unit.main.pid != spawned.pid) return;
    // A unit with notify set waits for READY=1 and a one-shot for its own exit, both under the
    // start timeout. Any other unit counts as up as soon as its exec succeeded.
    bool waits = unit.def.notify || unit.def.kind == Kind::OneShot;
    if (waits) {
      set_timer(unit, Timer::StartTimeout, unit.def.start_timeout);
      publish(unit, UnitState::Waiting,
              unit.def.kind == Kind::OneShot ? "running" : "starting, waiting for readiness");
    } else {
      become_online(unit, "started");
    }
  }

  void become_online(Unit &unit, const std::string &reason) {
    clear_timer(unit);
    // A finished one-shot keeps the phase Completed: running() accepts it, so it goes on
    // satisfying its dependents without a process.
    if (unit.phase != Phase::Completed) unit.phase = Phase::Running;
    publish(unit, running_state(unit), reason);
    propagate_up(unit);
  }

  // ---- processes ending ----

  // Reparented orphans are ours to reap; one we do not know yet came from
  // the unit whose process just ended (or shares a known process group).
  void adopt_orphans(Unit &reaped_unit) {
    // Units with a cgroup need no search, since alive() asks the cgroup itself.
    if (!cgroup_root.has_value() || reaped_unit.cgroup.empty()) {
      if (!children) children = own_children();
      for (pid_t pid : *children) {
        if (by_pid.count(pid) || reaped.count(pid)) continue;
        pid_t group = process_group(pid);
        auto owner = by_pid.find(group);
        // An orphan in a known process group belongs to that group's unit. One that has moved to a
        // group of its own, as daemons do, is put down to the unit whose process just ended.
        Unit &unit = owner != by_pid.end() ? *owner->second : reaped_unit;
        if (unit.phase == Phase::Idle) continue;
        auto t = track(pid, unit, WatchKind::Other);
        if (t.fd < 0) continue;  // gone already
        unit.others.push_back(t);
        save_record(unit);
      }
    }
  }

  // Whether anything of the unit still runs. Once nothing tracked is left,
  // members of its process group not tracked yet (children of a process
  // that exited) are looked up and tracked from here on.
  bool alive(Unit &unit) {
    if (!unit.cgroup.empty()) return cgroup_populated(unit.cgroup);
    if (unit.main.fd >= 0 || !unit.others.empty()) return true;
    if (unit.group > 0 && kill(-unit.group, 0) == 0) {  // zombies too: members filters them
      for (pid_t pid : group_members(unit.group)) {
        auto t = track(pid, unit, WatchKind::Other);
        if (t.fd >= 0) unit.others.push_back(t);
      }
      if (!unit.others.empty()) save_record(unit);
    }
    return !unit.others.empty();
  }

  // Takes a process out of by_pid, epoll and watches and leaves fd at -1. The pid goes into
  // reaped, so that the list of children read earlier in this turn does not bring it back as an
  // orphan.
  void forget(Tracked &t) {
    if (by_pid.count(t.pid)) by_pid.erase(t.pid);
    if (t.fd >= 0) reaped.insert(t.pid);
    int fd = t.fd;
    unwatch(fd);
    t.fd = -1;
  }

  void main_exited(Unit &unit) {
    auto exit = reap(unit.main.fd);
    // Nothing was reaped, so the process still runs: the event was meant for an earlier descriptor
    // of this number.
    if (!exit.reaped) return;
    forget(unit.main);
    last_reaped = &unit;
    // Comes before the calls of alive() below, so that what the main process left behind is
    // already counted there.
    adopt_orphans(unit);
    note(unit, "main process " + exit.text);
    if (unit.phase == Phase::Stopping) {
      if (!alive(unit)) stop_completed(unit);
      return;
    }
    if (unit.def.kind == Kind::OneShot && unit.phase == Phase::Starting) {
      if (alive(unit)) signal_unit(unit, SIGKILL);  // a one-shot leaves nothing behind
      if (exit.success) {
        clear_timer(unit);
        unit.phase = Phase::Completed;
        // The processes and the cgroup are let go, but a record marked completed is written next:
        // a later supervisor then takes the one-shot as done and does not run it again.
        release_tracking(unit);
        save_record(unit, true);
        become_online(unit, "completed");
      } else {
        process_failed(unit, exit.text);
      }
      return;
    }
    bool leftovers = alive(unit);
    // The service has put itself in the background: it stays up, and its end is found by
    // other_exited or by the cgroup's events.
    if (unit.def.kind == Kind::LongRunning && exit.success && leftovers) return;  // forked away
    if (leftovers) {
      // The unit ends with its main process: what is left is stopped before
      // it is started again.
      unit.failure = exit.text;
      begin_stop(unit, Cause::Error, After::Fail);
      return;
    }
    process_failed(unit, exit.text);
  }

  void other_exited(Unit &unit, int fd) {
    auto it = std::find_if(unit.others.begin(), unit.others.end(),
                           [fd](const Tracked &t) { return t.fd == fd; });
    if (it == unit.others.end()) return;
    if (!reap(fd).reaped) return;  // a wake-up meant for an earlier descriptor
    forget(*it);
    unit.others.erase(it);
    last_reaped = &unit;
    adopt_orphans(unit);
    // While the main process is held, its own exit decides what becomes of the unit. Once it is
    // gone, the last of the others ends the unit.
    if (unit.main.fd < 0 && !alive(unit)) all_exited(unit, "all processes exited");
  }

  // Completes a stop under way, or takes the end as a failure when nobody asked for it. Idle,
  // Queued and Completed units are left as they are.
  void all_exited(Unit &unit, const std::string &text) {
    if (unit.phase == Phase::Stopping) {
      stop_completed(unit);
    } else if (unit.phase == Phase::Running || unit.phase == Phase::Starting) {
      note(unit, text);
      process_failed(unit, text);
    }
  }

  // Lets go of the processes, the group and the cgroup without signalling anything. The group
  // becomes 0 so that no later signal can go to an id which the kernel may have given to another
  // program.
  void release_tracking(Unit &unit) {
    forget(unit.main);
    for (auto &other : unit.others) forget(other);
    unit.others.clear();
    unwatch(unit.events_fd);
    if (unit.group > 0) by_pid.erase(unit.group);
    unit.group = 0;
    if (!unit.cgroup.empty()) remove_cgroup(unit.cgroup);
    unit.cgroup.clear();
  }

  // The unit stopped running without being asked to.
  void process_failed(Unit &unit, const std::string &text) {
    release_tracking(unit);
    remove_record(record_path(unit));
    // The unit has to be idle, with its tracking and record gone, before fail() runs: propagation
    // from there looks at this unit again and may reconcile it.
    unit.phase = Phase::Idle;
    unit.status.contract = 0;
    fail(unit, text);
  }

  // A failure: restart after a backoff, or maintenance when it happens too
  // often.
  void fail(Unit &unit, const std::string &text) {
    clear_timer(unit);
    // Dependents are told first, whether this unit is then retried, held or left down.
    propagate_down(unit, Cause::Error);
    if (!unit.wanted || unit.held || shutting_down) {
      reconcile(unit);
      return;
    }
    auto now = Clock::now();
    while (!unit.restarts.empty() && now - unit.restarts.front() > unit.def.restart_window)
      unit.restarts.pop_front();
    // With a burst of 3, a failure that finds three restarts still inside the window puts the unit
    // in maintenance. A burst of 0 allows no restart, so the plain text is given as the reason.
    if (static_cast<int>(unit.restarts.size()) >= unit.def.restart_burst) {
      hold_failed(unit, unit.def.restart_burst > 0 ? "restarting too quickly: " + text : text);
      return;
    }
    // The delay doubles with each restart still in the window: 100 ms with 3 restarts gives 100 *
    // 8 = 800 ms, which the next line caps at restart_delay_max. The exponent stops at 20 to keep
    // the factor bounded.
    Millis delay =
        unit.def.restart_delay * (1LL << std::min<std::size_t>(unit.restarts.size(), 20));
    delay = std::min(delay, unit.def.restart_delay_max);
    note(unit, text + ", restarting in " + millis_text(delay));
    // As long as this timer is set reconcile does not start the unit, even when a dependency comes
    // up meanwhile.
    set_timer(unit, Timer::Backoff, delay);
    publish(unit, UnitState::Waiting, text + ", restarting in " + millis_text(delay));
  }

  // Held in maintenance for `text` until cleared.
  void hold_failed(Unit &unit, const std::string &text) {
    clear_timer(unit);
    // Set before the dependents are told, so that view() shows them a unit in maintenance and not
    // one that is coming up.
    unit.failed = true;
    unit.failure = text;
    note(unit, "in maintenance: " + text);
    publish(unit, UnitState::Maintenance, text);
    propagate_down(unit, Cause::Error);
  }

  // ---- stopping ----

  void signal_unit(Unit &unit, int signal) {
    // The cgroup takes in processes that left the group or the session, so nothing has to be
    // signalled one by one.
    if (!unit.cgroup.empty()) {
      cgroup_signal(unit.cgroup, signal);
      return;
    }
    // The group only while something tracked may still be in it: an id
    // whose last member is gone may name another program's group.
    if (unit.group > 0 && (unit.main.fd >= 0 || !unit.others.empty())) kill(-unit.group, signal);
    // The pidfds reach processes that moved to another process group. Those still in the unit's
    // group may get the signal twice.
    if (unit.main.fd >= 0) signal_pidfd(unit.main.fd, signal);
    for (auto &other : unit.others) signal_pidfd(other.fd, signal);
  }

  // Brings a unit down from whatever phase it is in. `after` says what follows, and `immediate`
  // kills without asking first. The stop may complete before this returns, so callers have to look
  // at the phase again.
  void begin_stop(Unit &unit, Cause cause, After after, bool immediate = false) {
    if (unit.phase == Phase::Stopping) {
      if (immediate) signal_unit(unit, SIGKILL);
      // A later Settle does not cancel a planned restart or failure, whereas Start and Fail
      // replace what was planned.
      unit.after = after == After::Settle ? unit.after : after;
      return;
    }
    if (unit.phase == Phase::Queued) {  // nothing started yet
      unqueue(unit);
      if (after == After::Fail)
        fail(unit, unit.failure);
      else
        reconcile(unit);
      return;
    }
    // Read before the phase changes, because running() depends on it. Dependents are told below if
    // the unit was up.
    bool was_running = running(unit);
    unit.after = after;
    unit.stop_cause = cause;
    clear_timer(unit);
    if (unit.phase == Phase::Idle) {
      reconcile(unit);
      return;
    }
    if (unit.phase == Phase::Completed) {
      // There is no process to wait for. The phase passes through Stopping so that dependents
      // already see the unit as down, and stop_completed follows at once.
      unit.phase = Phase::Stopping;
      if (was_running) propagate_down(unit, cause);
      stop_completed(unit);
      return;
    }
    unit.phase = Phase::Stopping;
    publish(unit, UnitState::Stopping, std::string("stopping: ") + cause_name(cause));
    note(unit, "stopping");
    if (was_running) propagate_down(unit, cause);
    if (unit.phase != Phase::Stopping) return;  // propagation finished it
    if (immediate) {
      signal_unit(unit, SIGKILL);
    } else if (!unit.def.stop.argv.empty() && unit.main.fd >= 0) {
      // When the command has ended and processes remain, action_exited follows up with SIGTERM.
      run_action(unit, unit.def.stop);
    } else {
      signal_unit(unit, unit.def.stop.signal ? unit.def.stop.signal : SIGTERM);
      // A suspended process acts on the signal only once it is continued.
      signal_unit(unit, SIGCONT);
    }
    set_timer(unit, Timer::StopKill, unit.def.stop_timeout);
    // If everything has gone already no further exit event would come, and the stop would
    // otherwise wait for its timer.
    if (!alive(unit)) stop_completed(unit);
  }

  void run_action(Unit &unit, const Action &action) {
    if (unit.action.fd >= 0) return;  // one at a time
    // With cgroup_procs empty the command does not join the unit's cgroup, so it is neither
    // counted by alive() nor hit by a signal to that cgroup.
    SpawnRequest request{&spawner.own(),
                         &action,
                         &unit.def,
                         unit.log->fd(),
                         {"MAINPID=" + std::to_string(unit.main.pid)},
                         ""};
    auto spawned = spawn(request);
    if (spawned.pid < 0) {
      note(unit, "cannot run " + joined(action.argv) + ": " + spawned.error);
      // No command will ask the unit to stop now, so SIGTERM does; the kill timer is set by
      // begin_stop all the same.
      if (unit.phase == Phase::Stopping) signal_unit(unit, SIGTERM);
      return;
    }
    unit.action = Tracked{spawned.pid, open_pidfd(spawned.pid), 0};
    if (unit.action.fd >= 0) watch(unit.action.fd, WatchKind::Action, &unit);
  }

  void action_exited(Unit &unit) {
    auto exit = reap(unit.action.fd);
    if (!exit.reaped) return;
    unwatch(unit.action.fd);
    // The phase tells which command this was: while stopping it is the stop command, otherwise the
    // refresh.
    note(unit, joined(unit.phase == Phase::Stopping ? unit.def.stop.argv : unit.def.refresh.argv) +
                   ": " + exit.text);
    // A stop command that leaves processes behind is followed by SIGTERM.
    if (unit.phase == Phase::Stopping && alive(unit)) signal_unit(unit, SIGTERM);
  }

  void stop_completed(Unit &unit) {
    clear_timer(unit);
    // The command is killed but stays watched, so its exit is still collected by action_exited.
    if (unit.action.fd >= 0) signal_pidfd(unit.action.fd, SIGKILL);
    release_tracking(unit);
    remove_record(record_path(unit));
    unit.status.contract = 0;
    unit.phase = Phase::Idle;
    note(unit, "stopped");
    // Taken and reset before the calls below, which may start the unit or begin another stop with
    // an `after` of its own.
    After after = unit.after;
    unit.after = After::Settle;
    if (after == After::Fail) {
      fail(unit, unit.failure);
    } else {
      reconcile(unit);  // publishes where it goes from here
    }
    // Posted, because remove() destroys the unit while callers further up still hold a reference
    // to it.
    if (unit.removing) post([this, name = unit.def.name] { remove(name); });
    if (shutting_down) shutdown_step();
  }

  // ---- shutdown: dependents first ----

  void shutdown_step() {
    // Stops the units whose dependents are all down and is called again as each stop completes. If
    // b requires a, the first pass finds a blocked and stops b; the step after b's stop finds a
    // ready.
    bool any_active = false;
    bool any_stopping = false;
    std::vector<Unit *> ready;
    for (auto &[name, unit] : units) {
      if (unit->phase == Phase::Idle) continue;
      any_active = true;
      if (unit->phase == Phase::Stopping) {
        any_stopping = true;
        continue;
      }
      // A dependent that merely excludes this unit does not need it up, so it holds nothing back.
      bool dependents_down = true;
      for (Unit *dependent : dependents_of(name))
        if (dependent->phase != Phase::Idle) {
          for (const auto &d : dependent->def.dependencies)
            if (d.grouping != Grouping::ExcludeAll && names(d, name)) dependents_down = false;
        }
      if (dependents_down) ready.push_back(unit.get());
    }
    if (!any_active) {
      if (shutting_down) {
        // Cleared first, so that later calls find no shutdown to finish: a promise can be
        // fulfilled once.
        shutting_down = false;
        shutdown_done.set_value();
      }
      return;
    }
    if (ready.empty() && !any_stopping)  // a cycle: stop what is left at once
      for (auto &[name, unit] : units)
        if (unit->phase != Phase::Idle) ready.push_back(unit.get());
    // A stop that completes at once steps the shutdown on from within, and
    // may finish it: a unit stopped that way is not touched again (it would
    // be started anew once the shutdown is over).
    for (Unit *unit : ready) {
      if (!shutting_down) break;
      if (unit->phase != Phase::Idle && unit->phase != Phase::Stopping)
        begin_stop(*unit, Cause::Stop, After::Settle);
    }
  }

  // ---- notify socket ----

  Unit *unit_of(pid_t pid) {
    if (auto it = by_pid.find(pid); it != by_pid.end()) return it->second;
    // Tried after the pid itself and before the costly reading of every cgroup. A sender that has
    // exited has group -1, which is not in by_pid.
    if (auto it = by_pid.find(process_group(pid)); it != by_pid.end()) return it->second;
    if (cgroup_root) {
      for (auto &[name, unit] : units) {
        if (unit->cgroup.empty()) continue;
        auto procs = cgroup_processes(unit->cgroup);
        if (std::find(procs.begin(), procs.end(), pid) != procs.end()) return unit.get();
      }
    }
    return nullptr;
  }

  void read_notifications() {
    char buffer[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    while (true) {
      iovec iov{buffer, sizeof buffer - 1};
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = recvmsg(notify_fd, &message, MSG_DONTWAIT);
      // Reads until the socket is empty, so one event can serve any number of waiting messages.
      if (n < 0) return;
      pid_t sender = 0;
      for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred credentials{};
          std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
          sender = credentials.pid;
        }
      // The unit is found from the credentials that came with the message, not from its text. A
      // message that leads to no known unit is dropped.
      Unit *unit = sender > 0 ? unit_of(sender) : nullptr;
      if (!unit) continue;
      std::string text(buffer, static_cast<std::size_t>(n));
      std::size_t at = 0;
      // One message may hold several lines: "READY=1", a newline and "STATUS=up" make two calls.
      // An empty line is passed on and matches nothing.
      while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        notification(*unit, text.substr(at, end - at));
        at = end + 1;
      }
    }
  }

  void notification(Unit &unit, const std::string &line) {
    if (line == "READY=1") {
      // Counts while the unit is starting; a repeated READY=1 changes nothing, and a one-shot is
      // done when it exits, not when it says so.
      if (unit.phase == Phase::Starting && unit.def.kind != Kind::OneShot) {
        note(unit, "ready");
        become_online(unit, "ready");
      }
    } else if (line.rfind("STATUS=", 0) == 0) {
      unit.status.status = line.substr(7);
      publish(unit, unit.status.state, unit.status.reason);
      // publish() reports changes of state or reason only; a new status
      // line alone still reaches the published copy.
    } else if (line == "DEGRADED=1" || line == "DEGRADED=0") {
      // Remembered even before the unit is up, in which case running_state() publishes Degraded as
      // soon as it is ready. start() resets it.
      unit.degraded = line.back() == '1';
      if (running(unit)) {
        note(unit, unit.degraded ? "reports degraded" : "reports full function");
        publish(unit, running_state(unit), unit.degraded ? "reported degraded" : "running");
      }
    } else if (line == "STOPPING=1") {
      if (unit.phase == Phase::Running) {
        note(unit, "reports stopping");
        // Just the published state changes. The phase stays Running until the processes exit, but
        // running() already says no.
        publish(unit, UnitState::Stopping, "the service is stopping");
      }
    }
  }

  // ---- logs ----

  void read_inotify() {
    alignas(inotify_event) char buffer[8192];
    while (true) {
      ssize_t n = read(inotify_fd, buffer, sizeof buffer);
      if (n <= 0) return;
      // A set, so that many writes to one log within a single read lead to one rotation check.
      std::set<Unit *> touched;
      for (ssize_t at = 0; at < n;) {
        auto *event = reinterpret_cast<inotify_event *>(buffer + at);
        if (auto it = log_watches.find(event->wd); it != log_watches.end())
          touched.insert(it->second);
        // Events differ in length: each is the fixed part plus the len bytes of name that follow
        // it.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      for (Unit *unit : touched) unit->log->rotate_if_full();
    }
  }

  // ---- commands (on the loop) ----

  Unit *find(const std::string &name) {
    auto it = units.find(name);
    return it == units.end() ? nullptr : it->second.get();
  }

  void define(Definition def) {
    Unit *existing = find(def.name);
    if (existing) {
      // Replaced in place without touching what runs: the processes go on, and the new settings
      // apply where they are next read, such as at the next start.
      existing->def = std::move(def);
      existing->log->set_limits(existing->def.log_limit, existing->def.log_keep);
      dependents_stale = true;
      return;
    }
    auto unit = std::make_unique<Unit>();
    unit->def = std::move(def);
    unit->file = file_name_for(unit->def.name);
    unit->status.name = unit->def.name;
    unit->status.reason = "not enabled";
    unit->log = std::make_unique<UnitLog>(options.log_dir + "/" + unit->file + ".log",
                                          unit->def.log_limit, unit->def.log_keep);
    // Opened before the watch is added, because inotify_add_watch fails on a path that does not
    // exist.
    unit->log->open();
    unit->log_watch = inotify_add_watch(inotify_fd, unit->log->path().c_str(), IN_MODIFY);
    Unit &u = *unit;
    if (u.log_watch >= 0) log_watches[u.log_watch] = &u;
    units[u.def.name] = std::move(unit);
    dependents_stale = true;
    adopt(u);
    {
      // Entered directly and not through publish(), so the listener is not called for a mere
      // definition.
      std::lock_guard lock(status_mutex);
      published[u.def.name] = u.status;
    }
    status_changed.notify_all();
  }

  // Takes over what an earlier supervisor started, when its record still
  // names live processes.
  void adopt(Unit &unit) {
    auto record = read_record(record_path(unit));
    if (!record) return;
    if (record->completed) {
      // The phase alone is taken over, so enabling the unit publishes it as completed and does not
      // run it a second time.
      unit.phase = Phase::Completed;
      unit.status.reason = "completed";
      return;
    }
    unit.cgroup = record->cgroup;
    bool first = true;
    bool group_lives = false;
    for (const auto &process : record->processes) {
      auto now = start_time(process.pid);
      if (now && *now == process.start_time) {
        auto t = track(process.pid, unit, first ? WatchKind::Main : WatchKind::Other);
        if (t.fd >= 0) (first ? unit.main : unit.others.emplace_back()) = t;
        // The recorded group is still the unit's only while a process known
        // by pid and start time is in it: once its last member is gone the
        // id may name another program's group.
        if (t.fd >= 0 && process_group(process.pid) == record->process_group) group_lives = true;
      }
      first = false;
    }
    unit.group = group_lives ? record->process_group : 0;
    if (unit.group > 0) by_pid[unit.group] = &unit;
    if (!unit.cgroup.empty() && cgroup_populated(unit.cgroup)) {
      unit.events_fd = open_cgroup_events(unit.cgroup);
      if (unit.events_fd >= 0) watch(unit.events_fd, WatchKind::Events, &unit, EPOLLPRI);
    }
    // Nothing of the earlier run is left: the stale record goes, and the unit stays idle to be
    // started in the usual way.
    if (!alive(unit)) {
      release_tracking(unit);
      remove_record(record_path(unit));
      return;
    }
    unit.status.contract = record->contract;
    // Not yet published as up. That happens when the unit is enabled and reconcile finds it active
    // but not running().
    unit.phase = Phase::Running;
    unit.status.reason = "adopted";
    save_record(unit);
    note(unit, "adopted, " + std::to_string((unit.main.fd >= 0 ? 1 : 0) + unit.others.size()) +
                   " processes");
  }

  void remove(const std::string &name) {
    Unit *unit = find(name);
    if (!unit) return;
    unit->wanted = false;
    unit->removing = true;
    if (unit->phase != Phase::Idle && unit->phase != Phase::Completed) {
      // Forgotten once stopped (stop_completed comes back here).
      begin_stop(*unit, Cause::Stop, After::Settle);
      // Idle here means that the stop completed within begin_stop. stop_completed has then also
      // posted a second removal, which will find no unit and return.
      if (unit->phase != Phase::Idle) return;
    }
    clear_timer(*unit);
    release_fds(*unit);
    remove_record(record_path(*unit));
    if (unit->log_watch >= 0) {
      inotify_rm_watch(inotify_fd, unit->log_watch);
      log_watches.erase(unit->log_watch);
    }
    // Destroys the unit, so its address has to be gone from timers, watches and log_watches by
    // now.
    units.erase(name);
    dependents_stale = true;
    std::lock_guard lock(status_mutex);
    published.erase(name);
  }
};

Supervisor::Supervisor(Options options) : loop_(std::make_unique<Loop>(std::move(options))) {}
// Defined here, where Loop is a complete type, as the unique_ptr needs. It ends the loop's thread
// through ~Loop.
Supervisor::~Supervisor() = default;

void Supervisor::prepare_process() {
  prepare_supervisor_process();
}

void Supervisor::define(Definition definition) {
  // Returns before the loop has acted. Jobs run in the order they were posted, so an enable() that
  // follows finds the unit.
  loop_->post([l = loop_.get(), d = std::move(definition)]() mutable { l->define(std::move(d)); });
}

void Supervisor::remove(const std::string &name) {
  loop_->post([l = loop_.get(), name] { l->remove(name); });
}

void Supervisor::enable(const std::string &name) {
  loop_->post([l = loop_.get(), name] {
    if (Unit *u = l->find(name)) {
      // Does not lift maintenance: a held or failed unit stays there until clear().
      u->wanted = true;
      l->reconcile(*u);
    }
  });
}

void Supervisor::disable(const std::string &name) {
  loop_->post([l = loop_.get(), name] {
    if (Unit *u = l->find(name)) {
      u->wanted = false;
      if (u->phase == Phase::Completed) remove_record(l->record_path(*u));
      l->reconcile(*u);
    }
  });
}

void Supervisor::restart(const std::string &name) {
  loop_->post([l = loop_.get(), name] {
    Unit *u = l->find(name);
    if (!u) return;
    l->note(*u, "restart requested");
    // Nothing to stop: reconcile starts the unit if it is wanted and its dependencies allow it. A
    // disabled unit stays down, and one in a backoff goes on waiting.
    if (u->phase == Phase::Idle)
      l->reconcile(*u);
    else
      l->begin_stop(*u, Cause::Restart, After::Start);
  });
}

void Supervisor::refresh(const std::string &name) {
  loop_->post([l = loop_.get(), name] {
    Unit *u = l->find(name);
    if (!u || !Loop::running(*u)) return;
    l->note(*u, "refreshing");
    // The command has precedence over the signal, which is SIGHUP unless one is set. A completed
    // one-shot has no process to signal, so without a command just its dependents hear of the
    // refresh.
    if (!u->def.refresh.argv.empty())
      l->run_action(*u, u->def.refresh);
    else if (u->phase == Phase::Running)
      l->signal_unit(*u, u->def.refresh.signal ? u->def.refresh.signal : SIGHUP);
    l->propagate_down(*u, Cause::Refresh);
  });
}

void Supervisor::maintain(const std::string &name, bool immediate) {
  loop_->post([l = loop_.get(), name, immediate] {
    Unit *u = l->find(name);
    if (!u) return;
    // Set before the stop, so that the reconcile at its end publishes Maintenance and does not
    // start the unit again.
    u->held = true;
    l->note(*u, "maintenance requested");
    if (u->phase == Phase::Idle || u->phase == Phase::Completed)
      l->reconcile(*u);
    else
      l->begin_stop(*u, Cause::Stop, After::Settle, immediate);
  });
}

void Supervisor::clear(const std::string &name) {
  loop_->post([l = loop_.get(), name] {
    Unit *u = l->find(name);
    if (!u || (!u->held && !u->failed)) return;
    l->note(*u, "cleared");
    u->held = false;
    u->failed = false;
    u->failure.clear();
    // Gives the unit its full burst again, and the next backoff starts from the plain
    // restart_delay.
    u->restarts.clear();
    l->reconcile(*u);
    l->propagate_up(*u);
  });
}

void Supervisor::stop_all() {
  std::future<void> done;
  // shutdown_done belongs to the loop's thread, so the job creates it there and hands its future
  // back through this second promise. Capturing `handed` by reference holds because this call
  // waits for that future before it returns.
  std::promise<std::future<void>> handed;
  auto handed_future = handed.get_future();
  loop_->post([l = loop_.get(), &handed] {
    l->shutdown_done = std::promise<void>();
    handed.set_value(l->shutdown_done.get_future());
    l->shutting_down = true;
    // With nothing active this first step already ends the shutdown, and the wait below returns at
    // once.
    l->shutdown_step();
  });
  handed_future.get().wait();
}

std::optional<UnitStatus> Supervisor::status(const std::string &name) const {
  std::lock_guard lock(loop_->status_mutex);
  auto it = loop_->published.find(name);
  if (it == loop_->published.end()) return std::nullopt;
  return it->second;
}

std::vector<UnitStatus> Supervisor::status() const {
  std::lock_guard lock(loop_->status_mutex);
  std::vector<UnitStatus> out;
  out.reserve(loop_->published.size());
  for (const auto &[name, s] : loop_->published) out.push_back(s);
  return out;
}

bool Supervisor::wait_for(const std::string &name,
                          const std::function<bool(const UnitStatus &)> &predicate,
                          Millis timeout) const {
  std::unique_lock lock(loop_->status_mutex);
  // The predicate runs with status_mutex held, so it must not call status(), which would lock it
  // again. A name not yet published counts as not met, so waiting may begin before the loop has
  // handled define(). The result is false if the time runs out first.
  return loop_->status_changed.wait_for(lock, timeout, [&] {
    auto it = loop_->published.find(name);
    return it != loop_->published.end() && predicate(it->second);
  });
}

std::string Supervisor::log_path(const std::string &name) const {
  // Built just as define() builds it, without asking the loop, so the two have to change together.
  // An unknown name gets a path too.
  return loop_->options.log_dir + "/" + file_name_for(name) + ".log";
}

std::string Supervisor::notify_socket() const {
  return loop_->notify_path;
}

const char *Supervisor::tracking() const {
  // cgroup_root is set in the constructor and not changed afterwards, so it can be read here
  // without a lock.
  return loop_->cgroup_root ? "cgroup" : "process group";
}

}  // namespace qormgr::sup
