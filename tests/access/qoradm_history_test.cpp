// qoradm history against the audit the tool's own changes leave behind.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "temp_dir.hpp"

namespace {

// Drives the qoradm program against a repository in a temporary directory and checks what its
// history command reports. Each test changes the repository through the tool, then reads the
// recorded entries back, mostly as JSON, and compares them by index, so the order of the commands
// decides which entry is which.
class QoradmHistory : public ::testing::Test {
 protected:
  qortest::Result qoradm(std::vector<std::string> args) {
    // The repository option goes in front, so a caller passes just what follows it, such as
    // "--json", "history".
    args.insert(args.begin(), {QORADM_PATH, "--repository", dir.file("repository.db")});
    // Colour codes would break the literal text comparison below, and a fixed zone keeps times
    // from depending on the machine.
    return qortest::run(args, {{"NO_COLOR", "1"}, {"TZ", "UTC"}});
  }
  qortest::TempDir dir;
};

TEST_F(QoradmHistory, ShowsEveryChangeWithItsValuesAndSelectsByObjectAndTime) {
  ASSERT_EQ(qoradm({"prop", "set", "network/web", "httpd/port", "count", "8080"}).status, 0);
  ASSERT_EQ(qoradm({"disable", "--temporary", "network/web:default"}).status, 0);
  ASSERT_EQ(qoradm({"restart", "network/ssh:default"}).status, 0);
  // A refused change is not history.
  ASSERT_EQ(qoradm({"prop", "set", "network/web", "httpd/port", "count", "eighty"}).status, 1);

  auto all = qoradm({"--json", "history"});
  ASSERT_EQ(all.status, 0) << all.err;
  auto entries = nlohmann::json::parse(all.out);
  // The three accepted changes give one entry each. The test stops here on any other count, since
  // the checks below index all three.
  ASSERT_EQ(entries.size(), 3u) << all.out;
  EXPECT_EQ(entries[0]["operation"], "writeProperty");
  EXPECT_EQ(entries[0]["fmri"], "qor:/network/web");
  EXPECT_EQ(entries[0]["property"], "httpd/port");
  EXPECT_EQ(entries[0]["before"], (nlohmann::json{{"type", "count"}, {"values", {"80"}}}));
  EXPECT_EQ(entries[0]["after"], (nlohmann::json{{"type", "count"}, {"values", {"8080"}}}));
  EXPECT_EQ(entries[0]["uid"], static_cast<long long>(geteuid()));
  EXPECT_EQ(entries[1]["operation"], "disable (temporary)");
  // A temporary disable is listed without an earlier value. Reading a missing key of a non-const
  // json object gives null too, so an absent key also passes.
  EXPECT_EQ(entries[1]["before"], nullptr);
  EXPECT_EQ(entries[2]["fmri"], "qor:/network/ssh:default");

  struct Selection {
    std::vector<std::string> args;
    std::size_t count;
  };
  // Of the three entries, one is on network/web, one on its default instance and one on
  // network/ssh:default, so the service selects 2, the instance 1 and a start time before them all
  // 3.
  const Selection selections[] = {
      {{"history", "network/web"}, 2},  // the service and its instances
      {{"history", "qor:/network/web:default"}, 1},
      {{"history", "network/ntp"}, 0},
      {{"history", "--since", "1h"}, 3},
      {{"history", "--since", "2999-01-01"}, 0},
      {{"history", "--since", "2000-01-01T00:00:00Z"}, 3},
  };
  for (const auto &selection : selections) {
    auto args = selection.args;
    args.insert(args.begin(), "--json");
    auto result = qoradm(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(nlohmann::json::parse(result.out).size(), selection.count) << args.back();
  }

  auto table = qoradm({"history", "network/web"});
  ASSERT_EQ(table.status, 0);
  // The spaces are part of the check: a change in column width breaks it.
  EXPECT_NE(table.out.find("writeProperty        qor:/network/web          httpd/port: count 80 "
                           "-> count 8080"),
            std::string::npos)
      << table.out;
}

TEST_F(QoradmHistory, AnImportRecordsWhatItAddsAndWhatItChanges) {
  // The unnamed stream closes at the end of the statement, so the manifest is written out before
  // the import reads it.
  std::ofstream(dir.file("extra.toml"))
      << "bundle = \"extra\"\n[[service]]\nname = \"application/extra\"\n"
         "[[service.instance]]\nname = \"default\"\n";
  ASSERT_EQ(qoradm({"import", dir.file("extra.toml")}).status, 0);
  auto result = qoradm({"--json", "history", "application/extra"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto entries = nlohmann::json::parse(result.out);
  ASSERT_EQ(entries.size(), 2u) << result.out;
  EXPECT_EQ(entries[0]["operation"], "import");
  EXPECT_EQ(entries[1]["fmri"], "qor:/application/extra:default");

  // The same manifest again changes nothing and records nothing.
  ASSERT_EQ(qoradm({"import", dir.file("extra.toml")}).status, 0);
  result = qoradm({"--json", "history", "application/extra"});
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(nlohmann::json::parse(result.out).size(), 2u) << result.out;

  // With a new property for the service, the service is updated and its
  // instance stays as it was.
  std::ofstream(dir.file("extra.toml"))
      << "bundle = \"extra\"\n[[service]]\nname = \"application/extra\"\n"
         "[[service.pg]]\nname = \"config\"\ntype = \"application\"\n"
         "[[service.instance]]\nname = \"default\"\n";
  ASSERT_EQ(qoradm({"import", dir.file("extra.toml")}).status, 0);
  result = qoradm({"--json", "history", "application/extra"});
  ASSERT_EQ(result.status, 0) << result.err;
  entries = nlohmann::json::parse(result.out);
  // The two from the first import plus one update; an entry for the unchanged instance would make
  // four.
  ASSERT_EQ(entries.size(), 3u) << result.out;
  EXPECT_EQ(entries[2]["operation"], "import (update)");
  EXPECT_EQ(entries[2]["fmri"], "qor:/application/extra");
}

// A malformed time exits with 2, where the refused property value in the first test exits with 1,
// and the message has to name the option.
TEST_F(QoradmHistory, ABadTimeIsAUsageError) {
  for (const char *since : {"tomorrow", "5 weeks", "2026-13-01", "10y"}) {
    auto result = qoradm({"history", "--since", since});
    EXPECT_EQ(result.status, 2) << since;
    EXPECT_NE(result.err.find("--since"), std::string::npos) << result.err;
  }
}

}  // namespace
