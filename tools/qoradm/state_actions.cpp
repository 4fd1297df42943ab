// qoradm enable, disable, restart, refresh, clear, mark, delete, revert: on
// every object named, concurrently, one line each.
#include <map>

#include "commands.hpp"
#include "errors.hpp"
#include "fanout.hpp"
#include "names.hpp"

namespace qoradm {

namespace {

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

}  // namespace

const char *verb_name(Verb verb) {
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
  const char *name = verb_name(verb);
  Work work = [&](const Target &target) {
    auto handle = session.open(target);
    check(perform(verb, handle.get(), request.temporary ? B_TRUE : B_FALSE, request.immediate),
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

}  // namespace qoradm
