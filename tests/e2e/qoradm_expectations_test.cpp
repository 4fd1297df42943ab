// End-to-end tests of what a new administrator expects of qoradm: a service
// standing for its one instance, options that take their value, the values
// an instance runs with, round trips that keep every layer, predicates for
// scripts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "qoradm_fixture.hpp"

namespace {

using nlohmann::json;
using qortest::Qoradm;

// An instance runs with its service's values under its own: prop get and
// prop list show them and say whose each is.
TEST_F(Qoradm, AnInstanceShowsTheValuesItRunsWithAndWhoseTheyAre) {
  // The instance has no port of its own here, so the 80 comes from its service; the empty group
  // list further down confirms it.
  auto get = qoradm({"prop", "get", "network/web:default", "httpd/port"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "80\n");
  // Set on the service, not on an instance, so that staging must show the value with the source
  // "service admin".
  ASSERT_EQ(qoradm({"prop", "set", "network/web", "httpd/document_root", "astring", "/www"}).status,
            0);
  auto props = qoradm_json({"prop", "list", "network/web:staging", "httpd"});
  std::map<std::string, std::pair<json, std::string>> by_name;
  // The values form a JSON array even when there is one, which is why the expected side below is
  // json({8080}) and not a plain number.
  for (const auto &prop : props) by_name[prop["name"]] = {prop["values"], prop["from"]};
  // Staging ships its own port, so its 8080 hides the 80 that web:default takes from the same
  // service.
  EXPECT_EQ(by_name["httpd/port"], std::make_pair(json({8080}), std::string("instance manifest")));
  EXPECT_EQ(by_name["httpd/document_root"],
            std::make_pair(json({"/www"}), std::string("service admin")));
  auto text = qoradm({"prop", "list", "network/web:default"});
  EXPECT_NE(text.out.find("httpd/port"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("FROM"), std::string::npos) << text.out;

  // What it takes from its service it may set for itself, and revert.
  auto from = [&] {
    // Runs the tool again at each call, so the answer follows the set and the revert below. A port
    // of 81 set on the instance gives "81 instance admin"; a property that is not listed gives
    // "missing", which fails the comparison with readable text.
    for (const auto &prop : qoradm_json({"prop", "list", "network/web:default", "httpd"}))
      if (prop["name"] == "httpd/port")
        return prop["values"][0].dump() + " " + prop["from"].get<std::string>();
    return std::string("missing");
  };
  // "x" is no count. This refusal has to be tried before the valid set below, which gives the
  // instance a value of its own and would make the empty group list meaningless.
  EXPECT_EQ(qoradm({"prop", "set", "network/web:default", "httpd/port", "count", "x"}).status, 1);
  EXPECT_EQ(qoradm({"pg", "list", "-H", "network/web:default"}).out, "")
      << "a refused set adds no group";
  ASSERT_EQ(qoradm({"prop", "set", "network/web:default", "httpd/port", "count", "81"}).status, 0);
  EXPECT_EQ(from(), "81 instance admin");
  ASSERT_EQ(qoradm({"prop", "revert", "network/web:default", "httpd/port"}).status, 0);
  // Reverting drops only the instance's 81; the service's port was never changed, so its shipped
  // 80 shows through again.
  EXPECT_EQ(from(), "80 service manifest");
}

// A service stands for its one instance; one with several is named back
// and nothing is done; a name that matches nothing says so.
struct Meant {
  // Becomes the end of the test's name, so it must be unique among the cases and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char *what;
  std::vector<std::string> args;
  int status;
  // Searched for as substrings. An empty string is found in any text, so it leaves that stream
  // unchecked and does not demand that it be empty.
  std::string out, err;  // what each must contain
};

// Takes the parameter through WithParamInterface because Qoradm already is a test fixture;
// TestWithParam would bring in a second testing::Test base.
class ServiceForInstance : public Qoradm, public testing::WithParamInterface<Meant> {};

TEST_P(ServiceForInstance, MeansItsOneInstanceOrNamesThemAll) {
  const auto &meant = GetParam();
  auto result = qoradm(meant.args);
  EXPECT_EQ(result.status, meant.status) << result.out << result.err;
  EXPECT_NE(result.out.find(meant.out), std::string::npos) << result.out;
  EXPECT_NE(result.err.find(meant.err), std::string::npos) << result.err;
  // Looks at ntp whatever the case names. In several_instances ntp comes first and is clear, yet
  // it must stay DISABLED because web is not: names are resolved before anything is enabled. A new
  // case with status 0 must therefore leave ntp online, and one with another status must leave it
  // disabled.
  EXPECT_EQ(state_of("network/ntp:default"), meant.status == 0 ? "ONLINE" : "DISABLED")
      << "acted on only when every name was clear";
}

// Status 2 marks a service name that could mean several instances, status 1 a name that matches
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceForInstance,
    testing::Values(Meant{"one_instance",
                          {"enable", "network/ntp"},
                          0,
                          "qor:/network/ntp:default: enable done",
                          ""},
                    Meant{"several_instances",
                          {"enable", "network/ntp", "network/web"},
                          2,
                          "",
                          "qor:/network/web has 2 instances: qor:/network/web:default, "
                          "qor:/network/web:staging"},
                    Meant{"no_such_service", {"enable", "ntp"}, 1, "", "qor:/ntp: no such service"},
                    Meant{"instance_command", {"log", "network/web"}, 2, "", "has 2 instances"}),
    [](const testing::TestParamInfo<Meant> &param_info) {
      return std::string(param_info.param.what);
    });

TEST_F(Qoradm, ALogOfAServiceIsThatOfItsOneInstance) {
  auto result = qoradm({"log", "application/database"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Replica unreachable"), std::string::npos) << result.out;
}

// Options take their value (once or comma-separated) and the patterns after
// them stay patterns; list takes several.
struct Listing {
  // What follows "list" on the command line; the test puts the command itself in front.
  std::vector<std::string> args;
  // The expected objects as a set, so the order of the output does not matter and an object named
  // twice counts once.
  std::set<std::string> fmris;
};

class ListArguments : public Qoradm, public testing::WithParamInterface<Listing> {};

TEST_P(ListArguments, KeepOptionsAndPatternsApart) {
  auto args = GetParam().args;
  args.insert(args.begin(), "list");
  std::set<std::string> fmris;
  // Only the fmri key is read, so each listed entry has to carry it.
  for (const auto &entry : qoradm_json(args)) fmris.insert(entry["fmri"].get<std::string>());
  EXPECT_EQ(fmris, GetParam().fmris);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListArguments,
    testing::Values(Listing{{"--state", "disabled", "network/*"},
                            {"qor:/network/ntp:default", "qor:/network/web:staging"}},
                    Listing{{"--state=disabled", "network/*"},
                            {"qor:/network/ntp:default", "qor:/network/web:staging"}},
                    Listing{{"--state", "degraded", "--state", "disabled"},
                            {"qor:/application/database:main", "qor:/network/ntp:default",
                             "qor:/network/web:staging"}},
                    Listing{{"-o", "fmri,state", "--state", "online,disabled", "network/w*"},
                            {"qor:/network/web:default", "qor:/network/web:staging"}},
                    Listing{{"network/ssh", "network/web:*", "network/ssh:default"},
                            {"qor:/network/ssh:default", "qor:/network/web:default",
                             "qor:/network/web:staging"}}));

TEST_F(Qoradm, WatchTakesAStateBeforeItsPatterns) {
  // The pattern stands between two options: --state must stop after "online", and --timeout must
  // still be read as an option after the pattern. The short timeout keeps the watch from holding
  // up the test.
  auto result = qoradm({"watch", "--state", "online", "network/*", "--timeout", "0.2"});
  EXPECT_EQ(result.status, 0) << result.err;
}

// explain of a pattern that matches nothing explains nothing; show and
// explain say why an instance is degraded; show gives the state's age.
TEST_F(Qoradm, ExplainAndShowSayWhatTheyWereAskedAndWhy) {
  auto nothing = qoradm({"explain", "nothing/*"});
  EXPECT_EQ(nothing.status, 1);
  // The complaint goes to stderr alone, so a script reading stdout gets nothing.
  EXPECT_EQ(nothing.out, "");
  EXPECT_NE(nothing.err.find("no object matches"), std::string::npos) << nothing.err;

  for (const char *command : {"show", "explain"}) {
    auto why = qoradm({command, "application/database:main"});
    EXPECT_NE(why.out.find("Replica unreachable, running without it."), std::string::npos)
        << command << ": " << why.out;
  }
  auto doc = qoradm_json({"show", "application/database:main"});
  ASSERT_TRUE(doc["recent_log"].is_array());
  EXPECT_NE(doc["recent_log"].back().get<std::string>().find("Replica unreachable"),
            std::string::npos);
  // For an instance that is online the key is absent altogether, not present with an empty array.
  EXPECT_FALSE(qoradm_json({"show", "network/web:default"}).contains("recent_log"));
  auto show = qoradm({"show", "network/web:default"});
  EXPECT_NE(qortest::normalised(show.out).find("state_time   <TIME> (<AGE>)"), std::string::npos)
      << show.out;
}

// An export imported back, into the same repository or a new one (seeded
// from it, or imported into), keeps every layer: customisations stay
// customisations that revert to the shipped values; the bundle's name stays.
TEST_F(Qoradm, AnExportImportedBackKeepsEveryLayerAndTheBundle) {
  // Two kinds of customisation have to survive the trip: a changed value and a deletion. Were the
  // deletion lost, server_name would be back after the import.
  ASSERT_EQ(qoradm({"prop", "set", "network/web", "httpd/port", "count", "8080"}).status, 0);
  ASSERT_EQ(qoradm({"prop", "delete", "network/web", "httpd/server_name"}).status, 0);
  auto exported = qoradm({"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::string text = exported.out;
  // 18 is the length of "bundle = 'default'". The new name lets the --layers check below tell that
  // the bundle was read from the file and not filled in by default.
  text.replace(text.find("bundle = 'default'"), 18, "bundle = 'site'");
  const auto manifest = dir.file("exported.toml");
  // The temporary stream is closed at the end of this statement, so the manifest is complete on
  // disk before the tool reads it.
  std::ofstream(manifest) << text;

  // Each route must begin with --repository and its path: the loop reuses those two words for its
  // later commands and prints the path in the trace.
  const std::vector<std::vector<std::string>> routes = {
      {"--repository", repository, "import", manifest},
      {"--repository", dir.file("imported.db"), "import", manifest},
      {"--repository", dir.file("seeded.db"), "--manifest", manifest, "list"}};
  for (const auto &route : routes) {
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), route.begin(), route.begin() + 2);
      return qortest::run(command(args, false), env());
    };
    // Carries out the import or the seeding once; the commands after it work on the repository
    // this leaves.
    auto arrived = qortest::run(command(route, false), env());
    ASSERT_EQ(arrived.status, 0) << arrived.err;
    SCOPED_TRACE(route[1]);
    EXPECT_EQ(run({"prop", "get", "network/web", "httpd/port"}).out, "8080\n");
    EXPECT_NE(
        run({"prop", "get", "network/web", "httpd/port", "--layers"}).out.find("manifest  site"),
        std::string::npos);
    // A deleted property answers with status 1, although its shipped value is still kept
    // underneath.
    EXPECT_EQ(run({"prop", "get", "network/web", "httpd/server_name"}).status, 1);
    // The reverts tell layers from a flattened copy: had the import stored 8080 as the manifest's
    // value, the port would stay 8080 here and not return to 80.
    ASSERT_EQ(run({"prop", "revert", "network/web", "httpd/port"}).status, 0);
    ASSERT_EQ(run({"prop", "revert", "network/web", "httpd/server_name"}).status, 0);
    EXPECT_EQ(run({"prop", "get", "network/web", "httpd/port"}).out, "80\n");
    EXPECT_EQ(run({"prop", "get", "network/web", "httpd/server_name"}).out, "www.example.org\n");
  }
}

// qoradm import says what it updated, as qord import does.
TEST_F(Qoradm, ImportReportsWhatItAddsAndWhatItUpdates) {
  auto exported = qoradm({"export", "network/ntp"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const auto manifest = dir.file("ntp.toml");
  std::ofstream(manifest) << exported.out;
  // As exported, nothing changes.
  auto imported = qoradm({"import", manifest});
  EXPECT_EQ(imported.status, 0) << imported.err;
  // The two objects are the service and its one instance. Unchanged objects get no line of their
  // own, so the summary is the whole output.
  EXPECT_EQ(imported.out, manifest + ": imported, 0 added, 0 updated, 2 unchanged\n");
  // With another server for the instance, the instance alone is updated.
  auto text = exported.out;
  const auto at = text.find("'0.pool.example.org'");
  // Must come before the replacement, since std::string::replace throws when given npos as its
  // position.
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, std::strlen("'0.pool.example.org'"), "'1.pool.example.org'");
  std::ofstream(manifest) << text;
  imported = qoradm({"import", manifest});
  EXPECT_EQ(imported.status, 0) << imported.err;
  // Of the two objects only the instance holds the server, so it is named and counted as updated
  // while the service stays unchanged.
  EXPECT_EQ(imported.out, "qor:/network/ntp:default: updated\n" + manifest +
                              ": imported, 0 added, 1 updated, 1 unchanged\n");
}

// The embedded manager does not write behind a running daemon's back: a
// repository qord serves is refused, naming the daemon.
TEST_F(Qoradm, ARepositoryADaemonServesIsRefusedNamingIt) {
  // Declared before the daemon so that it is destroyed after it: the directory outlives the
  // process that uses it.
  qortest::TempDir daemon_dir;
  qortest::DaemonProcess daemon(daemon_dir);
  ASSERT_TRUE(daemon.running());
  // Opens the daemon's repository by its path, without going through the daemon; this is the
  // access that has to be refused.
  auto refused = qortest::run(
      command({"--repository", daemon.repository, "enable", "network/ntp"}, false), env());
  EXPECT_EQ(refused.status, 3);
  EXPECT_NE(refused.err.find("is served by qord (pid " + std::to_string(daemon.pid()) + ")"),
            std::string::npos)
      << refused.err;
  // Asks the daemon itself. Had the refused enable been carried out, ntp would no longer be
  // DISABLED.
  auto through = qortest::run(
      command({"--connect", daemon.address(), "show", "network/ntp:default"}, false), env());
  EXPECT_NE(through.out.find("DISABLED"), std::string::npos) << "nothing was written behind it";
}

// Predicates answer by their exit status; --quiet prints nothing.
struct Asked {
  std::vector<std::string> args;
  int status;
  // The complete stdout, compared exactly. Leaving it empty also demands an empty stderr, so it
  // suits only cases that run quietly.
  std::string out;
};

class Predicates : public Qoradm, public testing::WithParamInterface<Asked> {};

TEST_P(Predicates, AnswerByTheExitStatus) {
  auto result = qoradm(GetParam().args);
  EXPECT_EQ(result.status, GetParam().status) << result.err;
  EXPECT_EQ(result.out, GetParam().out);
  if (GetParam().out.empty()) {
    EXPECT_EQ(result.err, "") << "quiet";
  }
}

// With several names the answer is yes only if it holds for each: ssh is online but ntp is not,
// which gives 1. The database counts as online although its instance is degraded. With -q even an
// unknown name gives only its status, without a message.
INSTANTIATE_TEST_SUITE_P(
    Cases, Predicates,
    testing::Values(
        Asked{{"is-online", "network/ssh:default"}, 0, "qor:/network/ssh:default: ONLINE\n"},
        Asked{{"is-online", "--quiet", "network/ssh"}, 0, ""},
        Asked{{"is-online", "-q", "network/ssh", "network/ntp"}, 1, ""},
        Asked{{"is-online", "-q", "application/database"}, 0, ""},
        Asked{{"is-online", "-q", "no/such"}, 1, ""},
        Asked{{"is-enabled", "network/ntp"}, 1, "qor:/network/ntp:default: disabled\n"},
        Asked{{"is-enabled", "-q", "network/*"}, 1, ""}));

// -H leaves the header out of every table.
TEST_F(Qoradm, EveryTableLeavesItsHeaderOutWithH) {
  // Gives the history table an operation to list, as the check for remaining rows needs at least
  // one line.
  ASSERT_EQ(qoradm({"prop", "set", "network/web", "httpd/port", "count", "81"}).status, 0);
  // Each command is paired with a word from its header line. That word must not occur in the rows,
  // because the whole output is searched for it.
  const std::vector<std::pair<std::vector<std::string>, std::string>> tables = {
      {{"list"}, "STATE "},
      {{"deps", "network/web:default"}, "DEPENDENCY "},
      {{"deps", "-r", "network/physical:default"}, "DEPENDENT "},
      {{"prop", "list", "network/web:default"}, "PROPERTY "},
      {{"prop", "get", "network/web", "httpd/port", "--layers"}, "LAYER "},
      {{"pg", "list", "network/web"}, "GROUP "},
      {{"templates", "network/web"}, "PROPERTY "},
      {{"history"}, "OPERATION "}};
  for (const auto &[args, header] : tables) {
    auto with = qoradm(args);
    auto without_args = args;
    without_args.push_back("-H");
    auto without = qoradm(without_args);
    EXPECT_EQ(without.status, 0) << without.err;
    // Finding the header in the plain run first gives its absence below a meaning; a misspelt
    // header would otherwise pass.
    EXPECT_NE(with.out.find(header), std::string::npos) << with.out;
    EXPECT_EQ(without.out.find(header), std::string::npos) << without.out;
    // Without this, a command that printed nothing at all with -H would pass too.
    EXPECT_NE(without.out.find("\n"), std::string::npos) << "rows stay";
  }
}

}  // namespace
