// The answers to attribute reads and method calls of the master, services
// and instances.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "manager_impl.hpp"

namespace qormgr {

// Branches are tried in turn, from the cheapest up. The attributes that the key alone answers come
// first and never touch the view, so they get an answer even for an entity the view lacks. The
// others need the entity's record, and the name of an attribute is judged unknown only at the very
// end.
Data Manager::Impl::read(const Model &view, zs_object_t *object, const std::string &attribute) {
  if (object == master) return read_master(view, attribute);
  auto key = key_of(object);
  if (attribute == "fmri") return string_value(key.fmri());
  if (attribute == "scope") return string_value("localhost");
  if (attribute == "service") return string_value(key.service);
  // For a service this is the empty string, as a service's key has no instance part.
  if (attribute == "instance") return string_value(key.instance);
  if (attribute == "dependencies")
    return array_value("Dependency_array", view.entity(key).meta().dependencies,
                       [](const DependencyRule &d) {
                         return Struct("Dependency")
                             .set("name", d.name)
                             .set("target", strings_value(d.targets))
                             .set("grouping", enum_value("DepGrouping", d.grouping))
                             .set("restartOn", enum_value("DepRestart", d.restart_on))
                             .release();
                       });
  if (attribute == "manpages")
    return array_value("Manpage_array", view.entity(key).meta().manpages, [](const ManpageSeed &m) {
      return Struct("Manpage")
          .set("title", m.title)
          .set("section", m.section)
          .set_nullable("path", m.path)
          .release();
    });
  if (attribute == "doclinks")
    return array_value("Doclink_array", view.entity(key).meta().doclinks, [](const DoclinkSeed &d) {
      return Struct("Doclink").set("name", d.name).set("uri", d.uri).release();
    });
  if (attribute == "pgs") return pgs_value(view.entity(key).pgs());
  if (attribute == "decorations") return decorations_value(view.entity(key).entity_decorations());
  if (attribute == "instances") {
    std::vector<std::string> names;
    view.each_instance(key.service, [&](const EntityRecord &instance) {
      names.push_back(instance.key().instance);
    });
    // A service without instances and a service the view lacks both end the walk with no names.
    // This check tells them apart: the first is answered with an empty array, the second with
    // NOTFOUND.
    if (!view.find(key)) throw ServiceError("NOTFOUND", "NONE", "no such service: " + key.fmri());
    return strings_value(names);
  }
  if (attribute == "snapshots") return strings_value(view.entity(key).snapshots());
  // What follows is taken from the status. An unknown attribute gets here too, so the entity is
  // looked up before the name is refused.
  const auto &status = view.entity(key).status();
  if (attribute == "restarter") return string_value(status.restarter);
  // This is status.enabled, while ex_state below reports the stored setting and the temporary flag
  // as two members of their own.
  if (attribute == "enabled") return need(evx_data_new_boolean(status.enabled ? B_TRUE : B_FALSE));
  if (attribute == "state") return enum_value("QORState", std::string(state_name(status.state)));
  if (attribute == "ex_state")
    return Struct("ExtendedState")
        .set("state", enum_value("QORState", std::string(state_name(status.state))))
        .set("nextState", enum_value("QORState", std::string(state_name(status.next_state))))
        .set_nullable("auxstate", status.aux)
        .set("stime", time_value(status.stime))
        .set("contractid", need(evx_data_new_integer(status.contract)))
        .set("enabled_state", need(evx_data_new_boolean(status.enabled_stored ? B_TRUE : B_FALSE)))
        .set("enabled_temp", need(evx_data_new_boolean(status.temporary ? B_TRUE : B_FALSE)))
        .release();
  throw ServiceError("INVALID", "NONE", "unknown attribute " + attribute);
}

// The instance names are not part of the service's record, so the view is walked for them. A
// listing of services therefore does one such walk per listed service.
Data Manager::Impl::struct_service(const Model &view, const EntityRecord &service) {
  std::vector<std::string> names;
  view.each_instance(service.key().service, [&](const EntityRecord &instance) {
    names.push_back(instance.key().instance);
  });
  return Struct("StructService")
      .set("fmri", service.key().fmri())
      .set("objectName", name_value(service.key()))
      .set("instances", strings_value(names))
      .release();
}

// Unlike struct_service this needs no view: the instance's own record holds what goes into the
// structure.
Data Manager::Impl::struct_instance(const EntityRecord &instance) {
  const auto &status = instance.status();
  return Struct("StructInstance")
      .set("fmri", instance.key().fmri())
      .set("objectName", name_value(instance.key()))
      .set("stime", time_value(status.stime))
      .set("state", enum_value("QORState", std::string(state_name(status.state))))
      .release();
}

Data Manager::Impl::read_master(const Model &view, const std::string &attribute) {
  // What the caller may read, in one walk of the model.
  const auto decided = decider();
  // The pointers lead into records the view owns, so the view must outlive this list. Filtering
  // first means array_value gets only the records it is to turn into structures.
  std::vector<const EntityRecord *> listed;
  auto add_readable = [&](const EntityRecord &record) {
    if (qormgr::may_read(*decided.policy, *decided.who, record.key())) listed.push_back(&record);
  };
  if (attribute == "services") {
    view.each_service(add_readable);
    return array_value("StructService_array", listed,
                       [&](const EntityRecord *service) { return struct_service(view, *service); });
  }
  if (attribute == "instances") {
    view.each_instance({}, add_readable);
    return array_value("StructInstance_array", listed,
                       [&](const EntityRecord *instance) { return struct_instance(*instance); });
  }
  throw ServiceError("INVALID", "NONE", "unknown attribute " + attribute);
}

// An empty result means that the method is no action, and call() then goes on to its remaining
// names. Arguments are read only after the name has matched, so another method's arguments are
// never taken for flags here.
std::optional<Manager::Impl::ActionRequest> Manager::Impl::action_of(const std::string &method,
                                                                     const Args &args) {
  if (method == "clear") return ActionRequest{Action::Clear};
  if (method == "restart") return ActionRequest{Action::Restart};
  if (method == "refresh") return ActionRequest{Action::Refresh};
  // The arguments come in the opposite order to the members of ActionRequest: argument 1 fills the
  // member right after the action and argument 0 the last one. The single flag of enable and
  // disable goes where argument 1 goes here.
  if (method == "maintain")
    return ActionRequest{Action::Maintain, args.boolean(1), args.boolean(0)};
  if (method == "enable") return ActionRequest{Action::Enable, args.boolean(0)};
  if (method == "disable") return ActionRequest{Action::Disable, args.boolean(0)};
  return std::nullopt;
}

// Changes and snapshot reads go to the repository, while the other entity reads use the view the
// caller passed in. A change made here is not written into that view. Failures leave as
// exceptions, so a null result stands for a method without a value, a text nobody provided, or an
// answer already given.
Data Manager::Impl::call(const Model &view, zs_object_t *object, const std::string &method,
                         const Args &args) {
  auto key = key_of(object);
  auto &repo = repository;
  // The comma operator runs the repository call first and then yields the null result. If the call
  // throws, nothing is returned.
  if (method == "delete") return repo.delete_entity(key), nullptr;
  if (method == "deleteCust") return repo.delete_customisations(key), nullptr;
  if (method == "createPG") {
    auto flags = args.integer(2, DT_UINT);
    return repo.create_pg(key, args.string(0), args.string(1), static_cast<unsigned>(flags)),
           nullptr;
  }
  if (method == "deletePG") return repo.delete_pg(key, args.string(0)), nullptr;
  if (method == "deletePGCust") return repo.delete_pg_customisation(key, args.string(0)), nullptr;
  if (method == "readPGDecorations")
    return decorations_value(view.entity(key).pg_decorations(args.string(0)));
  if (method == "readProperties") {
    // Answered from the groups' kept encodings; built as values only where
    // the runtime takes no such answer.
    const auto &record = view.entity(key);
    const auto pgs = args.optional_strings(0);
    // Null here does not mean "no properties": the encoded answer has been accepted, and returning
    // a value as well would answer twice.
    if (answer_properties(record.encoded_properties(pgs, property_elements))) return nullptr;
    return properties_value(record.properties(pgs));
  }
  if (method == "readProperty") return property_value(view.entity(key).property(args.string(0)));
  if (method == "writeProperty") {
    auto [pg, name] = split_property_path(args.string(0));
    auto values = args.optional_strings(2);
    // Only a missing list is refused here. An empty one passes this test and goes on to the
    // repository as a property with no values.
    if (!values) throw ServiceError("INVALID", "VALUE", "missing values");
    return repo.write_properties(key, {{pg, name, enum_member(args.at(1)), *values}}), nullptr;
  }
  if (method == "writeProperties") {
    auto *array = value_of_kind(args.at(0), DT_ARRAY);
    if (!array) throw ServiceError("INVALID", "NONE", "missing changes");
    // The changes are collected in full before the repository is called once. If the third of
    // three entries is malformed, the exception leaves the loop and the first two are not written
    // either.
    std::vector<PropView> changes;
    for (int k = 0; k < evx_array_count(array); ++k) {
      auto *change = value_of_kind(evx_array_get(array, k), DT_STRUCT);
      if (!change) throw ServiceError("INVALID", "PROPERTY", "change is not a structure");
      auto [pg, name] = split_property_path(field_string(change, "name"));
      auto *values = value_of_kind(evx_struct_get(change, "values"), DT_ARRAY);
      if (!values) throw ServiceError("INVALID", "VALUE", "missing values");
      changes.push_back(
          {pg, name, enum_member(evx_struct_get(change, "type")), Args::strings_of(values)});
    }
    return repo.write_properties(key, changes), nullptr;
  }
  if (method == "deleteProperty") return repo.delete_property(key, args.string(0)), nullptr;
  if (method == "readPropertyDecorations")
    return decorations_value(view.entity(key).property_decorations(args.string(0)));
  if (method == "deletePropertyCust")
    return repo.delete_property_customisation(key, args.string(0)), nullptr;
  if (method == "getCommonName" || method == "getDescription") {
    // An instance without a text of its own shows its service's.
    auto locale = args.string(0);
    bool name = method == "getCommonName";
    auto text_of = [&](const EntityKey &entity) {
      const auto &meta = view.entity(entity).meta();
      return localized(name ? meta.names : meta.descriptions, locale);
    };
    // localized() yields an empty text when neither the locale nor "C" has one. An instance with
    // only a "de" text, asked for "fr", thus counts as having none and the service's text is
    // tried. If that is empty too, the answer is null.
    auto text = text_of(key);
    if (text.empty() && key.is_instance()) text = text_of({key.service, {}});
    return text.empty() ? nullptr : string_value(text);
  }
  if (method == "getPGTemplates") {
    auto locale = args.string(0);
    return array_value("PGTemplate_array", view.templates(key), [&](const PgTemplateSeed &t) {
      return Struct("PGTemplate")
          .set("pgname", t.pg)
          .set("pgtype", t.pg_type)
          .set("required", need(evx_data_new_boolean(t.required ? B_TRUE : B_FALSE)))
          .set_nullable("name", localized(t.names, locale))
          .set_nullable("description", localized(t.descriptions, locale))
          .release();
    });
  }
  if (method == "getPropTemplates")
    return prop_templates(view, key, args.string(0), args.string(1), args.string(2));
  // Snapshots are read from the repository and not from the view. In the three snapshot reads the
  // last argument is optional and is passed on as absent, not replaced by an empty string.
  if (method == "readSnapshotPGs")
    return pgs_value(repo.snapshot_pgs(key, args.optional_string(0)));
  if (method == "readSnapshotProperties")
    return properties_value(
        repo.snapshot_properties(key, args.optional_strings(0), args.optional_string(1)));
  if (method == "readSnapshotProperty")
    return property_value(repo.snapshot_property(key, args.string(0), args.optional_string(1)));
  // The repository comes first: if it throws, the supervision is not told to act on something that
  // was not recorded. Supervision may be absent, and it is not given the temporary flag.
  if (auto request = action_of(method, args)) {
    repo.act(key, request->action, request->temporary, request->immediate);
    if (supervision) supervision->act(key, request->action, request->immediate);
    return nullptr;
  }
  if (method == "getLogInfo") return log_info(key, args.integer(0, DT_INT));
  throw ServiceError("INVALID", "NONE", "unknown method " + method);
}

Data Manager::Impl::prop_templates(const Model &view, const EntityKey &key, const std::string &pg,
                                   const std::string &pg_type, const std::string &locale) {
  // The first template that fits decides, even if it has no properties, in which case the array is
  // empty. An empty pg_type fits whatever type the template has. NOTFOUND is left for the case
  // where no template fits the group.
  for (const auto &t : view.templates(key)) {
    if (t.pg != pg || (!pg_type.empty() && t.pg_type != pg_type)) continue;
    return array_value("PropTemplate_array", t.properties, [&](const PropTemplateSeed &p) {
      Struct value("PropTemplate");
      value.set("propname", p.name)
          .set("proptype", enum_value("PropertyType", p.type))
          .set("required", need(evx_data_new_boolean(p.required ? B_TRUE : B_FALSE)))
          .set_nullable("name", localized(p.names, locale))
          .set_nullable("description", localized(p.descriptions, locale))
          .set_nullable("units", p.units)
          .set("visibility", enum_value("PropertyVisibility", p.visibility))
          .set("cardinality_min", need(evx_data_new_ulong(p.cardinality_min)))
          .set("cardinality_max", need(evx_data_new_ulong(p.cardinality_max)));
      // Set only when the template declares separators, so that a declared but empty list can be
      // told from none at all.
      if (p.has_separators) value.set("separators", strings_value(p.separators));
      return value.release();
    });
  }
  throw ServiceError("NOTFOUND", "PROPERTYGROUP", "no template for property group \"" + pg + "\"",
                     pg);
}

// The last `max_size` bytes of the log; max_size <= 0 asks for all of it.
Data Manager::Impl::log_info(const EntityKey &key, long long max_size) {
  // The repository's log is the starting point. Where supervision has a path for the key, name and
  // contents are replaced by the file's, so without supervision or without a path the repository's
  // answer stands.
  auto log = repository.log(key);
  if (auto path = supervision ? supervision->log_path(key) : std::nullopt) {
    // A supervised instance's log is its processes' output with the
    // supervisor's lines.
    std::ifstream in(*path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    log.name = *path;
    log.contents = text.str();
    struct stat st {};
    // If the file's status cannot be read, the time from the repository's log is kept.
    if (::stat(path->c_str(), &st) == 0) log.modtime = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  }
  // Cutting the view leaves log.contents whole. With 1000 bytes and a max_size of 100 the first
  // 900 are dropped from the view; with a max_size of 5000 nothing is. The size sent below is that
  // of the whole log, 1000 in both cases, so a caller can see that the contents were cut.
  std::string_view contents = log.contents;
  if (max_size > 0 && static_cast<std::size_t>(max_size) < contents.size())
    contents.remove_prefix(contents.size() - static_cast<std::size_t>(max_size));
  return Struct("LogInfo")
      .set("name", log.name)
      .set("size", need(evx_data_new_integer(static_cast<int>(log.contents.size()))))
      .set("MTime", time_value(log.modtime))
      .set("contents", need(evx_data_new_opaque(contents.data(), contents.size())))
      .release();
}

}  // namespace qormgr
