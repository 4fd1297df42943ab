#include "session.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "errors.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "zavserver.h"

namespace qoradm {

// The one place the connection is opened.
Session::Session(const Endpoint &endpoint) {
  std::string chosen = endpoint.address;
  if (chosen.empty())
    if (const char *from_env = std::getenv("QOR_ADDRESS")) chosen = from_env;
  if (!chosen.empty()) {
    char why[256];
    if (zc_address_check(chosen.c_str(), why, sizeof why) != 0)
      fail(kExitUsage, "bad address '" + chosen + "': " + why);
    errno = 0;
    auto status = zc_connect(chosen.c_str(), &conn_);
    if (status != ZCE_OK)
      fail(kExitRepository, "cannot connect to " + chosen + ": " +
                                (errno != 0 ? std::strerror(errno) : zc_strerror(status)));
    if (endpoint.verbose) std::cerr << "qoradm: using the daemon at " << chosen << "\n";
    return;
  }
  // The local daemon when one answers; a socket nobody listens on is stale.
  if (const std::string socket = qord::default_socket();
      endpoint.repository.empty() && !socket.empty())
    if (zc_connect(("unix:" + socket).c_str(), &conn_) == ZCE_OK) {
      if (endpoint.verbose)
        std::cerr << "qoradm: using the local daemon at unix:" << socket << "\n";
      return;
    }
  const std::string path = repository_path(endpoint.repository);
  try {
    manager_ = qorsim::Manager::open(path, endpoint.manifest);
  } catch (const qorsim::ManagerError &error) {
    fail(kExitRepository, error.what());
  }
  auto status = zc_connect_loopback(manager_->server(), &conn_);
  if (status != ZCE_OK) fail(kExitFailed, std::string("cannot connect: ") + zc_strerror(status));
  if (endpoint.verbose) std::cerr << "qoradm: using the embedded manager on " << path << "\n";
}

void Session::follow_other_processes(std::chrono::milliseconds period) {
  if (manager_) manager_->follow_other_processes(period);
}

Session::~Session() {
  zc_close(conn_);
  manager_.reset();
}

qor::Handle Session::open(const Target &target) {
  qor::Handle handle;
  zc_err_t status =
      target.is_instance()
          ? qor_Instance__zav_lookup(conn_, B_FALSE, qor::out(handle), 2, "service",
                                     target.service.c_str(), "instance", target.instance.c_str())
          : qor_Service__zav_lookup(conn_, B_FALSE, qor::out(handle), 1, "service",
                                    target.service.c_str());
  if (status == ZCE_SERVER_NOTFOUND || status == ZCE_CLIENT_NOTFOUND) {
    // An instance of a service that does not exist: say which is missing.
    if (target.is_instance() && !exists(Target{target.service, {}}))
      fail(kExitFailed, shown(Target{target.service, {}}.fmri()) + ": no such service");
    fail(kExitFailed,
         shown(target.fmri()) + ": no such " + (target.is_instance() ? "instance" : "service"));
  }
  check(qor::Status(status), shown(target.fmri()));
  return handle;
}

bool Session::exists(const Target &target) {
  qor::Handle handle;
  zc_err_t status = qor_Service__zav_lookup(conn_, B_FALSE, qor::out(handle), 1, "service",
                                            target.service.c_str());
  return status == ZCE_OK;
}

qor::Handle Session::open_instance(const Target &target) {
  if (!target.is_instance())
    fail(kExitUsage, shown(target.fmri()) +
                         " is a service; this command needs an instance (qor:/SERVICE:INSTANCE)");
  return open(target);
}

qor::Handle Session::master() {
  auto [handle, status] = qor::lookup_master(conn_, B_FALSE);
  check(status, "master object");
  return std::move(handle);
}

}  // namespace qoradm
