/**
 * @file qor_client_calls.hpp
 * @brief The C++ layer's typed functions: one per stub of qor_client.h, with
 * connections and subscriptions. Included by qor_client.hpp; include that.
 *
 * Every function returns a qor::Status, or a qor::Result holding the value
 * and the status; the value is empty unless the status is ok. The handle
 * comes first as in the C function, then the arguments in the same order.
 */
#ifndef QOR_CLIENT_CALLS_HPP
#define QOR_CLIENT_CALLS_HPP

#ifndef QOR_CLIENT_HPP
#error "include qor_client.hpp, which includes this header"
#endif

#include <array>
#include <ctime>
#include <type_traits>

namespace qor {

// ---------------------------------------------------------------------------
// Version and connections.
// ---------------------------------------------------------------------------

struct Version {
  int major;
  int minor;
};
inline Version version() noexcept {
  return {_zav_get_qor_major_version(), _zav_get_qor_minor_version()};
}

/// Connects to a daemon by address (unix:PATH or ssh://[USER@]HOST[:PORT][/SOCKET]);
/// a call without answer within timeout_ms (0: the runtime's default) fails.
inline Result<Connection> connect(Text address, int timeout_ms = 0) {
  zc_conn_t *conn = nullptr;
  const zc_err_t code = zc_connect_timeout(address.c_str(), timeout_ms, &conn);
  Result<Connection> result;
  result.status = Status(code);
  if (code == ZCE_OK) {
    result.value.reset(conn);
  }
  return result;
}

/// Why an address is malformed, or an empty string when it is well formed.
inline std::string address_problem(Text address) {
  char why[256] = "";
  return zc_address_check(address.c_str(), why, sizeof why) == 0 ? std::string() : std::string(why);
}

// ---------------------------------------------------------------------------
// Lookup and listing: the name's pairs after "type" = <interface>, as
// strings of any kind, key then value (a listing's values are patterns).
// ---------------------------------------------------------------------------

enum class Interface { Entity, Service, Instance, Master };

namespace detail {

template <std::size_t... I, class Pairs>
zc_err_t lookup_pairs(zc_conn_t *conn, Interface iface, boolean_t strict, zc_instance_t **handle,
                      Pairs &texts, std::index_sequence<I...>) {
  constexpr int npairs = static_cast<int>(sizeof...(I) / 2);
  switch (iface) {
    case Interface::Entity:
      return qor_Entity__zav_lookup(conn, strict, handle, npairs, texts[I].c_str()...);
    case Interface::Service:
      return qor_Service__zav_lookup(conn, strict, handle, npairs, texts[I].c_str()...);
    case Interface::Instance:
      return qor_Instance__zav_lookup(conn, strict, handle, npairs, texts[I].c_str()...);
    case Interface::Master:
      break;
  }
  return qor_Master__zav_lookup(conn, strict, handle, npairs, texts[I].c_str()...);
}

template <std::size_t... I, class Pairs>
zc_err_t list_pairs(zc_conn_t *conn, Interface iface, boolean_t strict, evx_pattern_scheme_t scheme,
                    evx_name_t ***names, int *count, Pairs &texts, std::index_sequence<I...>) {
  constexpr int npairs = static_cast<int>(sizeof...(I) / 2);
  switch (iface) {
    case Interface::Entity:
      return qor_Entity__zav_list(conn, strict, scheme, names, count, npairs, texts[I].c_str()...);
    case Interface::Service:
      return qor_Service__zav_list(conn, strict, scheme, names, count, npairs, texts[I].c_str()...);
    case Interface::Instance:
      return qor_Instance__zav_list(conn, strict, scheme, names, count, npairs,
                                    texts[I].c_str()...);
    case Interface::Master:
      break;
  }
  return qor_Master__zav_list(conn, strict, scheme, names, count, npairs, texts[I].c_str()...);
}

}  // namespace detail

/// Looks up the one object of `iface` named by the pairs; with strict its
/// interface version must be 1.0 exactly, else any 1.x.
template <class... Strings>
Result<Handle> lookup(zc_conn_t *conn, Interface iface, bool strict, const Strings &...pairs) {
  static_assert(sizeof...(Strings) % 2 == 0, "a name is pairs of key and value");
  std::array<Text, sizeof...(Strings)> texts{{Text(pairs)...}};
  zc_instance_t *handle = nullptr;
  Result<Handle> result;
  result.status = Status(detail::lookup_pairs(conn, iface, to_boolean(strict), &handle, texts,
                                              std::make_index_sequence<sizeof...(Strings)>()));
  if (result.status.ok()) {
    result.value.reset(handle);
  }
  return result;
}

/// The names of the objects of `iface` whose pairs match (NS_GLOB or NS_REGEX).
template <class... Strings>
Result<NameVector> list(zc_conn_t *conn, Interface iface, bool strict, evx_pattern_scheme_t scheme,
                        const Strings &...pairs) {
  static_assert(sizeof...(Strings) % 2 == 0, "a pattern is pairs of key and value");
  std::array<Text, sizeof...(Strings)> texts{{Text(pairs)...}};
  evx_name_t **names = nullptr;
  int count = 0;
  Result<NameVector> result;
  result.status = Status(detail::list_pairs(conn, iface, to_boolean(strict), scheme, &names, &count,
                                            texts, std::make_index_sequence<sizeof...(Strings)>()));
  if (result.status.ok()) {
    result.value = NameVector(names, count);
  }
  return result;
}

inline Result<Handle> lookup_master(zc_conn_t *conn, boolean_t strict = B_TRUE) {
  return lookup(conn, Interface::Master, strict != B_FALSE);
}
inline Result<Handle> lookup_service(zc_conn_t *conn, Text service, boolean_t strict = B_TRUE) {
  return lookup(conn, Interface::Service, strict != B_FALSE, "service", service.c_str());
}
inline Result<Handle> lookup_instance(zc_conn_t *conn, Text service, Text instance,
                                      boolean_t strict = B_TRUE) {
  return lookup(conn, Interface::Instance, strict != B_FALSE, "service", service.c_str(),
                "instance", instance.c_str());
}

// ---------------------------------------------------------------------------
// Attributes and methods. Each follows its C function of the same member.
// ---------------------------------------------------------------------------

namespace detail {

// A stub without error out: its status alone.
template <class Value, class... Params, class... Args>
Result<Value> get_plain(zc_err_t (*stub)(Params...), Args &&...args) {
  Result<Value> result;
  result.status = Status(stub(std::forward<Args>(args)..., out(result.value)));
  return result;
}
// A single owner out, then the error out.
template <class Value, class... Params, class... Args>
Result<Value> get_one(zc_err_t (*stub)(Params...), Args &&...args) {
  Result<Value> result;
  result.status = call(stub, std::forward<Args>(args)..., out(result.value));
  return result;
}
// A counted array out (block, count), then the error out.
template <class Value, class... Params, class... Args>
Result<Value> get_array(zc_err_t (*stub)(Params...), Args &&...args) {
  Result<Value> result;
  result.status =
      call(stub, std::forward<Args>(args)..., result.value.out(), result.value.out_count());
  return result;
}

}  // namespace detail

// Attributes of every entity (services and instances).
inline Result<String> fmri(zc_instance_t *h) {
  return detail::get_plain<String>(qor_Entity_get_fmri, h);
}
inline Result<String> scope(zc_instance_t *h) {
  return detail::get_plain<String>(qor_Entity_get_scope, h);
}
inline Result<String> service(zc_instance_t *h) {
  return detail::get_plain<String>(qor_Entity_get_service, h);
}
inline Result<DependencyArray> dependencies(zc_instance_t *h) {
  return detail::get_array<DependencyArray>(qor_Entity_get_dependencies, h);
}
inline Result<ManpageArray> manpages(zc_instance_t *h) {
  return detail::get_array<ManpageArray>(qor_Entity_get_manpages, h);
}
inline Result<DoclinkArray> doclinks(zc_instance_t *h) {
  return detail::get_array<DoclinkArray>(qor_Entity_get_doclinks, h);
}
inline Result<PropertyGroupArray> property_groups(zc_instance_t *h) {
  return detail::get_array<PropertyGroupArray>(qor_Entity_get_pgs, h);
}
inline Result<DecorationArray> decorations(zc_instance_t *h) {
  return detail::get_array<DecorationArray>(qor_Entity_get_decorations, h);
}

// Attributes of a service, an instance, the master.
inline Result<StringVector> service_instances(zc_instance_t *service) {
  return detail::get_array<StringVector>(qor_Service_get_instances, service);
}
inline Result<String> instance_name(zc_instance_t *h) {
  return detail::get_plain<String>(qor_Instance_get_instance, h);
}
inline Result<String> restarter(zc_instance_t *h) {
  return detail::get_one<String>(qor_Instance_get_restarter, h);
}
inline Result<bool> enabled(zc_instance_t *h) {
  boolean_t value = B_FALSE;
  Result<bool> result;
  result.status = call(qor_Instance_get_enabled, h, &value);
  result.value = result.status.ok() && value != B_FALSE;
  return result;
}
inline Result<qor_QORState_t> state(zc_instance_t *h) {
  Result<qor_QORState_t> result{SQORS_NONE, {}};
  result.status = call(qor_Instance_get_state, h, &result.value);
  return result;
}
inline Result<ExtendedState> extended_state(zc_instance_t *h) {
  return detail::get_one<ExtendedState>(qor_Instance_get_ex_state, h);
}
inline Result<StringVector> snapshots(zc_instance_t *h) {
  return detail::get_array<StringVector>(qor_Instance_get_snapshots, h);
}
inline Result<StructServiceArray> master_services(zc_instance_t *master) {
  return detail::get_array<StructServiceArray>(qor_Master_get_services, master);
}
inline Result<StructInstanceArray> master_instances(zc_instance_t *master) {
  return detail::get_array<StructInstanceArray>(qor_Master_get_instances, master);
}

// Methods of every entity.
inline Status delete_entity(zc_instance_t *h) {
  return call(qor_Entity_delete, h);
}
inline Status delete_customizations(zc_instance_t *h) {
  return call(qor_Entity_deleteCust, h);
}
inline Status create_pg(zc_instance_t *h, Text pg_name, Text pg_type, unsigned pg_flags = 0) {
  return call(qor_Entity_createPG, h, pg_name.c_str(), pg_type.c_str(), pg_flags);
}
inline Status delete_pg(zc_instance_t *h, Text pg_name) {
  return call(qor_Entity_deletePG, h, pg_name.c_str());
}
inline Result<DecorationArray> read_pg_decorations(zc_instance_t *h, Text pg_name) {
  return detail::get_array<DecorationArray>(qor_Entity_readPGDecorations, h, pg_name.c_str());
}
inline Status delete_pg_customizations(zc_instance_t *h, Text pg_name) {
  return call(qor_Entity_deletePGCust, h, pg_name.c_str());
}
// pg_names null (the default): every property group.
inline Result<PropertyArray> read_properties(zc_instance_t *h, TextList pg_names = {}) {
  return detail::get_array<PropertyArray>(qor_Entity_readProperties, h, pg_names.data(),
                                          pg_names.count());
}
template <class Range>
auto write_properties(zc_instance_t *h, const Range &changes)
    -> decltype(std::data(changes), std::size(changes), Status()) {
  // The array is not nullable: an empty one is still a pointer.
  static const qor_PropChange_t none{};
  const qor_PropChange_t *first = std::data(changes);
  return call(qor_Entity_writeProperties, h, first != nullptr ? first : &none,
              static_cast<int>(std::size(changes)));
}
inline Result<Property> read_property(zc_instance_t *h, Text prop_name) {
  return detail::get_one<Property>(qor_Entity_readProperty, h, prop_name.c_str());
}
inline Status write_property(zc_instance_t *h, Text prop_name, qor_PropertyType_t type,
                             TextList values) {
  // The values are not nullable: a default (null) list is sent as no values.
  static const char *none[1] = {nullptr};
  const char **data = values.data();
  return call(qor_Entity_writeProperty, h, prop_name.c_str(), type, data != nullptr ? data : none,
              values.count());
}
inline Status delete_property(zc_instance_t *h, Text prop_name) {
  return call(qor_Entity_deleteProperty, h, prop_name.c_str());
}
inline Result<DecorationArray> read_property_decorations(zc_instance_t *h, Text prop_name) {
  return detail::get_array<DecorationArray>(qor_Entity_readPropertyDecorations, h,
                                            prop_name.c_str());
}
inline Status delete_property_customizations(zc_instance_t *h, Text prop_name) {
  return call(qor_Entity_deletePropertyCust, h, prop_name.c_str());
}
// The value is null when the entity has no name (description) in any locale.
inline Result<String> common_name(zc_instance_t *h, Text locale) {
  return detail::get_one<String>(qor_Entity_getCommonName, h, locale.c_str());
}
inline Result<String> description(zc_instance_t *h, Text locale) {
  return detail::get_one<String>(qor_Entity_getDescription, h, locale.c_str());
}
inline Result<PGTemplateArray> pg_templates(zc_instance_t *h, Text locale) {
  return detail::get_array<PGTemplateArray>(qor_Entity_getPGTemplates, h, locale.c_str());
}
inline Result<PropTemplateArray> prop_templates(zc_instance_t *h, Text pg_name, Text pg_type,
                                                Text locale) {
  return detail::get_array<PropTemplateArray>(qor_Entity_getPropTemplates, h, pg_name.c_str(),
                                              pg_type.c_str(), locale.c_str());
}

// Methods of an instance. snap_name null (the default): the server's choice.
inline Result<PropertyGroupArray> read_snapshot_pgs(zc_instance_t *h, Text snap_name = nullptr) {
  return detail::get_array<PropertyGroupArray>(qor_Instance_readSnapshotPGs, h, snap_name.c_str());
}
inline Result<PropertyArray> read_snapshot_properties(zc_instance_t *h, TextList pg_names = {},
                                                      Text snap_name = nullptr) {
  return detail::get_array<PropertyArray>(qor_Instance_readSnapshotProperties, h, pg_names.data(),
                                          pg_names.count(), snap_name.c_str());
}
inline Result<Property> read_snapshot_property(zc_instance_t *h, Text prop_name,
                                               Text snap_name = nullptr) {
  return detail::get_one<Property>(qor_Instance_readSnapshotProperty, h, prop_name.c_str(),
                                   snap_name.c_str());
}
inline Status clear(zc_instance_t *h) {
  return call(qor_Instance_clear, h);
}
inline Status restart(zc_instance_t *h) {
  return call(qor_Instance_restart, h);
}
inline Status refresh(zc_instance_t *h) {
  return call(qor_Instance_refresh, h);
}
inline Status maintain(zc_instance_t *h, bool immediate = false, bool temporary = false) {
  return call(qor_Instance_maintain, h, to_boolean(immediate), to_boolean(temporary));
}
inline Status enable(zc_instance_t *h, bool temporary = false) {
  return call(qor_Instance_enable, h, to_boolean(temporary));
}
inline Status disable(zc_instance_t *h, bool temporary = false) {
  return call(qor_Instance_disable, h, to_boolean(temporary));
}
inline Result<LogInfo> log_info(zc_instance_t *h, int max_size) {
  return detail::get_one<LogInfo>(qor_Instance_getLogInfo, h, max_size);
}

// ---------------------------------------------------------------------------
// Events: any callable, invoked as callable(record, time) or
// callable(handle, record, time) with the record's owner.
// ---------------------------------------------------------------------------

namespace detail {

// A subscription's callable, with what the trampoline needs to let a
// callable end its own subscription.
struct EventBox {
  void (*destroy)(EventBox *) noexcept = nullptr;
  bool ended_inside = false;  // reset() ran inside this box's own call
};
// The box whose callable runs on this thread, if any.
inline thread_local EventBox *delivering = nullptr;

template <class R, class F>
struct TypedBox : EventBox {
  explicit TypedBox(F f) : callable(std::move(f)) {
    destroy = [](EventBox *box) noexcept { delete static_cast<TypedBox *>(box); };
  }
  F callable;
};

template <class R, class F>
void trampoline(zc_instance_t *handle, R *event, struct timespec time, void *arg) noexcept {
  auto *box = static_cast<TypedBox<R, F> *>(arg);
  RecordPtr<R> record(event);
  EventBox *outer = std::exchange(delivering, box);
  if constexpr (std::is_invocable_v<F &, zc_instance_t *, RecordPtr<R>, struct timespec>) {
    box->callable(handle, std::move(record), time);
  } else {
    box->callable(std::move(record), time);
  }
  delivering = outer;
  if (box->ended_inside) {
    box->destroy(box);
  }
}

template <class R>
struct EventStubs;
template <>
struct EventStubs<qor_StateChange_t> {
  using Callback = qor_Master_statechange_cb_f;
  static constexpr auto subscribe = qor_Master_subscribe_statechange;
  static constexpr auto unsubscribe = qor_Master_unsubscribe_statechange;
};
template <>
struct EventStubs<qor_Addition_t> {
  using Callback = qor_Master_additions_cb_f;
  static constexpr auto subscribe = qor_Master_subscribe_additions;
  static constexpr auto unsubscribe = qor_Master_unsubscribe_additions;
};
template <>
struct EventStubs<qor_Removal_t> {
  using Callback = qor_Master_removals_cb_f;
  static constexpr auto subscribe = qor_Master_subscribe_removals;
  static constexpr auto unsubscribe = qor_Master_unsubscribe_removals;
};

}  // namespace detail

/// One subscription: destroying or resetting it unsubscribes, and once that
/// returns the callable has returned and is destroyed. End it before the
/// master's Handle and the Connection go (declare it after them).
class Subscription {
 public:
  Subscription() noexcept = default;
  Subscription(zc_instance_t *handle, zc_err_t (*unsubscribe)(zc_instance_t *, void **),
               detail::EventBox *box) noexcept
      : handle_(handle), unsubscribe_(unsubscribe), box_(box) {}
  Subscription(Subscription &&other) noexcept
      : handle_(std::exchange(other.handle_, nullptr)),
        unsubscribe_(std::exchange(other.unsubscribe_, nullptr)),
        box_(std::exchange(other.box_, nullptr)) {}
  Subscription &operator=(Subscription &&other) noexcept {
    if (this != &other) {
      (void)reset();
      handle_ = std::exchange(other.handle_, nullptr);
      unsubscribe_ = std::exchange(other.unsubscribe_, nullptr);
      box_ = std::exchange(other.box_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription &) = delete;
  Subscription &operator=(const Subscription &) = delete;
  ~Subscription() { (void)reset(); }

  explicit operator bool() const noexcept { return box_ != nullptr; }

  /// Unsubscribes. When the runtime refuses (the connection is gone), the
  /// callable is kept, never destroyed, since the runtime may still hold it.
  zc_err_t reset() noexcept {
    detail::EventBox *box = std::exchange(box_, nullptr);
    if (box == nullptr) {
      return ZCE_OK;
    }
    void *arg = nullptr;
    const zc_err_t code = unsubscribe_(handle_, &arg);
    if (code == ZCE_OK) {
      if (box == detail::delivering) {
        box->ended_inside = true;  // the trampoline destroys it after the call
      } else {
        box->destroy(box);
      }
    }
    return code;
  }

 private:
  zc_instance_t *handle_ = nullptr;
  zc_err_t (*unsubscribe_)(zc_instance_t *, void **) = nullptr;
  detail::EventBox *box_ = nullptr;
};

/// Subscribes the callable to one event kind of the master (R: the record).
template <class R, class F>
Result<Subscription> subscribe(zc_instance_t *master, F callable) {
  using Box = detail::TypedBox<R, std::decay_t<F>>;
  using Stubs = detail::EventStubs<R>;
  auto *box = new Box(std::move(callable));
  const typename Stubs::Callback trampoline = &detail::trampoline<R, std::decay_t<F>>;
  Result<Subscription> result;
  result.status = Status(Stubs::subscribe(master, trampoline, box));
  if (result.status.ok()) {
    result.value = Subscription(master, Stubs::unsubscribe, box);
  } else {
    delete box;  // a failed subscription keeps nothing of it
  }
  return result;
}

template <class F>
Result<Subscription> subscribe_statechange(zc_instance_t *master, F callable) {
  return subscribe<qor_StateChange_t>(master, std::move(callable));
}
template <class F>
Result<Subscription> subscribe_additions(zc_instance_t *master, F callable) {
  return subscribe<qor_Addition_t>(master, std::move(callable));
}
template <class F>
Result<Subscription> subscribe_removals(zc_instance_t *master, F callable) {
  return subscribe<qor_Removal_t>(master, std::move(callable));
}

}  // namespace qor

#endif /* QOR_CLIENT_CALLS_HPP */
