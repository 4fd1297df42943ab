/*
 * Turns TOML text into manifest structures and back, stores entity metadata in a compact encoding,
 * and picks the text for a locale. Parsing builds the whole TOML tree first; Reader objects then
 * walk it table by table, refusing unknown keys and reporting errors with their place, while the
 * read functions fill the seeds that services and instances share. Writing mirrors this: the put
 * functions build a tree from the same seeds, leaving out things like zero flags and empty lists
 * that the reader fills in by itself. A key added on one side therefore has to be added on the
 * other, and to the list of known keys. The members() overloads fix which fields the stored
 * encoding holds and in what order.
 */
#include "manifest.hpp"

#include <toml++/toml.h>

#include <cctype>
#include <set>
#include <sstream>

#include "codec.hpp"
#include "controls.hpp"
#include "values.hpp"

namespace qormgr {

// Stored members of the metadata records, in order.
template <class F>
void members(DependencyRule &d, F &&visit) {
  // The order of the visit is the order in the stored text. Moving, adding or removing a member
  // changes how records already in a repository are decoded.
  visit(d.name, d.grouping, d.restart_on, d.targets);
}
template <class F>
void members(ManpageSeed &m, F &&visit) {
  visit(m.title, m.section, m.path);
}
template <class F>
void members(DoclinkSeed &d, F &&visit) {
  visit(d.name, d.uri);
}
template <class F>
void members(PropTemplateSeed &p, F &&visit) {
  // has_separators is stored beside the list itself, because an empty list alone could not say
  // whether separators were declared.
  visit(p.name, p.type, p.required, p.names, p.descriptions, p.units, p.visibility,
        p.cardinality_min, p.cardinality_max, p.has_separators, p.separators);
}
template <class F>
void members(PgTemplateSeed &p, F &&visit) {
  visit(p.pg, p.pg_type, p.required, p.names, p.descriptions, p.properties);
}
template <class F>
void members(EntityMeta &m, F &&visit) {
  // The dependencies, pages, links and templates are records with a members() of their own, so a
  // change to one of those changes the encoding of the whole entity too.
  visit(m.names, m.descriptions, m.dependencies, m.manpages, m.doclinks, m.templates);
}

namespace {

// Reads one TOML table; errors name the source, the line and column, and the
// key path ("service[1].pg[0].property[0].values").
class Reader {
 public:
  // The table is kept by reference, so the parsed tree must outlive the Reader. The source and the
  // path are the Reader's own strings.
  Reader(const toml::table &table, std::string source, std::string path)
      : table_(table), source_(std::move(source)), path_(std::move(path)) {}

  // At `key` where the table has it, else at the table itself.
  [[noreturn]] void fail(const std::string &what, std::string_view key = {}) const {
    const toml::node *node = key.empty() ? nullptr : table_.get(key);
    const auto &where = (node != nullptr ? node->source() : table_.source()).begin;
    std::string path = path_;
    if (node != nullptr) path += (path.empty() ? "" : ".") + std::string(key);
    std::string place = source_;
    if (where.line > 0)
      place += ":" + std::to_string(where.line) + ":" + std::to_string(where.column);
    throw ManifestError(place + ": " + (path.empty() ? "" : path + ": ") + what);
  }

  // The fallback serves only for an absent key. A key that is there with another kind of value is
  // an error, even when it is optional.
  std::string string(const char *key, bool required = true, std::string fallback = {}) const {
    auto node = table_[key];
    if (!node) {
      if (required) fail(std::string("missing \"") + key + "\"");
      return fallback;
    }
    auto value = node.value<std::string>();
    if (!value) fail("must be a string", key);
    return *value;
  }

  bool boolean(const char *key, bool fallback) const {
    auto node = table_[key];
    if (!node) return fallback;
    auto value = node.value<bool>();
    if (!value) fail("must be true or false", key);
    return *value;
  }

  // Negative values are refused here, which is why the callers can cast the result to an unsigned
  // type. The fallback itself is not checked.
  std::int64_t integer(const char *key, std::int64_t fallback) const {
    auto node = table_[key];
    if (!node) return fallback;
    auto value = node.value<std::int64_t>();
    if (!value || *value < 0) fail("must be a non-negative integer", key);
    return *value;
  }

  // An absent key and an empty array both give an empty result. A caller that has to tell them
  // apart passes `present`, as the template separators do.
  std::vector<std::string> strings(const char *key, bool *present = nullptr) const {
    std::vector<std::string> out;
    auto node = table_[key];
    if (present) *present = static_cast<bool>(node);
    if (!node) return out;
    auto *array = node.as_array();
    if (!array) fail("must be an array of strings", key);
    for (const auto &element : *array) {
      auto value = element.value<std::string>();
      if (!value) fail("must be an array of strings", key);
      out.push_back(*value);
    }
    return out;
  }

  // A plain string is filed under the locale "C", the last resort of localized(). So common_name =
  // "Web" gives one entry, "C" to "Web", while a table gives one entry per locale it names. An
  // absent key gives no entries.
  Localized texts(const char *key) const {
    Localized out;
    auto node = table_[key];
    if (!node) return out;
    if (auto text = node.value<std::string>()) {
      out["C"] = *text;
      return out;
    }
    auto *table = node.as_table();
    if (!table) fail("must be a string or a table of locales", key);
    for (const auto &[locale, text] : *table) {
      auto value = text.value<std::string>();
      if (!value) fail("\"" + std::string(locale.str()) + "\" must be a string", key);
      out[std::string(locale.str())] = *value;
    }
    return out;
  }

  // Calls `each` with a Reader for every table of the array `key`.
  template <class F>
  void tables(const char *key, F &&each) const {
    auto node = table_[key];
    if (!node) return;
    auto *array = node.as_array();
    if (!array) fail("must be an array of tables", key);
    std::size_t index = 0;
    for (const auto &element : *array) {
      auto *table = element.as_table();
      if (!table) fail("must be an array of tables", key);
      // The path grows with the nesting: inside "service[1]", the first element of "pg" becomes
      // "service[1].pg[0]". The Reader is a temporary that lives for this call only, so a callback
      // must not keep a reference to it.
      each(Reader(*table, source_,
                  (path_.empty() ? "" : path_ + ".") + key + "[" + std::to_string(index++) + "]"));
    }
  }

  // Refuses keys outside `known`: a misspelt key would otherwise be ignored.
  void only(std::initializer_list<std::string_view> known) const {
    // Only the keys of this one table are checked. Nested tables need a call of their own, which
    // is why the callbacks passed to tables() start with one.
    for (const auto &[key, value] : table_) {
      bool listed = false;
      for (auto name : known) listed = listed || key.str() == name;
      if (!listed) fail("unknown key \"" + std::string(key.str()) + "\"", key.str());
    }
  }

 private:
  // Not owned; it belongs to the tree that parse_manifest holds.
  const toml::table &table_;
  std::string source_;
  std::string path_;  // empty for the top level
};

std::string upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (auto &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string one_of(const Reader &reader, const char *key, std::string fallback,
                   std::initializer_list<std::string_view> allowed) {
  // Case does not matter in the file, and the upper-case form is what gets stored: "require_any"
  // becomes "REQUIRE_ANY". The fallback passes through the same check, so it has to be one of the
  // allowed values.
  auto value = upper(reader.string(key, false, fallback));
  for (auto candidate : allowed)
    if (candidate == value) return value;
  reader.fail("unknown value \"" + value + "\"", key);
}

std::string property_type(const Reader &reader, const char *key) {
  // The type has no default, so an entry without one is an error. UNKNOWN is refused by name,
  // whatever is_property_type() says about it.
  auto type = upper(reader.string(key));
  if (!is_property_type(type) || type == "UNKNOWN")
    reader.fail("unknown property type \"" + type + "\"", key);
  return type;
}

// The "name" of an entry: valid by `valid` and not seen before among its
// siblings; `what` names the kind of entry in the messages.
std::string unique_name(const Reader &reader, const char *what, bool (*valid)(std::string_view),
                        std::set<std::string> &seen) {
  std::string name = reader.string("name");
  if (!valid(name)) reader.fail(std::string("invalid ") + what + " name \"" + name + "\"", "name");
  // insert() reports false when the name is already there, so the set both checks and records in
  // one step. The caller decides what counts as a sibling by where it creates the set.
  if (!seen.insert(name).second)
    reader.fail(std::string(what) + " \"" + name + "\" defined twice", "name");
  return name;
}

// Serves services and instances alike. The groups keep the order they have in the file.
std::vector<PgSeed> read_pgs(const Reader &entity) {
  std::vector<PgSeed> pgs;
  std::set<std::string> seen;
  entity.tables("pg", [&](const Reader &pg_reader) {
    pg_reader.only({"name", "type", "flags", "property"});
    PgSeed pg;
    pg.name = unique_name(pg_reader, "group", is_valid_element_name, seen);
    pg.type = pg_reader.string("type", false, "application");
    // integer() has already refused negative numbers; the mask keeps the low 32 bits, so the cast
    // has a value that fits.
    pg.flags = static_cast<unsigned>(pg_reader.integer("flags", 0) & 0xffffffffu);
    // Created anew for every group, so two groups may both have a property of the same name while
    // one group may not have it twice.
    std::set<std::string> names;
    pg_reader.tables("property", [&](const Reader &prop_reader) {
      prop_reader.only({"name", "type", "values"});
      PropertySeed prop;
      prop.name = unique_name(prop_reader, "property", is_valid_element_name, names);
      prop.type = property_type(prop_reader, "type");
      prop.values = prop_reader.strings("values");
      // The values are checked against the type read just before, already in upper case. An error
      // points at the whole "values" array and not at the single element.
      for (const auto &value : prop.values)
        if (auto problem = check_value(prop.type, value)) prop_reader.fail(*problem, "values");
      pg.properties.push_back(std::move(prop));
    });
    pgs.push_back(std::move(pg));
  });
  return pgs;
}

// Customised properties are not nested in a group but name it in "pg", so a property can be
// customised without an entry for its group. No set of seen names is kept, unlike in read_pgs:
// entries are taken over in file order, repeated names included.
Customisations read_customised(const Reader &entity) {
  Customisations out;
  entity.tables("customised_pg", [&](const Reader &reader) {
    reader.only({"name", "type", "flags", "deleted"});
    CustomisedPg pg;
    pg.name = reader.string("name");
    if (!is_valid_element_name(pg.name))
      reader.fail("invalid group name \"" + pg.name + "\"", "name");
    pg.type = reader.string("type", false, "application");
    pg.flags = static_cast<unsigned>(reader.integer("flags", 0) & 0xffffffffu);
    pg.deleted = reader.boolean("deleted", false);
    out.pgs.push_back(std::move(pg));
  });
  entity.tables("customised_property", [&](const Reader &reader) {
    reader.only({"pg", "name", "type", "values", "deleted"});
    CustomisedProperty prop;
    prop.pg = reader.string("pg");
    prop.name = reader.string("name");
    if (!is_valid_element_name(prop.pg))
      reader.fail("invalid group name \"" + prop.pg + "\"", "pg");
    if (!is_valid_element_name(prop.name))
      reader.fail("invalid property name \"" + prop.name + "\"", "name");
    // A type is required even for an entry marked as deleted; its values may be left out and are
    // then empty.
    prop.type = property_type(reader, "type");
    prop.values = reader.strings("values");
    prop.deleted = reader.boolean("deleted", false);
    for (const auto &value : prop.values)
      if (auto problem = check_value(prop.type, value)) reader.fail(*problem, "values");
    out.properties.push_back(std::move(prop));
  });
  return out;
}

// Reads the part that services and instances have in common. The caller has already checked the
// entity's own keys, so only the nested tables are checked here.
EntityMeta read_meta(const Reader &entity) {
  EntityMeta meta;
  meta.names = entity.texts("common_name");
  meta.descriptions = entity.texts("description");
  entity.tables("dependency", [&](const Reader &reader) {
    reader.only({"name", "grouping", "restart_on", "targets"});
    DependencyRule dependency;
    dependency.name = reader.string("name");
    dependency.grouping = one_of(reader, "grouping", "REQUIRE_ALL",
                                 {"REQUIRE_ALL", "REQUIRE_ANY", "EXCLUDE_ALL", "OPTIONAL_ALL"});
    dependency.restart_on =
        one_of(reader, "restart_on", "NONE", {"ERROR", "RESTART", "REFRESH", "NONE"});
    dependency.targets = reader.strings("targets");
    // Only the form of a target is checked. Whether the entity it names exists is not looked at,
    // and the text is stored as written.
    for (const auto &target : dependency.targets)
      if (!parse_fmri(target))
        reader.fail("invalid dependency target \"" + target + "\"", "targets");
    meta.dependencies.push_back(std::move(dependency));
  });
  entity.tables("manpage", [&](const Reader &reader) {
    reader.only({"title", "section", "path"});
    // Elements of a braced list are evaluated from left to right, so when title and section are
    // both missing, the title is the one reported. A missing path becomes an empty string, which
    // put_meta leaves out again.
    meta.manpages.push_back(
        {reader.string("title"), reader.string("section"), reader.string("path", false)});
  });
  entity.tables("doclink", [&](const Reader &reader) {
    reader.only({"name", "uri"});
    DoclinkSeed link{reader.string("name"), reader.string("uri")};
    // check_value() returns a problem, not a success, so a result that is set means the URI is
    // bad. Its text is not used; the message gives the URI instead.
    if (check_value("URI", link.uri)) reader.fail("invalid URI \"" + link.uri + "\"", "uri");
    meta.doclinks.push_back(std::move(link));
  });
  entity.tables("template", [&](const Reader &reader) {
    reader.only({"pg", "pg_type", "required", "common_name", "description", "property"});
    PgTemplateSeed pg;
    pg.pg = reader.string("pg");
    pg.pg_type = reader.string("pg_type", false, "application");
    pg.required = reader.boolean("required", false);
    pg.names = reader.texts("common_name");
    pg.descriptions = reader.texts("description");
    reader.tables("property", [&](const Reader &prop_reader) {
      prop_reader.only({"name", "type", "required", "common_name", "description", "units",
                        "visibility", "cardinality_min", "cardinality_max", "separators"});
      PropTemplateSeed prop;
      prop.name = prop_reader.string("name");
      prop.type = property_type(prop_reader, "type");
      prop.required = prop_reader.boolean("required", false);
      prop.names = prop_reader.texts("common_name");
      prop.descriptions = prop_reader.texts("description");
      prop.units = prop_reader.string("units", false);
      prop.visibility =
          one_of(prop_reader, "visibility", "READWRITE", {"HIDDEN", "READONLY", "READWRITE"});
      prop.cardinality_min = static_cast<std::uint64_t>(prop_reader.integer("cardinality_min", 0));
      // Without a maximum the largest signed 64-bit number is taken, which leaves the minimum
      // free. A minimum of 3 alone passes the check below, while a minimum of 3 with a maximum of
      // 2 is refused at "cardinality_min".
      prop.cardinality_max =
          static_cast<std::uint64_t>(prop_reader.integer("cardinality_max", INT64_MAX));
      if (prop.cardinality_min > prop.cardinality_max)
        prop_reader.fail("exceeds cardinality_max", "cardinality_min");
      // Records whether the key was there at all, since "separators = []" and no key both give an
      // empty list.
      prop.separators = prop_reader.strings("separators", &prop.has_separators);
      pg.properties.push_back(std::move(prop));
    });
    meta.templates.push_back(std::move(pg));
  });
  return meta;
}

}  // namespace

// Either returns a whole manifest or throws; no partial result gets out. Syntax errors come from
// the TOML parser and are reported before any key is looked at.
Manifest parse_manifest(std::string_view text, std::string_view source) {
  // Declared outside the try block because the Readers below refer to its tables until the
  // function returns.
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error &error) {
    // The parser's error is put into the same "source:line:column: " form that Reader::fail uses,
    // so callers deal with one kind of exception and one layout.
    const auto &where = error.source().begin;
    throw ManifestError(std::string(source) + ":" + std::to_string(where.line) + ":" +
                        std::to_string(where.column) + ": " + std::string(error.description()));
  }
  Reader top(root, std::string(source), {});
  top.only({"bundle", "service"});
  Manifest manifest;
  // The manifest must name its bundle. A service may name one too; if it does not, its field stays
  // empty and is not filled in from here.
  manifest.bundle = top.string("bundle");
  std::set<std::string> services;
  top.tables("service", [&](const Reader &service_reader) {
    service_reader.only({"name", "bundle", "common_name", "description", "dependency", "manpage",
                         "doclink", "pg", "template", "instance", "customised_pg",
                         "customised_property"});
    ServiceSeed service;
    service.name = unique_name(service_reader, "service", is_valid_service_name, services);
    service.bundle = service_reader.string("bundle", false);
    service.meta = read_meta(service_reader);
    service.pgs = read_pgs(service_reader);
    service.customised = read_customised(service_reader);
    // One set per service: two services may each have an instance "default", but one service may
    // not have two.
    std::set<std::string> instances;
    service_reader.tables("instance", [&](const Reader &instance_reader) {
      instance_reader.only({"name", "enabled", "degraded", "log", "common_name", "description",
                            "dependency", "manpage", "doclink", "pg", "template", "customised_pg",
                            "customised_property"});
      InstanceSeed instance;
      instance.name = unique_name(instance_reader, "instance", is_valid_element_name, instances);
      instance.enabled = instance_reader.boolean("enabled", false);
      instance.degraded = instance_reader.boolean("degraded", false);
      instance.log = instance_reader.string("log", false);
      instance.meta = read_meta(instance_reader);
      instance.pgs = read_pgs(instance_reader);
      instance.customised = read_customised(instance_reader);
      service.instances.push_back(std::move(instance));
    });
    manifest.services.push_back(std::move(service));
  });
  return manifest;
}

namespace {

// The counterpart of upper(). Types and enumerated values are held in upper case and written in
// lower case, and the reader raises them again.
std::string lower(std::string text) {
  for (auto &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

toml::array string_array(const std::vector<std::string> &items) {
  toml::array array;
  for (const auto &item : items) array.push_back(item);
  return array;
}

// A text for "C" alone is written as a plain string, as people write it.
void put_texts(toml::table &table, const char *key, const Localized &texts) {
  if (texts.empty()) return;
  // The short form is only right for "C", because the reader files a plain string under that
  // locale. A single "de" text has to be written as a table, or it would come back as the text for
  // "C".
  if (texts.size() == 1 && texts.begin()->first == "C") {
    table.insert(key, texts.begin()->second);
    return;
  }
  toml::table by_locale;
  for (const auto &[locale, text] : texts) by_locale.insert(locale, text);
  table.insert(key, std::move(by_locale));
}

void put_tables(toml::table &table, const char *key, toml::array &&tables) {
  // An empty array is left out, since Reader::tables treats an absent key as no entries.
  if (!tables.empty()) table.insert(key, std::move(tables));
}

void put_pgs(toml::table &entity, const std::vector<PgSeed> &pgs) {
  toml::array groups;
  for (const auto &pg : pgs) {
    toml::table group{{"name", pg.name}, {"type", pg.type}};
    // Zero is what the reader assumes for an absent key. TOML integers are signed 64-bit numbers,
    // so the unsigned value is widened to fit.
    if (pg.flags != 0) group.insert("flags", static_cast<std::int64_t>(pg.flags));
    toml::array properties;
    for (const auto &prop : pg.properties)
      properties.push_back(toml::table{
          {"name", prop.name}, {"type", lower(prop.type)}, {"values", string_array(prop.values)}});
    put_tables(group, "property", std::move(properties));
    groups.push_back(std::move(group));
  }
  put_tables(entity, "pg", std::move(groups));
}

void put_customised(toml::table &entity, const Customisations &customised) {
  toml::array pgs, properties;
  for (const auto &pg : customised.pgs) {
    toml::table entry{{"name", pg.name}, {"type", pg.type}};
    if (pg.flags != 0) entry.insert("flags", static_cast<std::int64_t>(pg.flags));
    // Written only when true, as the reader takes an absent "deleted" for false.
    if (pg.deleted) entry.insert("deleted", true);
    pgs.push_back(std::move(entry));
  }
  for (const auto &prop : customised.properties) {
    toml::table entry{{"pg", prop.pg},
                      {"name", prop.name},
                      {"type", lower(prop.type)},
                      {"values", string_array(prop.values)}};
    if (prop.deleted) entry.insert("deleted", true);
    properties.push_back(std::move(entry));
  }
  put_tables(entity, "customised_pg", std::move(pgs));
  put_tables(entity, "customised_property", std::move(properties));
}

// The writing side of read_meta, used for services and instances. It adds its keys to the table
// the caller has already begun.
void put_meta(toml::table &entity, const EntityMeta &meta) {
  put_texts(entity, "common_name", meta.names);
  put_texts(entity, "description", meta.descriptions);
  toml::array dependencies, manpages, doclinks, templates;
  for (const auto &dependency : meta.dependencies)
    dependencies.push_back(toml::table{{"name", dependency.name},
                                       {"grouping", lower(dependency.grouping)},
                                       {"restart_on", lower(dependency.restart_on)},
                                       {"targets", string_array(dependency.targets)}});
  for (const auto &page : meta.manpages) {
    toml::table entry{{"title", page.title}, {"section", page.section}};
    if (!page.path.empty()) entry.insert("path", page.path);
    manpages.push_back(std::move(entry));
  }
  for (const auto &link : meta.doclinks)
    doclinks.push_back(toml::table{{"name", link.name}, {"uri", link.uri}});
  for (const auto &pg : meta.templates) {
    toml::table entry{{"pg", pg.pg}, {"pg_type", pg.pg_type}, {"required", pg.required}};
    put_texts(entry, "common_name", pg.names);
    put_texts(entry, "description", pg.descriptions);
    toml::array properties;
    for (const auto &prop : pg.properties) {
      // Minimum and visibility are written even when they equal the reader's defaults, unlike the
      // maximum and the units below.
      toml::table rule{{"name", prop.name},
                       {"type", lower(prop.type)},
                       {"required", prop.required},
                       {"visibility", lower(prop.visibility)},
                       {"cardinality_min", static_cast<std::int64_t>(prop.cardinality_min)}};
      put_texts(rule, "common_name", prop.names);
      put_texts(rule, "description", prop.descriptions);
      if (!prop.units.empty()) rule.insert("units", prop.units);
      // The reader's default stands for "no limit".
      if (prop.cardinality_max < static_cast<std::uint64_t>(INT64_MAX))
        rule.insert("cardinality_max", static_cast<std::int64_t>(prop.cardinality_max));
      // Tests the flag and not the list, so a declared empty list is written as "[]" and does not
      // turn into an absent key.
      if (prop.has_separators) rule.insert("separators", string_array(prop.separators));
      properties.push_back(std::move(rule));
    }
    put_tables(entry, "property", std::move(properties));
    templates.push_back(std::move(entry));
  }
  put_tables(entity, "dependency", std::move(dependencies));
  put_tables(entity, "manpage", std::move(manpages));
  put_tables(entity, "doclink", std::move(doclinks));
  put_tables(entity, "template", std::move(templates));
}

}  // namespace

std::string write_manifest(const Manifest &manifest) {
  toml::table root{{"bundle", manifest.bundle}};
  toml::array services;
  for (const auto &service : manifest.services) {
    toml::table entry{{"name", service.name}};
    // A service's bundle is written only when it says something the manifest's own does not. With
    // a manifest bundle "base", a service with "base" or with none gets no key, and one with
    // "extra" does.
    if (!service.bundle.empty() && service.bundle != manifest.bundle)
      entry.insert("bundle", service.bundle);
    put_meta(entry, service.meta);
    put_pgs(entry, service.pgs);
    put_customised(entry, service.customised);
    toml::array instances;
    for (const auto &instance : service.instances) {
      toml::table item{{"name", instance.name}, {"enabled", instance.enabled}};
      if (instance.degraded) item.insert("degraded", true);
      put_meta(item, instance.meta);
      put_pgs(item, instance.pgs);
      put_customised(item, instance.customised);
      instances.push_back(std::move(item));
    }
    put_tables(entry, "instance", std::move(instances));
    services.push_back(std::move(entry));
  }
  put_tables(root, "service", std::move(services));
  // Rendering is a function of the flags because the same tree may have to be written a second
  // time in another style.
  auto format = [&](toml::format_flags flags) {
    std::ostringstream out;
    out << toml::toml_formatter(root, flags) << '\n';
    return out.str();
  };
  std::string text = format(toml::toml_formatter::default_flags);
  // Here the escaping serves only as a test. If it changes nothing, the first rendering is
  // returned; otherwise this escaped copy is dropped, because the default style may have used
  // literal strings, where an escape would be read back as plain characters.
  const std::string escaped = qortext::escape_hidden_controls(text);
  if (escaped == text) return text;
  // Controls that reorder or act on what a terminal shows are written as
  // the escapes that read back as them, which only quoted strings take.
  return qortext::escape_hidden_controls(format(
      toml::toml_formatter::default_flags &
      ~(toml::format_flags::allow_literal_strings | toml::format_flags::allow_multi_line_strings)));
}

// The fields and their order come from the members() overloads at the top.
std::string encode_meta(const EntityMeta &meta) {
  return codec::encode(meta);
}

EntityMeta decode_meta(std::string_view text) {
  try {
    // Damage found by the codec is turned into a ManifestError, so callers need not know the
    // codec's exception. Other exceptions pass through unchanged.
    return codec::decode<EntityMeta>(text);
  } catch (const codec::Damaged &) {
    throw ManifestError("damaged entity metadata in the repository");
  }
}

// Tries the locale as given, then its language part, then "C". For "de_DE.UTF-8" the cut is at the
// first underscore, so "de" comes next; "de_DE" is not tried in between. The empty string is
// returned when none of them is there, which getCommonName takes as a sign to try the service.
std::string localized(const Localized &texts, std::string_view locale) {
  auto exact = texts.find(std::string(locale));
  if (exact != texts.end()) return exact->second;
  auto cut = locale.find_first_of("_.@");
  // A locale with no "_", "." or "@", such as "de", was already looked up whole, so the second
  // lookup is skipped.
  if (cut != std::string_view::npos) {
    auto language = texts.find(std::string(locale.substr(0, cut)));
    if (language != texts.end()) return language->second;
  }
  auto fallback = texts.find("C");
  return fallback == texts.end() ? std::string() : fallback->second;
}

}  // namespace qormgr
