// Importing a manifest into an existing repository, and exporting the
// current configuration as a manifest that imports back to it.
#include "repository_internal.hpp"

namespace qormgr {

void Repository::update_from_manifest(std::int64_t id, const EntityMeta &meta,
                                      const std::vector<PgSeed> &pgs, Timestamp now) {
  Statement(db_, "UPDATE entities SET meta = ? WHERE id = ?").with(encode_meta(meta), id).run();
  Statement(db_, "DELETE FROM props WHERE entity_id = ? AND layer = 'manifest'").with(id).run();
  Statement(db_, "DELETE FROM pgs WHERE entity_id = ? AND layer = 'manifest'").with(id).run();
  seed_pgs(id, pgs, now);
}

std::vector<EntityKey> Repository::import_manifest(const Manifest &manifest) {
  Transaction txn(db_, Transaction::Kind::Write);
  auto now = Timestamp::now();
  std::vector<EntityKey> added;
  std::vector<std::int64_t> new_instances;
  auto find = [&](const EntityKey &key) -> std::optional<std::int64_t> {
    Statement row(db_, "SELECT id FROM entities WHERE service = ? AND instance = ?");
    row.with(key.service, key.instance);
    if (!row.step()) return std::nullopt;
    return row.integer(0);
  };
  for (const auto &service : manifest.services) {
    EntityKey service_key{service.name, {}};
    if (auto id = find(service_key)) {
      update_from_manifest(*id, service.meta, service.pgs, now);
    } else {
      seed_pgs(add_entity(service.name, "", service.meta, now), service.pgs, now);
      added.push_back(service_key);
    }
    for (const auto &instance : service.instances) {
      EntityKey key{service.name, instance.name};
      if (auto id = find(key)) {
        update_from_manifest(*id, instance.meta, instance.pgs, now);
        continue;
      }
      new_instances.push_back(add_instance(service.name, instance, now));
      added.push_back(key);
    }
  }
  for (const auto &key : added) journal("addition", key, State::None, {}, now, "imported");
  for (auto id : new_instances) {
    take_snapshot(id, "initial", now);
    take_snapshot(id, "running", now);
  }
  // New instances come up, and changed dependencies take effect.
  settle(-1, "manifest imported", now);
  txn.commit();
  return added;
}

Manifest Repository::export_manifest(const std::function<bool(const EntityKey &)> &wanted) {
  Transaction txn(db_, Transaction::Kind::Read);
  Manifest manifest;
  manifest.bundle = bundle_;
  auto effective_pgs = [&](std::int64_t id) {
    auto layers = load_layers(id);
    std::vector<PgSeed> pgs;
    for (const auto &pg : layers.effective_pgs()) {
      PgSeed seed{pg.name, pg.type, pg.flags, {}};
      for (auto &prop : layers.effective_props(pg.name))
        seed.properties.push_back({prop.name, prop.type, std::move(prop.values)});
      pgs.push_back(std::move(seed));
    }
    return pgs;
  };
  for (const auto &service : services()) {
    if (wanted && !wanted(service)) continue;
    auto service_id = entity_id(service);
    ServiceSeed seed{service.service, meta(service), effective_pgs(service_id), {}};
    for (const auto &instance : instances(service.service)) {
      auto id = entity_id(instance);
      Statement flags(db_, "SELECT enabled, degraded FROM instance_state WHERE entity_id = ?");
      flags.with(id);
      InstanceSeed instance_seed;
      instance_seed.name = instance.instance;
      if (flags.step()) {
        instance_seed.enabled = flags.integer(0) != 0;
        instance_seed.degraded = flags.integer(1) != 0;
      }
      instance_seed.meta = meta(instance);
      instance_seed.pgs = effective_pgs(id);
      seed.instances.push_back(std::move(instance_seed));
    }
    manifest.services.push_back(std::move(seed));
  }
  return manifest;
}

}  // namespace qormgr
