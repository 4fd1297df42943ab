/*
 * Turns the library's enumeration values into fixed words by table lookup, and type names back
 * into values. Most tables are plain arrays indexed by the value through name_in(); property types
 * use a table of pairs that is searched in both directions. A value without an entry gives "?", so
 * the returned pointers are never null and, being string literals, need no freeing.
 */
#include "names.hpp"

#include <cctype>
#include <cstddef>

namespace qoradm {

namespace {

// The position is the enumerator's number, so the order has to follow the enumeration in
// qor_client.h; a state inserted there shifts every name after it.
constexpr const char *kStateNames[] = {"NONE",     "UNINIT", "MAINT",    "OFFLINE",
                                       "DISABLED", "ONLINE", "DEGRADED", "LEGACY"};

struct TypeName {
  qor_PropertyType_t type;
  const char *name;
};
// Each value stands beside its name, so the order is free. A new type needs one line here to work
// in both directions.
constexpr TypeName kTypeNames[] = {{SPT_UNKNOWN, "unknown"},
                                   {SPT_BOOLEAN, "boolean"},
                                   {SPT_COUNT, "count"},
                                   {SPT_INTEGER, "integer"},
                                   {SPT_TIME, "time"},
                                   {SPT_ASTRING, "astring"},
                                   {SPT_OPAQUE, "opaque"},
                                   {SPT_USTRING, "ustring"},
                                   {SPT_URI, "uri"},
                                   {SPT_FMRI, "fmri"},
                                   {SPT_HOST, "host"},
                                   {SPT_HOSTNAME, "hostname"},
                                   {SPT_NET_ADDRESS_V4, "net_address_v4"},
                                   {SPT_NET_ADDRESS_V6, "net_address_v6"},
                                   {SPT_NET_ADDRESS, "net_address"}};

// N comes from the array itself, so the bound follows when a name is added. A negative value
// becomes a huge index in the cast and gives "?" too.
template <class T, std::size_t N>
const char *name_in(const char *const (&names)[N], T value) {
  auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : "?";
}

}  // namespace

const char *state_text(qor_QORState_t state) {
  return name_in(kStateNames, state);
}

const char *grouping_text(qor_DepGrouping_t grouping) {
  static const char *const names[] = {"require_all", "require_any", "exclude_all", "optional_all"};
  return name_in(names, grouping);
}

const char *restart_text(qor_DepRestart_t restart) {
  static const char *const names[] = {"error", "restart", "refresh", "none"};
  return name_in(names, restart);
}

const char *type_text(qor_PropertyType_t type) {
  for (const auto &entry : kTypeNames)
    if (entry.type == type) return entry.name;
  return "?";
}

// Upper and lower case are alike: "Boolean" finds SPT_BOOLEAN. When no name matches, `*type` is
// left as it was, so look at the result first.
bool type_from_text(const std::string &text, qor_PropertyType_t *type) {
  std::string lower = text;
  // tolower() is undefined for negative values other than EOF, which a plain char above 0x7F can
  // be; hence the cast to unsigned char.
  for (auto &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto &entry : kTypeNames)
    if (lower == entry.name) {
      *type = entry.type;
      return true;
    }
  return false;
}

const char *visibility_text(qor_PropertyVisibility_t visibility) {
  static const char *const names[] = {"hidden", "readonly", "readwrite"};
  return name_in(names, visibility);
}

const char *error_code_text(qor_ErrorCode_t code) {
  static const char *const names[] = {"INTERNAL", "DENIED",   "READONLY", "NOTFOUND",
                                      "EXISTS",   "BADVALUE", "BADSTATE", "INVALID"};
  return name_in(names, code);
}

const char *error_target_text(qor_ErrorTarget_t target) {
  static const char *const names[] = {"NONE", "SNAPSHOT", "PROPERTYGROUP", "PROPERTY", "VALUE"};
  return name_in(names, target);
}

std::string state_reason(qor_QORState_t state, const std::string &aux) {
  switch (state) {
    case SQORS_DISABLED:
      return "disabled by the administrator";
    case SQORS_MAINT:
      // With no auxiliary state this reads "in maintenance (fault)".
      return "in maintenance (" + (aux.empty() ? std::string("fault") : aux) + ")";
    case SQORS_DEGRADED:
      return "running with reduced function; 'qoradm clear' when it is fixed";
    case SQORS_UNINIT:
      return "not started yet";
    case SQORS_ONLINE:
      return "online";
    default:
      return aux.empty() ? "not running" : aux;
  }
}

}  // namespace qoradm
