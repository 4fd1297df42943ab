// What a supervised unit runs and how the supervisor reports on it: the
// definition handed in, the states handed back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qormgr::sup {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// How the unit's life maps to online.
enum class Kind {
  LongRunning,  // online while any of its processes lives (it may fork away)
  OneShot,      // online once its command exited 0; nothing keeps running
  Child,        // online while the started process itself lives
};

// A command, or a signal sent to the whole unit. An empty argv with signal 0
// means "the default" of the action it stands for.
struct Action {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  bool shell = false;             // argv[0] is a script for /bin/sh -c
  int signal = 0;
};

// The dependency groupings and what a dependency's stop does to a running
// dependent (see planner.hpp).
enum class Grouping { RequireAll, RequireAny, OptionalAll, ExcludeAll };
enum class RestartOn { None, Error, Restart, Refresh };

struct Dependency {
  std::string name;
  Grouping grouping = Grouping::RequireAll;
  RestartOn restart_on = RestartOn::None;
  // Unit names; a group of names counts as one target when any member is
  // online (a service standing for its instances).
  std::vector<std::vector<std::string>> targets;
};

struct Definition {
  std::string name;  // unique; also names the log and the record files
  Kind kind = Kind::LongRunning;
  Action start;
  Action stop;                           // default: SIGTERM to the unit
  Action refresh;                        // default: SIGHUP to the unit
  std::string working_directory;         // empty: the supervisor's
  std::vector<std::string> environment;  // "NAME=value", over the supervisor's own
  std::string user;                      // account to run as; empty: the supervisor's
  std::string group;                     // group to run as; empty: the account's own
  bool notify = false;                   // online only after READY=1 on the notify socket
  Millis start_timeout{10000};
  Millis stop_timeout{5000};
  // Restart after an unexpected exit: backoff doubles from restart_delay to
  // restart_delay_max; more than restart_burst starts within restart_window
  // put the unit into maintenance ("restarting too quickly").
  Millis restart_delay{100};
  Millis restart_delay_max{5000};
  int restart_burst = 5;
  Millis restart_window{10000};
  std::uint64_t log_limit = 1 << 20;  // bytes per log file before it rotates
  int log_keep = 2;                   // rotated files kept beside the current one
  std::vector<Dependency> dependencies;
  // Non-empty: why this definition cannot run (its owner could not read it
  // into one). The unit is never started; wanted, it is held in maintenance
  // with this reason until a usable definition replaces it and it is cleared.
  std::string unusable;
};

// The states reported to the owner.
enum class UnitState {
  Stopped,      // not wanted (disabled), nothing runs
  Waiting,      // wanted, not running yet: dependencies, backoff or starting
  Online,       // running (long-running, child) or done (one-shot)
  Degraded,     // running, reports reduced function over the notify socket
  Stopping,     // stop in progress
  Maintenance,  // held: by the administrator, or after failures
};
const char *unit_state_name(UnitState state);

struct UnitStatus {
  std::string name;
  UnitState state = UnitState::Stopped;
  std::string reason;          // why it is in this state ("exited with status 1", ...)
  std::string status;          // the service's own STATUS= line
  std::uint64_t contract = 0;  // names the current process unit; 0: none
  int main_pid = 0;
  Clock::time_point since{};
};

}  // namespace qormgr::sup
