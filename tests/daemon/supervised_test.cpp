// qord runs what its instances' "run" groups say: states follow the real
// processes, the log holds their output, SIGTERM stops them all.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon_process.hpp"

namespace {

using namespace std::chrono_literals;
using qortest::DaemonProcess;

// A service with one instance that runs `script` through the shell.
std::string service(const std::string &name, const std::string &script,
                    const std::string &extra = "", bool shell = true) {
  return "[[service]]\nname = \"" + name +
         "\"\n[[service.pg]]\nname = \"run\"\ntype = \"application\"\n"
         "[[service.pg.property]]\nname = \"exec\"\ntype = \"astring\"\nvalues = [\"" +
         script +
         "\"]\n[[service.pg.property]]\nname = \"shell\"\ntype = \"boolean\"\nvalues = [\"" +
         (shell ? "true" : "false") + "\"]\n" + extra +
         "[[service.instance]]\nname = \"default\"\nenabled = true\n";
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

namespace {

// The pid a service wrote to `pid_file`, once it did (0 if not within 2 s).
pid_t written_pid(const std::string &pid_file) {
  for (int k = 0; k < 100; ++k) {
    auto text = qortest::read_text(pid_file);
    if (!text.empty()) return std::stoi(text);
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// The unit the supervisor names a process by: its cgroup's inode where it
// has one, else its pid.
std::vector<std::string> units_of(pid_t pid) {
  std::vector<std::string> out{std::to_string(pid)};
  auto cgroup = qortest::read_text("/proc/" + std::to_string(pid) + "/cgroup");
  if (auto at = cgroup.find("0::"); at != std::string::npos) {
    auto path = cgroup.substr(at + 3, cgroup.find('\n', at) - at - 3);
    struct stat st {};
    if (path != "/" && ::stat(("/sys/fs/cgroup" + path).c_str(), &st) == 0)
      out.push_back(std::to_string(st.st_ino));
  }
  return out;
}

// Until its process runs an instance is OFFLINE, starting; it is ONLINE
// when the process is, under the process's unit; one whose program is
// missing goes from starting to maintenance without having looked online.
TEST_F(Supervised, AnInstanceIsOnlineOnlyOnceItsProcessRunsUnderItsUnit) {
  std::string pid_file = dir.file("web.pid");
  std::ofstream(dir.file("site.toml"))
      << "bundle = \"site\"\n"
      << service("work/web", "echo $$ > " + pid_file + "; exec sleep 100") +
             service("work/missing", "/nonexistent/qortest-program", "", false);
  daemon = std::make_unique<DaemonProcess>(dir);
  auto watcher =
      qortest::spawn({QORADM_PATH, "--connect", daemon->address(), "--json", "watch",
                      "work/web:default", "work/missing:default", "--state",
                      "OFFLINE,ONLINE,DEGRADED,MAINT", "--count", "4", "--timeout", "20"},
                     {});
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching for events", 10));
  auto imported = qoradm({"import", dir.file("site.toml")});
  ASSERT_EQ(imported.status, 0) << imported.err;
  auto watched = qortest::finish(watcher, 30);
  ASSERT_EQ(watched.status, 0) << watched.err << watched.out;
  // Each instance's changes in order: starting, then what its process did.
  std::map<std::string, std::vector<std::string>> changes;
  std::istringstream lines(watched.out);
  for (std::string line; std::getline(lines, line);) {
    auto field = [&line](const std::string &name) {
      auto at = line.find("\"" + name + "\":\"");
      if (at == std::string::npos) return std::string();
      at += name.size() + 4;
      return line.substr(at, line.find('"', at) - at);
    };
    changes[field("fmri")].push_back(field("state") + " " + field("reason"));
  }
  const auto &web = changes["qor:/work/web:default"];
  ASSERT_EQ(web.size(), 2u) << watched.out;
  EXPECT_EQ(web[0], "OFFLINE starting");
  EXPECT_EQ(web[1].rfind("ONLINE ", 0), 0u) << web[1];
  EXPECT_EQ(web[1].find("dependencies satisfied"), std::string::npos) << web[1];
  const auto &missing = changes["qor:/work/missing:default"];
  ASSERT_EQ(missing.size(), 2u) << watched.out;
  EXPECT_EQ(missing[0], "OFFLINE starting");
  EXPECT_EQ(missing[1].rfind("MAINT ", 0), 0u) << missing[1];

  const pid_t pid = written_pid(pid_file);
  ASSERT_GT(pid, 0);
  auto shown = qoradm({"show", "work/web:default"}).out;
  auto at = shown.find("contract_id");
  ASSERT_NE(at, std::string::npos) << shown;
  auto value = shown.substr(at + 11, shown.find('\n', at) - at - 11);
  value.erase(0, value.find_first_not_of(' '));
  auto units = units_of(pid);
  EXPECT_NE(std::find(units.begin(), units.end(), value), units.end())
      << "contract_id " << value << ", the process's units " << ::testing::PrintToString(units);
}

// A qord killed outright leaves its processes running; the next one takes
// them over and shows them ONLINE again once the supervisor has them.
TEST_F(Supervised, ProcessesLeftByAKilledDaemonAreOnlineUnderTheNextOne) {
  std::string pid_file = dir.file("web.pid");
  start(service("work/web", "echo $$ > " + pid_file + "; exec sleep 100"));
  ASSERT_TRUE(wait_state("work/web:default", "ONLINE")) << state("work/web:default");
  const pid_t web = written_pid(pid_file);
  ASSERT_GT(web, 0);
  daemon->stop(SIGKILL);
  ASSERT_EQ(::kill(web, 0), 0) << "the process died with the daemon";
  daemon = std::make_unique<DaemonProcess>(dir);
  EXPECT_TRUE(wait_state("work/web:default", "ONLINE")) << state("work/web:default");
  EXPECT_EQ(qortest::read_text(pid_file), std::to_string(web) + "\n") << "started again";
  daemon->stop();
  // No longer its child: once dead it may wait as a zombie for whoever reaps
  // orphans here.
  auto stat = qortest::read_text("/proc/" + std::to_string(web) + "/stat");
  auto after_name = stat.rfind(')');
  bool alive = after_name != std::string::npos && stat.size() > after_name + 2 &&
               stat[after_name + 2] != 'Z';
  if (alive) {
    ADD_FAILURE() << "the adopted process outlived the daemon's SIGTERM";
    ::kill(web, SIGKILL);
  }
}

}  // namespace
