// Listening sockets made without a path race: the socket is bound and given
// its mode inside a directory of the daemon's own that nobody else can
// enter, and only then renamed to its place, so no one can swap the path
// between bind() and chmod().
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "daemon_impl.hpp"
#include "trusted_files.hpp"

namespace qord {
namespace {

sockaddr_un unix_address(const std::string &path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path)
    throw StartError(path + ": not a usable socket path (at most " +
                     std::to_string(sizeof address.sun_path - 1) + " bytes, here made safely)");
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// Whether a daemon answers on the socket at `path`.
bool answers(const std::string &path) {
  sockaddr_un address = unix_address(path);
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool answered =
      ::connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ||
      errno != ECONNREFUSED;
  ::close(probe);
  return answered;
}

// A staging directory of ours beside the socket's place, reached through
// its descriptor only: whoever may write the parent can rename it, but not
// change what the descriptor refers to. Removed with what is in it.
struct Staging {
  qorfiles::Fd parent, dir;
  std::string name;  // in parent
  bool bound = false;
  ~Staging() {
    if (bound) ::unlinkat(dir.get(), "s", 0);
    if (dir.get() >= 0) ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
  }
};

}  // namespace

int listen_unix(const std::string &path, mode_t mode) {
  unix_address(path);  // the final name must fit
  const std::filesystem::path target(path);
  const std::string parent = target.has_parent_path() ? target.parent_path().string() : ".";
  const std::string base = target.filename().string();
  Staging staging;
  staging.parent = qorfiles::Fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (staging.parent.get() < 0) throw StartError(os_error(parent));
  // A fresh name; mkdirat() makes it ours, 0700, or fails.
  for (int attempt = 0; staging.dir.get() < 0; ++attempt) {
    staging.name = ".qord-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    if (::mkdirat(staging.parent.get(), staging.name.c_str(), 0700) != 0) {
      if (errno == EEXIST && attempt < 100) continue;
      throw StartError(os_error(parent));
    }
    staging.dir = qorfiles::Fd(::openat(staging.parent.get(), staging.name.c_str(),
                                        O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staging.dir.get() < 0) throw StartError(os_error(parent));
  }
  struct stat own {};
  if (::fstat(staging.dir.get(), &own) != 0 || own.st_uid != ::geteuid() ||
      (own.st_mode & 077) != 0)
    throw StartError(parent + ": cannot make a private directory there");
  sockaddr_un address = unix_address("/proc/self/fd/" + std::to_string(staging.dir.get()) + "/s");

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw StartError(os_error("socket"));
  auto fail = [&](const std::string &why) {
    ::close(fd);
    throw StartError(why);
  };
  if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
    fail(os_error(path + " (bound through /proc/self/fd)"));
  staging.bound = true;
  // In our own directory, through its descriptor: nobody can swap this name.
  if (::fchmodat(staging.dir.get(), "s", mode, 0) != 0 || ::listen(fd, SOMAXCONN) != 0)
    fail(os_error(path));

  // Replace what is at `path` only when it is a socket nobody listens on.
  struct stat st {};
  if (::fstatat(staging.parent.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) fail(path + ": exists and is not a socket; left alone");
    if (answers(path)) fail(path + ": another daemon listens on this socket");
  } else if (errno != ENOENT) {
    fail(os_error(path));
  }
  // rename() replaces a name, never what a link there points to.
  if (::renameat(staging.dir.get(), "s", staging.parent.get(), base.c_str()) != 0)
    fail(os_error(path));
  staging.bound = false;
  return fd;
}

void prepare_socket_directory(const std::string &socket, mode_t mode) {
  const auto directory = std::filesystem::path(socket).parent_path();
  const auto parent = directory.parent_path().string();
  const auto name = directory.filename().string();
  try {
    // The directory above (/run, $XDG_RUNTIME_DIR) must be trusted too.
    qorfiles::Fd above = qorfiles::open_trusted_directory(parent, ::geteuid(), false);
    if (::mkdirat(above.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
      throw StartError(os_error(directory.string()));
    qorfiles::Fd fd(
        ::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())
      throw StartError(directory.string() + ": must be a directory of ours, not a link");
    // Exactly `mode`, whatever the umask was when it was made.
    if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0)
      throw StartError(os_error(directory.string()));
  } catch (const qorfiles::Untrusted &error) {
    throw StartError(error.what());
  }
}

}  // namespace qord
