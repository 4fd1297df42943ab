// qord: one process owns the repository and serves many clients over
// stream sockets. A few event loops (shards) read, run and answer the
// requests of their connections without blocking on any one client;
// whatever a client makes the daemon hold is charged to the client's uid.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_budget.hpp"
#include "zavserver.h"

namespace qord {

// The daemon cannot start; the message says why.
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one uid may make the daemon hold, and a few per-connection bounds.
struct Limits {
  std::size_t connections_per_uid = 256;
  std::size_t connections_total = 8192;
  std::size_t requests_per_uid = 512;  // running and waiting to run
  std::size_t subscriptions_per_uid = 4096;
  std::size_t queued_bytes_per_uid = 64u << 20;         // answers and events not yet read
  std::size_t queued_bytes_per_connection = 16u << 20;  // events past this cut the reader off
  std::size_t queued_bytes_total = 1u << 30;            // of every uid together
  std::size_t request_bytes_per_uid = 256u << 20;       // received, partial or waiting
  std::size_t request_bytes_total = 1u << 30;           // of every uid together
  std::size_t manifest_bytes = 16u << 20;               // an import's text; longer ones refused
  std::size_t request_seconds = 30;  // a request begun and not whole after this cuts the client off
};

// Reads the [limits] table of a TOML settings file; throws StartError.
Limits load_limits(const std::string &path);

// Log lines to standard error or a file (reopened on SIGHUP); never to a
// client. Lines of one kind (one client's uid, one reason) are rate-limited.
class Log {
 public:
  explicit Log(std::string path = {});
  ~Log();
  Log(const Log &) = delete;
  Log &operator=(const Log &) = delete;
  void reopen();
  void line(const char *format, ...) __attribute__((format(printf, 2, 3)));

 private:
  std::mutex mu_;
  std::string path_;
  std::FILE *file_ = nullptr;
  LineBudget budget_;  // under mu_
};

// The credentials the kernel gave for a peer when it connected.
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A listening Unix socket at `path`: a stale socket file is replaced when
// nothing answers on it; one that answers is an error (another daemon), and
// anything that is not a socket is left alone. `mode` is the socket's, set
// before the socket appears at `path`.
int listen_unix(const std::string &path, mode_t mode);
// Makes the default socket's directory (mode exactly `mode`, whatever the
// umask) in a trusted directory; throws StartError.
void prepare_socket_directory(const std::string &socket, mode_t mode);
// Listening sockets passed by the service manager (LISTEN_FDS, LISTEN_PID).
std::vector<int> inherited_listeners();

class RequestMetrics;

// What one uid holds of the daemon now.
struct UidUsage {
  uid_t uid = 0;
  std::size_t connections = 0;
  std::size_t queued_bytes = 0;
};

class Daemon {
 public:
  Daemon(zs_server_t *server, const Limits &limits, Log &log);
  ~Daemon();
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // Serves on `fd` (taken over); `unlink_path` is removed at stop when set.
  void add_listener(int fd, const std::string &unlink_path);
  // Counts every request into `metrics` (set before run(); it outlives the
  // daemon's loops).
  void set_metrics(RequestMetrics *metrics);
  // What each uid holds now; any thread.
  std::vector<UidUsage> usage() const;
  // Called on the loop's thread for every SIGHUP, after the log is reopened.
  void on_hangup(std::function<void()> reload);
  // Serves until SIGTERM or SIGINT (blocked by the caller in every thread);
  // SIGHUP reopens the log. Returns once every connection is closed.
  void run();
  // Makes run() stop as SIGTERM does; from any thread, also before run().
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// qord --stdio: joins standard input and output to the daemon at `socket`.
// Returns the exit status.
int stdio_bridge(const std::string &socket);

}  // namespace qord
