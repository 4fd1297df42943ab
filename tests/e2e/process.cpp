/*
 * Starts a program with its stdout and stderr on pipes, reads both through poll and collects its
 * exit status within a time limit. spawn fills a Child, pump moves what the pipes hold into its
 * strings, and wait_for_stderr and finish call pump in a loop. finish comes last for a Child,
 * because it closes the pipes, reaps the process and moves the captured text into the Result.
 */
#include "process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace qortest {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_left(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// One poll round over the child's pipes; false once both are closed.
bool pump(Child &child, int timeout_ms) {
  // poll skips entries with a negative descriptor, so a closed pipe can keep its place and k still
  // tells stdout from stderr.
  pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
  if (child.out_fd < 0 && child.err_fd < 0) return false;
  int ready = poll(fds, 2, timeout_ms);
  // A timeout or an interrupted poll is a round without data; the caller checks its deadline and
  // calls again.
  if (ready <= 0) return true;
  for (int k = 0; k < 2; ++k) {
    if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[4096];
    ssize_t got = read(fds[k].fd, buffer, sizeof buffer);
    auto &sink = k == 0 ? child.out : child.err;
    auto &fd = k == 0 ? child.out_fd : child.err_fd;
    if (got > 0) {
      sink.append(buffer, static_cast<std::size_t>(got));
    } else {
      close(fd);
      fd = -1;
    }
  }
  return true;
}

}  // namespace

Child spawn(const std::vector<std::string> &argv, const Env &env, std::optional<unsigned> as_user) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  std::vector<std::string> environment;
  for (char **entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto name = text.substr(0, text.find('='));
    // A variable that env mentions is dropped here even when it gets a new value below, so no name
    // occurs twice.
    if (!env.count(name)) environment.push_back(text);
  }
  for (const auto &[name, value] : env)
    if (value != kUnset) environment.push_back(name + "=" + value);
  std::vector<char *> args, envp;
  for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  // The pointers are taken only once environment is complete, since a growing vector would move
  // its strings.
  for (auto &entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    // setuid comes last: after it the process lacks the privilege to change its groups.
    if (as_user && (setgroups(0, nullptr) != 0 || setgid(*as_user) != 0 || setuid(*as_user) != 0))
      _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent held these write ends, the pipes would never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Child child;
  child.pid = pid;
  child.out_fd = out_pipe[0];
  child.err_fd = err_pipe[0];
  return child;
}

bool wait_for_stderr(Child &child, const std::string &needle, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
  while (child.err.find(needle) == std::string::npos) {
    if (seconds_left(deadline) <= 0 || !pump(child, 50))
      return child.err.find(needle) != std::string::npos;
  }
  return true;
}

Result finish(Child &child, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
  Result result;
  while (pump(child, 50)) {
    if (seconds_left(deadline) <= 0) {
      kill(child.pid, SIGKILL);
      result.timed_out = true;
      break;
    }
  }
  if (child.out_fd >= 0) close(child.out_fd);
  if (child.err_fd >= 0) close(child.err_fd);
  child.out_fd = child.err_fd = -1;
  int status = 0;
  while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed at the deadline gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = std::move(child.out);
  result.err = std::move(child.err);
  return result;
}

Result run(const std::vector<std::string> &argv, const Env &env, double seconds,
           std::optional<unsigned> as_user) {
  auto child = spawn(argv, env, as_user);
  return finish(child, seconds);
}

}  // namespace qortest
