// Dependency rules: whether a unit may start given the states of what it
// depends on, and whether a dependency's stop takes a running dependent
// down with it.
//
//   require_all   every target online (an unknown target is never online)
//   require_any   at least one target online (no targets: met)
//   optional_all  waits only for targets on their way up; disabled, held or
//                 failed targets are skipped
//   exclude_all   no target running or starting
//
// A running dependent is restarted when a dependency goes down for a cause
// its restart_on covers: error (a failure) < restart (also an administrator's
// restart) < refresh (also a refresh). A dependency disabled or put into
// maintenance by the administrator stops the dependents that require it
// (require_all, require_any left unmet), whatever their restart_on; they
// start again once it is back. An excluded target coming up stops the
// dependent.
#pragma once

#include <functional>
#include <string>

#include "unit.hpp"

namespace qormgr::sup {

struct TargetView {
  bool exists = false;
  bool running = false;    // online or degraded
  bool coming_up = false;  // wanted, not held, not running yet
  std::string state;       // words for explain: "disabled", "in maintenance (...)"
};
using TargetLookup = std::function<TargetView(const std::string &unit)>;

struct Verdict {
  bool met = true;
  std::string reason;  // when not met: "waiting for net: b is disabled"
};

Verdict evaluate(const Dependency &dependency, const TargetLookup &lookup);
Verdict evaluate_all(const std::vector<Dependency> &dependencies, const TargetLookup &lookup);

enum class Cause { Stop, Error, Restart, Refresh };
bool restart_covers(RestartOn restart_on, Cause cause);
const char *cause_name(Cause cause);

}  // namespace qormgr::sup
