// Settling what one instance's change reaches: dependents found after an
// import or another process added them, and instances that run processes
// up only once their processes are reported.
#include <gtest/gtest.h>

#include <string>

#include "manifest.hpp"
#include "repository.hpp"
#include "temp_dir.hpp"

namespace qormgr {
namespace {

// These tests follow a state change from one instance to those that depend on it. Each opens a
// repository seeded with base:default, and most import services made by dependent() that require
// it or each other, then change a state and read the others' status. Whether an instance with an
// exec property comes up by itself depends on expect_processes(): after that call it waits for
// set_process_state().
const char *const kBase = R"(
bundle = "test"

[[service]]
name = "base"
[[service.instance]]
name = "default"
enabled = true
)";

// A service whose one instance requires `target`, and runs `exec` if given.
std::string dependent(const std::string &name, const std::string &target,
                      const std::string &exec = "") {
  // Order matters in this text: each [[service.…]] table attaches to the last [[service]] before
  // it, so the pieces must stay behind the service's name.
  std::string text = "bundle = \"test\"\n[[service]]\nname = \"" + name +
                     "\"\n[[service.dependency]]\nname = \"needs\"\ngrouping = \"require_all\"\n"
                     "restart_on = \"none\"\ntargets = [\"" +
                     target + "\"]\n";
  // A run group with an exec value is what makes the instance count as one that runs a process.
  if (!exec.empty())
    text +=
        "[[service.pg]]\nname = \"run\"\n[[service.pg.property]]\nname = \"exec\"\n"
        "type = \"astring\"\nvalues = [\"" +
        exec + "\"]\n";
  return text + "[[service.instance]]\nname = \"default\"\nenabled = true\n";
}

class Settling : public testing::Test {
 protected:
  std::unique_ptr<Repository> open() {
    return std::make_unique<Repository>(dir.file("repo.db"), kBase, "test");
  }
  static void import(Repository &repo, const std::string &text) {
    repo.import_manifest(parse_manifest(text, "test"));
  }
  qortest::TempDir dir;
  EntityKey base{"base", "default"};
};

TEST_F(Settling, DependentsAddedByAnImportOrAnotherProcessFollowTheirTarget) {
  auto repo = open();
  repo->act(base, Action::Disable);  // what depends on what is known from here
  import(*repo, dependent("by_service", "qor:/base"));
  import(*repo, dependent("chained", "qor:/by_service:default"));
  // This builds a chain: chained requires by_service, which requires base. The first link names
  // the service base and not its instance, so both forms of target are followed.
  const EntityKey by_service{"by_service", "default"}, chained{"chained", "default"},
      elsewhere{"elsewhere", "default"};
  repo->act(base, Action::Enable);
  EXPECT_EQ(repo->status(by_service).state, State::Online);
  EXPECT_EQ(repo->status(chained).state, State::Online);
  repo->act(by_service, Action::Disable);
  // Only the middle of the chain is disabled, so chained goes down while base stays up.
  EXPECT_EQ(repo->status(chained).state, State::Offline);

  // A second repository on the same file plays the other process. The first one has already worked
  // out its dependents and must notice the new one.
  auto other = open();
  import(*other, dependent("elsewhere", "qor:/base:default"));
  EXPECT_EQ(repo->status(elsewhere).state, State::Online);
  repo->act(base, Action::Disable);
  EXPECT_EQ(repo->status(elsewhere).state, State::Offline);
}

TEST_F(Settling, WhatRunsAProcessIsOnlineOnceItIsReportedWithItsUnit) {
  auto repo = open();
  // Has to come before the imports, or the daemon would be modelled online as soon as its
  // dependency is met.
  repo->expect_processes();
  EXPECT_EQ(repo->status(base).state, State::Online);  // runs nothing: as modelled
  auto start = repo->last_journal_seq();
  import(*repo, dependent("daemon", "qor:/base:default", "/bin/sleep 100"));
  import(*repo, dependent("client", "qor:/daemon:default"));
  const EntityKey daemon{"daemon", "default"}, client{"client", "default"};
  auto status = repo->status(daemon);
  EXPECT_EQ(status.state, State::Offline);
  // An instance waiting for its process has the same aux value as one waiting for a dependency;
  // the journal's reason, "starting", tells them apart.
  EXPECT_EQ(status.aux, "dependencies_unsatisfied");
  EXPECT_EQ(repo->status(client).state, State::Offline);

  // The report supplies the state, the reason that is journalled and the number that becomes the
  // contract. It also lets client, which was waiting for daemon, come up.
  repo->set_process_state(daemon, Repository::ProcessState{State::Online, "started", 4242});
  status = repo->status(daemon);
  EXPECT_EQ(status.state, State::Online);
  EXPECT_EQ(status.contract, 4242);
  EXPECT_EQ(repo->status(client).state, State::Online);
  std::vector<std::string> seen;
  // The imports can journal entries of other kinds, so the comparison is limited to state changes.
  for (const auto &entry : repo->journal_after(start))
    if (entry.kind == "statechange")
      seen.push_back(entry.entity.fmri() + " " + std::string(state_name(entry.state)) + " " +
                     entry.reason);
  EXPECT_EQ(seen, (std::vector<std::string>{"qor:/daemon:default OFFLINE starting",
                                            "qor:/client:default OFFLINE dependencies unsatisfied",
                                            "qor:/daemon:default ONLINE started",
                                            "qor:/client:default ONLINE dependencies satisfied"}));
}

TEST_F(Settling, AnInstanceUpBeforeItsProcessWasReportedTakesTheUnitAsItsContract) {
  auto repo = open();  // up on its dependencies alone, as if it ran nothing
  // Base is already online, so the report changes no state, but the contract must still become 77.
  repo->set_process_state(base, Repository::ProcessState{State::Online, "running", 77});
  auto status = repo->status(base);
  EXPECT_EQ(status.state, State::Online);
  EXPECT_EQ(status.contract, 77);
}

TEST_F(Settling, WithoutSupervisionWhatWouldRunIsModelledOnline) {
  auto repo = open();
  import(*repo, dependent("daemon", "qor:/base:default", "/bin/sleep 100"));
  // The exec value is the same as in the supervised test; without expect_processes() a met
  // dependency is enough.
  EXPECT_EQ(repo->status({"daemon", "default"}).state, State::Online);
}

}  // namespace
}  // namespace qormgr
