// qoradm on several hosts at once, against real daemons on sockets in
// temporary folders and an address nobody listens on: every line is
// prefixed by its host (a "host" member in JSON), each host's outcome is its
// own, an unreachable or lost host is one failure, and watch merges the
// hosts' events in time order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "process.hpp"
#include "temp_dir.hpp"
#include "terminal.hpp"

namespace {

using nlohmann::json;
using qortest::DaemonProcess;
using qortest::Result;
using qortest::TempDir;

// Runs the qoradm binary against daemons started for each test and an address with no listener,
// then compares exit status, stdout and stderr. SetUp starts one daemon per folder in dirs_ and
// requires an answer from it before the test body runs. A test names its hosts, command turns them
// into --connect options, and the run either goes to its end through qoradm or stays alive through
// spawn while the test changes or kills a daemon. by_host then sorts the output by prefix, so a
// host's share can be held against a run on one host.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // The newline at the end of the text adds no empty line: "a\nb\n" gives two elements and empty
  // text gives none, while a blank line in the middle is kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines as they compare between two runs: ages ("just now", "9s ago",
// "(3min ago)") move with the clock, and with them a table's column widths.
std::vector<std::string> ageless(std::vector<std::string> lines) {
  // "(3min ago)" becomes "(<AGE>)": the parentheses stay, so a change in the text around an age
  // still shows.
  static const std::regex age(R"(just now|\b\d+(s|min|h|d) ago\b|\bin \d+(s|min|h|d)\b)");
  // Runs of two or more spaces shrink to exactly two, so "9s ago    x" and "just now  x" both end
  // as "<AGE>  x"; single spaces inside a value are left alone.
  static const std::regex padding(" {2,}");
  for (auto &line : lines)
    line = std::regex_replace(std::regex_replace(line, age, "<AGE>"), padding, "  ");
  return lines;
}

std::size_t occurrences(const std::string &text, const std::string &needle) {
  std::size_t count = 0;
  // The search resumes one character after the last match, so overlapping matches count: "aa"
  // occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

class Hosts : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running. The daemon is stored before it is
  // checked, so that its log can be read for the failure message.
  void SetUp() override {
    for (auto &dir : dirs_) {
      daemons_.push_back(std::make_unique<DaemonProcess>(dir));
      ASSERT_TRUE(qortest::answers(daemons_.back()->socket)) << daemons_.back()->log_text();
    }
  }

  // The same text serves as the --connect argument and as the prefix expected on the host's lines.
  // at() throws for an index past the last daemon.
  std::string host(std::size_t k) const { return daemons_.at(k)->address(); }
  DaemonProcess &daemon(std::size_t k) { return *daemons_.at(k); }

  // HOME and XDG_STATE_HOME lead into scratch_, away from the tester's own files, and the fixed
  // time zone, locale and lack of colour let output be compared as plain text.
  qortest::Env env() const {
    return {{"TZ", "UTC"},
            {"NO_COLOR", "1"},
            {"LC_ALL", "C"},
            {"QOR_ADDRESS", qortest::kUnset},
            {"HOME", scratch_.file("home")},
            {"XDG_STATE_HOME", scratch_.file("state")}};
  }
  // The host options come before the subcommand, in the order given: two hosts and {"list"} make
  // "qoradm --connect A --connect B list".
  std::vector<std::string> command(const std::vector<std::string> &hosts,
                                   const std::vector<std::string> &args) const {
    std::vector<std::string> argv{QORADM_PATH};
    for (const auto &address : hosts) argv.insert(argv.end(), {"--connect", address});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  Result qoradm(const std::vector<std::string> &hosts, const std::vector<std::string> &args) const {
    return qortest::run(command(hosts, args), env(), 20);
  }
  // For a command that has to be running while the test acts. The tests wait for a message on its
  // stderr before they act, and collect the result with qortest::finish.
  qortest::Child spawn(const std::vector<std::string> &hosts,
                       const std::vector<std::string> &args) const {
    return qortest::spawn(command(hosts, args), env());
  }
  std::string file(const std::string &name, const std::string &contents) const {
    // The stream is a temporary, closed at the end of this statement, so the contents are on disk
    // before the path is handed to a command. A name used twice overwrites the first file.
    std::ofstream(scratch_.file(name)) << contents;
    return scratch_.file(name);
  }

  // The lines of `text` by the host whose prefix they carry ("" for a line
  // without a known one), the prefix taken off.
  std::map<std::string, std::vector<std::string>> by_host(const std::string &text) const {
    std::map<std::string, std::vector<std::string>> lines;
    for (const auto &line : lines_of(text)) {
      std::string owner;
      for (const auto &address : known_hosts())
        if (line.rfind(address + ": ", 0) == 0) owner = address;
      // The 2 is the length of ": ". "unix:/a: qoradm: x" is filed under "unix:/a" as "qoradm: x",
      // and a line without a known prefix is kept whole under "".
      lines[owner].push_back(owner.empty() ? line : line.substr(owner.size() + 2));
    }
    return lines;
  }
  // An address missing here would leave its lines under "", so a test that uses other addresses
  // has to add them to other_hosts_ before it calls by_host.
  std::vector<std::string> known_hosts() const {
    std::vector<std::string> all = other_hosts_;
    all.push_back(nobody_);
    for (std::size_t k = 0; k < daemons_.size(); ++k) all.push_back(host(k));
    return all;
  }

  // Declared before daemons_, hence destroyed after it: no DaemonProcess outlives the folder it
  // was built on.
  TempDir dirs_[3];
  TempDir scratch_;
  std::vector<std::unique_ptr<DaemonProcess>> daemons_;
  std::vector<std::string> other_hosts_;  // addresses by_host knows besides the daemons'
  // Initialised from scratch_, which therefore has to be declared above it. No test creates this
  // socket, so connecting to it fails.
  const std::string nobody_ = "unix:" + scratch_.file("nobody.sock");
};

// What a command prints for a host among several is, line by line, what it
// prints for that host alone, behind the host's prefix.
TEST_F(Hosts, EachHostPrintsWhatItPrintsAloneBehindItsPrefix) {
  // The hosts differ, so a line under the wrong prefix shows.
  ASSERT_EQ(qoradm({host(0)}, {"enable", "network/ntp:default"}).status, 0);
  // Other services require this one, so without --force the disable would be refused.
  ASSERT_EQ(qoradm({host(1)}, {"disable", "--force", "network/physical:default"}).status, 0);
  // These commands only read. Each runs once on the group and again on every daemon alone, and a
  // command that changed something would make the second run differ from the first.
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"list", "network/*", "-o", "state,fmri,enabled", "-H"},
      {"show", "network/web:default", "network/ssh:default"},
      {"show", "network/web"},
      {"explain"},
      {"deps", "network/web:default"},
      {"deps", "--reverse", "network/physical:default"},
      {"prop", "get", "network/web", "httpd/port", "--layers"},
      {"prop", "list", "network/web", "httpd"},
      {"pg", "list", "network/web"},
      {"templates", "network/web", "--locale", "de"},
      {"history"},
      {"log", "network/ssh:default", "-n", "2"},
  };
  for (const auto &args : commands) {
    std::string shown;
    for (const auto &arg : args) shown += arg + " ";
    SCOPED_TRACE(shown);
    // The unreachable host stands in the middle, so a run that gave up at the first failure would
    // lose host(1)'s output.
    auto all = qoradm({host(0), nobody_, host(1)}, args);
    EXPECT_EQ(all.status, 1) << all.err;
    auto out = by_host(all.out);
    auto err = by_host(all.err);
    // An entry under "" would be a line on stdout without a known prefix.
    EXPECT_EQ(out.count(""), 0u) << all.out;
    for (std::size_t k = 0; k < 2; ++k) {
      auto alone = qoradm({host(k)}, args);
      ASSERT_EQ(alone.status, 0) << alone.err;
      // Ages are taken out on both sides because the run on one host happens later; the stderr
      // lines below are compared exactly.
      EXPECT_EQ(ageless(out[host(k)]), ageless(lines_of(alone.out)));
      EXPECT_EQ(err[host(k)], lines_of(alone.err));
    }
    // The unreachable host: one failure, reported once, and in the summary.
    EXPECT_EQ(occurrences(all.err, nobody_ + ": qoradm: cannot connect to " + nobody_), 1u)
        << all.err;
    // The summary is the one stderr line that belongs to no host, so it must be the sole entry
    // under "".
    EXPECT_EQ(err[""], std::vector<std::string>{"qoradm: 1 of 3 hosts failed: " + nobody_});
  }
}

TEST_F(Hosts, ChangesRunOnEveryHostEachWithItsOwnOutcome) {
  // One name exists and the other does not, so each host both succeeds and fails. Two counts
  // follow from this: "1 of 2 failed" counts names within a host, "2 of 2 hosts failed" counts
  // hosts.
  auto result = qoradm({host(0), host(1)}, {"enable", "network/ntp:default", "nosuch:default"});
  EXPECT_EQ(result.status, 1);
  auto out = by_host(result.out);
  auto err = by_host(result.err);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(out[host(k)],
              std::vector<std::string>{"qor:/network/ntp:default: enable done, now ONLINE"});
    EXPECT_EQ(err[host(k)], (std::vector<std::string>{"qoradm: qor:/nosuch: no such service",
                                                      "qoradm: 1 of 2 failed"}));
    // Asks each daemon in a separate run, which shows that the change was really made there and
    // not just printed.
    EXPECT_NE(qoradm({host(k)}, {"show", "network/ntp:default"}).out.find("ONLINE"),
              std::string::npos);
  }
  EXPECT_EQ(err[""],
            std::vector<std::string>{"qoradm: 2 of 2 hosts failed: " + host(0) + ", " + host(1)});

  // host(2) was left out of the enable, so its service is still disabled; disabling it again must
  // succeed with the same line as on the other two.
  result = qoradm({host(0), host(1), host(2)}, {"disable", "network/ntp:default"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_EQ(by_host(result.out)[host(k)],
              std::vector<std::string>{"qor:/network/ntp:default: disable done, now DISABLED"});
}

// ssh:// hosts through a stand-in ssh that runs the remote command here (and
// refuses one host): each host's ssh is a child of its own, started from the
// host's thread.
TEST_F(Hosts, SshHostsRunConcurrentlyAndARefusedLoginIsOneFailure) {
  // The script keeps its last argument, the remote command, and runs it with a local shell. The
  // folder of QORD_PATH goes to the front of PATH so that the command finds the built programs.
  // For down.invalid it exits with 255, as ssh does when it cannot connect.
  const std::string fake = scratch_.file("ssh");
  std::ofstream(fake) << "#!/bin/sh\n"
                         "for last in \"$@\"; do :; done\n"
                         "case \" $* \" in *\" down.invalid \"*)\n"
                         "  echo 'ssh: connect to host down.invalid: Connection refused' >&2\n"
                         "  exit 255;;\n"
                         "esac\n"
                         "PATH='"
                      << std::string(QORD_PATH).substr(0, std::string(QORD_PATH).rfind('/'))
                      << "':$PATH exec sh -c \"$last\"\n";
  // Without the execute permission the script could not be started as a program.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // The host names are made up and .invalid is reserved, so they cannot reach a real machine; the
  // socket path at the end selects the daemon. They go into other_hosts_ so that by_host knows
  // their prefixes.
  for (std::size_t k = 0; k < 3; ++k)
    other_hosts_.push_back("ssh://host" + std::to_string(k) + ".invalid" + daemon(k).socket);
  other_hosts_.push_back("ssh://down.invalid");
  auto argv = command(other_hosts_, {"list", "-H", "-o", "state,fmri"});
  auto environment = env();
  // Set on a copy of the environment, so the later run on host(0) does not get it. The fixture's
  // qoradm takes no environment, which is why run is called directly here.
  environment["QOR_SSH"] = fake;
  auto result = qortest::run(argv, environment, 30);
  EXPECT_EQ(result.status, 1) << result.err;
  auto out = by_host(result.out);
  // The daemons start with the same services, and state and fmri hold no times, so one daemon's
  // list is the expected output for all three.
  const auto alone = lines_of(qoradm({host(0)}, {"list", "-H", "-o", "state,fmri"}).out);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(out[other_hosts_[k]], alone) << other_hosts_[k];
  // count is used because operator[] would create the entry it is looking for.
  EXPECT_EQ(out.count("ssh://down.invalid"), 0u);
  EXPECT_EQ(occurrences(result.err, "ssh://down.invalid: qoradm: "), 1u) << result.err;
  EXPECT_NE(result.err.find("qoradm: 1 of 4 hosts failed: ssh://down.invalid"), std::string::npos)
      << result.err;
}

TEST_F(Hosts, ExitStatusSaysWhetherAnyHostFailed) {
  struct Case {
    const char *what;
    bool with_nobody;
    std::vector<std::string> args;
    // The expected exit status: 0 if no host failed, 2 if the usage error is the outcome on every
    // host, and 1 for other failures. In the fifth case two hosts report a usage error and the
    // third cannot be reached, so the mixture gives 1.
    int status;
    bool summary;  // the last line names the failed hosts
  };
  const Case cases[] = {
      {"every host succeeds", false, {"list"}, 0, false},
      {"one host cannot be reached", true, {"list"}, 1, true},
      {"the command fails on every host", false, {"show", "network/nosuch:default"}, 1, true},
      {"a usage error on every host", false, {"list", "--state", "sleepy"}, 2, true},
      {"a usage error on the hosts reached", true, {"list", "--state", "sleepy"}, 1, true},
      {"a watch's bad state, before any host", true, {"watch", "--state", "sleepy"}, 2, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> hosts{host(0), host(1)};
    if (c.with_nobody) hosts.push_back(nobody_);
    auto result = qoradm(hosts, c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    // Compares two booleans, so a summary that appears where none is expected fails as well as a
    // missing one.
    EXPECT_EQ(result.err.find("hosts failed") != std::string::npos, c.summary) << result.err;
  }
}

TEST_F(Hosts, JsonLinesCarryTheirHostFirstAndKeepTheirTypes) {
  auto result = qoradm({host(0), nobody_, host(1)}, {"--json", "list"});
  EXPECT_EQ(result.status, 1);
  // One host without a prefix prints a single array; with several hosts each element becomes a
  // line of its own, so the array's size is the number of rows expected per host.
  const auto alone = json::parse(qoradm({host(0)}, {"--json", "list"}).out);
  std::map<std::string, std::size_t> rows;
  for (const auto &line : lines_of(result.out)) {
    // ordered_json keeps the members as printed. Plain json sorts them by name, and "enabled"
    // would then come before "host".
    auto row = nlohmann::ordered_json::parse(line);
    ASSERT_TRUE(row.is_object()) << line;
    EXPECT_EQ(row.begin().key(), "host") << line;
    EXPECT_TRUE(row["enabled"].is_boolean()) << line;
    EXPECT_TRUE(row["fmri"].is_string()) << line;
    ++rows[row["host"]];
  }
  EXPECT_EQ(rows[host(0)], alone.size());
  EXPECT_EQ(rows[host(1)], alone.size());
  EXPECT_EQ(rows.count(nobody_), 0u);
  auto errors = lines_of(result.err);
  // The order matters below: first the unreachable host's own error, then the summary.
  ASSERT_EQ(errors.size(), 2u) << result.err;
  auto unreachable = json::parse(errors[0]);
  EXPECT_EQ(unreachable["host"], nobody_);
  // The error carries the host's own status, 3, while the process as a whole exits with 1.
  EXPECT_EQ(unreachable["error"]["status"], 3);
  auto summary = json::parse(errors[1]);
  EXPECT_EQ(summary["error"]["status"], 1);
  EXPECT_EQ(summary["hosts"], json::array({nobody_}));

  // A document over several lines is one line per host; values are typed.
  result = qoradm({host(0), host(1)}, {"--json", "prop", "get", "network/web", "httpd/port"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  for (const auto &line : lines) {
    auto property = json::parse(line);
    // The comparison includes the type: the number 80 is not equal to the string "80".
    EXPECT_EQ(property["values"], json::array({80})) << line;
    EXPECT_EQ(property["name"], "httpd/port") << line;
  }
  result = qoradm({host(0), host(1)}, {"--json", "show", "network/web:default"});
  ASSERT_EQ(result.status, 0) << result.err;
  lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  for (const auto &line : lines) EXPECT_EQ(json::parse(line)["contract_id"], 109) << line;

  // An error of one object is the host's JSON error line; a status line
  // that is not JSON keeps its prefix.
  result = qoradm({host(0), host(1)}, {"--json", "enable", "nosuch:default"});
  EXPECT_EQ(result.status, 1);
  for (const auto &line : lines_of(result.err)) {
    auto error = json::parse(line);
    EXPECT_TRUE(error.contains("error")) << line;
    // Exactly one of the two members is present: "host" in an error from one host, "hosts" in the
    // summary.
    EXPECT_EQ(error.contains("hosts"), !error.contains("host")) << line;
  }
  // The short timeout ends the follow by itself, and running out of time counts as success.
  result = qoradm({host(0), host(1)},
                  {"--json", "log", "network/ssh:default", "--follow", "--timeout", "0.5"});
  EXPECT_EQ(result.status, 0) << result.err;
  for (std::size_t k = 0; k < 2; ++k)
    EXPECT_EQ(by_host(result.err)[host(k)],
              std::vector<std::string>{"qoradm: following qor:/network/ssh:default's log"});
  for (const auto &line : lines_of(result.out))
    EXPECT_TRUE(json::parse(line)["contents"].is_string()) << line;
}

TEST_F(Hosts, AHostsFileListsAddressesOnceEachWithCommentsAndBlankLines) {
  // host(0) is listed twice, once with spaces around it, and one comment is indented. The third
  // host comes from --connect, so the two sources have to add up.
  auto hosts = file("hosts", "# the web tier\n\n  " + host(0) + "  \n" + host(1) + "\n" + host(0) +
                                 "\n   # spare\n");
  // Without times: the daemons need not have started in the same second.
  auto result = qortest::run(
      {QORADM_PATH, "--hosts", hosts, "--connect", host(2), "list", "-H", "-o", "state,fmri"},
      env(), 20);
  ASSERT_EQ(result.status, 0) << result.err;
  auto out = by_host(result.out);
  auto alone = lines_of(qoradm({host(0)}, {"list", "-H", "-o", "state,fmri"}).out);
  // A host that was run twice would have its lines twice and no longer equal the single list.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(out[host(k)], alone) << host(k);

  // One host in a file is still a run on hosts: its lines are prefixed.
  result = qortest::run(
      {QORADM_PATH, "--hosts", file("one", host(1) + "\n"), "list", "-H", "-o", "state,fmri"},
      env(), 20);
  ASSERT_EQ(result.status, 0) << result.err;
  // Lines without a prefix would be filed under "" and leave this entry empty.
  EXPECT_EQ(by_host(result.out)[host(1)], alone);
}

TEST_F(Hosts, ABadHostsFileOrOptionIsAUsageErrorBeforeAnythingRuns) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string message;
  };
  // The bad address is on the third line, and the message must say 3: comment lines count in the
  // numbering.
  auto bad = file("bad", host(0) + "\n# fine\ntcp://somewhere\n");
  const Case cases[] = {
      {"a bad address", {"--hosts", bad}, bad + ":3: bad address 'tcp://somewhere'"},
      {"no address", {"--hosts", file("empty", "# nobody\n\n")}, "no host addresses"},
      {"no file", {"--hosts", scratch_.file("missing")}, "cannot read"},
      {"a bad --connect", {"--connect", host(0), "--connect", "tcp://x"}, "bad address 'tcp://x'"},
      {"a repository",
       {"--connect", host(0), "--connect", host(1), "--repository", scratch_.file("r.db")},
       "--repository and --manifest do not go with several hosts"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{QORADM_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The command is one that changes state, so a run that started on a good address before
    // finding the bad one would leave a trace on host(0).
    argv.insert(argv.end(), {"enable", "network/ntp:default"});
    auto result = qortest::run(argv, env(), 20);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
  auto ntp = qoradm({host(0)}, {"show", "network/ntp:default"});
  EXPECT_NE(ntp.out.find("DISABLED"), std::string::npos) << "a change was made: " << ntp.out;
}

// A question meant for one of many hosts cannot be answered: as without a
// terminal, the command wants --force.
TEST_F(Hosts, NothingIsAskedOnATerminalWithSeveralHosts) {
  // Without --force, so that the command has a reason to ask.
  auto argv = command({host(0), host(1)}, {"disable", "network/physical:default"});
  auto shown =
      qortest::output_on_a_terminal(argv, {"TZ=UTC", "NO_COLOR=1", "HOME=" + scratch_.file("h")});
  EXPECT_EQ(shown.find("[y/N]"), std::string::npos) << shown;
  // Two occurrences are one refusal per host; the services must then still be online on both.
  EXPECT_EQ(occurrences(shown, "use --force to disable anyway"), 2u) << shown;
  for (std::size_t k = 0; k < 2; ++k)
    EXPECT_NE(qoradm({host(k)}, {"show", "network/physical:default"}).out.find("ONLINE"),
              std::string::npos);
}

TEST_F(Hosts, WatchMergesTheHostsEventsInTimeOrder) {
  // The count covers both hosts together: two events from each end the watch. The timeout is there
  // in case an event never comes.
  auto watcher = spawn({host(0), host(1)}, {"--json", "watch", "--count", "4", "--timeout", "30"});
  // A change made before the watch has started might not be seen, so the test waits for this
  // message first.
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching for events", 10)) << watcher.err;
  // Each command ends before the next begins, so this is also the order expected in the output.
  // The number is the host's index.
  const std::vector<std::pair<std::size_t, const char *>> changes = {
      {0, "enable"}, {1, "enable"}, {0, "disable"}, {1, "disable"}};
  for (const auto &[k, verb] : changes)
    ASSERT_EQ(qoradm({host(k)}, {verb, "network/ntp:default"}).status, 0);
  auto result = qortest::finish(watcher, 20);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, 0) << result.err;
  auto lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  for (std::size_t n = 0; n < 4; ++n) {
    auto event = nlohmann::ordered_json::parse(lines[n]);
    EXPECT_EQ(event.begin().key(), "host");
    EXPECT_EQ(event["host"], host(changes[n].first)) << lines[n];
    EXPECT_EQ(event["fmri"], "qor:/network/ntp:default");
    EXPECT_EQ(event["state"], n < 2 ? "ONLINE" : "DISABLED") << lines[n];
  }
}

TEST_F(Hosts, AHostLostDuringTheWatchIsReportedOnceAndTheOthersGoOn) {
  // One event ends this watch, and the loss of a host must not be counted as that event.
  auto watcher = spawn({host(0), host(1)}, {"watch", "--count", "1", "--timeout", "30"});
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching for events", 10)) << watcher.err;
  // SIGKILL cannot be caught, so the daemon has no chance to end the connection in an orderly way.
  daemon(1).stop(SIGKILL);
  const std::string lost = host(1) + ": qoradm: connection to " + host(1) + " lost";
  // The loss has to be reported before the enable below; otherwise the event could end the watch
  // before it noticed.
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, lost, 10)) << watcher.err;
  ASSERT_EQ(qoradm({host(0)}, {"enable", "network/ntp:default"}).status, 0);
  auto result = qortest::finish(watcher, 20);
  ASSERT_FALSE(result.timed_out);
  // The requested event arrived, but a lost host still makes the whole run a failure.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(occurrences(result.err, lost), 1u) << result.err;
  EXPECT_NE(result.err.find("qoradm: 1 of 2 hosts failed: " + host(1)), std::string::npos)
      << result.err;
  auto events = by_host(result.out)[host(0)];
  ASSERT_EQ(events.size(), 1u) << result.out;
  EXPECT_NE(events[0].find("statechange  qor:/network/ntp:default  ONLINE"), std::string::npos)
      << events[0];
}

TEST_F(Hosts, AWatchOfOneDaemonEndsWhenItIsLost) {
  // With neither a count nor a timeout, the loss of the daemon is what has to end this watch.
  auto watcher = spawn({host(0)}, {"watch"});
  ASSERT_TRUE(qortest::wait_for_stderr(watcher, "watching for events", 10)) << watcher.err;
  daemon(0).stop(SIGKILL);
  auto result = qortest::finish(watcher, 15);
  ASSERT_FALSE(result.timed_out) << "the watch waited for a daemon that is gone";
  EXPECT_EQ(result.status, 1);
  // The newline in front shows that the message begins its line: with a single host there is no
  // prefix.
  EXPECT_NE(result.err.find("\nqoradm: connection to " + host(0) + " lost\n"), std::string::npos)
      << result.err;
}

}  // namespace
