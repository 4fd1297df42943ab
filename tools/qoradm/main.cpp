// qoradm: administers the services and instances of a repository through
// the typed client library, served by an embedded simulated manager.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

#include "support.hpp"

namespace qoradm {
namespace {

struct Options {
  std::string repository;
  std::string manifest;
  std::string connect;
  bool verbose = false;
  bool json = false;
};

const char *or_empty(const char *text) {
  return text ? text : "";
}
const char *or_dash(const char *text) {
  return text ? text : "-";
}

// ---- list --------------------------------------------------------------

void list_command(Session &session, const Style &style, const std::string &pattern, bool regex) {
  std::string text = pattern;
  if (text.rfind("qor:/", 0) == 0) text.erase(0, 5);
  auto colon = text.find(':');
  std::string service = text.substr(0, colon);
  std::string instance = colon == std::string::npos ? "" : text.substr(colon + 1);
  auto scheme = regex ? NS_REGEX : NS_GLOB;
  Names names;
  zc_err_t status;
  if (text.empty())
    status = qor_Instance__zav_list(session.connection(), B_FALSE, scheme, &names.names,
                                    &names.count, 0);
  else if (instance.empty())
    status = qor_Instance__zav_list(session.connection(), B_FALSE, scheme, &names.names,
                                    &names.count, 1, "service", service.c_str());
  else
    status =
        qor_Instance__zav_list(session.connection(), B_FALSE, scheme, &names.names, &names.count, 2,
                               "service", service.c_str(), "instance", instance.c_str());
  if (status == ZCE_SERVER_ILLEGAL || status == ZCE_CLIENT_MISMATCH ||
      status == ZCE_SERVER_MISMATCH)
    fail(kExitUsage, "invalid pattern \"" + pattern + "\"");
  check(status, nullptr, "list");

  auto master = session.master();
  Block<qor_StructInstance_t, qor_StructInstance_array_free> all;
  ErrorOut error;
  check(qor_Master_get_instances(master, &all.items, &all.count, &error), error, "list");
  std::map<std::string, const qor_StructInstance_t *> by_fmri;
  for (const auto &entry : all) by_fmri[or_empty(entry.ssi_fmri)] = &entry;

  std::vector<std::string> fmris;
  for (int k = 0; k < names.count; ++k) fmris.push_back(fmri_of(names.names[k]));
  std::sort(fmris.begin(), fmris.end());

  JsonWriter out(std::cout);
  Table table({"STATE", "STIME", "FMRI"});
  if (style.json) out.array();
  for (const auto &fmri : fmris) {
    auto found = by_fmri.find(fmri);
    if (found == by_fmri.end()) continue;  // deleted between the two reads
    const auto &entry = *found->second;
    if (style.json)
      out.object()
          .field("fmri", fmri)
          .field("state", state_text(entry.ssi_state))
          .field("stime", iso_time(entry.ssi_stime))
          .end();
    else
      table.add({state_text(entry.ssi_state), local_time(entry.ssi_stime), fmri});
  }
  if (style.json)
    out.end();
  else
    table.print(std::cout, style, 0);
}

// ---- show ----------------------------------------------------------------

struct Dependency {
  std::string name, grouping, restart_on;
  std::vector<std::string> targets;
};

std::vector<Dependency> dependencies_of(zc_instance_t *handle, const std::string &what) {
  Block<qor_Dependency_t, qor_Dependency_array_free> deps;
  ErrorOut error;
  check(qor_Entity_get_dependencies(handle, &deps.items, &deps.count, &error), error, what);
  std::vector<Dependency> out;
  for (const auto &dep : deps)
    out.push_back({or_empty(dep.sd_name), grouping_text(dep.sd_grouping),
                   restart_text(dep.sd_restartOn),
                   string_list(dep.sd_target, dep.sd_target_count)});
  return out;
}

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

void print_dependencies(const std::vector<Dependency> &deps, const char *suffix) {
  for (const auto &dep : deps) {
    std::string targets;
    for (const auto &target : dep.targets) targets += (targets.empty() ? "" : " ") + target;
    std::cout << "dependency  " << dep.name << " " << dep.grouping << "/" << dep.restart_on << " "
              << targets << suffix << '\n';
  }
}

// A localized text, or nullopt when there is none for the locale.
std::optional<std::string> localized_text(zc_instance_t *handle, const std::string &locale,
                                          bool description, const std::string &what) {
  Text text;
  ErrorOut error;
  auto status = description ? qor_Entity_getDescription(handle, locale.c_str(), &text, &error)
                            : qor_Entity_getCommonName(handle, locale.c_str(), &text, &error);
  check(status, error, what);
  if (text.null()) return std::nullopt;
  return text.str();
}

void write_optional(JsonWriter &out, const char *key, const std::optional<std::string> &text) {
  if (text)
    out.field(key, *text);
  else
    out.null_field(key);
}

void show_command(Session &session, const Style &style, const Target &target,
                  const std::string &locale) {
  auto handle = session.open(target);
  auto what = target.fmri();
  auto name = localized_text(handle, locale, false, what);
  auto description = localized_text(handle, locale, true, what);
  std::vector<std::pair<std::string, std::string>> fields = {
      {"fmri", target.fmri()},
      {"name", name.value_or("-")},
      {"description", description.value_or("-")}};
  JsonWriter out(std::cout);
  if (style.json) {
    out.object().field("fmri", target.fmri());
    write_optional(out, "name", name);
    write_optional(out, "description", description);
  }
  std::vector<Dependency> inherited;
  if (target.is_instance()) {
    Record<qor_ExtendedState_t, qor_ExtendedState_free> state;
    ErrorOut error;
    check(qor_Instance_get_ex_state(handle, &state, &error), error, what);
    Text restarter;
    ErrorOut restarter_error;
    check(qor_Instance_get_restarter(handle, &restarter, &restarter_error), restarter_error, what);
    boolean_t enabled = B_FALSE;
    ErrorOut enabled_error;
    check(qor_Instance_get_enabled(handle, &enabled, &enabled_error), enabled_error, what);
    Strings snapshots;
    ErrorOut snapshot_error;
    check(qor_Instance_get_snapshots(handle, &snapshots.items, &snapshots.count, &snapshot_error),
          snapshot_error, what);
    // An instance also depends on what its service depends on.
    Target service{target.service, {}};
    inherited = dependencies_of(session.open(service), service.fmri());
    if (style.json) {
      out.field("state", state_text(state->ses_state))
          .field("next_state", state_text(state->ses_nextState))
          .field("aux_state", state->ses_auxstate)
          .field("state_time", iso_time(state->ses_stime))
          .field("enabled", enabled == B_TRUE)
          .field("enabled_stored", state->ses_enabled_state == B_TRUE)
          .field("temporary", state->ses_enabled_temp == B_TRUE)
          .field("contract_id", state->ses_contractid)
          .field("restarter", restarter.str())
          .field("snapshots", snapshots.vector());
    } else {
      fields.insert(
          fields.end(),
          {{"state", state_coloured(state->ses_state, style, 0)},
           {"next_state", state_text(state->ses_nextState)},
           {"aux_state", or_dash(state->ses_auxstate)},
           {"state_time", local_time(state->ses_stime)},
           {"enabled", std::string(enabled == B_TRUE ? "true" : "false") +
                           (state->ses_enabled_temp == B_TRUE ? " (temporary)" : "")},
           {"contract_id", state->ses_contractid < 0 ? "-" : std::to_string(state->ses_contractid)},
           {"restarter", restarter.str()},
           {"snapshots", joined_values(snapshots.items, snapshots.count)}});
    }
  } else {
    Strings instances;
    ErrorOut error;
    check(qor_Service_get_instances(handle, &instances.items, &instances.count, &error), error,
          what);
    if (style.json)
      out.field("instances", instances.vector());
    else
      fields.push_back({"instances", joined_values(instances.items, instances.count)});
  }
  auto deps = dependencies_of(handle, what);
  Block<qor_Manpage_t, qor_Manpage_array_free> pages;
  ErrorOut page_error;
  check(qor_Entity_get_manpages(handle, &pages.items, &pages.count, &page_error), page_error, what);
  Block<qor_Doclink_t, qor_Doclink_array_free> links;
  ErrorOut link_error;
  check(qor_Entity_get_doclinks(handle, &links.items, &links.count, &link_error), link_error, what);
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
    return;
  }
  print_fields(std::cout, fields);
  print_dependencies(deps, "");
  print_dependencies(inherited, " (service)");
  for (const auto &page : pages)
    std::cout << "manpage     " << or_empty(page.sm_title) << "(" << or_empty(page.sm_section)
              << ")" << (page.sm_path ? std::string(" ") + page.sm_path : "") << '\n';
  for (const auto &link : links)
    std::cout << "doclink     " << or_empty(link.sd_name) << " " << or_empty(link.sd_uri) << '\n';
}

// ---- state actions --------------------------------------------------------

enum class Verb { Enable, Disable, Restart, Refresh, Clear, Mark, Delete, Revert };

void action_command(Session &session, const Style &style, Verb verb, const Target &target,
                    bool temporary, bool immediate) {
  static const std::map<Verb, const char *> names = {
      {Verb::Enable, "enable"},   {Verb::Disable, "disable"}, {Verb::Restart, "restart"},
      {Verb::Refresh, "refresh"}, {Verb::Clear, "clear"},     {Verb::Mark, "mark"},
      {Verb::Delete, "delete"},   {Verb::Revert, "revert"}};
  const char *name = names.at(verb);
  auto handle = verb == Verb::Delete || verb == Verb::Revert ? session.open(target)
                                                             : session.open_instance(target);
  auto t = temporary ? B_TRUE : B_FALSE;
  ErrorOut error;
  zc_err_t status = ZCE_OK;
  switch (verb) {
    case Verb::Enable:
      status = qor_Instance_enable(handle, t, &error);
      break;
    case Verb::Disable:
      status = qor_Instance_disable(handle, t, &error);
      break;
    case Verb::Restart:
      status = qor_Instance_restart(handle, &error);
      break;
    case Verb::Refresh:
      status = qor_Instance_refresh(handle, &error);
      break;
    case Verb::Clear:
      status = qor_Instance_clear(handle, &error);
      break;
    case Verb::Mark:
      status = qor_Instance_maintain(handle, immediate ? B_TRUE : B_FALSE, t, &error);
      break;
    case Verb::Delete:
      status = qor_Entity_delete(handle, &error);
      break;
    case Verb::Revert:
      status = qor_Entity_deleteCust(handle, &error);
      break;
  }
  check(status, error, target.fmri() + ": " + name);
  std::optional<qor_QORState_t> state;
  if (target.is_instance() && verb != Verb::Delete) {
    qor_QORState_t now = SQORS_NONE;
    ErrorOut state_error;
    check(qor_Instance_get_state(handle, &now, &state_error), state_error, target.fmri());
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

// ---- properties -------------------------------------------------------------

void print_properties(const Style &style, qor_Property_t *props, int count) {
  if (style.json) {
    JsonWriter out(std::cout);
    out.array();
    for (int k = 0; k < count; ++k)
      out.object()
          .field("name", or_empty(props[k].sp_name))
          .field("type", type_text(props[k].sp_type))
          .field("values", string_list(props[k].sp_values, props[k].sp_values_count))
          .end();
    out.end();
    return;
  }
  Table table({"PROPERTY", "TYPE", "VALUE"});
  for (int k = 0; k < count; ++k)
    table.add({or_empty(props[k].sp_name), type_text(props[k].sp_type),
               joined_values(props[k].sp_values, props[k].sp_values_count)});
  table.print(std::cout, style);
}

void prop_list(Session &session, const Style &style, const Target &target,
               const std::vector<std::string> &groups, const std::string &snapshot) {
  auto handle = snapshot.empty() ? session.open(target) : session.open_instance(target);
  std::vector<const char *> names;
  for (const auto &group : groups) names.push_back(group.c_str());
  const char **pg_names = groups.empty() ? nullptr : names.data();
  Block<qor_Property_t, qor_Property_array_free> props;
  ErrorOut error;
  auto status = snapshot.empty()
                    ? qor_Entity_readProperties(handle, pg_names, static_cast<int>(names.size()),
                                                &props.items, &props.count, &error)
                    : qor_Instance_readSnapshotProperties(
                          handle, pg_names, static_cast<int>(names.size()), snapshot.c_str(),
                          &props.items, &props.count, &error);
  check(status, error, target.fmri() + ": properties");
  print_properties(style, props.items, props.count);
}

// Layers report the type by its wire name; show it as everywhere else.
std::string lower(const char *text) {
  std::string out = or_empty(text);
  for (auto &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void prop_get(Session &session, const Style &style, const Target &target, const std::string &path,
              const std::string &snapshot, bool layers) {
  auto handle = snapshot.empty() ? session.open(target) : session.open_instance(target);
  auto what = target.fmri() + ": " + path;
  Record<qor_Property_t, qor_Property_free> prop;
  ErrorOut error;
  auto status = snapshot.empty() ? qor_Entity_readProperty(handle, path.c_str(), &prop, &error)
                                 : qor_Instance_readSnapshotProperty(
                                       handle, path.c_str(), snapshot.c_str(), &prop, &error);
  check(status, error, what);
  Block<qor_Decoration_t, qor_Decoration_array_free> decorations;
  if (layers) {
    ErrorOut decoration_error;
    check(qor_Entity_readPropertyDecorations(handle, path.c_str(), &decorations.items,
                                             &decorations.count, &decoration_error),
          decoration_error, what);
  }
  if (style.json) {
    JsonWriter out(std::cout);
    out.object()
        .field("name", or_empty(prop->sp_name))
        .field("type", type_text(prop->sp_type))
        .field("values", string_list(prop->sp_values, prop->sp_values_count));
    if (layers) {
      out.key("layers").array();
      for (const auto &d : decorations) {
        out.object()
            .field("layer", or_empty(d.sd_layer))
            .field("bundle", d.sd_bundle)
            .field("modified", iso_time(d.sd_modtime));
        if (d.sd_type)
          out.field("type", lower(d.sd_type));
        else
          out.null_field("type");
        if (d.sd_values)
          out.field("values", string_list(d.sd_values, d.sd_values_count));
        else
          out.null_field("values");
        out.end();
      }
      out.end();
    }
    out.end();
    return;
  }
  std::cout << joined_values(prop->sp_values, prop->sp_values_count) << '\n';
  if (!layers) return;
  Table table({"LAYER", "BUNDLE", "MODIFIED", "TYPE", "VALUE"});
  for (const auto &d : decorations)
    table.add({or_empty(d.sd_layer), or_dash(d.sd_bundle), local_time(d.sd_modtime),
               d.sd_type ? lower(d.sd_type) : "(deleted)",
               d.sd_values ? joined_values(d.sd_values, d.sd_values_count) : "-"});
  table.print(std::cout, style);
}

void prop_set(Session &session, const Style &style, const Target &target, const std::string &path,
              const std::string &type_name, const std::vector<std::string> &values) {
  qor_PropertyType_t type;
  if (!type_from_text(type_name, &type) || type == SPT_UNKNOWN)
    fail(kExitUsage, "unknown property type \"" + type_name + "\"");
  auto handle = session.open(target);
  std::vector<const char *> pointers;
  for (const auto &value : values) pointers.push_back(value.c_str());
  static const char *none[1] = {nullptr};
  ErrorOut error;
  check(qor_Entity_writeProperty(handle, path.c_str(), type,
                                 pointers.empty() ? none : pointers.data(),
                                 static_cast<int>(pointers.size()), &error),
        error, target.fmri() + ": " + path);
  if (style.json) {
    JsonWriter out(std::cout);
    out.object()
        .field("fmri", target.fmri())
        .field("property", path)
        .field("type", type_text(type))
        .field("values", values)
        .end();
  }
}

enum class Removal { Property, PropertyCust, Group, GroupCust };

void remove_command(Session &session, const Style &style, Removal what, const Target &target,
                    const std::string &name) {
  auto handle = session.open(target);
  ErrorOut error;
  zc_err_t status = ZCE_OK;
  switch (what) {
    case Removal::Property:
      status = qor_Entity_deleteProperty(handle, name.c_str(), &error);
      break;
    case Removal::PropertyCust:
      status = qor_Entity_deletePropertyCust(handle, name.c_str(), &error);
      break;
    case Removal::Group:
      status = qor_Entity_deletePG(handle, name.c_str(), &error);
      break;
    case Removal::GroupCust:
      status = qor_Entity_deletePGCust(handle, name.c_str(), &error);
      break;
  }
  check(status, error, target.fmri() + ": " + name);
  if (style.json) {
    JsonWriter out(std::cout);
    out.object().field("fmri", target.fmri()).field("name", name).field("result", "ok").end();
  }
}

void pg_list(Session &session, const Style &style, const Target &target,
             const std::string &snapshot) {
  auto handle = snapshot.empty() ? session.open(target) : session.open_instance(target);
  Block<qor_PropertyGroup_t, qor_PropertyGroup_array_free> pgs;
  ErrorOut error;
  auto status = snapshot.empty() ? qor_Entity_get_pgs(handle, &pgs.items, &pgs.count, &error)
                                 : qor_Instance_readSnapshotPGs(handle, snapshot.c_str(),
                                                                &pgs.items, &pgs.count, &error);
  check(status, error, target.fmri() + ": property groups");
  if (style.json) {
    JsonWriter out(std::cout);
    out.array();
    for (const auto &pg : pgs)
      out.object()
          .field("name", or_empty(pg.spg_name))
          .field("type", or_empty(pg.spg_type))
          .field("flags", pg.spg_flags)
          .end();
    out.end();
    return;
  }
  Table table({"GROUP", "TYPE", "FLAGS"});
  for (const auto &pg : pgs)
    table.add({or_empty(pg.spg_name), or_empty(pg.spg_type), std::to_string(pg.spg_flags)});
  table.print(std::cout, style);
}

void pg_create(Session &session, const Style &style, const Target &target, const std::string &name,
               const std::string &type, unsigned flags) {
  auto handle = session.open(target);
  ErrorOut error;
  check(qor_Entity_createPG(handle, name.c_str(), type.c_str(), flags, &error), error,
        target.fmri() + ": " + name);
  if (style.json) {
    JsonWriter out(std::cout);
    out.object()
        .field("fmri", target.fmri())
        .field("name", name)
        .field("type", type)
        .field("flags", flags)
        .end();
  }
}

// ---- templates --------------------------------------------------------------

void templates_command(Session &session, const Style &style, const Target &target,
                       const std::string &locale) {
  auto handle = session.open(target);
  auto what = target.fmri() + ": templates";
  Block<qor_PGTemplate_t, qor_PGTemplate_array_free> groups;
  ErrorOut error;
  check(qor_Entity_getPGTemplates(handle, locale.c_str(), &groups.items, &groups.count, &error),
        error, what);
  JsonWriter out(std::cout);
  if (style.json) out.array();
  for (const auto &group : groups) {
    Block<qor_PropTemplate_t, qor_PropTemplate_array_free> props;
    ErrorOut prop_error;
    check(qor_Entity_getPropTemplates(handle, group.spgt_pgname, group.spgt_pgtype, locale.c_str(),
                                      &props.items, &props.count, &prop_error),
          prop_error, what);
    if (style.json) {
      out.object()
          .field("pg", or_empty(group.spgt_pgname))
          .field("pg_type", or_empty(group.spgt_pgtype))
          .field("required", group.spgt_required == B_TRUE)
          .field("name", group.spgt_name)
          .field("description", group.spgt_description)
          .key("properties")
          .array();
      for (const auto &p : props) {
        out.object()
            .field("name", or_empty(p.spt_propname))
            .field("type", type_text(p.spt_proptype))
            .field("required", p.spt_required == B_TRUE)
            .field("label", p.spt_name)
            .field("description", p.spt_description)
            .field("units", p.spt_units)
            .field("visibility", visibility_text(p.spt_visibility))
            .field("cardinality_min", p.spt_cardinality_min)
            .field("cardinality_max", p.spt_cardinality_max);
        if (p.spt_separators)
          out.field("separators", string_list(p.spt_separators, p.spt_separators_count));
        else
          out.null_field("separators");
        out.end();
      }
      out.end().end();
      continue;
    }
    Table table(
        {"PROPERTY", "TYPE", "REQUIRED", "VALUES", "UNITS", "ACCESS", "NAME", "DESCRIPTION"});
    for (const auto &p : props) {
      auto max = p.spt_cardinality_max >= static_cast<unsigned long long>(INT64_MAX)
                     ? std::string("*")
                     : std::to_string(p.spt_cardinality_max);
      table.add({or_empty(p.spt_propname), type_text(p.spt_proptype),
                 p.spt_required == B_TRUE ? "yes" : "no",
                 std::to_string(p.spt_cardinality_min) + ".." + max, or_dash(p.spt_units),
                 visibility_text(p.spt_visibility), or_dash(p.spt_name),
                 or_dash(p.spt_description)});
    }
    std::cout << or_empty(group.spgt_pgname) << " (" << or_empty(group.spgt_pgtype) << ")"
              << (group.spgt_required == B_TRUE ? " required" : "") << ": "
              << or_dash(group.spgt_name);
    if (group.spgt_description) std::cout << " -- " << group.spgt_description;
    std::cout << '\n';
    table.print(std::cout, style);
  }
  if (style.json) out.end();
}

// ---- log --------------------------------------------------------------------

void log_command(Session &session, const Style &style, const Target &target, int max_bytes) {
  auto handle = session.open_instance(target);
  Record<qor_LogInfo_t, qor_LogInfo_free> log;
  ErrorOut error;
  check(qor_Instance_getLogInfo(handle, max_bytes, &log, &error), error, target.fmri() + ": log");
  std::string_view contents;
  if (log->sli_contents && log->sli_contents->zco_data)
    contents = {static_cast<const char *>(log->sli_contents->zco_data),
                log->sli_contents->zco_size};
  if (style.json) {
    JsonWriter out(std::cout);
    out.object()
        .field("name", or_empty(log->sli_name))
        .field("size", log->sli_size)
        .field("modified", iso_time(log->sli_MTime))
        .field("contents", contents)
        .end();
    return;
  }
  std::cout << contents;
  if (!contents.empty() && contents.back() != '\n') std::cout << '\n';
}

// ---- watch ------------------------------------------------------------------

volatile sig_atomic_t stop_requested = 0;
void on_stop_signal(int) {
  stop_requested = 1;
}

struct Event {
  std::string kind, fmri, state, aux, reason;
  timespec time{};
};

struct EventQueue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Event> events;
  void push(Event event) {
    {
      std::lock_guard guard(lock);
      events.push_back(std::move(event));
    }
    ready.notify_one();
  }
};

// Callbacks run on the runtime's delivery thread; they only queue.
void on_statechange(zc_instance_t *, qor_StateChange_t *change, timespec time, void *arg) {
  try {
    Event event{"statechange",
                change->ssc_source ? fmri_of(change->ssc_source) : "",
                state_text(change->ssc_state),
                change->ssc_auxState ? change->ssc_auxState : "",
                change->ssc_reason ? change->ssc_reason : "",
                time};
    static_cast<EventQueue *>(arg)->push(std::move(event));
  } catch (...) {
  }
  qor_StateChange_free(change);
}

void on_addition(zc_instance_t *, qor_Addition_t *addition, timespec time, void *arg) {
  try {
    static_cast<EventQueue *>(arg)->push(
        {"addition", addition->sa_frmi ? addition->sa_frmi : "", "", "", "", time});
  } catch (...) {
  }
  qor_Addition_free(addition);
}

void on_removal(zc_instance_t *, qor_Removal_t *removal, timespec time, void *arg) {
  try {
    static_cast<EventQueue *>(arg)->push(
        {"removal", removal->sr_fmri ? removal->sr_fmri : "", "", "", "", time});
  } catch (...) {
  }
  qor_Removal_free(removal);
}

void watch_command(Session &session, const Style &style, int count, double timeout) {
  auto master = session.master();
  EventQueue queue;
  // Ends the subscriptions on every way out, before the queue they fill goes.
  struct Subscriptions {
    zc_instance_t *master;
    ~Subscriptions() {
      void *arg = nullptr;
      qor_Master_unsubscribe_statechange(master, &arg);
      qor_Master_unsubscribe_additions(master, &arg);
      qor_Master_unsubscribe_removals(master, &arg);
    }
  } subscriptions{master};
  check(qor_Master_subscribe_statechange(master, on_statechange, &queue), nullptr, "watch");
  check(qor_Master_subscribe_additions(master, on_addition, &queue), nullptr, "watch");
  check(qor_Master_subscribe_removals(master, on_removal, &queue), nullptr, "watch");
  session.follow_other_processes(std::chrono::milliseconds(100));

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::cerr << "qoradm: watching for events" << std::endl;

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
  int seen = 0;
  // Stops as well once the output cannot be written.
  while (!stop_requested && std::cout && (count <= 0 || seen < count) &&
         (timeout <= 0 || std::chrono::steady_clock::now() < deadline)) {
    std::unique_lock guard(queue.lock);
    queue.ready.wait_for(guard, std::chrono::milliseconds(100),
                         [&] { return !queue.events.empty(); });
    while (!queue.events.empty() && (count <= 0 || seen < count)) {
      auto event = std::move(queue.events.front());
      queue.events.pop_front();
      ++seen;
      if (style.json) {
        JsonWriter line(std::cout, false);
        line.object()
            .field("event", event.kind)
            .field("fmri", event.fmri)
            .field("time", iso_time(event.time));
        if (event.kind == "statechange")
          line.field("state", event.state)
              .field("aux_state", event.aux.empty() ? nullptr : event.aux.c_str())
              .field("reason", event.reason.empty() ? nullptr : event.reason.c_str());
        line.end();
        std::cout.flush();
      } else {
        std::cout << local_time(event.time) << "  " << event.kind << "  " << event.fmri;
        if (!event.state.empty()) std::cout << "  " << event.state;
        if (!event.reason.empty()) std::cout << "  (" << event.reason << ")";
        std::cout << std::endl;
      }
    }
  }
}

}  // namespace

int run(int argc, char **argv) {
  CLI::App app{"qoradm - administer services and instances"};
  app.require_subcommand(1);
  // Global options (--json, --repository) may also follow the subcommand.
  app.fallthrough();
  Options options;
  app.add_option("--repository", options.repository,
                 "Repository file (default: $XDG_STATE_HOME/qoradm/repository.db)");
  app.add_option("--manifest", options.manifest,
                 "Manifest that seeds a new repository (default: built in)")
      ->check(CLI::ExistingFile);
  app.add_option("--connect", options.connect,
                 "Use the daemon at ADDRESS: unix:PATH or ssh://[USER@]HOST[:PORT][/SOCKET] "
                 "(default: $QOR_ADDRESS, else the local daemon when one listens and no "
                 "--repository is given, else the embedded manager)");
  app.add_flag("--verbose", options.verbose, "Say which manager the command uses");
  app.add_flag("--json", options.json, "Print JSON for scripts");
  app.footer(
      "Exit status: 0 success, 1 the operation failed or was refused, 2 usage error, "
      "3 the repository cannot be used.\nFMRI: qor:/SERVICE or qor:/SERVICE:INSTANCE (the prefix "
      "may be left out).");

  std::function<void(Session &, const Style &)> action;
  auto target_of = [](const std::string &text) { return parse_target(text); };

  auto *list = app.add_subcommand("list", "List instances with state, state time and FMRI");
  std::string list_pattern;
  bool list_regex = false;
  list->add_option("PATTERN", list_pattern, "Glob (or regex) on SERVICE or SERVICE:INSTANCE");
  list->add_flag("--regex", list_regex, "Treat PATTERN as regular expressions");
  list->callback([&] {
    action = [&](Session &s, const Style &st) { list_command(s, st, list_pattern, list_regex); };
  });

  std::string fmri, locale = default_locale(), path, type, snapshot, name;
  std::vector<std::string> values, groups;
  bool temporary = false, immediate = false, layers = false;
  unsigned flags = 0;
  int max_bytes = 0, count = 0;
  double timeout = 0;

  auto *show = app.add_subcommand("show", "Show one service or instance in detail");
  show->add_option("FMRI", fmri)->required();
  show->add_option("--locale", locale, "Locale of names and descriptions");
  show->callback([&] {
    action = [&](Session &s, const Style &st) { show_command(s, st, target_of(fmri), locale); };
  });

  struct VerbCommand {
    const char *name;
    const char *help;
    Verb verb;
    bool has_temporary;
  };
  static const VerbCommand verbs[] = {
      {"enable", "Enable an instance", Verb::Enable, true},
      {"disable", "Disable an instance", Verb::Disable, true},
      {"restart", "Restart a running instance", Verb::Restart, false},
      {"refresh", "Reload an instance's configuration (takes the running snapshot)", Verb::Refresh,
       false},
      {"clear", "Clear the maintenance or degraded state", Verb::Clear, false},
      {"mark", "Put an instance into maintenance", Verb::Mark, true},
      {"delete", "Delete a service (with its instances) or an instance", Verb::Delete, false},
      {"revert", "Remove every administrative customisation of a service or instance", Verb::Revert,
       false}};
  for (const auto &entry : verbs) {
    auto *command = app.add_subcommand(entry.name, entry.help);
    command->add_option("FMRI", fmri)->required();
    if (entry.has_temporary)
      command->add_flag("-t,--temporary", temporary, "Until the next restart of the manager");
    if (entry.verb == Verb::Mark)
      command->add_flag("--immediate", immediate, "Without waiting for a clean stop");
    auto verb = entry.verb;
    command->callback([&, verb] {
      action = [&, verb](Session &s, const Style &st) {
        action_command(s, st, verb, target_of(fmri), temporary, immediate);
      };
    });
  }

  auto *prop = app.add_subcommand("prop", "Read and change properties");
  prop->require_subcommand(1);
  auto *prop_list_cmd = prop->add_subcommand("list", "List properties (of the given groups)");
  prop_list_cmd->add_option("FMRI", fmri)->required();
  prop_list_cmd->add_option("PG", groups, "Property groups");
  prop_list_cmd->add_option("--snapshot", snapshot,
                            "Read a snapshot of an instance (running, start, initial)");
  prop_list_cmd->callback([&] {
    action = [&](Session &s, const Style &st) {
      prop_list(s, st, target_of(fmri), groups, snapshot);
    };
  });
  auto *prop_get_cmd = prop->add_subcommand("get", "Print one property's values");
  prop_get_cmd->add_option("FMRI", fmri)->required();
  prop_get_cmd->add_option("PG/PROP", path)->required();
  prop_get_cmd->add_option("--snapshot", snapshot, "Read a snapshot of an instance");
  prop_get_cmd->add_flag("--layers", layers, "Also show where the value comes from");
  prop_get_cmd->callback([&] {
    action = [&](Session &s, const Style &st) {
      prop_get(s, st, target_of(fmri), path, snapshot, layers);
    };
  });
  auto *prop_set_cmd = prop->add_subcommand("set", "Set a property (administrative layer)");
  prop_set_cmd->add_option("FMRI", fmri)->required();
  prop_set_cmd->add_option("PG/PROP", path)->required();
  prop_set_cmd
      ->add_option("TYPE", type,
                   "boolean, count, integer, time, astring, ustring, opaque, uri, fmri, "
                   "host, hostname, net_address, net_address_v4, net_address_v6")
      ->required();
  prop_set_cmd->add_option("VALUE", values, "Values (none for an empty property)");
  prop_set_cmd->callback([&] {
    action = [&](Session &s, const Style &st) {
      prop_set(s, st, target_of(fmri), path, type, values);
    };
  });
  auto *pg = app.add_subcommand("pg", "List, create and delete property groups");
  pg->require_subcommand(1);
  auto *pg_list_cmd = pg->add_subcommand("list", "List property groups");
  pg_list_cmd->add_option("FMRI", fmri)->required();
  pg_list_cmd->add_option("--snapshot", snapshot, "Read a snapshot of an instance");
  pg_list_cmd->callback([&] {
    action = [&](Session &s, const Style &st) { pg_list(s, st, target_of(fmri), snapshot); };
  });
  auto *pg_create_cmd = pg->add_subcommand("create", "Create a property group");
  pg_create_cmd->add_option("FMRI", fmri)->required();
  pg_create_cmd->add_option("NAME", name)->required();
  pg_create_cmd->add_option("TYPE", type)->required();
  pg_create_cmd->add_option("--flags", flags, "Group flags (1: read-only)");
  pg_create_cmd->callback([&] {
    action = [&](Session &s, const Style &st) {
      pg_create(s, st, target_of(fmri), name, type, flags);
    };
  });
  // Deleting and reverting properties and groups: one argument each.
  struct RemovalCommand {
    CLI::App *parent;
    const char *name;
    const char *help;
    const char *argument;
    Removal what;
  };
  const RemovalCommand removals[] = {
      {prop, "delete", "Delete a property", "PG/PROP", Removal::Property},
      {prop, "revert", "Drop the administrative value of a property", "PG/PROP",
       Removal::PropertyCust},
      {pg, "delete", "Delete a property group", "NAME", Removal::Group},
      {pg, "revert", "Drop the administrative changes of a group", "NAME", Removal::GroupCust}};
  for (const auto &entry : removals) {
    auto *command = entry.parent->add_subcommand(entry.name, entry.help);
    command->add_option("FMRI", fmri)->required();
    command->add_option(entry.argument, name)->required();
    auto what = entry.what;
    command->callback([&, what] {
      action = [&, what](Session &s, const Style &st) {
        remove_command(s, st, what, target_of(fmri), name);
      };
    });
  }

  auto *templates = app.add_subcommand("templates", "Show property templates with localized names");
  templates->add_option("FMRI", fmri)->required();
  templates->add_option("--locale", locale, "Locale, e.g. C or de (default: from the environment)");
  templates->callback([&] {
    action = [&](Session &s, const Style &st) {
      templates_command(s, st, target_of(fmri), locale);
    };
  });

  auto *log = app.add_subcommand("log", "Print an instance's log");
  log->add_option("FMRI", fmri)->required();
  log->add_option("--max-bytes", max_bytes, "Only the last N bytes (0: all)")
      ->check(CLI::NonNegativeNumber);
  log->callback([&] {
    action = [&](Session &s, const Style &st) { log_command(s, st, target_of(fmri), max_bytes); };
  });

  auto *watch =
      app.add_subcommand("watch", "Print state changes, additions and removals as they happen");
  watch->add_option("--count", count, "Stop after N events")->check(CLI::NonNegativeNumber);
  watch->add_option("--timeout", timeout, "Stop after S seconds")->check(CLI::NonNegativeNumber);
  watch->callback(
      [&] { action = [&](Session &s, const Style &st) { watch_command(s, st, count, timeout); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    // A misspelt command would otherwise be reported as a missing one.
    const std::vector<std::string> extra = app.remaining();
    if (app.get_subcommands().empty() && !extra.empty() && !extra.front().starts_with("-")) {
      std::cerr << "qoradm: unknown command '" << extra.front() << "'\n"
                << "Run with --help for the list of commands.\n";
      return kExitUsage;
    }
    app.exit(e);
    return kExitUsage;
  }
  try {
    auto style = detect_style(options.json);
    Session session(options.connect, options.repository, options.manifest, options.verbose);
    action(session, style);
    // A full disk or a closed output must not pass for success.
    if (!std::cout.flush()) fail(kExitFailed, "cannot write to standard output");
  } catch (const ToolError &error) {
    std::cout.flush();
    std::cerr << "qoradm: " << error.message << std::endl;
    return error.status;
  }
  return 0;
}

}  // namespace qoradm

int main(int argc, char **argv) {
  try {
    return qoradm::run(argc, argv);
  } catch (const std::bad_alloc &) {
    std::cerr << "qoradm: out of memory" << std::endl;
  } catch (const std::exception &error) {
    std::cerr << "qoradm: " << error.what() << std::endl;
  }
  return qoradm::kExitFailed;
}
