// Lookup and listing: build the object name or pattern from the pair
// "type" = interface name followed by the caller's pairs, then make the one
// runtime call.
#include <cstdarg>
#include <cstdlib>

#include "common/export.h"
#include "frame/schema.h"
#include "marshal/enums.h"
#include "qor_client.h"
#include "zavclient.h"

namespace {

// Key and value vectors of n + 1 entries. They live until the stub returns:
// on the stack for the usual handful of pairs, on the heap beyond that.
class NameVectors {
 public:
  NameVectors(const NameVectors &) = delete;
  NameVectors &operator=(const NameVectors &) = delete;
  NameVectors() = default;
  ~NameVectors() { std::free(heap_); }

  // Takes npairs (key, value) strings from the argument list.
  bool build(const char *type, int npairs, va_list pairs) {
    const std::size_t entries = static_cast<std::size_t>(npairs) + 1;
    if (entries > kStackEntries) {
      heap_ = static_cast<const char **>(std::calloc(2 * entries, sizeof(const char *)));
      if (heap_ == nullptr) {
        return false;
      }
      keys_ = heap_;
      values_ = heap_ + entries;
    }
    keys_[0] = "type";
    values_[0] = type;
    for (std::size_t i = 1; i < entries; ++i) {
      // The caller has started the list; the analyser cannot see that.
      keys_[i] = va_arg(pairs, const char *);  // NOLINT(clang-analyzer-valist.Uninitialized)
      values_[i] = va_arg(pairs, const char *);
    }
    count_ = static_cast<int>(entries);
    return true;
  }

  int count() const { return count_; }
  const char **keys() { return keys_; }
  const char **values() { return values_; }

 private:
  static constexpr std::size_t kStackEntries = 9;
  const char *stack_keys_[kStackEntries] = {};
  const char *stack_values_[kStackEntries] = {};
  const char **heap_ = nullptr;
  const char **keys_ = stack_keys_;
  const char **values_ = stack_values_;
  int count_ = 0;
};

using NameFactory = evx_name_t *(*)(const char *, int, const char **, const char **);

// The name or pattern of the pair "type" = interface name followed by the
// caller's pairs, or null (memory exhausted, or a negative pair count).
evx_name_t *build_name(NameFactory create, const evx_object_t &iface, int npairs, va_list pairs) {
  NameVectors vectors;
  if (npairs < 0 || !vectors.build(iface.ao_ifname, npairs, pairs)) {
    return nullptr;
  }
  return create(iface.ao_aname, vectors.count(), vectors.keys(), vectors.values());
}

// The strict flag and the scheme come as the ints the caller stored (see
// enum_bits).
zc_err_t lookup(evx_object_t &iface, zc_conn_t *conn, int strict, zc_instance_t **handle,
                int npairs, va_list pairs) {
  evx_name_t *name = build_name(evx_name_create, iface, npairs, pairs);
  if (name == nullptr) {
    return ZCE_CLIENT_NOMEM;
  }
  const zc_err_t status =
      zc_lookup(conn, name, &iface, qor::marshal::boolean_from_bits(strict), handle);
  evx_name_rele(name);
  return status;
}

zc_err_t list(evx_object_t &iface, zc_conn_t *conn, int strict, int scheme, evx_name_t ***names,
              int *count, int npairs, va_list pairs) {
  NameFactory create_pattern = nullptr;
  switch (scheme) {
    case NS_GLOB:
      create_pattern = evx_glob_create;
      break;
    case NS_REGEX:
      create_pattern = evx_regex_create;
      break;
    default:
      return ZCE_CLIENT_MISMATCH;
  }
  evx_name_t *pattern = build_name(create_pattern, iface, npairs, pairs);
  if (pattern == nullptr) {
    return ZCE_CLIENT_NOMEM;
  }
  evx_version_t version = {iface.ao_versions[0].av_major,
                           strict != B_FALSE ? iface.ao_versions[0].av_minor : -1};
  // zc_list takes the pattern over.
  return zc_list(conn, pattern, &version, names, count);
}

}  // namespace

#define QOR_DEFINE_OBJECT_ACCESS(I)                                                             \
  QOR_EXPORT zc_err_t qor_##I##__zav_lookup(zc_conn_t *conn, boolean_t strict,                  \
                                            zc_instance_t **handle, int npairs, ...) {          \
    va_list pairs;                                                                              \
    va_start(pairs, npairs);                                                                    \
    const zc_err_t status = lookup(client_interface_##I, conn, qor::marshal::enum_bits(strict), \
                                   handle, npairs, pairs);                                      \
    va_end(pairs);                                                                              \
    return status;                                                                              \
  }                                                                                             \
  QOR_EXPORT zc_err_t qor_##I##__zav_list(zc_conn_t *conn, boolean_t strict,                    \
                                          evx_pattern_scheme_t scheme, evx_name_t ***names,     \
                                          int *count, int npairs, ...) {                        \
    va_list pairs;                                                                              \
    va_start(pairs, npairs);                                                                    \
    const zc_err_t status = list(client_interface_##I, conn, qor::marshal::enum_bits(strict),   \
                                 qor::marshal::enum_bits(scheme), names, count, npairs, pairs); \
    va_end(pairs);                                                                              \
    return status;                                                                              \
  }

QOR_DEFINE_OBJECT_ACCESS(Entity)
QOR_DEFINE_OBJECT_ACCESS(Service)
QOR_DEFINE_OBJECT_ACCESS(Instance)
QOR_DEFINE_OBJECT_ACCESS(Master)
