// End-to-end tests: the qoradm binary driven as a user would, each test on a
// repository of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "qoradm_fixture.hpp"

namespace {

using nlohmann::json;
using qortest::is_time_at;
using qortest::normalised;
using qortest::Qoradm;
using qortest::read_file;
using qortest::Result;

// ---- golden output -------------------------------------------------------

using qortest::Golden;
using qortest::GoldenOutput;

TEST_P(GoldenOutput, MatchesTheRecordedText) {
  expect_golden();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, GoldenOutput,
    testing::Values(Golden{"list", {"list"}}, Golden{"list_glob", {"list", "network/*:default"}},
                    Golden{"list_regex", {"list", "--regex", "system/.*"}},
                    Golden{"show_instance", {"show", "qor:/network/web:default"}},
                    Golden{"show_service_de", {"show", "network/ssh", "--locale", "de"}},
                    Golden{"prop_list", {"prop", "list", "network/web"}},
                    Golden{"prop_get_layers",
                           {"prop", "get", "network/web", "httpd/port", "--layers"}},
                    Golden{"pg_list", {"pg", "list", "network/web"}},
                    Golden{"templates_de", {"templates", "network/web:default", "--locale", "de"}}),
    [](const testing::TestParamInfo<Golden> &param_info) {
      return std::string(param_info.param.name);
    });

// ---- JSON ------------------------------------------------------------------

TEST_F(Qoradm, JsonListHasEveryInstance) {
  // The count is that of the repository a fresh test starts with, so an instance added to or taken
  // from that data has to be matched here.
  auto list = qoradm_json({"list"});
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 14u);
  for (const auto &entry : list) {
    // rfind with a start position of 0 can match at the very beginning or not at all, so this is a
    // prefix test.
    EXPECT_TRUE(entry["fmri"].get<std::string>().rfind("qor:/", 0) == 0);
    EXPECT_FALSE(entry["state"].get<std::string>().empty());
    // is_time_at looks for a time at the start and reports its length; comparing that with the
    // size rejects trailing text. "2024-01-02T03:04:05Z" gives 19 + 1 = 20, the whole string.
    std::size_t length = 0;
    auto stime = entry["stime"].get<std::string>();
    EXPECT_TRUE(is_time_at(stime, 0, &length) && length == stime.size()) << stime;
  }
}

TEST_F(Qoradm, JsonShowCarriesStateDependenciesAndDocs) {
  auto doc = qoradm_json({"show", "qor:/network/ssh:default"});
  EXPECT_EQ(doc["state"], "ONLINE");
  EXPECT_EQ(doc["next_state"], "NONE");
  EXPECT_EQ(doc["enabled"], true);
  EXPECT_EQ(doc["restarter"], "qor:/system/restarter:default");
  EXPECT_EQ(doc["name"], "Secure shell server") << "instance falls back to its service's name";
  // JSON arrays compare element by element, so the order of the snapshots is checked along with
  // their names.
  EXPECT_EQ(doc["snapshots"], json({"initial", "running", "start"}));
  auto service = qoradm_json({"show", "qor:/network/ssh"});
  EXPECT_EQ(service["instances"], json({"default"}));
  // An ASSERT, because the next line indexes into the array and means nothing if the entries are
  // not there.
  ASSERT_EQ(service["dependencies"].size(), 2u);
  EXPECT_EQ(service["dependencies"][0]["grouping"], "require_all");
  EXPECT_EQ(service["manpages"][0]["title"], "sshd");
  EXPECT_EQ(service["doclinks"][0]["uri"], "https://docs.example.org/ssh/configuration");
}

TEST_F(Qoradm, JsonTemplatesAreLocalized) {
  // The golden case asks for plain "de"; here the locale carries a territory and a codeset and
  // must still find the German texts. "C" gets the English ones.
  auto de = qoradm_json({"templates", "network/web", "--locale", "de_DE.UTF-8"});
  ASSERT_EQ(de.size(), 1u);
  EXPECT_EQ(de[0]["name"], "HTTP-Einstellungen");
  auto c = qoradm_json({"templates", "network/web", "--locale", "C"});
  EXPECT_EQ(c[0]["name"], "HTTP settings");
  EXPECT_EQ(c[0]["properties"][0]["name"], "Port");
  EXPECT_EQ(c[0]["properties"][3]["separators"], json({",", " "}));
  // A property without a description reads as null and not as an empty string. A key left out
  // altogether would pass too, since operator[] on a non-const json object inserts null for it.
  EXPECT_TRUE(c[0]["properties"][2]["description"].is_null());
}

TEST_F(Qoradm, LogHonoursMaxBytes) {
  // Without --max-bytes the log comes back whole, which makes this run the reference for the two
  // below.
  auto full = qoradm_json({"log", "network/web:default"});
  auto contents = full["contents"].get<std::string>();
  EXPECT_EQ(full["size"].get<std::size_t>(), contents.size());
  EXPECT_NE(contents.find("Listening on port 80."), std::string::npos);
  // The limit keeps the end of the log, not its start: for a log of 500 bytes the result is bytes
  // 490 to 499. The 21 characters of the line looked for above are enough to keep the subtraction
  // from going below zero.
  auto tail = qoradm_json({"log", "network/web:default", "--max-bytes", "10"});
  EXPECT_EQ(tail["size"], full["size"]) << "size is the whole log's";
  EXPECT_EQ(tail["contents"], contents.substr(contents.size() - 10));
  // Zero means no limit here, not an empty result.
  auto all = qoradm_json({"log", "network/web:default", "--max-bytes", "0"});
  EXPECT_EQ(all["contents"], contents);
}

// ---- state across invocations ---------------------------------------------

TEST_F(Qoradm, ChangesPersistAcrossInvocations) {
  // network/web depends on this instance. It goes OFFLINE with an auxiliary state that names the
  // cause, while the target itself becomes DISABLED.
  auto disabled = qoradm({"disable", "--force", "qor:/network/physical:default"});
  ASSERT_EQ(disabled.status, 0) << disabled.err;
  EXPECT_EQ(disabled.out, "qor:/network/physical:default: disable done, now DISABLED\n");
  EXPECT_EQ(state_of("network/physical:default"), "DISABLED");
  EXPECT_EQ(state_of("network/web:default"), "OFFLINE");
  auto show = qoradm_json({"show", "network/web:default"});
  EXPECT_EQ(show["aux_state"], "dependencies_unsatisfied");

  // No command is aimed at network/web: it has to come back by itself once its dependency is up
  // again.
  ASSERT_EQ(qoradm({"enable", "network/physical:default"}).status, 0);
  EXPECT_EQ(state_of("network/web:default"), "ONLINE");

  // A temporary enable changes the running state but not the stored setting, so the instance is
  // ONLINE while enabled_stored remains false.
  ASSERT_EQ(qoradm({"enable", "-t", "network/ntp:default"}).status, 0);
  show = qoradm_json({"show", "network/ntp:default"});
  EXPECT_EQ(show["state"], "ONLINE");
  EXPECT_EQ(show["temporary"], true);
  EXPECT_EQ(show["enabled_stored"], false);

  // MAINT is set by one process and lifted by another, so both the mark and its clearing must have
  // reached the repository.
  ASSERT_EQ(qoradm({"mark", "--immediate", "network/ssh:default"}).status, 0);
  EXPECT_EQ(state_of("network/ssh:default"), "MAINT");
  ASSERT_EQ(qoradm({"clear", "network/ssh:default"}).status, 0);
  EXPECT_EQ(state_of("network/ssh:default"), "ONLINE");
}

TEST_F(Qoradm, PropertyChangesPersistAndRevert) {
  // The value is set on the service and read back in a separate process, first from the service
  // and then through the running snapshot of its instance.
  ASSERT_EQ(qoradm({"prop", "set", "network/web", "httpd/port", "count", "8080"}).status, 0);
  EXPECT_EQ(qoradm({"prop", "get", "network/web", "httpd/port"}).out, "8080\n");
  // Until refresh the running snapshot keeps the old value.
  EXPECT_EQ(
      qoradm({"prop", "get", "network/web:default", "httpd/port", "--snapshot", "running"}).out,
      "80\n");
  // Refresh is the step that brings the new value into the running snapshot; the same query that
  // gave 80 now gives 8080.
  ASSERT_EQ(qoradm({"refresh", "network/web:default"}).status, 0);
  EXPECT_EQ(
      qoradm({"prop", "get", "network/web:default", "httpd/port", "--snapshot", "running"}).out,
      "8080\n");
  // Revert takes the property of the service back to the 80 it had before the set.
  ASSERT_EQ(qoradm({"prop", "revert", "network/web", "httpd/port"}).status, 0);
  EXPECT_EQ(qoradm({"prop", "get", "network/web", "httpd/port"}).out, "80\n");

  // This group belongs to the instance staging and not to the service, and has to exist before a
  // property can be set in it. The two values then show how output is quoted: the one with a space
  // gets quotes, the one with non-ASCII letters stays bare.
  ASSERT_EQ(qoradm({"pg", "create", "network/web:staging", "extra", "application"}).status, 0);
  ASSERT_EQ(
      qoradm({"prop", "set", "network/web:staging", "extra/motd", "ustring", "Grüße", "two words"})
          .status,
      0);
  EXPECT_EQ(qoradm({"prop", "get", "network/web:staging", "extra/motd"}).out,
            "Grüße \"two words\"\n");
  // Reverting the instance drops the group made above, so its property is no longer found and the
  // command ends with status 1. The 8080 read last is not the one set on the service earlier,
  // which went back to 80: it is the instance's own value.
  ASSERT_EQ(qoradm({"revert", "network/web:staging"}).status, 0);
  EXPECT_EQ(qoradm({"prop", "get", "network/web:staging", "extra/motd"}).status, 1);
  EXPECT_EQ(qoradm({"prop", "get", "network/web:staging", "httpd/port"}).out, "8080\n")
      << "manifest values stay";
}

TEST_F(Qoradm, ConcurrentInvocationsAllCommit) {
  ASSERT_EQ(qoradm({"list"}).status, 0);  // seed once
  // The six processes are all started before the first is waited for, so that their commits can
  // overlap. Each creates a group of a different name, so none has a reason to be refused.
  std::vector<qortest::Child> children;
  for (int k = 0; k < 6; ++k)
    children.push_back(qortest::spawn(
        command({"pg", "create", "network/web", "g" + std::to_string(k), "application"}), env()));
  for (auto &child : children) {
    auto result = qortest::finish(child, 20);
    EXPECT_EQ(result.status, 0) << result.err;
  }
  // Status 0 from each process does not show that its change survived, so the groups are counted:
  // six new ones and the two the service had before make 8. A commit that overwrote another would
  // leave fewer.
  auto pgs = qoradm_json({"pg", "list", "network/web"});
  EXPECT_EQ(pgs.size(), 8u);
}

// ---- events across processes -----------------------------------------------

TEST_F(Qoradm, WatchReceivesChangesMadeByAnotherInvocation) {
  ASSERT_EQ(qoradm({"list"}).status, 0);
  // The watcher ends by itself after four events: the disabled instance and the three that depend
  // on it. Its own timeout of 15 is shorter than the 20 given to finish below.
  auto watcher =
      qortest::spawn(command({"--json", "watch", "--count", "4", "--timeout", "15"}), env());
  // The change must wait for this message. Made earlier, it could come before the watcher has
  // begun to look and its events would be missed.
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching", 10)) << watcher.err;
  ASSERT_EQ(qoradm({"disable", "--force", "network/physical:default"}).status, 0);
  auto result = qortest::finish(watcher, 20);
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_FALSE(result.timed_out);
  std::vector<json> events;
  std::istringstream lines(result.out);
  // With --json the output is one object per line, so each line is parsed by itself.
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
  ASSERT_EQ(events.size(), 4u) << result.out;
  EXPECT_EQ(events[0]["event"], "statechange");
  EXPECT_EQ(events[0]["fmri"], "qor:/network/physical:default");
  EXPECT_EQ(events[0]["state"], "DISABLED");
  EXPECT_EQ(events[0]["reason"], "disable requested");
  // The cause has to come first, but the order of the three dependents is left open, so they are
  // collected in a set. With four events in all, a repeated name would leave the set one short and
  // fail the comparison.
  std::set<std::string> offline;
  for (std::size_t k = 1; k < events.size(); ++k) {
    EXPECT_EQ(events[k]["state"], "OFFLINE");
    offline.insert(events[k]["fmri"].get<std::string>());
  }
  EXPECT_EQ(offline,
            (std::set<std::string>{"qor:/network/dns/client:default", "qor:/network/ssh:default",
                                   "qor:/network/web:default"}));
}

TEST_F(Qoradm, WatchReportsRemovalsAndStopsOnSigterm) {
  ASSERT_EQ(qoradm({"list"}).status, 0);
  // No count or timeout is given, so this watcher runs until the signal below.
  auto watcher = qortest::spawn(command({"watch"}), env());
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching", 10)) << watcher.err;
  ASSERT_EQ(qoradm({"delete", "network/web:staging"}).status, 0);
  // Give the watcher's poll a few rounds, then stop it.
  for (int k = 0; k < 40 && watcher.out.find("removal") == std::string::npos; ++k)
    qortest::wait_for_stderr(watcher, "\x02", 0.05);
  // The wait above lasts at most 40 rounds of 0.05 s, 2 s in all, and ends early once the removal
  // is printed. SIGTERM must then lead to an ordinary exit with status 0, with the event still in
  // the output.
  kill(watcher.pid, SIGTERM);
  auto result = qortest::finish(watcher, 10);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("removal  qor:/network/web:staging"), std::string::npos) << result.out;
  EXPECT_EQ(qoradm({"show", "network/web:staging"}).status, 1);
}

// ---- bad input -------------------------------------------------------------

struct BadInput {
  // Becomes the end of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char *what;
  std::vector<std::string> args;
  // In the cases below, 2 goes with a command line that cannot be resolved, such as an unknown
  // command or a malformed name, and 1 with a well-formed request that is refused.
  int status;
  // Fragments that must all occur in the error output, in whatever order. An empty list leaves the
  // status and the empty standard output to be checked.
  std::vector<std::string> messages;
};

// gtest would otherwise print the case's raw bytes, padding included.
void PrintTo(const BadInput &c, std::ostream *os) {
  *os << c.what;
}

// Qoradm is also used by plain TEST_F tests, so the parameter is mixed in here and not in the
// fixture itself.
class Refusals : public Qoradm, public testing::WithParamInterface<BadInput> {};

TEST_P(Refusals, GiveAClearMessageAndKeepTheData) {
  const auto &c = GetParam();
  auto result = qoradm(c.args);
  EXPECT_EQ(result.status, c.status) << result.err;
  for (const auto &message : c.messages)
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  // A refusal writes nothing to standard output, so a script reading it cannot take an error for
  // data.
  EXPECT_TRUE(result.out.empty()) << result.out;
  // Nothing else changed.
  EXPECT_EQ(qoradm({"prop", "get", "network/web", "httpd/port"}).out, "80\n");
  // The port and this state are the values a fresh repository has. Several cases aim straight at
  // them, such as bad_count and delete_online, and would show here if the refusal came after the
  // change.
  EXPECT_EQ(state_of("network/web:default"), "ONLINE");
}

// Where a case passes several values, one bad value refuses the whole set: in bad_address the
// first address is fine and the second is not. In cardinality both numbers are valid counts, and
// it is having two of them that is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusals,
    testing::Values(
        BadInput{"unknown_instance",
                 {"show", "qor:/network/web:nosuch"},
                 1,
                 {"qor:/network/web:nosuch: no such instance"}},
        BadInput{
            "unknown_service", {"enable", "no/such:one"}, 1, {"qor:/no/such: no such service"}},
        BadInput{"unknown_command", {"frobnicate"}, 2, {"unknown command 'frobnicate'"}},
        BadInput{"bad_count",
                 {"prop", "set", "network/web", "httpd/port", "count", "abc"},
                 1,
                 {"qor:/network/web: httpd/port", "'abc' is not a valid count", "BADVALUE",
                  "target VALUE"}},
        BadInput{"bad_address",
                 {"prop", "set", "network/dns/client:default", "config/nameserver", "net_address",
                  "1.2.3.4", "300.1.1.1"},
                 1,
                 {"'300.1.1.1' is not a valid network address", "BADVALUE"}},
        BadInput{"bad_boolean",
                 {"prop", "set", "network/ssh", "config/password_login", "boolean", "yes"},
                 1,
                 {"BADVALUE"}},
        BadInput{"cardinality",
                 {"prop", "set", "network/web", "httpd/port", "count", "1", "2"},
                 1,
                 {"takes 1 to 1 values"}},
        BadInput{"unknown_type",
                 {"prop", "set", "network/web", "httpd/port", "float", "1"},
                 2,
                 {"unknown property type"}},
        BadInput{"missing_property",
                 {"prop", "get", "network/web", "httpd/nope"},
                 1,
                 {"NOTFOUND", "target PROPERTY"}},
        BadInput{"missing_group",
                 {"prop", "list", "network/web", "nope"},
                 1,
                 {"NOTFOUND", "target PROPERTYGROUP"}},
        BadInput{"path_without_group", {"prop", "get", "network/web", "port"}, 2, {"INVALID"}},
        BadInput{"existing_group",
                 {"pg", "create", "network/web", "httpd", "application"},
                 1,
                 {"EXISTS"}},
        BadInput{"read_only_group",
                 {"prop", "set", "network/web", "restarter/start_method", "astring", "x"},
                 1,
                 {"READONLY"}},
        BadInput{"read_only_property",
                 {"prop", "set", "network/web", "httpd/server_name", "hostname", "a.org"},
                 1,
                 {"READONLY", "target PROPERTY"}},
        BadInput{
            "restart_disabled", {"restart", "network/ntp:default"}, 1, {"BADSTATE", "not running"}},
        BadInput{"clear_online", {"clear", "network/web:default"}, 1, {"BADSTATE"}},
        BadInput{"delete_online", {"delete", "network/web:default"}, 1, {"BADSTATE", "disable it"}},
        BadInput{"delete_restarter", {"delete", "system/restarter:default"}, 1, {"DENIED"}},
        BadInput{"missing_snapshot",
                 {"prop", "list", "network/web:default", "--snapshot", "nosuch"},
                 1,
                 {"SNAPSHOT"}},
        BadInput{"service_of_several_instances", {"log", "network/web"}, 2, {"has 2 instances"}},
        BadInput{"malformed_fmri", {"show", "qor:/web:"}, 2, {"invalid service or instance"}},
        BadInput{"no_subcommand", {}, 2, {}}, BadInput{"unknown_subcommand", {"explode"}, 2, {}},
        BadInput{"negative_max_bytes", {"log", "network/web:default", "--max-bytes", "-5"}, 2, {}}),
    [](const testing::TestParamInfo<BadInput> &param_info) {
      return std::string(param_info.param.what);
    });

TEST_F(Qoradm, CorruptRepositoryIsReportedAndLeftAlone) {
  const std::string garbage = "this is not a repository\n";
  // Written before the tool's first run, so it finds a file already there and must neither seed
  // over it nor repair it.
  std::ofstream(repository, std::ios::binary) << garbage;
  auto result = qoradm({"list"});
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find(repository), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("not a repository"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(repository), garbage);
}

TEST_F(Qoradm, TruncatedRepositoryIsReportedAndLeftAlone) {
  // A change made first leaves a real repository on disk to cut in half.
  ASSERT_EQ(qoradm({"disable", "network/ntp:default"}).status, 0);
  auto whole = read_file(repository);
  // The first half keeps the beginning of the file, so it still looks like a repository and is
  // reported as damaged, unlike the plain text in the test above.
  auto cut = whole.substr(0, whole.size() / 2);
  std::ofstream(repository, std::ios::binary | std::ios::trunc) << cut;
  // A change is tried and not just a read, so the path that writes must leave the cut file alone
  // as well.
  auto result = qoradm({"enable", "network/ntp:default"});
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_NE(result.err.find("damaged"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(repository), cut);
}

TEST_F(Qoradm, UnwritableLocationIsARepositoryError) {
  // A plain file where a directory is needed stops root too, which file modes would not.
  std::ofstream(dir.file("blocker")) << "a file, not a directory";
  auto result = qortest::run(
      command({"--repository", dir.file("blocker") + "/repository.db", "list"}, false), env());
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find("cannot open the repository"), std::string::npos) << result.err;

  // The same obstacle in the default location: here the directory for the repository has to be
  // made first, so the failure comes earlier and has a message of its own.
  auto environment = env();
  environment["XDG_STATE_HOME"] = dir.file("blocker");
  result = qortest::run(command({"list"}, false), environment);
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find("cannot create the directory"), std::string::npos) << result.err;
}

TEST_F(Qoradm, ReadOnlyRepositoryRefusesChangesAndKeepsData) {
  // Seeding writes the repository, so it has to happen before the modes are taken away.
  ASSERT_EQ(qoradm({"list"}).status, 0);
  // Root ignores file modes: then the tool runs as an unprivileged user, for
  // whom the file and its directory are read-only as they are for the owner.
  std::optional<unsigned> user;
  if (geteuid() == 0) user = 65534;
  using std::filesystem::perms;
  std::filesystem::permissions(repository,
                               perms::owner_read | perms::group_read | perms::others_read);
  // The directory loses its write permission as well, so no file can be created beside the
  // repository. The execute bits stay, as without them the repository could not be reached by its
  // path.
  std::filesystem::permissions(dir.path(), perms::owner_read | perms::owner_exec |
                                               perms::group_read | perms::group_exec |
                                               perms::others_read | perms::others_exec);
  auto before = read_file(repository);
  EXPECT_EQ(qortest::run(command({"list"}), env(), 10, user).status, 0) << "reading still works";
  auto result = qortest::run(command({"disable", "network/web:staging"}), env(), 10, user);
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_NE(result.err.find("read-only"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(repository), before);
}

TEST_F(Qoradm, DefaultRepositoryLivesUnderXdgStateHomeOrHome) {
  // With false the command goes without the fixture's repository, so the tool has to choose the
  // location itself, here from XDG_STATE_HOME.
  ASSERT_EQ(qortest::run(command({"disable", "network/ntp:default"}, false), env()).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("state") + "/qoradm/repository.db"));
  auto environment = env();
  // With the variable gone the path is built from HOME instead, with .local/state added.
  environment["XDG_STATE_HOME"] = qortest::kUnset;
  ASSERT_EQ(qortest::run(command({"list"}, false), environment).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("home") + "/.local/state/qoradm/repository.db"));
}

TEST_F(Qoradm, HelpDocumentsExitStatuses) {
  auto result = qoradm({"--help"});
  EXPECT_EQ(result.status, 0);
  // This is the status the repository tests above expect.
  EXPECT_NE(result.out.find("3 the repository cannot be used"), std::string::npos) << result.out;
}

}  // namespace

namespace {

TEST_F(Qoradm, NoColourWhenOutputIsNotATerminal) {
  auto environment = env();
  // NO_COLOR is taken out of the environment, so that the plain output can be due only to standard
  // output not being a terminal.
  environment["NO_COLOR"] = qortest::kUnset;
  auto result = qortest::run(command({"list"}), environment);
  ASSERT_EQ(result.status, 0) << result.err;
  // Terminal colour sequences begin with the escape character, so its absence rules them all out.
  EXPECT_EQ(result.out.find('\033'), std::string::npos);
}

TEST_F(Qoradm, NewRepositoryIsSeededFromAGivenManifest) {
  // The smallest useful manifest: one service with one enabled instance and no dependencies, which
  // therefore comes up ONLINE.
  std::ofstream(dir.file("small.toml")) << "bundle = 'small'\n[[service]]\nname = 'demo/app'\n"
                                           "[[service.instance]]\nname = 'one'\nenabled = true\n";
  auto seeded = qoradm({"--manifest", dir.file("small.toml"), "--json", "list"});
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  auto list = json::parse(seeded.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["fmri"], "qor:/demo/app:one");
  EXPECT_EQ(list[0]["state"], "ONLINE");

  // The key has no value, which is a syntax error on the first line; the message must give the
  // file and that line.
  std::ofstream(dir.file("broken.toml")) << "bundle = \n";
  // A path of its own, because the fixture's repository has been seeded by now and a manifest is
  // for a new one.
  auto other = dir.file("other.db");
  auto result = qortest::run(
      command({"--repository", other, "--manifest", dir.file("broken.toml"), "list"}, false),
      env());
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find("broken.toml:1"), std::string::npos) << result.err;
  // The failed seed left nothing that a later run would take for a repository.
  EXPECT_EQ(qortest::run(command({"--repository", other, "list"}, false), env()).status, 0);
}

}  // namespace

#ifdef QORADM_FAIL_ALLOC
namespace {

// Fails one allocation after another in a few commands: each run either
// succeeds or ends with a message and status 1 or 3, never with a signal,
// and the repository stays usable with the value before or after the change.
TEST_F(Qoradm, EveryAllocationFailureEndsCleanly) {
  ASSERT_EQ(qoradm({"list"}).status, 0);
  // Put back before each run, so that a change made by one run cannot affect the next.
  const auto pristine = read_file(repository);
  // Two commands that read and two that write. Each needs at least two words, as the trace below
  // uses the first two, and --json has to come first for the error check to recognise it.
  const std::vector<std::vector<std::string>> commands = {
      {"show", "network/web:default"},
      {"--json", "templates", "network/web"},
      {"prop", "set", "network/web", "httpd/port", "count", "81"},
      {"disable", "--force", "network/physical:default"}};
  int failures_seen = 0;
  for (const auto &args : commands) {
    // A sample of the allocations: k is 1, 32, 63 and so on up to 2388, 78 runs for each command.
    // Where k is beyond what a command allocates, nothing fails and the run ends with 0.
    for (int k = 1; k < 2400; k += 31) {
      std::ofstream(repository, std::ios::binary | std::ios::trunc) << pristine;
      auto environment = env();
      // The preloaded library makes the allocation numbered by FAIL_AT fail. Both are set for this
      // one run, so the check of the port further down works with normal memory.
      environment["LD_PRELOAD"] = QORADM_FAIL_ALLOC;
      environment["FAIL_AT"] = std::to_string(k);
      auto result = qortest::run(command(args), environment, 20);
      SCOPED_TRACE(args[0] + " " + args[1] + ", allocation " + std::to_string(k));
      ASSERT_FALSE(result.timed_out);
      // Death by a signal or an unexpected exit code shows up here as some other status.
      ASSERT_TRUE(result.status == 0 || result.status == 1 || result.status == 3)
          << result.status << result.err;
      if (result.status != 0) {
        ++failures_seen;
        if (args[0] == "--json") {
          // Scripts get the error as one JSON object, even when memory ran out.
          auto error = json::parse(result.err, nullptr, false);
          // The parse above returns a discarded value instead of throwing, so that has to be ruled
          // out before the fields are read. The status inside the object must equal the exit
          // status.
          EXPECT_TRUE(!error.is_discarded() && error["error"]["status"] == result.status)
              << result.err;
        } else {
          EXPECT_NE(result.err.find("qoradm: "), std::string::npos) << result.err;
        }
      }
      // A new process has to be able to open the repository after the failure. Both 80 and 81 are
      // accepted, because the set may have been committed before memory ran out.
      auto port = qoradm({"prop", "get", "network/web", "httpd/port"});
      ASSERT_EQ(port.status, 0) << port.err;
      EXPECT_TRUE(port.out == "80\n" || port.out == "81\n") << port.out;
    }
  }
  // If the library were not loaded, the runs would all succeed and the checks above would prove
  // nothing.
  EXPECT_GT(failures_seen, 0) << "the failures reached the tool";
}

}  // namespace
#endif
