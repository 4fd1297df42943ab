// The module's services and instances are published on demand: a lookup of
// one nobody looked up before asks the repository (or the model) whether it
// exists and publishes it then; a listing takes the names from the model or
// one query. Opening a repository therefore costs the same whatever it holds.

#include <cstring>

#include "manager_impl.hpp"

namespace qormgr {

namespace {

// The entity a name asks for, when it is one of the module's service or
// instance names exactly as the manager publishes them.
std::optional<EntityKey> entity_asked(const evx_name_t *name) {
  const char *domain = evx_name_domain(name);
  const char *type = evx_name_get(name, "type");
  const char *service = evx_name_get(name, "service");
  if (domain == nullptr || std::strcmp(domain, kDomain) != 0 || type == nullptr ||
      service == nullptr)
    return std::nullopt;
  EntityKey key{service, {}};
  if (std::strcmp(type, "Instance") == 0) {
    const char *instance = evx_name_get(name, "instance");
    if (instance == nullptr || *instance == '\0') return std::nullopt;
    key.instance = instance;
  } else if (std::strcmp(type, "Service") != 0) {
    return std::nullopt;
  }
  // Any other pair, or the same key twice, names something else.
  if (!evx_name_equal(entity_name(key).get(), name)) return std::nullopt;
  return key;
}

// A lookup's or a listing's answer is a status only: a storage failure is
// kept for the tool to report, and nothing escapes into the runtime (C).
template <class Body>
zc_err_t status_of(Manager::Impl *self, Body &&body) noexcept {
  try {
    return body();
  } catch (const RepositoryError &failure) {
    self->note_storage_failure(failure.what());
    return ZCE_SERVER_SYSTEM;
  } catch (const std::bad_alloc &) {
    return ZCE_SERVER_NOMEM;
  } catch (...) {
    return ZCE_SERVER_SYSTEM;
  }
}

}  // namespace

void Manager::Impl::publish(const EntityKey &key) {
  auto name = entity_name(key);
  auto *iface = zc_interface_find(kDomain, key.is_instance() ? "Instance" : "Service");
  auto *object =
      zs_publish(server, name.get(), iface, nullptr, &Impl::get_entry, &Impl::invoke_entry, this);
  if (!object) throw std::bad_alloc();  // the name is free: nobody else publishes entities
  objects[key.fmri()] = object;
}

void Manager::Impl::note_storage_failure(const std::string &message) {
  std::lock_guard guard(failure_lock);
  storage_failure = message;
}

zc_err_t Manager::Impl::resolve_entry(void *context, const evx_name_t *name) noexcept {
  auto *self = static_cast<Impl *>(context);
  return status_of(self, [&]() -> zc_err_t {
    const auto key = entity_asked(name);
    if (!key) return ZCE_SERVER_NOTFOUND;
    // The model in force answers without waiting for a change in progress;
    // one it lacks cannot be published before that change is.
    if (self->sole_owner && !self->model.get()->find(*key)) return ZCE_SERVER_NOTFOUND;
    // Under `lock`, as removals withdraw: nothing is published after its
    // removal was handled.
    std::lock_guard guard(self->lock);
    if (self->objects.count(key->fmri()) != 0) return ZCE_OK;
    const bool exists =
        self->sole_owner ? self->model.get()->find(*key) != nullptr : self->repository.exists(*key);
    if (!exists) return ZCE_SERVER_NOTFOUND;
    self->publish(*key);
    return ZCE_OK;
  });
}

zc_err_t Manager::Impl::names_entry(void *context, zs_name_each_f each, void *sink) noexcept {
  auto *self = static_cast<Impl *>(context);
  return status_of(self, [&]() -> zc_err_t {
    evx_object_t *service_iface = zc_interface_find(kDomain, "Service");
    evx_object_t *instance_iface = zc_interface_find(kDomain, "Instance");
    bool stopped = false;
    auto offer = [&](const EntityKey &key) {
      if (stopped) return;
      stopped = each(sink, entity_name(key).get(),
                     key.is_instance() ? instance_iface : service_iface) != 0;
    };
    if (self->sole_owner) {
      const auto current = self->model.get();
      current->each_service([&](const EntityRecord &record) { offer(record.key()); });
      current->each_instance("", [&](const EntityRecord &record) { offer(record.key()); });
      return ZCE_OK;
    }
    // Embedded: what the file holds now, in one query.
    std::vector<EntityKey> keys;
    {
      std::lock_guard guard(self->lock);
      keys = self->repository.entity_keys();
    }
    for (const auto &key : keys) offer(key);
    return ZCE_OK;
  });
}

}  // namespace qormgr
