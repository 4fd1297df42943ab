#include "session.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "errors.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "selection.hpp"
#include "served.hpp"
#include "zavserver.h"

namespace qoradm {

void check_address(const std::string &address, const std::string &where) {
  char why[256];
  if (zc_address_check(address.c_str(), why, sizeof why) != 0)
    fail(kExitUsage, where + "bad address '" + shown(address) + "': " + printable(why));
}

// The one place the connection is opened.
Session::Session(const Endpoint &endpoint, std::ostream &notes) {
  std::string address = endpoint.address;
  if (address.empty())
    if (const char *from_env = std::getenv("QOR_ADDRESS")) address = from_env;
  if (!address.empty()) {
    check_address(address);
    errno = 0;
    auto status = zc_connect(address.c_str(), &conn_);
    if (status != ZCE_OK)
      fail(kExitRepository, "cannot connect to " + address + ": " +
                                (errno != 0 ? std::generic_category().message(errno)  // thread-safe
                                            : zc_strerror(status)));
    if (endpoint.verbose) notes << "qoradm: using the daemon at " << address << "\n";
    return;
  }
  // The local daemon when one answers; a socket nobody listens on is stale.
  if (const std::string socket = qord::default_socket();
      endpoint.repository.empty() && !socket.empty())
    if (zc_connect(("unix:" + socket).c_str(), &conn_) == ZCE_OK) {
      if (endpoint.verbose) notes << "qoradm: using the local daemon at unix:" << socket << "\n";
      return;
    }
  const std::string path = repository_path(endpoint.repository);
  if (auto daemon = serving_daemon(path))
    fail(kExitRepository, shown(path) + " is served by " + shown(*daemon) +
                              ": changes made here would go behind its back; go through it "
                              "with --connect unix:SOCKET (or leave --repository out to use the "
                              "local daemon)");
  try {
    manager_ = qormgr::Manager::open(path, endpoint.manifest);
  } catch (const qormgr::ManagerError &error) {
    fail(kExitRepository, error.what());
  }
  auto status = zc_connect_loopback(manager_->server(), &conn_);
  if (status != ZCE_OK) fail(kExitFailed, std::string("cannot connect: ") + zc_strerror(status));
  if (endpoint.verbose) notes << "qoradm: using the embedded manager on " << path << "\n";
}

void Session::follow_other_processes(std::chrono::milliseconds period) {
  if (manager_) manager_->follow_other_processes(period);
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
  return open(instance_meant(*this, target));
}

qor::Handle Session::master() {
  auto [handle, status] = qor::lookup_master(conn_, B_FALSE);
  check(status, "master object");
  return std::move(handle);
}

}  // namespace qoradm
