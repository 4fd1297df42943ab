// Who a request runs as and whether it may: the member checks, the
// runtime's own lookups and listings, and the filter that gives each event
// only to subscribers who may read its subject.

#include <cstring>

#include "manager_impl.hpp"

namespace qormgr {

std::shared_ptr<const qoraccess::Identity> Manager::Impl::caller() const {
  auto who = current_access()->caller();
  if (!who) throw qormgr::Denied({qoraccess::DenialForm::Privilege, "NONE", "", "no caller"});
  return who;
}

// Refuses the request (Denied) unless its caller holds the member's right.
std::pair<const qoraccess::Member &, qormgr::Request> Manager::Impl::authorize(
    zs_object_t *object, qoraccess::MemberKind kind, const char *member, int argc,
    evx_data_t **argv) {
  qormgr::Request request{kind, zs_object_interface(object)->ao_ifname, member, std::nullopt, argc,
                          argv};
  if (object != master) request.object = key_of(object);
  const auto decided = decider();
  return {qormgr::authorize(*decided.policy, *decided.who, request), request};
}

// Lookups, listings and subscriptions, which the runtime answers itself:
// the member table decides them like every other request.
zc_err_t Manager::Impl::access_entry(void *context, zs_access_t kind, const evx_name_t *name,
                                     zs_object_t * /*object*/, const char *event) noexcept {
  auto *self = static_cast<Impl *>(context);
  try {
    auto control = self->current_access();
    auto who = control->caller();
    if (!who) return ZCE_SERVER_PRIV;
    const char *type = evx_name_get(name, "type");
    // The audit log and the manifests are open to everyone; their methods
    // check the rights on every service they touch.
    if (type == nullptr || std::strcmp(type, "AuditLog") == 0 ||
        std::strcmp(type, "Manifests") == 0)
      return ZCE_OK;
    qormgr::Request request{kind == ZS_ACCESS_LOOKUP ? qoraccess::MemberKind::Lookup
                            : kind == ZS_ACCESS_LIST ? qoraccess::MemberKind::Listing
                                                     : qoraccess::MemberKind::Subscription,
                            type,
                            event ? event : "",
                            std::nullopt,
                            0,
                            nullptr};
    if (std::strcmp(type, "Master") != 0) {
      const char *service = evx_name_get(name, "service");
      const char *instance = evx_name_get(name, "instance");
      request.object = EntityKey{service ? service : "", instance ? instance : ""};
    }
    qormgr::authorize(*control->policy(), *who, request);
    return ZCE_OK;
  } catch (const qormgr::Denied &) {
    return ZCE_SERVER_PRIV;
  } catch (const std::bad_alloc &) {
    return ZCE_SERVER_NOMEM;
  } catch (...) {
    return ZCE_SERVER_SYSTEM;
  }
}

// Events follow the read right too: a subscription remembers who made it,
// and each event goes only to subscribers who may read its service.
void *Manager::Impl::capture_subscriber(void *context) noexcept {
  auto *self = static_cast<Impl *>(context);
  try {
    auto control = self->current_access();
    auto who = control->caller();
    return who ? new std::shared_ptr<const qoraccess::Identity>(std::move(who)) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

void Manager::Impl::release_subscriber(void *, void *subscriber) noexcept {
  delete static_cast<std::shared_ptr<const qoraccess::Identity> *>(subscriber);
}

// The service or instance an event is about, from its payload.
std::optional<EntityKey> Manager::Impl::event_subject(const char *event,
                                                      const evx_data_t *payload) {
  auto *record = const_cast<evx_data_t *>(payload);
  if (std::strcmp(event, "removals") == 0) {
    char *fmri = nullptr;
    evx_data_t *field = evx_struct_get(record, "fmri");
    if (field == nullptr || evx_to_string(field, &fmri) != 0) return std::nullopt;
    auto parts = parse_fmri(fmri);
    std::free(fmri);
    if (!parts) return std::nullopt;
    return EntityKey{parts->service, parts->instance};
  }
  evx_data_t *field =
      evx_struct_get(record, std::strcmp(event, "statechange") == 0 ? "source" : "name");
  evx_name_t *name = nullptr;
  if (field == nullptr || evx_to_name(field, &name) != 0) return std::nullopt;
  const char *service = evx_name_get(name, "service");
  const char *instance = evx_name_get(name, "instance");
  std::optional<EntityKey> key;
  if (service != nullptr) key = EntityKey{service, instance != nullptr ? instance : ""};
  evx_name_rele(name);
  return key;
}

int Manager::Impl::deliver_to(void *context, void *subscriber, zs_object_t *, const char *event,
                              const evx_data_t *payload) noexcept {
  auto *self = static_cast<Impl *>(context);
  try {
    const auto &who = *static_cast<std::shared_ptr<const qoraccess::Identity> *>(subscriber);
    auto subject = event_subject(event, payload);
    if (!subject) return 0;  // an event about nothing known goes to nobody
    auto control = self->current_access();
    return qormgr::may_read(*control->policy(), *who, *subject) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

Manager::Impl::Decider Manager::Impl::decider() const {
  auto control = current_access();
  auto who = control->caller();
  if (!who) throw qormgr::Denied({qoraccess::DenialForm::Privilege, "NONE", "", "no caller"});
  return {std::move(who), control->policy()};
}

}  // namespace qormgr
