// qoradm prop list, get, set, delete, revert and pg delete, revert.
#include <cctype>
#include <iostream>

#include "commands.hpp"
#include "errors.hpp"
#include "fanout.hpp"
#include "names.hpp"

namespace qoradm {

namespace {

void print_properties(const Style &style, const qor::PropertyArray &props) {
  if (style.json) {
    JsonWriter out(style.out());
    out.array();
    for (const auto &prop : props) {
      out.object()
          .field("name", or_empty(prop.sp_name))
          .field("type", type_text(prop.sp_type))
          .key("values");
      write_values(out, prop.sp_type, prop.sp_values, prop.sp_values_count);
      out.end();
    }
    out.end();
    return;
  }
  Table table({"PROPERTY", "TYPE", "VALUE"});
  for (const auto &prop : props)
    table.add({or_empty(prop.sp_name), type_text(prop.sp_type),
               joined_values(prop.sp_values, prop.sp_values_count)});
  table.print(style.out(), style);
}

// Layers report the type by its wire name; show it as everywhere else.
std::string lower(const char *text) {
  std::string out = or_empty(text);
  for (auto &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void prop_list(Session &session, const Style &style, const Target &target,
               const std::vector<std::string> &groups, const std::string &snapshot) {
  auto handle = snapshot.empty() ? session.open(target) : session.open_instance(target);
  std::vector<const char *> names;
  for (const auto &group : groups) names.push_back(group.c_str());
  const char **pg_names = groups.empty() ? nullptr : names.data();
  const int pg_count = static_cast<int>(names.size());
  qor::PropertyArray props;
  auto status = snapshot.empty()
                    ? qor::call(qor_Entity_readProperties, handle.get(), pg_names, pg_count,
                                props.out(), props.out_count())
                    : qor::call(qor_Instance_readSnapshotProperties, handle.get(), pg_names,
                                pg_count, snapshot.c_str(), props.out(), props.out_count());
  check(status, shown(target.fmri()) + ": properties");
  print_properties(style, props);
}

namespace {

bool is_missing_property(const qor::Status &status) {
  return status.error() != nullptr && status.error()->sqe_error == SEC_NOTFOUND &&
         status.error()->sqe_target == SET_PROPERTY;
}

}  // namespace

void prop_get(Session &session, const Style &style, const Target &target, const std::string &path,
              const std::string &snapshot, bool layers) {
  auto handle = snapshot.empty() ? session.open(target) : session.open_instance(target);
  auto what = shown(target.fmri()) + ": " + shown(path);
  qor::Property prop;
  auto status = snapshot.empty()
                    ? qor::call(qor_Entity_readProperty, handle.get(), path.c_str(), qor::out(prop))
                    : qor::call(qor_Instance_readSnapshotProperty, handle.get(), path.c_str(),
                                snapshot.c_str(), qor::out(prop));
  // A deleted property has no value but still has layers (the deletion masks
  // the manifest's value): those are what --layers is asked to show.
  if (!status.ok() && !(layers && is_missing_property(status))) check(status, what);
  qor::DecorationArray decorations;
  std::string layers_of = target.fmri();
  if (layers) {
    auto found = qor::call(qor_Entity_readPropertyDecorations, handle.get(), path.c_str(),
                           decorations.out(), decorations.out_count());
    // An instance's snapshot also holds its service's properties: their
    // layers are the service's.
    if (is_missing_property(found) && target.is_instance()) {
      Target service{target.service, {}};
      auto service_handle = session.open(service);
      auto inherited = qor::call(qor_Entity_readPropertyDecorations, service_handle.get(),
                                 path.c_str(), decorations.out(), decorations.out_count());
      if (inherited.ok()) {
        found = std::move(inherited);
        layers_of = service.fmri();
      }
    }
    if (!status.ok() && !found.ok()) check(status, what);  // neither value nor layers
    check(found, what);
  }
  const bool deleted = !status.ok();
  if (style.json) {
    JsonWriter out(style.out());
    out.object();
    if (deleted) {
      out.field("name", path).null_field("type").null_field("values");
    } else {
      out.field("name", or_empty(prop->sp_name))
          .field("type", type_text(prop->sp_type))
          .key("values");
      write_values(out, prop->sp_type, prop->sp_values, prop->sp_values_count);
    }
    if (layers) {
      out.field("deleted", deleted).field("layers_of", layers_of).key("layers").array();
      for (const auto &d : decorations) {
        out.object()
            .field("layer", or_empty(d.sd_layer))
            .field("bundle", d.sd_bundle)
            .field("modified", iso_time(d.sd_modtime));
        if (d.sd_type)
          out.field("type", lower(d.sd_type));
        else
          out.null_field("type");
        qor_PropertyType_t layer_type = SPT_ASTRING;
        if (d.sd_type) type_from_text(d.sd_type, &layer_type);
        if (d.sd_values) {
          out.key("values");
          write_values(out, layer_type, d.sd_values, d.sd_values_count);
        } else {
          out.null_field("values");
        }
        out.end();
      }
      out.end();
    }
    out.end();
    return;
  }
  style.out() << (deleted ? std::string("(deleted)")
                          : joined_values(prop->sp_values, prop->sp_values_count))
              << '\n';
  if (!layers) return;
  if (layers_of != target.fmri()) style.out() << printable("layers of " + layers_of) << '\n';
  Table table({"LAYER", "BUNDLE", "MODIFIED", "TYPE", "VALUE"});
  for (const auto &d : decorations)
    table.add({or_empty(d.sd_layer), or_dash(d.sd_bundle), local_time(d.sd_modtime),
               d.sd_type ? lower(d.sd_type) : "(deleted)",
               d.sd_values ? joined_values(d.sd_values, d.sd_values_count) : "-"});
  table.print(style.out(), style);
}

void prop_set(Session &session, const Style &style, const Target &target, const std::string &path,
              const std::string &type_name, const std::vector<std::string> &values) {
  qor_PropertyType_t type;
  if (!type_from_text(type_name, &type) || type == SPT_UNKNOWN)
    fail(kExitUsage, "unknown property type \"" + shown(type_name) + "\"");
  auto handle = session.open(target);
  std::vector<const char *> pointers;
  for (const auto &value : values) pointers.push_back(value.c_str());
  static const char *none[1] = {nullptr};
  check_change(
      qor::call(qor_Entity_writeProperty, handle.get(), path.c_str(), type,
                pointers.empty() ? none : pointers.data(), static_cast<int>(pointers.size())),
      shown(target.fmri()) + ": " + shown(path));
  print_change(style, target, "prop set", path);
}

void remove_command(Session &session, const Style &style, Removal what, const Target &target,
                    const std::string &name) {
  auto handle = session.open(target);
  const char *text = name.c_str();
  qor::Status status;
  switch (what) {
    case Removal::Property:
      status = qor::call(qor_Entity_deleteProperty, handle.get(), text);
      break;
    case Removal::PropertyCust:
      status = qor::call(qor_Entity_deletePropertyCust, handle.get(), text);
      break;
    case Removal::Group:
      status = qor::call(qor_Entity_deletePG, handle.get(), text);
      break;
    case Removal::GroupCust:
      status = qor::call(qor_Entity_deletePGCust, handle.get(), text);
      break;
  }
  check_change(status, shown(target.fmri()) + ": " + shown(name));
  static const char *const actions[] = {"prop delete", "prop revert", "pg delete", "pg revert"};
  print_change(style, target, actions[static_cast<int>(what)], name);
}

}  // namespace qoradm
