// Pieces the repository's files share: the layer names, the stored forms of
// values and snapshots, the administrator's and the manifest's layers of one
// entity, and the errors every reader and writer raises.
#pragma once

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "codec.hpp"
#include "entity_record.hpp"
#include "repository.hpp"
#include "values.hpp"

namespace qormgr {

// A property group as a snapshot keeps it.
struct SnapshotGroup {
  std::string name;
  std::string type;
  unsigned flags = 0;
  std::vector<PropView> properties;
};

template <class F>
void members(PropView &p, F &&visit) {
  visit(p.pg, p.name, p.type, p.values);
}
template <class F>
void members(SnapshotGroup &g, F &&visit) {
  visit(g.name, g.type, g.flags, g.properties);
}

inline constexpr const char *kManifestLayer = "manifest";
inline constexpr const char *kAdminLayer = "admin";

inline std::string encode_values(const std::vector<std::string> &values) {
  return codec::encode(values);
}

template <class T>
T decode_stored(const std::string &text) {
  try {
    return codec::decode<T>(text);
  } catch (const codec::Damaged &) {
    throw RepositoryError("damaged data in the repository");
  }
}

inline ServiceError no_pg(const std::string &pg) {
  return ServiceError("NOTFOUND", "PROPERTYGROUP", "no property group \"" + pg + "\"", pg);
}

inline ServiceError no_property(const std::string &path) {
  return ServiceError("NOTFOUND", "PROPERTY", "no property \"" + path + "\"", path);
}

inline void check_pg_name(const std::string &name) {
  if (!is_valid_element_name(name))
    throw ServiceError("INVALID", "PROPERTYGROUP", "invalid property group name \"" + name + "\"");
}

// UTC ISO 8601, as log lines carry it.
inline std::string format_time(Timestamp time) {
  std::time_t seconds = static_cast<std::time_t>(time.sec);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buffer;
}

// The rows of the layer tables, as entries (the columns from `first` on:
// layer, [pg,] name, type, flags or values, masked, mod_sec, mod_nsec).
EntityLayers::Pg pg_entry(const Statement &row, int first);
EntityLayers::Prop prop_entry(const Statement &row, int first);

}  // namespace qormgr
