// The repository: seeding, layered properties, snapshots, state changes and
// the journal, and refusal of files that are not repositories.
#include "repository.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "manifest.hpp"
#include "sqlite.hpp"
#include "temp_dir.hpp"

namespace qormgr {
namespace {

// These tests drive Repository directly on an SQLite file in a temporary directory. Opening one
// seeds it from this manifest, and later steps change properties, states or entities and read the
// result back through the same object or a second one on the same file. The manifest makes app:one
// require base:default, so acting on base also moves app:one, and many expected states and journal
// entries rest on that link. The tests after the fixture feed the constructor bad files, a foreign
// database and a broken manifest, and check what is left on disk.
const char *const kManifest = R"(
bundle = "test"

[[service]]
name = "base"
common_name = { C = "Base", de = "Basis" }
[[service.instance]]
name = "default"
enabled = true
log = "first line\nsecond line\n"

[[service]]
name = "app"
[[service.dependency]]
name = "base"
grouping = "require_all"
restart_on = "restart"
targets = ["qor:/base:default"]
[[service.pg]]
name = "config"
[[service.pg.property]]
name = "port"
type = "count"
values = ["80"]
[[service.pg.property]]
name = "name"
type = "astring"
values = ["app"]
[[service.pg]]
name = "locked"
type = "framework"
flags = 1
[[service.template]]
pg = "config"
[[service.template.property]]
name = "port"
type = "count"
cardinality_min = 1
cardinality_max = 1
[[service.template.property]]
name = "fixed"
type = "astring"
visibility = "readonly"
[[service.instance]]
name = "one"
enabled = true
[[service.instance.pg]]
name = "local"
[[service.instance.pg.property]]
name = "flag"
type = "boolean"
values = ["true"]
)";

class RepositoryTest : public testing::Test {
 protected:
  // The path is the same for every call in a test, so a second call opens the first one's file
  // instead of seeding afresh. Keep the earlier pointer alive to get two connections, or let it go
  // to test a reopen.
  std::unique_ptr<Repository> open() {
    return std::make_unique<Repository>(dir.file("repo.db"), kManifest, "test");
  }

  // Passes when body throws a ServiceError with this code and target. ADD_FAILURE does not return,
  // so the rest of the test still runs; an exception of another type is not caught here and ends
  // the test.
  void expect_refusal(const std::function<void()> &body, const std::string &code,
                      const std::string &target) {
    try {
      body();
      ADD_FAILURE() << "expected " << code << "/" << target;
    } catch (const ServiceError &error) {
      EXPECT_EQ(error.code, code) << error.what();
      EXPECT_EQ(error.target, target) << error.what();
    }
  }

  qortest::TempDir dir;
  EntityKey app{"app", ""};
  EntityKey one{"app", "one"};
  EntityKey base{"base", "default"};
};

TEST_F(RepositoryTest, SeedsOnFirstOpenAndKeepsChangesAcrossOpens) {
  {
    // The inner scope destroys this repository before the file is opened again, so what is read
    // below came from disk.
    auto repo = open();
    EXPECT_EQ(repo->services().size(), 2u);
    EXPECT_EQ(repo->status(one).state, State::Online);
    repo->write_properties(app, {{"config", "port", "COUNT", {"8080"}}});
    // Disabling base leaves app:one enabled but without its require_all target, which is why it
    // reads Offline, not Disabled, after the reopen.
    repo->act(base, Action::Disable);
  }
  auto again = open();
  EXPECT_EQ(again->property(app, "config/port").values, std::vector<std::string>{"8080"});
  EXPECT_EQ(again->status(base).state, State::Disabled);
  EXPECT_EQ(again->status(one).state, State::Offline);
}

// Walks one service through override, revert, masking a property, masking a group, and dropping
// the admin layer as a whole; the steps build on each other's state.
TEST_F(RepositoryTest, AdminLayerOverridesAndRevertRestoresTheManifest) {
  auto repo = open();
  repo->write_properties(app, {{"config", "port", "COUNT", {"81"}}});
  auto layers = repo->property_decorations(app, "config/port");
  // Layers are listed from the bottom up: the manifest's 80 first, then the administrator's 81. An
  // admin layer belongs to no bundle.
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].layer, "manifest");
  EXPECT_EQ(layers[0].bundle, "test");
  EXPECT_EQ(layers[1].layer, "admin");
  EXPECT_FALSE(layers[1].bundle);
  repo->delete_property_customisation(app, "config/port");
  EXPECT_EQ(repo->property(app, "config/port").values, std::vector<std::string>{"80"});

  // The manifest's value is not erased. The deletion is recorded in the admin layer as an entry
  // without values that hides it, which is why reverting can bring "app" back.
  repo->delete_property(app, "config/name");
  expect_refusal([&] { repo->property(app, "config/name"); }, "NOTFOUND", "PROPERTY");
  auto masked = repo->property_decorations(app, "config/name");
  ASSERT_EQ(masked.size(), 2u);
  EXPECT_FALSE(masked[1].values) << "a deletion has no values";
  repo->delete_pg(app, "config");
  // With the group masked the lookup fails one level earlier, so the target is now PROPERTYGROUP
  // although the property was never deleted on its own.
  expect_refusal([&] { repo->property(app, "config/port"); }, "NOTFOUND", "PROPERTYGROUP");
  repo->delete_customisations(app);
  EXPECT_EQ(repo->property(app, "config/name").values, std::vector<std::string>{"app"});
  EXPECT_EQ(repo->entity_decorations(app).size(), 1u) << "no admin layer left";
}

TEST_F(RepositoryTest, WriteIsAllOrNothing) {
  auto repo = open();
  expect_refusal(
      [&] {
        // The valid change comes first on purpose: if changes were applied one by one, name would
        // already be "changed" when "x" is refused as a count.
        repo->write_properties(
            app, {{"config", "name", "ASTRING", {"changed"}}, {"config", "port", "COUNT", {"x"}}});
      },
      "BADVALUE", "VALUE");
  EXPECT_EQ(repo->property(app, "config/name").values, std::vector<std::string>{"app"});
}

// One row of the table below: a request and the code and target it must be refused with.
struct Refusal {
  const char *what;
  std::function<void(Repository &)> body;
  const char *code;
  const char *target;
};

TEST_F(RepositoryTest, RefusesBadRequestsWithCodeAndTarget) {
  auto repo = open();
  EntityKey service{"app", ""};
  const Refusal cases[] = {
      {"missing group", [&](Repository &r) { r.property(service, "nope/port"); }, "NOTFOUND",
       "PROPERTYGROUP"},
      {"missing property", [&](Repository &r) { r.property(service, "config/nope"); }, "NOTFOUND",
       "PROPERTY"},
      {"path without group", [&](Repository &r) { r.property(service, "port"); }, "INVALID",
       "PROPERTY"},
      {"existing group", [&](Repository &r) { r.create_pg(service, "config", "application", 0); },
       "EXISTS", "PROPERTYGROUP"},
      {"bad group name", [&](Repository &r) { r.create_pg(service, "9x", "application", 0); },
       "INVALID", "PROPERTYGROUP"},
      {"read-only group",
       [&](Repository &r) {
         // The manifest declares this group with flags = 1. The refusal names the group, since the
         // property x need not exist for the write to be turned down.
         r.write_properties(service, {{"locked", "x", "ASTRING", {"y"}}});
       },
       "READONLY", "PROPERTYGROUP"},
      {"read-only template",
       [&](Repository &r) {
         // The template marks this property readonly although the manifest gives it no value, so
         // the refusal names the property and not its group, which is writable.
         r.write_properties(service, {{"config", "fixed", "ASTRING", {"y"}}});
       },
       "READONLY", "PROPERTY"},
      {"cardinality",
       [&](Repository &r) {
         // Both values are good counts; it is their number, 2 against a cardinality_max of 1, that
         // is refused.
         r.write_properties(service, {{"config", "port", "COUNT", {"1", "2"}}});
       },
       "BADVALUE", "VALUE"},
      {"template type",
       [&](Repository &r) {
         // "1" is a valid astring, but the template fixes port as a count, so the type is at fault
         // and the target is PROPERTY, not VALUE.
         r.write_properties(service, {{"config", "port", "ASTRING", {"1"}}});
       },
       "BADVALUE", "PROPERTY"},
      {"unknown type",
       [&](Repository &r) {
         r.write_properties(service, {{"config", "port", "UNKNOWN", {"1"}}});
       },
       "INVALID", "PROPERTY"},
      {"bad boolean",
       [&](Repository &r) {
         r.write_properties(one, {{"local", "flag", "BOOLEAN", {"yes"}}});
       },
       "BADVALUE", "VALUE"},
      {"no such instance",
       [&](Repository &r) {
         r.status({"app", "two"});
       },
       "NOTFOUND", "NONE"},
      {"restart when not running",
       [&](Repository &r) {
         // Brings base to a state in which a restart is refused; the seeded base is online.
         r.act(base, Action::Disable);
         r.act(base, Action::Restart);
       },
       "BADSTATE", "NONE"},
      {"clear when online", [&](Repository &r) { r.act(one, Action::Clear); }, "BADSTATE", "NONE"},
      {"delete while online", [&](Repository &r) { r.delete_entity(one); }, "BADSTATE", "NONE"},
      {"missing snapshot", [&](Repository &r) { r.snapshot_pgs(one, std::string("nosuch")); },
       "NOTFOUND", "SNAPSHOT"},
  };
  // The rows share one repository and run in table order, so a state change made by one row is
  // still there for the rows after it.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    expect_refusal([&] { c.body(*repo); }, c.code, c.target);
  }
}

TEST_F(RepositoryTest, SnapshotsFreezeConfigurationUntilRefresh) {
  auto repo = open();
  EXPECT_EQ(repo->snapshots(one), (std::vector<std::string>{"initial", "running", "start"}));
  // The write goes to the service, yet the instance's snapshots still hold the 80 they took at
  // seeding.
  repo->write_properties(app, {{"config", "port", "COUNT", {"9"}}});
  // The running snapshot composes the service's groups with the instance's.
  EXPECT_EQ(repo->snapshot_property(one, "config/port", std::nullopt).values,
            std::vector<std::string>{"80"});
  EXPECT_EQ(repo->snapshot_property(one, "local/flag", std::nullopt).values,
            std::vector<std::string>{"true"});
  // Refresh takes the running snapshot anew, so it moves from 80 to 9, while "initial" keeps 80.
  repo->act(one, Action::Refresh);
  EXPECT_EQ(repo->snapshot_property(one, "config/port", std::nullopt).values,
            std::vector<std::string>{"9"});
  EXPECT_EQ(repo->snapshot_property(one, "config/port", std::string("initial")).values,
            std::vector<std::string>{"80"});
}

TEST_F(RepositoryTest, StateChangesAreJournalledWithReasons) {
  auto repo = open();
  // Seeding may have journalled entries of its own, so the test counts from the current end of the
  // journal.
  auto start = repo->last_journal_seq();
  repo->act(base, Action::Disable);
  auto entries = repo->journal_after(start);
  // One request yields two entries in causal order: base goes down first, then app:one, which lost
  // its dependency.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].entity.fmri(), "qor:/base:default");
  EXPECT_EQ(entries[0].state, State::Disabled);
  EXPECT_EQ(entries[0].reason, "disable requested");
  EXPECT_EQ(entries[1].entity.fmri(), "qor:/app:one");
  EXPECT_EQ(entries[1].state, State::Offline);
  EXPECT_EQ(entries[1].aux, "dependencies_unsatisfied");
  // A temporary enable changes the effective setting but not the stored one, so enabled and
  // enabled_stored differ. Dependents follow the effective one, and app:one comes up.
  repo->act(base, Action::Enable, /*temporary=*/true);
  auto status = repo->status(base);
  EXPECT_TRUE(status.enabled);
  EXPECT_FALSE(status.enabled_stored);
  EXPECT_TRUE(status.temporary);
  EXPECT_EQ(repo->status(one).state, State::Online);
}

TEST_F(RepositoryTest, MaintenanceAndClear) {
  auto repo = open();
  repo->act(base, Action::Maintain, false, true);
  EXPECT_EQ(repo->status(base).state, State::Maint);
  EXPECT_EQ(repo->status(base).aux, "administrative_request");
  // Maintenance takes base away from its dependents just as a disable does; clearing it brings
  // both back without a further request for app:one.
  EXPECT_EQ(repo->status(one).state, State::Offline);
  repo->act(base, Action::Clear);
  EXPECT_EQ(repo->status(base).state, State::Online);
  EXPECT_EQ(repo->status(one).state, State::Online);
}

TEST_F(RepositoryTest, RestartRenewsContractAndRestartsDependentsThatAskForIt) {
  auto repo = open();
  // A new contract is the evidence of a restart, because the state is likely to read the same
  // before and after.
  auto before = repo->status(one).contract;
  auto start = repo->last_journal_seq();
  repo->act(base, Action::Restart);
  auto entries = repo->journal_after(start);
  // The second entry is there because the dependency in the manifest says restart_on = "restart".
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].entity.fmri(), "qor:/app:one");
  EXPECT_NE(repo->status(one).contract, before);
}

TEST_F(RepositoryTest, DeleteRemovesEntityAndJournalsRemovals) {
  auto repo = open();
  // An online instance cannot be deleted, so app:one is disabled first, and the journal position
  // is taken after that to leave its entry out.
  repo->act(one, Action::Disable);
  auto start = repo->last_journal_seq();
  repo->delete_entity(app);
  EXPECT_FALSE(repo->exists(one));
  EXPECT_FALSE(repo->exists(app));
  auto entries = repo->journal_after(start);
  // Deleting the service takes its instance along. The service's own removal is journalled last,
  // after the instance's.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "removal");
  EXPECT_EQ(entries[1].entity.fmri(), "qor:/app");
}

TEST_F(RepositoryTest, LogStartsFromTheManifest) {
  auto repo = open();
  auto log = repo->log(base);
  EXPECT_EQ(log.name, "base:default.log");
  // The bracket ends a prefix that the repository puts before each manifest line.
  EXPECT_NE(log.contents.find("] first line\n"), std::string::npos);
  repo->act(base, Action::Refresh);
  EXPECT_NE(repo->log(base).contents.find("Refreshed"), std::string::npos);
}

TEST(RepositoryLog, KeepsItsTailOnLineBoundaries) {
  // Written at once, and written behind: read before and after the write.
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "written behind" : "written at once");
    qortest::TempDir dir;
    std::string manifest =
        "bundle = 'b'\n[[service]]\nname = 's'\n[[service.instance]]\nname = 'i'\nlog = '''";
    for (int k = 0; k < 2000; ++k) manifest += "line " + std::to_string(k) + " of a long log\n";
    manifest += "'''\n";
    Repository repo(dir.file("repo.db"), manifest, "long");
    if (behind) repo.write_logs_behind();
    EntityKey instance{"s", "i"};
    // Seeding stores the manifest's log whole, even above the limit. The refresh that follows
    // appends a line and so makes the trimming happen.
    ASSERT_GT(repo.log(instance).contents.size(), kLogLimit);
    repo.act(instance, Action::Refresh);
    // Written behind, round 0 reads with the line still pending and round 1 after it is written;
    // both must give the same trimmed view.
    for (int round = 0; round < (behind ? 2 : 1); ++round) {
      if (round == 1) repo.write_pending_logs();
      auto contents = repo.log(instance).contents;
      EXPECT_LE(contents.size(), kLogLimit);
      // Lines begin with a bracketed prefix, so a cut in the middle of a line would almost surely
      // leave another first character.
      EXPECT_EQ(contents.front(), '[') << "trimmed on a line boundary";
      EXPECT_NE(contents.find("line 1999 of a long log\n"), std::string::npos);
      EXPECT_EQ(contents.find("] line 0 of"), std::string::npos);
      EXPECT_NE(contents.find("Refreshed"), std::string::npos);
      // First and last match coincide only if the line occurs once, so it is not taken both from
      // the file and from the pending lines.
      EXPECT_EQ(contents.find("Refreshed"), contents.rfind("Refreshed")) << "once";
    }
  }
}

TEST_F(RepositoryTest, LinesWrittenBehindAreReadInOrderAndGoWithTheirChangeOrEntity) {
  auto repo = open();
  repo->write_logs_behind();
  auto other = open();  // another connection: sees the file only
  // Counts the places where what begins in text, moving on by one character after each match.
  auto count = [](const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  repo->act(base, Action::Disable, true);
  repo->act(base, Action::Enable, true);
  {
    // A change rolled back takes its lines with it.
    Transaction txn(repo->database(), Transaction::Kind::Write);
    // The transaction is never committed, so leaving the scope rolls the change back, and its
    // pending lines must vanish too.
    repo->act(base, Action::Maintain);
  }
  auto log = repo->log(base).contents;
  const auto disabled = log.find("disable (temporary) requested.");
  ASSERT_NE(disabled, std::string::npos);
  EXPECT_LT(disabled, log.find("enable (temporary) requested.", disabled + 10)) << "in order";
  EXPECT_EQ(count(log, "maintenance"), 0u);
  // The second repository has no access to the first one's pending lines, which shows that they
  // have not reached the file.
  EXPECT_EQ(count(other->log(base).contents, "(temporary) requested"), 0u) << "not written yet";

  repo->write_pending_logs();
  for (auto *reader : {repo.get(), other.get()}) {
    auto written = reader->log(base).contents;
    EXPECT_EQ(count(written, "disable (temporary) requested."), 2u) << "the request, the state";
    EXPECT_EQ(count(written, "maintenance"), 0u);
  }
  EXPECT_EQ(repo->log(base).contents, other->log(base).contents) << "nothing twice";

  // The lines of an entity deleted before they were written go with it.
  repo->act(one, Action::Disable);
  // The disable has just queued lines for this instance, so the write below would find lines
  // without an owner if deletion did not drop them.
  repo->delete_entity(one);
  EXPECT_NO_THROW(repo->write_pending_logs());
}

class BadFile : public testing::TestWithParam<std::string> {};

TEST_P(BadFile, IsRefusedAndLeftUntouched) {
  qortest::TempDir dir;
  auto path = dir.file("repo.db");
  {
    // Binary mode keeps the bytes as given, so the comparison at the end is exact.
    std::ofstream out(path, std::ios::binary);
    out << GetParam();
  }
  EXPECT_THROW(Repository(path, kManifest, "test"), RepositoryError);
  std::ifstream in(path, std::ios::binary);
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(contents, GetParam());
}

// The second value starts with SQLite's real 16-byte header, followed by junk, so a check of the
// header alone would let it pass. The zero byte is added separately because a string built from a
// literal stops at it.
INSTANTIATE_TEST_SUITE_P(Contents, BadFile,
                         testing::Values(std::string("not a database at all"),
                                         std::string("SQLite format 3") + std::string(1, '\0') +
                                             std::string(200, 'x')));

TEST(RepositoryForeign, ValidDatabaseOfAnotherProgramIsRefused) {
  qortest::TempDir dir;
  auto path = dir.file("other.db");
  {
    Database db(path);
    db.exec("CREATE TABLE mine(x INTEGER)");
  }
  try {
    // SQLite itself opens this file without complaint, so the refusal has to come from looking at
    // what the database holds.
    Repository repo(path, kManifest, "test");
    FAIL() << "opened a foreign database";
  } catch (const RepositoryError &error) {
    EXPECT_NE(std::string(error.what()).find("not a service repository"), std::string::npos)
        << error.what();
  }
}

TEST(RepositoryManifest, BadManifestCreatesNothing) {
  qortest::TempDir dir;
  auto path = dir.file("repo.db");
  EXPECT_THROW(Repository(path, "bundle = 1", "broken"), ManifestError);
  // Using the same path again proves the point: a half-made file from the failed attempt would be
  // refused or lack the seed.
  EXPECT_NO_THROW(Repository(path, kManifest, "test")) << "the failed seed left nothing behind";
}

}  // namespace
}  // namespace qormgr
