#include "states.hpp"

#include <array>
#include <optional>
#include <utility>

#include "values.hpp"

namespace qormgr {
namespace {

constexpr std::array<std::string_view, 8> kStateNames = {
    "NONE", "UNINIT", "MAINT", "OFFLINE", "DISABLED", "ONLINE", "DEGRADED", "LEGACY"};

bool running(State state) {
  return state == State::Online || state == State::Degraded;
}

// Folds the states of everything a target names into one: a service is as
// good as its best instance; nullopt when the target does not exist.
std::optional<State> target_state(const std::string &target,
                                  const std::map<std::string, State> &states) {
  auto exact = states.find(target);
  if (exact != states.end()) return exact->second;
  auto parts = parse_fmri(target);
  if (!parts || !parts->instance.empty()) return std::nullopt;
  std::optional<State> best;
  const std::string prefix = target + ":";
  for (auto it = states.lower_bound(prefix); it != states.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (running(it->second)) return State::Online;
    if (!best || it->second == State::Offline) best = it->second;
  }
  return best;
}

}  // namespace

std::string_view state_name(State state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

State state_from_name(std::string_view name) {
  for (std::size_t k = 0; k < kStateNames.size(); ++k)
    if (kStateNames[k] == name) return static_cast<State>(k);
  return State::None;
}

bool dependency_met(const DependencyRule &dependency, const std::map<std::string, State> &states) {
  const auto &grouping = dependency.grouping;
  if (grouping == "REQUIRE_ANY") {
    if (dependency.targets.empty()) return true;
    for (const auto &target : dependency.targets) {
      auto state = target_state(target, states);
      if (state && running(*state)) return true;
    }
    return false;
  }
  for (const auto &target : dependency.targets) {
    auto state = target_state(target, states);
    if (grouping == "EXCLUDE_ALL") {
      if (state && running(*state)) return false;
    } else if (grouping == "OPTIONAL_ALL") {
      // Only a target that is on its way up is waited for.
      if (state && (*state == State::Offline || *state == State::Uninit)) return false;
    } else if (!state || !running(*state)) {
      return false;  // REQUIRE_ALL, and anything unknown is treated as strictly
    }
  }
  return true;
}

std::map<std::string, State> settle_states(const std::vector<InstanceNode> &nodes,
                                           std::map<std::string, State> fixed) {
  auto states = std::move(fixed);
  for (const auto &node : nodes) states[instance_fmri(node.service, node.instance)] = node.state;
  // Every pass can only settle what the previous one decided; a chain of n
  // instances needs n passes. The bound stops exclusion cycles from flapping.
  for (std::size_t pass = 0; pass <= nodes.size(); ++pass) {
    bool changed = false;
    for (const auto &node : nodes) {
      State next;
      if (node.maint) {
        next = State::Maint;
      } else if (!node.enabled) {
        next = State::Disabled;
      } else if (node.process == State::Maint) {
        next = State::Maint;  // its processes failed
      } else {
        bool met = true;
        for (const auto &dependency : node.dependencies)
          met = met && dependency_met(dependency, states);
        State up = node.process ? *node.process : node.degraded ? State::Degraded : State::Online;
        next = met ? up : State::Offline;
      }
      auto &slot = states[instance_fmri(node.service, node.instance)];
      if (slot != next) {
        slot = next;
        changed = true;
      }
    }
    if (!changed) break;
  }
  return states;
}

std::string aux_state_for(State state, bool maint) {
  if (state == State::Maint) return maint ? "administrative_request" : "fault";
  if (state == State::Offline) return "dependencies_unsatisfied";
  return {};
}

}  // namespace qormgr
