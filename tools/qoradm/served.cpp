#include "served.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace qoradm {

namespace {

// The process holding a flock on the file (device and inode), from
// /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
std::optional<long> lock_holder(const struct stat &file) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> kind >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    unsigned major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3)
      continue;
    if (inode == file.st_ino && major_number == major(file.st_dev) &&
        minor_number == minor(file.st_dev))
      return pid;
  }
  return std::nullopt;
}

std::string process_name(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "a daemon" : name;
}

}  // namespace

std::optional<std::string> serving_daemon(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A shared lock is refused while the daemon holds its exclusive one; taken
  // only to look, and let go at once so that a daemon can start.
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  struct stat file {};
  const bool known = ::fstat(fd, &file) == 0;
  if (free) ::flock(fd, LOCK_UN);
  ::close(fd);
  if (free) return std::nullopt;
  auto pid = known ? lock_holder(file) : std::nullopt;
  if (!pid) return std::string("a daemon");
  return process_name(*pid) + " (pid " + std::to_string(*pid) + ")";
}

}  // namespace qoradm
