/*
 * Starts programs for the tests and collects their output, exit status and whether they ran out of
 * time. A child writes into two pipes, and each call that waits for it drains both into buffers
 * kept with the child, so text read while looking for a message is still in the final result.
 * Finishing closes the pipes and reaps the process, so it comes last and once per child. For a
 * child under another account, the program and those of its libraries that account can't read are
 * first copied to a folder it can reach, and the path is remembered per program.
 */
#include "process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>

extern char **environ;

namespace qortest {
namespace {

using Clock = std::chrono::steady_clock;

// Negative once the deadline has passed. The steady clock keeps it right when the wall clock is
// set.
double seconds_left(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// One poll round over the child's pipes; false once both are closed.
bool pump(Child &child, int timeout_ms) {
  // poll skips negative descriptors, so a pipe already closed can keep its place in the array.
  pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
  if (child.out_fd < 0 && child.err_fd < 0) return false;
  int ready = poll(fds, 2, timeout_ms);
  // A timeout or an interruption counts as "still open": callers check their own deadline between
  // rounds.
  if (ready <= 0) return true;
  for (int k = 0; k < 2; ++k) {
    // A hang-up without data must lead to a read as well: that read returns 0, which is how the
    // pipe gets closed.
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

// Can every account read `path` (and so run it, or load it)?
bool others_can_reach(const std::filesystem::path &path) {
  // The file needs the read bit for others and each folder above it the search bit: with /home/u
  // at 0700, /home/u/bin/tool is out of reach whatever its own mode.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return false;
  for (auto dir = path.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path())
    if (::stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  return true;
}

// The shared libraries `program` loads, as the loader finds them.
std::vector<std::string> libraries_of(const std::string &program) {
  std::vector<std::string> out;
  std::FILE *pipe = ::popen(("ldd '" + program + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // From "libz.so.1 => /lib/libz.so.1 (0x7f00)" skipping "=> " and cutting at the next space
    // leaves "/lib/libz.so.1". Lines without a path after the arrow are passed over.
    const char *arrow = std::strstr(line, "=> /");
    if (arrow == nullptr) continue;
    std::string path(arrow + 3);
    path = path.substr(0, path.find(' '));
    out.push_back(path);
  }
  ::pclose(pipe);
  return out;
}

// The world-readable directory of copies, removed when the process ends.
struct ReachableCopies {
  // Taken by `reachable` for its whole run; `copy` doesn't lock and relies on that.
  std::mutex mu;
  // Empty until the first copy is needed, so a run that needs none creates no folder.
  std::filesystem::path dir;
  std::map<std::string, std::string> programs;
  ~ReachableCopies() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  bool copy(const std::string &from, std::filesystem::path *to) {
    std::error_code error;
    if (dir.empty()) {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "qor-test-bin-XXXXXX").string();
      // mkdtemp makes the folder with mode 0700, so it has to be opened to others before another
      // account can use it.
      if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0) return false;
      dir = pattern;
      // The copied libraries must be found ahead of the private ones. Set in this process, the
      // variable reaches the children through the environment `spawn` copies.
      const char *old = std::getenv("LD_LIBRARY_PATH");
      const std::string value =
          dir.string() + (old != nullptr && *old ? ":" + std::string(old) : "");
      ::setenv("LD_LIBRARY_PATH", value.c_str(), 1);
    }
    *to = dir / std::filesystem::path(from).filename();
    if (!std::filesystem::exists(*to) &&
        !std::filesystem::copy_file(from, *to, std::filesystem::copy_options::skip_existing, error))
      return false;
    return ::chmod(to->c_str(), 0755) == 0;
  }
};
ReachableCopies g_copies;

// No test sees the machine's own daemon: root's default socket (the system
// one) is, for this process and its children, a path nothing listens on,
// unless the test run chose one.
const bool g_no_system_daemon = [] {
  const std::string nothing =
      (std::filesystem::temp_directory_path() /
       ("qor-test-no-system-daemon-" + std::to_string(::getpid())) / "qord.sock")
          .string();
  return ::setenv("QOR_SYSTEM_SOCKET", nothing.c_str(), 0) == 0;
}();

}  // namespace

// Returns `program` itself when others can already reach it and its libraries, the path of a copy
// otherwise, or an empty string when copying failed. A failure isn't remembered, so the next call
// tries again.
std::string reachable(const std::string &program) {
  std::lock_guard lock(g_copies.mu);
  if (auto found = g_copies.programs.find(program); found != g_copies.programs.end())
    return found->second;
  std::vector<std::string> hidden;
  for (const std::string &library : libraries_of(program))
    if (!others_can_reach(library)) hidden.push_back(library);
  std::string result = program;
  if (!hidden.empty() || !others_can_reach(program)) {
    std::filesystem::path copied;
    for (const std::string &library : hidden)
      if (!g_copies.copy(library, &copied)) return {};
    if (!g_copies.copy(program, &copied)) return {};
    result = copied.string();
  }
  g_copies.programs[program] = result;
  return result;
}

Child spawn(const std::vector<std::string> &argv, const Env &env, std::optional<unsigned> as_user) {
  // Another account runs what it can reach (a copy, when this checkout is
  // private); 127 from the child when not even a copy could be made.
  const std::string program = as_user && !argv.empty() ? reachable(argv[0]) : std::string();
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of programs started meanwhile; a write end held
  // elsewhere would keep the pipe from ever reporting its end. The dup2 copies in the child don't
  // carry the flag.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  std::vector<std::string> environment;
  // Must come after `reachable`, which may change LD_LIBRARY_PATH. Names given in `env` are left
  // out here and added below, except those marked kUnset, which stay out.
  for (char **entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto name = text.substr(0, text.find('='));
    if (!env.count(name)) environment.push_back(text);
  }
  for (const auto &[name, value] : env)
    if (value != kUnset) environment.push_back(name + "=" + value);
  std::vector<char *> args, envp;
  for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  if (!program.empty()) args[0] = const_cast<char *>(program.c_str());
  args.push_back(nullptr);
  // These point into the strings of `environment`, which must not change from here until execve.
  for (auto &entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    // Groups and group id go first, since after setuid the process no longer has the right to
    // change them. 126 tells this failure from the 127 of a failed execve.
    if (as_user && (setgroups(0, nullptr) != 0 || setgid(*as_user) != 0 || setuid(*as_user) != 0))
      _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // While the parent held the write ends, its reads would never see the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Child child;
  child.pid = pid;
  child.out_fd = out_pipe[0];
  child.err_fd = err_pipe[0];
  return child;
}

// Drains stdout too, so a child that writes much there doesn't block on a full pipe before it gets
// to the message.
bool wait_for_stderr(Child &child, const std::string &needle, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
  while (child.err.find(needle) == std::string::npos) {
    // On a timeout or closed pipes the text is searched once more, as the last round may have
    // brought the message.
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
      // Killed but not yet reaped: the waitpid below still collects it.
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
  // The shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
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
