// The instance state machine: which state each instance settles in, given
// what the administrator asked for and the states of its dependencies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qormgr {

// Instance states by their wire names (the QORState members, in order).
enum class State { None, Uninit, Maint, Offline, Disabled, Online, Degraded, Legacy };
std::string_view state_name(State state);
State state_from_name(std::string_view name);  // None for an unknown name

struct DependencyRule {
  std::string name;
  std::string grouping;              // REQUIRE_ALL, REQUIRE_ANY, EXCLUDE_ALL, OPTIONAL_ALL
  std::string restart_on;            // ERROR, RESTART, REFRESH, NONE
  std::vector<std::string> targets;  // identity strings
};

struct InstanceNode {
  std::string service;
  std::string instance;
  bool enabled = false;   // effective: the temporary override if any, else the stored flag
  bool maint = false;     // held in maintenance by the administrator
  bool degraded = false;  // running with reduced function
  State state = State::Uninit;
  // A supervised instance: what its processes show (Online, Degraded,
  // Offline while starting or waiting, Maint after failures), which stands
  // in for Online once it is enabled and its dependencies are met.
  std::optional<State> process;
  std::vector<DependencyRule> dependencies;  // the service's and the instance's own
};

// Identity string -> settled state, for every node. Dependency targets name
// an instance or a service (a service counts as online when one of its
// instances is). Unknown targets count as absent. `fixed` holds the states
// of instances outside `nodes` that some of them depend on and that keep
// theirs (what a change to `nodes` cannot reach).
std::map<std::string, State> settle_states(const std::vector<InstanceNode> &nodes,
                                           std::map<std::string, State> fixed = {});

// Whether one dependency is met given the states of all instances.
bool dependency_met(const DependencyRule &dependency, const std::map<std::string, State> &states);

// Auxiliary state reported beside a settled state (empty: none).
std::string aux_state_for(State state, bool maint);

}  // namespace qormgr
