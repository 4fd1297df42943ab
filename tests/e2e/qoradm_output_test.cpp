// Where qoradm's output goes: one that cannot be written (a full disk) makes
// the command say so and fail, not exit 0 with the output lost, and what it
// changed stays changed; on a terminal states are coloured unless NO_COLOR
// asks otherwise, and stored values cannot send control sequences to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"
#include "terminal.hpp"

namespace {

// Runs qoradm on a fresh repository with its stdout captured, sent to /dev/full or attached to a
// terminal, and checks what is printed and what is stored. ToolOutput supplies the repository and
// the first two ways of running; the terminal tests build their own argument and environment
// lists. FullOutput adds a command as parameter and skips where /dev/full cannot be written.
// Several tests run a plain list first, so that the new repository has been opened once before the
// run under test.
struct Command {
  // Also the last part of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char *what;
  std::vector<std::string> args;
};

// GoogleTest finds this function through the namespace of Command, so it has to stay beside it;
// failure messages then show the label instead of the object's bytes.
void PrintTo(const Command &command, std::ostream *out) {
  *out << command.what;
}

class ToolOutput : public testing::Test {
 protected:
  // Runs the tool with stdout on /dev/full; the shell only redirects.
  qortest::Result run_into_full_disk(const std::vector<std::string> &args) const {
    // exec replaces the shell with the tool, so the status that comes back is the tool's own.
    std::string command =
        "exec '" + std::string(QORADM_PATH) + "' --repository '" + repository + "'";
    // Single quotes keep spaces and shell characters literal, so an argument must not itself
    // contain a single quote.
    for (const auto &arg : args) command += " '" + arg + "'";
    // Only stdout is redirected: the tool's complaint on stderr is still captured.
    command += " >/dev/full";
    return qortest::run({"/bin/sh", "-c", command}, env());
  }
  // No shell is involved here, so arguments with control characters or newlines arrive unchanged.
  qortest::Result run(const std::vector<std::string> &args) const {
    std::vector<std::string> argv{QORADM_PATH, "--repository", repository};
    argv.insert(argv.end(), args.begin(), args.end());
    return qortest::run(argv, env());
  }
  qortest::Env env() const {
    return {{"TZ", "UTC"}, {"NO_COLOR", "1"}, {"HOME", dir.file("home")}};
  }

  qortest::TempDir dir;
  // Built from dir, which has to be declared first.
  std::string repository = dir.file("repository.db");
};

class FullOutput : public ToolOutput, public testing::WithParamInterface<Command> {
 protected:
  // Skipping in SetUp also keeps the test body from running.
  void SetUp() override {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  }
};
using FullOutputAfterAChange = FullOutput;

TEST_P(FullOutput, IsReportedAsAFailure) {
  auto result = run_into_full_disk(GetParam().args);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("cannot write to standard output"), std::string::npos) << result.err;
}

// The last command changes the repository and the others read it, so both kinds have to report
// lost output.
INSTANTIATE_TEST_SUITE_P(Commands, FullOutput,
                         testing::Values(Command{"list", {"list"}},
                                         Command{"show_json",
                                                 {"--json", "show", "network/web:default"}},
                                         Command{"prop_list", {"prop", "list", "network/web"}},
                                         Command{"log", {"log", "network/web:default"}},
                                         Command{"disable", {"disable", "network/web:staging"}}),
                         [](const testing::TestParamInfo<Command> &param_info) {
                           // Gives names such as
                           // Commands/FullOutput.IsReportedAsAFailure/show_json in place of a
                           // number.
                           return std::string(param_info.param.what);
                         });

// The alias gives these plain tests a suite of their own with the same /dev/full check. They have
// no parameter, so GetParam() must not be called in them.
TEST_F(FullOutputAfterAChange, KeepsTheChange) {
  ASSERT_EQ(run_into_full_disk({"disable", "network/web:default"}).status, 1);
  // A second process with a working stdout reads the state back from the repository.
  auto shown = run({"--json", "show", "network/web:default"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"DISABLED\""), std::string::npos) << shown.out;
}

// A watch whose output fails stops at the first event it cannot write.
TEST_F(FullOutputAfterAChange, StopsAWatch) {
  ASSERT_EQ(run({"list"}).status, 0);
  std::string command = "exec '" + std::string(QORADM_PATH) + "' --repository '" + repository +
                        "' watch --timeout 60 >/dev/full";
  // Because of the exec, the child that finish waits for is the watch itself and not a shell
  // around it.
  auto watcher = qortest::spawn({"/bin/sh", "-c", command}, env());
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching", 10)) << watcher.err;
  ASSERT_EQ(run({"enable", "network/web:staging"}).status, 0);
  auto result = qortest::finish(watcher, 10);
  // The limit of 10 lies well below the watch's own timeout of 60, so a watch that merely ran out
  // its time would not pass.
  ASSERT_FALSE(result.timed_out) << "the watch went on writing into the void";
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("cannot write to standard output"), std::string::npos) << result.err;
}

TEST_F(ToolOutput, StatesAreColouredOnATerminalUnlessNoColorIsSet) {
  ASSERT_EQ(run({"list"}).status, 0);
  std::vector<std::string> argv{QORADM_PATH, "--repository", repository, "list"};
  // No pager: its own terminal controls are not the tool's.
  std::vector<std::string> environment{"TZ=UTC", "HOME=" + dir.file("home"), "TERM=xterm",
                                       "PAGER="};
  auto coloured = qortest::output_on_a_terminal(argv, environment);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("qor:/network/web:default"), std::string::npos) << coloured;

  // The arguments stay the same, so NO_COLOR is the one difference between the two runs.
  environment.push_back("NO_COLOR=1");
  auto plain = qortest::output_on_a_terminal(argv, environment);
  EXPECT_EQ(plain.find("\x1b["), std::string::npos) << plain;
  EXPECT_NE(plain.find("qor:/network/web:default"), std::string::npos) << plain;
}

// What is read goes through $PAGER on a terminal, unless --no-pager; what
// acts (and may ask) does not.
TEST_F(ToolOutput, OutputForReadingGoesThroughThePagerOnATerminal) {
  ASSERT_EQ(run({"list"}).status, 0);
  // This pager puts a mark in front of each line, which shows whether the output went through it.
  const std::vector<std::string> environment{"TZ=UTC", "HOME=" + dir.file("home"), "TERM=xterm",
                                             "NO_COLOR=1", "PAGER=sed s/^/PAGED:/"};
  struct Case {
    std::vector<std::string> args;
    bool paged;
  };
  // --no-pager has to work both before and after the subcommand, and JSON is not paged even for a
  // command that reads.
  const Case cases[] = {{{"list"}, true},
                        {{"show", "network/web:default"}, true},
                        {{"--no-pager", "list"}, false},
                        {{"list", "--no-pager"}, false},
                        {{"--json", "list"}, false},
                        {{"enable", "network/ntp"}, false}};
  for (const auto &entry : cases) {
    std::vector<std::string> argv{QORADM_PATH, "--repository", repository};
    argv.insert(argv.end(), entry.args.begin(), entry.args.end());
    auto shown = qortest::output_on_a_terminal(argv, environment);
    EXPECT_EQ(shown.find("PAGED:") != std::string::npos, entry.paged)
        << testing::PrintToString(entry.args) << ": " << shown;
    // Output that bypasses the pager must still reach the terminal.
    EXPECT_NE(shown.find("qor:/network/"), std::string::npos) << shown;
  }
}

TEST_F(ToolOutput, ControlCharactersInValuesAreShownEscapedAndKeptExactInJson) {
  // ESC ]0; up to BEL is the sequence that sets a terminal's window title. A hex escape takes in
  // every hex digit that follows, so the character after \x07 must not be one; "l" is not.
  const std::string hostile = "\x1b]0;owned\x07line\nbreak";
  ASSERT_EQ(
      run({"prop", "set", "network/web:staging", "httpd/note", "astring", hostile, "plain"}).status,
      0);
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"prop", "list", "network/web:staging", "httpd"},
           {"prop", "get", "network/web:staging", "httpd/note"}}) {
    auto shown = run(args);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find('\x07'), std::string::npos) << shown.out;
    // The value with special characters is quoted and escaped, while "plain" stays bare. The
    // doubled backslashes here stand for single ones in the output.
    EXPECT_NE(shown.out.find("\"\\x1b]0;owned\\x07line\\nbreak\" plain"), std::string::npos)
        << shown.out;
  }
  auto json = run({"--json", "prop", "get", "network/web:staging", "httpd/note"});
  ASSERT_EQ(json.status, 0) << json.err;
  // JSON uses its own escapes, which a parser turns back into the exact characters.
  EXPECT_NE(json.out.find("\\u001b]0;owned\\u0007line\\nbreak"), std::string::npos) << json.out;
}

TEST_F(ToolOutput, WatchColoursStatesOnATerminal) {
  ASSERT_EQ(run({"list"}).status, 0);
  std::atomic<bool> watching{true};
  // Changes keep coming until the watch has seen one: no guess at when it starts.
  std::thread changer([&] {
    // Enable and disable alternate so that each round is a real change. Sixty rounds with 200 ms
    // pauses last at least 12 seconds, unless the flag stops them earlier.
    for (int k = 0; k < 60 && watching; ++k) {
      run({k % 2 == 0 ? "enable" : "disable", "network/ntp:default"});
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  std::vector<std::string> argv{QORADM_PATH, "--repository", repository, "watch", "--count",
                                "1",         "--timeout",    "15"};
  auto coloured =
      qortest::output_on_a_terminal(argv, {"TZ=UTC", "HOME=" + dir.file("home"), "TERM=xterm"});
  // Cleared before join, which would otherwise wait for the remaining rounds. No ASSERT may come
  // between starting the thread and joining it: leaving early would destroy a running thread and
  // end the process.
  watching = false;
  changer.join();
  // The colour sequence must come right after the two spaces that follow the name, where the state
  // begins.
  EXPECT_NE(coloured.find("qor:/network/ntp:default  \x1b["), std::string::npos) << coloured;
}

TEST_F(ToolOutput, DisablingWhatOthersRequireAsksOnATerminal) {
  ASSERT_EQ(run({"list"}).status, 0);
  std::vector<std::string> argv{QORADM_PATH, "--repository", repository, "disable",
                                "network/physical:default"};
  std::vector<std::string> environment{"TZ=UTC", "HOME=" + dir.file("home"), "NO_COLOR=1"};
  // The last argument is the answer typed at the prompt. Declining goes first and must leave the
  // service online, so that the confirmed run still has something to disable.
  auto declined = qortest::output_on_a_terminal(argv, environment, "n\n");
  EXPECT_NE(declined.find("qor:/network/web:default"), std::string::npos) << declined;
  EXPECT_NE(declined.find("Disable anyway? [y/N]"), std::string::npos) << declined;
  EXPECT_NE(declined.find("not confirmed"), std::string::npos) << declined;
  EXPECT_NE(run({"show", "network/physical:default"}).out.find("ONLINE"), std::string::npos);

  auto confirmed = qortest::output_on_a_terminal(argv, environment, "y\n");
  EXPECT_NE(confirmed.find("disable done, now DISABLED"), std::string::npos) << confirmed;
}

}  // namespace
