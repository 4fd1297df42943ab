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
  auto [handle, status] =
      target.is_instance()
          ? qor::lookup_instance(conn_, target.service.c_str(), target.instance.c_str(), B_FALSE)
          : qor::lookup_service(conn_, target.service.c_str(), B_FALSE);
  if (status.code() == ZCE_SERVER_NOTFOUND || status.code() == ZCE_CLIENT_NOTFOUND) {
    // An instance of a service that does not exist: say which is missing.
    if (target.is_instance() && !exists(Target{target.service, {}}))
      fail(kExitFailed, shown(Target{target.service, {}}.fmri()) + ": no such service");
    fail(kExitFailed,
         shown(target.fmri()) + ": no such " + (target.is_instance() ? "instance" : "service"));
  }
  check(status, shown(target.fmri()));
  return std::move(handle);
}

std::optional<InstanceView> Session::view(const Target &instance) {
  InstanceView view;
  auto what = shown(instance.fmri());
  auto found =
      qor::lookup_instance(conn_, instance.service.c_str(), instance.instance.c_str(), B_FALSE);
  auto gone = [](const qor::Status &status) {
    return status.code() == ZCE_SERVER_NOTFOUND || status.code() == ZCE_CLIENT_NOTFOUND;
  };
  if (gone(found.status)) return std::nullopt;
  check(found.status, what);
  view.handle = std::move(found.value);
  qor::ExtendedState state;
  auto read = qor::call(qor_Instance_get_ex_state, view.handle.get(), qor::out(state));
  if (gone(read)) return std::nullopt;
  check(read, what);
  boolean_t enabled = B_FALSE;
  check(qor::call(qor_Instance_get_enabled, view.handle.get(), &enabled), what);
  view.state = state->ses_state;
  view.next_state = state->ses_nextState;
  if (state->ses_auxstate) view.aux = state->ses_auxstate;
  view.stime = state->ses_stime;
  view.enabled = enabled == B_TRUE;
  return view;
}

bool Session::exists(const Target &target) {
  return qor::lookup_service(conn_, target.service.c_str(), B_FALSE).ok();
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
