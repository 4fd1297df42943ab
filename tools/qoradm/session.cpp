#include "session.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <system_error>

#include "errors.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "selection.hpp"
#include "served.hpp"
#include "zavserver.h"

namespace qoradm {

// The daemon a session uses, for the messages of calls that fail on this
// thread (the thread that opened the session runs its commands).
struct DaemonLink {
  std::string address;
  double timeout_seconds;
  zc_conn_t *conn;
};

namespace {

thread_local std::weak_ptr<const DaemonLink> t_daemon;
// The embedded manager of the session this thread opened, if any.
thread_local const qormgr::Manager *t_manager = nullptr;

constexpr double kDefaultTimeoutSeconds = 30;

// The timeout asked for, else $QOR_CALL_TIMEOUT, else 30 s.
double timeout_of(double chosen) {
  if (chosen > 0) return chosen;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read once per session, never written here
  if (const char *text = std::getenv("QOR_CALL_TIMEOUT"); text != nullptr && *text != '\0') {
    char *end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (*end != '\0' || !(seconds > 0) || seconds > 86400)
      fail(kExitUsage,
           "QOR_CALL_TIMEOUT: '" + shown(text) + "' is no number of seconds (0 < S <= 86400)");
    return seconds;
  }
  return kDefaultTimeoutSeconds;
}

}  // namespace

std::string daemon_failure() {
  const auto daemon = t_daemon.lock();
  if (daemon == nullptr) return {};
  char why[256];
  if (zc_conn_refused(daemon->conn, why, sizeof why) != 0)
    return "connection to " + shown(daemon->address) + " refused: " + shown(why);
  if (zc_conn_lost(daemon->conn) != 0) return "connection to " + shown(daemon->address) + " lost";
  std::ostringstream seconds;
  seconds << daemon->timeout_seconds;
  return "no answer from " + shown(daemon->address) + " within " + seconds.str() + " s";
}

std::string repository_failure() {
  if (t_manager == nullptr) return {};
  return t_manager->storage_failure().value_or("");
}

bool Session::connect_daemon(const std::string &address, double timeout_seconds, bool must) {
  const double seconds = timeout_of(timeout_seconds);
  errno = 0;
  const auto status =
      zc_connect_timeout(address.c_str(), static_cast<int>(seconds * 1000 + 0.5), &conn_);
  if (status != ZCE_OK) {
    conn_ = nullptr;
    if (!must) return false;
    fail(kExitRepository, "cannot connect to " + address + ": " +
                              (errno != 0 ? std::generic_category().message(errno)  // thread-safe
                                          : zc_strerror(status)));
  }
  auto link = std::make_shared<DaemonLink>(DaemonLink{address, seconds, conn_});
  t_daemon = link;
  daemon_ = std::move(link);
  return true;
}

// A malformed address ends as a usage error, before any connection attempt, so it gets a different
// exit status from a daemon that cannot be reached.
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
    connect_daemon(address, endpoint.timeout_seconds, true);
    if (endpoint.verbose) notes << "qoradm: using the daemon at " << address << "\n";
    return;
  }
  // The local daemon when one answers; a socket nobody listens on is stale.
  if (const std::string socket = qord::default_socket();
      endpoint.repository.empty() && !socket.empty())
    if (connect_daemon("unix:" + socket, endpoint.timeout_seconds, false)) {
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
  t_manager = manager_.get();
  auto status = zc_connect_loopback(manager_->server(), &conn_);
  if (status != ZCE_OK) fail(kExitFailed, std::string("cannot connect: ") + zc_strerror(status));
  if (endpoint.verbose) notes << "qoradm: using the embedded manager on " << path << "\n";
}

void Session::follow_other_processes(std::chrono::milliseconds period) {
  if (manager_) manager_->follow_other_processes(period);
}

std::string Session::daemon_address() const {
  return daemon_ != nullptr ? daemon_->address : std::string();
}

bool Session::reconnect() {
  if (daemon_ == nullptr) return false;
  const auto old = daemon_;
  daemon_.reset();
  zc_close(conn_);
  conn_ = nullptr;
  if (connect_daemon(old->address, old->timeout_seconds, false)) return true;
  // What the messages name until it is back; no connection meanwhile.
  auto gone = std::make_shared<DaemonLink>(DaemonLink{old->address, old->timeout_seconds, nullptr});
  t_daemon = gone;
  daemon_ = std::move(gone);
  return false;
}

Session::~Session() {
  daemon_.reset();  // no message looks at the connection once it is closed
  zc_close(conn_);
  if (t_manager == manager_.get()) t_manager = nullptr;
  manager_.reset();
}

// With no service web, opening web:one reports qor:/web as the missing service, not the instance.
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
  // The name is a structured binding, which return does not move from implicitly, hence the
  // explicit move.
  return std::move(handle);
}

// The instance can vanish before the lookup or between the lookup and the state read; both give
// nullopt, so a caller walking a list can skip it.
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

// Ignores the instance part, which is what lets open ask about the parent service.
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
