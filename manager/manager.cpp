#include "manager.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "access_control.hpp"
#include "history.hpp"
#include "manifests.hpp"
#include "qor_client.h"
#include "repository.hpp"
#include "turns.hpp"
#include "values.hpp"

namespace qormgr {
namespace {

// ---- building data values ----------------------------------------------

struct NameRele {
  void operator()(evx_name_t *name) const { evx_name_rele(name); }
};
using Name = std::unique_ptr<evx_name_t, NameRele>;

Data string_value(const std::string &text) {
  return need(evx_data_new_string(text.c_str()));
}

Data time_value(Timestamp time) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(time.sec);
  value.tv_nsec = static_cast<long>(time.nsec);
  return need(evx_data_new_time(value));
}

Name entity_name(const EntityKey &key) {
  const char *keys[3] = {"type", "service", "instance"};
  const char *values[3] = {key.is_instance() ? "Instance" : "Service", key.service.c_str(),
                           key.instance.c_str()};
  auto *name = evx_name_create(kDomain, key.is_instance() ? 3 : 2, keys, values);
  if (!name) throw std::bad_alloc();
  return Name(name);
}

Data name_value(const EntityKey &key) {
  return need(evx_data_new_name(entity_name(key).get()));
}

// The module's type descriptors, found through the registered interfaces.
class Types {
 public:
  evx_type_t *operator()(const char *name) const {
    auto *type = zc_type_find(kDomain, name);
    if (!type) throw ManagerError(std::string("the module type ") + name + " is not registered");
    return type;
  }
};
const Types types;

Data enum_value(const char *enum_type, const std::string &member) {
  auto *type = types(enum_type);
  for (unsigned k = 0; k < type->t_size; ++k)
    if (member == type->t_aux.t_enum[k].ev_name) return Data(evx_data_enum(type, k));
  throw std::logic_error("no member " + member + " in " + enum_type);
}

std::string enum_member(const evx_data_t *value) {
  int ordinal = value ? evx_data_enum_ordinal(value) : -1;
  if (ordinal < 0 || static_cast<unsigned>(ordinal) >= value->d_type->t_size)
    throw ServiceError("INVALID", "NONE", "bad enumeration value");
  return value->d_type->t_aux.t_enum[ordinal].ev_name;
}

// A structure under construction; fields are set by their wire names.
class Struct {
 public:
  explicit Struct(const char *type) : value_(need(evx_data_new_struct(types(type)))) {}
  Struct &set(const char *field, Data value) {
    if (!value) throw std::logic_error(std::string("no value for field ") + field);
    if (evx_struct_set(value_.get(), field, value.release()) != 0)
      throw std::logic_error(std::string("field ") + field + " refused");
    return *this;
  }
  Struct &set(const char *field, const std::string &text) { return set(field, string_value(text)); }
  // An empty text leaves a nullable field without value.
  Struct &set_nullable(const char *field, const std::string &text) {
    return text.empty() ? *this : set(field, string_value(text));
  }
  Data release() { return std::move(value_); }

 private:
  Data value_;
};

template <class T, class F>
Data array_value(const char *array_type, const std::vector<T> &items, F &&element) {
  auto array = need(evx_data_new_array(types(array_type), static_cast<int>(items.size())));
  for (std::size_t k = 0; k < items.size(); ++k)
    if (evx_array_set(array.get(), static_cast<int>(k), element(items[k]).release()) != 0)
      throw std::logic_error(std::string("element of ") + array_type + " refused");
  return array;
}

Data decorations_value(const std::vector<DecorationView> &decorations) {
  return array_value("Decoration_array", decorations, [](const DecorationView &decoration) {
    Struct value("Decoration");
    value.set("layer", decoration.layer).set("modtime", time_value(decoration.modtime));
    if (decoration.bundle) value.set("bundle", *decoration.bundle);
    if (decoration.type) value.set("type", *decoration.type);
    if (decoration.values) value.set("values", strings_value(*decoration.values));
    return value.release();
  });
}

Data property_value(const PropView &prop) {
  return Struct("Property")
      .set("name", prop.pg + "/" + prop.name)
      .set("type", enum_value("PropertyType", prop.type))
      .set("values", strings_value(prop.values))
      .release();
}

Data properties_value(const std::vector<PropView> &props) {
  return array_value("Property_array", props, property_value);
}

Data pgs_value(const std::vector<PgView> &pgs) {
  return array_value("PropertyGroup_array", pgs, [](const PgView &pg) {
    return Struct("PropertyGroup")
        .set("name", pg.name)
        .set("type", pg.type)
        .set("flags", need(evx_data_new_uinteger(pg.flags)))
        .release();
  });
}

Data error_value(const std::string &code, const std::string &target, const std::string &message,
                 const std::string &aux) {
  return Struct("QorError")
      .set("error", enum_value("ErrorCode", code))
      .set("target", enum_value("ErrorTarget", target))
      .set_nullable("aux", aux)
      .set_nullable("message", message)
      .release();
}

// ---- reading arguments --------------------------------------------------

// The value when it is one of that kind, else null (also for no value).
evx_data_t *value_of_kind(evx_data_t *value, evx_datatype_t kind) {
  return value != nullptr && value->d_type->t_type == kind ? value : nullptr;
}

struct Args {
  int argc;
  evx_data_t **argv;

  evx_data_t *at(int index) const { return index < argc ? argv[index] : nullptr; }
  std::optional<std::string> optional_string(int index) const {
    auto *value = value_of_kind(at(index), DT_STRING);
    if (!value) return std::nullopt;
    return std::string(value->d_data.string);
  }
  std::string string(int index) const {
    auto text = optional_string(index);
    if (!text) throw ServiceError("INVALID", "NONE", "missing argument");
    return *text;
  }
  bool boolean(int index) const {
    auto *value = value_of_kind(at(index), DT_BOOLEAN);
    if (!value) throw ServiceError("INVALID", "NONE", "missing argument");
    return value->d_data.boolean == B_TRUE;
  }
  long long integer(int index, evx_datatype_t kind) const {
    auto *value = value_of_kind(at(index), kind);
    if (!value) throw ServiceError("INVALID", "NONE", "missing argument");
    return kind == DT_UINT ? static_cast<long long>(value->d_data.uinteger) : value->d_data.integer;
  }
  static std::vector<std::string> strings_of(const evx_data_t *array) {
    std::vector<std::string> out;
    int count = evx_array_count(array);
    for (int k = 0; k < count; ++k) {
      auto *element = value_of_kind(evx_array_get(array, k), DT_STRING);
      if (!element) throw ServiceError("INVALID", "VALUE", "array element is not a string");
      out.emplace_back(element->d_data.string);
    }
    return out;
  }
  std::optional<std::vector<std::string>> optional_strings(int index) const {
    auto *value = value_of_kind(at(index), DT_ARRAY);
    if (!value) return std::nullopt;
    return strings_of(value);
  }
};

std::string field_string(evx_data_t *structure, const char *field) {
  auto *value = value_of_kind(evx_struct_get(structure, field), DT_STRING);
  if (!value) throw ServiceError("INVALID", "PROPERTY", std::string("missing field ") + field);
  return value->d_data.string;
}

}  // namespace

// ---- the manager --------------------------------------------------------

struct Manager::Impl {
  explicit Impl(const std::string &path, const std::string &manifest_text,
                const std::string &source)
      : repository(path, manifest_text, source) {}

  Repository repository;
  // Written under both `lock` and `access_lock`; read under either.
  std::shared_ptr<qormgr::AccessControl> access = qormgr::AccessControl::for_this_process();
  mutable std::mutex access_lock;

  // The access control in force, for code that runs without `lock` (the
  // runtime's own checks and the event filter).
  std::shared_ptr<qormgr::AccessControl> current_access() const {
    std::lock_guard guard(access_lock);
    return access;
  }
  std::mutex lock;  // handlers run on any client thread
  // One manifest parsed at a time, the turns shared among the accounts.
  qormgr::FairTurns import_turns;
  // The longest manifest text an import takes (set_manifest_limit).
  std::atomic<std::size_t> manifest_limit{qormgr::kManifestMaxBytes};
  // Told of every trimming of the audit table (set_notice); set before
  // serving.
  std::function<void(const std::string &)> notice;

  void report(const std::vector<qormgr::AuditTrim> &trimmed, std::int64_t limit) const {
    if (!notice) return;
    for (const auto &trim : trimmed)
      notice("audit: " + std::to_string(trim.count) + " older entries of uid " +
             std::to_string(trim.uid) + (trim.user.empty() ? "" : " (" + trim.user + ")") +
             " trimmed, " + std::to_string(trim.total) + " in all (audit_limit " +
             std::to_string(limit) + ", shared among the accounts)");
  }
  zs_server_t *server = nullptr;
  zs_object_t *master = nullptr;
  std::map<std::string, zs_object_t *> objects;  // by identity string
  std::int64_t journal_seen = 0;

  std::thread follower;
  std::mutex follower_lock;
  std::condition_variable follower_wake;
  bool stopping = false;

  ~Impl() {
    {
      std::lock_guard guard(follower_lock);
      stopping = true;
    }
    follower_wake.notify_all();
    if (follower.joinable()) follower.join();
    if (server) zs_server_destroy(server);
  }

  void publish(const EntityKey &key) {
    auto name = entity_name(key);
    auto *iface = zc_interface_find(kDomain, key.is_instance() ? "Instance" : "Service");
    auto *object =
        zs_publish(server, name.get(), iface, nullptr, &Impl::get_entry, &Impl::invoke_entry, this);
    if (!object) throw ManagerError("cannot publish " + key.fmri());
    objects[key.fmri()] = object;
  }

  static EntityKey key_of(zs_object_t *object) {
    auto *name = zs_object_name(object);
    const char *service = evx_name_get(name, "service");
    const char *instance = evx_name_get(name, "instance");
    return {service ? service : "", instance ? instance : ""};
  }

  // Runs one request: a refusal becomes a QorError, a storage failure an
  // INTERNAL error naming the repository, anything else a plain status.
  // Nothing escapes: the runtime that calls the handlers is C.
  template <class Body>
  zc_err_t guard(evx_data_t **error, Body &&body) noexcept {
    return answer(error, [&] {
      std::lock_guard guard_lock(lock);
      body();
    });
  }

  // As guard, for a body that takes `lock` itself (for as short as it can).
  template <class Body>
  zc_err_t answer(evx_data_t **error, Body &&body) noexcept {
    try {
      body();
      return ZCE_OK;
    } catch (const qormgr::Denied &denied) {
      const auto &refusal = denied.refusal;
      if (refusal.form == qoraccess::DenialForm::Privilege) return ZCE_SERVER_PRIV;
      return store_error(error, "DENIED", refusal.target.c_str(), refusal.message.c_str(),
                         refusal.aux.c_str());
    } catch (const ServiceError &refusal) {
      return store_error(error, refusal.code.c_str(), refusal.target.c_str(), refusal.what(),
                         refusal.aux.c_str());
    } catch (const RepositoryError &failure) {
      return store_error(error, "INTERNAL", "NONE", failure.what(), "repository");
    } catch (const ManifestError &failure) {
      return store_error(error, "INTERNAL", "NONE", failure.what(), "repository");
    } catch (const std::bad_alloc &) {
      return ZCE_SERVER_NOMEM;
    } catch (...) {
      return ZCE_SERVER_SYSTEM;
    }
  }

  static zc_err_t store_error(evx_data_t **error, const char *code, const char *target,
                              const char *message, const char *aux) noexcept {
    if (!error) return ZCE_SERVER_SYSTEM;
    try {
      *error = error_value(code, target, message, aux).release();
      return ZCE_SERVER_OBJECT;
    } catch (...) {
      return ZCE_SERVER_NOMEM;
    }
  }

  // The handlers: entered by the runtime's server side on the requesting
  // client's thread (loopback) or a qord shard thread, with no runtime lock
  // held; each takes `lock` itself (order: docs/threads.md).
  static zc_err_t get_entry(void *context, zs_object_t *object, const char *attribute,
                            evx_data_t **result, evx_data_t **error) {
    auto *self = static_cast<Impl *>(context);
    return self->guard(error, [&] {
      self->authorize(object, qoraccess::MemberKind::Attribute, attribute);
      *result = self->read(object, attribute).release();
    });
  }

  static zc_err_t invoke_entry(void *context, zs_object_t *object, const char *method, int argc,
                               evx_data_t **argv, evx_data_t **result, evx_data_t **error) {
    auto *self = static_cast<Impl *>(context);
    auto status = self->guard(error, [&] {
      auto [member, request] =
          self->authorize(object, qoraccess::MemberKind::Method, method, argc, argv);
      auto run = [&] { *result = self->call(object, method, Args{argc, argv}).release(); };
      if (!member.changes) return run();
      const auto limit = self->access->policy()->audit_limit();
      self->report(qormgr::run_audited(self->repository, *self->caller(),
                                       qormgr::describe_change(member, request), limit, run),
                   limit);
    });
    // Whatever the call changed goes out as events before it returns. The
    // change is committed already: a failure here must not turn the answer
    // into an error, and what is not sent now the follower sends later.
    try {
      std::lock_guard guard_lock(self->lock);
      self->emit_journal();
    } catch (...) {
    }
    return status;
  }

  std::shared_ptr<const qoraccess::Identity> caller() const {
    auto who = access->caller();
    if (!who) throw qormgr::Denied({qoraccess::DenialForm::Privilege, "NONE", "", "no caller"});
    return who;
  }

  // Refuses the request (Denied) unless its caller holds the member's right.
  std::pair<const qoraccess::Member &, qormgr::Request> authorize(zs_object_t *object,
                                                                  qoraccess::MemberKind kind,
                                                                  const char *member, int argc = 0,
                                                                  evx_data_t **argv = nullptr) {
    qormgr::Request request{
        kind, zs_object_interface(object)->ao_ifname, member, std::nullopt, argc, argv};
    if (object != master) request.object = key_of(object);
    return {qormgr::authorize(*access->policy(), *caller(), request), request};
  }

  // Whether the caller may see `key` in a listing of the master object.
  bool visible(const EntityKey &key) const {
    return qormgr::may_read(*access->policy(), *caller(), key);
  }

  // Lookups, listings and subscriptions, which the runtime answers itself:
  // the member table decides them like every other request.
  static zc_err_t access_entry(void *context, zs_access_t kind, const evx_name_t *name,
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
  // Entered by the runtime: capture and release on the thread that
  // subscribes or ends a subscription, deliver_to on the emitting thread
  // with the server's sub_mu held; they take access_lock only.
  static void *capture_subscriber(void *context) noexcept {
    auto *self = static_cast<Impl *>(context);
    try {
      auto control = self->current_access();
      auto who = control->caller();
      return who ? new std::shared_ptr<const qoraccess::Identity>(std::move(who)) : nullptr;
    } catch (...) {
      return nullptr;
    }
  }
  static void release_subscriber(void *, void *subscriber) noexcept {
    delete static_cast<std::shared_ptr<const qoraccess::Identity> *>(subscriber);
  }
  // The service or instance an event is about, from its payload.
  static std::optional<EntityKey> event_subject(const char *event, const evx_data_t *payload) {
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
  static int deliver_to(void *context, void *subscriber, zs_object_t *, const char *event,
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

  // The audit log's one method: the entries the caller may read.
  static zc_err_t invoke_audit_log(void *context, zs_object_t *, const char *, int argc,
                                   evx_data_t **argv, evx_data_t **result, evx_data_t **error) {
    auto *self = static_cast<Impl *>(context);
    return self->guard(error, [&] {
      *result = qormgr::answer_entries(self->repository.database(), *self->access->policy(),
                                       *self->caller(), argc, argv);
    });
  }

  // The manifests object: import and export with the caller's rights.
  static zc_err_t invoke_manifests(void *context, zs_object_t *, const char *method, int argc,
                                   evx_data_t **argv, evx_data_t **result, evx_data_t **error) {
    auto *self = static_cast<Impl *>(context);
    auto status = self->answer(error, [&] {
      const Args args{argc, argv};
      if (std::strcmp(method, "import") == 0) {
        *result =
            qormgr::import_outcome_value(self->import(args.string(0), args.string(1))).release();
      } else if (std::strcmp(method, "export") == 0) {
        *result =
            qormgr::export_outcome_value(self->export_services(args.optional_strings(0))).release();
      } else {
        throw ServiceError("INVALID", "NONE", std::string("unknown method ") + method);
      }
    });
    try {
      std::lock_guard guard_lock(self->lock);
      self->emit_journal();
    } catch (...) {
      // Sent later by the follower, as after any other change.
    }
    return status;
  }

  // The caller of a request and the policy that decides it, read once: one
  // request, one policy.
  struct Decider {
    std::shared_ptr<const qoraccess::Identity> who;
    std::shared_ptr<const qoraccess::Policy> policy;
  };
  Decider decider() const {
    auto control = current_access();
    auto who = control->caller();
    if (!who) throw qormgr::Denied({qoraccess::DenialForm::Privilege, "NONE", "", "no caller"});
    return {std::move(who), control->policy()};
  }

  // Adds what is new in the manifest and updates the manifest layer of what
  // exists, in one transaction with its audit, after the whole manifest has
  // been parsed and the caller found to hold the modify right on every
  // service it names: all or nothing.
  qormgr::ImportOutcome import(const std::string &text, const std::string &name) {
    const auto decided = decider();
    const auto &who = decided.who;
    const auto &policy = decided.policy;
    // Parsing costs many times the text's size: a caller who can modify no
    // service at all is refused before it.
    if (!policy->may_hold_somewhere(*who, qoraccess::Right::Modify))
      throw qormgr::Denied(qoraccess::refuse(qormgr::kImportMember, qoraccess::Right::Modify, *who,
                                             "any service", std::nullopt));
    if (const std::size_t limit = manifest_limit; text.size() > limit)
      throw ServiceError(
          "INVALID", "NONE",
          name + ": longer than the " + std::to_string(limit) + " bytes a manifest may have");
    Manifest manifest;
    {
      // One manifest parsed at a time, outside the repository's lock: the
      // memory a parse takes stays bounded, and other requests go on. One
      // account's many imports wait their turn behind others'.
      qormgr::Turn parsing(import_turns, static_cast<std::int64_t>(who->uid));
      try {
        manifest = parse_manifest(text, name);
      } catch (const ManifestError &error) {
        throw ServiceError("INVALID", "NONE", error.what());
      }
    }
    for (const auto &service : manifest.services)
      if (!policy->allows(*who, qoraccess::Right::Modify, service.name))
        throw qormgr::Denied(qoraccess::refuse(qormgr::kImportMember, qoraccess::Right::Modify,
                                               *who, service_fmri(service.name), std::nullopt));
    std::lock_guard guard(lock);
    Transaction txn(repository.database(), Transaction::Kind::Write);
    std::set<std::string> added;
    for (const auto &key : repository.import_manifest(manifest)) added.insert(key.fmri());
    qormgr::ImportOutcome outcome;
    std::vector<qormgr::AuditEntry> entries;
    auto audit = [&](EntityKey key) {
      const bool is_new = added.count(key.fmri()) != 0;
      (is_new ? outcome.added : outcome.updated).push_back(key.fmri());
      qormgr::AuditEntry entry;
      entry.time = Timestamp::now();
      entry.uid = static_cast<std::int64_t>(who->uid);
      entry.user = who->user;
      entry.operation = is_new ? "import" : "import (update)";
      entry.object = std::move(key);
      entries.push_back(std::move(entry));
    };
    for (const auto &service : manifest.services) {
      audit(EntityKey{service.name, {}});
      for (const auto &instance : service.instances) audit(EntityKey{service.name, instance.name});
    }
    std::vector<qormgr::AuditTrim> trimmed;
    if (!entries.empty())
      trimmed = qormgr::AuditTrail(repository.database()).record(entries, policy->audit_limit());
    txn.commit();
    report(trimmed, policy->audit_limit());
    return outcome;
  }

  // The services the caller may read that a pattern matches (a glob on the
  // service name, "qor:/" prefix allowed; every one without patterns).
  qormgr::ExportOutcome export_services(const std::optional<std::vector<std::string>> &patterns) {
    const auto decided = decider();
    const auto &who = decided.who;
    const auto &policy = decided.policy;
    auto wanted = [&](const EntityKey &service) {
      if (!policy->allows(*who, qoraccess::Right::Read, service.service)) return false;
      if (!patterns) return true;
      return std::any_of(patterns->begin(), patterns->end(), [&](const std::string &pattern) {
        std::string_view glob = pattern;
        if (glob.rfind("qor:/", 0) == 0) glob.remove_prefix(5);
        return fnmatch(std::string(glob).c_str(), service.service.c_str(), 0) == 0;
      });
    };
    Manifest manifest;
    {
      std::lock_guard guard(lock);
      manifest = repository.export_manifest(wanted);
    }
    qormgr::ExportOutcome outcome;
    for (const auto &service : manifest.services)
      outcome.services.push_back(service_fmri(service.name));
    outcome.manifest = write_manifest(manifest);
    return outcome;
  }

  Data read(zs_object_t *object, const std::string &attribute) {
    if (object == master) return read_master(attribute);
    auto key = key_of(object);
    auto &repo = repository;
    if (attribute == "fmri") return string_value(key.fmri());
    if (attribute == "scope") return string_value("localhost");
    if (attribute == "service") return string_value(key.service);
    if (attribute == "instance") return string_value(key.instance);
    if (attribute == "dependencies")
      return array_value("Dependency_array", repo.meta(key).dependencies,
                         [](const DependencyRule &d) {
                           return Struct("Dependency")
                               .set("name", d.name)
                               .set("target", strings_value(d.targets))
                               .set("grouping", enum_value("DepGrouping", d.grouping))
                               .set("restartOn", enum_value("DepRestart", d.restart_on))
                               .release();
                         });
    if (attribute == "manpages")
      return array_value("Manpage_array", repo.meta(key).manpages, [](const ManpageSeed &m) {
        return Struct("Manpage")
            .set("title", m.title)
            .set("section", m.section)
            .set_nullable("path", m.path)
            .release();
      });
    if (attribute == "doclinks")
      return array_value("Doclink_array", repo.meta(key).doclinks, [](const DoclinkSeed &d) {
        return Struct("Doclink").set("name", d.name).set("uri", d.uri).release();
      });
    if (attribute == "pgs") return pgs_value(repo.pgs(key));
    if (attribute == "decorations") return decorations_value(repo.entity_decorations(key));
    if (attribute == "instances") {
      std::vector<std::string> names;
      for (const auto &instance : repo.instances(key.service)) names.push_back(instance.instance);
      if (!repo.exists(key))
        throw ServiceError("NOTFOUND", "NONE", "no such service: " + key.fmri());
      return strings_value(names);
    }
    if (attribute == "snapshots") return strings_value(repo.snapshots(key));
    auto status = repo.status(key);
    if (attribute == "restarter") return string_value(status.restarter);
    if (attribute == "enabled")
      return need(evx_data_new_boolean(status.enabled ? B_TRUE : B_FALSE));
    if (attribute == "state") return enum_value("QORState", std::string(state_name(status.state)));
    if (attribute == "ex_state")
      return Struct("ExtendedState")
          .set("state", enum_value("QORState", std::string(state_name(status.state))))
          .set("nextState", enum_value("QORState", std::string(state_name(status.next_state))))
          .set_nullable("auxstate", status.aux)
          .set("stime", time_value(status.stime))
          .set("contractid", need(evx_data_new_integer(status.contract)))
          .set("enabled_state",
               need(evx_data_new_boolean(status.enabled_stored ? B_TRUE : B_FALSE)))
          .set("enabled_temp", need(evx_data_new_boolean(status.temporary ? B_TRUE : B_FALSE)))
          .release();
    throw ServiceError("INVALID", "NONE", "unknown attribute " + attribute);
  }

  Data struct_service(const EntityKey &service) {
    std::vector<std::string> names;
    for (const auto &instance : repository.instances(service.service))
      names.push_back(instance.instance);
    return Struct("StructService")
        .set("fmri", service.fmri())
        .set("objectName", name_value(service))
        .set("instances", strings_value(names))
        .release();
  }

  Data struct_instance(const EntityKey &instance) {
    auto status = repository.status(instance);
    return Struct("StructInstance")
        .set("fmri", instance.fmri())
        .set("objectName", name_value(instance))
        .set("stime", time_value(status.stime))
        .set("state", enum_value("QORState", std::string(state_name(status.state))))
        .release();
  }

  std::vector<EntityKey> readable(std::vector<EntityKey> keys) const {
    std::erase_if(keys, [&](const EntityKey &key) { return !visible(key); });
    return keys;
  }

  Data read_master(const std::string &attribute) {
    if (attribute == "services")
      return array_value("StructService_array", readable(repository.services()),
                         [&](const EntityKey &key) { return struct_service(key); });
    if (attribute == "instances")
      return array_value("StructInstance_array", readable(repository.instances("")),
                         [&](const EntityKey &key) { return struct_instance(key); });
    throw ServiceError("INVALID", "NONE", "unknown attribute " + attribute);
  }

  Data call(zs_object_t *object, const std::string &method, const Args &args) {
    auto key = key_of(object);
    auto &repo = repository;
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
      return decorations_value(repo.pg_decorations(key, args.string(0)));
    if (method == "readProperties")
      return properties_value(repo.properties(key, args.optional_strings(0)));
    if (method == "readProperty") return property_value(repo.property(key, args.string(0)));
    if (method == "writeProperty") {
      auto [pg, name] = split_property_path(args.string(0));
      auto values = args.optional_strings(2);
      if (!values) throw ServiceError("INVALID", "VALUE", "missing values");
      return repo.write_properties(key, {{pg, name, enum_member(args.at(1)), *values}}), nullptr;
    }
    if (method == "writeProperties") {
      auto *array = value_of_kind(args.at(0), DT_ARRAY);
      if (!array) throw ServiceError("INVALID", "NONE", "missing changes");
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
      return decorations_value(repo.property_decorations(key, args.string(0)));
    if (method == "deletePropertyCust")
      return repo.delete_property_customisation(key, args.string(0)), nullptr;
    if (method == "getCommonName" || method == "getDescription") {
      // An instance without a text of its own shows its service's.
      auto locale = args.string(0);
      bool name = method == "getCommonName";
      auto text_of = [&](const EntityKey &entity) {
        auto meta = repo.meta(entity);
        return localized(name ? meta.names : meta.descriptions, locale);
      };
      auto text = text_of(key);
      if (text.empty() && key.is_instance()) text = text_of({key.service, {}});
      return text.empty() ? nullptr : string_value(text);
    }
    if (method == "getPGTemplates") {
      auto locale = args.string(0);
      return array_value("PGTemplate_array", repo.templates(key), [&](const PgTemplateSeed &t) {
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
      return prop_templates(key, args.string(0), args.string(1), args.string(2));
    if (method == "readSnapshotPGs")
      return pgs_value(repo.snapshot_pgs(key, args.optional_string(0)));
    if (method == "readSnapshotProperties")
      return properties_value(
          repo.snapshot_properties(key, args.optional_strings(0), args.optional_string(1)));
    if (method == "readSnapshotProperty")
      return property_value(repo.snapshot_property(key, args.string(0), args.optional_string(1)));
    if (method == "clear") return repo.act(key, Action::Clear), nullptr;
    if (method == "restart") return repo.act(key, Action::Restart), nullptr;
    if (method == "refresh") return repo.act(key, Action::Refresh), nullptr;
    if (method == "maintain")
      return repo.act(key, Action::Maintain, args.boolean(1), args.boolean(0)), nullptr;
    if (method == "enable") return repo.act(key, Action::Enable, args.boolean(0)), nullptr;
    if (method == "disable") return repo.act(key, Action::Disable, args.boolean(0)), nullptr;
    if (method == "getLogInfo") return log_info(key, args.integer(0, DT_INT));
    throw ServiceError("INVALID", "NONE", "unknown method " + method);
  }

  Data prop_templates(const EntityKey &key, const std::string &pg, const std::string &pg_type,
                      const std::string &locale) {
    for (const auto &t : repository.templates(key)) {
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
        if (p.has_separators) value.set("separators", strings_value(p.separators));
        return value.release();
      });
    }
    throw ServiceError("NOTFOUND", "PROPERTYGROUP", "no template for property group \"" + pg + "\"",
                       pg);
  }

  // The last `max_size` bytes of the log; max_size <= 0 asks for all of it.
  Data log_info(const EntityKey &key, long long max_size) {
    auto log = repository.log(key);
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

  // Emits what the journal holds beyond what was emitted already, from this
  // process or any other. Called with `lock` held.
  // Reads the journal in batches until it is drained: one change may
  // journal many thousands of entries.
  void emit_journal() {
    for (;;) {
      auto batch = repository.journal_after(journal_seen);
      if (batch.empty()) return;
      for (auto &entry : batch) {
        try {
          emit(entry);
        } catch (const std::bad_alloc &) {
          return;  // tried again on the next round
        } catch (...) {
          // An entry that cannot be turned into an event is skipped.
        }
        journal_seen = entry.seq;
        repository.set_published(journal_seen);
      }
    }
  }

  void emit(const JournalEntry &entry) {
    if (entry.kind == "statechange") {
      auto payload = Struct("StateChange")
                         .set("source", name_value(entry.entity))
                         .set("state", enum_value("QORState", std::string(state_name(entry.state))))
                         .set("nextState", enum_value("QORState", "NONE"))
                         .set_nullable("auxState", entry.aux)
                         .set("stateTime", time_value(entry.time))
                         .set_nullable("reason", entry.reason)
                         .release();
      timespec when{static_cast<time_t>(entry.time.sec), static_cast<long>(entry.time.nsec)};
      zs_emit_at(master, "statechange", when, payload.release());
    } else if (entry.kind == "addition") {
      // Added here or by another process: published once, then announced.
      if (objects.find(entry.entity.fmri()) == objects.end()) publish(entry.entity);
      Struct payload("Addition");
      payload.set("name", name_value(entry.entity)).set("frmi", entry.entity.fmri());
      if (entry.entity.is_instance())
        payload.set("instance", struct_instance(entry.entity));
      else
        payload.set("service", struct_service(entry.entity));
      timespec when{static_cast<time_t>(entry.time.sec), static_cast<long>(entry.time.nsec)};
      zs_emit_at(master, "additions", when, payload.release().release());
    } else if (entry.kind == "removal") {
      auto payload = Struct("Removal").set("fmri", entry.entity.fmri()).release();
      auto found = objects.find(entry.entity.fmri());
      if (found != objects.end()) {
        zs_withdraw(found->second);
        objects.erase(found);
      }
      timespec when{static_cast<time_t>(entry.time.sec), static_cast<long>(entry.time.nsec)};
      zs_emit_at(master, "removals", when, payload.release());
    }
  }

  void follow(std::chrono::milliseconds period) {
    std::unique_lock wait_lock(follower_lock);
    while (!follower_wake.wait_for(wait_lock, period, [&] { return stopping; })) {
      wait_lock.unlock();
      try {
        std::lock_guard guard(lock);
        emit_journal();
      } catch (...) {
        // The repository may be locked for a moment; try again next round.
      }
      wait_lock.lock();
    }
  }
};

namespace {

std::string manifest_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ManagerError(path + ": cannot read the manifest");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace

Manager::Manager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Manager::~Manager() = default;

std::unique_ptr<Manager> Manager::open(const std::string &repository,
                                       const std::string &manifest_path) {
  std::string text, source = "built-in manifest";
  if (manifest_path.empty()) {
    text = std::string(default_manifest_text());
  } else {
    text = manifest_text(manifest_path);
    source = manifest_path;
  }
  // The library registers the module's interfaces when it is loaded; asking
  // for its version keeps it linked in.
  if (_zav_get_qor_major_version() != 1 || !zc_interface_find(kDomain, "Master"))
    throw ManagerError("the qor module interfaces are not registered");
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(repository, text, source);
    impl->server = zs_server_create();
    if (!impl->server) throw std::bad_alloc();
    const char *keys[1] = {"type"};
    const char *values[1] = {"Master"};
    Name master_name(evx_name_create(kDomain, 1, keys, values));
    if (!master_name) throw std::bad_alloc();
    impl->master = zs_publish(impl->server, master_name.get(), zc_interface_find(kDomain, "Master"),
                              nullptr, &Impl::get_entry, nullptr, impl.get());
    if (!impl->master) throw ManagerError("cannot publish the master object");
    zs_server_set_access(impl->server, &Impl::access_entry, impl.get());
    zs_server_set_event_filter(impl->server, &Impl::capture_subscriber, &Impl::release_subscriber,
                               &Impl::deliver_to, impl.get());
    Name audit_name(qormgr::audit_log_name());
    if (!audit_name) throw std::bad_alloc();
    if (!zs_publish(impl->server, audit_name.get(), qormgr::audit_log_interface(), nullptr, nullptr,
                    &Impl::invoke_audit_log, impl.get()))
      throw ManagerError("cannot publish the audit log");
    Name manifests_name(qormgr::manifests_name());
    if (!manifests_name) throw std::bad_alloc();
    if (!zs_publish(impl->server, manifests_name.get(), qormgr::manifests_interface(), nullptr,
                    nullptr, &Impl::invoke_manifests, impl.get()))
      throw ManagerError("cannot publish the manifests object");
    std::lock_guard guard(impl->lock);
    impl->journal_seen = impl->repository.last_journal_seq();
    impl->repository.set_published(impl->journal_seen);
    for (const auto &service : impl->repository.services()) impl->publish(service);
    for (const auto &instance : impl->repository.instances("")) impl->publish(instance);
  } catch (const ManagerError &) {
    throw;
  } catch (const std::bad_alloc &) {
    throw ManagerError("out of memory while opening " + repository);
  } catch (const std::exception &error) {
    throw ManagerError(error.what());
  }
  return std::unique_ptr<Manager>(new Manager(std::move(impl)));
}

void Manager::set_manifest_limit(std::size_t bytes) {
  impl_->manifest_limit = std::min(bytes, qormgr::kManifestMaxBytes);
}

void Manager::set_notice(std::function<void(const std::string &)> notice) {
  impl_->notice = std::move(notice);
}

void Manager::set_access(std::shared_ptr<qormgr::AccessControl> access) {
  std::lock_guard guard(impl_->lock);
  std::lock_guard guard_access(impl_->access_lock);
  impl_->access = std::move(access);
}

zs_server_t *Manager::server() const {
  return impl_->server;
}

void Manager::follow_other_processes(std::chrono::milliseconds period) {
  if (impl_->follower.joinable()) return;
  impl_->follower = std::thread([impl = impl_.get(), period] { impl->follow(period); });
}

}  // namespace qormgr
