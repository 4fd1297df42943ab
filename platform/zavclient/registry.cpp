// Interface registry: registration (with its call log), lookup of interfaces
// and of the types reachable from a domain's interfaces.
#include <vector>

#include "zc_internal.hpp"

namespace {

// The mutex guards both vectors, which hold the callers' pointers and not copies. The log can
// contain null and repeated entries, while ifaces takes only descriptors whose two names are
// non-null.
struct Registry {
  std::mutex mu;
  std::vector<evx_object_t *> log;     // every call, in order
  std::vector<evx_object_t *> ifaces;  // distinct descriptors, in order
};

// The function-local static is built on first use, so a registration made during static
// initialisation finds it ready.
Registry &registry() {
  static Registry r;
  return r;
}

constexpr int kMaxTypeDepth = 64;

// Two null strings do not count as equal, so an unnamed type never matches.
bool same(const char *a, const char *b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// Depth-first walk over the types reachable from `t`, each visited once.
struct TypeWalk {
  const char *wanted;
  // Compared by address and kept for the whole walk, so a type shared by several interfaces is
  // expanded once.
  std::vector<const evx_type_t *> seen;
  evx_type_t *found = nullptr;

  void type(evx_type_t *t, int depth) {
    if (t == nullptr || found != nullptr || depth > kMaxTypeDepth) return;
    for (const evx_type_t *s : seen)
      if (s == t) return;
    // Recorded before descending, so a struct that refers back to itself ends here instead of
    // recursing.
    seen.push_back(t);
    if (same(t->evx_t_name, wanted)) {
      found = t;
      return;
    }
    switch (t->t_type) {
      case DT_ARRAY:
        type(t->t_aux.t_array, depth + 1);
        break;
      case DT_STRUCT:
        if (t->t_aux.t_fields != nullptr)
          for (unsigned i = 0; i < t->t_size; i++) type(t->t_aux.t_fields[i].sf_type, depth + 1);
        break;
      case DT_DICTIONARY:
        type(t->t_aux.t_dict.key, depth + 1);
        type(t->t_aux.t_dict.value, depth + 1);
        type(t->t_aux.t_dict.value_array, depth + 1);
        break;
      default:
        break;
    }
  }

  void iface(const evx_object_t *o, int depth) {
    // Parents have no seen list: this limit is what ends a cycle among them, and a shared parent
    // may be scanned again.
    if (o == nullptr || depth > 16) return;
    if (o->ao_attributes != nullptr)
      for (int i = 0; i < o->ao_nattributes; i++) {
        evx_attribute_t *a = o->ao_attributes[i];
        if (a == nullptr) continue;
        type(a->aa_type, 0);
        type(a->aa_read_error, 0);
        type(a->aa_write_error, 0);
      }
    if (o->ao_methods != nullptr)
      for (int i = 0; i < o->ao_nmethods; i++) {
        evx_method_t *m = o->ao_methods[i];
        if (m == nullptr) continue;
        type(m->am_result, 0);
        type(m->am_error, 0);
        if (m->am_args != nullptr)
          for (int k = 0; k < m->am_nargs; k++) type(m->am_args[k].ap_type, 0);
      }
    if (o->ao_events != nullptr)
      for (int i = 0; i < o->ao_nevents; i++) type(o->ao_events[i].ae_type, 0);
    if (o->ao_parents != nullptr)
      for (int i = 0; i < o->ao_nparents; i++) iface(o->ao_parents[i], depth + 1);
  }
};

}  // namespace

extern "C" {

int zc_interface_register(evx_object_t *iface) {
  try {
    Registry &r = registry();
    {
      // The lock ends with this block because std::mutex is not recursive: an observer that calls
      // back into the registry would otherwise deadlock. Logging first also records calls that are
      // refused below.
      std::lock_guard<std::mutex> lock(r.mu);
      r.log.push_back(iface);
    }
    const int obs =
        zc::observe_call(ZC_CALL_REGISTER, [&](zc_call_t &call) { call.zcc_interface = iface; });
    if (obs != ZC_OBSERVE_PASS) return obs;
    if (iface == nullptr || iface->ao_aname == nullptr || iface->ao_ifname == nullptr)
      return ZCE_CLIENT_MISMATCH;
    std::lock_guard<std::mutex> lock(r.mu);
    // Only the same address is a duplicate. Two descriptors with equal names both stay, and
    // zc_interface_find returns the earlier one.
    for (evx_object_t *o : r.ifaces)
      if (o == iface) return ZCE_OK;
    r.ifaces.push_back(iface);
    return ZCE_OK;
  } catch (...) {
    return ZCE_CLIENT_NOMEM;
  }
}

int zc_test_registrations(evx_object_t **ifaces, int max) {
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  int n = static_cast<int>(r.log.size());
  // The return value is the full count even when fewer fit: with 5 logged calls and max 2, two are
  // written and 5 is returned.
  for (int i = 0; i < n && i < max && ifaces != nullptr; i++) ifaces[i] = r.log[i];
  return n;
}

evx_object_t *zc_interface_find(const char *domain, const char *ifname) {
  if (domain == nullptr || ifname == nullptr) return nullptr;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (evx_object_t *o : r.ifaces)
    if (same(o->ao_aname, domain) && same(o->ao_ifname, ifname)) return o;
  return nullptr;
}

evx_type_t *zc_type_find(const char *domain, const char *type_name) {
  if (domain == nullptr || type_name == nullptr) return nullptr;
  try {
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    TypeWalk walk{type_name, {}};
    for (evx_object_t *o : r.ifaces) {
      if (!same(o->ao_aname, domain)) continue;
      // Inherited members are searched too, even when a parent belongs to another domain.
      walk.iface(o, 0);
      if (walk.found != nullptr) return walk.found;
    }
    return nullptr;
  } catch (...) {
    // Running out of memory during the walk looks like "not found" to the caller.
    return nullptr;
  }
}

const char *zc_test_flavour(void) {
  return QOR_PLATFORM_FLAVOUR_ALT ? "alt" : "default";
}

}  // extern "C"
