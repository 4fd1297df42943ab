// qoradm enable, disable, restart, refresh, clear, mark, delete, revert: on
// every object named, concurrently, one line each.
#include <unistd.h>

#include <iostream>
#include <map>
#include <set>

#include "commands.hpp"
#include "dependencies.hpp"
#include "errors.hpp"
#include "fanout.hpp"
#include "names.hpp"

namespace qoradm {

namespace {

// `temporary` affects enable, disable and mark, and `immediate` affects mark; the other verbs
// ignore both. The switch has no default, so a compiler can warn when a new verb is not handled,
// and a value outside the enum ends in the mismatch status below.
qor::Status perform(Verb verb, zc_instance_t *handle, boolean_t temporary, bool immediate) {
  switch (verb) {
    case Verb::Enable:
      return qor::call(qor_Instance_enable, handle, temporary);
    case Verb::Disable:
      return qor::call(qor_Instance_disable, handle, temporary);
    case Verb::Restart:
      return qor::call(qor_Instance_restart, handle);
    case Verb::Refresh:
      return qor::call(qor_Instance_refresh, handle);
    case Verb::Clear:
      return qor::call(qor_Instance_clear, handle);
    case Verb::Mark:
      return qor::call(qor_Instance_maintain, handle, immediate ? B_TRUE : B_FALSE, temporary);
    case Verb::Delete:
      return qor::call(qor_Entity_delete, handle);
    case Verb::Revert:
      return qor::call(qor_Entity_deleteCust, handle);
  }
  return qor::Status(ZCE_CLIENT_MISMATCH);
}

// Disabling or deleting what enabled instances require takes them offline:
// name them, and go on only with --force or the user's yes on a terminal.
void confirm_dependents(Session &session, const Style &style, Verb verb,
                        const std::vector<Selected> &selected) {
  // A set, so an object selected twice is named once. Entries without a target are skipped, and if
  // none is left there is nothing to ask about.
  std::set<std::string> down;
  for (const auto &entry : selected)
    if (entry.target) down.insert(entry.target->fmri());
  if (down.empty()) return;
  // The whole selection is passed at once, so the graph judges the combined effect and not each
  // object alone.
  auto broken = Graph::load(session).broken_by(down);
  if (broken.empty()) return;
  std::string names;
  // At most ten names are listed: with 12 dependents the text has ten names followed by "and 2
  // more".
  for (std::size_t k = 0; k < broken.size() && k < 10; ++k)
    names += (k == 0 ? "" : ", ") + broken[k];
  if (broken.size() > 10) names += " and " + std::to_string(broken.size() - 10) + " more";
  std::string subjects;
  for (const auto &fmri : down) subjects += (subjects.empty() ? "" : ", ") + fmri;
  std::string message = std::string(verb == Verb::Delete ? "deleting " : "disabling ") +
                        shown(subjects, kMessageLimit) +
                        " would take down what requires it: " + shown(names, kMessageLimit);
  // A question needs both permission from the style and a terminal on standard input; a script
  // gets the error at the end instead of waiting for an answer.
  if (style.can_ask && isatty(STDIN_FILENO) == 1) {
    style.err() << "qoradm: " << printable(message) << "\n"
                << (verb == Verb::Delete ? "Delete" : "Disable") << " anyway? [y/N] " << std::flush;
    std::string answer;
    // At end of input the answer stays empty, which counts as no.
    std::getline(std::cin, answer);
    if (answer == "y" || answer == "Y" || answer == "yes") return;
    fail(kExitFailed, std::string("nothing done: ") + verb_name(verb) + " not confirmed");
  }
  fail(kExitFailed, message + "; use --force to " + verb_name(verb) + " anyway");
}

}  // namespace

const char *verb_name(Verb verb) {
  // A new verb needs an entry here, because at() throws for one that is missing.
  static const std::map<Verb, const char *> names = {
      {Verb::Enable, "enable"},   {Verb::Disable, "disable"}, {Verb::Restart, "restart"},
      {Verb::Refresh, "refresh"}, {Verb::Clear, "clear"},     {Verb::Mark, "mark"},
      {Verb::Delete, "delete"},   {Verb::Revert, "revert"}};
  return names.at(verb);
}

int action_command(Session &session, const Style &style, Verb verb, const ActionRequest &request) {
  const bool entities = verb == Verb::Delete || verb == Verb::Revert;
  auto selected = select_targets(session, request.objects.arguments, request.objects.regex,
                                 entities ? Scope::Entities : Scope::Instances);
  if ((verb == Verb::Disable || verb == Verb::Delete) && !request.force)
    confirm_dependents(session, style, verb, selected);
  const char *name = verb_name(verb);
  Work work = [&](const Target &target) {
    auto handle = session.open(target);
    check_change(
        perform(verb, handle.get(), request.temporary ? B_TRUE : B_FALSE, request.immediate),
        shown(target.fmri()) + ": " + name);
    Outcome outcome;
    outcome.text = target.fmri() + ": " + name + " done";
    if (target.is_instance() && verb != Verb::Delete) {
      auto [now, state_status] = qor::state(handle.get());
      check(state_status, shown(target.fmri()));
      outcome.state = state_text(now);
      outcome.text += std::string(", now ") + state_text(now);
    }
    outcome.text = printable(outcome.text) + "\n";
    return outcome;
  };
  return run_each(style, selected, work, {request.objects.single(), false, name});
}

void declare_state_actions(CLI::App &parent, Invocation &chosen) {
  struct VerbCommand {
    const char *name;
    const char *help;
    Verb verb;
    bool has_temporary;
  };
  static const VerbCommand verbs[] = {
      {"enable", "Enable instances", Verb::Enable, true},
      {"disable", "Disable instances", Verb::Disable, true},
      {"restart", "Restart running instances", Verb::Restart, false},
      {"refresh", "Reload instances' configuration (takes the running snapshot)", Verb::Refresh,
       false},
      {"clear", "Clear the maintenance or degraded state", Verb::Clear, false},
      {"mark", "Put instances into maintenance", Verb::Mark, true},
      {"delete", "Delete services (with their instances) or instances", Verb::Delete, false},
      {"revert", "Remove every administrative customisation of services or instances", Verb::Revert,
       false}};
  for (const auto &entry : verbs) {
    auto *command = parent.add_subcommand(entry.name, entry.help);
    auto request = std::make_shared<ActionRequest>();
    add_objects(*command, request->objects, "FMRI", "FMRIs or patterns", true);
    if (entry.has_temporary)
      command->add_flag("-t,--temporary", request->temporary,
                        "Override the stored setting without changing it");
    if (entry.verb == Verb::Disable || entry.verb == Verb::Delete)
      command->add_flag("-f,--force", request->force,
                        "Even when enabled instances require it (they go offline)");
    if (entry.verb == Verb::Mark)
      command->add_flag("--immediate", request->immediate, "Without waiting for a clean stop");
    on_parsed(*command, chosen, [verb = entry.verb, request](Session &s, const Style &st) {
      return action_command(s, st, verb, *request);
    });
  }
}

}  // namespace qoradm
