// qoradm explain: every instance that is not online, with what holds it
// back, followed through its dependencies to the root cause.
#include "commands.hpp"
#include "dependencies.hpp"
#include "errors.hpp"
#include "fanout.hpp"
#include "names.hpp"

namespace qoradm {

namespace {

// One node of a tree: `causes` holds what keeps this object back, and a node without any is a root
// cause. explain() fills it by position (fmri, state, via, reason, causes), so new fields belong
// at the end, with a default.
struct Cause {
  std::string fmri;
  std::optional<qor_QORState_t> state;
  std::string via;  // the dependency that leads here: "network (require_all)"
  std::string reason;
  std::vector<Cause> causes;
  const char *missing = "absent";       // the state shown without one
  std::vector<std::string> recent_log;  // of a degraded instance or one in maintenance
};

// What a degraded instance, or one in maintenance, logged last says why.
void read_recent_logs(Session &session, Cause &cause) {
  // An empty optional equals neither state, so targets without a state are passed over.
  if (cause.state == SQORS_DEGRADED || cause.state == SQORS_MAINT) {
    // A service can carry one of these states too, taken from its best instance, but only an
    // instance has its log read here; the service's instances are reached as children.
    auto target = parse_target(cause.fmri);
    if (target.is_instance())
      cause.recent_log = recent_log(session.open(target).get(), kRecentLogLines, shown(cause.fmri));
  }
  for (auto &child : cause.causes) read_recent_logs(session, child);
}

std::string own_reason(const Node &node) {
  return state_reason(node.state, node.aux.value_or(""));
}

// Walks depth first from `fmri` to whatever holds it back. `path` holds the objects between the
// starting instance and this one, each inserted before the descent and erased after it. It
// therefore catches cycles only: if A needs B and C, and both need D, D is explained under each.
Cause explain(const Graph &graph, const std::string &fmri, std::set<std::string> &path) {
  Cause cause{fmri, graph.target_state(fmri), {}, {}, {}};
  // Ends the recursion: if A waits for B and B for A, the second A becomes a leaf with this
  // reason.
  if (path.count(fmri) != 0) {
    cause.reason = "depends on itself (a cycle)";
    return cause;
  }
  // No node means either a service or a target that was not listed; the state tells them apart, as
  // only a service has one without having a node.
  const Node *node = graph.find(fmri);
  if (node == nullptr) {
    if (!cause.state) {
      // Over a daemon a target the caller may not read is not listed, and
      // whether it exists is not theirs to know.
      cause.missing = graph.missing_text();
      cause.reason = graph.complete() ? "does not exist" : "not found, or not readable by you";
      return cause;
    }
    // A service: as good as its best instance, so every one of them counts.
    cause.reason = "no instance is running";
    path.insert(fmri);
    // service_of() returns a service's own name unchanged, so `name != fmri` keeps the object from
    // being taken for its own instance.
    for (const auto &[name, instance] : graph.nodes())
      if (service_of(name) == fmri && name != fmri)
        cause.causes.push_back(explain(graph, name, path));
    path.erase(fmri);
    return cause;
  }
  // Only an offline instance is followed through its dependencies. In any other state its own
  // state and aux text are the explanation, and the branch ends here.
  if (node->state != SQORS_OFFLINE) {
    cause.reason = own_reason(*node);
    return cause;
  }
  path.insert(fmri);
  std::vector<std::string> unmet;
  for (const auto &requirement : node->requirements) {
    auto blocking = graph.blocking(requirement);
    if (blocking.empty()) continue;
    std::string via = requirement.name + " (" + grouping_text(requirement.grouping) + ")";
    unmet.push_back(requirement.name);
    for (const auto &target : blocking) {
      Cause child;
      // Here the trouble is that the target runs, so asking why it is not online would make no
      // sense; it becomes a leaf without recursion.
      if (requirement.grouping == SDG_EXCLUDE_ALL) {
        child = {target, graph.target_state(target), {}, "running, and excluded", {}};
      } else {
        child = explain(graph, target, path);
      }
      // Set by the parent because the same object may be reached through different dependencies.
      child.via = via;
      cause.causes.push_back(std::move(child));
    }
  }
  path.erase(fmri);
  std::string list;
  for (const auto &name : unmet) list += (list.empty() ? "" : ", ") + name;
  // Two unmet requirements read "waiting for network, storage". With none unmet the instance has
  // no children and counts as its own root cause.
  cause.reason = unmet.empty() ? node->aux.value_or("offline") : "waiting for " + list;
  return cause;
}

// Collects the leaves, one per FMRI: a D reached through both B and C is listed once, with the
// reason found first. The pointers lead into the tree, which must stay in place while they are
// used.
void roots(const Cause &cause, std::vector<const Cause *> &out) {
  if (cause.causes.empty()) {
    for (const Cause *seen : out)
      if (seen->fmri == cause.fmri) return;
    out.push_back(&cause);
    return;
  }
  for (const auto &child : cause.causes) roots(child, out);
}

// Two spaces per level, and four more for log lines: at depth 2 the cause starts after 4 spaces
// and its log after 8.
void print(std::ostream &out, const Cause &cause, int depth) {
  std::string line(2 * static_cast<std::size_t>(depth), ' ');
  if (!cause.via.empty()) line += cause.via + " -> ";
  line += cause.fmri + ": " + (cause.state ? state_text(*cause.state) : cause.missing) + ", " +
          cause.reason;
  out << printable(line) << '\n';
  for (const auto &logged : cause.recent_log)
    out << std::string(2 * static_cast<std::size_t>(depth) + 4, ' ') << printable("log: " + logged)
        << '\n';
  for (const auto &child : cause.causes) print(out, child, depth + 1);
}

void write(JsonWriter &out, const Cause &cause) {
  out.object()
      .field("fmri", cause.fmri)
      .field("state", cause.state ? state_text(*cause.state) : nullptr)
      .field("dependency", cause.via.empty() ? nullptr : cause.via.c_str())
      .field("reason", cause.reason)
      .field("recent_log", cause.recent_log)
      .key("causes")
      .array();
  for (const auto &child : cause.causes) write(out, child);
  out.end().end();
}

}  // namespace

int explain_command(Session &session, const Style &style, const Objects &objects) {
  std::set<std::string> wanted;
  int status = 0;
  if (!objects.arguments.empty()) {
    for (const auto &entry :
         select_targets(session, objects.arguments, objects.regex, Scope::Instances)) {
      if (entry.target) {
        wanted.insert(entry.target->fmri());
      } else {
        // A bad argument is reported and the rest are still explained; with several, the last
        // one's status is returned.
        report(*entry.error, style.json, style.err());
        status = entry.error->status;
      }
    }
  }
  // Patterns that match nothing explain nothing (they were reported).
  const bool every = objects.arguments.empty();
  auto graph = Graph::load(session);
  std::vector<Cause> down;
  for (const auto &[fmri, node] : graph.nodes()) {
    if (!every && wanted.count(fmri) == 0) continue;
    if (node.state == SQORS_ONLINE) continue;
    std::set<std::string> path;
    down.push_back(explain(graph, fmri, path));
  }
  // Runs once `down` is complete: each call changes only its own element, and the vector must not
  // grow meanwhile.
  for_each_concurrently(down.size(), [&](std::size_t k) { read_recent_logs(session, down[k]); });
  if (style.json) {
    JsonWriter out(style.out());
    out.array();
    for (const auto &cause : down) {
      std::vector<const Cause *> root;
      roots(cause, root);
      out.object().field("fmri", cause.fmri).key("explanation");
      write(out, cause);
      out.key("root_causes").array();
      for (const Cause *leaf : root) out.value(leaf->fmri);
      out.end().end();
    }
    out.end();
    return status;
  }
  if (down.empty() && status == 0) style.out() << "Every instance asked about is online.\n";
  for (std::size_t k = 0; k < down.size(); ++k) {
    if (k > 0) style.out() << '\n';
    print(style.out(), down[k], 0);
    std::vector<const Cause *> root;
    roots(down[k], root);
    // roots() stores addresses, not copies, so this comparison finds an instance that is its own
    // sole root cause, whose line would only be repeated. JSON lists it even then.
    if (root.size() == 1 && root.front() == &down[k]) continue;
    for (const Cause *leaf : root)
      style.out() << printable("  root cause: " + leaf->fmri + ": " + leaf->reason) << '\n';
  }
  return status;
}

void declare_explain(CLI::App &parent, Invocation &chosen) {
  auto *command = parent.add_subcommand(
      "explain", "Why instances are not online, followed through dependencies to the cause");
  auto objects = std::make_shared<Objects>();
  add_objects(*command, *objects, "PATTERN", "Instances to explain (default: all)", false);
  on_parsed(
      *command, chosen,
      [objects](Session &s, const Style &st) { return explain_command(s, st, *objects); }, true);
}

}  // namespace qoradm
