// One service or instance as the repository holds it, composed once: the
// effective property groups and properties (the administrator's layer over
// the manifest's), indexed by name, with the raw layer entries kept for the
// decorations, the metadata, the instance's status and its snapshot names.
// Every read of an entity is answered from such a record, whether it was
// just loaded or is kept in the manager's model.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "repository.hpp"

namespace qormgr {

// Something derived from an immutable record, made on first use and kept
// while the record lives. Threads that need it at once may each make it;
// the first one kept wins and the others' are dropped, so no reader waits.
template <class T>
class Memo {
 public:
  Memo() = default;
  Memo(Memo &&other) noexcept : value_(other.value_.exchange(nullptr)) {}
  Memo &operator=(Memo &&) = delete;
  Memo(const Memo &) = delete;
  Memo &operator=(const Memo &) = delete;
  ~Memo() { delete value_.load(std::memory_order_acquire); }

  template <class Make>
  const T &get(Make &&make) const {
    if (const T *kept = value_.load(std::memory_order_acquire)) return *kept;
    auto made = std::make_unique<const T>(make());
    const T *expected = nullptr;
    if (value_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
      return *made.release();
    return *expected;
  }

 private:
  mutable std::atomic<const T *> value_{nullptr};
};

// The entries of an entity's two layers, in the order they were stored
// (the manifest's first, then the administrator's).
struct EntityLayers {
  struct Pg {
    std::string layer, name, type;
    unsigned flags = 0;
    bool masked = false;
    Timestamp mod;
  };
  struct Prop {
    std::string layer, pg, name, type;
    std::vector<std::string> values;
    bool masked = false;
    Timestamp mod;
  };
  std::vector<Pg> pgs;
  std::vector<Prop> props;

  // The administrator's layer wins over the manifest; a masked entry hides both.
  const Pg *effective_pg(const std::string &name) const;
  const Prop *effective_prop(const std::string &pg, const std::string &name) const;
  bool has(const std::string &layer, const std::string &pg) const;
  std::vector<PgView> effective_pgs() const;
  // One pass over the entries, whatever their number.
  std::vector<PropView> effective_props(const std::string &pg) const;
};

class EntityRecord {
 public:
  struct Group {
    PgView pg;
    std::vector<PropView> properties;
    std::unordered_map<std::string, std::size_t> by_name;
    // The properties in the form a reply carries them, made on first read.
    Memo<std::string> encoded;
  };
  // A group's properties in that form, and how many they are.
  struct EncodedGroup {
    std::string_view bytes;
    std::size_t count;
  };
  using EncodeProperties = std::string (*)(const std::vector<PropView> &);

  // `inherited`: an instance's service's layers, whose groups its
  // properties are read over (its own on top).
  EntityRecord(std::int64_t id, EntityKey key, EntityMeta meta, Timestamp created,
               std::string bundle, EntityLayers layers, const EntityLayers *inherited,
               std::optional<InstanceStatus> status, std::vector<std::string> snapshots);

  std::int64_t id() const { return id_; }
  const EntityKey &key() const { return key_; }
  const EntityMeta &meta() const { return meta_; }
  // INVALID for a service.
  const InstanceStatus &status() const;
  const std::optional<InstanceStatus> &status_if_instance() const { return status_; }
  const std::vector<std::string> &snapshots() const { return snapshots_; }

  const std::string &bundle() const { return bundle_; }
  const EntityLayers &layers() const { return layers_; }
  // Its own effective groups.
  std::vector<PgView> pgs() const;
  // The properties below read what an instance runs with: its service's
  // groups with its own on top.
  // The properties of the groups `pgs` names (all without), as long as the
  // record lives.
  std::vector<const PropView *> properties(
      const std::optional<std::vector<std::string>> &pgs) const;
  // The same groups, each encoded once by `encode` and kept with the record.
  std::vector<EncodedGroup> encoded_properties(const std::optional<std::vector<std::string>> &pgs,
                                               EncodeProperties encode) const;
  const PropView &property(const std::string &path) const;
  // The groups with their properties, as a snapshot keeps them.
  std::vector<SnapshotGroup> resolved_groups() const;
  std::vector<DecorationView> entity_decorations() const;
  std::vector<DecorationView> pg_decorations(const std::string &pg) const;
  std::vector<DecorationView> property_decorations(const std::string &path) const;

 private:
  const Group *group(const std::string &name) const;
  // The groups `pgs` names, in its order (all without); NOTFOUND for one
  // the record does not have.
  std::vector<const Group *> groups(const std::optional<std::vector<std::string>> &pgs) const;
  // Lays the effective groups and properties of `layers` over what is there.
  void overlay(const EntityLayers &layers);

  std::int64_t id_;
  EntityKey key_;
  EntityMeta meta_;
  Timestamp created_;
  std::string bundle_;
  EntityLayers layers_;
  std::optional<InstanceStatus> status_;
  std::vector<std::string> snapshots_;
  std::vector<PgView> own_pgs_;
  std::vector<Group> groups_;
  std::unordered_map<std::string, std::size_t> group_by_name_;
  std::optional<Timestamp> admin_modified_;
};

}  // namespace qormgr
