// qoradm enable, disable, restart, refresh, clear, mark, delete, revert.
#include <iostream>
#include <map>
#include <optional>

#include "commands.hpp"
#include "errors.hpp"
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

void action_command(Session &session, const Style &style, Verb verb, const Target &target,
                    bool temporary, bool immediate) {
  static const std::map<Verb, const char *> names = {
      {Verb::Enable, "enable"},   {Verb::Disable, "disable"}, {Verb::Restart, "restart"},
      {Verb::Refresh, "refresh"}, {Verb::Clear, "clear"},     {Verb::Mark, "mark"},
      {Verb::Delete, "delete"},   {Verb::Revert, "revert"}};
  const char *name = names.at(verb);
  auto handle = verb == Verb::Delete || verb == Verb::Revert ? session.open(target)
                                                             : session.open_instance(target);
  check(perform(verb, handle.get(), temporary ? B_TRUE : B_FALSE, immediate),
        target.fmri() + ": " + name);
  std::optional<qor_QORState_t> state;
  if (target.is_instance() && verb != Verb::Delete) {
    auto [now, state_status] = qor::state(handle.get());
    check(state_status, target.fmri());
    state = now;
  }
  if (style.json) {
    JsonWriter out(std::cout);
    out.object().field("fmri", target.fmri()).field("action", name);
    if (state) out.field("state", state_text(*state));
    out.end();
    return;
  }
  std::cout << target.fmri() << ": " << name << " done";
  if (state) std::cout << ", now " << state_text(*state);
  std::cout << '\n';
}

}  // namespace qoradm
