// The manager driven in this process through the client library
// over loopback connections: several clients at once, the events against the
// state they announce, two managers on one repository file, and well-typed
// but hostile requests that must be refused without harm.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "wire_support.hpp"

namespace {

using namespace qorwire;

// ---- several clients at once ------------------------------------------------

// Each toggler owns an instance nothing depends on, so every one of its
// actions changes exactly that instance's state once.
struct Toggled {
  // Written without the "qor:/" scheme, the form open_entity takes; the final check in
  // parallel_clients puts the scheme back to match event names.
  const char *name;
  // Has to agree with the state the fixture starts the instance in: the toggler picks its first
  // call from it, and the event check derives the whole expected sequence from it.
  bool starts_enabled;
};
constexpr Toggled kToggled[] = {{"network/web:staging", false},
                                {"network/ntp:default", false},
                                {"network/ssh:default", true},
                                {"application/backup:nightly", true}};
// A toggler acts 2 * kRounds = 16 times, an even number, so it leaves its instance as it found it.
// With four togglers that makes 64 state events in all.
constexpr int kRounds = 8;

// Clients on threads of their own toggle instances and write properties
// while others read: each sees what it did, and every change is announced.
void parallel_clients(std::unique_ptr<qormgr::Manager> &manager) {
  // The subscription is in place before any thread starts, so no change can precede it. It is also
  // declared after the connection and the log it uses, and is therefore destroyed before them.
  Connection watcher(*manager);
  EventLog log;
  Subscription subscription(watcher.conn, log);

  std::atomic<int> failures{0};
  // One slot per thread, sized up front so that no thread resizes the vector: 0 to 3 for the
  // togglers, 4 for the property writer, 5 to 7 for the readers. Distinct elements need no lock;
  // the slots are read only after the joins.
  std::vector<std::string> problems(std::size(kToggled) + 4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < std::size(kToggled); ++t) {
    // The index is captured by value because the loop moves on while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined before this function
    // returns.
    threads.emplace_back([&, t] {
      Connection client(*manager);
      Handle handle;
      open_entity(client.conn, kToggled[t].name, handle);
      bool enabled = kToggled[t].starts_enabled;
      for (int round = 0; round < 2 * kRounds; ++round) {
        Error error;
        auto status = enabled ? qor_Instance_disable(handle, B_FALSE, error.out())
                              : qor_Instance_enable(handle, B_FALSE, error.out());
        enabled = !enabled;
        // Read straight after the call, without waiting for an event: once enable or disable
        // returns, the new state must already be visible to the same client, with no transition
        // pending in next_state.
        auto state = ex_state(handle);
        auto wanted = enabled ? SQORS_ONLINE : SQORS_DISABLED;
        if (status != ZCE_OK || !state || state->state != wanted ||
            state->next_state != SQORS_NONE) {
          // The slot is filled before the thread ends, so the message printed after the joins
          // names the instance and round that went wrong.
          problems[t] = std::string(kToggled[t].name) + " round " + std::to_string(round);
          ++failures;
          return;
        }
      }
    });
  }
  // A property writer that reads back what it wrote while others write too.
  threads.emplace_back([&] {
    Connection client(*manager);
    Handle web;
    open_entity(client.conn, "network/web", web);
    for (int round = 0; round < kRounds; ++round) {
      // Ports run from 8000 to 8007, a new value each round, so a stale read cannot pass for the
      // current one. No other thread writes httpd/port, which is why the value read back must
      // match exactly.
      auto port = std::to_string(8000 + round);
      const char *values[] = {port.c_str()};
      Error error;
      // The read back is evaluated only if the write succeeded; either failure ends this thread
      // with the round noted in slot 4.
      if (qor_Entity_writeProperty(web, "httpd/port", SPT_COUNT, values, 1, error.out()) !=
              ZCE_OK ||
          values_of(web, "httpd/port") != std::vector<std::string>{port}) {
        problems[std::size(kToggled)] = "httpd/port round " + std::to_string(round);
        ++failures;
        return;
      }
    }
  });
  // Readers of the master's lists, of properties and of logs.
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      Connection client(*manager);
      Handle master, web, database;
      // A failing ASSERT returns from this lambda only, so it ends one reader thread and marks the
      // test as failed while the other threads carry on to their joins.
      ASSERT_EQ(qor_Master__zav_lookup(client.conn, B_FALSE, &master.handle, 0), ZCE_OK);
      open_entity(client.conn, "network/web", web);
      open_entity(client.conn, "application/database:main", database);
      for (int round = 0; round < 2 * kRounds; ++round) {
        // The results are reset each round. The checks below stop at the first failure, and the
        // release calls then receive null and 0 for whatever was not fetched.
        qor_StructInstance_t *instances = nullptr;
        int instance_count = 0;
        qor_Property_t *props = nullptr;
        int prop_count = 0;
        qor_LogInfo_t *log_info = nullptr;
        Error e1, e2, e3;
        // The togglers change states but neither add nor remove instances, so the count must stay
        // 14 at every moment. The order matters as well: log_info is dereferenced only after its
        // call has succeeded, and then at most the 64 bytes asked for may come back.
        bool ok =
            qor_Master_get_instances(master, &instances, &instance_count, e1.out()) == ZCE_OK &&
            instance_count == 14 &&
            qor_Entity_readProperties(web, nullptr, 0, &props, &prop_count, e2.out()) == ZCE_OK &&
            prop_count > 0 &&
            qor_Instance_getLogInfo(database, 64, &log_info, e3.out()) == ZCE_OK &&
            log_info->sli_contents && log_info->sli_contents->zco_size <= 64;
        // Released before the outcome is looked at, so the early return of a failed round leaks
        // nothing.
        qor_StructInstance_array_free(instances, instance_count);
        qor_Property_array_free(props, prop_count);
        qor_LogInfo_free(log_info);
        if (!ok) {
          // Readers 0, 1 and 2 land in slots 5, 6 and 7, after the togglers and the property
          // writer.
          problems[std::size(kToggled) + 1 + static_cast<std::size_t>(r)] =
              "reader round " + std::to_string(round);
          ++failures;
          return;
        }
      }
    });
  }
  // The joins must come before the ASSERT below: it returns on failure, and destroying a thread
  // that is still joinable terminates the process. They also make the plain strings in problems
  // readable here.
  for (auto &thread : threads) thread.join();
  ASSERT_EQ(failures.load(), 0) << testing::PrintToString(problems);

  // Every action of every toggler shows up once, in the order it was made.
  auto all_arrived = [](const std::vector<StateEvent> &events, const std::vector<std::string> &) {
    // 4 * 2 * 8 = 64 events. The comparison is "at least", so that a surplus does not make the
    // wait time out; the exact count is checked afterwards.
    return events.size() >= std::size(kToggled) * 2 * kRounds;
  };
  // The threads being done does not mean their events have reached the watcher, so the log is
  // given time to fill up.
  ASSERT_TRUE(log.wait_until(all_arrived)) << log.events().size() << " events";
  std::this_thread::sleep_for(50ms);  // anything beyond the expected would show now
  auto events = log.events();
  // The exact count catches a change announced twice, which the wait above would let through.
  ASSERT_EQ(events.size(), std::size(kToggled) * 2 * kRounds);
  for (const auto &toggled : kToggled) {
    SCOPED_TRACE(toggled.name);
    bool enabled = toggled.starts_enabled;
    int seen = 0;
    for (const auto &event : events) {
      // Events of different instances may interleave in any way, so the order is checked one
      // instance at a time by skipping the others.
      if (event.fmri != std::string("qor:/") + toggled.name) continue;
      enabled = !enabled;
      // The expected state flips with each event. For network/web:staging, which starts disabled,
      // event 0 must be online, event 1 disabled, and so on up to event 15.
      EXPECT_EQ(event.state, enabled ? SQORS_ONLINE : SQORS_DISABLED) << "event " << seen;
      ++seen;
    }
    EXPECT_EQ(seen, 2 * kRounds);
  }
}

TEST_F(ManagerWire, ParallelClientsKeepStateConsistentAndEveryChangeIsAnnounced) {
  // An ASSERT that fails in the helper returns from the helper only, not from this test, so
  // anything added after this call would still run.
  parallel_clients(manager);
}

// The same where reads answer from the model without any lock (qord).
TEST_F(ManagerWire, ParallelClientsOfTheRepositorysSoleOwnerKeepStateConsistent) {
  // Set before the first client connects, so that the whole run takes place in this mode.
  manager->set_sole_owner();
  parallel_clients(manager);
}

// ---- events against the state they announce ---------------------------------

TEST_F(ManagerWire, StateChangesCascadeAndEachEventMatchesTheStateReadAfterwards) {
  Connection client(*manager);
  EventLog log;
  Subscription subscription(client.conn, log);
  Handle physical, cron;
  open_entity(client.conn, "network/physical:default", physical);
  open_entity(client.conn, "system/cron:default", cron);
  // Baseline for the last check: cron has to come through both steps with the same state and the
  // same state time.
  auto cron_before = ex_state(cron);
  ASSERT_TRUE(cron_before);

  // The instances expected to follow network/physical:default down and up again. An instance
  // missing here, or one too many, breaks the event counts below.
  const std::vector<std::string> dependents = {
      "qor:/network/dns/client:default", "qor:/network/ssh:default", "qor:/network/web:default"};
  struct Step {
    bool enable;
    // The state expected of the instance acted upon, and the one expected of each of its
    // dependents. On disable they differ: the instance is disabled, while its dependents stay
    // enabled but go offline.
    qor_QORState_t own, dependent;
  };
  // Running total over both steps, since the log is never emptied: 4 after the disable, 8 after
  // the enable.
  std::size_t expected = 0;
  for (auto step :
       {Step{false, SQORS_DISABLED, SQORS_OFFLINE}, Step{true, SQORS_ONLINE, SQORS_ONLINE}}) {
    SCOPED_TRACE(step.enable ? "enable" : "disable");
    Error error;
    ASSERT_EQ(step.enable ? qor_Instance_enable(physical, B_FALSE, error.out())
                          : qor_Instance_disable(physical, B_FALSE, error.out()),
              ZCE_OK);
    expected += 1 + dependents.size();
    ASSERT_TRUE(log.wait_until(
        [&](const auto &events, const auto &) { return events.size() >= expected; }));
    auto events = log.events();
    ASSERT_EQ(events.size(), expected);
    // The instance's own event has to come first in its step: index 4 - 1 - 3 = 0 for the disable,
    // 8 - 1 - 3 = 4 for the enable. Its dependents fill the three places after it.
    EXPECT_EQ(events[expected - 1 - dependents.size()].fmri, "qor:/network/physical:default");
    EXPECT_EQ(events[expected - 1 - dependents.size()].state, step.own);
    for (std::size_t k = expected - dependents.size(); k < expected; ++k) {
      SCOPED_TRACE(events[k].fmri);
      // The dependents may be announced in any order, so the name is looked up in the list rather
      // than compared by position.
      EXPECT_NE(std::find(dependents.begin(), dependents.end(), events[k].fmri), dependents.end());
      EXPECT_EQ(events[k].state, step.dependent);
    }
    // What each event announced is what the instance reports now.
    for (std::size_t k = expected - 1 - dependents.size(); k < expected; ++k) {
      SCOPED_TRACE(events[k].fmri);
      Handle handle;
      // Dropping the five characters of "qor:/" gives the name in the form open_entity takes.
      open_entity(client.conn, events[k].fmri.substr(5), handle);
      auto now = ex_state(handle);
      ASSERT_TRUE(now);
      EXPECT_EQ(now->state, events[k].state);
      EXPECT_EQ(now->next_state, SQORS_NONE);
      EXPECT_EQ(now->aux, events[k].aux);
      // The event must carry the very time stored with the state, not a time of its own taken when
      // it was sent.
      EXPECT_TRUE(same_time(now->stime, events[k].state_time));
    }
  }
  // An instance the changes did not touch keeps its state time.
  auto cron_after = ex_state(cron);
  ASSERT_TRUE(cron_after);
  EXPECT_EQ(cron_after->state, cron_before->state);
  EXPECT_TRUE(same_time(cron_after->stime, cron_before->stime));
}

TEST_F(ManagerWire, MaintenanceIsAnnouncedWithItsAuxiliaryStateAndClearedBackOnline) {
  Connection client(*manager);
  EventLog log;
  Subscription subscription(client.conn, log);
  Handle web;
  open_entity(client.conn, "network/web:default", web);
  Error error;
  ASSERT_EQ(qor_Instance_maintain(web, B_TRUE, B_FALSE, error.out()), ZCE_OK);
  auto maintained = ex_state(web);
  ASSERT_TRUE(maintained);
  EXPECT_EQ(maintained->state, SQORS_MAINT);
  EXPECT_FALSE(maintained->aux.empty()) << "maintenance says why";
  // The state can be read as soon as the call returns, but the event travels separately and has to
  // be waited for before front() may be used.
  ASSERT_TRUE(log.wait_until([](const auto &events, const auto &) { return !events.empty(); }));
  EXPECT_EQ(log.events().front().state, SQORS_MAINT);
  EXPECT_EQ(log.events().front().aux, maintained->aux);

  // Enabling does not lift maintenance; clearing does.
  ASSERT_EQ(qor_Instance_enable(web, B_FALSE, error.out()), ZCE_OK);
  // The enable call itself reports success; only the state shows that maintenance still holds.
  EXPECT_EQ(ex_state(web)->state, SQORS_MAINT);
  ASSERT_EQ(qor_Instance_clear(web, error.out()), ZCE_OK);
  EXPECT_EQ(ex_state(web)->state, SQORS_ONLINE);
}

// ---- two managers on one repository file (as two processes would be) --------

TEST_F(ManagerWire, FollowingManagerAnnouncesWhatAnotherManagerChanged) {
  // Following is switched on before the second manager exists, so everything that manager does
  // falls within the time it is being watched.
  manager->follow_other_processes(20ms);
  Connection watcher(*manager);
  EventLog log;
  Subscription subscription(watcher.conn, log);

  // The client below talks only to this second manager, while the watcher stays connected to the
  // first. Whatever reaches the log must therefore have come by way of the shared repository.
  auto other = open_manager();
  {
    Connection client(*other);
    Handle staging;
    open_entity(client.conn, "network/web:staging", staging);
    Error error;
    ASSERT_EQ(qor_Instance_enable(staging, B_FALSE, error.out()), ZCE_OK);
    // The instance has to be disabled again before the deletion, because deleting an online one is
    // refused with SEC_BADSTATE, as the case delete_while_online shows.
    ASSERT_EQ(qor_Instance_disable(staging, B_FALSE, error.out()), ZCE_OK);
    ASSERT_EQ(qor_Entity_delete(staging, error.out()), ZCE_OK);
  }
  // Removals are logged apart from state events, so the wait needs both conditions: the two
  // changes of state and the deletion.
  ASSERT_TRUE(log.wait_until([](const auto &events, const auto &removals) {
    return events.size() >= 2 && !removals.empty();
  }));
  auto events = log.events();
  // Exactly two: the short online phase must not be skipped although the instance is already gone,
  // and the deletion must not appear as a third state event.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].fmri, "qor:/network/web:staging");
  EXPECT_EQ(events[0].state, SQORS_ONLINE);
  EXPECT_EQ(events[1].state, SQORS_DISABLED);

  // The follower withdrew the deleted instance: its name no longer resolves here.
  Handle gone;
  EXPECT_EQ(qor_Instance__zav_lookup(watcher.conn, B_FALSE, &gone.handle, 2, "service",
                                     "network/web", "instance", "staging"),
            ZCE_SERVER_NOTFOUND);
}

TEST_F(ManagerWire, HandleToADeletedInstanceIsRefusedNotServed) {
  Connection client(*manager);
  Handle staging, again;
  open_entity(client.conn, "network/web:staging", staging);
  // A second handle to the same instance, opened while it still exists. The deletion goes through
  // the first one, which leaves this one pointing at something that is gone.
  open_entity(client.conn, "network/web:staging", again);
  Error error;
  ASSERT_EQ(qor_Entity_delete(staging, error.out()), ZCE_OK);
  qor_QORState_t state = SQORS_NONE;
  EXPECT_EQ(qor_Instance_get_state(again, &state, error.out()), ZCE_SERVER_NOTFOUND);
  EXPECT_EQ(qor_Instance_enable(again, B_FALSE, error.out()), ZCE_SERVER_NOTFOUND);
  // Deleting it a second time is refused as well, and the rest stays served.
  EXPECT_NE(qor_Entity_delete(again, error.out()), ZCE_OK);
  Handle web;
  open_entity(client.conn, "network/web", web);
  char **names = nullptr;
  int count = 0;
  ASSERT_EQ(qor_Service_get_instances(web, &names, &count, error.out()), ZCE_OK);
  // Of the service's instances only default is left, which shows that the deletion took staging
  // and nothing else.
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(names[0], "default");
  string_array_free(names, count);
}

// ---- property groups across the layers -----------------------------------------

std::vector<std::string> property_names(zc_instance_t *handle, const char *pg) {
  qor_Property_t *props = nullptr;
  int count = 0;
  Error error;
  const char *groups[] = {pg};
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a failure
  // the test goes on, marked as failed.
  EXPECT_EQ(qor_Entity_readProperties(handle, groups, 1, &props, &count, error.out()), ZCE_OK);
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) out.push_back(text_of(props[k].sp_name));
  qor_Property_array_free(props, count);
  return out;
}

TEST_F(ManagerWire, GroupRecreatedAfterDeletionStartsEmptyUntilReverted) {
  Connection client(*manager);
  Handle dns;
  open_entity(client.conn, "network/dns/client:default", dns);
  const std::vector<std::string> manifest = {"config/nameserver", "config/search"};
  // Establishes that the instance starts out with the manifest's two properties; without this the
  // empty list further down would prove nothing.
  ASSERT_EQ(property_names(dns, "config"), manifest);

  Error error;
  ASSERT_EQ(qor_Entity_deletePG(dns, "config", error.out()), ZCE_OK);
  // Creating the group anew must not uncover the manifest's properties again: the deletion has to
  // keep hiding them even though a group of that name exists once more.
  ASSERT_EQ(qor_Entity_createPG(dns, "config", "application", 0, error.out()), ZCE_OK);
  EXPECT_EQ(property_names(dns, "config"), std::vector<std::string>{})
      << "deleted properties came back";
  EXPECT_EQ(values_of(dns, "config/search"), std::nullopt);

  // Deliberately not the manifest's example.org, so that the last check can tell the restored
  // value from the one written here.
  const char *search[] = {"example.net"};
  ASSERT_EQ(qor_Entity_writeProperty(dns, "config/search", SPT_HOSTNAME, search, 1, error.out()),
            ZCE_OK);
  EXPECT_EQ(property_names(dns, "config"), std::vector<std::string>{"config/search"});

  // Reverting the group's customisation brings the manifest's group back whole.
  ASSERT_EQ(qor_Entity_deletePGCust(dns, "config", error.out()), ZCE_OK);
  EXPECT_EQ(property_names(dns, "config"), manifest);
  EXPECT_EQ(values_of(dns, "config/search"), std::vector<std::string>{"example.org"});
}

// ---- well-typed but hostile requests -----------------------------------------

struct Hostile {
  // Also serves as the test's name, so it must be unique and consist of letters, digits and
  // underscores, as GoogleTest demands.
  const char *what;
  const char *entity;
  // Makes the one request under test on the opened entity, stores any error record through the
  // second argument and returns the status.
  std::function<zc_err_t(zc_instance_t *, qor_QorError_t **)> call;
  zc_err_t status;
  qor_ErrorCode_t code;  // when status is ZCE_SERVER_OBJECT
  // Compared under the same condition as code. Cases that expect another status fill the two with
  // SEC_INTERNAL and SET_NONE, which are then not looked at.
  qor_ErrorTarget_t target;
};

// Test names in listings show the case, not the parameter's bytes.
void PrintTo(const Hostile &hostile, std::ostream *out) {
  *out << hostile.what;
}

zc_err_t write_one(zc_instance_t *handle, const char *path, qor_PropertyType_t type,
                   const char *value, qor_QorError_t **error) {
  const char *values[] = {value};
  return qor_Entity_writeProperty(handle, path, type, values, 1, error);
}

zc_err_t read_one(zc_instance_t *handle, const std::string &path, qor_QorError_t **error) {
  // Only the status is of interest. The record is released whatever the outcome, so a request that
  // is wrongly accepted does not leak.
  qor_Property_t *prop = nullptr;
  auto status = qor_Entity_readProperty(handle, path.c_str(), &prop, error);
  qor_Property_free(prop);
  return status;
}

zc_err_t log_of(zc_instance_t *handle, int max_size, qor_QorError_t **error) {
  qor_LogInfo_t *log_info = nullptr;
  auto status = qor_Instance_getLogInfo(handle, max_size, &log_info, error);
  // Whatever the limit, the bytes handed out are the log's tail, no more.
  if (status == ZCE_OK &&
      (!log_info->sli_contents ||
       log_info->sli_contents->zco_size > static_cast<std::size_t>(log_info->sli_size)))
    status = ZCE_CLIENT_SYSTEM;
  qor_LogInfo_free(log_info);
  return status;
}

// Makes a call that hands out a record array and releases what it got.
template <class T, void (*Release)(T *, int), class Call>
zc_err_t released(Call &&call) {
  // Null and 0 give Release a defined pair even when the call fails, which is what the cases using
  // this helper expect.
  T *items = nullptr;
  int count = 0;
  auto status = call(&items, &count);
  Release(items, count);
  return status;
}

// The group part is a valid one, so the 100000 characters after the slash are the only fault and
// the error must point at the property. At namespace scope the lambdas can use it without a
// capture.
const std::string kLongName = "httpd/" + std::string(100000, 'p');

// Every case gets the fixture's own manager, so a request that did do harm could not spoil the
// cases after it.
class HostileRequest : public ManagerWire, public testing::WithParamInterface<Hostile> {};

TEST_P(HostileRequest, IsRefusedWithCodeAndTargetAndChangesNothing) {
  const auto &c = GetParam();
  Connection client(*manager);
  Handle handle, web, web_default;
  open_entity(client.conn, c.entity, handle);
  // These two handles are witnesses, opened before the request whatever entity the case aims at,
  // so that the state afterwards can be read from them.
  open_entity(client.conn, "network/web", web);
  open_entity(client.conn, "network/web:default", web_default);

  Error error;
  auto status = c.call(handle, error.out());
  ASSERT_EQ(status, c.status) << zc_strerror(status) << ": "
                              << (error.record ? text_of(error.record->sqe_message) : "");
  // An error record with code and target is expected for this status only; for the others the
  // status alone decides.
  if (c.status == ZCE_SERVER_OBJECT) {
    ASSERT_NE(error.record, nullptr);
    EXPECT_EQ(error.record->sqe_error, c.code) << text_of(error.record->sqe_message);
    EXPECT_EQ(error.record->sqe_target, c.target) << text_of(error.record->sqe_message);
    EXPECT_FALSE(text_of(error.record->sqe_message).empty());
  }
  // The repository is whole and unchanged where the cases aim.
  EXPECT_EQ(values_of(web, "httpd/port"), std::vector<std::string>{"80"});
  EXPECT_EQ(values_of(web, "httpd/document_root"), std::vector<std::string>{"/srv/www"});
  auto state = ex_state(web_default);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, SQORS_ONLINE);
  qor_PropertyGroup_t *pgs = nullptr;
  int pg_count = 0;
  ASSERT_EQ(qor_Entity_get_pgs(web, &pgs, &pg_count, error.out()), ZCE_OK);
  qor_PropertyGroup_array_free(pgs, pg_count);
  // Guards the group cases: a createPG let through would make it 3, a deletePG let through 1.
  EXPECT_EQ(pg_count, 2);
}

// The target tells which part was faulted: "httpd/port' OR '1'='1" has a good group and fails on
// the property, "../../etc/passwd" fails on the group. Text unfit for its type gives SEC_BADVALUE
// instead: 18446744073709551616 is 2^64, one more than an unsigned 64-bit count can hold.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileRequest,
    testing::Values(
        Hostile{"quote_in_property_name", "network/web",
                [](auto *h, auto **e) { return read_one(h, "httpd/port' OR '1'='1", e); },
                ZCE_SERVER_OBJECT, SEC_INVALID, SET_PROPERTY},
        Hostile{"statement_in_group_name", "network/web",
                [](auto *h, auto **e) { return qor_Entity_createPG(h, "x'); DROP TABLE props; --", "application", 0, e); },
                ZCE_SERVER_OBJECT, SEC_INVALID, SET_PROPERTYGROUP},
        Hostile{"statement_in_group_type", "network/web",
                [](auto *h, auto **e) { return qor_Entity_createPG(h, "extra", "a'||'b", 0, e); },
                ZCE_SERVER_OBJECT, SEC_INVALID, SET_PROPERTYGROUP},
        Hostile{"wildcard_in_group_name", "network/web",
                [](auto *h, auto **e) { return qor_Entity_deletePG(h, "%", e); },
                ZCE_SERVER_OBJECT, SEC_INVALID, SET_PROPERTYGROUP},
        Hostile{"traversal_in_property_path", "network/web",
                [](auto *h, auto **e) { return read_one(h, "../../etc/passwd", e); },
                ZCE_SERVER_OBJECT, SEC_INVALID, SET_PROPERTYGROUP},
        Hostile{"empty_property_path", "network/web",
                [](auto *h, auto **e) { return read_one(h, "", e); },
                ZCE_SERVER_OBJECT, SEC_INVALID, SET_PROPERTY},
        Hostile{"huge_property_name", "network/web",
                [](auto *h, auto **e) { return write_one(h, kLongName.c_str(), SPT_ASTRING, "x", e); },
                ZCE_SERVER_OBJECT, SEC_INVALID, SET_PROPERTY},
        Hostile{"count_overflow", "network/web",
                [](auto *h, auto **e) { return write_one(h, "httpd/port", SPT_COUNT, "18446744073709551616", e); },
                ZCE_SERVER_OBJECT, SEC_BADVALUE, SET_VALUE},
        Hostile{"negative_count", "network/web",
                [](auto *h, auto **e) { return write_one(h, "httpd/port", SPT_COUNT, "-1", e); },
                ZCE_SERVER_OBJECT, SEC_BADVALUE, SET_VALUE},
        Hostile{"integer_with_trailing_text", "network/web",
                [](auto *h, auto **e) { return write_one(h, "httpd/extra", SPT_INTEGER, "12x", e); },
                ZCE_SERVER_OBJECT, SEC_BADVALUE, SET_VALUE},
        Hostile{"bad_time", "network/web",
                [](auto *h, auto **e) { return write_one(h, "httpd/extra", SPT_TIME, "yesterday", e); },
                ZCE_SERVER_OBJECT, SEC_BADVALUE, SET_VALUE},
        Hostile{"bad_v4_address", "network/web",
                [](auto *h, auto **e) { return write_one(h, "httpd/extra", SPT_NET_ADDRESS_V4, "1.2.3", e); },
                ZCE_SERVER_OBJECT, SEC_BADVALUE, SET_VALUE},
        Hostile{"bad_v6_address", "network/web",
                [](auto *h, auto **e) { return write_one(h, "httpd/extra", SPT_NET_ADDRESS_V6, "1:::2", e); },
                ZCE_SERVER_OBJECT, SEC_BADVALUE, SET_VALUE},
        Hostile{"bad_hostname", "network/web",
                [](auto *h, auto **e) { return write_one(h, "httpd/extra", SPT_HOSTNAME, "-bad-.example.org", e); },
                ZCE_SERVER_OBJECT, SEC_BADVALUE, SET_VALUE},
        Hostile{"bad_uri", "network/web",
                [](auto *h, auto **e) { return write_one(h, "httpd/extra", SPT_URI, "not a uri", e); },
                ZCE_SERVER_OBJECT, SEC_BADVALUE, SET_VALUE},
        Hostile{"bad_fmri", "network/web",
                [](auto *h, auto **e) { return write_one(h, "httpd/extra", SPT_FMRI, "web", e); },
                ZCE_SERVER_OBJECT, SEC_BADVALUE, SET_VALUE},
        Hostile{"control_character_in_hostname", "network/web",
                [](auto *h, auto **e) { return write_one(h, "httpd/extra", SPT_HOST, "a\nb.org", e); },
                ZCE_SERVER_OBJECT, SEC_BADVALUE, SET_VALUE},
        Hostile{"one_bad_change_refuses_the_whole_batch", "network/web",
                [](auto *h, auto **e) {
                  // The valid change is placed first on purpose: a manager working through the
                  // batch step by step would already have stored it on reaching "eighty".
                  const char *root[] = {"/tmp/elsewhere"};
                  const char *port[] = {"eighty"};
                  // The casts are needed because the record's members are not const. The last
                  // member of each entry is its number of values.
                  qor_PropChange_t changes[] = {
                      {const_cast<char *>("httpd/document_root"), SPT_ASTRING, const_cast<char **>(root), 1},
                      {const_cast<char *>("httpd/port"), SPT_COUNT, const_cast<char **>(port), 1}};
                  return qor_Entity_writeProperties(h, changes, 2, e);
                },
                ZCE_SERVER_OBJECT, SEC_BADVALUE, SET_VALUE},
        Hostile{"read_only_group", "network/web",
                [](auto *h, auto **e) { return qor_Entity_deletePG(h, "restarter", e); },
                ZCE_SERVER_OBJECT, SEC_READONLY, SET_PROPERTYGROUP},
        Hostile{"group_that_exists", "network/web",
                [](auto *h, auto **e) { return qor_Entity_createPG(h, "httpd", "application", UINT_MAX, e); },
                ZCE_SERVER_OBJECT, SEC_EXISTS, SET_PROPERTYGROUP},
        Hostile{"missing_property_customisation", "network/web",
                [](auto *h, auto **e) { return qor_Entity_deletePropertyCust(h, "httpd/nosuch", e); },
                ZCE_SERVER_OBJECT, SEC_NOTFOUND, SET_PROPERTY},
        Hostile{"missing_template_group", "network/web",
                [](auto *h, auto **e) {
                  return released<qor_PropTemplate_t, qor_PropTemplate_array_free>([&](auto **items, int *count) {
                    return qor_Entity_getPropTemplates(h, "nosuch", "application", "C", items, count, e);
                  });
                },
                ZCE_SERVER_OBJECT, SEC_NOTFOUND, SET_PROPERTYGROUP},
        Hostile{"snapshot_name_with_traversal", "network/web:default",
                [](auto *h, auto **e) {
                  // The record type and its release function are named together, as nothing else
                  // ties the two; the kind of call is deduced.
                  return released<qor_PropertyGroup_t, qor_PropertyGroup_array_free>([&](auto **items, int *count) {
                    return qor_Instance_readSnapshotPGs(h, "../running", items, count, e);
                  });
                },
                ZCE_SERVER_OBJECT, SEC_NOTFOUND, SET_SNAPSHOT},
        Hostile{"locale_with_traversal", "network/web",
                [](auto *h, auto **e) {
                  char *text = nullptr;
                  auto status = qor_Entity_getCommonName(h, "../../../etc/passwd", &text, e);
                  // Falls back to the "C" text rather than reading anything.
                  if (status == ZCE_OK && text_of(text) != "Web server") status = ZCE_CLIENT_SYSTEM;
                  // Freeing null does nothing, so this also holds when no text was handed out.
                  std::free(text);
                  return status;
                },
                ZCE_OK, SEC_INTERNAL, SET_NONE},
        Hostile{"smallest_log_limit", "network/web:default",
                [](auto *h, auto **e) { return log_of(h, INT_MIN, e); }, ZCE_OK, SEC_INTERNAL, SET_NONE},
        Hostile{"largest_log_limit", "network/web:default",
                [](auto *h, auto **e) { return log_of(h, INT_MAX, e); }, ZCE_OK, SEC_INTERNAL, SET_NONE},
        Hostile{"log_of_a_service", "network/web",
                [](auto *h, auto **e) { return log_of(h, 0, e); }, ZCE_CLIENT_NOTFOUND, SEC_INTERNAL, SET_NONE},
        Hostile{"clear_when_online", "network/web:default",
                [](auto *h, auto **e) { return qor_Instance_clear(h, e); },
                ZCE_SERVER_OBJECT, SEC_BADSTATE, SET_NONE},
        Hostile{"delete_while_online", "network/web:default",
                [](auto *h, auto **e) { return qor_Entity_delete(h, e); },
                ZCE_SERVER_OBJECT, SEC_BADSTATE, SET_NONE},
        Hostile{"delete_a_service_with_an_online_instance", "network/web",
                [](auto *h, auto **e) { return qor_Entity_delete(h, e); },
                ZCE_SERVER_OBJECT, SEC_BADSTATE, SET_NONE}),
    [](const testing::TestParamInfo<Hostile> &param_info) { return std::string(param_info.param.what); });

}  // namespace
