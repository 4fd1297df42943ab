// qoradm show: one service or instance in detail.
#include <optional>
#include <sstream>

#include "commands.hpp"
#include "errors.hpp"
#include "fanout.hpp"
#include "names.hpp"
#include "times.hpp"

namespace qoradm {

namespace {

// Owns copies of its texts, so it stays valid after the library's array is released.
struct Dependency {
  std::string name, grouping, restart_on;
  std::vector<std::string> targets;
};

// The result is copied out because deps, which holds what the call returned, ends with this
// function. Null names become text through or_empty, and a failed call throws with `what` naming
// the object.
std::vector<Dependency> dependencies_of(zc_instance_t *handle, const std::string &what) {
  qor::DependencyArray deps;
  check(qor::call(qor_Entity_get_dependencies, handle, deps.out(), deps.out_count()), what);
  std::vector<Dependency> out;
  for (const auto &dep : deps)
    out.push_back({or_empty(dep.sd_name), grouping_text(dep.sd_grouping),
                   restart_text(dep.sd_restartOn),
                   string_list(dep.sd_target, dep.sd_target_count)});
  return out;
}

// The key is written even when there are no dependencies, so a reader of the JSON finds an empty
// array instead of a missing member.
void write_dependencies(JsonWriter &out, const char *key, const std::vector<Dependency> &deps) {
  out.key(key).array();
  for (const auto &dep : deps)
    out.object()
        .field("name", dep.name)
        .field("grouping", dep.grouping)
        .field("restart_on", dep.restart_on)
        .field("targets", dep.targets)
        .end();
  out.end();
}

// The suffix tells lines of the instance itself from those it takes over from its service; both
// kinds are printed by this function.
void print_dependencies(std::ostream &text, const std::vector<Dependency> &deps,
                        const char *suffix) {
  for (const auto &dep : deps) {
    std::string targets;
    // Targets are joined with single spaces: the first is added while the string is still empty
    // and so gets no separator. Targets qor:/a and qor:/b give "qor:/a qor:/b".
    for (const auto &target : dep.targets) targets += (targets.empty() ? "" : " ") + target;
    text << "dependency  " << dep.name << " " << dep.grouping << "/" << dep.restart_on << " "
         << printable(targets) << suffix << '\n';
  }
}

// A localized text, or nullopt when there is none for the locale.
std::optional<std::string> localized_text(zc_instance_t *handle, const std::string &locale,
                                          bool description, const std::string &what) {
  qor::String text;
  // The flag selects between two library calls with the same arguments. A failure throws here, so
  // a null text below means that the call succeeded but had nothing for this locale.
  check(description ? qor::call(qor_Entity_getDescription, handle, locale.c_str(), qor::out(text))
                    : qor::call(qor_Entity_getCommonName, handle, locale.c_str(), qor::out(text)),
        what);
  if (text == nullptr) return std::nullopt;
  return std::string(text.get());
}

// A missing text becomes a JSON null, which a reader can tell from an empty string; the text
// output shows "-" instead.
void write_optional(JsonWriter &out, const char *key, const std::optional<std::string> &text) {
  if (text)
    out.field(key, *text);
  else
    out.null_field(key);
}

// One object's view: the text block and the JSON document.
Outcome show_one(Session &session, const Style &style, const Target &target,
                 const std::string &locale) {
  Outcome outcome;
  std::ostringstream text, document;
  auto handle = session.open(target);
  auto what = shown(target.fmri());
  auto name = localized_text(handle.get(), locale, false, what);
  auto description = localized_text(handle.get(), locale, true, what);
  std::vector<std::pair<std::string, std::string>> fields = {
      {"fmri", target.fmri()},
      {"name", name.value_or("-")},
      {"description", description.value_or("-")}};
  JsonWriter out(document);
  if (style.json) {
    out.object().field("fmri", target.fmri());
    write_optional(out, "name", name);
    write_optional(out, "description", description);
  }
  std::vector<Dependency> inherited;
  if (target.is_instance()) {
    qor::ExtendedState state;
    check(qor::call(qor_Instance_get_ex_state, handle.get(), qor::out(state)), what);
    qor::String restarter;
    check(qor::call(qor_Instance_get_restarter, handle.get(), qor::out(restarter)), what);
    boolean_t enabled = B_FALSE;
    check(qor::call(qor_Instance_get_enabled, handle.get(), &enabled), what);
    qor::StringVector snapshots;
    check(
        qor::call(qor_Instance_get_snapshots, handle.get(), snapshots.out(), snapshots.out_count()),
        what);
    // An instance also depends on what its service depends on.
    Target service{target.service, {}};
    inherited = dependencies_of(session.open(service).get(), shown(service.fmri()));
    std::string restarter_text = or_empty(restarter.get());
    // What the instance logged last says why it is degraded or in maintenance.
    std::vector<std::string> why;
    const bool troubled = state->ses_state == SQORS_DEGRADED || state->ses_state == SQORS_MAINT;
    if (troubled) why = recent_log(handle.get(), kRecentLogLines, what);
    if (style.json) {
      out.field("state", state_text(state->ses_state))
          .field("next_state", state_text(state->ses_nextState))
          .field("aux_state", state->ses_auxstate)
          .field("state_time", iso_time(state->ses_stime))
          .field("enabled", enabled == B_TRUE)
          .field("enabled_stored", state->ses_enabled_state == B_TRUE)
          .field("temporary", state->ses_enabled_temp == B_TRUE)
          .field("contract_id", state->ses_contractid)
          .field("restarter", restarter_text)
          .field("snapshots", string_list(snapshots.data(), snapshots.count()));
      if (troubled) out.field("recent_log", why);
    } else {
      fields.insert(
          fields.end(),
          {{"state", state_text(state->ses_state)},
           {"next_state", state_text(state->ses_nextState)},
           {"aux_state", or_dash(state->ses_auxstate)},
           {"state_time", time_with_age(state->ses_stime, std::time(nullptr))},
           {"enabled", std::string(enabled == B_TRUE ? "true" : "false") +
                           (state->ses_enabled_temp == B_TRUE ? " (temporary)" : "")},
           {"contract_id", state->ses_contractid < 0 ? "-" : std::to_string(state->ses_contractid)},
           {"restarter", restarter_text},
           {"snapshots", joined_values(snapshots.data(), snapshots.count())}});
      for (const auto &line : why) fields.push_back({"recent_log", line});
    }
  } else {
    qor::StringVector instances;
    check(
        qor::call(qor_Service_get_instances, handle.get(), instances.out(), instances.out_count()),
        what);
    if (style.json)
      out.field("instances", string_list(instances.data(), instances.count()));
    else
      fields.push_back({"instances", joined_values(instances.data(), instances.count())});
  }
  auto deps = dependencies_of(handle.get(), what);
  qor::ManpageArray pages;
  check(qor::call(qor_Entity_get_manpages, handle.get(), pages.out(), pages.out_count()), what);
  qor::DoclinkArray links;
  check(qor::call(qor_Entity_get_doclinks, handle.get(), links.out(), links.out_count()), what);
  if (style.json) {
    write_dependencies(out, "dependencies", deps);
    if (target.is_instance()) write_dependencies(out, "service_dependencies", inherited);
    out.key("manpages").array();
    for (const auto &page : pages)
      out.object()
          .field("title", or_empty(page.sm_title))
          .field("section", or_empty(page.sm_section))
          .field("path", page.sm_path)
          .end();
    out.end().key("doclinks").array();
    for (const auto &link : links)
      out.object().field("name", or_empty(link.sd_name)).field("uri", or_empty(link.sd_uri)).end();
    out.end().end();
    outcome.json = document.str();
    return outcome;
  }
  print_fields(text, fields, style);
  print_dependencies(text, deps, "");
  print_dependencies(text, inherited, " (service)");
  for (const auto &page : pages)
    text << "manpage     "
         << printable(std::string(or_empty(page.sm_title)) + "(" + or_empty(page.sm_section) + ")" +
                      (page.sm_path ? std::string(" ") + page.sm_path : ""))
         << '\n';
  for (const auto &link : links)
    text << "doclink     "
         << printable(std::string(or_empty(link.sd_name)) + " " + or_empty(link.sd_uri)) << '\n';
  outcome.text = text.str();
  return outcome;
}

}  // namespace

// Both services and instances can be selected. The work captures its surroundings by reference, so
// it must not be called after this function returns.
int show_command(Session &session, const Style &style, const Objects &objects,
                 const std::string &locale) {
  auto selected = select_targets(session, objects.arguments, objects.regex, Scope::Entities);
  Work work = [&](const Target &target) { return show_one(session, style, target, locale); };
  return run_each(style, selected, work, {objects.single(), true, "show"});
}

void declare_show(CLI::App &parent, Invocation &chosen) {
  auto *command = parent.add_subcommand("show", "Show services and instances in detail");
  struct Request {
    Objects objects;
    std::string locale = default_locale();
  };
  auto request = std::make_shared<Request>();
  add_objects(*command, request->objects, "FMRI", "FMRIs or patterns", true);
  command->add_option("--locale", request->locale, "Locale of names and descriptions");
  on_parsed(
      *command, chosen,
      [request](Session &s, const Style &st) {
        return show_command(s, st, request->objects, request->locale);
      },
      true);
}

}  // namespace qoradm
