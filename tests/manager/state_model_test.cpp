// A random walk of administrative actions through the library, checked
// after every step against what must hold whatever the order: the enabled
// flags and maintenance follow the requests, running instances have their
// required dependencies running, an offline instance has a reason to be
// offline, and the events announced end where the instances are.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "wire_support.hpp"

namespace {

using namespace qorwire;

// Degraded counts as running here, so a degraded target satisfies a dependency and a degraded
// instance can be restarted.
bool running(qor_QORState_t state) {
  return state == SQORS_ONLINE || state == SQORS_DEGRADED;
}

struct Dependency {
  qor_DepGrouping_t grouping;
  std::vector<std::string> targets;
};

// What the walk asked for, per instance.
struct Wanted {
  bool stored_enabled = false;
  // Empty means no override is in force, which differs from an override of false: a temporary
  // disable on top of a stored enable.
  std::optional<bool> temporary;
  bool maintenance = false;
  // Taken from the seeded state and dropped only by a clear of a degraded instance. No action sets
  // it, so it outlasts a disable or a spell in maintenance, and the instance must come back
  // degraded.
  bool degraded = false;
  // The override wins while it is there: stored true with temporary false gives false, and once
  // the override is reset the same instance gives true again.
  bool enabled() const { return temporary.value_or(stored_enabled); }
};

struct Observed {
  ExState state;
  bool enabled = false;
  bool stored_enabled = false;
  // Tells whether an override is in force, not which way it points; the result of the override
  // shows in `enabled`.
  bool temporary = false;
};

enum class Action {
  Enable,
  Disable,
  EnableTemporarily,
  DisableTemporarily,
  Maintain,
  Clear,
  Restart,
  Refresh
};
// The walk draws from this list, so an action added to the enum is not tried until it stands here
// too.
constexpr Action kActions[] = {
    Action::Enable,   Action::Disable, Action::EnableTemporarily, Action::DisableTemporarily,
    Action::Maintain, Action::Clear,   Action::Restart,           Action::Refresh};
const char *action_name(Action action) {
  switch (action) {
    case Action::Enable:
      return "enable";
    case Action::Disable:
      return "disable";
    case Action::EnableTemporarily:
      return "enable -t";
    case Action::DisableTemporarily:
      return "disable -t";
    case Action::Maintain:
      return "maintain";
    case Action::Clear:
      return "clear";
    case Action::Restart:
      return "restart";
    case Action::Refresh:
      return "refresh";
  }
  return "?";
}

class StateWalk : public ManagerWire {
 protected:
  void SetUp() override {
    ManagerWire::SetUp();
    client = std::make_unique<Connection>(*manager);
    Handle master;
    ASSERT_EQ(qor_Master__zav_lookup(client->conn, B_FALSE, &master.handle, 0), ZCE_OK);
    qor_StructInstance_t *instances = nullptr;
    int count = 0;
    Error error;
    ASSERT_EQ(qor_Master_get_instances(master, &instances, &count, error.out()), ZCE_OK);
    for (int k = 0; k < count; ++k) fmris.push_back(text_of(instances[k].ssi_fmri));
    qor_StructInstance_array_free(instances, count);
    ASSERT_FALSE(fmris.empty());
    for (const auto &fmri : fmris) {
      // Dropping the five characters of "qor:/" turns "qor:/network/web:staging" into
      // "network/web:staging"; cutting that at the colon below gives the service, "network/web".
      auto name = fmri.substr(5);
      open_entity(client->conn, name, handles[fmri]);
      Handle service;
      open_entity(client->conn, name.substr(0, name.find(':')), service);
      // The service's rules and the instance's own are gathered under the same instance, which is
      // then held to both sets.
      read_dependencies(service, fmri);
      read_dependencies(handles[fmri], fmri);
    }
    // The walk starts from the seeded state: that is what it asks for first.
    for (const auto &fmri : fmris) {
      auto seen = observe(fmri);
      // Override and maintenance are assumed absent rather than read, so a seeded instance that
      // had either would fail the check made before the first step.
      wanted[fmri] = {seen.stored_enabled, std::nullopt, false, seen.state.state == SQORS_DEGRADED};
      initial_stime[fmri] = seen.state.stime;
    }
  }

  // Appends to what is already recorded for the instance, since it is called once for the service
  // and once for the instance. An instance without dependencies gets no entry at all, which the
  // lookups below allow for.
  void read_dependencies(zc_instance_t *handle, const std::string &fmri) {
    qor_Dependency_t *deps = nullptr;
    int count = 0;
    Error error;
    ASSERT_EQ(qor_Entity_get_dependencies(handle, &deps, &count, error.out()), ZCE_OK);
    for (int k = 0; k < count; ++k) {
      Dependency dependency{deps[k].sd_grouping, {}};
      for (int t = 0; t < deps[k].sd_target_count; ++t)
        dependency.targets.push_back(text_of(deps[k].sd_target[t]));
      dependencies[fmri].push_back(std::move(dependency));
    }
    qor_Dependency_array_free(deps, count);
  }

  // Uses EXPECT because an ASSERT cannot return from a function with a result. Without a record
  // the caller gets a default value, and the failure is already noted.
  Observed observe(const std::string &fmri) {
    Observed out;
    qor_ExtendedState_t *record = nullptr;
    boolean_t enabled = B_FALSE;
    Error e1, e2;
    EXPECT_EQ(qor_Instance_get_ex_state(handles[fmri], &record, e1.out()), ZCE_OK) << fmri;
    EXPECT_EQ(qor_Instance_get_enabled(handles[fmri], &enabled, e2.out()), ZCE_OK) << fmri;
    if (!record) return out;
    out.state = {record->ses_state, record->ses_nextState, text_of(record->ses_auxstate),
                 record->ses_stime};
    out.enabled = enabled == B_TRUE;
    out.stored_enabled = record->ses_enabled_state == B_TRUE;
    out.temporary = record->ses_enabled_temp == B_TRUE;
    qor_ExtendedState_free(record);
    return out;
  }

  // A target names an instance, or a service that runs when one of its instances does.
  static bool target_running(const std::string &target,
                             const std::map<std::string, Observed> &all) {
    // The colon added to the target keeps whole names apart: "qor:/network/web" matches
    // "qor:/network/web:staging" but not "qor:/network/website:default". A target that matches no
    // known instance is not running.
    for (const auto &[fmri, seen] : all)
      if ((fmri == target || fmri.rfind(target + ":", 0) == 0) && running(seen.state.state))
        return true;
    return false;
  }
  // Only offline counts as on its way up. A target that is disabled or in maintenance will not
  // start by itself, so nobody is expected to wait for it.
  static bool target_on_its_way_up(const std::string &target,
                                   const std::map<std::string, Observed> &all) {
    for (const auto &[fmri, seen] : all)
      if ((fmri == target || fmri.rfind(target + ":", 0) == 0) && seen.state.state == SQORS_OFFLINE)
        return true;
    return false;
  }

  // Judges the groupings that can forbid running; optional ones are left to waits_for_optional.
  // With two targets of which one runs, `up` is 1: REQUIRE_ALL fails, REQUIRE_ANY holds and
  // EXCLUDE_ALL fails. A rule without targets is met under each of the three.
  bool required_met(const std::string &fmri, const std::map<std::string, Observed> &all) const {
    auto found = dependencies.find(fmri);
    if (found == dependencies.end()) return true;
    for (const auto &dependency : found->second) {
      std::size_t up = 0;
      for (const auto &target : dependency.targets) up += target_running(target, all);
      if (dependency.grouping == SDG_REQUIRE_ALL && up != dependency.targets.size()) return false;
      if (dependency.grouping == SDG_REQUIRE_ANY && !dependency.targets.empty() && up == 0)
        return false;
      if (dependency.grouping == SDG_EXCLUDE_ALL && up != 0) return false;
    }
    return true;
  }

  // Gives an offline instance an excuse but does not forbid running: one that is already up may
  // stay up while its optional target is offline.
  bool waits_for_optional(const std::string &fmri,
                          const std::map<std::string, Observed> &all) const {
    auto found = dependencies.find(fmri);
    if (found == dependencies.end()) return false;
    for (const auto &dependency : found->second)
      if (dependency.grouping == SDG_OPTIONAL_ALL)
        for (const auto &target : dependency.targets)
          if (target_on_its_way_up(target, all)) return true;
    return false;
  }

  // Everything that must hold after any step; returns what does not.
  std::string violations() {
    std::map<std::string, Observed> all;
    // All instances are observed before the first is judged, because a dependency may name one
    // that comes later in the map.
    for (const auto &fmri : fmris) all[fmri] = observe(fmri);
    std::ostringstream out;
    for (const auto &[fmri, seen] : all) {
      const auto &want = wanted[fmri];
      auto state = seen.state.state;
      if (seen.enabled != want.enabled() || seen.stored_enabled != want.stored_enabled ||
          seen.temporary != want.temporary.has_value())
        out << fmri << ": enabled flags do not follow the requests; ";
      if (seen.state.next_state != SQORS_NONE) out << fmri << ": a next state is left over; ";
      // Checked both ways: maintenance that was asked for must show, and maintenance that nobody
      // asked for must not.
      if (want.maintenance != (state == SQORS_MAINT))
        out << fmri << ": maintenance is " << state << "; ";
      // Maintenance hides the enabled flag and the dependencies from the state, so the rules below
      // do not apply. The flags themselves were already compared above.
      if (want.maintenance) continue;
      if (!want.enabled() && state != SQORS_DISABLED)
        out << fmri << ": disabled but " << state << "; ";
      if (!want.enabled()) continue;
      if (running(state) && !required_met(fmri, all))
        out << fmri << ": runs without its dependencies; ";
      if (running(state) && (state == SQORS_DEGRADED) != want.degraded)
        out << fmri << ": degraded is " << state << "; ";
      // The converse of the dependency check above: without it, a manager that left everything
      // offline would pass.
      if (state == SQORS_OFFLINE && required_met(fmri, all) && !waits_for_optional(fmri, all))
        out << fmri << ": offline for no reason; ";
      // What is left for an enabled instance is online, degraded or offline; disabled or
      // uninitialized, for example, is reported here.
      if (!running(state) && state != SQORS_OFFLINE)
        out << fmri << ": enabled but " << state << "; ";
    }
    // Empty when everything holds. Callers compare with "" so that a failure prints every broken
    // rule at once.
    return out.str();
  }

  // Performs one action and updates what is wanted; refusals must be the
  // expected ones (restart of a stopped instance, clear of a healthy one).
  void perform(Action action, const std::string &fmri, bool flag, std::string &trace) {
    auto &want = wanted[fmri];
    // Read before the call, since whether a clear or restart is refused depends on the state it
    // meets, not the one it leaves.
    auto before = observe(fmri).state.state;
    zc_instance_t *handle = handles[fmri];
    Error error;
    zc_err_t status = ZCE_OK;
    bool refusal_expected = false;
    switch (action) {
      case Action::Enable:
      case Action::Disable:
        status = action == Action::Enable ? qor_Instance_enable(handle, B_FALSE, error.out())
                                          : qor_Instance_disable(handle, B_FALSE, error.out());
        want.stored_enabled = action == Action::Enable;
        // A lasting request also ends any override. Were it kept in the model, a temporary disable
        // followed by enable would still be expected to read as disabled.
        want.temporary.reset();
        break;
      case Action::EnableTemporarily:
      case Action::DisableTemporarily:
        status = action == Action::EnableTemporarily
                     ? qor_Instance_enable(handle, B_TRUE, error.out())
                     : qor_Instance_disable(handle, B_TRUE, error.out());
        // The stored flag stays as it was, so that violations() notices if a temporary request
        // changes it.
        want.temporary = action == Action::EnableTemporarily;
        break;
      case Action::Maintain:
        // Exactly one of the two options is true, and the drawn flag decides which, so the walk
        // covers both forms.
        status = qor_Instance_maintain(handle, flag ? B_TRUE : B_FALSE, flag ? B_FALSE : B_TRUE,
                                       error.out());
        want.maintenance = true;
        break;
      case Action::Clear:
        status = qor_Instance_clear(handle, error.out());
        refusal_expected = before != SQORS_MAINT && before != SQORS_DEGRADED;
        // One clear lifts one condition. An instance that was degraded before it went into
        // maintenance is expected to be degraded again after the first clear, and takes a second
        // one to become healthy.
        if (before == SQORS_MAINT)
          want.maintenance = false;
        else if (before == SQORS_DEGRADED)
          want.degraded = false;
        break;
      case Action::Restart:
        status = qor_Instance_restart(handle, error.out());
        refusal_expected = !running(before);
        break;
      case Action::Refresh:
        status = qor_Instance_refresh(handle, error.out());
        break;
    }
    // Added before the assertions, so that the trace in a failure message ends with the action
    // that failed.
    trace += std::string(action_name(action)) + " " + fmri + "\n";
    if (refusal_expected) {
      ASSERT_EQ(status, ZCE_SERVER_OBJECT) << trace;
      // The status only says that the server answered with an error object; the reason is in the
      // record, which must exist before it is read.
      ASSERT_NE(error.record, nullptr);
      EXPECT_EQ(error.record->sqe_error, SEC_BADSTATE) << trace;
    } else {
      ASSERT_EQ(status, ZCE_OK) << trace
                                << (error.record ? text_of(error.record->sqe_message) : "");
    }
  }

  // Members are destroyed in reverse order, so the handles opened over this connection go before
  // the connection does.
  std::unique_ptr<Connection> client;
  std::vector<std::string> fmris;
  std::map<std::string, Handle> handles;
  std::map<std::string, std::vector<Dependency>> dependencies;
  std::map<std::string, Wanted> wanted;
  std::map<std::string, timespec> initial_stime;
};

TEST_F(StateWalk, EveryStepKeepsTheInvariantsAndTheEventsEndWhereTheInstancesAre) {
  // Declared before the subscription so that it outlives it: the log is still there while events
  // can be delivered.
  EventLog log;
  Subscription subscription(client->conn, log);
  ASSERT_EQ(violations(), "") << "in the seeded repository";

  Walk walk(20261222, 120);
  auto &trace = walk.trace;
  for (unsigned long step = 0; step < walk.steps; ++step) {
    auto action = walk.pick(kActions);
    const auto &fmri = fmris[walk.random() % fmris.size()];
    // An ASSERT inside perform() only leaves perform(); this wrapper makes its failure end the
    // walk as well.
    ASSERT_NO_FATAL_FAILURE(perform(action, fmri, walk.random() % 2 == 0, trace));
    auto problems = violations();
    ASSERT_EQ(problems, "") << "after step " << step << ":\n" << trace;
  }

  // Events arrive in order on another thread. Changing last an instance that
  // nothing depends on, and waiting for its one event, means all are in.
  const std::string sentinel = "qor:/network/web:staging";
  ASSERT_TRUE(handles.count(sentinel));
  // The action is chosen to be a real change whichever state the walk left. Maintaining an
  // instance already in maintenance might announce nothing, and the wait below would then run out.
  bool in_maintenance = observe(sentinel).state.state == SQORS_MAINT;
  Error sentinel_error;
  ASSERT_EQ(in_maintenance
                ? qor_Instance_clear(handles[sentinel], sentinel_error.out())
                : qor_Instance_maintain(handles[sentinel], B_TRUE, B_FALSE, sentinel_error.out()),
            ZCE_OK);
  wanted[sentinel].maintenance = !in_maintenance;
  // The walk may have announced the sentinel before, so its name alone does not identify the final
  // event; its state time does.
  auto changed = observe(sentinel).state.stime;
  ASSERT_TRUE(log.wait_until([&](const auto &all, const auto &) {
    return !all.empty() && all.back().fmri == sentinel && same_time(all.back().state_time, changed);
  })) << "the last event did not arrive";
  auto events = log.events();
  std::map<std::string, const StateEvent *> last;
  // Later events overwrite earlier ones, leaving the last per instance. The pointers refer into
  // the local `events`, which must not change while they are in use.
  for (const auto &event : events) last[event.fmri] = &event;
  for (const auto &fmri : fmris) {
    SCOPED_TRACE(fmri);
    auto now = observe(fmri).state;
    auto found = last.find(fmri);
    if (found == last.end()) {
      // An instance without an event must still carry the state time read in SetUp; a newer one
      // would mean a change that was never announced.
      EXPECT_TRUE(same_time(now.stime, initial_stime[fmri])) << "state time moved without an event";
      continue;
    }
    EXPECT_EQ(found->second->state, now.state);
    EXPECT_EQ(found->second->aux, now.aux);
    EXPECT_TRUE(same_time(found->second->state_time, now.stime));
  }

  // Asking again for what is already in force announces nothing.
  auto before = log.events().size();
  for (const auto &fmri : fmris) {
    Error error;
    const auto &want = wanted[fmri];
    bool on = want.enabled();
    // The request is repeated in the form in force. With an override, a lasting request would
    // remove it and so would not be a repetition.
    auto temporary = want.temporary ? B_TRUE : B_FALSE;
    ASSERT_EQ(on ? qor_Instance_enable(handles[fmri], temporary, error.out())
                 : qor_Instance_disable(handles[fmri], temporary, error.out()),
              ZCE_OK);
    ASSERT_EQ(qor_Instance_refresh(handles[fmri], error.out()), ZCE_OK);
  }
  EXPECT_FALSE(
      log.wait_until([&](const auto &all, const auto &) { return all.size() > before; }, 300ms))
      << "repeating requests in force changed a state";
}

}  // namespace
