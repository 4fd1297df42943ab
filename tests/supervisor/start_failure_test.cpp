// A unit that cannot be started at all (its account, group, program or
// directory is not there, or its definition is unusable) is held in
// maintenance at once with a reason naming the problem, is not tried again
// in a loop, and starts after clear once its definition is fixed.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "supervisor_fixture.hpp"

namespace qortest {
namespace {

struct StartFailure {
  const char *label;
  std::function<void(Definition &, const std::string &dir)> spoil;
  const char *reason;  // substring of the reason
};

void PrintTo(const StartFailure &c, std::ostream *out) {
  *out << c.label;
}

class CannotStart : public SupervisorTest, public ::testing::WithParamInterface<StartFailure> {
 protected:
  static Definition runnable() {
    Definition d;
    d.name = "unit";
    d.start.argv = {"sleep", "100"};
    d.restart_delay = 20ms;
    return d;
  }
  // Start attempts the log shows.
  int attempts() {
    auto text = log("unit");
    int count = 0;
    for (auto at = text.find("starting:"); at != std::string::npos;
         at = text.find("starting:", at + 1))
      ++count;
    return count;
  }
};

TEST_P(CannotStart, IsHeldInMaintenanceWithTheReasonUntilFixedAndCleared) {
  const auto &c = GetParam();
  auto d = runnable();
  c.spoil(d, dir.path().string());
  sup->define(d);
  sup->enable("unit");
  ASSERT_TRUE(wait_state("unit", UnitState::Maintenance)) << states();
  EXPECT_NE(status("unit").reason.find(c.reason), std::string::npos) << status("unit").reason;
  EXPECT_EQ(status("unit").reason.find("restarting too quickly"), std::string::npos)
      << status("unit").reason;
  EXPECT_NE(log("unit").find(c.reason), std::string::npos) << log("unit");
  std::this_thread::sleep_for(200ms);  // ten restart delays: time to loop, were it retried
  EXPECT_LE(attempts(), 1) << log("unit");
  EXPECT_EQ(status("unit").state, UnitState::Maintenance);

  sup->define(runnable());
  sup->clear("unit");
  ASSERT_TRUE(wait_state("unit", UnitState::Online)) << states();
}

std::string own_group() {
  struct group *g = getgrgid(getegid());
  return g ? g->gr_name : std::to_string(getegid());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CannotStart,
    ::testing::Values(
        StartFailure{"group_does_not_exist",
                     [](Definition &d, const std::string &) { d.group = "qortest-nosuchgroup"; },
                     "run group 'qortest-nosuchgroup' does not exist"},
        StartFailure{"user_does_not_exist",
                     [](Definition &d, const std::string &) { d.user = "qortest-nosuchuser"; },
                     "run user 'qortest-nosuchuser' does not exist"},
        StartFailure{"program_does_not_exist",
                     [](Definition &d, const std::string &) {
                       d.start.argv = {"/nonexistent/program", "--flag"};
                     },
                     "cannot execute '/nonexistent/program': No such file or directory"},
        StartFailure{
            "program_not_in_path",
            [](Definition &d, const std::string &) { d.start.argv = {"qortest-no-such-command"}; },
            "command 'qortest-no-such-command' is not in PATH"},
        StartFailure{"program_not_executable",
                     [](Definition &d, const std::string &dir) {
                       std::ofstream(dir + "/plain") << "#!/bin/sh\nexec sleep 100\n";
                       chmod((dir + "/plain").c_str(), 0644);
                       d.start.argv = {dir + "/plain"};
                     },
                     "/plain': Permission denied"},
        StartFailure{"directory_does_not_exist",
                     [](Definition &d, const std::string &) {
                       d.working_directory = "/nonexistent/directory";
                     },
                     "working directory '/nonexistent/directory': No such file or directory"},
        StartFailure{"definition_unusable",
                     [](Definition &d, const std::string &) {
                       d.unusable = "run/kind: 'forever' is not long-running, one-shot or child";
                     },
                     "run/kind: 'forever' is not long-running, one-shot or child"}),
    [](const auto &test_case) { return std::string(test_case.param.label); });

// As root another account and group are taken on; as anyone else only
// one's own group may be named.
TEST_F(SupervisorTest, RunsAsTheNamedAccountAndGroup) {
  auto d = shell_unit("account", "id -u; id -g; id -G; exec sleep 100");
  if (geteuid() == 0) {
    d.user = "nobody";
    d.group = "nogroup";
  } else {
    d.group = own_group();
  }
  sup->define(d);
  sup->enable("account");
  ASSERT_TRUE(wait_state("account", UnitState::Online)) << states();
  std::string expected = geteuid() == 0
                             ? "65534\n65534\n65534\n"
                             : std::to_string(geteuid()) + "\n" + std::to_string(getegid()) + "\n";
  for (int k = 0; k < 200 && log("account").find(expected) == std::string::npos; ++k)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(log("account").find(expected), std::string::npos) << log("account");
}

// Starts made together (one batch, from several threads) each keep their
// own result: every failing unit names its own program.
TEST_F(SupervisorTest, StartsMadeTogetherReportEachTheirOwnFailure) {
  constexpr int count = 40;
  for (int k = 0; k < count; ++k) {
    Definition d;
    d.name = "batch/" + std::to_string(k);
    d.start.argv = k % 2 ? std::vector<std::string>{"sleep", "100"}
                         : std::vector<std::string>{"/nonexistent/program-" + std::to_string(k)};
    sup->define(d);
  }
  for (int k = 0; k < count; ++k) sup->enable("batch/" + std::to_string(k));
  for (int k = 0; k < count; ++k) {
    const std::string name = "batch/" + std::to_string(k);
    ASSERT_TRUE(wait_state(name, k % 2 ? UnitState::Online : UnitState::Maintenance)) << states();
    if (k % 2 == 0) {
      EXPECT_EQ(status(name).reason, "cannot start: cannot execute '/nonexistent/program-" +
                                         std::to_string(k) + "': No such file or directory");
    }
  }
}

}  // namespace
}  // namespace qortest
