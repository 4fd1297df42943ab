// qord --stdio: what ssh runs on a remote host. Joins standard input and
// output to the host's daemon, so every ssh client reaches the one daemon
// that owns the host's repository. The daemon sees this process's uid: the
// user ssh logged in.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon.hpp"

namespace qord {
namespace {

// Copies what one side has into the other; false at its end or on error.
bool pump(int from, int to, bool to_socket) {
  char buffer[64 * 1024];
  const ssize_t n = ::read(from, buffer, sizeof buffer);
  if (n == 0) return false;
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  for (ssize_t done = 0; done < n;) {
    const ssize_t w =
        to_socket ? ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL)
                  : ::write(to, buffer + done, static_cast<std::size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += w;
  }
  return true;
}

}  // namespace

int stdio_bridge(const std::string &socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "qord: %s: not a usable socket path\n", socket_path.c_str());
    return 2;
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "qord: cannot reach the daemon at %s: %s\n", socket_path.c_str(),
                 std::strerror(errno));
    return 1;
  }
  bool input_open = true;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0},
                     {STDIN_FILENO, static_cast<short>(input_open ? POLLIN : 0), 0}};
    if (::poll(fds, input_open ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !pump(fd, STDOUT_FILENO, false))
      break;  // the daemon is gone, or our output is
    if (input_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        !pump(STDIN_FILENO, fd, true)) {
      input_open = false;  // the client is done: let the daemon finish
      ::shutdown(fd, SHUT_WR);
    }
  }
  ::close(fd);
  return 0;
}

}  // namespace qord
