#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

namespace qormgr::sup {
namespace {

// The sanitizers' runtimes keep per-thread state that a child sharing our
// memory and thread pointer would change under the parent: their builds
// start every process by fork.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string errno_text(const char *what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

// argv as exec wants it; a shell action runs its first word as a script.
std::vector<std::string> command_line(const Action &action) {
  if (!action.shell) return action.argv;
  std::vector<std::string> argv{"/bin/sh", "-c", action.argv.empty() ? "" : action.argv[0]};
  if (action.argv.size() > 1) argv.insert(argv.end(), action.argv.begin() + 1, action.argv.end());
  return argv;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> out;
  out.reserve(strings.size() + 1);
  for (auto &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The supervisor's environment with the definition's and the extras laid
// over it, later names replacing earlier ones.
std::vector<std::string> environment(const SpawnRequest &request) {
  std::vector<std::string> env;
  auto put = [&env](const std::string &entry) {
    auto eq = entry.find('=');
    std::string key = entry.substr(0, eq == std::string::npos ? entry.size() : eq + 1);
    for (auto &existing : env)
      if (existing.compare(0, key.size(), key) == 0) {
        existing = entry;
        return;
      }
    env.push_back(entry);
  };
  for (char **e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) == 0 || std::strncmp(*e, "MAINPID=", 8) == 0)
      continue;  // ours, never passed on from our own starter
    env.emplace_back(*e);
  }
  for (const auto &entry : request.definition->environment) put(entry);
  for (const auto &entry : request.extra_environment) put(entry);
  return env;
}

// A step on the child's way to exec, reported with its errno when it fails.
enum class Step : int { Session, Cgroup, Input, Output, Directory, Groups, Group, User, Exec };
struct ChildReport {
  Step step;
  int error;
};

// Short of memory, processes or descriptors: worth another try later.
bool transient_error(int error) {
  return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE || error == EINTR;
}

Spawned failure(std::string text, int error) {
  return {-1, std::move(text), transient_error(error)};
}

// The account a unit runs as, when it is not the supervisor's own: looked
// up here, before the child exists, so that the child only makes system
// calls and a name that does not resolve is said as such.
struct Account {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // supplementary groups
};

struct AccountLookup {
  std::optional<Account> account;  // nullopt: run as the supervisor
  std::string error;
};

AccountLookup lookup_account(const Definition &definition) {
  const std::string &user = definition.user;
  const std::string &group = definition.group;
  uid_t uid = geteuid();
  gid_t gid = getegid();
  std::vector<char> buffer(16384);
  if (!user.empty()) {
    struct passwd pw {};
    struct passwd *found = nullptr;
    int error = getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found);
    if (error != 0) return {std::nullopt, errno_text(("run user '" + user + "'").c_str(), error)};
    if (!found) return {std::nullopt, "run user '" + user + "' does not exist"};
    uid = pw.pw_uid;
    gid = pw.pw_gid;
  }
  if (!group.empty()) {
    struct group gr {};
    struct group *found = nullptr;
    int error = getgrnam_r(group.c_str(), &gr, buffer.data(), buffer.size(), &found);
    if (error != 0) return {std::nullopt, errno_text(("run group '" + group + "'").c_str(), error)};
    if (!found) return {std::nullopt, "run group '" + group + "' does not exist"};
    gid = found->gr_gid;
  }
  if (uid == geteuid() && gid == getegid()) return {};  // already that account
  if (geteuid() != 0) {
    std::string who = uid != geteuid() ? "user '" + user + "'" : "group '" + group + "'";
    return {std::nullopt, "cannot run as " + who + ": the supervisor does not run as root"};
  }
  Account account{uid, gid, {gid}};
  if (!user.empty()) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    while (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0)
      groups.resize(static_cast<std::size_t>(count));
    groups.resize(static_cast<std::size_t>(count));
    account.groups = std::move(groups);
  }
  return {std::move(account), {}};
}

// The program exec runs: a name with a slash as it is, another looked up in
// the supervisor's PATH as exec would, so that one found nowhere is said as
// such. A candidate found but not executable is left for exec to refuse.
std::optional<std::string> find_program(const std::string &name) {
  if (name.find('/') != std::string::npos) return name;
  const char *path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/bin:/usr/bin";
  std::optional<std::string> refused;
  for (std::size_t at = 0; at <= dirs.size();) {
    auto end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = end == at ? "." : dirs.substr(at, end - at);
    std::string candidate = dir + "/" + name;
    struct stat info {};
    if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      if (!refused) refused = candidate;
    }
    at = end + 1;
  }
  return refused;
}

// What went wrong in the child, in words.
std::string step_text(const ChildReport &report, const SpawnRequest &request,
                      const std::string &program) {
  std::string why = std::strerror(report.error);
  switch (report.step) {
    case Step::Session:
      return "setsid: " + why;
    case Step::Cgroup:
      return "cannot join the unit's cgroup: " + why;
    case Step::Input:
      return "/dev/null: " + why;
    case Step::Output:
      return "log descriptor: " + why;
    case Step::Directory:
      return "working directory '" + request.definition->working_directory + "': " + why;
    case Step::Groups:
    case Step::Group:
    case Step::User:
      return "cannot take on the account " +
             (request.definition->user.empty() ? "group '" + request.definition->group + "'"
                                               : "'" + request.definition->user + "'") +
             ": " + why;
    case Step::Exec:
      return "cannot execute '" + program + "': " + why;
  }
  return why;
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void child_exec(const SpawnRequest &request, const char *program, char **argv,
                             char **envp, const Account *account, int error_pipe) {
  auto fail = [error_pipe](Step step) {
    ChildReport report{step, errno};
    (void)!write(error_pipe, &report, sizeof report);
    _exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  if (setsid() < 0) fail(Step::Session);
  if (!request.cgroup_procs.empty()) {
    int fd = open(request.cgroup_procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "0", 1) != 1) fail(Step::Cgroup);
    close(fd);
  }
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, 0) < 0) fail(Step::Input);
  if (dup2(request.output_fd, 1) < 0 || dup2(request.output_fd, 2) < 0) fail(Step::Output);
  if (!request.definition->working_directory.empty() &&
      chdir(request.definition->working_directory.c_str()) < 0)
    fail(Step::Directory);
  if (account) {
    if (setgroups(account->groups.size(), account->groups.data()) < 0) fail(Step::Groups);
    if (setgid(account->gid) < 0) fail(Step::Group);
    if (setuid(account->uid) < 0) fail(Step::User);
  }
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execvpe(program, argv, envp);
  fail(Step::Exec);
  _exit(127);
}

Spawned fork_exec(const SpawnRequest &request, const std::string &program, char **argv, char **envp,
                  const Account *account) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) < 0) return failure(errno_text("pipe", errno), errno);
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return failure(errno_text("fork", error), error);
  }
  if (pid == 0) {
    close(pipe_fds[0]);
    // close_range marks everything close-on-exec, the error pipe included.
    child_exec(request, program.c_str(), argv, envp, account, pipe_fds[1]);
  }
  close(pipe_fds[1]);
  ChildReport report{};
  ssize_t n;
  do n = read(pipe_fds[0], &report, sizeof report);
  while (n < 0 && errno == EINTR);
  close(pipe_fds[0]);
  if (n == static_cast<ssize_t>(sizeof report)) {
    waitpid(pid, nullptr, 0);
    return failure(step_text(report, request, program), report.error);
  }
  return {pid, {}};
}

// The common case without fork's copy of the address space or of the
// descriptor table: the child shares both (CLONE_VM, CLONE_FILES) while the
// parent waits (CLONE_VFORK), then unshares a table holding only the low
// descriptors up to `low_fd`, onto which the log was placed, so a daemon with
// thousands of descriptors pays for none of them per start.
struct CloneRequest {
  const char *program;
  char **argv;
  char **envp;
  int low_fd;
  const char *directory;
  const char *cgroup_procs;  // joined before exec when set
  ChildReport failed;        // written by the child when it fails before exec
};

int clone_child(void *arg) {
  auto *r = static_cast<CloneRequest *>(arg);
  auto fail = [r](Step step) {
    r->failed = {step, errno};
    _exit(127);
  };
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  if (syscall(SYS_close_range, r->low_fd + 1, ~0U, CLOSE_RANGE_UNSHARE) != 0) fail(Step::Output);
  if (setsid() < 0) fail(Step::Session);
  if (dup2(r->low_fd, 1) < 0 || dup2(r->low_fd, 2) < 0) fail(Step::Output);
  if (r->cgroup_procs) {
    int fd = open(r->cgroup_procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "0", 1) != 1) fail(Step::Cgroup);
    close(fd);
  }
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || dup2(null_fd, 0) < 0) fail(Step::Input);
  if (r->directory && chdir(r->directory) < 0) fail(Step::Directory);
  syscall(SYS_close_range, 3, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execvpe(r->program, r->argv, r->envp);
  fail(Step::Exec);
  return 127;
}

Spawned clone_exec(const SpawnRequest &request, const std::string &program, char **argv,
                   char **envp) {
  int slot = request.scratch->low_fd;
  if (slot < 0 || dup3(request.output_fd, slot, O_CLOEXEC) < 0)
    return failure(errno_text("log descriptor", errno), errno);
  const auto &dir = request.definition->working_directory;
  CloneRequest r{program.c_str(),
                 argv,
                 envp,
                 slot,
                 dir.empty() ? nullptr : dir.c_str(),
                 request.cgroup_procs.empty() ? nullptr : request.cgroup_procs.c_str(),
                 {Step::Exec, 0}};
  auto &stack = request.scratch->stack;
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);  // no handler may run on the child's stack
  pid_t pid = clone(clone_child, stack.data() + stack.size(),
                    CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &r);
  int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return failure(errno_text("clone", clone_error), clone_error);
  if (r.failed.error != 0) {
    waitpid(pid, nullptr, 0);
    return failure(step_text(r.failed, request, program), r.failed.error);
  }
  return {pid, {}};
}

}  // namespace

Spawned spawn(const SpawnRequest &request) {
  auto argv_strings = command_line(*request.action);
  if (argv_strings.empty() || argv_strings[0].empty()) return {-1, "no command to run"};
  auto program = find_program(argv_strings[0]);
  if (!program) return {-1, "command '" + argv_strings[0] + "' is not in PATH"};
  auto looked_up = lookup_account(*request.definition);
  if (!looked_up.error.empty()) return {-1, looked_up.error};
  auto env_strings = environment(request);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);
  // An account change takes a copy of this process (fork) to change it in;
  // everything else takes the cheaper shared-memory start.
  if (looked_up.account || kSanitized) {
    return fork_exec(request, *program, argv.data(), envp.data(),
                     looked_up.account ? &*looked_up.account : nullptr);
  }
  return clone_exec(request, *program, argv.data(), envp.data());
}

namespace {

// Field `wanted` (4: parent, 22: start time) of a live process's stat line;
// nullopt when it does not exist or has exited.
std::optional<std::uint64_t> stat_field(pid_t pid, int wanted) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name may hold spaces and parentheses: fields count from the
  // last ')'. The state is field 3.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  for (int k = 3; k <= wanted; ++k) {
    if (!(fields >> field)) return std::nullopt;
    if (k == 3 && field == "Z") return std::nullopt;  // exited, not reaped
  }
  return std::stoull(field);
}

}  // namespace

std::optional<std::uint64_t> start_time(pid_t pid) {
  return stat_field(pid, 22);
}

pid_t process_group(pid_t pid) {
  return getpgid(pid);
}

std::vector<pid_t> group_members(pid_t pgid) {
  std::vector<pid_t> members;
  DIR *proc = opendir("/proc");
  if (!proc) return members;
  while (auto *entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (getpgid(pid) != pgid) continue;
    const auto parent = stat_field(pid, 4);  // nullopt for zombies: they are done
    if (parent && static_cast<pid_t>(*parent) == getpid()) members.push_back(pid);
  }
  closedir(proc);
  return members;
}

std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks) return children;
  while (auto *entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
    pid_t pid;
    while (in >> pid) children.push_back(pid);
  }
  closedir(tasks);
  return children;
}

int open_pidfd(pid_t pid) {
  // The C library's wrappers lack C++ linkage guards in this release.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, O_NONBLOCK));
}

Exit reap(int pidfd) {
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) < 0) {
    // Not our child (adopted after a restart of ours): exited once its pidfd
    // is readable, with a status we cannot learn. An event read for an
    // earlier descriptor of the same number is no exit.
    pollfd ready{pidfd, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1) return {};
    return {true, false, "exited"};
  }
  if (info.si_pid == 0) return {};
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return {true, true, "exited with status 0"};
    return {true, false, "exited with status " + std::to_string(info.si_status)};
  }
  return {true, false,
          "killed by signal " + std::to_string(info.si_status) + " (" +
              (sigdescr_np(info.si_status) ? sigdescr_np(info.si_status) : "?") + ")"};
}

void signal_pidfd(int pidfd, int signal) {
  syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
}

void prepare_supervisor_process() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
}

}  // namespace qormgr::sup

namespace qormgr::sup {

SpawnScratch::SpawnScratch() : low_fd(open("/dev/null", O_WRONLY | O_CLOEXEC)), stack(64 * 1024) {}

SpawnScratch::~SpawnScratch() {
  if (low_fd >= 0) close(low_fd);
}

}  // namespace qormgr::sup
