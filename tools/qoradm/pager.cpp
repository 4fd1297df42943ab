#include "pager.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

extern char **environ;

namespace qoradm {

bool Pager::start() {
  if (!isatty(STDOUT_FILENO)) return false;
  const char *chosen = std::getenv("PAGER");
  const std::string pager = chosen ? chosen : "less";
  if (pager.empty() || pager == "cat") return false;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  if (!std::getenv("LESS")) ::setenv("LESS", "FRX", 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  // PAGER is a command line of the user's own, run by the shell as is usual.
  const char *argv[] = {"/bin/sh", "-c", pager.c_str(), nullptr};
  pid_t pid = -1;
  const int failed =
      posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char **>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (failed != 0) {
    ::close(pipe_fds[1]);
    return false;
  }
  std::cout.flush();
  ::dup2(pipe_fds[1], STDOUT_FILENO);
  ::close(pipe_fds[1]);
  pid_ = pid;
  return true;
}

void Pager::finish() {
  if (pid_ < 0) return;
  std::cout.flush();
  // The terminal comes back as standard output once the pager's input ends.
  ::close(STDOUT_FILENO);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Pager::~Pager() {
  finish();
}

}  // namespace qoradm
