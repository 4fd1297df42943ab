// A repository with one damaged page: the embedded tool answers what does not
// read it, refuses with a clear error what does, checks the whole file before
// its first change, and qord checks it whole before it serves.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

#include "qoradm_fixture.hpp"

namespace {

using qortest::Qoradm;
using qortest::read_file;

// Overwrites the first page of a table or index with bytes no page can hold.
void damage(const std::string &repository, const char *table) {
  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(repository.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt *row = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM "
                               "sqlite_master WHERE name = ?",
                               -1, &row, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(row, 1, table, -1, SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
  const auto page = sqlite3_column_int64(row, 0), size = sqlite3_column_int64(row, 1);
  sqlite3_finalize(row);
  sqlite3_close(db);
  ASSERT_GT(page, 1);
  std::fstream file(repository, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((page - 1) * size);
  file << std::string(static_cast<std::size_t>(size), '\xff');
  ASSERT_TRUE(file.good());
}

TEST_F(Qoradm, ADamagedPageIsRefusedWhereItIsReadAndBeforeAnyChange) {
  ASSERT_EQ(qoradm({"list"}).status, 0);
  damage(repository, "logs");
  const auto damaged = read_file(repository);

  auto shown = qoradm({"show", "network/web:default"});
  EXPECT_EQ(shown.status, 0) << "the page is not read: " << shown.err;
  EXPECT_NE(shown.out.find("ONLINE"), std::string::npos) << shown.out;

  struct Refused {
    std::vector<std::string> args;
    const char *why;
  };
  const Refused refused[] = {
      {{"log", "network/web:default"}, "reads the page"},
      {{"disable", "network/web:default"}, "changes the file, though not that page"},
      {{"prop", "set", "network/web", "httpd/extra", "count", "5"}, "changes the file"},
  };
  for (const auto &request : refused) {
    SCOPED_TRACE(request.args[0] + ": " + request.why);
    auto result = qoradm(request.args);
    EXPECT_EQ(result.status, 3) << result.out << result.err;
    EXPECT_NE(result.err.find("the repository file is damaged"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(repository), std::string::npos) << result.err;
    EXPECT_TRUE(read_file(repository) == damaged) << "the file changed";
  }

  // The daemon checks the whole file before it serves it.
  auto daemon = qortest::run({QORD_PATH, "--repository", repository, "--listen",
                              "unix:" + dir.file("qord.sock"), "--log", dir.file("qord.log")},
                             env());
  EXPECT_NE(daemon.status, 0);
  EXPECT_NE(read_file(dir.file("qord.log")).find("the repository file is damaged"),
            std::string::npos)
      << read_file(dir.file("qord.log"));
  EXPECT_TRUE(read_file(repository) == damaged) << "the file changed";
}

// A lookup or listing answers with a bare status: the tool says what the
// repository said.
TEST_F(Qoradm, ALookupThatReadsADamagedPageSaysSo) {
  ASSERT_EQ(qoradm({"list"}).status, 0);
  damage(repository, "sqlite_autoindex_entities_1");
  for (const auto &args : {std::vector<std::string>{"show", "network/web:default"},
                           std::vector<std::string>{"list"}}) {
    auto result = qoradm(args);
    EXPECT_EQ(result.status, 3) << args[0] << ": " << result.out << result.err;
    EXPECT_NE(result.err.find("the repository file is damaged"), std::string::npos) << result.err;
  }
}

TEST_F(Qoradm, ACutFileIsRefusedAtOpenAlsoForARead) {
  ASSERT_EQ(qoradm({"list"}).status, 0);
  const auto whole = read_file(repository);
  const auto cut = whole.substr(0, whole.size() - 4096);  // the last page
  std::ofstream(repository, std::ios::binary | std::ios::trunc) << cut;
  auto result = qoradm({"show", "network/web:default"});
  EXPECT_EQ(result.status, 3) << result.out << result.err;
  EXPECT_NE(result.err.find("the repository file is damaged"), std::string::npos) << result.err;
  EXPECT_TRUE(read_file(repository) == cut) << "the file changed";
}

}  // namespace
