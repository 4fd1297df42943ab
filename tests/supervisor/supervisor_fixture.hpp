// A supervisor on a private state and log folder, and small shell-built
// services to give it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Shell that turns the service's process into one sending each message of
// notify lines in turn, 0.2 s apart, and then running `then`. The sender
// lives on as the service's main process: the supervisor tells whose a
// message is by the sender's pid, which says nothing once a helper that
// sent it has exited.
inline std::string exec_notifying(const std::vector<std::string> &messages,
                                  const std::string &then = "sleep 100") {
  std::string sends;
  for (const auto &lines : messages)
    sends += std::string(sends.empty() ? "" : "time.sleep(0.2); ") + "s.sendto(b'" + lines +
             "', os.environ['NOTIFY_SOCKET']); ";
  return "exec python3 -c \"import os,socket,sys,time; "
         "s=socket.socket(socket.AF_UNIX,socket.SOCK_DGRAM); " +
         sends + "os.execvp(sys.argv[1], sys.argv[1:])\" " + then;
}

// Reading /proc of a process that has just exited fails (ESRCH): that
// reads as what was read so far, where the stream buffer's iterator would
// throw.
inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk), in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (!in) break;
  }
  return text;
}

// Alive and not on its way out, started at `start` (kernel ticks since boot)
// when given: pids wrap quickly on a busy machine, and another process may
// have the pid by now. A process that has begun to exit (a zombie, or
// flagged exiting) has let go of what it held, and a cgroup already counts
// it out.
inline bool process_exists(pid_t pid, long long start = 0) {
  std::istringstream stat(slurp("/proc/" + std::to_string(pid) + "/stat"));
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 2));
  std::string state;
  long long field = 0, flags = 0, started = 0;
  fields >> state;
  for (int k = 4; k <= 22 && fields >> field; ++k) {
    if (k == 9) flags = field;
    if (k == 22) started = field;
  }
  constexpr long long exiting = 0x4;  // PF_EXITING
  return fields && state != "Z" && state != "X" && (flags & exiting) == 0 &&
         (start == 0 || started == start);
}

// A process known by pid and start time, to ask later whether it still runs.
struct Process {
  pid_t pid = 0;
  long long start = 0;
  explicit Process(pid_t p) : pid(p) {
    std::istringstream stat(slurp("/proc/" + std::to_string(p) + "/stat"));
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int k = 3; k <= 22 && fields >> field; ++k)
      if (k == 22) start = std::stoll(field);
  }
  bool exists() const { return start != 0 && process_exists(pid, start); }
};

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
    options.listener = [this](const UnitStatus &s) {
      {
        std::lock_guard lock(seen_mutex);
        seen.push_back(s);
      }
      seen_changed.notify_all();
    };
    return std::make_unique<qormgr::sup::Supervisor>(options);
  }

  void TearDown() override {
    if (sup) sup->stop_all();
  }

  // The timeouts only bound a failing wait: a busy machine takes its time.
  static constexpr std::chrono::milliseconds patience = 15s;

  // The unit's state is now `state`.
  bool wait_state(const std::string &name, UnitState state,
                  std::chrono::milliseconds timeout = patience) {
    return sup->wait_for(
        name, [state](const UnitStatus &s) { return s.state == state; }, timeout);
  }

  // The unit has passed through `state`, however briefly: its status now
  // may have moved on before this thread looks.
  bool wait_seen(const std::string &name, UnitState state,
                 std::chrono::milliseconds timeout = patience) {
    std::unique_lock lock(seen_mutex);
    return seen_changed.wait_for(lock, timeout, [&] {
      for (const auto &s : seen)
        if (s.name == name && s.state == state) return true;
      return false;
    });
  }

  // Every unit's state and reason, for a failure message.
  std::string states() {
    std::string out;
    for (const auto &s : sup->status())
      out += s.name + ": " + qormgr::sup::unit_state_name(s.state) + " (" + s.reason + ")\n";
    return out;
  }

  UnitStatus status(const std::string &name) { return sup->status(name).value_or(UnitStatus{}); }
  std::string log(const std::string &name) { return slurp(sup->log_path(name)); }
  std::string file(const std::string &name) { return dir.file(name); }

  TempDir dir;
  std::mutex seen_mutex;
  std::condition_variable seen_changed;
  std::vector<UnitStatus> seen;  // every change the listener was told of
  std::unique_ptr<qormgr::sup::Supervisor> sup;
};

}  // namespace qortest
