/*
 * Builds the in-memory models and hands the current one to reader threads. A Model keeps two maps
 * in step: records by service and instance name, and names by entity id, so that a change known
 * only by id can find the record it replaces. load and around fill them from the repository, and
 * with_changes copies them and rereads the touched ids. PublishedModel pairs the current model
 * with a generation number, which each thread compares with its own cached copy before it takes
 * the lock.
 */
#include "model.hpp"

#include <pthread.h>

#include <new>
#include <unordered_set>

namespace qormgr {

namespace {

std::pair<std::string, std::string> key_of(const EntityRecord &record) {
  return {record.key().service, record.key().instance};
}

}  // namespace

std::shared_ptr<const Model> Model::load(Repository &repository) {
  auto model = std::make_shared<Model>();
  // The key is taken before the record is moved from, and copied into keys_ before it is itself
  // moved into entities_.
  for (auto &record : repository.load_records()) {
    auto key = key_of(record);
    model->keys_.emplace(record.id(), key);
    model->entities_.emplace(std::move(key),
                             std::make_shared<const EntityRecord>(std::move(record)));
  }
  return model;
}

// Repeats, for a few entities, what load does for all. A ServiceError from reading one of them
// leaves it out of the model, so the caller gets NOTFOUND later, from entity().
std::shared_ptr<const Model> Model::around(Repository &repository, const EntityKey &key) {
  auto model = std::make_shared<Model>();
  auto add = [&](const EntityKey &entity) {
    if (model->entities_.count({entity.service, entity.instance})) return;
    try {
      auto record = repository.record(entity);
      auto known = key_of(record);
      model->keys_.emplace(record.id(), known);
      model->entities_.emplace(std::move(known),
                               std::make_shared<const EntityRecord>(std::move(record)));
    } catch (const ServiceError &) {
      // Not there: the read says so.
    }
  };
  add({key.service, {}});
  if (key.is_instance())
    add(key);
  else
    for (const auto &instance : repository.instances(key.service)) add(instance);
  return model;
}

std::shared_ptr<const Model> Model::with_changes(Repository &repository,
                                                 const std::vector<std::int64_t> &touched) const {
  // The copy shares its records with this model through their pointers; only the maps are
  // duplicated, and readers of this model notice nothing.
  auto model = std::make_shared<Model>(*this);
  // A service's instances read their properties over its groups: they are
  // read again with it.
  std::vector<std::int64_t> ids = touched;
  std::unordered_set<std::int64_t> seen(touched.begin(), touched.end());
  for (auto id : touched) {
    // An id this model does not know is a new entity, and an instance has nothing below it;
    // neither pulls in others.
    auto known = keys_.find(id);
    if (known == keys_.end() || !known->second.second.empty()) continue;
    each_instance(known->second.first, [&](const EntityRecord &instance) {
      // With service 5 and its instances 6 and 7, touched {5, 6} becomes {5, 6, 7}: seen keeps 6
      // from being read twice.
      if (seen.insert(instance.id()).second) ids.push_back(instance.id());
    });
  }
  for (auto id : ids) {
    auto known = model->keys_.find(id);
    if (known != model->keys_.end()) {
      // The record goes first, because its name is read through the iterator that the next line
      // invalidates.
      model->entities_.erase(known->second);
      model->keys_.erase(known);
    }
    // An id that is gone yields no record here, so the erasure above stands.
    for (auto &record : repository.load_records(id)) {
      auto key = key_of(record);
      model->keys_.emplace(id, key);
      model->entities_.insert_or_assign(std::move(key),
                                        std::make_shared<const EntityRecord>(std::move(record)));
    }
  }
  return model;
}

// The model owns the record; the pointer is good while the caller holds the model.
const EntityRecord *Model::find(const EntityKey &key) const {
  auto found = entities_.find({key.service, key.instance});
  return found == entities_.end() ? nullptr : found->second.get();
}

const EntityRecord &Model::entity(const EntityKey &key) const {
  if (const auto *record = find(key)) return *record;
  throw ServiceError("NOTFOUND", "NONE",
                     (key.is_instance() ? "no such instance: " : "no such service: ") + key.fmri());
}

// An unknown key throws through entity(), while an instance whose service is not in this model
// gets its own templates alone.
std::vector<PgTemplateSeed> Model::templates(const EntityKey &key) const {
  auto out = entity(key).meta().templates;
  if (key.is_instance())
    if (const auto *service = find({key.service, {}}))
      out.insert(out.end(), service->meta().templates.begin(), service->meta().templates.end());
  return out;
}

namespace {

// Numbering starts at 1, so the owner 0 of a fresh slot matches no PublishedModel. A number,
// unlike an address, is not taken over by a later object.
std::atomic<std::uint64_t> next_owner{1};

// The model a thread took last, and from whom. Kept under a key of the
// thread library rather than as a thread_local with a destructor: the C
// library registers such a destructor on first use with an allocation, and
// aborts the process when that allocation fails. Here a failure only means
// no cache for that thread.
struct TakenModel {
  std::uint64_t owner = 0;
  std::uint64_t generation = 0;
  std::shared_ptr<const Model> model;
};

// Runs at thread exit and gives up the thread's hold on its last model, which may be the last one.
void drop_taken(void *taken) {
  delete static_cast<TakenModel *>(taken);
}

// This thread's slot, or null when none could be made.
TakenModel *taken_here() {
  static pthread_key_t key;
  // One key serves the whole process, so a thread has a single slot: reading two PublishedModels
  // in turn refills it each time, under the lock.
  static const bool have_key = pthread_key_create(&key, drop_taken) == 0;
  if (!have_key) return nullptr;
  if (auto *taken = static_cast<TakenModel *>(pthread_getspecific(key))) return taken;
  auto *taken = new (std::nothrow) TakenModel;
  if (taken != nullptr && pthread_setspecific(key, taken) != 0) {
    delete taken;
    return nullptr;
  }
  return taken;
}

}  // namespace

PublishedModel::PublishedModel() : owner_(next_owner++) {}

std::shared_ptr<const Model> PublishedModel::get() const {
  TakenModel *taken = taken_here();
  // Pairs with the release in set. A thread holding generation 3 keeps its model until it sees 4
  // here, then refills its slot below.
  const auto generation = generation_.load(std::memory_order_acquire);
  if (taken != nullptr && taken->owner == owner_ && taken->generation == generation)
    return taken->model;
  // Model and number change together under this lock, so they are copied together under it, and a
  // relaxed load is enough. Before the first set the model is null.
  std::lock_guard guard(lock_);
  if (taken == nullptr) return model_;
  *taken = {owner_, generation_.load(std::memory_order_relaxed), model_};
  return taken->model;
}

void PublishedModel::set(std::shared_ptr<const Model> model) {
  std::lock_guard guard(lock_);
  model_ = std::move(model);
  generation_.fetch_add(1, std::memory_order_release);
}

}  // namespace qormgr
