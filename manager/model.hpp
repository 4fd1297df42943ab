// The manager's model: every service and instance of the repository,
// composed, in memory. A model never changes once built; a change builds the
// next one (reading again only the entities it touched) and publishes it by
// swapping a pointer, so a reader works on one committed state, old or new,
// and never waits for a writer or another reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "entity_record.hpp"
#include "repository.hpp"

namespace qormgr {

class Model {
 public:
  // Everything the repository holds.
  static std::shared_ptr<const Model> load(Repository &repository);
  // What a read of `key` needs: it, its service, and a service's instances.
  static std::shared_ptr<const Model> around(Repository &repository, const EntityKey &key);
  // This model with the entities of `touched` read again, or dropped where
  // they are gone.
  std::shared_ptr<const Model> with_changes(Repository &repository,
                                            const std::vector<std::int64_t> &touched) const;

  // Null when there is no such entity.
  const EntityRecord *find(const EntityKey &key) const;
  // NOTFOUND when there is no such entity.
  const EntityRecord &entity(const EntityKey &key) const;
  // The templates that apply: an instance's own followed by its service's.
  std::vector<PgTemplateSeed> templates(const EntityKey &key) const;

  // Services by name; instances by service and name (of one service, or of
  // all for "").
  template <class Visit>
  void each_service(Visit &&visit) const {
    for (const auto &[key, record] : entities_)
      if (key.second.empty()) visit(*record);
  }
  template <class Visit>
  void each_instance(const std::string &service, Visit &&visit) const {
    auto at = service.empty() ? entities_.begin() : entities_.lower_bound({service, {}});
    for (; at != entities_.end() && (service.empty() || at->first.first == service); ++at)
      if (!at->first.second.empty()) visit(*at->second);
  }

 private:
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::shared_ptr<const EntityRecord>> entities_;
  std::unordered_map<std::int64_t, Key> keys_;
};

// The model in force. Readers take it without a lock while it is unchanged
// (each thread keeps the one it last took, checked against a generation
// number); a writer publishes the next one.
class PublishedModel {
 public:
  PublishedModel();
  std::shared_ptr<const Model> get() const;
  void set(std::shared_ptr<const Model> model);

 private:
  const std::uint64_t owner_;
  mutable std::mutex lock_;
  std::shared_ptr<const Model> model_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace qormgr
