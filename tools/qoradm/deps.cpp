// qoradm deps: what an object depends on and whether each dependency is
// met; with --reverse, what depends on it.
#include <iostream>

#include "commands.hpp"
#include "dependencies.hpp"
#include "errors.hpp"
#include "names.hpp"

namespace qoradm {

namespace {

const char *state_or_missing(const Graph &graph, const std::optional<qor_QORState_t> &state) {
  return state ? state_text(*state) : graph.missing_text();
}

// An instance's list comes from its node, the service's requirements first and then its own; a
// service's list holds just the ones it states for all its instances. An empty list is a valid
// answer: JSON gives an empty array, and the table gets no rows.
void forward(const Style &style, const Graph &graph, const Target &target) {
  std::vector<Requirement> requirements;
  if (target.is_instance()) {
    // deps_command opened the target before the graph was read, but the two are separate reads: an
    // instance deleted in between has no node here, so null must be handled.
    const Node *node = graph.find(target.fmri());
    if (node == nullptr) fail(kExitFailed, shown(target.fmri()) + ": no such instance");
    requirements = node->requirements;
  } else {
    const auto *stated = graph.service_requirements(target.fmri());
    if (stated != nullptr) requirements = *stated;
  }
  if (style.json) {
    JsonWriter out(style.out());
    out.array();
    for (const auto &requirement : requirements) {
      out.object()
          .field("name", requirement.name)
          .field("grouping", grouping_text(requirement.grouping))
          .field("restart_on", restart_text(requirement.restart_on))
          .field("from", requirement.inherited ? "service" : "instance")
          .field("satisfied", graph.met(requirement))
          .key("targets")
          .array();
      for (const auto &fmri : requirement.targets) {
        auto state = graph.target_state(fmri);
        // JSON has null for a target without a state, whether it is absent or merely not readable;
        // the table tells the two apart through missing_text().
        out.object().field("fmri", fmri).field("state", state ? state_text(*state) : nullptr).end();
      }
      // The first end() closes the targets array, the second the requirement's object.
      out.end().end();
    }
    out.end();
    return;
  }
  Table table({"DEPENDENCY", "GROUPING", "RESTART_ON", "FROM", "SATISFIED", "TARGET", "STATE"});
  // One row per target: a requirement with three targets fills three rows that repeat the same
  // SATISFIED, which judges the requirement as a whole and not the target in that row. A
  // requirement without targets gets no row, though JSON still lists it.
  for (const auto &requirement : requirements)
    for (const auto &fmri : requirement.targets)
      table.add({requirement.name, grouping_text(requirement.grouping),
                 restart_text(requirement.restart_on),
                 requirement.inherited ? "service" : "instance",
                 graph.met(requirement) ? "yes" : "no", fmri,
                 state_or_missing(graph, graph.target_state(fmri))});
  table.print(style.out(), style, 6);
}

void reverse(const Style &style, const Graph &graph, const Target &target) {
  // The dependents hold bare pointers to nodes and requirements, so the graph must outlive this
  // list; deps_command keeps it in a local until the output is written.
  auto dependents = graph.dependents(target.fmri());
  if (style.json) {
    JsonWriter out(style.out());
    out.array();
    for (const auto &dependent : dependents)
      out.object()
          .field("fmri", dependent.node->fmri)
          .field("state", state_text(dependent.node->state))
          .field("dependency", dependent.requirement->name)
          .field("grouping", grouping_text(dependent.requirement->grouping))
          .field("restart_on", restart_text(dependent.requirement->restart_on))
          .end();
    out.end();
    return;
  }
  Table table({"STATE", "DEPENDENT", "DEPENDENCY", "GROUPING", "RESTART_ON"});
  for (const auto &dependent : dependents)
    table.add({state_text(dependent.node->state), dependent.node->fmri, dependent.requirement->name,
               grouping_text(dependent.requirement->grouping),
               restart_text(dependent.requirement->restart_on)});
  table.print(style.out(), style, 0);
}

}  // namespace

void deps_command(Session &session, const Style &style, const Target &target, bool reversed) {
  session.open(target);  // says which of service and instance is missing
  // Loading comes after open(), so a mistyped name fails before every instance is read.
  auto graph = Graph::load(session);
  if (reversed)
    reverse(style, graph, target);
  else
    forward(style, graph, target);
}

void declare_deps(CLI::App &parent, Invocation &chosen) {
  auto *command = parent.add_subcommand("deps", "What a service or instance depends on");
  struct Request {
    std::string fmri;
    bool reversed = false;
  };
  // The options are bound to these fields by reference and the callback runs after this function
  // has returned, so the request is shared with the lambda to keep it alive.
  auto request = std::make_shared<Request>();
  command->add_option("FMRI", request->fmri)->required();
  command->add_flag("-r,--reverse", request->reversed, "What depends on it instead");
  on_parsed(*command, chosen, succeeds([request](Session &s, const Style &st) {
    deps_command(s, st, parse_target(request->fmri), request->reversed);
  }),
            true);
}

}  // namespace qoradm
