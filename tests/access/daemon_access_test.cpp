// Access control of qord with real identities: every client is a child
// process that drops to an unused uid, gid and groups before it connects,
// so the daemon knows it only from the kernel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "access_cases.hpp"
#include "additions.hpp"
#include "audit.hpp"
#include "daemon_access_fixture.hpp"
#include "daemon_process.hpp"
#include "operations.hpp"
#include "repository_dump.hpp"

namespace qoraccess {
namespace {

using qormgr::AuditTrail;

using qormgr::AuditEntry;

using namespace std::chrono_literals;
using testing::kCallers;
using testing::operations;

TEST_F(DaemonAccessTest, EachAccountMayDoWhatThePolicyGivesItAndNothingElse) {
  for (const auto &caller : kCallers) {
    start(testing::kPolicy);  // a fresh repository for every account
    for (const auto &operation : operations()) {
      SCOPED_TRACE(std::string(caller.what) + ": " + operation.name);
      // Taken anew for each operation, because earlier operations of the same account may have
      // changed the repository and added entries.
      auto before = testing::dump(daemon->repository);
      auto audited = audit().size();
      auto answer = as(caller.who, operation.name);
      // Operations on the manager depend on what the account reads outside network/web; the others
      // depend on its right on network/web.
      bool allowed =
          operation.on_manager ? caller.reads_elsewhere : caller.on_web.has(operation.right);
      // The client looks up its handles before the call, so without the read right it stops there.
      // "anyone else" has no rights on network/web and ends here for each operation that is not on
      // the manager.
      if (!operation.on_manager && !caller.on_web.has(Right::Read)) {
        // What it may not read it cannot even find.
        EXPECT_EQ(answer.stage, "lookup");
        EXPECT_EQ(answer.status, ZCE_SERVER_PRIV);
      } else if (allowed) {
        EXPECT_EQ(answer.stage, "call");
        EXPECT_EQ(answer.status, ZCE_OK) << answer.message;
        // An empty audited_as means there is no entry to look for; otherwise exactly one must be
        // added.
        if (*operation.audited_as) {
          auto entries = audit();
          ASSERT_EQ(entries.size(), audited + 1);
          EXPECT_EQ(entries.back().uid, caller.who.uid);
          EXPECT_EQ(entries.back().operation, operation.audited_as);
        }
        // An allowed operation may change the repository, so it skips the comparison at the end of
        // the loop.
        continue;
      } else if (*operation.denied_target) {
        // Operations with a denied_target report a refusal in an error record with code and
        // target; the rest return only the bare status ZCE_SERVER_PRIV.
        EXPECT_EQ(answer.status, ZCE_SERVER_OBJECT);
        EXPECT_EQ(answer.code, SEC_DENIED);
        EXPECT_EQ(answer.target, testing::target_named(operation.denied_target));
        // The message must name the account and the missing right, as in "uid 61741 lacks the
        // modify right".
        EXPECT_NE(answer.message.find("uid " + std::to_string(caller.who.uid) + " lacks the " +
                                      std::string(right_name(operation.right)) + " right"),
                  std::string::npos)
            << answer.message;
      } else {
        EXPECT_EQ(answer.status, ZCE_SERVER_PRIV);
      }
      EXPECT_EQ(testing::dump(daemon->repository), before) << "a refusal changed the repository";
    }
  }
}

// An import needs the modify right on every service it names, checked
// before anything is written: one missing right refuses it whole.
TEST_F(DaemonAccessTest, AnImportNeedsTheModifyRightOnEveryServiceItNames) {
  start(testing::kPolicy);  // uid 61742 may modify network/* only
  constexpr unsigned kNetworkModifier = 61742;
  // Set up before the first import, so that an announcement made by the refused one would be seen
  // as well.
  qortest::Additions additions(daemon->address());
  ASSERT_EQ(additions.status, ZCE_OK);
  const auto before = testing::dump(daemon->repository);
  const auto both = dir.file("both.toml");
  // The permitted service comes first. If rights were checked while writing, network/cache would
  // already be stored when application/cache is refused.
  std::ofstream(both) << "bundle = 'x'\n[[service]]\nname = 'network/cache'\n"
                         "[[service]]\nname = 'application/cache'\n";
  auto refused = qortest::run({QORD_PATH, "import", both, "--connect", daemon->address()}, {}, 20,
                              kNetworkModifier);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("uid 61742 lacks the modify right on qor:/application/cache (import "
                             "refused) [DENIED, target NONE, qor:/application/cache]"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(testing::dump(daemon->repository), before) << "a refused import changed something";

  // Who may modify no service at all is refused before the manifest is
  // read: a broken one says so, not where it is broken.
  const auto broken = dir.file("broken.toml");
  // The missing value is on the third line, which is the position the modifier's error must show
  // below.
  std::ofstream(broken) << "bundle = 'x'\n[[service]]\nname = \n";
  constexpr unsigned kReader = 61744;
  auto unparsed =
      qortest::run({QORD_PATH, "import", broken, "--connect", daemon->address()}, {}, 20, kReader);
  EXPECT_EQ(unparsed.status, 1) << unparsed.err;
  EXPECT_NE(unparsed.err.find("uid 61744 lacks the modify right on any service (import refused)"),
            std::string::npos)
      << unparsed.err;
  auto parsed = qortest::run({QORD_PATH, "import", broken, "--connect", daemon->address()}, {}, 20,
                             kNetworkModifier);
  EXPECT_NE(parsed.err.find("broken.toml:3:"), std::string::npos)
      << "one who may modify something learns where the manifest is broken: " << parsed.err;

  const auto network = dir.file("network.toml");
  std::ofstream(network) << "bundle = 'x'\n[[service]]\nname = 'network/cache'\n";
  auto imported = qortest::run({QORD_PATH, "import", network, "--connect", daemon->address()}, {},
                               20, kNetworkModifier);
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_TRUE(additions.wait_for({"qor:/network/cache"}));
  // The list must match exactly: it has one name although network/cache was also in the refused
  // import.
  EXPECT_EQ(additions.seen(), std::vector<std::string>{"qor:/network/cache"})
      << "the refused import announced something";
  auto entries = audit();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().uid, kNetworkModifier);
  EXPECT_EQ(entries.back().operation, "import");
  EXPECT_EQ(entries.back().object.fmri(), "qor:/network/cache");
}

// An export holds what the caller may read and nothing else, as listings do.
TEST_F(DaemonAccessTest, AnExportLeavesOutWhatTheCallerMayNotRead) {
  start(testing::kPolicy);
  auto export_as = [&](unsigned uid) {
    auto result =
        qortest::run({QORADM_PATH, "--connect", daemon->address(), "export"}, {}, 20, uid);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };
  // Reading is open by default, so network/ssh appears for an account without grants. The policy
  // denies everyone read on network/web and application/database, which must both be missing.
  auto anyone = export_as(61744);
  EXPECT_NE(anyone.find("name = 'network/ssh'"), std::string::npos) << anyone;
  EXPECT_EQ(anyone.find("name = 'network/web'"), std::string::npos) << "hidden from everyone";
  EXPECT_EQ(anyone.find("name = 'application/database'"), std::string::npos) << "hidden";
  // The grant to 61743 by uid prevails over the denial to everyone on network/web. It does not
  // cover application/database, so that stays hidden.
  auto owner = export_as(61743);
  EXPECT_NE(owner.find("name = 'network/web'"), std::string::npos) << "its owner reads it";
  EXPECT_EQ(owner.find("name = 'application/database'"), std::string::npos);
  // 61745 is denied read on every service, so nothing is left to export and the command fails
  // instead of printing an empty result.
  auto nobody =
      qortest::run({QORADM_PATH, "--connect", daemon->address(), "export"}, {}, 20, 61745);
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.err.find("no service matches"), std::string::npos) << nobody.err;
}

// A readable dependent names a service the caller may not read: deps and
// explain neither call it missing (that would be false) nor say it is there
// (that is not the caller's to know).
TEST_F(DaemonAccessTest, DepsAndExplainTellNothingOfWhatTheCallerMayNotRead) {
  start(testing::kPolicy);
  auto qoradm = [&](std::vector<std::string> args, unsigned uid) {
    args.insert(args.begin(), {QORADM_PATH, "--connect", daemon->address()});
    return qortest::run(args, {}, 20, uid);
  };
  ASSERT_EQ(qoradm({"disable", "--force", "application/database:main"}, 0).status, 0);
  auto deps = qoradm({"deps", "application/backup:nightly"}, 61744);
  EXPECT_EQ(deps.status, 0) << deps.err;
  auto explain = qoradm({"explain", "application/backup:nightly"}, 61744);
  EXPECT_EQ(explain.status, 0) << explain.err;
  for (const auto *out : {&deps.out, &explain.out}) {
    EXPECT_NE(out->find("qor:/application/database:main"), std::string::npos) << *out;
    EXPECT_EQ(out->find("absent"), std::string::npos) << *out;
    EXPECT_EQ(out->find("does not exist"), std::string::npos) << *out;
    EXPECT_EQ(out->find("DISABLED"), std::string::npos) << *out;
  }
  EXPECT_NE(explain.out.find("not found, or not readable by you"), std::string::npos)
      << explain.out;
}

TEST_F(DaemonAccessTest, AClientThatClaimsToBeRootGetsNothing) {
  // A policy of comments alone leaves the defaults in force, so the lookup succeeds and the
  // refusal comes from the write.
  start("# everyone reads; nobody else changes anything\n");
  auto before = testing::dump(daemon->repository);
  auto answer = as(testing::account(61744), "write a property", true);
  // The client has already dropped its ids when it sends the forged credentials, and the kernel
  // lets only a privileged process claim another uid.
  EXPECT_EQ(answer.forged_errno, EPERM) << "the kernel let the forged credentials through";
  // The real connection follows with USER and LOGNAME set to root, and must still be judged as uid
  // 61744.
  EXPECT_EQ(answer.status, ZCE_SERVER_OBJECT);
  EXPECT_EQ(answer.code, SEC_DENIED);
  EXPECT_EQ(testing::dump(daemon->repository), before);
}

TEST_F(DaemonAccessTest, APolicyThatDoesNotParseStopsTheStart) {
  // The unknown right is on the fifth line, counting the blank one, hence the ":5:" expected in
  // the log.
  write_policy("audit_limit = 10\n\n[[grant]]\nusers = [\"alice\"]\nrights = [\"rule\"]\n");
  // Built directly, as start() would fail the test when the daemon does not answer.
  qortest::DaemonProcess failed(dir, std::string(),
                                std::vector<std::string>{"--policy", dir.file("policy.toml")});
  auto result = failed.stop();
  EXPECT_NE(result.status, 0);
  EXPECT_NE(failed.log_text().find(dir.file("policy.toml") + ":5: unknown right \"rule\""),
            std::string::npos)
      << failed.log_text();
}

TEST_F(DaemonAccessTest, SighupReloadsThePolicyAndABadOneKeepsTheOld) {
  const char *operators = "[[grant]]\nusers = [61744]\nrights = [\"operate\"]\n";
  start(operators);
  auto who = testing::account(61744);
  EXPECT_EQ(as(who, "restart").status, ZCE_OK);

  // The list lacks its closing bracket, so this file does not parse.
  write_policy("[[grant]]\nusers = [61744]\nrights = [\"operate\"\n");
  ::kill(daemon->pid(), SIGHUP);
  // Waiting for the log line matters: a restart sent earlier could be answered before the reload
  // was even tried and would prove nothing.
  EXPECT_TRUE(log_says("policy not reloaded, the one in force stays")) << daemon->log_text();
  EXPECT_EQ(as(who, "restart").status, ZCE_OK) << "a bad policy replaced the one in force";

  // This one parses but grants nothing, so it does take effect and 61744 loses the operate right.
  write_policy("# nobody operates\n");
  ::kill(daemon->pid(), SIGHUP);
  EXPECT_TRUE(log_says("policy.toml reloaded")) << daemon->log_text();
  auto refused = as(who, "restart");
  // Reading stays open, so the lookups still succeed and the refusal arrives as an error record
  // from the call.
  EXPECT_EQ(refused.status, ZCE_SERVER_OBJECT);
  EXPECT_EQ(refused.code, SEC_DENIED);
  EXPECT_TRUE(daemon->running());
}

// Clients keep coming while the policy is replaced, and replaced by ones
// that do not parse: every answer is an allowed or a refused restart, by one
// policy or the other, and the daemon stays up.
TEST_F(DaemonAccessTest, ReloadsUnderLoadAnswerEveryRequestByOnePolicy) {
  const std::string grant = "[[grant]]\nusers = [61744]\nrights = [\"operate\"]\n";
  start(grant);
  auto who = testing::account(61744);
  std::atomic<bool> stop{false};
  std::atomic<int> allowed{0}, refused{0}, odd{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t)
    clients.emplace_back([&] {
      // Three clients with at most eight restarts each; the flag ends them early once the reloads
      // are over.
      for (int round = 0; round < 8 && !stop; ++round) {
        auto answer = as(who, "restart");
        if (answer.status == ZCE_OK)
          ++allowed;
        else if (answer.status == ZCE_SERVER_OBJECT && answer.code == SEC_DENIED)
          ++refused;
        else
          ++odd;
      }
    });
  // Used in turn: one that refuses the restart, one that allows it and one that does not parse,
  // which must leave the grant before it in force. Twelve rounds use each four times.
  const std::string policies[] = {"# nobody operates\n", grant, "[[grant]]\nrights = [\n"};
  for (int round = 0; round < 12; ++round) {
    write_policy(policies[round % 3]);
    ::kill(daemon->pid(), SIGHUP);
    std::this_thread::sleep_for(20ms);
  }
  stop = true;
  for (auto &client : clients) client.join();
  // Anything but success or SEC_DENIED counts as odd, including a failed lookup. The next check
  // makes sure that some answers came at all.
  EXPECT_EQ(odd, 0);
  EXPECT_GT(allowed + refused, 0);
  EXPECT_TRUE(daemon->running());
}

TEST_F(DaemonAccessTest, TheSystemSocketIsWorldConnectable) {
  start("");
  struct stat st {};
  ASSERT_EQ(::stat(daemon->socket.c_str(), &st), 0);
  // On Linux, connecting to a Unix socket needs write permission on it, so each class of user must
  // have it.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(as(testing::account(61744), "read the state").status, ZCE_OK);
}

// A user's own daemon: its socket directory is the user's alone, so other
// accounts cannot even connect.
TEST_F(DaemonAccessTest, APerUserDaemonIsReachableByItsUserAlone) {
  constexpr uid_t kOwner = 61750;
  if (!std::filesystem::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "no /usr/bin/setpriv (util-linux) to start qord as another account";
  auto runtime = dir.path() / "run";
  auto state = dir.path() / "state";
  for (const auto &path : {runtime, state}) {
    std::filesystem::create_directory(path);
    ASSERT_EQ(::chown(path.c_str(), kOwner, kOwner), 0);
    std::filesystem::permissions(path, std::filesystem::perms(0700));
  }
  // What the account runs must be within its reach (a copy, when the checkout is private).
  const std::string qord = qortest::reachable(QORD_PATH);
  ASSERT_FALSE(qord.empty()) << "no copy of qord the account can run";
  auto child = qortest::spawn(
      {"/usr/bin/setpriv", "--reuid", std::to_string(kOwner), "--regid", std::to_string(kOwner),
       "--clear-groups", qord, "--repository", (state / "repository.db").string()},
      {{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", state.string()}});
  auto socket = (runtime / "qor" / "qord.sock").string();
  // Listening, so its mode is set (the socket file appears before that).
  for (int k = 0; k < 1000 && !qortest::answers(socket); ++k) std::this_thread::sleep_for(10ms);
  struct stat directory {
  }, file{};
  EXPECT_EQ(::stat((runtime / "qor").c_str(), &directory), 0);
  EXPECT_EQ(::stat(socket.c_str(), &file), 0);
  EXPECT_EQ(directory.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);

  auto as_account = [&](uid_t uid) {
    return qortest::run({QORACCESS_AS_USER, "unix:" + socket, std::to_string(uid),
                         std::to_string(uid), "-", "read the state"},
                        {}, 20);
  };
  auto owner = as_account(kOwner);
  EXPECT_EQ(owner.status, 0) << owner.err;
  EXPECT_EQ(owner.out.rfind("call 0 ", 0), 0u) << owner.out;
  auto other = as_account(kOwner + 1);
  EXPECT_EQ(other.status, 3) << "another account connected: " << other.out;
  ::kill(child.pid, SIGTERM);
  auto stopped = qortest::finish(child, 10);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

}  // namespace
}  // namespace qoraccess
