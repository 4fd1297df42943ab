// qord answers reads from its model in memory: what one client changes,
// another reads at once, also where an instance reads over its service.
#include <gtest/gtest.h>

#include <optional>

#include "daemon_process.hpp"

namespace {

using qortest::DaemonProcess;

qortest::Result qoradm(const DaemonProcess &daemon, std::vector<std::string> args) {
  args.insert(args.begin(), {QORADM_PATH, "--connect", daemon.address()});
  return qortest::run(args, {{"LC_ALL", "C"}, {"TZ", "UTC"}});
}

TEST(DaemonModel, WhatOneClientChangesTheNextReadShows) {
  qortest::TempDir dir;
  DaemonProcess daemon(dir);
  struct Step {
    std::vector<std::string> change, read;
    std::string shown;  // in the read's output; empty: the read fails
  };
  const Step steps[] = {
      // A service's new property is read through its instance.
      {{"prop", "set", "network/web", "httpd/extra", "count", "5"},
       {"prop", "get", "network/web:default", "httpd/extra"},
       "5\n"},
      {{"prop", "set", "network/web", "httpd/extra", "count", "6"},
       {"prop", "get", "network/web:default", "httpd/extra"},
       "6\n"},
      {{"disable", "--force", "network/web:staging"}, {"list", "network/web:staging"}, "DISABLED"},
      {{"enable", "network/web:staging"}, {"list", "network/web:staging"}, "ONLINE"},
      {{"disable", "--force", "network/web:staging"}, {"list", "network/web:staging"}, "DISABLED"},
      {{"delete", "network/web:staging"}, {"show", "network/web:staging"}, ""},
  };
  for (const auto &step : steps) {
    SCOPED_TRACE(step.change[0] + " then " + step.read[0]);
    auto changed = qoradm(daemon, step.change);
    ASSERT_EQ(changed.status, 0) << changed.err;
    auto read = qoradm(daemon, step.read);
    if (step.shown.empty()) {
      EXPECT_NE(read.status, 0) << read.out;
    } else {
      EXPECT_EQ(read.status, 0) << read.err;
      EXPECT_NE(read.out.find(step.shown), std::string::npos) << read.out;
    }
  }
}

// A running-state change is on disk when it is announced (it survives a
// kill of the daemon); instance logs, written behind, read complete at once
// and are all written when the daemon stops.
TEST(DaemonModel, RunningStateSurvivesAKillAndLogsAStop) {
  qortest::TempDir dir;
  std::optional<DaemonProcess> daemon(std::in_place, dir);
  const std::string staging = "network/web:staging";
  auto run = [&](std::vector<std::string> args) {
    auto result = qoradm(*daemon, args);
    EXPECT_EQ(result.status, 0) << args[0] << ": " << result.err;
    return result.out;
  };
  run({"disable", "-t", "--force", staging});
  EXPECT_NE(run({"log", staging}).find("disable (temporary) requested."), std::string::npos);
  daemon->stop(SIGKILL);
  daemon.reset();
  daemon.emplace(dir);
  EXPECT_NE(run({"list", staging}).find("DISABLED"), std::string::npos);
  run({"enable", "-t", staging});
  EXPECT_EQ(daemon->stop().status, 0);
  daemon.reset();
  daemon.emplace(dir);
  const auto log = run({"log", staging});
  EXPECT_NE(log.find("enable (temporary) requested."), std::string::npos) << log;
  EXPECT_NE(log.find("State changed to ONLINE: enable (temporary) requested."), std::string::npos)
      << log;
}

}  // namespace
