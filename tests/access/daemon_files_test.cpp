// What qord creates and trusts holds against other local accounts: its
// state, its policy and its sockets, whatever the umask, links and owners
// others arrange.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "access_cases.hpp"
#include "daemon_access_fixture.hpp"

namespace qoraccess {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kUser = 61744;

// Whether the child has exited, leaving it to be reaped.
bool exited(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
}

mode_t mode_of(const fs::path &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class DaemonFilesTest : public DaemonAccessTest {
 protected:
  // qord on `repository` with its socket and log in the test's directory;
  // the exit status once it stopped (SIGTERM when it started), the log in
  // `log`.
  struct Run {
    qortest::Result result;
    std::string log;
    bool started = false;
  };
  Run run_qord(const fs::path &repository, std::vector<std::string> extra = {},
               mode_t umask_for_it = 022) {
    const std::string socket = dir.file("qord.sock"), log = dir.file("qord.log");
    fs::remove(log);
    // `extra` first: its sockets are made before the one waited for.
    std::vector<std::string> argv{QORD_PATH};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(),
                {"--repository", repository.string(), "--listen", "unix:" + socket, "--log", log});
    const mode_t old = ::umask(umask_for_it);
    auto child = qortest::spawn(argv, {});
    ::umask(old);
    Run run;
    for (int k = 0; k < 500 && !run.started; ++k) {
      if (exited(child.pid)) break;  // gone: refused to start
      run.started = qortest::answers(socket);
      if (!run.started) std::this_thread::sleep_for(10ms);
    }
    if (run.started) ::kill(child.pid, SIGTERM);
    run.result = qortest::finish(child, 10);
    run.log = qortest::read_text(log);
    return run;
  }
  // Runs a command as the unprivileged user.
  qortest::Result as_user(const std::vector<std::string> &argv) {
    return qortest::run(argv, {}, 20, kUser);
  }
};

TEST_F(DaemonFilesTest, TheStateIsTheDaemonsAloneWhateverTheUmask) {
  const auto state = dir.path() / "state";
  auto run = run_qord(state / "repository.db", {}, 0);
  ASSERT_TRUE(run.started) << run.log;
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(mode_of(state / "repository.db"), 0600u);
  // Nobody else may read the repository, let alone lock it or plant a policy.
  EXPECT_NE(as_user({"/bin/cat", (state / "repository.db").string()}).status, 0);
  EXPECT_NE(as_user({"/bin/touch", (state / "policy.toml").string()}).status, 0);
}

// Each case arranges the repository's place, then qord must refuse to start
// and say which path and why, touching nothing.
TEST_F(DaemonFilesTest, AStateOthersCouldReadOrChangeIsRefused) {
  const auto state = dir.path() / "state";
  struct Case {
    const char *what;
    std::function<void()> arrange;
    const char *says;
  };
  const Case cases[] = {
      {"a repository others may read",
       [&] {
         std::ofstream(state / "repository.db");
         fs::permissions(state / "repository.db", fs::perms(0644));
       },
       "others may read or write it"},
      {"a state directory others may write", [&] { fs::permissions(state, fs::perms(0777)); },
       "others may write to it"},
      {"a state directory of another account",
       [&] { ASSERT_EQ(::chown(state.c_str(), kUser, kUser), 0); }, "belongs to uid 61744"},
      {"a repository that is a link",
       [&] { fs::create_symlink(dir.path() / "elsewhere.db", state / "repository.db"); },
       "a symbolic link"},
      {"a link on the way that another account made",
       [&] {
         fs::create_directory(dir.path() / "public");
         fs::permissions(dir.path() / "public", fs::perms(01777));
         fs::create_symlink(state, dir.path() / "public" / "state");
         ASSERT_EQ(::lchown((dir.path() / "public" / "state").c_str(), kUser, kUser), 0);
       },
       "a symbolic link of uid 61744"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(state);
    fs::remove_all(dir.path() / "public");
    fs::create_directory(state);
    fs::permissions(state, fs::perms(0700));
    c.arrange();
    const bool through_public = fs::exists(dir.path() / "public");
    auto run =
        run_qord((through_public ? dir.path() / "public" / "state" : state) / "repository.db");
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_NE(run.log.find(c.says), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("not started"), std::string::npos) << run.log;
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.db"));
  }
}

// A policy that someone else could change, or that is reached through a
// link someone else made, would hand them every right: refused at the
// start, and on SIGHUP the policy in force stays.
TEST_F(DaemonFilesTest, APolicyOthersCouldChangeIsNeverTaken) {
  const std::string grant_all = "[[grant]]\neveryone = true\nrights = [\"operate\"]\n";
  const auto theirs = dir.path() / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kUser, kUser), 0);
  std::ofstream(theirs / "policy.toml") << grant_all;
  ASSERT_EQ(::chown((theirs / "policy.toml").c_str(), kUser, kUser), 0);
  const auto policy = dir.path() / "policy.toml";
  struct Case {
    const char *what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"writable by others",
       [&] {
         std::ofstream(policy, std::ios::trunc) << grant_all;
         fs::permissions(policy, fs::perms(0666));
       }},
      {"owned by another account",
       [&] {
         std::ofstream(policy, std::ios::trunc) << grant_all;
         ASSERT_EQ(::chown(policy.c_str(), kUser, kUser), 0);
       }},
      {"a link to another account's file",
       [&] { fs::create_symlink(theirs / "policy.toml", policy); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    daemon.reset();
    fs::remove(policy);
    c.arrange();
    auto run = run_qord(dir.path() / "state" / "repository.db", {"--policy", policy.string()});
    EXPECT_FALSE(run.started);
    EXPECT_NE(run.log.find("not trusted"), std::string::npos) << run.log;

    fs::remove(policy);
    start("");  // a sound policy: nobody but root operates
    fs::remove(policy);
    c.arrange();
    ::kill(daemon->pid(), SIGHUP);
    ASSERT_TRUE(log_says("policy not reloaded")) << daemon->log_text();
    EXPECT_NE(daemon->log_text().find("not trusted"), std::string::npos);
    EXPECT_EQ(as(testing::account(kUser), "restart").code, SEC_DENIED);
  }
}

// Root's qord binds its socket where another account may write. Were the
// socket made at its path and given its mode afterwards, that account could
// swap a link to any file of root's in between and the file would get the
// socket's mode. So the socket must appear at its path only whole: moved
// there with its mode set, never created there.
TEST_F(DaemonFilesTest, TheSocketAppearsAtItsPathOnlyWithItsModeSet) {
  const auto shared = dir.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0777));
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, shared.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  auto run = run_qord(dir.path() / "state" / "repository.db",
                      {"--listen", "unix:" + (shared / "qord.sock").string()}, 0);
  ASSERT_TRUE(run.started) << run.log;
  std::vector<std::string> created, moved;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (char *p = buffer; p < buffer + n;) {
      auto *event = reinterpret_cast<inotify_event *>(p);
      (event->mask & IN_CREATE ? created : moved).emplace_back(event->len ? event->name : "");
      p += sizeof(inotify_event) + event->len;
    }
  ::close(watch);
  EXPECT_EQ(std::count(created.begin(), created.end(), "qord.sock"), 0);
  EXPECT_EQ(std::count(moved.begin(), moved.end(), "qord.sock"), 1);
}

}  // namespace
}  // namespace qoraccess
