// The service manager: publishes the master object, and one object per
// service and instance of a repository when it is first looked up, on a
// server of the client runtime, answers their attribute reads and method calls, and emits the
// master's events, also for changes that other processes make to the same
// repository file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "zavserver.h"

namespace qormgr {

class AccessControl;

// The repository cannot be opened or used; the message names the file.
class ManagerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The namespace of the module's objects.
inline constexpr const char *kDomain = "org.zav.qor";

class Manager {
 public:
  // Opens `repository`, creating and seeding it on first use from
  // `manifest_path` (empty: the built-in manifest). Throws ManagerError.
  static std::unique_ptr<Manager> open(const std::string &repository,
                                       const std::string &manifest_path = {});
  // Close every connection to server() before destroying the manager.
  ~Manager();
  Manager(const Manager &) = delete;
  Manager &operator=(const Manager &) = delete;

  // No other process writes the repository for as long as this manager
  // lives (the caller holds its lock): reads then look for no other
  // connection's commits, and never wait for each other or for a change.
  // Checks the whole repository file first: ManagerError when it is damaged
  // (opening checks only what it reads).
  void set_sole_owner();
  // What the repository said when a lookup or listing failed for want of
  // it (a damaged page, say): those answers carry a status only. Nullopt
  // when none did.
  std::optional<std::string> storage_failure() const;

  zs_server_t *server() const;
  // Looks for changes of other processes every `period` on a thread of its
  // own and emits them as events; changes of this process are emitted at once.
  void follow_other_processes(std::chrono::milliseconds period);
  // Checks every request against `access` before it touches the repository
  // and audits every change as its caller. Until it is called, requests run
  // as this process, with every right, and are audited as such.
  void set_access(std::shared_ptr<qormgr::AccessControl> access);

  // Manifests are imported and exported through the connection, with the
  // caller's rights: the object manifests_name() serves them.
  // A manifest text longer than `bytes` is refused before it is parsed
  // (parsing takes many times its size); at most, and by default, what one
  // request can carry.
  void set_manifest_limit(std::size_t bytes);
  // Whether an import waits while another manifest is parsed (the default)
  // or is refused at once with BADSTATE, which import_manifest's client side
  // takes as "try again": a server thread that waits serves none of its
  // other connections meanwhile.
  void set_imports_wait(bool wait);
  // Lines for the log: what trimming took from the audit table, and whose.
  // Set before serving.
  void set_notice(std::function<void(const std::string &)> notice);

  // Runs what the instances' "run" groups say, keeping the supervisor's
  // records, notify socket and logs in `run_dir`, and lets instance states
  // follow their processes. Call once, before serving; the process should
  // have called sup::Supervisor::prepare_process() before its threads.
  void supervise(const std::string &run_dir);
  // Stops every supervised instance, dependents first (the daemon's exit).
  void stop_supervised();

  struct Impl;

 private:
  explicit Manager(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qormgr
