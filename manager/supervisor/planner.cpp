#include "planner.hpp"

namespace qormgr::sup {
namespace {

// A target group counts as its best member.
TargetView fold(const std::vector<std::string> &members, const TargetLookup &lookup) {
  TargetView folded;
  for (const auto &member : members) {
    auto view = lookup(member);
    if (!view.exists) continue;
    if (!folded.exists) folded.state = member + " is " + view.state;
    folded.exists = true;
    if (view.running && !folded.running) folded.state = member + " is " + view.state;
    folded.running = folded.running || view.running;
    folded.coming_up = folded.coming_up || view.coming_up;
  }
  if (!folded.exists)
    folded.state = (members.empty() ? std::string("?") : members.front()) + " does not exist";
  return folded;
}

}  // namespace

Verdict evaluate(const Dependency &dependency, const TargetLookup &lookup) {
  auto unmet = [&dependency](const std::string &why) {
    return Verdict{false, "waiting for " + dependency.name + ": " + why};
  };
  switch (dependency.grouping) {
    case Grouping::RequireAll:
      for (const auto &target : dependency.targets) {
        auto view = fold(target, lookup);
        if (!view.running) return unmet(view.state);
      }
      return {};
    case Grouping::RequireAny: {
      if (dependency.targets.empty()) return {};
      std::string first;
      for (const auto &target : dependency.targets) {
        auto view = fold(target, lookup);
        if (view.running) return {};
        if (first.empty()) first = view.state;
      }
      return unmet(first);
    }
    case Grouping::OptionalAll:
      for (const auto &target : dependency.targets) {
        auto view = fold(target, lookup);
        if (!view.running && view.coming_up) return unmet(view.state);
      }
      return {};
    case Grouping::ExcludeAll:
      for (const auto &target : dependency.targets) {
        auto view = fold(target, lookup);
        if (view.running || view.coming_up)
          return Verdict{false, "excluded by " + dependency.name + ": " + view.state};
      }
      return {};
  }
  return {};
}

Verdict evaluate_all(const std::vector<Dependency> &dependencies, const TargetLookup &lookup) {
  for (const auto &dependency : dependencies) {
    auto verdict = evaluate(dependency, lookup);
    if (!verdict.met) return verdict;
  }
  return {};
}

bool restart_covers(RestartOn restart_on, Cause cause) {
  switch (cause) {
    case Cause::Stop:
      return false;
    case Cause::Error:
      return restart_on != RestartOn::None;
    case Cause::Restart:
      return restart_on == RestartOn::Restart || restart_on == RestartOn::Refresh;
    case Cause::Refresh:
      return restart_on == RestartOn::Refresh;
  }
  return false;
}

const char *cause_name(Cause cause) {
  switch (cause) {
    case Cause::Stop:
      return "stopped";
    case Cause::Error:
      return "failed";
    case Cause::Restart:
      return "restarted";
    case Cause::Refresh:
      return "refreshed";
  }
  return "?";
}

}  // namespace qormgr::sup
