// One unit's life with real processes: how it ends, how it is restarted,
// stopped, held and reported.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "records.hpp"
#include "supervisor_fixture.hpp"

namespace qortest {
namespace {

// Drives real processes through a supervisor and checks the state, the reason text, the log and
// the processes themselves. A table covers the ways a unit can end; the tests after it cover
// restarts, stopping, readiness, holding, logs, shutdown and records left by an earlier
// supervisor. The usual path is define, enable, wait for a state, then compare. Pids are saved
// while the unit runs, so that the old process can still be looked for after a stop or restart.
// Scripts report through files, which are polled for a limited time where nothing else shows that
// they are written.
struct EndCase {
  const char *label;
  Kind kind;
  const char *script;
  UnitState state;
  const char *reason;  // substring of the reason
};

class HowItEnds : public SupervisorTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(HowItEnds, SettlesInTheStateItsProcessesCallFor) {
  const auto &c = GetParam();
  auto d = shell_unit("unit", c.script, c.kind);
  d.restart_burst = 0;  // the first failure holds it
  sup->define(d);
  sup->enable("unit");
  // Waits for the row's own state, as a unit may pass through others first: "sleep 0.1; exit 1"
  // runs for a while before it fails.
  ASSERT_TRUE(wait_state("unit", c.state))
      << unit_state_name(status("unit").state) << ": " << status("unit").reason;
  // Only a part is compared, as the text may say more, such as the signal's name after its number.
  EXPECT_NE(status("unit").reason.find(c.reason), std::string::npos) << status("unit").reason;
}

// A one-shot that exits 0 counts as online, while the same unit with exit 1 goes to maintenance.
// In missing_program the shell itself starts, fails to find the program and exits with 127, so the
// supervisor sees an ordinary exit and not a failed start.
INSTANTIATE_TEST_SUITE_P(
    Cases, HowItEnds,
    ::testing::Values(
        EndCase{"long_running", Kind::LongRunning, "exec sleep 100", UnitState::Online, "started"},
        EndCase{"one_shot_exit_0", Kind::OneShot, "exit 0", UnitState::Online, "completed"},
        EndCase{"one_shot_exit_1", Kind::OneShot, "exit 1", UnitState::Maintenance,
                "exited with status 1"},
        EndCase{"long_running_exit_1", Kind::LongRunning, "sleep 0.1; exit 1",
                UnitState::Maintenance, "exited with status 1"},
        EndCase{"killed_by_signal", Kind::Child, "sleep 0.1; kill -9 $$", UnitState::Maintenance,
                "killed by signal 9"},
        EndCase{"missing_program", Kind::LongRunning, "exec /nonexistent/program",
                UnitState::Maintenance, "exited with status 127"}),
    [](const auto &test_case) { return std::string(test_case.param.label); });

TEST_F(SupervisorTest, ExecFailureOfAnArgumentVectorIsReported) {
  Definition d;
  d.name = "absent";
  // No shell stands in between, so the failed exec is the supervisor's own and is reported as
  // "cannot start", not as exit status 127.
  d.start.argv = {"/nonexistent/program", "--flag"};
  d.restart_burst = 0;
  sup->define(d);
  sup->enable("absent");
  ASSERT_TRUE(wait_state("absent", UnitState::Maintenance));
  EXPECT_NE(status("absent").reason.find("cannot start"), std::string::npos);
}

TEST_F(SupervisorTest, CrashLoopEndsInMaintenanceAndClearTriesAgain) {
  std::string flag = file("failing");
  std::ofstream(flag) << "1";
  // The flag file decides each run: while it exists the script exits with 3, and once it is gone
  // the test fails and the script goes on to sleep.
  auto d = shell_unit("loop", "test -e " + flag + " && exit 3; exec sleep 100");
  d.restart_burst = 3;
  sup->define(d);
  sup->enable("loop");
  ASSERT_TRUE(wait_state("loop", UnitState::Maintenance));
  // The reason keeps the last failure after the cause of the hold, so both can be read from the
  // status.
  EXPECT_EQ(status("loop").reason, "restarting too quickly: exited with status 3");
  auto text = log("loop");
  EXPECT_NE(text.find("exited with status 3, restarting in 20 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("restarting in 40 ms"), std::string::npos) << text;  // backoff doubles

  // Removed before the clear, or the new attempt would fail like those before it.
  std::remove(flag.c_str());
  sup->clear("loop");
  ASSERT_TRUE(wait_state("loop", UnitState::Online));
}

TEST_F(SupervisorTest, UnexpectedExitRestartsWithANewProcess) {
  sup->define(shell_unit("worker", "exec sleep 100"));
  sup->enable("worker");
  ASSERT_TRUE(wait_state("worker", UnitState::Online));
  pid_t first = status("worker").main_pid;
  kill(first, SIGKILL);
  // The main pid may be 0 between two processes, so a value that merely differs from the first is
  // not enough.
  ASSERT_TRUE(sup->wait_for(
      "worker", [first](const UnitStatus &s) { return s.main_pid != 0 && s.main_pid != first; },
      patience));
  EXPECT_EQ(status("worker").state, UnitState::Online);
  EXPECT_NE(log("worker").find("killed by signal 9 (Killed), restarting in 20 ms"),
            std::string::npos);
}

TEST_F(SupervisorTest, IgnoringSigtermIsKilledAfterTheStopTimeout) {
  // An ignored signal stays ignored in child processes, so the background sleep does not end on
  // TERM either. The pid is written after the trap is set.
  auto d = shell_unit("stubborn", "trap '' TERM; echo $$ > " + file("pid") + "; sleep 100 & wait");
  d.stop_timeout = 300ms;
  sup->define(d);
  sup->enable("stubborn");
  ASSERT_TRUE(wait_state("stubborn", UnitState::Online));
  // The pid file shows that the trap is in place; a TERM before that would end the shell at once
  // and the timeout would never be reached.
  Process stubborn(read_pid_file(file("pid")));
  ASSERT_TRUE(stubborn.exists());
  // Taken before the request, so the time measured cannot come out shorter than the 300 ms the
  // supervisor has to wait.
  auto asked = std::chrono::steady_clock::now();
  sup->disable("stubborn");
  ASSERT_TRUE(wait_state("stubborn", UnitState::Stopped));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  EXPECT_FALSE(stubborn.exists());
  EXPECT_NE(log("stubborn").find("did not stop within 300 ms, killing"), std::string::npos);
}

TEST_F(SupervisorTest, StopCommandRunsBeforeSignals) {
  auto d = shell_unit("polite", "exec sleep 100");
  d.stop.shell = true;
  // The command writes its file before it kills the process. The file therefore shows that it ran
  // while the unit was still up, and that MAINPID held the unit's main pid.
  d.stop.argv = {"echo stopping $MAINPID > " + file("stop") + "; kill $MAINPID"};
  sup->define(d);
  sup->enable("polite");
  ASSERT_TRUE(wait_state("polite", UnitState::Online));
  pid_t pid = status("polite").main_pid;
  sup->disable("polite");
  ASSERT_TRUE(wait_state("polite", UnitState::Stopped));
  EXPECT_EQ(slurp(file("stop")), "stopping " + std::to_string(pid) + "\n");
}

TEST_F(SupervisorTest, DoubleForkedDaemonIsTrackedAndStopped) {
  // The main process starts a daemon in a session of its own and exits 0,
  // as a classic daemon does.
  std::string pid_file = file("daemon.pid");
  // setsid takes the daemon out of the main process's group and session, so signalling that group
  // would miss it. The inner exec keeps the pid, so the number in the file is that of the sleep.
  // The 0.2 s let the daemon start before its parent exits.
  auto d = shell_unit(
      "forking", "setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 100' & sleep 0.2; exit 0");
  sup->define(d);
  sup->enable("forking");
  Process daemon(read_pid_file(pid_file));
  ASSERT_TRUE(daemon.exists());
  std::this_thread::sleep_for(400ms);  // the main process has exited by now
  // The main process has exited with 0, but the unit stays online because the daemon it left still
  // runs.
  EXPECT_EQ(status("forking").state, UnitState::Online) << status("forking").reason;
  EXPECT_TRUE(daemon.exists());
  sup->disable("forking");
  ASSERT_TRUE(wait_state("forking", UnitState::Stopped));
  EXPECT_FALSE(daemon.exists());
}

TEST_F(SupervisorTest, LateReadinessComesOnlineOnReady) {
  // One message carries two fields, split by a newline: the status text and the readiness.
  auto d = shell_unit("late", "sleep 0.3; " + exec_notifying({"STATUS=warmed up\\nREADY=1"}));
  d.notify = true;
  sup->define(d);
  auto asked = std::chrono::steady_clock::now();
  sup->enable("late");
  ASSERT_TRUE(wait_seen("late", UnitState::Waiting));
  ASSERT_TRUE(wait_state("late", UnitState::Online));
  // The script sleeps 0.3 s before it reports, so coming online any sooner would mean that READY=1
  // was not waited for.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
  ASSERT_TRUE(sup->wait_for(
      "late", [](const UnitStatus &s) { return s.status == "warmed up"; }, 2s));
}

TEST_F(SupervisorTest, NoReadinessWithinTheStartTimeoutIsMaintenance) {
  auto d = shell_unit("silent", "exec sleep 100");
  d.notify = true;
  // The process runs well but never sends READY=1, so only this limit can end the wait.
  d.start_timeout = 200ms;
  sup->define(d);
  sup->enable("silent");
  ASSERT_TRUE(wait_state("silent", UnitState::Maintenance));
  EXPECT_EQ(status("silent").reason, "start timed out");
}

TEST_F(SupervisorTest, ServiceReportsDegradedAndBack) {
  // The first message makes the unit ready and degraded at once, the second takes the degraded
  // mark back. Degraded may thus be over quickly.
  auto d = shell_unit("self", exec_notifying({"READY=1\\nDEGRADED=1", "DEGRADED=0"}));
  d.notify = true;
  sup->define(d);
  sup->enable("self");
  ASSERT_TRUE(wait_seen("self", UnitState::Degraded));
  ASSERT_TRUE(wait_state("self", UnitState::Online));
}

TEST_F(SupervisorTest, MaintainStopsAndHoldsUntilCleared) {
  sup->define(shell_unit("held", "exec sleep 100"));
  sup->enable("held");
  ASSERT_TRUE(wait_state("held", UnitState::Online));
  // Saved while it runs, to show below that maintenance ends the process and does not just change
  // the state.
  Process held(status("held").main_pid);
  ASSERT_TRUE(held.exists());
  sup->maintain("held", false);
  ASSERT_TRUE(wait_state("held", UnitState::Maintenance));
  EXPECT_EQ(status("held").reason, "administrative request");
  EXPECT_FALSE(held.exists());
  sup->enable("held");  // enabled, but still held
  // Time for a wrongly started process to show, as nothing is expected to change here.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status("held").state, UnitState::Maintenance);
  sup->clear("held");
  ASSERT_TRUE(wait_state("held", UnitState::Online));
}

TEST_F(SupervisorTest, RefreshSendsTheRefreshSignal) {
  // The shell stays in a loop because an exec would drop the trap and HUP would then kill the
  // process. It runs the trap only between commands, so the sleeps are kept to 50 ms.
  auto d = shell_unit(
      "reload", "trap 'echo reloaded >> " + file("out") + "' HUP; while :; do sleep 0.05; done");
  sup->define(d);
  sup->enable("reload");
  ASSERT_TRUE(wait_state("reload", UnitState::Online));
  std::this_thread::sleep_for(100ms);  // the trap is set
  sup->refresh("reload");
  for (int k = 0; k < 200 && slurp(file("out")).empty(); ++k) std::this_thread::sleep_for(10ms);
  // The exact text also shows that the signal came once, since a second one would append another
  // line.
  EXPECT_EQ(slurp(file("out")), "reloaded\n");
}

TEST_F(SupervisorTest, LogHoldsOutputAndOwnLinesAndRotates) {
  auto d = shell_unit("chatty", "echo hello; echo oops >&2; exec sleep 100");
  sup->define(d);
  sup->enable("chatty");
  ASSERT_TRUE(wait_state("chatty", UnitState::Online));
  // The newlines on both sides matter: the supervisor's "starting" line quotes the script, which
  // holds the word oops as well.
  for (int k = 0; k < 200 && log("chatty").find("\noops\n") == std::string::npos; ++k)
    std::this_thread::sleep_for(10ms);
  auto text = log("chatty");
  EXPECT_NE(text.find("qord: starting: echo hello"), std::string::npos) << text;
  EXPECT_NE(text.find("qord: started, pid"), std::string::npos) << text;
  // Output and error in the order written; the supervisor's "started" line
  // may fall between them, as the service runs while it is written.
  auto hello = text.find("\nhello\n");
  ASSERT_NE(hello, std::string::npos) << text;
  // Searching from hello onwards makes this a check of the order too.
  EXPECT_NE(text.find("\noops\n", hello), std::string::npos) << text;

  // A line at a time, as a service writes, so each write is looked at.
  auto big = shell_unit("big",
                        "i=0; while [ $i -lt 150 ]; do echo line $i of filler text; "
                        "i=$((i+1)); sleep 0.002; done; exec sleep 100");
  // The 150 lines have 22 to 24 bytes each, 3490 in all, or more than three times this limit. That
  // is enough to fill both kept files and to show that older output is dropped.
  big.log_limit = 1000;
  big.log_keep = 2;
  sup->define(big);
  sup->enable("big");
  ASSERT_TRUE(wait_state("big", UnitState::Online));
  std::string path = sup->log_path("big");
  // The script needs at least 300 ms for its sleeps alone; the loop allows 3 s.
  for (int k = 0; k < 300 && slurp(path + ".2").empty(); ++k) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(slurp(path + ".1").empty());
  EXPECT_FALSE(slurp(path + ".2").empty());
  EXPECT_TRUE(slurp(path + ".3").empty());  // only two kept
  std::this_thread::sleep_for(100ms);
  // A file may pass the limit by what is written before its size is looked at, hence the 200 bytes
  // of room.
  EXPECT_LE(slurp(path).size(), 1000u + 200u);
  EXPECT_LE(slurp(path + ".1").size(), 1000u + 200u);
}

TEST_F(SupervisorTest, EnvironmentAndWorkingDirectoryAreTheDefinitions) {
  // The output path is relative, so the file turns up where the test reads it only if the working
  // directory was set before the script ran.
  auto d = shell_unit("env", "echo \"$GREETING $(pwd)\" > out; exec sleep 100");
  d.environment = {"GREETING=hi"};
  d.working_directory = dir.path().string();
  sup->define(d);
  sup->enable("env");
  ASSERT_TRUE(wait_state("env", UnitState::Online));
  for (int k = 0; k < 200 && slurp(file("out")).empty(); ++k) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slurp(file("out")), "hi " + dir.path().string() + "\n");
}

TEST_F(SupervisorTest, AnotherAccountNeedsRoot) {
  // Root may switch to any account, so the refusal checked here could not happen.
  if (geteuid() == 0) GTEST_SKIP() << "running as root: every account is allowed";
  auto d = shell_unit("other", "exec sleep 100");
  d.user = "root";
  d.restart_burst = 0;
  sup->define(d);
  sup->enable("other");
  ASSERT_TRUE(wait_state("other", UnitState::Maintenance));
  EXPECT_NE(status("other").reason.find("does not run as root"), std::string::npos);
}

TEST_F(SupervisorTest, StopAllLeavesUnitsWhoseStopCompletesAtOnceStopped) {
  // A completed one-shot stops at once, within the shutdown's own step.
  const std::vector<std::string> names = {"first", "second", "third"};
  for (const auto &name : names) {
    // Appends, so a second run would leave a second line and fail the comparison at the end.
    sup->define(shell_unit(name, "echo ran >> " + file(name), Kind::OneShot));
    sup->enable(name);
  }
  for (const auto &name : names) ASSERT_TRUE(wait_state(name, UnitState::Online)) << name;
  sup->stop_all();
  std::this_thread::sleep_for(200ms);  // time to run again, were it started
  for (const auto &name : names) {
    EXPECT_EQ(status(name).state, UnitState::Stopped) << name;
    EXPECT_EQ(slurp(file(name)), "ran\n") << name;
  }
}

TEST_F(SupervisorTest, AThousandUnitsStartAndStop) {
  for (int k = 0; k < 1000; ++k) {
    Definition d;
    d.name = "many/" + std::to_string(k);
    // Run without a shell, so each unit is a single sleep process.
    d.start.argv = {"sleep", "1000"};
    sup->define(d);
  }
  // All are enabled before the first wait, so the supervisor has many starts in hand at once
  // instead of one after another.
  for (int k = 0; k < 1000; ++k) sup->enable("many/" + std::to_string(k));
  for (int k = 0; k < 1000; ++k)
    ASSERT_TRUE(wait_state("many/" + std::to_string(k), UnitState::Online)) << k;
  std::vector<Process> processes;
  // Collected before the stop, while the status still names the running processes.
  for (const auto &s : sup->status()) processes.emplace_back(s.main_pid);
  sup->stop_all();
  // Read without waiting: stop_all must return only when every unit has stopped.
  for (const auto &s : sup->status()) EXPECT_EQ(s.state, UnitState::Stopped) << s.name;
  for (const auto &p : processes) EXPECT_FALSE(p.exists()) << p.pid;
}

// A record whose processes are gone may name a process group id that now
// belongs to another program (its main pid reused, with another start time):
// the next supervisor adopts nothing and signals nobody.
TEST_F(SupervisorTest, AStaleRecordsGroupIsLeftToItsNewOwner) {
  const pid_t other = fork();
  if (other == 0) {
    // Makes the child the leader of a new group, whose id equals its pid. The record below names
    // that group.
    setsid();
    execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(other, 0);
  // The child may not have reached setsid yet. Until it has, its group is still the test's own and
  // the record would not match the situation meant here.
  for (int k = 0; k < 500 && getpgid(other) != other; ++k) std::this_thread::sleep_for(10ms);
  const Process program(other);
  ASSERT_TRUE(program.exists());

  // The first supervisor goes before the record is written and the next is made after it, so that
  // it finds the record as one left by a predecessor.
  sup.reset();
  qormgr::sup::Record record;
  record.contract = 7;
  record.process_group = other;
  // The pid is real but the start time is off by one, so the pair names a process that no longer
  // exists. If pids alone were compared, the sleep would be adopted.
  record.processes = {{other, static_cast<std::uint64_t>(program.start) + 1}};
  qormgr::sup::write_record(file("state") + "/" + qormgr::sup::file_name_for("stale") + ".unit",
                            record);
  sup = make();
  // The unit has the name the record was stored under, which ties the two together.
  sup->define(shell_unit("stale", "exec sleep 100"));
  sup->stop_all();
  EXPECT_NE(status("stale").reason, "adopted");
  EXPECT_TRUE(program.exists()) << "another program's group was signalled";
  // The sleep is this test's own child, so the test has to end and reap it.
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace qortest
