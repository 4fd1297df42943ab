// kill -9 of the supervising process: a new one adopts what the first
// started (nothing runs twice) and its stop leaves nothing behind.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <vector>

#include "supervisor_fixture.hpp"

namespace qortest {
namespace {

struct Harness {
  pid_t pid = -1;
  FILE *out = nullptr;
  std::map<std::string, std::pair<pid_t, unsigned long long>> units;
  std::string tracking;

  // cgroup: empty, or a cgroup the harness is started in (as a service
  // manager delegates one), where it tracks its units in cgroups.
  Harness(const std::string &state, const std::string &log, const std::vector<std::string> &specs,
          const std::string &cgroup) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    std::vector<std::string> args = {SUPERVISOR_HARNESS, state, log};
    args.insert(args.end(), specs.begin(), specs.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string procs = cgroup + "/cgroup.procs";
    pid = fork();
    if (pid == 0) {
      dup2(pipe_fds[1], 1);
      close(pipe_fds[0]);
      if (!cgroup.empty()) {
        FILE *f = fopen(procs.c_str(), "w");
        if (!f || fputs("0", f) < 0 || fclose(f) != 0) _exit(3);
        setenv("HARNESS_CGROUPS", "1", 1);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    out = fdopen(pipe_fds[0], "r");
  }
  ~Harness() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out) fclose(out);
  }

  // Reads "NAME PID CONTRACT" lines up to "ready".
  bool wait_ready() {
    char name[256];
    while (fscanf(out, "%255s", name) == 1) {
      if (std::string(name) == "ready") {
        char how[64];
        if (fscanf(out, " %63[^\n]", how) == 1) tracking = how;
        return true;
      }
      int p = 0;
      unsigned long long contract = 0;
      if (fscanf(out, "%d %llu", &p, &contract) != 2) return false;
      units[name] = {p, contract};
    }
    return false;
  }
  std::string next_word() {
    char word[256];
    return fscanf(out, "%255s", word) == 1 ? word : "";
  }
};

// Live processes whose command line holds the marker.
std::vector<pid_t> marked(const std::string &marker) {
  std::vector<pid_t> found;
  DIR *proc = opendir("/proc");
  while (auto *entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    pid_t pid = std::atoi(entry->d_name);
    std::string cmdline = slurp("/proc/" + std::string(entry->d_name) + "/cmdline");
    // The marker as a whole argument: one test's pid may begin another's.
    if (cmdline.find(std::string(1, '\0') + marker + '\0') != std::string::npos &&
        cmdline.rfind("sleep", 0) == 0 && process_exists(pid))
      found.push_back(pid);
  }
  closedir(proc);
  return found;
}

int count_marked(const std::string &marker) {
  return static_cast<int>(marked(marker).size());
}

// What the marked processes are, for a failure message.
std::string describe_marked(const std::string &marker) {
  std::string out;
  for (pid_t pid : marked(marker)) {
    std::string proc = "/proc/" + std::to_string(pid);
    out += slurp(proc + "/stat") + slurp(proc + "/cgroup");
  }
  return out;
}

// A scratch cgroup for the cgroup case, removed afterwards; empty when
// this machine gives no writable cgroup v2 hierarchy.
struct ScratchCgroup {
  std::string dir;
  ScratchCgroup() {
    std::string candidate = "/sys/fs/cgroup/unified";
    if (access((candidate + "/cgroup.procs").c_str(), W_OK) != 0) {
      candidate = "/sys/fs/cgroup";
      std::ifstream own("/proc/self/cgroup");
      std::string line;
      if (!std::getline(own, line) || line != "0::/" ||
          access((candidate + "/cgroup.procs").c_str(), W_OK) != 0)
        return;
    }
    candidate += "/qor-supervisor-test-" + std::to_string(getpid());
    if (mkdir(candidate.c_str(), 0755) == 0) dir = candidate;
  }
  // Whatever a failed test left inside is killed, so that it can go.
  ~ScratchCgroup() {
    if (dir.empty()) return;
    std::error_code ignored;
    for (const auto &unit : std::filesystem::directory_iterator(dir, ignored)) {
      if (!unit.is_directory()) continue;
      std::ofstream(unit.path() / "cgroup.kill") << "1";
      for (int k = 0; k < 100 && rmdir(unit.path().c_str()) != 0; ++k)
        std::this_thread::sleep_for(10ms);
    }
    rmdir(dir.c_str());
  }
};

class Adoption : public ::testing::TestWithParam<bool> {};

TEST_P(Adoption, KillNineThenANewSupervisorAdoptsAndStopsEverything) {
  bool cgroups = GetParam();
  ScratchCgroup scratch;
  if (cgroups && scratch.dir.empty())
    GTEST_SKIP() << "no writable cgroup v2 hierarchy to delegate a subtree from";
  std::string cgroup = cgroups ? scratch.dir : "";
  TempDir dir;
  // A marker unique to this run, summed into sleep's duration.
  std::string marker = "0." + std::to_string(getpid());
  std::vector<std::string> specs = {
      "plain=exec sleep 3600 " + marker,
      "forking=setsid sh -c 'exec sleep 3600 " + marker + "' & sleep 0.2; exit 0",
  };
  // Whatever a failed check leaves running is ended with the test.
  struct KillMarked {
    std::string marker;
    ~KillMarked() {
      for (pid_t pid : marked(marker)) kill(pid, SIGKILL);
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
  } kill_marked{marker};
  std::string state = dir.file("state");
  std::string log = dir.file("log");
  std::map<std::string, std::pair<pid_t, unsigned long long>> first_units;
  {
    Harness first(state, log, specs, cgroup);
    ASSERT_TRUE(first.wait_ready());
    EXPECT_EQ(first.tracking, cgroups ? "cgroup" : "process group");
    std::this_thread::sleep_for(500ms);  // the forking unit's main has exited
    ASSERT_EQ(count_marked(marker), 2);
    first_units = first.units;
    kill(first.pid, SIGKILL);
    waitpid(first.pid, nullptr, 0);
    first.pid = -1;
  }
  ASSERT_EQ(count_marked(marker), 2);  // the units outlived their supervisor

  Harness second(state, log, specs, cgroup);
  ASSERT_TRUE(second.wait_ready());
  EXPECT_EQ(second.units["plain"], first_units["plain"]);  // same process, same contract
  EXPECT_EQ(second.units["forking"].second, first_units["forking"].second);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count_marked(marker), 2);  // nothing started twice
  EXPECT_NE(slurp(log + "/plain.log").find("qord: adopted, 1 processes"), std::string::npos);

  kill(second.pid, SIGTERM);
  EXPECT_EQ(second.next_word(), "stopped");
  waitpid(second.pid, nullptr, 0);
  second.pid = -1;
  // The orphans were reparented to this process: reap them.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EXPECT_EQ(count_marked(marker), 0)
      << describe_marked(marker) << slurp(log + "/plain.log") << slurp(log + "/forking.log");
}

INSTANTIATE_TEST_SUITE_P(Tracking, Adoption, ::testing::Values(false, true),
                         [](const auto &test_case) {
                           return std::string(test_case.param ? "cgroup" : "process_group");
                         });

}  // namespace
}  // namespace qortest
