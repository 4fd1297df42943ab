// Listening sockets the service manager passes on (those the daemon binds
// itself: listen.cpp).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "daemon_impl.hpp"

namespace qord {

// Call it straight after the failed call: errno is read here, and another call in between may
// change it.
std::string os_error(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

std::vector<int> inherited_listeners() {
  std::vector<int> fds;
  const char *pid = std::getenv("LISTEN_PID");
  const char *count = std::getenv("LISTEN_FDS");
  if (pid == nullptr || count == nullptr) return fds;
  // The variables are meant for one process. A different pid means they were merely inherited, so
  // the descriptors are not ours to take.
  if (std::strtol(pid, nullptr, 10) != static_cast<long>(::getpid())) return fds;
  const long n = std::strtol(count, nullptr, 10);
  // Passed descriptors start at 3, so LISTEN_FDS=2 means 3 and 4. A count that is no number reads
  // as 0 and gives an empty list.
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
