// Manifests through the daemon: qord import and qoradm import/export as
// clients of a running qord, the additions they announce, and the bounds
// on what a client may send.
#include "manifests.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "additions.hpp"
#include "daemon_process.hpp"

namespace {

using namespace std::chrono_literals;
using qortest::DaemonProcess;

// Adds application/cache with an instance, and gives network/web's manifest
// layer another port.
const char *const kExtra =
    "bundle = 'extra'\n"
    "[[service]]\nname = 'application/cache'\n"
    "[[service.instance]]\nname = 'default'\nenabled = true\n"
    "[[service]]\nname = 'network/web'\n"
    "[[service.pg]]\nname = 'httpd'\n"
    "[[service.pg.property]]\nname = 'port'\ntype = 'count'\nvalues = ['81']\n"
    "[[service.instance]]\nname = 'default'\nenabled = true\n";

// Each test gets a fresh fixture and so its own directory. The daemon is a local of the test body,
// so it is destroyed before this fixture and its directory.
class DaemonManifests : public testing::Test {
 protected:
  // Truncates, so writing the same name again replaces the earlier text, as the loop over bad
  // manifests relies on. The stream is a temporary: it is flushed and closed at the end of its
  // statement, before another process is handed the returned path.
  std::string write(const std::string &name, const std::string &text) const {
    std::ofstream(dir.file(name), std::ios::trunc) << text;
    return dir.file(name);
  }
  // Runs the real qord binary as a separate client process, so callers judge it by exit status,
  // stdout and stderr alone. The address is passed explicitly; finding it without --connect has
  // its own test below.
  qortest::Result qord_import(const std::string &file, const std::string &address) const {
    return qortest::run({QORD_PATH, "import", file, "--connect", address}, {});
  }
  // Callers pass just the subcommand and its arguments; the program and the address are put in
  // front of them here. Locale and time zone are pinned because the tests compare the output as
  // text.
  qortest::Result qoradm(const DaemonProcess &daemon, std::vector<std::string> args) const {
    args.insert(args.begin(), {QORADM_PATH, "--connect", daemon.address()});
    return qortest::run(args, {{"LC_ALL", "C"}, {"TZ", "UTC"}});
  }
  // The whole configuration as one text, so two states can be compared with ==. The check is
  // EXPECT because gtest's ASSERT macros need a function returning void; after a failed export the
  // caller still gets whatever was printed.
  std::string exported(const DaemonProcess &daemon) const {
    auto result = qoradm(daemon, {"export"});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  // Holds the manifests the tests write and is also handed to the daemon. A test with two daemons
  // needs a second directory for the other one.
  qortest::TempDir dir;
};

TEST_F(DaemonManifests, AnImportIsSeenByOtherClientsAndEachAdditionIsAnnounced) {
  DaemonProcess daemon(dir);
  qortest::Additions additions(daemon.address());
  ASSERT_EQ(additions.status, ZCE_OK);
  const auto manifest = write("extra.toml", kExtra);
  auto imported = qord_import(manifest, daemon.address());
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "qor:/application/cache: added\n"
            "qor:/application/cache:default: added\n"
            "qor:/network/web: updated\n"
            "qor:/network/web:default: updated\n" +
                manifest + ": imported, 2 added, 2 updated, 0 unchanged\n");
  EXPECT_EQ(imported.err, "");
  EXPECT_TRUE(additions.wait_for({"qor:/application/cache", "qor:/application/cache:default"}))
      << testing::PrintToString(additions.seen());
  EXPECT_EQ(additions.seen().size(), 2u) << "an update is no addition";

  // Another client finds what was added, and it runs.
  qortest::Conn other(daemon.address());
  qortest::Instance cache(*other, "application/cache", "default");
  ASSERT_EQ(cache.status, ZCE_OK);
  qor_QORState_t state = SQORS_NONE;
  EXPECT_EQ(qortest::state_of(cache.handle, &state), ZCE_OK);
  EXPECT_EQ(state, SQORS_ONLINE);

  // Imported again, nothing changes.
  auto again = qord_import(manifest, daemon.address());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, manifest + ": imported, 0 added, 0 updated, 4 unchanged\n");
}

TEST_F(DaemonManifests, AnUpdateKeepsTheAdministratorsCustomisation) {
  DaemonProcess daemon(dir);
  // The customisation must come before the import, since the test is about an import arriving on
  // top of it.
  ASSERT_EQ(qoradm(daemon, {"prop", "set", "network/web", "httpd/port", "count", "8080"}).status,
            0);
  ASSERT_EQ(qord_import(write("extra.toml", kExtra), daemon.address()).status, 0);
  // Without --layers the value in effect is printed: the administrator's 8080 hides the manifest's
  // 81.
  auto port = qoradm(daemon, {"prop", "get", "network/web", "httpd/port"});
  EXPECT_EQ(port.out, "8080\n") << port.err;
  auto layers = qoradm(daemon, {"prop", "get", "network/web", "httpd/port", "--layers"});
  // The newline is part of the text sought, so 81 cannot match as the start of a longer number.
  EXPECT_NE(layers.out.find("count  81\n"), std::string::npos)
      << "the manifest layer has the new value: " << layers.out;
  EXPECT_NE(layers.out.find("count  8080\n"), std::string::npos) << layers.out;
}

// However many entities one import adds, the daemon publishes and announces
// every one, and goes on taking changes afterwards.
TEST_F(DaemonManifests, AnImportOfTenThousandEntitiesIsPublishedAndAnnouncedWhole) {
  constexpr int kServices = 5000;  // a service and an instance each
  std::string text = "bundle = 'bulk'\n";
  std::set<std::string> expected;
  for (int k = 0; k < kServices; ++k) {
    const std::string name = "bulk/s" + std::to_string(k);
    text += "[[service]]\nname = '" + name + "'\n[[service.instance]]\nname = 'default'\n";
    expected.insert("qor:/" + name);
    expected.insert("qor:/" + name + ":default");
  }
  DaemonProcess daemon(dir);
  qortest::Additions additions(daemon.address());
  ASSERT_EQ(additions.status, ZCE_OK);
  auto imported = qortest::run(
      {QORD_PATH, "import", write("bulk.toml", text), "--connect", daemon.address()}, {}, 60);
  ASSERT_EQ(imported.status, 0) << imported.err;
  ASSERT_NE(imported.out.find("imported, 10000 added, 0 updated"), std::string::npos);

  EXPECT_TRUE(additions.wait_for_count(expected.size(), 30s)) << additions.seen().size();
  const auto seen = additions.seen();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
  EXPECT_EQ(seen.size(), expected.size()) << "each announced once";

  auto listed = qoradm(daemon, {"list", "bulk/*"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), kServices + 1)
      << "a header and every instance";
  qortest::Conn conn(daemon.address());
  EXPECT_EQ(qortest::Instance(*conn, "bulk/s4999", "default").status, ZCE_OK);
  auto unrelated = qoradm(daemon, {"disable", "--force", "network/web:default"});
  EXPECT_EQ(unrelated.status, 0) << unrelated.err;
}

// Imports do not hold the daemon's threads while another manifest is
// parsed: an import that finds one being parsed is refused and sent again by
// its client, so calls of other clients on every other thread go on, and
// every import lands in the end.
TEST_F(DaemonManifests, ImportsInLineHoldNoThreadOtherClientsNeed) {
  // Under valgrind this process runs one thread at a time: the order of its
  // threads' answers says nothing.
  if (const char *preload = std::getenv("LD_PRELOAD"); preload && std::strstr(preload, "vgpreload"))
    GTEST_SKIP() << "thread order under valgrind";
  // Slow to parse (most of a second), wrong at its very end: nothing is
  // written.
  std::string slow = "bundle = 'slow'\n";
  for (int k = 0; k < 100000; ++k)
    slow += "[[service]]\nname = 'slow/s" + std::to_string(k) + "'\n";
  slow +=
      "[[service]]\nname = 'slow/bad'\n[[service.pg]]\nname = 'p'\n"
      "[[service.pg.property]]\nname = 'n'\ntype = 'count'\nvalues = ['x']\n";
  DaemonProcess daemon(dir);
  // Three imports on three of the four threads, a caller on each thread.
  constexpr int kImports = 3, kCallers = 4;
  // Connections go to the daemon's threads in turn: the imports' first,
  // then one caller's on each thread.
  std::vector<std::unique_ptr<qortest::Conn>> importers, callers;
  for (int k = 0; k < kImports; ++k)
    importers.push_back(std::make_unique<qortest::Conn>(daemon.address()));
  for (int k = 0; k < kCallers; ++k)
    callers.push_back(std::make_unique<qortest::Conn>(daemon.address()));
  std::vector<std::unique_ptr<qortest::Instance>> handles;
  for (auto &caller : callers)
    handles.push_back(std::make_unique<qortest::Instance>(**caller, "network/web", "default"));

  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::optional<Clock::time_point> first_import_done;
  std::vector<zc_err_t> statuses;
  std::vector<std::thread> imports;
  for (int k = 0; k < kImports; ++k)
    imports.emplace_back([&, k] {
      auto answer = qormgr::import_manifest(**importers[k], slow, "slow.toml");
      std::lock_guard lock(mu);
      if (!first_import_done) first_import_done = Clock::now();
      statuses.push_back(answer.status);
    });
  std::this_thread::sleep_for(200ms);  // every import has reached the daemon
  // All at once: the one on the parsing thread must not hold up the others.
  std::vector<Clock::time_point> answered(kCallers);
  std::vector<std::thread> calls;
  for (int k = 0; k < kCallers; ++k)
    calls.emplace_back([&, k] {
      qor_QORState_t state = SQORS_NONE;
      EXPECT_EQ(qortest::state_of(handles[k]->handle, &state), ZCE_OK);
      answered[k] = Clock::now();
    });
  for (auto &call : calls) call.join();
  for (auto &import : imports) import.join();
  ASSERT_TRUE(first_import_done);
  // Only the thread parsing may keep its caller waiting.
  const auto early = std::count_if(answered.begin(), answered.end(),
                                   [&](Clock::time_point at) { return at < *first_import_done; });
  EXPECT_GE(early, kCallers - 1) << "callers answered while the first manifest was parsed";
  // Each import was parsed in the end, and each was refused for its error.
  EXPECT_EQ(statuses, std::vector<zc_err_t>(kImports, ZCE_SERVER_OBJECT));
}

// A manifest that does not parse or check changes nothing, sends no event
// and says where it is wrong: FILE:LINE:COLUMN and the key.
TEST_F(DaemonManifests, ABadManifestChangesNothingAndSaysWhere) {
  DaemonProcess daemon(dir);
  qortest::Additions additions(daemon.address());
  ASSERT_EQ(additions.status, ZCE_OK);
  // Taken before the first bad import, as the baseline for the comparison after the loop.
  const auto before = exported(daemon);
  struct Bad {
    // The text expected right after the file name in the error, starting with the line number.
    const char *what, *text, *where;
  };
  // In the second case the values line is the 11th and its opening bracket stands in column 10;
  // service[1] is b/new, as indices count from 0. In the third, column 11 is where the value true
  // begins, not the misspelt key. Both have a valid a/new ahead of the mistake, which a partial
  // import would leave behind.
  const Bad cases[] = {
      {"syntax", "bundle = 'x'\n[[service]\n", ":2:"},
      {"a bad value after a good service",
       "bundle = 'x'\n[[service]]\nname = 'a/new'\n[[service]]\nname = 'b/new'\n"
       "[[service.pg]]\nname = 'g'\n[[service.pg.property]]\nname = 'p'\n"
       "type = 'count'\nvalues = ['x']\n",
       ":11:10: service[1].pg[0].property[0].values: 'x' is not a valid count"},
      {"a misspelt key", "bundle = 'x'\n[[service]]\nname = 'a/new'\nenabeld = true\n",
       ":4:11: service[0].enabeld: unknown key"},
  };
  for (const auto &bad : cases) {
    SCOPED_TRACE(bad.what);
    const auto manifest = write("bad.toml", bad.text);
    auto result = qord_import(manifest, daemon.address());
    EXPECT_EQ(result.status, 1);
    // No "added" line may appear, not even for the good service that precedes the bad one.
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("qord: import: " + manifest + bad.where), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("nothing was imported"), std::string::npos) << result.err;
  }
  EXPECT_EQ(exported(daemon), before);
  qortest::Conn conn(daemon.address());
  EXPECT_EQ(qortest::Instance(*conn, "a/new", nullptr).status, ZCE_SERVER_NOTFOUND);
  // That no event comes cannot be waited for, so a late one is given a moment to arrive before the
  // list is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(additions.seen().empty()) << testing::PrintToString(additions.seen());
}

// export, import into a fresh repository, export again: the same text.
TEST_F(DaemonManifests, AnExportImportsBackToTheSameConfiguration) {
  qortest::TempDir other_dir;
  DaemonProcess daemon(dir), fresh(other_dir);
  // The export is to carry three kinds of change: a customised property, a property group made by
  // hand, and an imported manifest.
  ASSERT_EQ(qoradm(daemon, {"prop", "set", "network/web", "httpd/port", "count", "8080"}).status,
            0);
  ASSERT_EQ(qoradm(daemon, {"pg", "create", "network/ssh", "extra", "application"}).status, 0);
  ASSERT_EQ(qord_import(write("extra.toml", kExtra), daemon.address()).status, 0);
  const auto first = exported(daemon);
  EXPECT_NE(first.find("name = 'application/cache'"), std::string::npos) << first;
  // Guards the comparison below: were the two daemons alike already, equal exports after the
  // import would prove nothing.
  EXPECT_NE(first, exported(fresh));

  auto imported = qord_import(write("exported.toml", first), fresh.address());
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find("qor:/application/cache: added"), std::string::npos);
  EXPECT_EQ(exported(fresh), first);
  // The administrator's value must survive the trip as the one in effect, although the same export
  // also holds network/web as changed by the manifest.
  auto port = qoradm(fresh, {"prop", "get", "network/web", "httpd/port"});
  EXPECT_EQ(port.out, "8080\n") << port.err;
}

// The object's own patterns: globs on the service name, "qor:/" allowed,
// * crossing "/"; none selects every service.
// On several hosts every daemon imports the one file on its own.
TEST_F(DaemonManifests, QoradmImportsIntoEveryHostItIsGiven) {
  qortest::TempDir other_dir;
  DaemonProcess first(dir), second(other_dir);
  const auto manifest = write("extra.toml", kExtra);
  // One run with --connect given twice. The import line for each host is expected to start with
  // that host's address.
  auto result = qortest::run({QORADM_PATH, "--connect", first.address(), "--connect",
                              second.address(), "import", manifest},
                             {});
  EXPECT_EQ(result.status, 0) << result.err;
  for (const auto *daemon : {&first, &second}) {
    EXPECT_NE(result.out.find(daemon->address() + ": " + manifest + ": imported, 2 added"),
              std::string::npos)
        << result.out;
    // Asks each daemon directly instead of relying on what qoradm reported.
    qortest::Conn conn(daemon->address());
    EXPECT_EQ(qortest::Instance(*conn, "application/cache", "default").status, ZCE_OK);
  }
}

TEST_F(DaemonManifests, ExportPatternsAreGlobsOnTheServiceName) {
  DaemonProcess daemon(dir);
  qortest::Conn conn(daemon.address());
  ASSERT_EQ(conn.status, ZCE_OK);
  struct Case {
    std::optional<std::vector<std::string>> patterns;
    std::vector<std::string> some;  // services expected among those exported
    std::vector<std::string> none;  // and never
  };
  const Case cases[] = {
      {std::nullopt, {"qor:/network/web", "qor:/application/backup"}, {}},
      {std::vector<std::string>{"network/*"},
       {"qor:/network/web", "qor:/network/dns/client"},
       {"qor:/application/backup"}},
      {std::vector<std::string>{"qor:/network/web", "application/b*"},
       {"qor:/network/web", "qor:/application/backup"},
       {"qor:/network/ssh"}},
      {std::vector<std::string>{"network/web:default"}, {}, {"qor:/network/web"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.patterns));
    auto answer = qormgr::export_manifest(*conn, c.patterns);
    ASSERT_EQ(answer.status, ZCE_OK);
    const auto &services = answer.outcome.services;
    for (const auto &fmri : c.some)
      EXPECT_NE(std::find(services.begin(), services.end(), fmri), services.end()) << fmri;
    for (const auto &fmri : c.none)
      EXPECT_EQ(std::find(services.begin(), services.end(), fmri), services.end()) << fmri;
    for (const auto &fmri : services)
      EXPECT_NE(answer.outcome.manifest.find("name = '" + fmri.substr(5) + "'"), std::string::npos);
  }
}

TEST_F(DaemonManifests, QordImportExitsWithWhatHappened) {
  DaemonProcess daemon(dir);
  const auto good = write("good.toml", kExtra);
  const auto bad = write("bad.toml", "bundle = \n");
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int status;
    const char *says;
  };
  // The exit status tells the outcomes apart: 0 imported, 1 the import failed, 2 the command line
  // is wrong, 3 the daemon cannot be reached.
  const Case cases[] = {
      {"imported", {"import", good, "--connect", daemon.address()}, 0, ""},
      {"a file that is not there",
       {"import", dir.file("none.toml"), "--connect", daemon.address()},
       1,
       "none.toml: No such file or directory; nothing was imported"},
      {"a bad manifest", {"import", bad, "--connect", daemon.address()}, 1, "bad.toml:1:"},
      {"a directory", {"import", dir.file(""), "--connect", daemon.address()}, 1, "nothing was"},
      {"no daemon there",
       {"import", good, "--connect", "unix:" + dir.file("none.sock")},
       3,
       "cannot reach the daemon at unix:"},
      {"no file named", {"import", "--connect", daemon.address()}, 2, "FILE is required"},
      {"two files", {"import", good, good, "--connect", daemon.address()}, 2, "not expected"},
      {"an address that is none", {"import", good, "--connect", "tcp://x"}, 2, "bad address"},
      {"a daemon option",
       {"--policy", "p.toml", "import", good, "--connect", daemon.address()},
       2,
       "--policy is an option of the daemon"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv{QORD_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = qortest::run(argv, {});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
}

// Without --connect: $QOR_ADDRESS, else the local daemon's default socket,
// as qoradm finds them.
TEST_F(DaemonManifests, QordImportFindsTheDaemonAsQoradmDoes) {
  const auto runtime = dir.path() / "run";
  std::filesystem::create_directories(runtime / "qor");
  // The socket is placed at qor/qord.sock below the directory later given as XDG_RUNTIME_DIR,
  // where the default lookup is expected to find it.
  DaemonProcess daemon(dir, {}, {"--listen", "unix:" + (runtime / "qor" / "qord.sock").string()});
  const auto manifest = write("extra.toml", kExtra);
  auto by_env = qortest::run({QORD_PATH, "import", manifest}, {{"QOR_ADDRESS", daemon.address()}});
  EXPECT_EQ(by_env.status, 0) << by_env.err;
  EXPECT_NE(by_env.out.find("imported"), std::string::npos);

  // QOR_ADDRESS has to be absent here, since it takes precedence and the default path would go
  // untested.
  const qortest::Env by_default{{"XDG_RUNTIME_DIR", runtime.string()},
                                {"QOR_ADDRESS", qortest::kUnset}};
  if (::geteuid() != 0) {
    auto result = qortest::run({QORD_PATH, "import", manifest}, by_default);
    EXPECT_EQ(result.status, 0) << result.err;
    return;
  }
  // root's default socket is the system one: a user's is found as that
  // user, whom the daemon (root's, with the built-in policy) lets read only.
  for (const auto &path : {dir.path(), runtime, runtime / "qor"})
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  // The directories opened above let uid 61760 get through to the socket. Being refused for a
  // missing right, with status 1 and not the 3 of an unreachable daemon, shows that the default
  // socket was found.
  auto result = qortest::run({QORD_PATH, "import", manifest}, by_default, 10, 61760);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("uid 61760 lacks the modify right"), std::string::npos) << result.err;
}

// A manifest is bounded by what one request may carry: a longer file is
// refused before it is read whole, a longer text by the daemon, a text over
// the frame limit is never sent; the daemon serves on.
TEST_F(DaemonManifests, AHugeManifestIsRefusedCleanly) {
  DaemonProcess daemon(dir);
  const auto huge = dir.file("huge.toml");
  { std::ofstream(huge) << "bundle = 'x'\n"; }
  std::filesystem::resize_file(huge, ZS_FRAME_MAX + 1);  // sparse: no disk needed
  auto result = qord_import(huge, daemon.address());
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("longer than the " + std::to_string(qormgr::kManifestMaxBytes) +
                            " bytes a manifest may have"),
            std::string::npos)
      << result.err;
  auto through_qoradm = qoradm(daemon, {"import", huge});
  EXPECT_EQ(through_qoradm.status, 1);
  EXPECT_NE(through_qoradm.err.find("longer than the"), std::string::npos) << through_qoradm.err;

  qortest::Conn conn(daemon.address());
  ASSERT_EQ(conn.status, ZCE_OK);
  std::string text(qormgr::kManifestMaxBytes + 1, '#');
  text.front() = '\n';
  auto answer = qormgr::import_manifest(*conn, text, "long");
  EXPECT_EQ(answer.status, ZCE_SERVER_OBJECT);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code, "INVALID");
  EXPECT_NE(answer.error->message.find("long: longer than the"), std::string::npos);
  text.resize(ZS_FRAME_MAX + 1, '#');
  EXPECT_EQ(qormgr::import_manifest(*conn, text, "longer").status, ZCE_CLIENT_NOMEM)
      << "sent although the daemon would refuse the frame";
  qortest::Instance web(*conn, "network/web", "default");
  EXPECT_EQ(web.status, ZCE_OK) << "the connection serves on";
  EXPECT_TRUE(daemon.running());
}

// The daemon's own bound on a manifest (parsing takes many times its size).
TEST_F(DaemonManifests, TheManifestLimitOfTheSettingsHolds) {
  DaemonProcess daemon(dir, "[limits]\nmanifest_bytes = 200\n");
  ASSERT_TRUE(daemon.running()) << daemon.log_text();
  const auto small = dir.file("small.toml");
  // 52 bytes, well within the limit of 200.
  std::ofstream(small) << "bundle = 'x'\n[[service]]\nname = 'application/small'\n";
  const auto large = dir.file("large.toml");
  // The same 52 bytes with another name, then a comment line of 201 including its newline: 253 in
  // total. It would be a valid manifest but for its length.
  std::ofstream(large) << "bundle = 'x'\n[[service]]\nname = 'application/large'\n"
                       << std::string(200, '#') << "\n";
  auto refused = qord_import(large, daemon.address());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("large.toml: longer than the 200 bytes a manifest may have"),
            std::string::npos)
      << refused.err;
  // Imported after the refusal, so it also shows that the daemon goes on accepting manifests
  // within the limit.
  auto imported = qord_import(small, daemon.address());
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(exported(daemon).find("application/small"), std::string::npos);
  EXPECT_EQ(exported(daemon).find("application/large"), std::string::npos);
}

}  // namespace
