// qoradm is-online and is-enabled: predicates for scripts, answered by the
// exit status (0 every instance named is, 1 one is not or does not exist),
// each instance's state on a line unless --quiet.
#include <iostream>

#include "commands.hpp"
#include "errors.hpp"
#include "names.hpp"

namespace qoradm {

namespace {

enum class Predicate { Online, Enabled };

// Filled in by the command-line parser and read when the command runs.
struct PredicateRequest {
  Objects objects;
  bool quiet = false;
};

// Starts from status 0 and lets any instance that fails the test set it to 1; the loop still goes
// on, so every instance is reported.
int predicate_command(Session &session, const Style &style, Predicate predicate,
                      const PredicateRequest &request) {
  auto selected =
      select_targets(session, request.objects.arguments, request.objects.regex, Scope::Instances);
  int status = 0;
  // Set only when JSON is wanted and output is not silenced; below, its presence selects the
  // output form.
  std::optional<JsonWriter> json;
  if (style.json && !request.quiet) json.emplace(style.out()).array();
  for (const auto &entry : selected) {
    // An entry without a target must carry an error. It is reported on the error stream and gets
    // no element in the JSON array.
    if (!entry.target) {
      if (!request.quiet) report(*entry.error, style.json, style.err());
      status = 1;
      continue;
    }
    auto view = session.view(*entry.target);
    // Without a view the instance does not exist, and neither predicate holds.
    const bool holds = view && (predicate == Predicate::Online
                                    ? view->state == SQORS_ONLINE || view->state == SQORS_DEGRADED
                                    : view->enabled);
    if (!holds) status = 1;
    if (request.quiet) continue;
    const std::string fmri = entry.target->fmri();
    const char *state = view ? state_text(view->state) : "absent";
    if (json) {
      json->object().field("fmri", fmri).field("state", state);
      // Left out for an absent instance, while the predicate's own field is written for it too, as
      // false.
      if (view) json->field("enabled", view->enabled);
      json->field(predicate == Predicate::Online ? "online" : "is_enabled", holds).end();
      continue;
    }
    std::string answer = predicate == Predicate::Online ? coloured_state(state, style)
                                                        : (!view           ? std::string("absent")
                                                           : view->enabled ? "enabled"
                                                                           : "disabled");
    style.out() << printable(fmri) << ": " << answer << '\n';
  }
  if (json) json->end();
  return status;
}

}  // namespace

void declare_predicates(CLI::App &parent, Invocation &chosen) {
  struct Entry {
    const char *name;
    const char *help;
    Predicate predicate;
  };
  static const Entry entries[] = {
      {"is-online", "Exit 0 when every instance named is online (or degraded, still running)",
       Predicate::Online},
      {"is-enabled", "Exit 0 when every instance named is enabled", Predicate::Enabled}};
  for (const auto &entry : entries) {
    auto *command = parent.add_subcommand(entry.name, entry.help);
    // One request per subcommand. The options write into it after this function has returned, so
    // the callback shares its ownership to keep it alive.
    auto request = std::make_shared<PredicateRequest>();
    add_objects(*command, request->objects, "FMRI", "FMRIs or patterns", true);
    command->add_flag("-q,--quiet", request->quiet, "Print nothing: the exit status answers");
    on_parsed(*command, chosen,
              [predicate = entry.predicate, request](Session &s, const Style &st) {
                return predicate_command(s, st, predicate, *request);
              });
  }
}

}  // namespace qoradm
