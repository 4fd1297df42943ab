// A random walk of property and group changes on one instance, compared
// after every step with a small model of the two layers: the manifest's
// entries never change; the administrator's layer adds, overrides and hides
// them; reverting removes the administrator's entries and nothing else.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "wire_support.hpp"

namespace {

using namespace qorwire;

struct Value {
  qor_PropertyType_t type;
  std::vector<std::string> values;
  bool operator==(const Value &) const = default;
};

using Key = std::pair<std::string, std::string>;  // group, property

// An entry of the administrator's layer: a value, or a deletion that hides
// the manifest's entry of the same name.
struct AdminProp {
  bool hides = false;
  Value value;
};

class Layers {
 public:
  std::set<std::string> manifest_groups;
  std::map<Key, Value> manifest_props;
  std::map<std::string, bool> admin_groups;  // name -> hides the manifest's
  std::map<Key, AdminProp> admin_props;

  bool has_group(const std::string &pg) const {
    auto admin = admin_groups.find(pg);
    if (admin != admin_groups.end()) return !admin->second;
    return manifest_groups.count(pg) != 0;
  }
  std::optional<Value> prop(const Key &key) const {
    if (!has_group(key.first)) return std::nullopt;
    auto admin = admin_props.find(key);
    if (admin != admin_props.end())
      return admin->second.hides ? std::nullopt : std::optional(admin->second.value);
    auto manifest = manifest_props.find(key);
    if (manifest != manifest_props.end()) return manifest->second;
    return std::nullopt;
  }
  std::map<Key, Value> effective() const {
    std::map<Key, Value> out;
    std::set<Key> keys;
    for (const auto &[key, value] : manifest_props) keys.insert(key);
    for (const auto &[key, entry] : admin_props) keys.insert(key);
    for (const auto &key : keys)
      if (auto value = prop(key)) out[key] = *value;
    return out;
  }
  std::set<std::string> groups() const {
    std::set<std::string> out;
    for (const auto &pg : manifest_groups)
      if (has_group(pg)) out.insert(pg);
    for (const auto &[pg, hides] : admin_groups)
      if (!hides) out.insert(pg);
    return out;
  }
  void drop_admin_group(const std::string &pg) {
    admin_groups.erase(pg);
    for (auto entry = admin_props.begin(); entry != admin_props.end();)
      entry = entry->first.first == pg ? admin_props.erase(entry) : std::next(entry);
  }
};

const char *const kGroups[] = {"config", "extra"};
const char *const kNames[] = {"nameserver", "search", "other"};
const char *const kWords[] = {"alpha", "beta", "gamma"};

enum class Change {
  Write,
  DeleteProperty,
  RevertProperty,
  CreateGroup,
  DeleteGroup,
  RevertGroup,
  RevertAll
};
const char *change_name(Change change) {
  switch (change) {
    case Change::Write:
      return "write";
    case Change::DeleteProperty:
      return "delete property";
    case Change::RevertProperty:
      return "revert property";
    case Change::CreateGroup:
      return "create group";
    case Change::DeleteGroup:
      return "delete group";
    case Change::RevertGroup:
      return "revert group";
    case Change::RevertAll:
      return "revert all";
  }
  return "?";
}
// Writes come often, wholesale reverts seldom.
const Change kChanges[] = {Change::Write,          Change::Write,          Change::Write,
                           Change::DeleteProperty, Change::DeleteProperty, Change::RevertProperty,
                           Change::CreateGroup,    Change::CreateGroup,    Change::DeleteGroup,
                           Change::RevertGroup,    Change::RevertAll};

class LayerWalk : public ManagerWire {
 protected:
  void SetUp() override {
    ManagerWire::SetUp();
    client = std::make_unique<Connection>(*manager);
    open_entity(client->conn, "network/dns/client:default", dns);
    // Everything there is at the start comes from the manifest.
    model.manifest_props = observed_props();
    model.manifest_groups = observed_groups();
  }

  std::map<Key, Value> observed_props() {
    qor_Property_t *props = nullptr;
    int count = 0;
    Error error;
    EXPECT_EQ(qor_Entity_readProperties(dns, nullptr, 0, &props, &count, error.out()), ZCE_OK);
    std::map<Key, Value> out;
    for (int k = 0; k < count; ++k) {
      std::string name = text_of(props[k].sp_name);
      auto slash = name.find('/');
      Value value{props[k].sp_type, {}};
      for (int v = 0; v < props[k].sp_values_count; ++v)
        value.values.push_back(text_of(props[k].sp_values[v]));
      out[{name.substr(0, slash), name.substr(slash + 1)}] = value;
    }
    qor_Property_array_free(props, count);
    return out;
  }
  std::set<std::string> observed_groups() {
    qor_PropertyGroup_t *pgs = nullptr;
    int count = 0;
    Error error;
    EXPECT_EQ(qor_Entity_get_pgs(dns, &pgs, &count, error.out()), ZCE_OK);
    std::set<std::string> out;
    for (int k = 0; k < count; ++k) out.insert(text_of(pgs[k].spg_name));
    qor_PropertyGroup_array_free(pgs, count);
    return out;
  }

  // Applies one change to the instance and to the model; a refusal must be
  // NOTFOUND or EXISTS exactly where the model says so.
  void apply(Change change, const std::string &pg, const std::string &name, const std::string &word,
             std::string &trace) {
    Key key{pg, name};
    auto path = pg + "/" + name;
    trace +=
        std::string(change_name(change)) + " " + (change >= Change::CreateGroup ? pg : path) + "\n";
    Error error;
    zc_err_t status = ZCE_OK;
    std::optional<qor_ErrorCode_t> refusal;
    switch (change) {
      case Change::Write: {
        const char *values[] = {word.c_str()};
        status = qor_Entity_writeProperty(dns, path.c_str(), SPT_ASTRING, values, 1, error.out());
        if (!model.has_group(pg))
          refusal = SEC_NOTFOUND;
        else
          model.admin_props[key] = {false, {SPT_ASTRING, {word}}};
        break;
      }
      case Change::DeleteProperty:
        status = qor_Entity_deleteProperty(dns, path.c_str(), error.out());
        if (!model.prop(key))
          refusal = SEC_NOTFOUND;
        else if (model.manifest_props.count(key))
          model.admin_props[key] = {true, {}};
        else
          model.admin_props.erase(key);
        break;
      case Change::RevertProperty:
        status = qor_Entity_deletePropertyCust(dns, path.c_str(), error.out());
        if (!model.admin_props.count(key) && !model.manifest_props.count(key))
          refusal = SEC_NOTFOUND;
        else
          model.admin_props.erase(key);
        break;
      case Change::CreateGroup:
        status = qor_Entity_createPG(dns, pg.c_str(), "application", 0, error.out());
        if (model.has_group(pg)) {
          refusal = SEC_EXISTS;
        } else {
          model.admin_groups[pg] = false;
          // A group created anew starts empty.
          for (const auto &[manifest_key, value] : model.manifest_props)
            if (manifest_key.first == pg) model.admin_props[manifest_key] = {true, {}};
        }
        break;
      case Change::DeleteGroup:
        status = qor_Entity_deletePG(dns, pg.c_str(), error.out());
        if (!model.has_group(pg)) {
          refusal = SEC_NOTFOUND;
        } else {
          model.drop_admin_group(pg);
          if (model.manifest_groups.count(pg)) model.admin_groups[pg] = true;
        }
        break;
      case Change::RevertGroup:
        status = qor_Entity_deletePGCust(dns, pg.c_str(), error.out());
        if (!model.admin_groups.count(pg) && !model.manifest_groups.count(pg))
          refusal = SEC_NOTFOUND;
        else
          model.drop_admin_group(pg);
        break;
      case Change::RevertAll:
        status = qor_Entity_deleteCust(dns, error.out());
        model.admin_groups.clear();
        model.admin_props.clear();
        break;
    }
    if (refusal) {
      ASSERT_EQ(status, ZCE_SERVER_OBJECT) << trace;
      ASSERT_NE(error.record, nullptr);
      EXPECT_EQ(error.record->sqe_error, *refusal) << trace << text_of(error.record->sqe_message);
    } else {
      ASSERT_EQ(status, ZCE_OK) << trace
                                << (error.record ? text_of(error.record->sqe_message) : "");
    }
  }

  std::unique_ptr<Connection> client;
  Handle dns;
  Layers model;
};

std::string describe(const std::map<Key, Value> &props) {
  std::ostringstream out;
  for (const auto &[key, value] : props) {
    out << key.first << "/" << key.second << "(" << value.type << ")=";
    for (const auto &text : value.values) out << text << ",";
    out << " ";
  }
  return out.str();
}

TEST_F(LayerWalk, EveryStepShowsTheManifestUnderTheAdministratorsLayer) {
  ASSERT_FALSE(model.manifest_props.empty());
  Walk walk(7, 150);
  auto &trace = walk.trace;
  for (unsigned long step = 0; step < walk.steps; ++step) {
    auto change = walk.pick(kChanges);
    std::string pg = walk.pick(kGroups), name = walk.pick(kNames), word = walk.pick(kWords);
    ASSERT_NO_FATAL_FAILURE(apply(change, pg, name, word, trace));
    ASSERT_EQ(observed_groups(), model.groups()) << trace;
    auto seen = observed_props();
    auto wanted = model.effective();
    ASSERT_TRUE(seen == wanted) << "seen:   " << describe(seen) << "\nwanted: " << describe(wanted)
                                << "\n"
                                << trace;
  }
}

}  // namespace
