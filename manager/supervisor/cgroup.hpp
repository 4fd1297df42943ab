// cgroup v2 units: used only inside a subtree delegated to this process
// (its own cgroup, writable, not the hierarchy's root). The machine's own
// hierarchy is never reorganised.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qormgr::sup {

// The directory of this process's own cgroup when it may create units
// below it, else nullopt.
std::optional<std::string> delegated_cgroup();

// Creates (or finds) the unit's cgroup below root; "" on failure.
std::string unit_cgroup(const std::string &root, const std::string &file_name);
bool cgroup_populated(const std::string &dir);
std::vector<pid_t> cgroup_processes(const std::string &dir);
void cgroup_signal(const std::string &dir, int signal);  // SIGKILL through cgroup.kill
int open_cgroup_events(const std::string &dir);          // becomes readable (EPOLLPRI) on change
void remove_cgroup(const std::string &dir);
std::uint64_t cgroup_id(const std::string &dir);  // the directory's inode

}  // namespace qormgr::sup
