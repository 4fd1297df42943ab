// Runs qoradm commands under valgrind memcheck: every result the tool gets
// from the library must be released, on the paths that succeed and on those
// that fail. Skipped without valgrind, in sanitizer builds (the two do not
// mix) and when this test itself runs under valgrind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "process.hpp"
#include "temp_dir.hpp"

namespace {

// Exit status valgrind is told to return when it finds an error or a leak; otherwise it passes on
// the command's own status. The value must differ from each status the commands are expected to
// give, 0 and 1 here. With 1, a leak in a refused command would pass for the refusal itself.
constexpr int kMemcheckFailed = 99;

// Splits PATH at the colons and returns the first directory's valgrind that can be executed. An
// unset PATH is read as an empty one, which has no directories and so gives nullopt.
std::optional<std::string> valgrind_path() {
  const char *path = std::getenv("PATH");
  std::istringstream directories(path ? path : "");
  for (std::string directory; std::getline(directories, directory, ':');) {
    auto candidate = std::filesystem::path(directory) / "valgrind";
    // An empty PATH entry would make the candidate the relative name "valgrind", looked up in the
    // current directory, so such entries are passed over.
    if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

bool under_valgrind() {
  const char *preload = std::getenv("LD_PRELOAD");
  // Valgrind preloads its own vgpreload libraries into the program it runs, so their name in
  // LD_PRELOAD gives it away. The null test has to come first, because a std::string cannot be
  // built from a null pointer.
  return preload && std::string(preload).find("vgpreload") != std::string::npos;
}

struct Command {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char *what;
  std::vector<std::string> args;
  int status;  // the command's own exit status
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Command. Without it a failing test would print its parameter as raw bytes.
void PrintTo(const Command &command, std::ostream *out) {
  *out << command.what;
}

// Each test gets its own fixture object, hence its own directory and repository, so a command that
// disables or deletes something cannot affect the next test. tool() builds the plain command line
// and checked() puts the same one under valgrind.
class Memcheck : public testing::TestWithParam<Command> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once and the test body is then not run. Everything after
    // these checks can therefore count on valgrind holding a path.
    if (QORADM_SANITIZED) GTEST_SKIP() << "built with sanitizers";
    if (under_valgrind()) GTEST_SKIP() << "already under valgrind";
    valgrind = valgrind_path();
    if (!valgrind) GTEST_SKIP() << "valgrind not found";
    // Seed outside valgrind: that part is the manager's, and slow under it.
    ASSERT_EQ(qortest::run(tool({"list"}), env()).status, 0);
  }
  std::vector<std::string> tool(const std::vector<std::string> &args) const {
    std::vector<std::string> argv{QORADM_PATH, "--repository", repository};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  // Needs SetUp to have found valgrind, as the optional is dereferenced unchecked. Only definite
  // and indirect leaks count as errors; blocks still reachable at exit do not change the status.
  // Valgrind's options must come before the tool's path, since what follows the path belongs to
  // the tool.
  std::vector<std::string> checked(const std::vector<std::string> &args) const {
    std::vector<std::string> argv{*valgrind, "--quiet",
                                  "--error-exitcode=" + std::to_string(kMemcheckFailed),
                                  "--leak-check=full", "--errors-for-leak-kinds=definite,indirect"};
    auto command = tool(args);
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }
  // Fixes time zone, colour and locale so that output does not depend on the machine, and puts
  // HOME inside the temporary directory.
  qortest::Env env() const {
    return {{"TZ", "UTC"}, {"NO_COLOR", "1"}, {"LC_ALL", "C"}, {"HOME", dir.file("home")}};
  }

  // Declared before repository, whose initializer calls dir.file(); members are initialized in the
  // order of their declaration.
  qortest::TempDir dir;
  std::string repository = dir.file("repository.db");
  std::optional<std::string> valgrind;
};

TEST_P(Memcheck, ReleasesEverythingTheLibraryHandsOut) {
  const auto &command = GetParam();
  auto result = qortest::run(checked(command.args), env(), 60);
  ASSERT_FALSE(result.timed_out);
  // Tested apart from the expected status so that a memory error is recognizable as one: 99 fails
  // both checks, while a wrong exit status of the command fails only the second.
  EXPECT_NE(result.status, kMemcheckFailed) << result.err;
  EXPECT_EQ(result.status, command.status) << result.err;
}

using MemcheckWatch = Memcheck;

// The event path: what the watcher's callbacks receive from another process.
TEST_F(MemcheckWatch, ReleasesTheEventsItReceives) {
  // The command is spelled out here because GetParam() has no value in a TEST_F. The changes below
  // wait for "watching" on stderr; made earlier, they could precede the watch and leave it short
  // of its two events.
  auto watcher =
      qortest::spawn(checked({"--json", "watch", "--count", "2", "--timeout", "30"}), env());
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching", 30)) << watcher.err;
  ASSERT_EQ(qortest::run(tool({"disable", "network/web:default"}), env()).status, 0);
  ASSERT_EQ(qortest::run(tool({"delete", "network/web:default"}), env()).status, 0);
  // The limit of 40 exceeds the watch's own --timeout of 30, so a watch that lacks events can end
  // by itself, under valgrind, before the test gives up on it.
  auto result = qortest::finish(watcher, 40);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\"removal\""), std::string::npos) << result.out;
}

// Several hosts: a thread, a session and prefixing streams per host, the
// JSON Lines rewriting, the merged watch and its probes.
class MemcheckHosts : public Memcheck {
 protected:
  void SetUp() override {
    Memcheck::SetUp();
    // The skip in Memcheck::SetUp() returns only from that function, so it has to be asked for
    // here, or daemons would be started for a test that does not run.
    if (IsSkipped()) return;
    for (auto &daemon_dir : daemon_dirs)
      daemons.push_back(std::make_unique<qortest::DaemonProcess>(daemon_dir));
  }
  // Names hosts with --connect where tool() names a repository. The last host is a socket in the
  // temporary directory that nothing here listens on, so each run covers both working connections
  // and a failed one.
  std::vector<std::string> on_hosts(const std::vector<std::string> &args) const {
    std::vector<std::string> argv{*valgrind,
                                  "--quiet",
                                  "--error-exitcode=" + std::to_string(kMemcheckFailed),
                                  "--leak-check=full",
                                  "--errors-for-leak-kinds=definite,indirect",
                                  QORADM_PATH};
    for (const auto &daemon : daemons) argv.insert(argv.end(), {"--connect", daemon->address()});
    argv.insert(argv.end(), {"--connect", "unix:" + dir.file("nobody.sock")});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Declared before daemons because members are destroyed in reverse order: the processes' owners
  // go first, their directories after them.
  qortest::TempDir daemon_dirs[2];
  std::vector<std::unique_ptr<qortest::DaemonProcess>> daemons;
};

TEST_F(MemcheckHosts, ReleasesWhatEveryHostsCommandUses) {
  for (const auto &args :
       std::vector<std::vector<std::string>>{{"--json", "list"},
                                             {"show", "network/web:default", "nosuch:default"},
                                             {"--json", "explain"},
                                             {"disable", "network/physical:default"}}) {
    // The second word tells the four runs apart, for instance "list" or "network/web:default";
    // each row must have at least two words.
    SCOPED_TRACE(args[1]);
    auto result = qortest::run(on_hosts(args), env(), 60);
    ASSERT_FALSE(result.timed_out);
    // The host that cannot be reached is enough for status 1, even for a plain list. The "hosts
    // failed" text then shows that the status comes from the hosts' summary and not from, say, a
    // usage error.
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("hosts failed"), std::string::npos) << result.err;
  }
}

TEST_F(MemcheckHosts, ReleasesTheMergedWatchsEvents) {
  auto watcher =
      qortest::spawn(on_hosts({"--json", "watch", "--count", "2", "--timeout", "30"}), env());
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching", 30)) << watcher.err;
  // One change on each of the two daemons supplies the two events that --count 2 waits for, so the
  // merged watch ends only if both hosts' events reach it.
  for (const auto &daemon : daemons)
    ASSERT_EQ(
        qortest::run({QORADM_PATH, "--connect", daemon->address(), "enable", "network/ntp:default"},
                     env())
            .status,
        0);
  auto result = qortest::finish(watcher, 40);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 1) << result.err;  // the host nobody listens on
  // In JSON Lines each event is one line, so two events make two newlines.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 2) << result.out;
}

// The last field is the expected exit status. The same instance appears twice on purpose:
// disabling network/physical:default is refused with 1, and with --force it succeeds with 0, so
// both the failing and the succeeding path are checked for leaks.
INSTANTIATE_TEST_SUITE_P(
    Commands, Memcheck,
    testing::Values(
        Command{"list", {"list"}, 0},
        Command{"list_json_pattern", {"--json", "list", "network/*"}, 0},
        Command{"show_instance", {"show", "network/web:default"}, 0},
        Command{"show_service_json", {"--json", "show", "network/web"}, 0},
        Command{"show_missing", {"show", "no/such:thing"}, 1},
        Command{"disable_cascading", {"disable", "--force", "network/physical:default"}, 0},
        Command{"disable_refused", {"disable", "network/physical:default"}, 1},
        Command{"explain", {"explain"}, 0},
        Command{"deps_reverse", {"--json", "deps", "--reverse", "network/physical:default"}, 0},
        Command{"enable_many", {"enable", "network/*:default", "network/web:staging"}, 0},
        Command{"mark_temporary", {"mark", "-t", "network/web:default"}, 0},
        Command{"restart_refused", {"restart", "network/ntp:default"}, 1},
        Command{"prop_list_snapshot",
                {"--json", "prop", "list", "network/web:default", "--snapshot", "running"},
                0},
        Command{"prop_get_layers",
                {"--json", "prop", "get", "network/web", "httpd/port", "--layers"},
                0},
        Command{"prop_set", {"prop", "set", "network/web", "httpd/port", "count", "8080"}, 0},
        Command{"prop_set_refused", {"prop", "set", "network/web", "httpd/port", "count", "x"}, 1},
        Command{"pg_list", {"--json", "pg", "list", "network/web"}, 0},
        Command{"templates", {"--json", "templates", "network/web", "--locale", "de"}, 0},
        Command{"log_tail", {"--json", "log", "network/web:default", "--max-bytes", "40"}, 0},
        Command{"watch", {"watch", "--timeout", "0.2"}, 0}),
    [](const testing::TestParamInfo<Command> &param_info) {
      return std::string(param_info.param.what);
    });

}  // namespace
