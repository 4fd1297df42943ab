// Starting, naming and signalling processes: the system calls under the
// supervisor, each with the error it met in words.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "unit.hpp"

namespace qormgr::sup {

// What one thread needs to start processes: a low descriptor the log is
// placed on, and a stack for the child until it execs. Made once per
// supervisor, early, while descriptor numbers are still small.
struct SpawnScratch {
  SpawnScratch();
  ~SpawnScratch();
  SpawnScratch(const SpawnScratch &) = delete;
  SpawnScratch &operator=(const SpawnScratch &) = delete;
  int low_fd;
  std::vector<char> stack;
};

struct SpawnRequest {
  SpawnScratch *scratch = nullptr;
  const Action *action = nullptr;
  const Definition *definition = nullptr;  // directory, environment, account
  int output_fd = -1;                      // stdout and stderr
  std::vector<std::string> extra_environment;
  std::string cgroup_procs;  // non-empty: join this cgroup before exec
};

struct Spawned {
  pid_t pid = -1;
  std::string error;  // set when pid is -1: what could not be done, in words
  // The system was short of something (memory, processes, descriptors):
  // trying again later may work. Otherwise the definition cannot run as it
  // stands (no such account, group, program or directory).
  bool transient = false;
};

// A new session and process group led by the new process, stdin from
// /dev/null, no descriptor of ours inherited, default signal dispositions.
// The account, the group and the program are looked up before anything
// starts; a step that fails in the child (the working directory, the
// account change, exec itself) is reported as that step.
Spawned spawn(const SpawnRequest &request);

// The kernel's start time of a process (clock ticks since boot), which with
// the pid names it across pid reuse; nullopt when it does not exist.
std::optional<std::uint64_t> start_time(pid_t pid);
// Process group of a running process, or -1.
pid_t process_group(pid_t pid);
// Every live (not zombie) child of this process whose process group is
// pgid. Only children: a group id is free for reuse once its last member is
// gone, and another program's group of that id is none of ours.
std::vector<pid_t> group_members(pid_t pgid);
// Our own children (any thread's), zombies included.
std::vector<pid_t> own_children();

int open_pidfd(pid_t pid);  // -1 when gone
// Exit status text of a reaped child ("exited with status 3", "killed by
// signal 9 (Killed)"), or "" when it exited 0. Reaps through the pidfd; a
// process that is not our child yields "exited".
struct Exit {
  bool reaped = false;  // false: still running
  bool success = false;
  std::string text;
};
Exit reap(int pidfd);
void signal_pidfd(int pidfd, int signal);

// Raises the descriptor limit to the hard limit (a thousand units hold
// several thousand descriptors) and makes this process the reaper of
// orphaned descendants.
void prepare_supervisor_process();

}  // namespace qormgr::sup
