/*
 * Turns the flat list of an instance's properties and its dependency rules into a supervisor
 * definition, nothing, or an error text. Properties of the run group are indexed by name in a
 * Reader, whose accessors convert the stored text and note a fault in its shared error field
 * instead of stopping. Conversion therefore runs on to the end, and the noted error is looked at
 * just before the definition would be returned.
 */
#include "run_definition.hpp"

#include <csignal>
#include <cstring>
#include <map>

#include "values.hpp"

namespace qormgr {
namespace {

// Holds pointers into the caller's property list, so it must not outlive that list. An absent
// property and one without values look the same to values() and text(): both come out empty.
struct Reader {
  std::map<std::string, const PropView *> props;
  std::string error;

  const PropView *find(const std::string &name) const {
    auto it = props.find(name);
    return it == props.end() ? nullptr : it->second;
  }
  std::vector<std::string> values(const std::string &name) const {
    auto *p = find(name);
    return p ? p->values : std::vector<std::string>{};
  }
  std::string text(const std::string &name) const {
    auto v = values(name);
    return v.empty() ? std::string() : v.front();
  }
  bool flag(const std::string &name) {
    auto v = text(name);
    if (v.empty() || v == "false") return false;
    if (v == "true") return true;
    fail(name, "'" + v + "' is not true or false");
    return false;
  }
  // An empty value leaves out as it was, which is how the definition's own defaults survive. Text
  // with a tail such as "10s" is refused because parsing stops at the "s"; a leading minus is
  // refused by hand because strtoull would accept it and wrap it round.
  template <typename T>
  void number(const std::string &name, T &out) {
    auto v = text(name);
    if (v.empty()) return;
    char *end = nullptr;
    unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    if (*end != 0 || v[0] == '-') return fail(name, "'" + v + "' is not a count");
    out = T(n);
  }
  // Fills both forms: the command from PREFIX_exec and, if given, the signal from PREFIX_signal.
  // Names match by exact case with or without the prefix, so "TERM" and "SIGTERM" give the same
  // number and "term" is an error.
  void signal_or_command(const std::string &prefix, sup::Action &action) {
    action.argv = values(prefix + "_exec");
    auto name = text(prefix + "_signal");
    if (name.empty()) return;
    for (int sig = 1; sig < NSIG; ++sig) {
      const char *abbrev = sigabbrev_np(sig);
      if (abbrev && (name == abbrev || name == std::string("SIG") + abbrev)) {
        action.signal = sig;
        return;
      }
    }
    fail(prefix + "_signal", "'" + name + "' is not a signal name");
  }
  // The first fault wins; later ones are dropped, so the order of the reads decides which one is
  // reported.
  void fail(const std::string &name, const std::string &why) {
    if (error.empty()) error = std::string(kRunGroup) + "/" + name + ": " + why;
  }
};

std::optional<sup::Grouping> grouping(const std::string &name) {
  if (name == "REQUIRE_ALL") return sup::Grouping::RequireAll;
  if (name == "REQUIRE_ANY") return sup::Grouping::RequireAny;
  if (name == "OPTIONAL_ALL") return sup::Grouping::OptionalAll;
  if (name == "EXCLUDE_ALL") return sup::Grouping::ExcludeAll;
  return std::nullopt;
}

std::optional<sup::RestartOn> restart_on(const std::string &name) {
  if (name == "NONE") return sup::RestartOn::None;
  if (name == "ERROR") return sup::RestartOn::Error;
  if (name == "RESTART") return sup::RestartOn::Restart;
  if (name == "REFRESH") return sup::RestartOn::Refresh;
  return std::nullopt;
}

}  // namespace

RunDefinition run_definition(
    const std::string &unit, const std::vector<PropView> &properties,
    const std::vector<DependencyRule> &dependencies,
    const std::function<std::vector<std::string>(const std::string &service)> &instances_of) {
  Reader r;
  for (const auto &p : properties)
    if (p.pg == kRunGroup) r.props[p.name] = &p;
  // Without a command the other keys are not even checked, so a faulty "kind" alone is no error.
  if (r.values("exec").empty()) return std::monostate{};

  sup::Definition d;
  d.name = unit;
  d.start.argv = r.values("exec");
  d.start.shell = r.flag("shell");
  auto kind = r.text("kind");
  if (kind.empty() || kind == "long-running")
    d.kind = sup::Kind::LongRunning;
  else if (kind == "one-shot")
    d.kind = sup::Kind::OneShot;
  else if (kind == "child")
    d.kind = sup::Kind::Child;
  else
    r.fail("kind", "'" + kind + "' is not long-running, one-shot or child");
  r.signal_or_command("stop", d.stop);
  r.signal_or_command("refresh", d.refresh);
  d.working_directory = r.text("working_directory");
  d.environment = r.values("environment");
  // The name must not be empty but the value may be: "A=" passes, "=x" and "A" do not.
  for (const auto &entry : d.environment)
    if (entry.find('=') == std::string::npos || entry[0] == '=')
      r.fail("environment", "'" + entry + "' is not NAME=value");
  d.user = r.text("user");
  d.group = r.text("group");
  d.notify = r.flag("notify");
  long long ms = 0;
  // Starts from the definition's present value, so a missing property writes the default back
  // unchanged.
  auto millis = [&](const char *name, sup::Millis &out) {
    ms = out.count();
    r.number(name, ms);
    out = sup::Millis(ms);
  };
  millis("start_timeout", d.start_timeout);
  millis("stop_timeout", d.stop_timeout);
  millis("restart_delay", d.restart_delay);
  millis("restart_delay_max", d.restart_delay_max);
  millis("restart_window", d.restart_window);
  r.number("restart_burst", d.restart_burst);
  r.number("log_limit", d.log_limit);
  r.number("log_keep", d.log_keep);

  for (const auto &rule : dependencies) {
    auto g = grouping(rule.grouping);
    auto ro = restart_on(rule.restart_on);
    if (!g || !ro) {
      // Set directly and not through fail(), which would put the run group's name before a fault
      // that lies in a dependency.
      r.error = r.error.empty() ? "dependency " + rule.name + ": unknown grouping or restart_on"
                                : r.error;
      continue;
    }
    // Each target becomes a list of units. A bare service becomes the list of its instances; an
    // instance, or text that does not parse as an identity, is kept as a list of one.
    sup::Dependency dependency{rule.name, *g, *ro, {}};
    for (const auto &target : rule.targets) {
      auto parts = parse_fmri(target);
      if (parts && parts->instance.empty())
        dependency.targets.push_back(instances_of(parts->service));  // any instance will do
      else
        dependency.targets.push_back({target});
    }
    d.dependencies.push_back(std::move(dependency));
  }
  if (!r.error.empty()) return r.error;
  return d;
}

}  // namespace qormgr
