// Importing a manifest into an existing repository, and exporting the
// current configuration as a manifest that imports back to it.
#include <algorithm>
#include <tuple>

#include "repository_internal.hpp"

namespace qormgr {

// Replaces the metadata and the rows of the 'manifest' layer only, so an administrator's layer
// survives an import. The old rows go first because seed_pgs writes just what the new manifest
// lists: a group it no longer names would otherwise stay behind.
void Repository::update_from_manifest(std::int64_t id, const EntityMeta &meta,
                                      const std::vector<PgSeed> &pgs, Timestamp now) {
  Statement(db_, "UPDATE entities SET meta = ? WHERE id = ?").with(encode_meta(meta), id).run();
  // The metadata just written carries the dependencies, so a graph built from the old ones no
  // longer holds.
  forget_dependency_graph();
  Statement(db_, "DELETE FROM props WHERE entity_id = ? AND layer = 'manifest'").with(id).run();
  Statement(db_, "DELETE FROM pgs WHERE entity_id = ? AND layer = 'manifest'").with(id).run();
  seed_pgs(id, pgs, now);
}

namespace {

// Groups and properties in name order: a manifest may list them in any
// order, and the stored layer comes back in its own.
std::vector<PgSeed> in_name_order(std::vector<PgSeed> pgs) {
  // Only groups and properties are sorted. The values inside a property keep their order, so the
  // same values listed differently count as a change.
  for (auto &pg : pgs)
    std::sort(pg.properties.begin(), pg.properties.end(),
              [](const PropertySeed &a, const PropertySeed &b) { return a.name < b.name; });
  std::sort(pgs.begin(), pgs.end(),
            [](const PgSeed &a, const PgSeed &b) { return a.name < b.name; });
  return pgs;
}

Customisations in_name_order(Customisations customised) {
  std::sort(customised.pgs.begin(), customised.pgs.end(),
            [](const CustomisedPg &a, const CustomisedPg &b) { return a.name < b.name; });
  std::sort(customised.properties.begin(), customised.properties.end(),
            [](const CustomisedProperty &a, const CustomisedProperty &b) {
              // Group first, then property: ("a", "z") sorts before ("b", "a").
              return std::tie(a.pg, a.name) < std::tie(b.pg, b.name);
            });
  return customised;
}

}  // namespace

// Rebuilds seeds from the stored rows by matching each property to its group by name. A group
// without properties still comes out, with an empty list.
std::vector<PgSeed> Repository::manifest_layer(std::int64_t id) {
  auto layers = load_layers(id);
  std::vector<PgSeed> pgs;
  for (const auto &pg : layers.pgs) {
    if (pg.layer != kManifestLayer) continue;
    PgSeed seed{pg.name, pg.type, pg.flags, {}};
    // `layers` is this call's own copy, so the values can be moved out of it.
    for (auto &prop : layers.props)
      if (prop.layer == kManifestLayer && prop.pg == pg.name)
        seed.properties.push_back({prop.name, prop.type, std::move(prop.values)});
    pgs.push_back(std::move(seed));
  }
  return pgs;
}

// True only when metadata, bundle and manifest layer all match, and the customisations too if any
// are given. Metadata is compared in its encoded form. An instance's enabled, degraded and log
// seeds are not passed in, so a difference in those alone still counts as unchanged.
bool Repository::describes_as_is(std::int64_t id, const EntityMeta &meta,
                                 const std::vector<PgSeed> &pgs, const std::string &bundle,
                                 const Customisations &customised) {
  Statement stored(db_, "SELECT meta FROM entities WHERE id = ?");
  stored.with(id);
  if (!stored.step() || stored.text(0) != encode_meta(meta)) return false;
  if (bundle_of(id) != bundle) return false;
  if (in_name_order(manifest_layer(id)) != in_name_order(pgs)) return false;
  // Empty customisations mean "keep what is there", so they match whatever the administrator's
  // layer holds.
  return customised.empty() || in_name_order(customisations(id)) == in_name_order(customised);
}

// Masking rows are carried along as `deleted`; without them an import would bring back what the
// administrator had removed.
Customisations Repository::customisations(std::int64_t id) {
  auto layers = load_layers(id);
  Customisations out;
  for (const auto &pg : layers.pgs)
    if (pg.layer == kAdminLayer) out.pgs.push_back({pg.name, pg.type, pg.flags, pg.masked});
  for (const auto &prop : layers.props)
    if (prop.layer == kAdminLayer)
      out.properties.push_back({prop.pg, prop.name, prop.type, prop.values, prop.masked});
  return out;
}

// Clears the whole administrator's layer before writing, so a customisation absent from the list
// is gone afterwards. An empty list would wipe the layer, which is why import_manifest calls this
// only for a list that has entries.
void Repository::replace_customisations(std::int64_t id, const Customisations &customised,
                                        Timestamp now) {
  Statement(db_, "DELETE FROM props WHERE entity_id = ? AND layer = 'admin'").with(id).run();
  Statement(db_, "DELETE FROM pgs WHERE entity_id = ? AND layer = 'admin'").with(id).run();
  for (const auto &pg : customised.pgs)
    Statement(db_,
              "INSERT OR REPLACE INTO pgs(entity_id, layer, name, type, flags, masked, mod_sec, "
              "mod_nsec) VALUES (?, 'admin', ?, ?, ?, ?, ?, ?)")
        .with(id, pg.name, pg.type, pg.flags, pg.deleted, now.sec, now.nsec)
        .run();
  for (const auto &prop : customised.properties)
    Statement(db_,
              "INSERT OR REPLACE INTO props(entity_id, layer, pg, name, type, vals, masked, "
              "mod_sec, mod_nsec) VALUES (?, 'admin', ?, ?, ?, ?, ?, ?, ?)")
        .with(id, prop.pg, prop.name, prop.type, encode_values(prop.values), prop.deleted, now.sec,
              now.nsec)
        .run();
}

// Kept beside the repository-wide bundle (that of the seed), one setting per
// entity an import brought.
std::string Repository::bundle_of(std::int64_t id) {
  // Entity 7 is looked up under "bundle:7"; without such a row the repository-wide bundle applies.
  Statement row(db_, "SELECT value FROM settings WHERE key = ?");
  row.with("bundle:" + std::to_string(id));
  return row.step() ? row.text(0) : bundle_;
}

void Repository::set_bundle(std::int64_t id, const std::string &bundle) {
  Statement(db_, "INSERT OR REPLACE INTO settings(key, value) VALUES (?, ?)")
      .with("bundle:" + std::to_string(id), bundle)
      .run();
}

// Runs as one write transaction: services and instances are added or updated first, then additions
// are journalled, snapshots taken and the result settled, with the commit last. The loops leave
// entities the manifest doesn't name as they are.
Repository::ImportChanges Repository::import_manifest(const Manifest &manifest) {
  Transaction txn(db_, Transaction::Kind::Write);
  // Read once, so that all rows, journal entries and snapshots of one import carry the same time.
  auto now = Timestamp::now();
  ImportChanges changes;
  std::vector<std::int64_t> new_instances;
  // A service's own row has an empty instance name, so the same query finds services and
  // instances.
  auto find = [&](const EntityKey &key) -> std::optional<std::int64_t> {
    Statement row(db_, "SELECT id FROM entities WHERE service = ? AND instance = ?");
    row.with(key.service, key.instance);
    if (!row.step()) return std::nullopt;
    return row.integer(0);
  };
  // Shared by additions and updates. The recorded bundle is what describes_as_is compares next
  // time, so importing the same manifest again can come out as unchanged.
  auto finish = [&](std::int64_t id, const std::string &bundle, const Customisations &customised) {
    set_bundle(id, bundle);
    if (!customised.empty()) replace_customisations(id, customised, now);
  };
  // An existing entity: its manifest layer replaced, unless the manifest
  // describes it as it stands.
  auto update = [&](const EntityKey &key, std::int64_t id, const EntityMeta &meta,
                    const std::vector<PgSeed> &pgs, const std::string &bundle,
                    const Customisations &customised) {
    // An unchanged entity is not rewritten, so its rows keep their modification times.
    if (describes_as_is(id, meta, pgs, bundle, customised)) {
      changes.unchanged.push_back(key);
      return;
    }
    update_from_manifest(id, meta, pgs, now);
    finish(id, bundle, customised);
    changes.updated.push_back(key);
  };
  for (const auto &service : manifest.services) {
    // Settled before anything is compared or stored. Instances have no bundle field and take their
    // service's.
    const std::string &bundle = service.bundle.empty() ? manifest.bundle : service.bundle;
    EntityKey service_key{service.name, {}};
    if (auto service_id = find(service_key)) {
      update(service_key, *service_id, service.meta, service.pgs, bundle, service.customised);
    } else {
      // The service is added before its instances, since add_instance is given the service by
      // name.
      service_id = add_entity(service.name, "", service.meta, now);
      seed_pgs(*service_id, service.pgs, now);
      finish(*service_id, bundle, service.customised);
      changes.added.push_back(service_key);
    }
    for (const auto &instance : service.instances) {
      EntityKey key{service.name, instance.name};
      if (auto id = find(key)) {
        update(key, *id, instance.meta, instance.pgs, bundle, instance.customised);
      } else {
        id = add_instance(service.name, instance, now);
        finish(*id, bundle, instance.customised);
        new_instances.push_back(*id);
        changes.added.push_back(key);
      }
    }
  }
  // Only additions are journalled here; updated entities are reported through `changes` alone.
  for (const auto &key : changes.added) journal("addition", key, State::None, {}, now, "imported");
  // Taken after the loops, when finish has already written each new instance's customisations, and
  // before settle acts on the instances.
  for (auto id : new_instances) {
    take_snapshot(id, "initial", now);
    take_snapshot(id, "running", now);
  }
  // New instances come up, and changed dependencies take effect.
  settle(-1, "manifest imported", now);
  txn.commit();
  return changes;
}

// The read transaction spans all the queries, so the manifest shows the repository at one moment.
// An empty `wanted` exports everything; otherwise it is asked about services only, and a chosen
// service brings all its instances.
Manifest Repository::export_manifest(const std::function<bool(const EntityKey &)> &wanted) {
  Transaction txn(db_, Transaction::Kind::Read);
  Manifest manifest;
  manifest.bundle = bundle_;
  for (const auto &service : services()) {
    if (wanted && !wanted(service)) continue;
    auto service_id = entity_id(service);
    // Filled by position, so the order must follow the members of ServiceSeed. The bundle is
    // written out for each service, which keeps it when the importing repository has a different
    // one.
    ServiceSeed seed{service.service,
                     bundle_of(service_id),
                     meta(service),
                     manifest_layer(service_id),
                     {},
                     customisations(service_id)};
    for (const auto &instance : instances(service.service)) {
      auto id = entity_id(instance);
      Statement flags(db_, "SELECT enabled, degraded FROM instance_state WHERE entity_id = ?");
      flags.with(id);
      InstanceSeed instance_seed;
      instance_seed.name = instance.instance;
      // Without a state row both flags keep their default of false.
      if (flags.step()) {
        instance_seed.enabled = flags.integer(0) != 0;
        instance_seed.degraded = flags.integer(1) != 0;
      }
      instance_seed.meta = meta(instance);
      instance_seed.pgs = manifest_layer(id);
      instance_seed.customised = customisations(id);
      seed.instances.push_back(std::move(instance_seed));
    }
    manifest.services.push_back(std::move(seed));
  }
  return manifest;
}

}  // namespace qormgr
