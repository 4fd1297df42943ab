/*
 * Runs a program on a new pseudo-terminal, types the input there and collects what appears until
 * the terminal closes or 20 seconds pass. Typed input can be echoed into the result. The child is
 * then reaped and its exit status dropped, so callers have only the text to go by.
 */
#include "terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace qortest {

std::string output_on_a_terminal(const std::vector<std::string> &argv,
                                 const std::vector<std::string> &environment,
                                 const std::string &input) {
  std::vector<char *> args, envp;
  for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  for (const auto &entry : environment) envp.push_back(const_cast<char *>(entry.c_str()));
  envp.push_back(nullptr);
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    execve(args[0], args.data(), envp.data());
    // Reached only if execve fails; _exit skips the parent's exit handlers copied by the fork.
    _exit(127);
  }
  if (!input.empty() && write(terminal, input.data(), input.size()) < 0) return "write failed";
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd ready{terminal, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t got = read(terminal, buffer, sizeof buffer);
    // Linux reports an error here, not end of file.
    if (got <= 0) break;  // the tool closed its end
    out.append(buffer, static_cast<std::size_t>(got));
  }
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

}  // namespace qortest
