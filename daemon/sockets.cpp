// Listening sockets: one the daemon binds, or those the service manager
// passes on.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon_impl.hpp"

namespace qord {

namespace {

sockaddr_un unix_address(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    throw StartError(path + ": not a usable socket path");
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

}  // namespace

std::string os_error(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

int listen_unix(const std::string &path, mode_t mode) {
  sockaddr_un address = unix_address(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw StartError(os_error("socket"));
  auto *sa = reinterpret_cast<sockaddr *>(&address);
  if (::bind(fd, sa, sizeof address) != 0) {
    if (errno != EADDRINUSE) {
      ::close(fd);
      throw StartError(os_error(path));
    }
    // Replace the file only when it is a socket nobody listens on.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      ::close(fd);
      throw StartError(path + ": exists and is not a socket; left alone");
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answered = probe >= 0 && ::connect(probe, sa, sizeof address) == 0;
    const int probe_errno = errno;
    if (probe >= 0) ::close(probe);
    if (answered || probe_errno != ECONNREFUSED) {
      ::close(fd);
      throw StartError(path + ": another daemon listens on this socket");
    }
    ::unlink(path.c_str());
    if (::bind(fd, sa, sizeof address) != 0) {
      ::close(fd);
      throw StartError(os_error(path));
    }
  }
  if (::chmod(path.c_str(), mode) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const std::string error = os_error(path);
    ::unlink(path.c_str());
    ::close(fd);
    throw StartError(error);
  }
  return fd;
}

std::vector<int> inherited_listeners() {
  std::vector<int> fds;
  const char *pid = std::getenv("LISTEN_PID");
  const char *count = std::getenv("LISTEN_FDS");
  if (pid == nullptr || count == nullptr) return fds;
  if (std::strtol(pid, nullptr, 10) != static_cast<long>(::getpid())) return fds;
  const long n = std::strtol(count, nullptr, 10);
  for (long k = 0; k < n && k < 64; ++k) {
    const int fd = 3 + static_cast<int>(k);
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
      throw StartError("inherited descriptor " + std::to_string(fd) + " is not a listening socket");
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(fd);
  }
  // Not for our children.
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return fds;
}

}  // namespace qord
