// qoradm prop list, get, set, delete, revert and pg delete, revert.
#include <cctype>
#include <iostream>

#include "commands.hpp"
#include "errors.hpp"
#include "fanout.hpp"
#include "names.hpp"

namespace qoradm {

namespace {

// Both parts must match: the same error code about another target, such as a missing group or
// instance, is not a missing property.
bool is_missing_property(const qor::Status &status) {
  return status.error() != nullptr && status.error()->sqe_error == SEC_NOTFOUND &&
         status.error()->sqe_target == SET_PROPERTY;
}

// The layers of a property as `target` reads it, and whose they are: an
// instance's own, else (a value it takes from its service) the service's.
struct PropertyLayers {
  qor::Status status;
  qor::DecorationArray decorations;
  // Starts as the target asked about and becomes the service when the layers are inherited, so it
  // can differ from what the user named.
  Target owner;
  // "instance admin", "service manifest": the owner and its topmost layer.
  std::string source() const {
    // The last decoration is the topmost layer. With no decorations the result is just "instance"
    // or "service".
    std::string layer =
        decorations.size() ? or_empty(decorations[decorations.size() - 1].sd_layer) : "";
    return std::string(owner.is_instance() ? "instance" : "service") +
           (layer.empty() ? "" : " " + layer);
  }
};

// Reads the layers through `handle`, which must be open on `target`, and asks the service only
// when the instance has no value of its own. The caller must check the returned status before
// using the decorations.
PropertyLayers layers_of(Session &session, const Target &target, zc_instance_t *handle,
                         const std::string &path) {
  PropertyLayers found{{}, {}, target};
  found.status = qor::call(qor_Entity_readPropertyDecorations, handle, path.c_str(),
                           found.decorations.out(), found.decorations.out_count());
  // A property the instance lacks, or deleted in its own layers, it takes
  // from its service when the service has it.
  const bool masked = found.status.ok() && !found.decorations.empty() &&
                      found.decorations[found.decorations.size() - 1].sd_type == nullptr;
  // A service has nowhere further to look, and any failure other than a missing property goes back
  // to the caller unchanged.
  if (!target.is_instance() || !(masked || is_missing_property(found.status))) return found;
  Target service{target.service, {}};
  auto service_handle = session.open(service);
  PropertyLayers inherited{{}, {}, service};
  inherited.status =
      qor::call(qor_Entity_readPropertyDecorations, service_handle.get(), path.c_str(),
                inherited.decorations.out(), inherited.decorations.out_count());
  // If the service cannot supply the property, the instance's first answer stands: its masking
  // layers, or its not-found status. A failure of the service read itself is not reported.
  return inherited.status.ok() ? std::move(inherited) : std::move(found);
}

// `sources` (an instance's list): where each value comes from.
void print_properties(const Style &style, const qor::PropertyArray &props,
                      const std::vector<std::string> &sources) {
  if (style.json) {
    JsonWriter out(style.out());
    out.array();
    for (std::size_t k = 0; k < props.size(); ++k) {
      const auto &prop = props[k];
      out.object()
          .field("name", or_empty(prop.sp_name))
          .field("type", type_text(prop.sp_type))
          .key("values");
      write_values(out, prop.sp_type, prop.sp_values, prop.sp_values_count);
      if (!sources.empty()) out.field("from", sources[k]);
      out.end();
    }
    out.end();
    return;
  }
  std::vector<std::string> headers = {"PROPERTY", "TYPE", "VALUE"};
  if (!sources.empty()) headers.push_back("FROM");
  Table table(headers);
  for (std::size_t k = 0; k < props.size(); ++k) {
    const auto &prop = props[k];
    std::vector<std::string> cells = {or_empty(prop.sp_name), type_text(prop.sp_type),
                                      joined_values(prop.sp_values, prop.sp_values_count)};
    if (!sources.empty()) cells.push_back(sources[k]);
    table.add(std::move(cells));
  }
  table.print(style.out(), style);
}

// Layers report the type by its wire name; show it as everywhere else.
std::string lower(const char *text) {
  std::string out = or_empty(text);
  // The cast matters because `tolower` is undefined for a negative char.
  for (auto &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void prop_list(Session &session, const Style &style, const Target &target,
               const std::vector<std::string> &groups, const std::string &snapshot) {
  // Snapshots are read through an instance call, so that case needs an instance handle; a live
  // read accepts a service too.
  auto handle = snapshot.empty() ? session.open(target) : session.open_instance(target);
  std::vector<const char *> names;
  // These pointers borrow from `groups`, which must stay unchanged until the read below is done.
  for (const auto &group : groups) names.push_back(group.c_str());
  // No groups is passed as a null array with count 0, not as a pointer to an empty list.
  const char **pg_names = groups.empty() ? nullptr : names.data();
  const int pg_count = static_cast<int>(names.size());
  qor::PropertyArray props;
  auto status = snapshot.empty()
                    ? qor::call(qor_Entity_readProperties, handle.get(), pg_names, pg_count,
                                props.out(), props.out_count())
                    : qor::call(qor_Instance_readSnapshotProperties, handle.get(), pg_names,
                                pg_count, snapshot.c_str(), props.out(), props.out_count());
  check(status, shown(target.fmri()) + ": properties");
  // An instance runs with its own values and its service's: say whose each is.
  std::vector<std::string> sources;
  if (snapshot.empty() && target.is_instance()) {
    // Sized before the concurrent part so that each task writes only its own element; growing the
    // vector inside the tasks would be a data race.
    sources.resize(props.size());
    for_each_concurrently(props.size(), [&](std::size_t k) {
      const std::string path = or_empty(props[k].sp_name);
      // Costs one read for a property the instance sets itself and a second one, on the service,
      // for an inherited property.
      auto layers = layers_of(session, target, handle.get(), path);
      check(layers.status, shown(target.fmri()) + ": " + shown(path));
      sources[k] = layers.source();
    });
  }
  print_properties(style, props, sources);
}

// Reads the value first and then, if asked, the layers. With `layers` set, a missing value is
// tolerated at first and becomes an error only if the layers cannot be read either.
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
  PropertyLayers found{{}, {}, target};
  if (layers) {
    found = layers_of(session, target, handle.get(), path);
    // When both reads fail, the error of the value read is the one reported; the next check covers
    // a value whose layers cannot be read.
    if (!status.ok() && !found.status.ok()) check(status, what);  // neither value nor layers
    check(found.status, what);
  }
  const auto &decorations = found.decorations;
  // From here on this name hides the function `layers_of`, so the call has to come before it.
  const std::string layers_of = found.owner.fmri();
  // A failed status gets this far only when layers were found for a property without a value.
  // `prop` is then unset and must not be dereferenced.
  const bool deleted = !status.ok();
  if (style.json) {
    JsonWriter out(style.out());
    out.object();
    if (deleted) {
      // The name comes from the request, as there is no property to take it from.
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
        // For a layer that names no type, this default makes `write_values` emit plain strings.
        qor_PropertyType_t layer_type = SPT_ASTRING;
        if (d.sd_type) type_from_text(d.sd_type, &layer_type);
        // A null array is written as null, while an array with count 0 is written as [], so the
        // two stay distinct for scripts.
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
  // Printed only when the layers belong to the service, so that the reader does not take them for
  // the instance's own.
  if (layers_of != target.fmri()) style.out() << printable("layers of " + layers_of) << '\n';
  Table table({"LAYER", "BUNDLE", "MODIFIED", "TYPE", "VALUE"});
  // Rows keep the order of the decorations, so the topmost layer is the last line.
  for (const auto &d : decorations)
    table.add({or_empty(d.sd_layer), or_dash(d.sd_bundle), local_time(d.sd_modtime),
               d.sd_type ? lower(d.sd_type) : "(deleted)",
               d.sd_values ? joined_values(d.sd_values, d.sd_values_count) : "-"});
  table.print(style.out(), style);
}

void prop_set(Session &session, const Style &style, const Target &target, const std::string &path,
              const std::string &type_name, const std::vector<std::string> &values) {
  // Has no value until `type_from_text` succeeds; the || below reads it only after that.
  qor_PropertyType_t type;
  if (!type_from_text(type_name, &type) || type == SPT_UNKNOWN)
    fail(kExitUsage, "unknown property type \"" + shown(type_name) + "\"");
  auto handle = session.open(target);
  std::vector<const char *> pointers;
  // Borrowed from `values`, which has to outlive the write.
  for (const auto &value : values) pointers.push_back(value.c_str());
  // `data()` of an empty vector may be null, so a property without values is written with a real
  // array and count 0.
  static const char *none[1] = {nullptr};
  check_change(
      qor::call(qor_Entity_writeProperty, handle.get(), path.c_str(), type,
                pointers.empty() ? none : pointers.data(), static_cast<int>(pointers.size())),
      shown(target.fmri()) + ": " + shown(path));
  print_change(style, target, "prop set", path);
}

// Handles the four removals alike: open the target, make the one call that `what` selects, check
// it, then report the change.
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
  // Indexed by the numeric value of `Removal`, so the strings must keep the order of its
  // enumerators. A new enumerator needs a string here and a case above.
  static const char *const actions[] = {"prop delete", "prop revert", "pg delete", "pg revert"};
  print_change(style, target, actions[static_cast<int>(what)], name);
}

void declare_prop(CLI::App &parent, Invocation &chosen) {
  auto *prop = parent.add_subcommand("prop", "Read and change properties");
  // Exactly one subcommand must be given, which is why list, get and set can share a single
  // request without mixing their fields.
  prop->require_subcommand(1);
  struct Request {
    std::string fmri, path, snapshot, type;
    std::vector<std::string> groups, values;
    bool layers = false;
    // Parses only when called, from the callback, because `fmri` is still empty while the options
    // are being declared.
    Target target() const { return parse_target(fmri); }
  };
  // The options hold references into this object and fill it after the function has returned; the
  // callbacks' shared pointers keep it alive until then.
  auto request = std::make_shared<Request>();

  auto *list = prop->add_subcommand("list", "List properties (of the given groups)");
  list->add_option("FMRI", request->fmri)->required();
  // Takes all remaining positional arguments, so it has to follow FMRI.
  list->add_option("PG", request->groups, "Property groups");
  list->add_option("--snapshot", request->snapshot,
                   "Read a snapshot of an instance (running, start, initial)");
  on_parsed(*list, chosen, succeeds([request](Session &s, const Style &st) {
    prop_list(s, st, request->target(), request->groups, request->snapshot);
  }),
            true);

  auto *get = prop->add_subcommand("get", "Print one property's values");
  get->add_option("FMRI", request->fmri)->required();
  get->add_option("PG/PROP", request->path)->required();
  get->add_option("--snapshot", request->snapshot, "Read a snapshot of an instance");
  get->add_flag("--layers", request->layers, "Also show where the value comes from");
  on_parsed(*get, chosen, succeeds([request](Session &s, const Style &st) {
    prop_get(s, st, request->target(), request->path, request->snapshot, request->layers);
  }));

  auto *set = prop->add_subcommand("set", "Set a property (administrative layer)");
  // Positional arguments are filled in the order declared: FMRI, PG/PROP, TYPE, then every
  // remaining word as a VALUE.
  set->add_option("FMRI", request->fmri)->required();
  set->add_option("PG/PROP", request->path)->required();
  set->add_option("TYPE", request->type,
                  "boolean, count, integer, time, astring, ustring, opaque, uri, fmri, "
                  "host, hostname, net_address, net_address_v4, net_address_v6")
      ->required();
  set->add_option("VALUE", request->values, "Values (none for an empty property)");
  on_parsed(*set, chosen, succeeds([request](Session &s, const Style &st) {
    prop_set(s, st, request->target(), request->path, request->type, request->values);
  }));

  declare_removal(*prop, chosen, "delete", "Delete a property", "PG/PROP", Removal::Property);
  declare_removal(*prop, chosen, "revert", "Drop the administrative value of a property", "PG/PROP",
                  Removal::PropertyCust);
}

// Adds one removal subcommand under `parent`. `argument` is only the label shown for the second
// positional, while `what` decides which call is made, so the two must be chosen to agree.
void declare_removal(CLI::App &parent, Invocation &chosen, const char *name, const char *help,
                     const char *argument, Removal what) {
  auto *command = parent.add_subcommand(name, help);
  struct Request {
    std::string fmri, name;
  };
  // Each call makes its own request, so delete and revert share no state.
  auto request = std::make_shared<Request>();
  command->add_option("FMRI", request->fmri)->required();
  command->add_option(argument, request->name)->required();
  // `what` is captured by value because the parameter is gone by the time the callback runs.
  on_parsed(*command, chosen, succeeds([request, what](Session &s, const Style &st) {
    remove_command(s, st, what, parse_target(request->fmri), request->name);
  }));
}

}  // namespace qoradm
