// The state machine: what instances settle in, given their dependencies.
#include "states.hpp"

#include <gtest/gtest.h>

#include "values.hpp"

namespace qormgr {
namespace {

// The instance is always named "default", so node("a", true) is reached as "qor:/a:default".
// Maintenance and degraded are not parameters; tests that need them set them on the result.
InstanceNode node(const std::string &service, bool enabled, std::vector<DependencyRule> deps = {}) {
  InstanceNode n;
  n.service = service;
  n.instance = "default";
  n.enabled = enabled;
  n.dependencies = std::move(deps);
  return n;
}

// Only the grouping and the targets vary between these tests; the rule's other two values are the
// same throughout.
DependencyRule on(const std::string &grouping, std::vector<std::string> targets) {
  return {"dep", grouping, "NONE", std::move(targets)};
}

// at() throws for a service that has no state, so a missing result fails the test instead of
// passing as a default value.
State of(const std::map<std::string, State> &states, const std::string &service) {
  return states.at(instance_fmri(service, "default"));
}

TEST(Settle, ChainComesUpInAnyOrder) {
  // Listed dependents first: several passes are needed.
  auto states = settle_states({node("c", true, {on("REQUIRE_ALL", {"qor:/b:default"})}),
                               node("b", true, {on("REQUIRE_ALL", {"qor:/a"})}), node("a", true)});
  // The rule of b names the service "qor:/a" and that of c an instance, so this also shows that
  // both forms of target are resolved.
  EXPECT_EQ(of(states, "a"), State::Online);
  EXPECT_EQ(of(states, "b"), State::Online);
  EXPECT_EQ(of(states, "c"), State::Online);
}

TEST(Settle, DisabledDependencyTakesDependentsOffline) {
  auto states =
      settle_states({node("a", false), node("b", true, {on("REQUIRE_ALL", {"qor:/a:default"})}),
                     node("c", true, {on("REQUIRE_ALL", {"qor:/b:default"})})});
  EXPECT_EQ(of(states, "a"), State::Disabled);
  EXPECT_EQ(of(states, "b"), State::Offline);
  // c is held back although its own target is enabled: b is offline, and only a running target
  // satisfies REQUIRE_ALL. The effect of disabling a thus passes down the chain.
  EXPECT_EQ(of(states, "c"), State::Offline);
  EXPECT_EQ(aux_state_for(State::Offline, false), "dependencies_unsatisfied");
}

TEST(Settle, MaintenanceWinsOverEnabledAndDisabled) {
  auto held = node("a", true);
  held.maint = true;
  auto held_disabled = node("b", false);
  held_disabled.maint = true;
  auto states = settle_states(
      {held, held_disabled, node("c", true, {on("REQUIRE_ALL", {"qor:/a:default"})})});
  EXPECT_EQ(of(states, "a"), State::Maint);
  EXPECT_EQ(of(states, "b"), State::Maint);
  // An enabled target in maintenance does not count as running, so its dependent waits offline.
  EXPECT_EQ(of(states, "c"), State::Offline);
}

TEST(Settle, DegradedStaysDegradedAndCountsAsRunning) {
  auto degraded = node("a", true);
  degraded.degraded = true;
  auto states = settle_states({degraded, node("b", true, {on("REQUIRE_ALL", {"qor:/a:default"})})});
  EXPECT_EQ(of(states, "a"), State::Degraded);
  EXPECT_EQ(of(states, "b"), State::Online);
}

// One row of the table: whether each of two targets is enabled, and the state expected of the
// instance that depends on both.
struct GroupingCase {
  const char *grouping;
  bool first_enabled;
  bool second_enabled;
  State expected;
};

// gtest would otherwise print the case's raw bytes, padding included.
void PrintTo(const GroupingCase &c, std::ostream *os) {
  *os << c.grouping << (c.first_enabled ? " on" : " off") << (c.second_enabled ? " on" : " off");
}

class Grouping : public testing::TestWithParam<GroupingCase> {};

// x and y have no dependencies of their own, so the enabled flags alone decide whether they are
// online or disabled, and the state of d reflects only the grouping.
TEST_P(Grouping, DecidesFromTargetStates) {
  const auto &c = GetParam();
  auto states =
      settle_states({node("x", c.first_enabled), node("y", c.second_enabled),
                     node("d", true, {on(c.grouping, {"qor:/x:default", "qor:/y:default"})})});
  EXPECT_EQ(of(states, "d"), c.expected) << c.grouping;
}

// The mixed rows separate the groupings: with one of two targets running, REQUIRE_ALL and
// EXCLUDE_ALL keep d offline while REQUIRE_ANY lets it start. Disabled targets do not hold back
// OPTIONAL_ALL.
INSTANTIATE_TEST_SUITE_P(Groupings, Grouping,
                         testing::Values(GroupingCase{"REQUIRE_ALL", true, true, State::Online},
                                         GroupingCase{"REQUIRE_ALL", true, false, State::Offline},
                                         GroupingCase{"REQUIRE_ANY", false, true, State::Online},
                                         GroupingCase{"REQUIRE_ANY", false, false, State::Offline},
                                         GroupingCase{"EXCLUDE_ALL", false, false, State::Online},
                                         GroupingCase{"EXCLUDE_ALL", true, false, State::Offline},
                                         GroupingCase{"OPTIONAL_ALL", false, false, State::Online},
                                         GroupingCase{"OPTIONAL_ALL", true, true, State::Online}));

TEST(Settle, OptionalDependencyWaitsOnlyForTargetsOnTheirWayUp) {
  // y is enabled but cannot start: an optional dependent waits for it.
  auto states =
      settle_states({node("x", false), node("y", true, {on("REQUIRE_ALL", {"qor:/x:default"})}),
                     node("d", true, {on("OPTIONAL_ALL", {"qor:/y:default"})})});
  // With x disabled, y stays offline, and d waits for it. Were y disabled instead, d would come
  // up, as the OPTIONAL_ALL row with both targets off shows.
  EXPECT_EQ(of(states, "y"), State::Offline);
  EXPECT_EQ(of(states, "d"), State::Offline);
}

// No node is called gone. A required target that does not exist can never be met, while an
// optional one is passed over, here in its service form.
TEST(Settle, MissingRequiredTargetKeepsDependentOffline) {
  auto states = settle_states({node("d", true, {on("REQUIRE_ALL", {"qor:/gone:default"})}),
                               node("e", true, {on("OPTIONAL_ALL", {"qor:/gone"})})});
  EXPECT_EQ(of(states, "d"), State::Offline);
  EXPECT_EQ(of(states, "e"), State::Online);
}

TEST(Settle, MutualExclusionTerminates) {
  // Each excludes the other: the bounded passes stop whatever they decide.
  auto states = settle_states({node("a", true, {on("EXCLUDE_ALL", {"qor:/b:default"})}),
                               node("b", true, {on("EXCLUDE_ALL", {"qor:/a:default"})})});
  // Only the count is checked: both instances must receive some state, but which one, if either,
  // gets to run is left open.
  EXPECT_EQ(states.size(), 2u);
}

TEST(StateNames, RoundTrip) {
  for (auto state : {State::None, State::Uninit, State::Maint, State::Offline, State::Disabled,
                     State::Online, State::Degraded, State::Legacy})
    EXPECT_EQ(state_from_name(state_name(state)), state);
  // An unknown name gives None, the same result as None's own name, so a caller cannot tell the
  // two apart by the result.
  EXPECT_EQ(state_from_name("BOGUS"), State::None);
}

}  // namespace
}  // namespace qormgr
