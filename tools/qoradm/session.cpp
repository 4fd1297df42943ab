#include "session.hpp"

#include "errors.hpp"
#include "output.hpp"
#include "zavserver.h"

namespace qoradm {

// The one place the connection is opened.
Session::Session(const Endpoint &endpoint) {
  try {
    manager_ = qorsim::Manager::open(repository_path(endpoint.repository), endpoint.manifest);
  } catch (const qorsim::ManagerError &error) {
    fail(kExitRepository, error.what());
  }
  auto status = zc_connect_loopback(manager_->server(), &conn_);
  if (status != ZCE_OK) fail(kExitFailed, std::string("cannot connect: ") + zc_strerror(status));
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
