/*
 * Checks that a repository change made through run_audited leaves a matching audit entry, and that
 * a change that throws leaves neither. Each test passes run_audited an identity, a description of
 * the change, an entry limit and a lambda doing the actual write, then reads the result back
 * through AuditTrail and the repository. Both work on the same database, so entries can be
 * compared with stored values. The later tests cover trimming to the limit, with its running count
 * of dropped entries, and selection by object and time.
 */
#include "audit.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace qormgr {
namespace {

using qoraccess::make_identity;

using qormgr::EntityKey;
using qormgr::PropView;

// An empty second part names the service itself, "qor:/network/web"; with "default" the key names
// the instance "qor:/network/web:default".
const EntityKey kWeb{"network/web", ""};
const EntityKey kWebDefault{"network/web", "default"};

class AuditTest : public ::testing::Test {
 protected:
  // Must stay declared before repo: members are built in order and destroyed in reverse, so the
  // directory exists before the database is opened in it and outlives it.
  qortest::TempDir dir;
  qormgr::Repository repo{dir.file("repository.db"), qormgr::default_manifest_text(), "built-in"};
  Identity alice = make_identity(61731, 61732, {});

  // Works on a copy, so the alice that other calls use keeps her own user field.
  Identity named(std::string name) {
    auto who = alice;
    who.user = std::move(name);
    return who;
  }
  // The empty filter selects by neither object nor time. Entries come oldest first, with the
  // record of trimmed entries, if there is one, at the end.
  std::vector<AuditEntry> all() { return AuditTrail(repo.database()).entries({}); }
  // The limit applies to this one call, so a test can fill the table under the default 100 and
  // then trim it with a smaller value.
  void write_port(const std::string &port, std::int64_t limit = 100) {
    run_audited(repo, alice, {kWeb, "writeProperty", "httpd/port", {"httpd/port"}}, limit, [&] {
      repo.write_properties(kWeb, {PropView{"httpd", "port", "COUNT", {port}}});
    });
  }
};

TEST_F(AuditTest, AChangeIsRecordedWithWhoWhenAndTheValuesBeforeAndAfter) {
  EXPECT_TRUE(all().empty()) << "a repository without audit table has no entries";
  auto start = qormgr::Timestamp::now();
  run_audited(repo, named("alice"), {kWeb, "writeProperty", "httpd/port", {"httpd/port"}}, 100,
              [&] {
                repo.write_properties(kWeb, {PropView{"httpd", "port", "COUNT", {"8080"}}});
              });
  auto entries = all();
  ASSERT_EQ(entries.size(), 1u);
  const auto &entry = entries[0];
  EXPECT_EQ(entry.uid, 61731);
  EXPECT_EQ(entry.user, "alice");
  EXPECT_EQ(entry.operation, "writeProperty");
  EXPECT_EQ(entry.object.fmri(), "qor:/network/web");
  EXPECT_EQ(entry.target, "httpd/port");
  EXPECT_EQ(entry.property, "httpd/port");
  // 80 is the value from the built-in manifest, as nothing has written the port before.
  EXPECT_EQ(entry.before, (PropertyValue{"COUNT", {"80"}}));
  EXPECT_EQ(entry.after, (PropertyValue{"COUNT", {"8080"}}));
  // Only whole seconds are compared, and the change may fall in the same second as start, hence
  // not strictly greater.
  EXPECT_GE(entry.time.sec, start.sec);
  EXPECT_EQ(repo.property(kWeb, "httpd/port").values, std::vector<std::string>{"8080"});
}

TEST_F(AuditTest, ARefusedChangeLeavesNeitherChangeNorEntry) {
  write_port("8080");
  EXPECT_THROW(
      run_audited(repo, alice, {kWeb, "writeProperty", "httpd/port", {"httpd/port"}}, 100,
                  [&] {
                    repo.write_properties(kWeb, {PropView{"httpd", "port", "COUNT", {"1"}}});
                    // Thrown after the write, so the port can only read 8080 again if the write of
                    // 1 is rolled back.
                    throw qormgr::ServiceError("DENIED", "NONE", "refused after writing");
                  }),
      qormgr::ServiceError);
  // The one entry belongs to the write_port call at the start.
  EXPECT_EQ(all().size(), 1u);
  EXPECT_EQ(repo.property(kWeb, "httpd/port").values, std::vector<std::string>{"8080"});
  // A failure of the change itself (a value the type refuses) as well.
  EXPECT_THROW(write_port("eighty"), qormgr::ServiceError);
  EXPECT_EQ(all().size(), 1u);
}

TEST_F(AuditTest, ChangesToWholeGroupsRecordEveryPropertyTheyChange) {
  write_port("8080");
  // Names neither a target nor properties, yet the entry must still report httpd/port going from
  // 8080 back to 80.
  run_audited(repo, alice, {kWeb, "deleteCust", std::nullopt, {}, true}, 100,
              [&] { repo.delete_customisations(kWeb); });
  auto entries = all();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].operation, "deleteCust");
  EXPECT_EQ(entries[1].property, "httpd/port");
  EXPECT_EQ(entries[1].before, (PropertyValue{"COUNT", {"8080"}}));
  EXPECT_EQ(entries[1].after, (PropertyValue{"COUNT", {"80"}}));

  // Nothing to revert: one entry without property.
  run_audited(repo, alice, {kWeb, "deleteCust", std::nullopt, {}, true}, 100,
              [&] { repo.delete_customisations(kWeb); });
  entries = all();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].property, std::nullopt);
  EXPECT_EQ(entries[2].before, std::nullopt);
}

TEST_F(AuditTest, OperationsWithoutPropertiesGetOneEntry) {
  run_audited(repo, alice, {kWebDefault, "disable (temporary)"}, 100,
              [&] { repo.act(kWebDefault, qormgr::Action::Disable, true); });
  auto entries = all();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "disable (temporary)");
  EXPECT_EQ(entries[0].object.fmri(), "qor:/network/web:default");
  EXPECT_EQ(entries[0].property, std::nullopt);
  EXPECT_TRUE(repo.status(kWebDefault).temporary);
}

TEST_F(AuditTest, TheTableKeepsTheNewestEntriesUpToItsLimit) {
  for (int k = 1; k <= 5; ++k) write_port(std::to_string(8000 + k), 3);
  // What went is said by one record of the account, last, outside the limit.
  auto entries = all();
  // Five writes with a limit of 3 keep 8003, 8004 and 8005; the fourth entry is the account, whose
  // target "2" counts the dropped 8001 and 8002.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.front().after->values, std::vector<std::string>{"8003"});
  EXPECT_EQ(entries[2].after->values, std::vector<std::string>{"8005"});
  EXPECT_EQ(entries.back().operation, "trimmed");
  EXPECT_EQ(entries.back().uid, alice.uid);
  EXPECT_EQ(entries.back().target, "2");
  // A smaller limit later drops the excess at the next change.
  write_port("9000", 1);
  entries = all();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].after->values, std::vector<std::string>{"9000"});
  // The count accumulates: 2 dropped earlier plus 8003, 8004 and 8005 now make 5, while 9000
  // stays.
  EXPECT_EQ(entries[1].target, "5");
}

TEST_F(AuditTest, ARepositoryWhoseTableKeptNoCountsIsCountedOnce) {
  for (int k = 1; k <= 4; ++k) write_port(std::to_string(8000 + k));
  // As a repository written before the counts were kept has it.
  repo.database().exec(
      "DROP TRIGGER audit_counted; DROP TRIGGER audit_uncounted; DROP TABLE audit_counts");
  // The four earlier writes ran under the default limit, so nothing was trimmed yet. This fifth
  // one must find all five entries without stored counts and drop two.
  write_port("8005", 3);
  auto entries = all();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.front().after->values, std::vector<std::string>{"8003"});
  EXPECT_EQ(entries.back().target, "2");
  // And counted from then on, also what trimming took.
  write_port("8006", 3);
  entries = all();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.front().after->values, std::vector<std::string>{"8004"});
  // One more write pushes out 8003, taking the total from 2 to 3.
  EXPECT_EQ(entries.back().target, "3");
}

TEST_F(AuditTest, QueriesSelectByObjectAndTime) {
  write_port("8080");
  run_audited(repo, alice, {kWebDefault, "restart"}, 100,
              [&] { repo.act(kWebDefault, qormgr::Action::Restart); });
  const EntityKey ssh{"network/ssh", "default"};
  run_audited(repo, alice, {ssh, "refresh"}, 100, [&] { repo.act(ssh, qormgr::Action::Refresh); });
  AuditTrail trail(repo.database());
  EXPECT_EQ(trail.entries({kWeb, std::nullopt}).size(), 2u) << "a service and its instances";
  EXPECT_EQ(trail.entries({kWebDefault, std::nullopt}).size(), 1u);
  // "network/we" is a mere prefix of "network/web", so matching by leading characters alone would
  // wrongly find entries here.
  EXPECT_EQ(trail.entries({EntityKey{"network/we", ""}, std::nullopt}).size(), 0u);
  auto last = all().back().time.sec;
  EXPECT_EQ(trail.entries({std::nullopt, last + 1}).size(), 0u);
  // The time bound is inclusive. Earlier entries may share that second, so only the last one is
  // checked.
  EXPECT_EQ(trail.entries({std::nullopt, last}).back().object.fmri(), ssh.fmri());
}

}  // namespace
}  // namespace qormgr
