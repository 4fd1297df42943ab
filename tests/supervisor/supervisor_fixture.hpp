// A supervisor on a private state and log folder, and small shell-built
// services to give it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "supervisor.hpp"
#include "temp_dir.hpp"

namespace qortest {

using namespace std::chrono_literals;
using qormgr::sup::Definition;
using qormgr::sup::Kind;
using qormgr::sup::UnitState;
using qormgr::sup::UnitStatus;

inline Definition shell_unit(const std::string &name, const std::string &script,
                             Kind kind = Kind::LongRunning) {
  Definition d;
  d.name = name;
  d.kind = kind;
  d.start.shell = true;
  d.start.argv = {script};
  d.restart_delay = 20ms;
  d.restart_delay_max = 100ms;
  d.stop_timeout = 2000ms;
  return d;
}

// Sends the notify lines given, as a service would.
inline std::string notify_command(const std::string &lines) {
  return "python3 -c \"import os,socket; s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM); "
         "s.sendto(b'" +
         lines + "', os.environ['NOTIFY_SOCKET'])\"";
}

inline std::string slurp(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool process_exists(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) != "Z";
}

// Waits for a file to hold a pid and returns it (0 on timeout).
inline pid_t read_pid_file(const std::string &path) {
  for (int k = 0; k < 500; ++k) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorTest() { sup = make(); }

  std::unique_ptr<qormgr::sup::Supervisor> make() {
    qormgr::sup::Options options;
    options.state_dir = dir.file("state");
    options.log_dir = dir.file("log");
    options.use_cgroups = false;
    return std::make_unique<qormgr::sup::Supervisor>(options);
  }

  void TearDown() override {
    if (sup) sup->stop_all();
  }

  bool wait_state(const std::string &name, UnitState state,
                  std::chrono::milliseconds timeout = 5s) {
    return sup->wait_for(
        name, [state](const UnitStatus &s) { return s.state == state; }, timeout);
  }

  UnitStatus status(const std::string &name) { return sup->status(name).value_or(UnitStatus{}); }
  std::string log(const std::string &name) { return slurp(sup->log_path(name)); }
  std::string file(const std::string &name) { return dir.file(name); }

  TempDir dir;
  std::unique_ptr<qormgr::sup::Supervisor> sup;
};

}  // namespace qortest
