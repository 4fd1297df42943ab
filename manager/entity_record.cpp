// Composing an entity's layers once, and the reads answered from the result.
#include "entity_record.hpp"

#include "repository_internal.hpp"

namespace qormgr {

namespace {

bool admin(const std::string &layer) {
  return layer == kAdminLayer;
}

// The winning entry of each name, in the order the names first appear: the
// first entry, replaced by one of the administrator's.
template <class Entry, class Name>
std::vector<const Entry *> winners(const std::vector<Entry> &entries, Name &&name_of) {
  // Pointers into `entries`, so that vector must stay unchanged while the result is used. With
  // manifest a, manifest b, admin a the result is admin a, manifest b: the override takes over the
  // slot of the first. Masked entries win like others, and callers drop them afterwards.
  std::vector<const Entry *> out;
  std::unordered_map<std::string, std::size_t> at;
  for (const auto &entry : entries) {
    auto name = name_of(entry);
    if (!name) continue;
    // The slot noted is out.size() before the push, which is the index the new entry then gets; a
    // known name gives back its earlier slot.
    auto [found, fresh] = at.try_emplace(std::move(*name), out.size());
    if (fresh)
      out.push_back(&entry);
    else if (admin(entry.layer))
      out[found->second] = &entry;
  }
  return out;
}

// Later of two times.
bool later(Timestamp a, Timestamp b) {
  return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
}

}  // namespace

// The scan goes on after a match because an administrator's entry may follow. If the winner is
// masked the answer is null, even when the manifest still has the group.
const EntityLayers::Pg *EntityLayers::effective_pg(const std::string &name) const {
  const Pg *found = nullptr;
  for (const auto &pg : pgs)
    if (pg.name == name && (!found || admin(pg.layer))) found = &pg;
  return found && !found->masked ? found : nullptr;
}

const EntityLayers::Prop *EntityLayers::effective_prop(const std::string &pg,
                                                       const std::string &name) const {
  // A property counts only while its group does, so masking a group hides all its properties
  // without touching their entries.
  if (!effective_pg(pg)) return nullptr;
  const Prop *found = nullptr;
  for (const auto &prop : props)
    if (prop.pg == pg && prop.name == name && (!found || admin(prop.layer))) found = &prop;
  return found && !found->masked ? found : nullptr;
}

// Looks at the stored entries as they are: a masked one counts as present too.
bool EntityLayers::has(const std::string &layer, const std::string &pg) const {
  return std::any_of(pgs.begin(), pgs.end(),
                     [&](const Pg &entry) { return entry.layer == layer && entry.name == pg; });
}

std::vector<PgView> EntityLayers::effective_pgs() const {
  std::vector<PgView> out;
  for (const auto *winner :
       winners(pgs, [](const Pg &pg) { return std::optional<std::string>(pg.name); }))
    if (!winner->masked) out.push_back({winner->name, winner->type, winner->flags});
  return out;
}

std::vector<PropView> EntityLayers::effective_props(const std::string &pg) const {
  std::vector<PropView> out;
  if (!effective_pg(pg)) return out;
  auto in_group = [&](const Prop &prop) {
    // Properties of other groups get no name, which makes winners() pass over them.
    return prop.pg == pg ? std::optional<std::string>(prop.name) : std::nullopt;
  };
  for (const auto *winner : winners(props, in_group))
    if (!winner->masked) out.push_back({winner->pg, winner->name, winner->type, winner->values});
  return out;
}

EntityRecord::EntityRecord(std::int64_t id, EntityKey key, EntityMeta meta, Timestamp created,
                           std::string bundle, EntityLayers layers, const EntityLayers *inherited,
                           std::optional<InstanceStatus> status, std::vector<std::string> snapshots)
    : id_(id),
      key_(std::move(key)),
      meta_(std::move(meta)),
      created_(created),
      bundle_(std::move(bundle)),
      layers_(std::move(layers)),
      status_(std::move(status)),
      snapshots_(std::move(snapshots)) {
  // Taken before the inherited groups are mixed in, so pgs() lists just the entity's own.
  own_pgs_ = layers_.effective_pgs();
  // The order decides who wins: inherited layers go down first, and the entity's own then replace
  // them. What is needed is copied, so `inherited` is not kept.
  if (inherited) overlay(*inherited);
  overlay(layers_);
  auto consider = [&](const std::string &layer, Timestamp mod) {
    // The latest change in the administrator's layer over the entity's own groups and properties.
    // Masked entries count as well, since masking is a customisation; inherited ones don't.
    if (admin(layer) && (!admin_modified_ || later(mod, *admin_modified_))) admin_modified_ = mod;
  };
  for (const auto &pg : layers_.pgs) consider(pg.layer, pg.mod);
  for (const auto &prop : layers_.props) consider(prop.layer, prop.mod);
}

// Merges one set of layers into groups_, property by property. If an inherited group has a=1 and
// b=2 and the entity's own has b=3 and c=4, the result is a=1, b=3, c=4, with the own type and
// flags.
void EntityRecord::overlay(const EntityLayers &layers) {
  std::unordered_map<std::string, std::size_t> effective;  // group name -> index
  for (const auto *winner :
       winners(layers.pgs, [](const auto &pg) { return std::optional<std::string>(pg.name); })) {
    // A group masked in these layers adds nothing here, and one that an earlier overlay put down
    // stays.
    if (winner->masked) continue;
    auto [at, fresh] = group_by_name_.try_emplace(winner->name, groups_.size());
    if (fresh) groups_.push_back({{winner->name, {}, 0}, {}, {}});
    // Reached by index, not by a kept reference, because groups_ may move its elements as it
    // grows.
    groups_[at->second].pg.type = winner->type;
    groups_[at->second].pg.flags = winner->flags;
    effective.emplace(winner->name, at->second);
  }
  auto path = [](const auto &prop) {
    // The key holds the group as well, so that equal property names in two groups stay apart.
    return std::optional<std::string>(prop.pg + '/' + prop.name);
  };
  for (const auto *winner : winners(layers.props, path)) {
    if (winner->masked) continue;
    auto group = effective.find(winner->pg);
    // The group must be visible in these same layers; having it from an earlier overlay is not
    // enough.
    if (group == effective.end()) continue;
    auto &target = groups_[group->second];
    PropView view{winner->pg, winner->name, winner->type, winner->values};
    auto [at, fresh] = target.by_name.try_emplace(winner->name, target.properties.size());
    if (fresh)
      target.properties.push_back(std::move(view));
    else
      target.properties[at->second] = std::move(view);
  }
}

const InstanceStatus &EntityRecord::status() const {
  if (!status_) throw ServiceError("INVALID", "NONE", key_.fmri() + " is not an instance");
  return *status_;
}

// Null for an unknown name; callers turn that into their own error.
const EntityRecord::Group *EntityRecord::group(const std::string &name) const {
  auto found = group_by_name_.find(name);
  return found == group_by_name_.end() ? nullptr : &groups_[found->second];
}

std::vector<PgView> EntityRecord::pgs() const {
  return own_pgs_;
}

// Without a list, every group including inherited ones. With one, the groups in the order asked
// for, a repeated name giving its group twice and an empty list giving none.
std::vector<const EntityRecord::Group *> EntityRecord::groups(
    const std::optional<std::vector<std::string>> &pgs) const {
  std::vector<const Group *> out;
  if (!pgs) {
    out.reserve(groups_.size());
    for (const auto &group : groups_) out.push_back(&group);
    return out;
  }
  // All names are checked before the first lookup, so a malformed name is reported ahead of a
  // missing group.
  for (const auto &name : *pgs) check_pg_name(name);
  out.reserve(pgs->size());
  for (const auto &name : *pgs) {
    const auto *found = group(name);
    if (!found) throw no_pg(name);
    out.push_back(found);
  }
  return out;
}

// The pointers lead into this record and are good only as long as it lives.
std::vector<const PropView *> EntityRecord::properties(
    const std::optional<std::vector<std::string>> &pgs) const {
  const auto chosen = groups(pgs);
  std::size_t total = 0;
  for (const auto *group : chosen) total += group->properties.size();
  std::vector<const PropView *> out;
  out.reserve(total);
  for (const auto *group : chosen)
    for (const auto &prop : group->properties) out.push_back(&prop);
  return out;
}

std::vector<EntityRecord::EncodedGroup> EntityRecord::encoded_properties(
    const std::optional<std::vector<std::string>> &pgs, EncodeProperties encode) const {
  std::vector<EncodedGroup> out;
  for (const auto *group : groups(pgs)) {
    // The bytes cover the whole group, whichever groups were asked for, so they don't depend on
    // the request.
    const auto &bytes = group->encoded.get([&] { return encode(group->properties); });
    out.push_back({bytes, group->properties.size()});
  }
  return out;
}

// A missing group and a missing property give different errors. The reference returned belongs to
// the record.
const PropView &EntityRecord::property(const std::string &path) const {
  const auto [pg, name] = split_property_path(path);
  const auto *found = group(pg);
  if (!found) throw no_pg(pg);
  auto prop = found->by_name.find(name);
  if (prop == found->by_name.end()) throw no_property(path);
  return found->properties[prop->second];
}

std::vector<SnapshotGroup> EntityRecord::resolved_groups() const {
  std::vector<SnapshotGroup> out;
  out.reserve(groups_.size());
  for (const auto &group : groups_)
    out.push_back({group.pg.name, group.pg.type, group.pg.flags, group.properties});
  return out;
}

std::vector<DecorationView> EntityRecord::entity_decorations() const {
  std::vector<DecorationView> out;
  out.push_back({kManifestLayer, bundle_, created_, key_.is_instance() ? "instance" : "service",
                 std::nullopt});
  // The administrator's layer is present once something was customised.
  if (admin_modified_)
    out.push_back({kAdminLayer, std::nullopt, *admin_modified_, std::nullopt, std::nullopt});
  return out;
}

// Lists the stored entries layer by layer instead of the winner. Only the entity's own layers are
// searched, so a group it merely inherits ends in no_pg.
std::vector<DecorationView> EntityRecord::pg_decorations(const std::string &pg) const {
  check_pg_name(pg);
  std::vector<DecorationView> out;
  for (const auto &entry : layers_.pgs) {
    if (entry.name != pg) continue;
    DecorationView view{entry.layer, std::nullopt, entry.mod, std::nullopt, std::nullopt};
    if (entry.layer == kManifestLayer) view.bundle = bundle_;
    // A masked entry is still listed, with its layer and time but without a type.
    if (!entry.masked) view.type = entry.type;
    out.push_back(std::move(view));
  }
  if (out.empty()) throw no_pg(pg);
  return out;
}

std::vector<DecorationView> EntityRecord::property_decorations(const std::string &path) const {
  const auto [pg, name] = split_property_path(path);
  std::vector<DecorationView> out;
  for (const auto &entry : layers_.props) {
    if (entry.pg != pg || entry.name != name) continue;
    DecorationView view{entry.layer, std::nullopt, entry.mod, std::nullopt, std::nullopt};
    if (entry.layer == kManifestLayer) view.bundle = bundle_;
    if (!entry.masked) {
      view.type = entry.type;
      view.values = entry.values;
    }
    out.push_back(std::move(view));
  }
  // Reached when no layer of the entity itself has an entry, masked or not.
  if (out.empty()) throw no_property(path);
  return out;
}

}  // namespace qormgr
