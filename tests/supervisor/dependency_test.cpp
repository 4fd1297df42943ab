// Units started in dependency order with independent branches in parallel,
// groupings, restart_on propagation, and stopping dependents first.
#include <functional>
#include <map>
#include <set>

#include "supervisor_fixture.hpp"

namespace qortest {
namespace {

using qormgr::sup::Dependency;
using qormgr::sup::Grouping;
using qormgr::sup::RestartOn;

// Runs small shell scripts under a supervisor and checks how dependencies steer them: start order,
// what each grouping demands of its target, which dependents restart along with it, and stop
// order. The tests build edges with on(), define and enable the units, then wait for a state or
// reason before they compare anything. Order is proved through a shared file: the scripts append
// "event nanoseconds" lines and stamp() reads them back. Restarts are proved by main pids, so each
// pid must be saved before the event that may change it.
Dependency on(const std::string &target, Grouping grouping = Grouping::RequireAll,
              RestartOn restart_on = RestartOn::None) {
  return Dependency{target, grouping, restart_on, {{target}}};
}

// Nanoseconds since the epoch from a line "<event> <ns>" in a file.
long long stamp(const std::string &text, const std::string &event) {
  // The space ends the event name. In "base.ready 1700\n" the match is at 0 and the name has 10
  // characters, so the number is read from offset 11 and stoll stops at the newline. The first
  // match counts if an event was noted twice.
  auto at = text.find(event + " ");
  // An event that was never noted reads as 0, earlier than any real stamp, so a check that it came
  // after something else fails.
  if (at == std::string::npos) return 0;
  return std::stoll(text.substr(at + event.size() + 1));
}

class DependencyTest : public SupervisorTest {
 protected:
  // A service that notes when it starts, takes 300 ms to become ready and
  // notes that too.
  Definition timed(const std::string &name) {
    std::string events = file("events");
    // The ready line is written before READY=1 is sent, so a dependent released by that message
    // gets a later start stamp. Appending keeps the lines of units that run at the same time.
    auto d = shell_unit(name, "echo " + name + ".start $(date +%s%N) >> " + events +
                                  "; sleep 0.3; echo " + name + ".ready $(date +%s%N) >> " +
                                  events + "; " + exec_notifying({"READY=1"}));
    // Without this the unit would not be held back until READY=1, and its dependents could start
    // during the 300 ms sleep.
    d.notify = true;
    return d;
  }
};

TEST_F(DependencyTest, ChainStartsInOrderAndBranchesInParallel) {
  // base <- left, right <- top
  auto base = timed("base");
  auto left = timed("left");
  left.dependencies = {on("base")};
  auto right = timed("right");
  right.dependencies = {on("base")};
  auto top = timed("top");
  top.dependencies = {on("left"), on("right")};
  // Defined and enabled with top first, so the order seen can only come from the dependencies.
  for (auto *d : {&top, &left, &right, &base}) sup->define(*d);
  for (const char *name : {"top", "left", "right", "base"}) sup->enable(name);
  // Top needs both branches and they need base, so once it is online all the events read below
  // have been written.
  ASSERT_TRUE(wait_state("top", UnitState::Online)) << states() << slurp(file("events"));
  auto events = slurp(file("events"));
  EXPECT_GE(stamp(events, "left.start"), stamp(events, "base.ready")) << events;
  EXPECT_GE(stamp(events, "right.start"), stamp(events, "base.ready")) << events;
  // In parallel: each branch started before the other was ready.
  EXPECT_LT(stamp(events, "left.start"), stamp(events, "right.ready")) << events;
  // Each branch takes 300 ms to become ready. Started one after the other, the second would have a
  // start stamp later than the first one's ready stamp, and one of these two checks would fail.
  EXPECT_LT(stamp(events, "right.start"), stamp(events, "left.ready")) << events;
  EXPECT_GE(stamp(events, "top.start"), stamp(events, "left.ready")) << events;
  EXPECT_GE(stamp(events, "top.start"), stamp(events, "right.ready")) << events;
}

TEST_F(DependencyTest, UnmetDependencyLeavesTheDependentWaitingWithTheReason) {
  // A one-shot is online only once it succeeded; this one never does.
  auto broken = shell_unit("broken", "exit 2", Kind::OneShot);
  // The first failure puts it in maintenance, with no restarts before that.
  broken.restart_burst = 0;
  auto web = shell_unit("web", "exec sleep 100");
  web.dependencies = {on("broken")};
  sup->define(broken);
  sup->define(web);
  sup->enable("web");
  sup->enable("broken");
  ASSERT_TRUE(wait_state("broken", UnitState::Maintenance));
  // Waits for the reason, not the state: web is already waiting before broken has failed. The
  // status 2 in the text is the script's own exit code, passed on through broken's reason.
  ASSERT_TRUE(sup->wait_for(
      "web",
      [](const UnitStatus &s) {
        return s.reason == "waiting for broken: broken is in maintenance (exited with status 2)";
      },
      patience))
      << status("web").reason;
  EXPECT_EQ(status("web").state, UnitState::Waiting);
}

// One row of the table below: a grouping, whether its single target is up, and what the dependent
// must then do.
struct GroupingCase {
  const char *label;
  Grouping grouping;
  bool target_enabled;  // the target runs (else it is disabled)
  bool starts;          // the dependent comes online
};

class Groupings : public DependencyTest, public ::testing::WithParamInterface<GroupingCase> {};

TEST_P(Groupings, DecideWhetherTheDependentStarts) {
  const auto &c = GetParam();
  sup->define(shell_unit("target", "exec sleep 100"));
  auto dependent = shell_unit("dependent", "exec sleep 100");
  dependent.dependencies = {on("target", c.grouping)};
  sup->define(dependent);
  if (c.target_enabled) {
    sup->enable("target");
    // The target must be up before the dependent is enabled. Otherwise the exclude_all_up case
    // could start its dependent while the target is still down.
    ASSERT_TRUE(wait_state("target", UnitState::Online));
  } else {
    sup->disable("target");
  }
  sup->enable("dependent");
  ASSERT_TRUE(wait_state("dependent", c.starts ? UnitState::Online : UnitState::Waiting));
  // A dependent may pass through Waiting on its way to Online, so the state is looked at again
  // after a pause.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(status("dependent").state, c.starts ? UnitState::Online : UnitState::Waiting);
}

// The four groupings each appear with the target up and down. With a single target, require_all
// and require_any agree; optional_all starts either way, and exclude_all is the reverse of
// require_all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Groupings,
    ::testing::Values(GroupingCase{"require_all_up", Grouping::RequireAll, true, true},
                      GroupingCase{"require_all_down", Grouping::RequireAll, false, false},
                      GroupingCase{"require_any_up", Grouping::RequireAny, true, true},
                      GroupingCase{"require_any_down", Grouping::RequireAny, false, false},
                      GroupingCase{"optional_all_up", Grouping::OptionalAll, true, true},
                      GroupingCase{"optional_all_down", Grouping::OptionalAll, false, true},
                      GroupingCase{"exclude_all_up", Grouping::ExcludeAll, true, false},
                      GroupingCase{"exclude_all_down", Grouping::ExcludeAll, false, true}),
    [](const auto &test_case) { return std::string(test_case.param.label); });

TEST_F(DependencyTest, RestartOnDecidesWhichDependentsRestart) {
  // One dependency, a dependent per restart_on value; each cause in turn.
  sup->define(shell_unit("dep", "trap '' HUP; exec sleep 100"));  // survives its refresh
  const std::map<std::string, RestartOn> dependents = {{"none", RestartOn::None},
                                                       {"error", RestartOn::Error},
                                                       {"restart", RestartOn::Restart},
                                                       {"refresh", RestartOn::Refresh}};
  for (const auto &[name, restart_on] : dependents) {
    auto d = shell_unit(name, "exec sleep 100");
    d.dependencies = {on("dep", Grouping::RequireAll, restart_on)};
    sup->define(d);
    sup->enable(name);
  }
  sup->enable("dep");
  for (const auto &[name, r] : dependents) ASSERT_TRUE(wait_state(name, UnitState::Online));

  struct CauseCase {
    const char *label;
    std::function<void()> cause;
    std::set<std::string> restarted;
  };
  // The sets nest: a crash restarts three dependents, a requested restart two, a refresh one. So a
  // dependent set to Refresh also follows restarts and errors, and "none" follows nothing.
  std::vector<CauseCase> causes = {
      {"error", [&] { kill(status("dep").main_pid, SIGKILL); }, {"error", "restart", "refresh"}},
      {"restart", [&] { sup->restart("dep"); }, {"restart", "refresh"}},
      {"refresh", [&] { sup->refresh("dep"); }, {"refresh"}},
  };
  for (const auto &c : causes) {
    SCOPED_TRACE(c.label);
    // Taken anew for each cause, as the cause before it has already replaced some of these
    // processes.
    std::map<std::string, pid_t> before;
    for (const auto &[name, r] : dependents) before[name] = status(name).main_pid;
    pid_t dep_before = status("dep").main_pid;
    c.cause();
    // The dep ignores HUP, also after its exec, so a refresh keeps its pid and this wait would
    // time out. For the other causes it is needed: the old process may still be reported online
    // just after the call.
    if (std::string(c.label) != "refresh") {
      ASSERT_TRUE(sup->wait_for(
          "dep", [dep_before](const UnitStatus &s) { return s.main_pid != dep_before; }, patience));
    }
    ASSERT_TRUE(wait_state("dep", UnitState::Online));
    for (const auto &name : c.restarted)
      ASSERT_TRUE(sup->wait_for(
          name,
          [&](const UnitStatus &s) {
            return s.state == UnitState::Online && s.main_pid != before[name];
          },
          patience))
          << name;
    // Gives a dependent that should have been left alone time to show a restart.
    std::this_thread::sleep_for(100ms);
    for (const auto &[name, r] : dependents) {
      EXPECT_EQ(status(name).state, UnitState::Online) << name;
      if (!c.restarted.count(name)) {
        EXPECT_EQ(status(name).main_pid, before[name]) << name;
      }
    }
  }
}

// restart_on only decides about restarts; the grouping decides whether the dependent may run at
// all. So even with none, user stops when dep is disabled.
TEST_F(DependencyTest, DisablingARequiredUnitStopsDependentsUntilItIsBack) {
  sup->define(shell_unit("dep", "exec sleep 100"));
  auto d = shell_unit("user", "exec sleep 100");
  d.dependencies = {on("dep")};  // restart_on none
  sup->define(d);
  sup->enable("dep");
  sup->enable("user");
  ASSERT_TRUE(wait_state("user", UnitState::Online));
  sup->disable("dep");
  ASSERT_TRUE(sup->wait_for(
      "user", [](const UnitStatus &s) { return s.reason == "waiting for dep: dep is disabled"; },
      patience))
      << status("user").reason;
  EXPECT_EQ(status("user").state, UnitState::Waiting);
  // User was never disabled, so enabling dep alone must bring it back.
  sup->enable("dep");
  ASSERT_TRUE(wait_state("user", UnitState::Online));
}

TEST_F(DependencyTest, StopAllStopsDependentsFirst) {
  // Each notes when it is asked to stop and when it is done.
  std::string events = file("events");
  // The shell sleeps in wait, which a trapped TERM interrupts at once; with sleep in the
  // foreground the trap would run only after it ended. The pid is written after the trap is set.
  auto unit = [&](const std::string &name) {
    return shell_unit(name, "trap 'echo " + name + ".term $(date +%s%N) >> " + events +
                                "; sleep 0.1; echo " + name + ".exit $(date +%s%N) >> " + events +
                                "; exit 0' TERM; echo $$ > " + file(name) + "; sleep 100 & wait");
  };
  auto base = unit("base");
  auto middle = unit("middle");
  middle.dependencies = {on("base")};
  auto top = unit("top");
  top.dependencies = {on("middle")};
  for (auto *d : {&base, &middle, &top}) sup->define(*d);
  for (const char *name : {"base", "middle", "top"}) sup->enable(name);
  ASSERT_TRUE(wait_state("top", UnitState::Online));
  // A pid in the file shows that the trap is in place. A TERM before that would end the shell
  // without any stamps.
  for (const char *name : {"base", "middle", "top"}) ASSERT_GT(read_pid_file(file(name)), 0);
  sup->stop_all();
  auto text = slurp(events);
  // A unit takes 100 ms from term to exit. If all were signalled together, middle.term would come
  // before top.exit and this would fail.
  EXPECT_GE(stamp(text, "middle.term"), stamp(text, "top.exit")) << text;
  EXPECT_GE(stamp(text, "base.term"), stamp(text, "middle.exit")) << text;
  for (const char *name : {"base", "middle", "top"})
    EXPECT_EQ(status(name).state, UnitState::Stopped);
}

}  // namespace
}  // namespace qortest
