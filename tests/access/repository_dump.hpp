// What the access tests compare: every row of a repository, and error
// targets by their wire names.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qor_client.h"
#include "sqlite.hpp"

namespace qoraccess::testing {

// The stored state that a refusal must leave alone: every row of every table.
inline std::string dump(const std::string &path) {
  qormgr::Database db(path);
  std::string out;
  auto append = [](void *target, int columns, char **values, char **) {
    auto &text = *static_cast<std::string *>(target);
    for (int k = 0; k < columns; ++k) text += std::string(values[k] ? values[k] : "NULL") + "|";
    text += "\n";
    return 0;
  };
  std::vector<std::string> tables;
  {
    qormgr::Statement names(db,
                            "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    while (names.step()) tables.push_back(names.text(0));
  }
  for (const auto &table : tables) {
    out += table + ":\n";
    auto sql = "SELECT * FROM \"" + table + "\"";
    EXPECT_EQ(sqlite3_exec(db.handle(), sql.c_str(), append, &out, nullptr), SQLITE_OK);
  }
  return out;
}

inline qor_ErrorTarget_t target_named(const std::string &name) {
  if (name == "PROPERTY") return SET_PROPERTY;
  if (name == "PROPERTYGROUP") return SET_PROPERTYGROUP;
  if (name == "SNAPSHOT") return SET_SNAPSHOT;
  return SET_NONE;
}

}  // namespace qoraccess::testing
