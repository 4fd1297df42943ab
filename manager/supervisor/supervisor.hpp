// The process supervisor: starts units from their definitions, watches
// their processes on one event loop (pidfds, the notify socket, the logs'
// inotify, one timerfd; nothing polls), restarts them with backoff, holds
// them in maintenance after too many failures, and reports every state
// change to its owner.
//
// Each unit's processes are tracked as one: in a cgroup of their own when
// this process sits in a delegated, writable cgroup v2 subtree, else as a
// process group led by the started process, with this process as the
// reaper of orphaned descendants so that a process that leaves the group is
// still found. A record per running unit (pid and kernel start time of its
// processes) in the state directory lets a new supervisor adopt what an
// earlier one started, so nothing runs twice after a crash of the daemon.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "unit.hpp"

namespace qormgr::sup {

struct Options {
  std::string state_dir;  // records, the notify socket
  std::string log_dir;    // one log per unit
  // Called on the supervisor's thread after each state change.
  std::function<void(const UnitStatus &)> listener;
  // Track units in cgroups when a delegated subtree is found (false: always
  // process groups).
  bool use_cgroups = true;
};

class Supervisor {
 public:
  explicit Supervisor(Options options);
  // Stops watching; the units keep running, for a later supervisor to adopt.
  ~Supervisor();
  Supervisor(const Supervisor &) = delete;
  Supervisor &operator=(const Supervisor &) = delete;

  // Makes this process fit to supervise; call before any thread starts.
  static void prepare_process();

  // Adds or replaces a definition; a changed one applies from the next
  // start. A unit found running from a record is adopted.
  void define(Definition definition);
  void remove(const std::string &name);  // stops the unit and forgets it

  void enable(const std::string &name);   // wanted: starts once its dependencies allow
  void disable(const std::string &name);  // stops it and keeps it stopped
  void restart(const std::string &name);
  void refresh(const std::string &name);
  void maintain(const std::string &name, bool immediate);  // stops and holds it
  void clear(const std::string &name);                     // out of maintenance, tries again

  // Stops every unit, dependents before their dependencies, and returns
  // once all have stopped.
  void stop_all();

  std::optional<UnitStatus> status(const std::string &name) const;
  std::vector<UnitStatus> status() const;
  // Waits until the unit's status satisfies the predicate; false on timeout.
  bool wait_for(const std::string &name, const std::function<bool(const UnitStatus &)> &predicate,
                Millis timeout) const;

  std::string log_path(const std::string &name) const;
  std::string notify_socket() const;
  const char *tracking() const;  // "cgroup" or "process group"

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace qormgr::sup
