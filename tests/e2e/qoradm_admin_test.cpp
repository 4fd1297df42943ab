// End-to-end tests of qoradm for everyday administration: many objects per
// command, diagnosis, safe diagnostics, messages and exit statuses, JSON for
// scripts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

#include "qoradm_fixture.hpp"

namespace {

using nlohmann::json;
using qortest::Golden;
using qortest::normalised;
using qortest::Qoradm;
using qortest::read_file;

// Nothing the tool writes may steer a terminal: no control character other
// than the newline that ends a line, no bidirectional override.
bool is_inert(const std::string &text) {
  // C1 controls take two bytes in UTF-8, 0xc2 and then 0x80 to 0x9f, so the loop looks one byte
  // ahead. The mask 0xe0 keeps the top three bits: 0x85 gives 0x80 and is refused, while 0xa0 (a
  // no-break space, U+00A0) gives 0xa0 and passes. The bound on `at + 1` covers text that ends in
  // a lone 0xc2.
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Where char is signed, a byte such as 0xe2 would be negative without this cast, fall below
    // 0x20 and make ordinary non-ASCII text count as a control.
    auto byte = static_cast<unsigned char>(text[at]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7f) return false;
    // C1 controls, U+0080..U+009F
    if (byte == 0xc2 && at + 1 < text.size() &&
        (static_cast<unsigned char>(text[at + 1]) & 0xe0) == 0x80)
      return false;
  }
  // In UTF-8 this character is e2 80 ae. The loop above refuses none of those bytes, so the
  // sequence has to be searched for as a whole.
  return text.find("\u202e") == std::string::npos;
}

// Returns a set so that a comparison with the expected names is exact in both directions, a
// missing key and an extra one both failing, whatever order the tool writes them in. For an array,
// items() would give the indices as keys.
std::set<std::string> keys_of(const json &object) {
  std::set<std::string> keys;
  for (const auto &item : object.items()) keys.insert(item.key());
  return keys;
}

// ---- several objects per command -------------------------------------------

TEST_F(Qoradm, StateCommandsTakeSeveralFmrisAndPatternsOneLineEach) {
  // Lines follow the arguments, each pattern's matches standing in its place, so ssh comes last
  // here. The single regex below gives ssh before web, since there the order is that of the
  // matches.
  auto result = qoradm({"disable", "--force", "network/web:*", "network/ssh:default"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "qor:/network/web:default: disable done, now DISABLED\n"
            "qor:/network/web:staging: disable done, now DISABLED\n"
            "qor:/network/ssh:default: disable done, now DISABLED\n");
  EXPECT_EQ(result.err, "");
  result = qoradm({"enable", "--regex", "network/(web|ssh):default"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "qor:/network/ssh:default: enable done, now ONLINE\n"
            "qor:/network/web:default: enable done, now ONLINE\n");
  // The regex ends in ":default", so the staging instance must stay as the first command left it.
  EXPECT_EQ(state_of("network/web:staging"), "DISABLED");
}

TEST_F(Qoradm, EachObjectHasItsOwnOutcomeAndFailuresAreCounted) {
  // One argument for each outcome: an instance that restarts, one that exists but cannot be
  // restarted, and a pattern without a match. The failures must not keep the first from being
  // done.
  auto result =
      qoradm({"restart", "network/web:default", "network/ntp:default", "network/nosuch*:x"});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("qor:/network/web:default: restart done, now ONLINE"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.err.find("qor:/network/ntp:default: restart: "), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("\"network/nosuch*:x\": no object matches the pattern"),
            std::string::npos)
      << result.err;
  // A pattern that matches nothing counts as one failed object, so ntp and the pattern make two of
  // the three.
  EXPECT_NE(result.err.find("qoradm: 2 of 3 failed"), std::string::npos) << result.err;

  // A single object keeps its own status; a lone pattern matching nothing fails.
  EXPECT_EQ(qoradm({"log", "network/web"}).status, 2);
  EXPECT_EQ(qoradm({"enable", "network/web"}).status, 2) << "a service is not an instance";
  // Status 1, not 2: the pattern is well formed and merely finds nothing. Status 2 is kept for
  // arguments that cannot be used as given.
  EXPECT_EQ(qoradm({"enable", "nothing/*"}).status, 1);
}

TEST_F(Qoradm, AMalformedArgumentStopsTheCommandBeforeAnythingIsDone) {
  // The valid target stands before the malformed one on purpose. A tool that handled its arguments
  // one by one would already have disabled web when it reached the bad one, and the state check
  // below would catch that.
  auto result = qoradm({"disable", "--force", "network/web:default", "qor:/bad:"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(state_of("network/web:default"), "ONLINE");
}

TEST_F(Qoradm, ManyObjectsAtOnceAllGetDone) {
  auto result = qoradm({"--json", "refresh", "*:*"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto results = json::parse(result.out);
  auto listed = qoradm_json({"list"});
  // This has to stop the test when the sizes differ, because the loop uses one index for both
  // arrays.
  ASSERT_EQ(results.size(), listed.size());
  for (std::size_t k = 0; k < results.size(); ++k) {
    EXPECT_EQ(results[k]["fmri"], listed[k]["fmri"]) << "in the order of the listing";
    EXPECT_EQ(results[k]["ok"], true) << results[k];
  }
}

TEST_F(Qoradm, ShowTakesSeveralObjects) {
  auto result = qoradm({"show", "network/ssh", "network/web"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto blank = result.out.find("\n\n");
  ASSERT_NE(blank, std::string::npos) << result.out;
  // rfind with position 0 can only match at the very start, so it returns 0 for a prefix and npos
  // otherwise. The tests below use the same idiom. The second object starts two characters after
  // `blank`, past both newlines.
  EXPECT_EQ(result.out.rfind("fmri         qor:/network/ssh\n", 0), 0u) << result.out;
  EXPECT_EQ(result.out.substr(blank + 2).rfind("fmri         qor:/network/web\n", 0), 0u);

  // A pattern gives an array, while a single full FMRI gives a bare object, as the last check
  // shows. Scripts depend on that difference.
  auto shown = qoradm_json({"show", "network/web:*"});
  ASSERT_TRUE(shown.is_array()) << shown;
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1]["fmri"], "qor:/network/web:staging");
  EXPECT_EQ(shown[1]["state"], "DISABLED");
  EXPECT_TRUE(qoradm_json({"show", "network/web:default"}).is_object()) << "one FMRI, one object";
}

// ---- diagnosis ---------------------------------------------------------------

class Diagnosis : public qortest::GoldenOutput {};

// After time sync is enabled and the physical network disabled under it:
// what is down and why.
TEST_P(Diagnosis, MatchesTheRecordedText) {
  // Each recorded case starts from this same state. Both steps are assertions, so a failed
  // preparation ends the test before any text is compared. The second needs --force because
  // enabled instances require the physical network.
  ASSERT_EQ(qoradm({"enable", "network/ntp:default"}).status, 0);
  ASSERT_EQ(qoradm({"disable", "--force", "network/physical:default"}).status, 0);
  expect_golden();
}

INSTANTIATE_TEST_SUITE_P(Commands, Diagnosis,
                         testing::Values(Golden{"explain", {"explain"}},
                                         Golden{"explain_one", {"explain", "network/ntp:default"}},
                                         Golden{"deps", {"deps", "network/web:default"}},
                                         Golden{"deps_reverse",
                                                {"deps", "--reverse", "network/physical:default"}},
                                         Golden{"list_columns",
                                                {"list", "--state", "offline,disabled", "-o",
                                                 "state,fmri,enabled,aux_state"}}),
                         [](const testing::TestParamInfo<Golden> &param_info) {
                           // The name becomes part of the test's name, where googletest accepts
                           // only ASCII letters, digits and underscores, and no duplicates. Hence
                           // "explain_one" and not "explain-one".
                           return std::string(param_info.param.name);
                         });

TEST_F(Qoradm, ExplainFollowsDependenciesToTheRootCause) {
  ASSERT_EQ(qoradm({"enable", "network/ntp:default"}).status, 0);
  ASSERT_EQ(qoradm({"disable", "--force", "network/physical:default"}).status, 0);
  // The chain is three deep: ntp is offline because of the DNS client, which is down because the
  // physical network is disabled. "root_causes" gives only the far end as a flat list, and
  // "explanation" nests one level of "causes" for each step.
  auto explained = qoradm_json({"explain", "network/ntp:default"});
  ASSERT_EQ(explained.size(), 1u);
  EXPECT_EQ(explained[0]["root_causes"], json::array({"qor:/network/physical:default"}));
  const auto &why = explained[0]["explanation"];
  EXPECT_EQ(why["state"], "OFFLINE");
  ASSERT_EQ(why["causes"].size(), 1u);
  EXPECT_EQ(why["causes"][0]["fmri"], "qor:/network/dns/client:default");
  EXPECT_EQ(why["causes"][0]["causes"][0]["state"], "DISABLED");

  ASSERT_EQ(qoradm({"enable", "network/physical:default"}).status, 0);
  // With the network back, nothing that matches is left to explain, and that is an empty array
  // rather than an error. The pattern leaves out web:staging, which is disabled.
  EXPECT_EQ(qoradm_json({"explain", "network/*:default"}), json::array());
}

TEST_F(Qoradm, DisablingWhatOthersRequireNeedsForce) {
  auto refused = qoradm({"disable", "network/physical:default"});
  EXPECT_EQ(refused.status, 1);
  // The refusal has to name an instance that would suffer and the option that overrides it, so an
  // administrator can decide from the message alone.
  EXPECT_NE(refused.err.find("qor:/network/web:default"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(state_of("network/physical:default"), "ONLINE") << "nothing was done";

  // Taking the dependents down in the same command asks nothing.
  auto all = qoradm({"disable", "network/physical:default", "network/dns/client:default",
                     "network/ntp:default", "network/ssh:default", "network/web:default"});
  // The physical network is named first, while its dependents are still enabled. This passes only
  // if the check weighs the whole argument list before it refuses, not each instance in turn.
  EXPECT_EQ(all.status, 0) << all.err;
  // Nor does what nothing enabled requires.
  EXPECT_EQ(qoradm({"disable", "network/ntp:default"}).status, 0);
}

TEST_F(Qoradm, DepsInJsonAreTyped) {
  auto deps = qoradm_json({"deps", "network/web:default"});
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0]["name"], "network");
  EXPECT_EQ(deps[0]["satisfied"], true);
  EXPECT_EQ(deps[0]["from"], "service");
  EXPECT_EQ(deps[0]["targets"][0]["state"], "ONLINE");
  auto reverse = qoradm_json({"deps", "--reverse", "system/logging:default"});
  // An empty array would let the loop below pass without checking anything.
  ASSERT_FALSE(reverse.empty());
  for (const auto &dependent : reverse)
    EXPECT_EQ(keys_of(dependent),
              (std::set<std::string>{"fmri", "state", "dependency", "grouping", "restart_on"}));
}

// ---- messages, escaping and exit statuses ------------------------------------

struct Exit {
  // Used as the test's name and in failure output, so it must be unique and made of letters,
  // digits and underscores.
  const char *what;
  std::vector<std::string> args;
  // Also selects the stream that is searched for `message`: stdout for 0, stderr for anything
  // else.
  int status;
  std::string message;  // on stderr (stdout for --version)
};

// googletest finds this through the argument's type, so it must stay in the namespace of Exit.
// Without it a failure would print the raw bytes of the struct instead of the case name.
void PrintTo(const Exit &c, std::ostream *os) {
  *os << c.what;
}

// Qoradm is already a googletest fixture, so only the parameter interface is added. Deriving from
// testing::TestWithParam as well would bring in a second testing::Test base.
class ExitStatus : public Qoradm, public testing::WithParamInterface<Exit> {};

TEST_P(ExitStatus, SaysWhatWentWrongWithTheToolsPrefix) {
  const auto &c = GetParam();
  auto result = qoradm(c.args);
  EXPECT_EQ(result.status, c.status) << result.err;
  const auto &where = c.status == 0 ? result.out : result.err;
  EXPECT_NE(where.find(c.message), std::string::npos) << where;
  if (c.status != 0) {
    // Holds for usage errors and failed operations alike, so a message can be traced to the tool
    // in a longer log.
    EXPECT_EQ(result.err.rfind("qoradm: ", 0), 0u) << result.err;
  }
  // Matters most for the cases that pass an escape, a newline or a bidirectional override: the
  // message quotes the argument, and it must do so in escaped form.
  EXPECT_TRUE(is_inert(result.out) && is_inert(result.err)) << result.out << result.err;
  // The huge_fmri case passes 100005 characters, which the message must cut to a beginning and an
  // ellipsis.
  EXPECT_LT(result.err.size(), 2000u) << "long input is shortened";
}

// Status 2 marks input the tool cannot accept: unknown commands, options, states or columns, and
// malformed numbers, names or patterns. Status 1 marks a well-formed request that fails, which is
// why huge_fmri expects 1: it is long but valid, and there is no such service. In the expected
// texts a doubled backslash stands for one visible backslash, so the raw ESC in "net\x1bwork" must
// come back as the four characters \x1b.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitStatus,
    testing::Values(
        Exit{"version", {"--version"}, 0, "qoradm 1.0.0"},
        Exit{"unknown_nested_command", {"prop", "frob"}, 2, "unknown command 'prop frob'"},
        Exit{"negative_max_bytes",
             {"log", "network/web:default", "--max-bytes", "-1"},
             2,
             "'-1' is not a whole number from 0 to 2147483647"},
        Exit{"negative_count", {"watch", "--count", "-1"}, 2, "is not a whole number"},
        Exit{"timeout_not_a_number",
             {"watch", "--timeout", "abc"},
             2,
             "'abc' is not a number of seconds"},
        Exit{"unknown_option", {"list", "--bogus"}, 2, "--bogus"},
        Exit{"bad_glob", {"list", "["}, 2, "invalid pattern \"[\""},
        Exit{"bad_glob_in_state_command", {"enable", "network/[web"}, 2, "invalid pattern"},
        Exit{"bad_regex", {"list", "--regex", "("}, 2, "invalid pattern"},
        Exit{"malformed_property_name",
             {"prop", "get", "network/web", "bad name/x"},
             2,
             "invalid property group name"},
        Exit{"malformed_group_name",
             {"pg", "create", "network/web", "bad name", "application"},
             2,
             "INVALID"},
        Exit{"missing_service", {"show", "nosuch:inst"}, 1, "qor:/nosuch: no such service"},
        Exit{"missing_instance",
             {"show", "network/web:nosuch"},
             1,
             "qor:/network/web:nosuch: no such instance"},
        Exit{"unknown_state", {"list", "--state", "sleepy"}, 2, "unknown state \"sleepy\""},
        Exit{"unknown_column", {"list", "-o", "colour"}, 2, "unknown column \"colour\""},
        Exit{"escape_in_fmri", {"show", "net\x1bwork"}, 2, "net\\x1bwork"},
        Exit{"escape_in_pattern", {"show", "net\x1b[31mwork*"}, 2, "net\\x1b[31mwork"},
        Exit{"newline_in_property",
             {"prop", "get", "network/web", "httpd/po\nrt"},
             2,
             "httpd/po\\nrt"},
        Exit{"bidi_override_in_group",
             {"prop", "list", "network/web", "ht\u202etpd"},
             2,
             "ht\\u202etpd"},
        Exit{"huge_fmri", {"show", "qor:/" + std::string(100000, 'a')}, 1, "aaa\u2026"}),
    [](const testing::TestParamInfo<Exit> &param_info) {
      return std::string(param_info.param.what);
    });

TEST_F(Qoradm, UsageShowsTheToolsNameNotItsPath) {
  auto help = qoradm({"list", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: qoradm list"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find(QORADM_PATH), std::string::npos) << help.out;
}

// ---- layers ------------------------------------------------------------------

TEST_F(Qoradm, LayersOfASnapshotValueAreThoseOfWhereItComesFrom) {
  // The value is asked for through the instance, but the property is defined on the service, so
  // the layers are headed with the service's FMRI.
  auto result = qoradm(
      {"prop", "get", "network/web:default", "httpd/port", "--snapshot", "running", "--layers"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The placeholder is shorter than the timestamp it replaces, so the rows do not line up with the
  // header, whose spacing is that of the real output. Keep the spaces as they are.
  EXPECT_EQ(normalised(result.out),
            "80\n"
            "layers of qor:/network/web\n"
            "LAYER     BUNDLE   MODIFIED             TYPE   VALUE\n"
            "manifest  default  <TIME>  count  80\n");
}

TEST_F(Qoradm, ADeletedPropertyCanBeInspectedWithLayers) {
  // Deleting does not erase the manifest's 80. It puts an admin layer marked as deleted on top, so
  // a plain get fails while --layers can still show both.
  ASSERT_EQ(qoradm({"prop", "delete", "network/web", "httpd/port"}).status, 0);
  EXPECT_EQ(qoradm({"prop", "get", "network/web", "httpd/port"}).status, 1);
  auto result = qoradm({"prop", "get", "network/web", "httpd/port", "--layers"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(normalised(result.out),
            "(deleted)\n"
            "LAYER     BUNDLE   MODIFIED             TYPE       VALUE\n"
            "manifest  default  <TIME>  count      80\n"
            "admin     -        <TIME>  (deleted)  -\n");
  auto layers = qoradm_json({"prop", "get", "network/web", "httpd/port", "--layers"});
  EXPECT_EQ(layers["deleted"], true);
  // Null, and not an empty array, which could be taken for a property without values. The type of
  // the admin layer is null for the same deletion; the table prints "(deleted)" there.
  EXPECT_TRUE(layers["values"].is_null());
  EXPECT_TRUE(layers["layers"][1]["type"].is_null());
  EXPECT_EQ(qoradm({"prop", "get", "network/web", "httpd/never", "--layers"}).status, 1)
      << "what never existed has no layers";
}

// ---- following output ---------------------------------------------------------

TEST_F(Qoradm, LogGivesItsLastLinesAndFollowsWhatIsAdded) {
  auto whole = qoradm({"log", "network/web:default"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  auto last = qoradm({"log", "network/web:default", "--lines", "1"});
  ASSERT_EQ(last.status, 0) << last.err;
  // Starting at size - 2 skips the newline that ends the log. For "a\nb\n" the search starts at 2
  // and finds the newline at 1, so the result is "b\n". In a log of one line nothing is found, and
  // npos + 1 wraps to 0, which takes the whole text.
  EXPECT_EQ(last.out, whole.out.substr(whole.out.rfind('\n', whole.out.size() - 2) + 1));

  auto follower = qortest::spawn(
      command({"log", "-f", "-n", "1", "network/web:default", "--timeout", "15"}), env());
  // The restart below must not come before the follower is reading, or its log line could be taken
  // for the old last line instead of an addition.
  ASSERT_TRUE(qortest::wait_for_stderr(follower, "following", 10)) << follower.err;
  ASSERT_EQ(qoradm({"restart", "network/web:default"}).status, 0);
  // The needle is a byte not expected on stderr, so each call simply reads for 0.05 seconds and
  // collects stdout in `follower.out`. A hundred rounds make about five seconds at most. Running
  // out is not reported here; the last check of the test does that.
  for (int k = 0; k < 100 && follower.out.find("Restarting") == std::string::npos; ++k)
    qortest::wait_for_stderr(follower, "\x02", 0.05);
  // Following has no end of its own before the timeout, so a signal is the normal way to stop it.
  // The tool must then exit with 0; a child killed by the signal would show 128 + 15 = 143.
  kill(follower.pid, SIGTERM);
  auto result = qortest::finish(follower, 10);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out.find(last.out), 0u) << "the last line first: " << result.out;
  EXPECT_NE(result.out.find("Restarting: restart requested."), std::string::npos) << result.out;
}

TEST_F(Qoradm, WatchShowsOnlyTheEventsAskedFor) {
  ASSERT_EQ(qoradm({"list"}).status, 0);
  auto watcher = qortest::spawn(
      command({"watch", "network/web:*", "--state", "online", "--count", "1", "--timeout", "15"}),
      env());
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching", 10)) << watcher.err;
  // web goes offline when the network is disabled and comes back when it is enabled, though
  // neither command names it. That gives one unwanted and one wanted transition for --state to
  // tell apart.
  ASSERT_EQ(qoradm({"disable", "--force", "network/physical:default"}).status, 0);
  ASSERT_EQ(qoradm({"enable", "network/physical:default"}).status, 0);
  // The watcher ends by itself after one event. The limit of 20 seconds is longer than its own
  // --timeout of 15, so a missed event shows as the tool's own exit and not as a kill.
  auto result = qortest::finish(watcher, 20);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("statechange  qor:/network/web:default  ONLINE"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("physical"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("OFFLINE"), std::string::npos) << result.out;
  // Neither command has a --count or --timeout, so bad arguments have to be refused before any
  // waiting starts.
  EXPECT_EQ(qoradm({"watch", "--regex", "("}).status, 2);
  EXPECT_EQ(qoradm({"watch", "--state", "asleep"}).status, 2);
}

// ---- JSON for scripts ----------------------------------------------------------

TEST_F(Qoradm, JsonPropertyValuesAreTyped) {
  // Also shows that "-3" is taken as a value here and not as an option.
  ASSERT_EQ(qoradm({"prop", "set", "network/web", "httpd/offset", "integer", "-3", "4"}).status, 0);
  auto props = qoradm_json({"prop", "list", "network/web"});
  EXPECT_EQ(props[0]["name"], "httpd/port");
  // The comparison respects JSON types, so the string "80" would not be equal. A single value
  // still comes in an array, and scripts need not treat it differently from several.
  EXPECT_EQ(props[0]["values"], json::array({80})) << "a count is a number";
  EXPECT_EQ(qoradm_json({"prop", "get", "system/filesystem/root", "fs/readonly"})["values"],
            json::array({false}));
  EXPECT_EQ(qoradm_json({"prop", "get", "network/web", "httpd/offset"})["values"],
            json::array({-3, 4}));
  auto layers = qoradm_json({"prop", "get", "network/web", "httpd/port", "--layers"});
  EXPECT_EQ(layers["layers"][0]["values"], json::array({80}));
  EXPECT_EQ(qoradm_json({"prop", "get", "network/web", "httpd/document_root"})["values"],
            json::array({"/srv/www"}));
}

TEST_F(Qoradm, EveryChangeHasTheSameResultShape) {
  // All six keys must be there on every change, even where one has nothing to tell, such as
  // "error" on success.
  const std::set<std::string> shape{"fmri", "action", "object", "ok", "state", "error"};
  // The order matters: the property is set before it is reverted, and the group is created before
  // it is deleted.
  const std::vector<std::vector<std::string>> changes = {
      {"prop", "set", "network/web", "httpd/port", "count", "81"},
      {"prop", "revert", "network/web", "httpd/port"},
      {"pg", "create", "network/web", "extra", "application"},
      {"pg", "delete", "network/web", "extra"},
      {"refresh", "network/web:default"},
      {"revert", "network/web"}};
  for (const auto &change : changes) {
    auto result = qoradm_json(change);
    SCOPED_TRACE(change[0] + " " + change[1]);
    EXPECT_EQ(keys_of(result), shape) << result;
    EXPECT_EQ(result["ok"], true);
    // A prefix test, since some changes report the service and others its instance.
    EXPECT_EQ(result["fmri"].get<std::string>().rfind("qor:/network/web", 0), 0u);
  }
  EXPECT_EQ(qoradm_json({"refresh", "network/web:default"})["state"], "ONLINE");
  // Stays last because it removes the group that the changes above work on.
  EXPECT_EQ(qoradm_json({"pg", "delete", "network/web", "httpd"})["object"], "httpd");
}

TEST_F(Qoradm, JsonErrorsAreObjectsOnStandardError) {
  auto result = qoradm({"--json", "prop", "set", "network/web", "httpd/port", "count", "x"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The exit status is repeated inside the object, so a script that kept only stderr can still
  // tell the kinds of failure apart.
  auto error = json::parse(result.err)["error"];
  EXPECT_EQ(error["status"], 1);
  EXPECT_EQ(error["code"], "BADVALUE");
  EXPECT_EQ(error["target"], "VALUE");
  EXPECT_EQ(error["aux"], "x");
  EXPECT_NE(error["message"].get<std::string>().find("qor:/network/web: httpd/port"),
            std::string::npos);

  // Even when the command line itself is refused, --json must already decide the form of the
  // message.
  auto usage = qoradm({"--json", "list", "--bogus"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(json::parse(usage.err)["error"]["status"], 2) << usage.err;

  // With several objects the outcomes go to stdout as one array, in argument order and with the
  // error inside the failed entry. stderr carries only the summary.
  auto several = qoradm({"--json", "restart", "network/web:default", "network/ntp:default"});
  EXPECT_EQ(several.status, 1);
  auto results = json::parse(several.out);
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[1]["ok"], false);
  EXPECT_EQ(results[1]["error"]["code"], "BADSTATE");
  EXPECT_EQ(json::parse(several.err)["error"]["message"], "1 of 2 failed");
}

TEST_F(Qoradm, JsonListCarriesEnabledAndNextAndAuxiliaryState) {
  // Leaves web enabled but not running, the case where "enabled" and "state" disagree and
  // "aux_state" has to give the reason.
  ASSERT_EQ(qoradm({"disable", "--force", "network/physical:default"}).status, 0);
  auto list = qoradm_json({"list", "network/web:default"});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(keys_of(list[0]), (std::set<std::string>{"fmri", "state", "next_state", "aux_state",
                                                     "enabled", "stime"}));
  EXPECT_EQ(list[0]["enabled"], true);
  EXPECT_EQ(list[0]["next_state"], "NONE");
  EXPECT_EQ(list[0]["aux_state"], "dependencies_unsatisfied");
  // The filter is written in lower case, the state in the output in upper case.
  auto offline = qoradm_json({"list", "--state", "offline"});
  EXPECT_FALSE(offline.empty());
  for (const auto &entry : offline) EXPECT_EQ(entry["state"], "OFFLINE");
}

TEST_F(Qoradm, JsonTemplatesNameFieldsAsTheTableDoes) {
  auto templates = qoradm_json({"templates", "network/web", "--locale", "de"});
  const auto &port = templates[0]["properties"][0];
  EXPECT_EQ(port["property"], "port");
  EXPECT_EQ(port["name"], "Port");
  EXPECT_EQ(port["access"], "readwrite");
  // `port` is a const reference, and operator[] on a const object requires the key to exist, so
  // absence is tested with contains().
  EXPECT_FALSE(port.contains("label"));
  EXPECT_FALSE(port.contains("visibility"));
}

// ---- manifests ---------------------------------------------------------------

TEST_F(Qoradm, AnExportImportsBackToTheSameConfigurationAndStates) {
  // Both changes make the configuration differ from the manifest the fixture starts with.
  // Otherwise an export that lost administrator values or the enabled flag could still pass.
  ASSERT_EQ(qoradm({"prop", "set", "network/web", "httpd/port", "count", "8080"}).status, 0);
  ASSERT_EQ(qoradm({"disable", "--force", "network/physical:default"}).status, 0);
  auto exported = qoradm({"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const auto manifest = dir.file("exported.toml");
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the next command reads it; a named stream could still hold the text in its buffer.
  std::ofstream(manifest) << exported.out;

  // A new repository seeded from it, and one the export is imported into.
  auto elsewhere = dir.file("elsewhere.db");
  // The second argument, false, goes with the commands that name a --repository themselves.
  auto again = qortest::run(
      command({"--repository", elsewhere, "--manifest", manifest, "export"}, false), env());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, exported.out) << "the export of the copy is the export";
  // Start times are left out of the columns because they may differ between the two repositories.
  // The check is an EXPECT because a failed ASSERT returns without a value, which a lambda
  // returning a string does not allow.
  auto states = [&](const std::string &file) {
    auto list = qortest::run(
        command({"--repository", file, "list", "-H", "-o", "fmri,state,enabled"}, false), env());
    EXPECT_EQ(list.status, 0) << list.err;
    return list.out;
  };
  EXPECT_EQ(states(elsewhere), states(repository));
  auto port = qortest::run(
      command({"--repository", elsewhere, "prop", "get", "network/web", "httpd/port"}, false),
      env());
  EXPECT_EQ(port.out, "8080\n");

  auto only = qoradm({"export", "network/web"});
  ASSERT_EQ(only.status, 0) << only.err;
  EXPECT_NE(only.out.find("name = 'network/web'"), std::string::npos) << only.out;
  EXPECT_EQ(only.out.find("network/ssh"), std::string::npos) << only.out;
  EXPECT_EQ(qoradm({"export", "no/such"}).status, 1);
}

TEST_F(Qoradm, ImportAddsAndUpdatesTheManifestLayerOnly) {
  // The administrator's value must be in place before the import, so that the manifest's 81 has
  // something to lie under.
  ASSERT_EQ(qoradm({"prop", "set", "network/web", "httpd/port", "count", "8080"}).status, 0);
  const auto manifest = dir.file("extra.toml");
  std::ofstream(manifest) << "bundle = 'extra'\n"
                             "[[service]]\nname = 'application/cache'\n"
                             "[[service.instance]]\nname = 'default'\nenabled = true\n"
                             "[[service]]\nname = 'network/web'\n"
                             "[[service.pg]]\nname = 'httpd'\n"
                             "[[service.pg.property]]\nname = 'port'\ntype = 'count'\n"
                             "values = ['81']\n"
                             "[[service.instance]]\nname = 'default'\nenabled = true\n";
  // The pattern keeps the updates to network/web from using up the count of two. The watcher has
  // to be ready before the import starts, or the additions could go by unseen.
  auto watcher = qortest::spawn(
      command({"--json", "watch", "--count", "2", "--timeout", "15", "application/*"}), env());
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching", 10)) << watcher.err;
  auto imported = qoradm({"import", manifest});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // Services and instances are counted separately, so one service with one instance adds two to
  // its total.
  EXPECT_EQ(imported.out,
            "qor:/application/cache: added\n"
            "qor:/application/cache:default: added\n"
            "qor:/network/web: updated\n"
            "qor:/network/web:default: updated\n" +
                manifest + ": imported, 2 added, 2 updated, 0 unchanged\n");
  auto events = qortest::finish(watcher, 20);
  // Searches the raw text, so it also fixes the key order and the absence of spaces.
  EXPECT_NE(events.out.find("{\"event\":\"addition\",\"fmri\":\"qor:/application/cache\""),
            std::string::npos)
      << events.out;
  EXPECT_EQ(state_of("application/cache:default"), "ONLINE");
  // The administrator's value stays over the manifest's new one.
  auto layers = qoradm_json({"prop", "get", "network/web", "httpd/port", "--layers"});
  EXPECT_EQ(layers["values"], json::array({8080}));
  EXPECT_EQ(layers["layers"][0]["values"], json::array({81}));
  EXPECT_EQ(state_of("network/web:default"), "ONLINE");
}

// A value may hold any text; what the tool prints for programs and files
// still cannot steer the terminal it lands on, and reads back as the value.
TEST_F(Qoradm, HiddenControlsAreEscapedInJsonAndInExports) {
  // Holds U+202E and the C1 control U+0085, both of which is_inert refuses when unescaped. The
  // literal is split before "c" because that is a hexadecimal digit: "\x85c" would be read as one
  // escape too large for a char.
  const std::string value =
      "a\u202eb\xc2\x85"
      "c";
  ASSERT_EQ(qoradm({"prop", "set", "network/web", "httpd/motd", "ustring", value}).status, 0);
  auto shown = qoradm({"--json", "prop", "get", "network/web", "httpd/motd"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(is_inert(shown.out)) << shown.out;
  EXPECT_EQ(json::parse(shown.out)["values"][0], value);
  auto exported = qoradm({"export", "network/web"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_TRUE(is_inert(exported.out)) << exported.out;
  const auto manifest = dir.file("exported.toml");
  std::ofstream(manifest) << exported.out;
  // Reads the exported file into a new repository, so the escapes must decode to the same bytes in
  // the manifest format as well as in JSON.
  auto again =
      qortest::run(command({"--repository", dir.file("elsewhere.db"), "--manifest", manifest,
                            "--json", "prop", "get", "network/web", "httpd/motd"},
                           false),
                   env());
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)["values"][0], value);
}

TEST_F(Qoradm, ABadManifestImportsNothingAndSaysWhere) {
  // Runs a command first, so that whatever a first use does to the repository file is already part
  // of `before`.
  ASSERT_EQ(qoradm({"list"}).status, 0);
  const auto before = read_file(repository);
  struct Bad {
    const char *text;
    const char *where;
  };
  for (const auto &bad :
       {Bad{"bundle = 'x'\n[[service]\n", ":2:"},
        Bad{"bundle = 'x'\n[[service]]\nname = 'a/new'\n[[service]]\nname = 'b/new'\n"
            "[[service.pg]]\nname = 'g'\n[[service.pg.property]]\nname = 'p'\n"
            "type = 'count'\nvalues = ['x']\n",
            ":11:10: service[1].pg[0].property[0].values: 'x' is not a valid count"}}) {
    const auto manifest = dir.file("bad.toml");
    std::ofstream(manifest, std::ios::trunc) << bad.text;
    auto result = qoradm({"import", manifest});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(manifest), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(bad.where), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("nothing was imported"), std::string::npos) << result.err;
    // Compares the whole file, so even a change that no command would show is caught.
    EXPECT_EQ(read_file(repository), before) << "all or nothing";
  }
  // a/new is valid and stands before the faulty service, so it would be left behind if services
  // were stored as they were read.
  EXPECT_EQ(qoradm({"show", "a/new"}).status, 1);
}

// ---- packaging ---------------------------------------------------------------

TEST_F(Qoradm, TheManualPageRendersAndDocumentsEveryCommand) {
  const std::string page = read_file(QORADM_MANPAGE);
  auto commands = qortest::commands_in_help(qoradm({"--help"}).out);
  // Guards the loop below: if no commands were recognised in the help text, it would pass without
  // checking anything.
  ASSERT_GT(commands.size(), 10u);
  // A command is documented where a tag line (.BR) names it.
  std::vector<std::string> tags;
  std::istringstream lines(page);
  // The added space lets a command at the end of a line match the searches below, which expect a
  // space after the name.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(".BR ", 0) == 0) tags.push_back(line + " ");
  for (const auto &command : commands) {
    // Spaces or an opening quote around the name make whole words count, so "listing" does not
    // document "list". With the added space, ".BR list" matches " list ".
    bool named = std::any_of(tags.begin(), tags.end(), [&](const std::string &tag) {
      return tag.find(" " + command + " ") != std::string::npos ||
             tag.find("\"" + command + " ") != std::string::npos;
    });
    EXPECT_TRUE(named) << command << " is not in qoradm(1)";
  }
  // Placed after the check of the commands, which needs no groff and so runs everywhere. The skip
  // ends the test here.
  if (std::system("command -v groff >/dev/null 2>&1") != 0) GTEST_SKIP() << "no groff";
  // -ww turns on all warnings and -z drops the formatted page. With stderr sent to stdout,
  // whatever is left in the output is a complaint.
  auto rendered = qortest::run(
      {"/bin/sh", "-c", std::string("groff -man -Tutf8 -ww -z '") + QORADM_MANPAGE + "' 2>&1"},
      env());
  EXPECT_EQ(rendered.status, 0);
  EXPECT_EQ(rendered.out, "") << "groff warns";
}

}  // namespace
