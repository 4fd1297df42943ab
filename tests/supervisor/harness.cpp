// A supervisor in a process of its own, for the tests that kill it:
//   supervisor_harness STATE_DIR LOG_DIR NAME=SCRIPT...
// defines and enables each unit, prints "NAME PID CONTRACT" for each once
// all are online, then "ready"; on SIGTERM stops them all, prints
// "stopped" and exits.
#include <signal.h>

#include <cstdio>
#include <string>

#include "supervisor.hpp"

int main(int argc, char **argv) {
  using namespace qormgr::sup;
  if (argc < 3) return 2;
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  Supervisor::prepare_process();
  Options options;
  options.state_dir = argv[1];
  options.log_dir = argv[2];
  options.use_cgroups = std::getenv("HARNESS_CGROUPS") != nullptr;
  Supervisor supervisor(options);
  std::vector<std::string> names;
  for (int k = 3; k < argc; ++k) {
    std::string unit = argv[k];
    auto eq = unit.find('=');
    Definition d;
    d.name = unit.substr(0, eq);
    d.start.shell = true;
    d.start.argv = {unit.substr(eq + 1)};
    d.stop_timeout = Millis(2000);
    supervisor.define(d);
    supervisor.enable(d.name);
    names.push_back(d.name);
  }
  for (const auto &name : names) {
    if (!supervisor.wait_for(
            name, [](const UnitStatus &s) { return s.state == UnitState::Online; }, Millis(10000)))
      return 1;
    auto s = *supervisor.status(name);
    std::printf("%s %d %llu\n", name.c_str(), s.main_pid,
                static_cast<unsigned long long>(s.contract));
  }
  std::printf("ready %s\n", supervisor.tracking());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&term, &signal);
  supervisor.stop_all();
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
