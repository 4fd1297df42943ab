// A qord started by a test on a socket in a temporary directory, and the
// client calls the tests make on it.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "qor_client.h"
#include "temp_dir.hpp"
#include "zavclient.h"
#include "zavserver.h"

namespace qortest {

// Does something accept connections on the Unix socket at `path`?
inline bool answers(const std::string &path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

inline std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class DaemonProcess {
 public:
  // Starts qord on `dir`'s repository.db and qord.sock, with `settings` as
  // its TOML settings when given; waits until it answers (at most 10 s).
  explicit DaemonProcess(const TempDir &dir, const std::string &settings = {},
                         std::vector<std::string> extra = {})
      : socket(dir.file("qord.sock")),
        repository(dir.file("repository.db")),
        log(dir.file("qord.log")) {
    std::vector<std::string> argv{QORD_PATH,        "--repository", repository, "--listen",
                                  "unix:" + socket, "--log",        log};
    if (!settings.empty()) {
      std::ofstream(dir.file("qord.toml")) << settings;
      argv.insert(argv.end(), {"--config", dir.file("qord.toml")});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = spawn(argv, {});
    for (int k = 0; k < 1000 && !answers(socket); ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~DaemonProcess() { stop(); }
  DaemonProcess(const DaemonProcess &) = delete;
  DaemonProcess &operator=(const DaemonProcess &) = delete;

  std::string address() const { return "unix:" + socket; }
  bool running() const { return child_.pid > 0 && ::kill(child_.pid, 0) == 0; }
  int pid() const { return child_.pid; }
  // SIGTERM (or `signal`) and the exit status; 10 s at most.
  Result stop(int signal = SIGTERM) {
    if (child_.pid <= 0) return result_;
    ::kill(child_.pid, signal);
    result_ = finish(child_, 10);
    child_.pid = -1;
    return result_;
  }
  std::string log_text() const { return read_text(log); }

  const std::string socket, repository, log;

 private:
  Child child_;
  Result result_;
};

// A connection the test owns.
struct Conn {
  zc_conn_t *conn = nullptr;
  zc_err_t status = ZCE_CLIENT_CONNERR;
  explicit Conn(const std::string &address, int timeout_ms = 0)
      : status(zc_connect_timeout(address.c_str(), timeout_ms, &conn)) {}
  ~Conn() { zc_close(conn); }
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;
  zc_conn_t *operator*() const { return conn; }
};

// A handle to an instance, or to a service when `instance` is null.
struct Instance {
  zc_instance_t *handle = nullptr;
  zc_err_t status;
  Instance(zc_conn_t *conn, const char *service, const char *instance)
      : status(instance != nullptr
                   ? qor_Instance__zav_lookup(conn, B_FALSE, &handle, 2, "service", service,
                                              "instance", instance)
                   : qor_Service__zav_lookup(conn, B_FALSE, &handle, 1, "service", service)) {}
  ~Instance() { zc_instance_rele(handle); }
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;
};

// qor_Instance_get_state with the error record released.
inline zc_err_t state_of(zc_instance_t *handle, qor_QORState_t *state) {
  qor_QorError_t *error = nullptr;
  zc_err_t status = qor_Instance_get_state(handle, state, &error);
  qor_QorError_free(error);
  return status;
}

inline zc_err_t set_enabled(zc_instance_t *handle, bool enabled) {
  qor_QorError_t *error = nullptr;
  zc_err_t status = enabled ? qor_Instance_enable(handle, B_FALSE, &error)
                            : qor_Instance_disable(handle, B_FALSE, &error);
  qor_QorError_free(error);
  return status;
}

}  // namespace qortest
