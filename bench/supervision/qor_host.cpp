// The supervisor on its own, as the comparison runs it, with a control
// socket and a client for it (the supervisor's "own tool" here):
//   qor_host run STATE_DIR COUNT SERVICE PIDS_DIR   supervise COUNT services
//   qor_host status STATE_DIR                       one line per unit
//   qor_host stop STATE_DIR                         stop all, dependents first
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "supervisor.hpp"

namespace {

// Runs a set of services under a Supervisor and lets a second process query or stop them over a
// Unix socket in the state directory. run defines and enables the services, then answers one
// connection at a time; client sends a command and copies the answer to stdout. The protocol is
// one command per connection, and the server's close marks the end of the answer.
int control_socket(const std::string &state_dir, bool listen_on) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = state_dir + "/control";
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_on) {
    // A socket file left by an earlier run would make bind fail.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 16))
      return -1;
  } else if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    return -1;
  }
  return fd;
}

// write may take only part of the text, so the loop goes on from where it stopped; an error ends
// it silently.
void send_all(int fd, const std::string &text) {
  for (std::size_t at = 0; at < text.size();) {
    ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

int client(const std::string &state_dir, const std::string &command) {
  int fd = control_socket(state_dir, false);
  if (fd < 0) return 1;
  send_all(fd, command + "\n");
  // Closes only the sending half, so the answer can still be read.
  shutdown(fd, SHUT_WR);
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0)
    fwrite(buffer, 1, static_cast<size_t>(n), stdout);
  close(fd);
  return 0;
}

int run(const std::string &state_dir, int count, const std::string &service,
        const std::string &pids) {
  using namespace qormgr::sup;
  Supervisor::prepare_process();
  Options options;
  options.state_dir = state_dir;
  options.log_dir = state_dir + "/log";
  Supervisor supervisor(options);
  for (int k = 0; k < count; ++k) {
    Definition d;
    d.name = "s" + std::to_string(k);
    // Each service gets a file of its own as argument: unit s3 is started with PIDS_DIR/3.
    d.start.argv = {service, pids + "/" + std::to_string(k)};
    d.restart_delay = Millis(0);
    d.restart_burst = 1000000;
    supervisor.define(d);
    supervisor.enable(d.name);
  }
  // Opened after the loop, so a client that connects finds all units defined.
  int listener = control_socket(state_dir, true);
  if (listener < 0) return 1;
  while (true) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char command[64] = {};
    ssize_t n = read(fd, command, sizeof command - 1);
    std::string what(command, n > 0 ? static_cast<std::size_t>(n) : 0);
    // Tests for a prefix, since the command arrives with its newline. Anything unknown is closed
    // without an answer.
    if (what.rfind("status", 0) == 0) {
      std::string out;
      for (const auto &s : supervisor.status())
        out += s.name + " " + unit_state_name(s.state) + " " + std::to_string(s.main_pid) + "\n";
      send_all(fd, out);
    } else if (what.rfind("stop", 0) == 0) {
      supervisor.stop_all();
      // Sent after stop_all returns, so the client stays blocked in read until then.
      send_all(fd, "stopped\n");
      close(fd);
      return 0;
    }
    close(fd);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 6 && std::strcmp(argv[1], "run") == 0)
    return run(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
  // The command word is passed on unchecked; the running side decides what it means.
  if (argc == 3) return client(argv[2], argv[1]);
  std::fprintf(stderr,
               "usage: qor_host run STATE COUNT SERVICE PIDS | status STATE | stop STATE\n");
  return 2;
}
