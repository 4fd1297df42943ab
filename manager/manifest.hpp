// The bundled description of services and instances that seeds a new
// repository, and the per-entity metadata kept from it.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "states.hpp"

namespace qormgr {

using Localized = std::map<std::string, std::string>;  // locale -> text

struct PropertySeed {
  std::string name;
  std::string type;  // PropertyType wire name
  std::vector<std::string> values;
  friend bool operator==(const PropertySeed &, const PropertySeed &) = default;
};

struct PgSeed {
  std::string name;
  std::string type;
  unsigned flags = 0;
  std::vector<PropertySeed> properties;
  friend bool operator==(const PgSeed &, const PgSeed &) = default;
};

struct PropTemplateSeed {
  std::string name;
  std::string type;
  bool required = false;
  Localized names;
  Localized descriptions;
  std::string units;  // empty: none
  std::string visibility = "READWRITE";
  std::uint64_t cardinality_min = 0;
  std::uint64_t cardinality_max = UINT64_MAX;
  bool has_separators = false;
  std::vector<std::string> separators;
};

struct PgTemplateSeed {
  std::string pg;
  std::string pg_type;
  bool required = false;
  Localized names;
  Localized descriptions;
  std::vector<PropTemplateSeed> properties;
};

struct ManpageSeed {
  std::string title;
  std::string section;
  std::string path;  // empty: none
};

struct DoclinkSeed {
  std::string name;
  std::string uri;
};

// What an entity keeps from its manifest and never changes afterwards.
struct EntityMeta {
  Localized names;
  Localized descriptions;
  std::vector<DependencyRule> dependencies;
  std::vector<ManpageSeed> manpages;
  std::vector<DoclinkSeed> doclinks;
  std::vector<PgTemplateSeed> templates;
};

// An administrator's layer as an exported manifest carries it, so that an
// import gives it back as customisations (revertible), not as shipped values.
struct CustomisedPg {
  std::string name;
  std::string type;
  unsigned flags = 0;
  bool deleted = false;  // masks the manifest's group
  friend bool operator==(const CustomisedPg &, const CustomisedPg &) = default;
};
struct CustomisedProperty {
  std::string pg;
  std::string name;
  std::string type;  // PropertyType wire name
  std::vector<std::string> values;
  bool deleted = false;  // masks the manifest's property
  friend bool operator==(const CustomisedProperty &, const CustomisedProperty &) = default;
};
struct Customisations {
  std::vector<CustomisedPg> pgs;
  std::vector<CustomisedProperty> properties;
  bool empty() const { return pgs.empty() && properties.empty(); }
  friend bool operator==(const Customisations &, const Customisations &) = default;
};

struct InstanceSeed {
  std::string name;
  bool enabled = false;
  bool degraded = false;
  std::string log;  // initial log text
  EntityMeta meta;
  std::vector<PgSeed> pgs;
  Customisations customised;  // empty: an import keeps the instance's own
};

struct ServiceSeed {
  std::string name;
  std::string bundle;  // empty: the manifest's
  EntityMeta meta;
  std::vector<PgSeed> pgs;
  std::vector<InstanceSeed> instances;
  Customisations customised;  // empty: an import keeps the service's own
};

struct Manifest {
  std::string bundle;
  std::vector<ServiceSeed> services;
};

class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses and checks a manifest (names, types, values, dependency targets);
// `source` names it in error messages.
Manifest parse_manifest(std::string_view text, std::string_view source);
// A manifest as text that parse_manifest reads back to the same manifest.
std::string write_manifest(const Manifest &manifest);
// The manifest compiled into the program.
std::string_view default_manifest_text();

// The stored form of the metadata; decoding damaged text throws ManifestError.
std::string encode_meta(const EntityMeta &meta);
EntityMeta decode_meta(std::string_view text);

// Text for `locale`: the exact locale, then its language ("de" for
// "de_DE.UTF-8"), then "C"; empty when there is none.
std::string localized(const Localized &texts, std::string_view locale);

}  // namespace qormgr
