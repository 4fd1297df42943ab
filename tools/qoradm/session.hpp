// The objects named on the command line and the session that reaches them:
// the embedded manager and the one connection every command goes through.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "manager.hpp"
#include "qor_client.hpp"

namespace qoradm {

// A service or instance named on the command line: "qor:/svc", "qor:/svc:inst",
// or the same without the "qor:/" prefix.
struct Target {
  std::string service;
  std::string instance;  // empty for a service
  bool is_instance() const { return !instance.empty(); }
  std::string fmri() const;
};
Target parse_target(const std::string &text);
// Identity string of a listed object name.
std::string fmri_of(const evx_name_t *name);

// The repository file the tool uses: `chosen`, or the default under
// $XDG_STATE_HOME (or ~/.local/state), whose directories are created.
std::string repository_path(const std::string &chosen);

// Where the session's connection goes.
// The daemon at `address` (or at $QOR_ADDRESS), the local daemon when one
// listens on its default socket and no repository was chosen, else the
// embedded manager on the repository.
struct Endpoint {
  std::string address;     // a daemon's address: unix:PATH or ssh://...
  std::string repository;  // the embedded manager's repository file
  std::string manifest;    // seeds a new repository (empty: built in)
  bool verbose = false;    // say which manager the session uses
  // How long a daemon's answer is waited for, in seconds (0: $QOR_CALL_TIMEOUT,
  // else 30).
  double timeout_seconds = 0;
};

// A usage error unless `address` is a daemon's address; `where` (e.g.
// "FILE:LINE: ") goes before the message.
void check_address(const std::string &address, const std::string &where = {});

// An instance's handle with its state and whether it is enabled.
struct InstanceView {
  qor::Handle handle;
  qor_QORState_t state = SQORS_NONE;
  qor_QORState_t next_state = SQORS_NONE;
  std::optional<std::string> aux;
  timespec stime{};
  bool enabled = false;  // in effect, a temporary override included
};

struct DaemonLink;

class Session {
 public:
  // Verbose notes (which manager) go to `notes`.
  Session(const Endpoint &endpoint, std::ostream &notes);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  qor::Handle open(const Target &target);
  // An instance, or the one instance of a service (see instance_meant).
  qor::Handle open_instance(const Target &target);
  // nullopt when the instance is gone (deleted since it was listed).
  std::optional<InstanceView> view(const Target &instance);
  // Whether the service of `target` exists.
  bool exists(const Target &target);
  qor::Handle master();
  zc_conn_t *connection() const { return conn_; }
  // The daemon's address; empty for the embedded manager.
  std::string daemon_address() const;
  // Connects to the same daemon again after its connection was lost; false
  // when it cannot be reached (yet). Every handle of the old connection
  // must be gone.
  bool reconnect();
  // The embedded manager (every right): nothing is hidden from the session.
  bool embedded() const { return manager_ != nullptr; }
  // Embedded: changes of other processes become events too. A daemon pushes
  // them by itself.
  void follow_other_processes(std::chrono::milliseconds period);

 private:
  // Connects to the daemon at `address`; false when it cannot be reached
  // and `must` is not set (then it fails the command).
  bool connect_daemon(const std::string &address, double timeout_seconds, bool must);

  std::unique_ptr<qormgr::Manager> manager_;
  zc_conn_t *conn_ = nullptr;
  std::shared_ptr<const DaemonLink> daemon_;  // set when the session uses a daemon
};

}  // namespace qoradm
