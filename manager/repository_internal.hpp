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

struct Repository::Layers {
  struct Pg {
    std::string layer, name, type;
    unsigned flags = 0;
    bool masked = false;
    Timestamp mod;
  };
  struct Prop {
    std::string layer, pg, name, type;
    std::vector<std::string> values;
    bool masked = false;
    Timestamp mod;
  };
  std::vector<Pg> pgs;
  std::vector<Prop> props;

  // The administrator's layer wins over the manifest; a masked entry hides both.
  const Pg *effective_pg(const std::string &name) const {
    const Pg *found = nullptr;
    for (const auto &pg : pgs)
      if (pg.name == name && (!found || pg.layer == kAdminLayer)) found = &pg;
    return found && !found->masked ? found : nullptr;
  }
  const Prop *effective_prop(const std::string &pg, const std::string &name) const {
    if (!effective_pg(pg)) return nullptr;
    const Prop *found = nullptr;
    for (const auto &prop : props)
      if (prop.pg == pg && prop.name == name && (!found || prop.layer == kAdminLayer))
        found = &prop;
    return found && !found->masked ? found : nullptr;
  }
  bool has(const std::string &layer, const std::string &pg) const {
    return std::any_of(pgs.begin(), pgs.end(),
                       [&](const Pg &entry) { return entry.layer == layer && entry.name == pg; });
  }
  std::vector<PgView> effective_pgs() const {
    std::vector<PgView> out;
    std::set<std::string> seen;
    for (const auto &pg : pgs) {
      if (!seen.insert(pg.name).second) continue;
      if (const auto *winner = effective_pg(pg.name))
        out.push_back({winner->name, winner->type, winner->flags});
    }
    return out;
  }
  std::vector<PropView> effective_props(const std::string &pg) const {
    std::vector<PropView> out;
    std::set<std::string> seen;
    for (const auto &prop : props) {
      if (prop.pg != pg || !seen.insert(prop.name).second) continue;
      if (const auto *winner = effective_prop(pg, prop.name))
        out.push_back({winner->pg, winner->name, winner->type, winner->values});
    }
    return out;
  }
};

}  // namespace qormgr
