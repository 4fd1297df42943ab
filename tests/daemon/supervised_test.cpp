// qord runs what its instances' "run" groups say: states follow the real
// processes, the log holds their output, SIGTERM stops them all.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "daemon_process.hpp"

namespace {

using namespace std::chrono_literals;
using qortest::DaemonProcess;

// A service with one instance that runs `script` through the shell.
std::string service(const std::string &name, const std::string &script,
                    const std::string &extra = "") {
  return "[[service]]\nname = \"" + name +
         "\"\n[[service.pg]]\nname = \"run\"\ntype = \"application\"\n"
         "[[service.pg.property]]\nname = \"exec\"\ntype = \"astring\"\nvalues = [\"" +
         script +
         "\"]\n[[service.pg.property]]\nname = \"shell\"\ntype = \"boolean\"\nvalues = "
         "[\"true\"]\n" +
         extra + "[[service.instance]]\nname = \"default\"\nenabled = true\n";
}

std::string property(const std::string &name, const std::string &type, const std::string &value) {
  return "[[service.pg.property]]\nname = \"" + name + "\"\ntype = \"" + type + "\"\nvalues = [\"" +
         value + "\"]\n";
}

class Supervised : public ::testing::Test {
 protected:
  qortest::Result qoradm(std::vector<std::string> args) {
    args.insert(args.begin(), {QORADM_PATH, "--connect", daemon->address()});
    return qortest::run(args, {{"TZ", "UTC"}, {"NO_COLOR", "1"}, {"LC_ALL", "C"}});
  }
  // The instance's state as `list` shows it.
  std::string state(const std::string &fmri) {
    auto out = qoradm({"list", fmri}).out;
    auto line = out.find('\n');
    if (line == std::string::npos) return {};
    return out.substr(line + 1, out.find(' ', line + 1) - line - 1);
  }
  bool wait_state(const std::string &fmri, const std::string &wanted) {
    for (int k = 0; k < 100; ++k) {
      if (state(fmri) == wanted) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void start(const std::string &manifest) {
    std::ofstream(dir.file("site.toml")) << "bundle = \"site\"\n" << manifest;
    daemon = std::make_unique<DaemonProcess>(dir);
    auto imported = qoradm({"import", dir.file("site.toml")});
    ASSERT_EQ(imported.status, 0) << imported.err;
  }

  qortest::TempDir dir;
  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(Supervised, StatesFollowTheProcesses) {
  std::string pid_file = dir.file("web.pid");
  start(
      service("work/web", "echo $$ > " + pid_file + "; echo serving; exec sleep 100") +
      service("work/broken", "echo failing; exit 3",
              property("restart_burst", "count", "1") + property("restart_delay", "count", "10")));
  ASSERT_TRUE(wait_state("work/web:default", "ONLINE")) << state("work/web:default");
  ASSERT_TRUE(wait_state("work/broken:default", "MAINT")) << state("work/broken:default");
  auto explain = qoradm({"explain", "work/broken:default"}).out;
  EXPECT_NE(explain.find("MAINT, in maintenance (fault)"), std::string::npos) << explain;
  EXPECT_NE(explain.find("restarting too quickly: exited with status 3"), std::string::npos)
      << explain;
  auto log = qoradm({"log", "work/broken:default"}).out;
  EXPECT_NE(log.find("failing"), std::string::npos) << log;
  EXPECT_NE(log.find("restarting too quickly: exited with status 3"), std::string::npos) << log;

  pid_t web = qortest::read_text(pid_file).empty() ? 0 : std::stoi(qortest::read_text(pid_file));
  ASSERT_GT(web, 0);
  EXPECT_NE(qoradm({"log", "work/web:default"}).out.find("serving"), std::string::npos);
  ASSERT_EQ(qoradm({"disable", "work/web:default"}).status, 0);
  ASSERT_TRUE(wait_state("work/web:default", "DISABLED"));
  for (int k = 0; k < 100 && ::kill(web, 0) == 0; ++k) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(web, 0), 0) << "the process outlived disable";

  ASSERT_EQ(qoradm({"enable", "work/web:default"}).status, 0);
  ASSERT_TRUE(wait_state("work/web:default", "ONLINE"));
  for (int k = 0; k < 100 && std::stoi("0" + qortest::read_text(pid_file)) == web; ++k)
    std::this_thread::sleep_for(20ms);
  web = std::stoi(qortest::read_text(pid_file));
  daemon->stop();  // SIGTERM: every instance stops with the daemon
  EXPECT_NE(::kill(web, 0), 0) << "the process outlived the daemon's SIGTERM";
}

}  // namespace

namespace {

// A run group naming a group that does not exist, or a kind that is none:
// nothing is started, the instance is in maintenance with the reason, and
// after the group is fixed a clear starts it.
TEST_F(Supervised, AnUnusableRunGroupIsMaintenanceWithItsReasonUntilFixed) {
  start(service("work/grouped", "exec sleep 100",
                property("group", "astring", "qortest-nosuchgroup")) +
        service("work/kindless", "exec sleep 100", property("kind", "astring", "forever")));
  ASSERT_TRUE(wait_state("work/grouped:default", "MAINT")) << state("work/grouped:default");
  ASSERT_TRUE(wait_state("work/kindless:default", "MAINT")) << state("work/kindless:default");
  auto explain = qoradm({"explain", "work/grouped:default", "work/kindless:default"}).out;
  EXPECT_NE(explain.find("MAINT, in maintenance (fault)"), std::string::npos) << explain;
  EXPECT_NE(explain.find("run group 'qortest-nosuchgroup' does not exist"), std::string::npos)
      << explain;
  EXPECT_NE(explain.find("run/kind: 'forever' is not long-running, one-shot or child"),
            std::string::npos)
      << explain;
  auto log = qoradm({"log", "work/grouped:default"}).out;
  EXPECT_NE(log.find("run group 'qortest-nosuchgroup' does not exist"), std::string::npos) << log;
  auto shown = qoradm({"show", "work/grouped:default"}).out;
  EXPECT_NE(shown.find("aux_state    fault"), std::string::npos) << shown;

  auto fixed = qoradm(
      {"prop", "set", "work/grouped", "run/group", "astring", ::getgrgid(::getegid())->gr_name});
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  ASSERT_EQ(qoradm({"clear", "work/grouped:default"}).status, 0);
  EXPECT_TRUE(wait_state("work/grouped:default", "ONLINE")) << state("work/grouped:default");
}

}  // namespace
