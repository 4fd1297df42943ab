// qord answers reads from its model in memory: what one client changes,
// another reads at once, also where an instance reads over its service, and
// property reads kept in wire form show each change and only the groups
// asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "property_lines.hpp"
#include "qor_client.h"
#include "zavclient.h"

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

bool shows(const std::vector<std::string> &read, const std::string &line) {
  return std::find(read.begin(), read.end(), line) != read.end();
}

TEST(DaemonModel, PropertyReadsShowEveryChangeAndOnlyTheGroupsAsked) {
  qortest::TempDir dir;
  DaemonProcess daemon(dir);
  zc_conn_t *conn = nullptr;
  ASSERT_EQ(zc_connect(daemon.address().c_str(), &conn), ZCE_OK);
  zc_instance_t *service = nullptr, *instance = nullptr;
  ASSERT_EQ(qor_Service__zav_lookup(conn, B_FALSE, &service, 1, "service", "network/web"), ZCE_OK);
  ASSERT_EQ(qor_Instance__zav_lookup(conn, B_FALSE, &instance, 2, "service", "network/web",
                                     "instance", "default"),
            ZCE_OK);
  auto write = [&](zc_instance_t *handle, const char *value) {
    const char *values[] = {value};
    qor_QorError_t *error = nullptr;
    EXPECT_EQ(qor_Entity_writeProperty(handle, "httpd/port", SPT_COUNT, values, 1, &error), ZCE_OK);
    qor_QorError_free(error);
  };
  // Read once before every change, so whatever a read keeps is there.
  const auto all = qortest::read_property_lines(service, {});
  EXPECT_TRUE(shows(all, "httpd/port=80"));
  EXPECT_TRUE(shows(all, "restarter/start_method=builtin"));
  const auto restarter = qortest::read_property_lines(service, {"restarter"});
  EXPECT_EQ(restarter, (std::vector<std::string>{"restarter/start_method=builtin"}));
  const auto httpd = qortest::read_property_lines(service, {"httpd"});
  EXPECT_TRUE(shows(httpd, "httpd/port=80"));
  EXPECT_FALSE(shows(httpd, "restarter/start_method=builtin"));
  // Groups in the order asked, each as often as asked.
  auto both = restarter;
  both.insert(both.end(), httpd.begin(), httpd.end());
  both.insert(both.end(), restarter.begin(), restarter.end());
  EXPECT_EQ(qortest::read_property_lines(service, {"restarter", "httpd", "restarter"}), both);
  EXPECT_EQ(qortest::read_property_lines(service, {"httpd", "nosuch"}),
            (std::vector<std::string>{"error " + std::to_string(ZCE_SERVER_OBJECT)}));
  EXPECT_TRUE(shows(qortest::read_property_lines(instance, {"httpd"}), "httpd/port=80"));

  // The service's change, read through it and through its instance.
  write(service, "8080");
  for (auto *handle : {service, instance}) {
    EXPECT_TRUE(shows(qortest::read_property_lines(handle, {"httpd"}), "httpd/port=8080"));
    EXPECT_TRUE(shows(qortest::read_property_lines(handle, {}), "httpd/port=8080"));
    EXPECT_FALSE(shows(qortest::read_property_lines(handle, {}), "httpd/port=80"));
  }
  EXPECT_EQ(qortest::read_property_lines(service, {"restarter"}), restarter);
  // The instance's own value over its service's.
  write(instance, "81");
  EXPECT_TRUE(shows(qortest::read_property_lines(instance, {"httpd"}), "httpd/port=81"));
  EXPECT_TRUE(shows(qortest::read_property_lines(service, {"httpd"}), "httpd/port=8080"));
  qor_QorError_t *error = nullptr;
  EXPECT_EQ(qor_Entity_deleteProperty(service, "httpd/document_root", &error), ZCE_OK);
  qor_QorError_free(error);
  for (const auto &line : qortest::read_property_lines(service, {}))
    EXPECT_EQ(line.rfind("httpd/document_root=", 0), std::string::npos) << line;
  zc_instance_rele(service);
  zc_instance_rele(instance);
  zc_close(conn);
}

}  // namespace
