// qoradm with an output that cannot be written (a full disk): the command
// must say so and fail, not exit 0 with the output lost. What it changed in
// the repository stays changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

namespace {

struct Command {
  const char *what;
  std::vector<std::string> args;
};

void PrintTo(const Command &command, std::ostream *out) { *out << command.what; }

class FullOutput : public testing::TestWithParam<Command> {
 protected:
  void SetUp() override {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  }
  // Runs the tool with stdout on /dev/full; the shell only redirects.
  qortest::Result run_into_full_disk(const std::vector<std::string> &args) const {
    std::string command = "exec '" + std::string(QORADM_PATH) + "' --repository '" + repository + "'";
    for (const auto &arg : args) command += " '" + arg + "'";
    command += " >/dev/full";
    return qortest::run({"/bin/sh", "-c", command}, env());
  }
  qortest::Result run(const std::vector<std::string> &args) const {
    std::vector<std::string> argv{QORADM_PATH, "--repository", repository};
    argv.insert(argv.end(), args.begin(), args.end());
    return qortest::run(argv, env());
  }
  qortest::Env env() const { return {{"TZ", "UTC"}, {"NO_COLOR", "1"}, {"HOME", dir.file("home")}}; }

  qortest::TempDir dir;
  std::string repository = dir.file("repository.db");
};

TEST_P(FullOutput, IsReportedAsAFailure) {
  auto result = run_into_full_disk(GetParam().args);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("cannot write to standard output"), std::string::npos) << result.err;
}

INSTANTIATE_TEST_SUITE_P(Commands, FullOutput,
                         testing::Values(Command{"list", {"list"}},
                                         Command{"show_json", {"--json", "show", "network/web:default"}},
                                         Command{"prop_list", {"prop", "list", "network/web"}},
                                         Command{"log", {"log", "network/web:default"}},
                                         Command{"disable", {"disable", "network/web:staging"}}),
                         [](const testing::TestParamInfo<Command> &param_info) {
                           return std::string(param_info.param.what);
                         });

using FullOutputAfterAChange = FullOutput;

TEST_F(FullOutputAfterAChange, KeepsTheChange) {
  ASSERT_EQ(run_into_full_disk({"disable", "network/web:default"}).status, 1);
  auto shown = run({"--json", "show", "network/web:default"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"DISABLED\""), std::string::npos) << shown.out;
}

// A watch whose output fails stops at the first event it cannot write.
TEST_F(FullOutputAfterAChange, StopsAWatch) {
  ASSERT_EQ(run({"list"}).status, 0);
  std::string command = "exec '" + std::string(QORADM_PATH) + "' --repository '" + repository +
                        "' watch --timeout 60 >/dev/full";
  auto watcher = qortest::spawn({"/bin/sh", "-c", command}, env());
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching", 10)) << watcher.err;
  ASSERT_EQ(run({"enable", "network/web:staging"}).status, 0);
  auto result = qortest::finish(watcher, 10);
  ASSERT_FALSE(result.timed_out) << "the watch went on writing into the void";
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("cannot write to standard output"), std::string::npos) << result.err;
}

}  // namespace
