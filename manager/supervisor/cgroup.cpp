#include "cgroup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace qormgr::sup {
namespace {

std::optional<std::string> cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // ... mount-point ... - fstype source options
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string field;
    for (int k = 0; k < 5 && head >> field; ++k) {
    }
    return field;  // the fifth field: the mount point
  }
  return std::nullopt;
}

bool write_file(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> delegated_cgroup() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  std::string own;
  while (std::getline(in, line))
    if (line.rfind("0::", 0) == 0) own = line.substr(3);
  if (own.empty() || own == "/") return std::nullopt;  // the root is the machine's
  auto mount = cgroup2_mount();
  if (!mount) return std::nullopt;
  std::string dir = *mount + own;
  if (access(dir.c_str(), W_OK) != 0 || access((dir + "/cgroup.procs").c_str(), W_OK) != 0)
    return std::nullopt;
  // Children of a cgroup with processes of its own must not take
  // controllers; one that hands controllers down is not ours to split.
  std::ifstream subtree(dir + "/cgroup.subtree_control");
  std::string controllers;
  if (subtree >> controllers) return std::nullopt;
  return dir;
}

std::string unit_cgroup(const std::string &root, const std::string &file_name) {
  std::string dir = root + "/" + file_name;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return {};
  return dir;
}

bool cgroup_populated(const std::string &dir) {
  std::ifstream in(dir + "/cgroup.events");
  std::string key;
  int value = 0;
  while (in >> key >> value)
    if (key == "populated") return value != 0;
  return false;
}

std::vector<pid_t> cgroup_processes(const std::string &dir) {
  std::vector<pid_t> pids;
  std::ifstream in(dir + "/cgroup.procs");
  pid_t pid;
  while (in >> pid) pids.push_back(pid);
  return pids;
}

void cgroup_signal(const std::string &dir, int signal) {
  if (signal == SIGKILL && write_file(dir + "/cgroup.kill", "1")) return;
  for (pid_t pid : cgroup_processes(dir)) kill(pid, signal);
}

int open_cgroup_events(const std::string &dir) {
  return open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
}

void remove_cgroup(const std::string &dir) {
  rmdir(dir.c_str());
}

std::uint64_t cgroup_id(const std::string &dir) {
  struct stat st {};
  return stat(dir.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

}  // namespace qormgr::sup
