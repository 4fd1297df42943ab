// qord --stdio: what ssh runs on a remote host. Joins standard input and
// output to the host's daemon, so every ssh client reaches the one daemon
// that owns the host's repository. The daemon sees this process's uid: the
// user ssh logged in.
//
// A non-blocking copy loop with a bounded buffer each way: it never waits on
// one side while the other has something for it, so a daemon that stops
// reading until its answers are taken, and a client that pipelines requests
// without reading answers, cannot hold each other up for ever. It ends when
// the daemon ends (once what it said is passed on), or when the client goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "daemon.hpp"

namespace qord {
namespace {

constexpr std::size_t kBufferBytes = 256 * 1024;

// Bytes on their way from one side to the other.
class Buffer {
 public:
  Buffer() : bytes_(kBufferBytes) {}
  bool empty() const { return begin_ == end_; }
  bool full() const { return end_ - begin_ == bytes_.size(); }

  // Reads what `fd` has, as far as there is room: false at its end or on an
  // error.
  bool fill(int fd) {
    if (end_ == bytes_.size()) compact();
    const ssize_t n = ::read(fd, bytes_.data() + end_, bytes_.size() - end_);
    if (n > 0) end_ += static_cast<std::size_t>(n);
    if (n == 0) return false;
    return n > 0 || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  }

  // Writes what `fd` takes now: false when it is gone.
  bool drain(int fd, bool is_socket) {
    while (!empty()) {
      const std::size_t size = end_ - begin_;
      const ssize_t n = is_socket ? ::send(fd, bytes_.data() + begin_, size, MSG_NOSIGNAL)
                                  : ::write(fd, bytes_.data() + begin_, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
      }
      begin_ += static_cast<std::size_t>(n);
    }
    begin_ = end_ = 0;
    return true;
  }

 private:
  void compact() {
    std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }

  std::vector<char> bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int connect_daemon(const std::string &socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "qord: %s: not a usable socket path\n", socket_path.c_str());
    return -2;
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "qord: cannot reach the daemon at %s: %s\n", socket_path.c_str(),
                 std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int stdio_bridge(const std::string &socket_path) {
  const int daemon = connect_daemon(socket_path);
  if (daemon < 0) return daemon == -2 ? 2 : 1;
  // A client gone is seen as an error on a write, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  if (!set_nonblocking(STDIN_FILENO) || !set_nonblocking(STDOUT_FILENO)) {
    std::fprintf(stderr, "qord: standard input or output unusable: %s\n", std::strerror(errno));
    ::close(daemon);
    return 1;
  }
  Buffer requests;            // client -> daemon
  Buffer answers;             // daemon -> client
  bool client_sends = true;   // standard input open
  bool daemon_speaks = true;  // the daemon's side open
  bool shut = false;          // the daemon was told the client is done
  for (;;) {
    if (!client_sends && requests.empty() && !shut) {
      ::shutdown(daemon, SHUT_WR);  // the client is done: let the daemon finish
      shut = true;
    }
    if (!daemon_speaks && answers.empty()) break;  // all it said is passed on
    const short to_daemon = requests.empty() ? 0 : POLLOUT;
    const short from_daemon = daemon_speaks && !answers.full() ? POLLIN : 0;
    const short from_client = client_sends && !requests.full() ? POLLIN : 0;
    const short to_client = answers.empty() ? 0 : POLLOUT;
    // A side with nothing asked of it is left out (its hang-up would wake
    // the loop for nothing), but for the client's output: a client that
    // has gone is seen there even while nothing is to go out.
    const short daemon_events = static_cast<short>(to_daemon | from_daemon);
    pollfd fds[3] = {{daemon_events != 0 ? daemon : -1, daemon_events, 0},
                     {from_client != 0 ? STDIN_FILENO : -1, from_client, 0},
                     {STDOUT_FILENO, to_client, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;  // the client is gone
    if ((fds[2].revents & POLLOUT) != 0 && !answers.drain(STDOUT_FILENO, false)) break;
    if ((fds[0].revents & POLLOUT) != 0 && !requests.drain(daemon, true)) break;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && from_daemon != 0 &&
        !answers.fill(daemon))
      daemon_speaks = false;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 &&
        !requests.fill(STDIN_FILENO))
      client_sends = false;
  }
  ::close(daemon);
  return 0;
}

}  // namespace qord
