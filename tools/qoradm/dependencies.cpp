/*
 * Takes a picture of the instances and their dependencies, then answers questions from it without
 * asking the session again. Graph::load fills two maps, one of nodes by instance FMRI and one of
 * requirements by service. target_state reduces a target to one state, met applies the grouping's
 * rule to those states, and blocking and broken_by build on met. A `down` set holds FMRIs to be
 * treated as disabled, which lets a stop be tried out without changing the graph.
 */
#include "dependencies.hpp"

#include <algorithm>

#include "errors.hpp"
#include "fanout.hpp"
#include "output.hpp"

namespace qoradm {

namespace {

std::vector<Requirement> requirements_of(zc_instance_t *handle, bool inherited,
                                         const std::string &what) {
  qor::DependencyArray deps;
  check(qor::call(qor_Entity_get_dependencies, handle, deps.out(), deps.out_count()), what);
  std::vector<Requirement> out;
  for (const auto &dep : deps)
    out.push_back({dep.sd_name ? dep.sd_name : "", dep.sd_grouping, dep.sd_restartOn,
                   string_list(dep.sd_target, dep.sd_target_count), inherited});
  return out;
}

// A service FMRI also matches its instances: "qor:/a" matches target "qor:/a:x" but not
// "qor:/ab:x", because the colon is compared too. An instance FMRI matches only itself.
bool names(const std::string &target, const std::string &fmri) {
  return target == fmri || (fmri.find(':', 5) == std::string::npos &&
                            target.compare(0, fmri.size() + 1, fmri + ":") == 0);
}

}  // namespace

bool is_running(qor_QORState_t state) {
  return state == SQORS_ONLINE || state == SQORS_DEGRADED;
}

std::string service_of(const std::string &fmri) {
  // Starting at 5 skips the scheme's own colon: "qor:/a:x" becomes "qor:/a", and a service FMRI
  // comes back unchanged.
  auto colon = fmri.find(':', 5);  // after "qor:/"
  return colon == std::string::npos ? fmri : fmri.substr(0, colon);
}

Graph Graph::load(Session &session) {
  Graph graph;
  graph.complete_ = session.embedded();
  auto master = session.master();
  auto [all, status] = qor::master_instances(master.get());
  check(status, "instances");
  std::vector<Node> nodes;
  for (const auto &entry : all) {
    Node node;
    node.fmri = entry.ssi_fmri ? entry.ssi_fmri : "";
    node.state = entry.ssi_state;
    nodes.push_back(std::move(node));
  }
  std::vector<std::string> services;
  for (const auto &node : nodes) services.push_back(service_of(node.fmri));
  std::sort(services.begin(), services.end());
  services.erase(std::unique(services.begin(), services.end()), services.end());
  std::vector<std::vector<Requirement>> service_requirements(services.size());
  std::vector<bool> gone(nodes.size(), false);
  // Services first and instances after: one pass over both, side by side.
  for_each_concurrently(services.size() + nodes.size(), [&](std::size_t k) {
    // With 3 services, k = 2 is the last service and k = 5 is nodes[2].
    if (k < services.size()) {
      auto handle = session.open(parse_target(services[k]));
      service_requirements[k] = requirements_of(handle.get(), true, shown(services[k]));
      return;
    }
    Node &node = nodes[k - services.size()];
    auto view = session.view(parse_target(node.fmri));
    if (!view) {
      gone[k - services.size()] = true;  // deleted meanwhile
      return;
    }
    node.state = view->state;
    node.aux = view->aux;
    node.enabled = view->enabled;
    auto &handle = view->handle;
    node.requirements = requirements_of(handle.get(), false, shown(node.fmri));
  });
  for (std::size_t k = 0; k < services.size(); ++k)
    graph.services_[services[k]] = std::move(service_requirements[k]);
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    if (gone[k]) continue;
    Node &node = nodes[k];
    auto own = std::move(node.requirements);
    // Copied rather than moved, since several instances may share a service. Inherited
    // requirements come first, the instance's own after them.
    node.requirements = graph.services_[service_of(node.fmri)];
    node.requirements.insert(node.requirements.end(), own.begin(), own.end());
    graph.nodes_[node.fmri] = std::move(node);
  }
  return graph;
}

const Node *Graph::find(const std::string &fmri) const {
  auto found = nodes_.find(fmri);
  return found == nodes_.end() ? nullptr : &found->second;
}

const std::vector<Requirement> *Graph::service_requirements(const std::string &service) const {
  auto found = services_.find(service);
  return found == services_.end() ? nullptr : &found->second;
}

// Empty when the graph knows nothing of the target. An instance counts as down when either it or
// its service is in `down`.
std::optional<qor_QORState_t> Graph::target_state(const std::string &target,
                                                  const std::set<std::string> &down) const {
  auto state_of = [&](const Node &node) {
    bool gone = down.count(node.fmri) != 0 || down.count(service_of(node.fmri)) != 0;
    return gone ? SQORS_DISABLED : node.state;
  };
  if (const Node *node = find(target)) return state_of(*node);
  // Only an unknown instance or a service that is itself down gets here; the scan below is for
  // services.
  if (target.find(':', 5) != std::string::npos || down.count(target) != 0)
    return down.count(target) != 0 ? std::optional(SQORS_DISABLED) : std::nullopt;
  // A service is as good as its best instance.
  std::optional<qor_QORState_t> best;
  const std::string prefix = target + ":";
  // Keys are sorted, so the instances of one service lie together and the first key without the
  // prefix ends the scan.
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    auto state = state_of(it->second);
    if (is_running(state)) return SQORS_ONLINE;
    // Offline outranks the other states that are not running: maintenance and offline together
    // give offline, which an optional dependency waits for.
    if (!best || state == SQORS_OFFLINE) best = state;
  }
  return best;
}

bool Graph::met(const Requirement &requirement, const std::set<std::string> &down) const {
  if (requirement.grouping == SDG_REQUIRE_ANY) {
    // any_of is false for an empty list, which would leave a requirement without targets unmet for
    // good; all_of below is already true for one.
    if (requirement.targets.empty()) return true;
    return std::any_of(requirement.targets.begin(), requirement.targets.end(), [&](auto &target) {
      auto state = target_state(target, down);
      return state && is_running(*state);
    });
  }
  return std::all_of(requirement.targets.begin(), requirement.targets.end(), [&](auto &target) {
    auto state = target_state(target, down);
    // A target without a state satisfies the exclude and optional groupings but fails the others.
    switch (requirement.grouping) {
      case SDG_EXCLUDE_ALL:
        return !state || !is_running(*state);
      case SDG_OPTIONAL_ALL:
        // Only a target on its way up is waited for.
        return !state || (*state != SQORS_OFFLINE && *state != SQORS_UNINIT);
      default:
        return state && is_running(*state);
    }
  });
}

std::vector<std::string> Graph::blocking(const Requirement &requirement) const {
  std::vector<std::string> out;
  // Needed for SDG_REQUIRE_ANY: with one target online and another disabled the requirement is
  // met, yet the loop would list the disabled one.
  if (met(requirement)) return out;
  for (const auto &target : requirement.targets) {
    auto state = target_state(target);
    bool blocks = requirement.grouping == SDG_EXCLUDE_ALL ? state && is_running(*state)
                  : requirement.grouping == SDG_OPTIONAL_ALL
                      ? state && (*state == SQORS_OFFLINE || *state == SQORS_UNINIT)
                      : !state || !is_running(*state);
    if (blocks) out.push_back(target);
  }
  return out;
}

// The result points into this graph's nodes and must not outlive them. Asking for an instance also
// finds those that depend on its service.
std::vector<Graph::Dependent> Graph::dependents(const std::string &fmri) const {
  std::vector<Dependent> out;
  for (const auto &[name, node] : nodes_)
    for (const auto &requirement : node.requirements)
      for (const auto &target : requirement.targets)
        if (names(target, fmri) || target == service_of(fmri)) {
          out.push_back({&node, &requirement});
          // Lists a requirement once even when several of its targets match.
          break;
        }
  return out;
}

std::vector<std::string> Graph::broken_by(const std::set<std::string> &down) const {
  std::vector<std::string> out;
  for (const auto &[name, node] : nodes_) {
    if (!node.enabled || down.count(name) != 0 || down.count(service_of(name)) != 0) continue;
    // Only a requirement that is met now and fails with `down` counts. If either of two online
    // targets will do, stopping one breaks nothing. The check goes one level deep: instances
    // broken here are not added to `down`.
    for (const auto &requirement : node.requirements)
      if (requirement.grouping != SDG_OPTIONAL_ALL && requirement.grouping != SDG_EXCLUDE_ALL &&
          met(requirement) && !met(requirement, down)) {
        out.push_back(name);
        break;
      }
  }
  return out;
}

}  // namespace qoradm
