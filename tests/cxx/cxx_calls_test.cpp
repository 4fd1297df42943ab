// The C++ layer's typed functions (qor_client_calls.hpp): each reaches its
// own member with its arguments, strings of every kind go in as text, lists
// keep null apart from empty, and subscriptions take any callable and end
// with their owner, also from inside their own callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qor_client.hpp"
#include "scripted_server.h"
#include "stub_values.h"

namespace {

using namespace std::chrono_literals;
using qor_test::Pairs;

// Checks the typed qor functions against a scripted server that records the requests it gets. A
// table pairs each function with the member, kind and argument count it should produce, and a
// parameterised test runs one row at a time on a handle from the fixture. The remaining tests
// cover strings and lists as arguments, lookups, a malformed address, and how long a subscription
// keeps its callable. Events arrive on a delivery thread, so the subscription tests wait on a
// shared recorder before they look at the outcome.
constexpr Pairs kService = {{"type", "Service"}, {"service", "svc"}};
constexpr Pairs kInstance = {{"type", "Instance"}, {"service", "svc"}, {"instance", "default"}};
constexpr Pairs kMaster = {{"type", "Master"}};

// Picks one of the fixture's three handles for a row. The member "instances" is tested on both a
// service and the master, so the name alone would not do.
enum class On { entity, service, master };

// The request expected at the server, next to the call that should cause it. The count in argc is
// of arguments sent, including those the C++ function fills in by default: read_properties(h) is
// given none and still sends 1.
struct CallRow {
  const char *member;
  On on;
  bool is_get;
  int argc;
  std::function<qor::Status(zc_instance_t *)> call;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// CallRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const CallRow &row, std::ostream *os) {
  *os << row.member;
}

// Drops the typed value and keeps the status, so that functions with different result types fit
// the one signature of CallRow::call.
template <class T>
qor::Status status_of(qor::Result<T> result) {
  return std::move(result.status);
}

// Every stub behind a handle, through its typed function.
const std::vector<CallRow> &call_rows() {
  using H = zc_instance_t *;
  // Built on first use, so the test registration below does not depend on the order in which
  // globals are initialised.
  static const std::vector<CallRow> rows = {
      {"fmri", On::entity, true, 0, [](H h) { return status_of(qor::fmri(h)); }},
      {"scope", On::entity, true, 0, [](H h) { return status_of(qor::scope(h)); }},
      {"service", On::entity, true, 0, [](H h) { return status_of(qor::service(h)); }},
      {"dependencies", On::entity, true, 0, [](H h) { return status_of(qor::dependencies(h)); }},
      {"manpages", On::entity, true, 0, [](H h) { return status_of(qor::manpages(h)); }},
      {"doclinks", On::entity, true, 0, [](H h) { return status_of(qor::doclinks(h)); }},
      {"pgs", On::entity, true, 0, [](H h) { return status_of(qor::property_groups(h)); }},
      {"decorations", On::entity, true, 0, [](H h) { return status_of(qor::decorations(h)); }},
      {"instances", On::service, true, 0, [](H h) { return status_of(qor::service_instances(h)); }},
      {"instance", On::entity, true, 0, [](H h) { return status_of(qor::instance_name(h)); }},
      {"restarter", On::entity, true, 0, [](H h) { return status_of(qor::restarter(h)); }},
      {"enabled", On::entity, true, 0, [](H h) { return status_of(qor::enabled(h)); }},
      {"state", On::entity, true, 0, [](H h) { return status_of(qor::state(h)); }},
      {"ex_state", On::entity, true, 0, [](H h) { return status_of(qor::extended_state(h)); }},
      {"snapshots", On::entity, true, 0, [](H h) { return status_of(qor::snapshots(h)); }},
      {"services", On::master, true, 0, [](H h) { return status_of(qor::master_services(h)); }},
      {"instances", On::master, true, 0, [](H h) { return status_of(qor::master_instances(h)); }},
      {"delete", On::entity, false, 0, [](H h) { return qor::delete_entity(h); }},
      {"deleteCust", On::entity, false, 0, [](H h) { return qor::delete_customizations(h); }},
      {"createPG", On::entity, false, 3, [](H h) { return qor::create_pg(h, "pg", "app", 1); }},
      {"deletePG", On::entity, false, 1, [](H h) { return qor::delete_pg(h, "pg"); }},
      {"readPGDecorations", On::entity, false, 1,
       [](H h) { return status_of(qor::read_pg_decorations(h, "pg")); }},
      {"deletePGCust", On::entity, false, 1,
       [](H h) { return qor::delete_pg_customizations(h, "pg"); }},
      {"readProperties", On::entity, false, 1,
       [](H h) { return status_of(qor::read_properties(h)); }},
      {"writeProperties", On::entity, false, 1,
       [](H h) { return qor::write_properties(h, std::vector<qor_PropChange_t>()); }},
      {"readProperty", On::entity, false, 1,
       [](H h) { return status_of(qor::read_property(h, "pg/p")); }},
      {"writeProperty", On::entity, false, 3,
       [](H h) { return qor::write_property(h, "pg/p", SPT_COUNT, {"80"}); }},
      {"deleteProperty", On::entity, false, 1, [](H h) { return qor::delete_property(h, "pg/p"); }},
      {"readPropertyDecorations", On::entity, false, 1,
       [](H h) { return status_of(qor::read_property_decorations(h, "pg/p")); }},
      {"deletePropertyCust", On::entity, false, 1,
       [](H h) { return qor::delete_property_customizations(h, "pg/p"); }},
      {"getCommonName", On::entity, false, 1,
       [](H h) { return status_of(qor::common_name(h, "C")); }},
      {"getDescription", On::entity, false, 1,
       [](H h) { return status_of(qor::description(h, "C")); }},
      {"getPGTemplates", On::entity, false, 1,
       [](H h) { return status_of(qor::pg_templates(h, "C")); }},
      {"getPropTemplates", On::entity, false, 3,
       [](H h) { return status_of(qor::prop_templates(h, "pg", "app", "C")); }},
      {"readSnapshotPGs", On::entity, false, 1,
       [](H h) { return status_of(qor::read_snapshot_pgs(h)); }},
      {"readSnapshotProperties", On::entity, false, 2,
       [](H h) { return status_of(qor::read_snapshot_properties(h)); }},
      {"readSnapshotProperty", On::entity, false, 2,
       [](H h) { return status_of(qor::read_snapshot_property(h, "pg/p")); }},
      {"clear", On::entity, false, 0, [](H h) { return qor::clear(h); }},
      {"restart", On::entity, false, 0, [](H h) { return qor::restart(h); }},
      {"refresh", On::entity, false, 0, [](H h) { return qor::refresh(h); }},
      {"maintain", On::entity, false, 2, [](H h) { return qor::maintain(h, true); }},
      {"enable", On::entity, false, 1, [](H h) { return qor::enable(h); }},
      {"disable", On::entity, false, 1, [](H h) { return qor::disable(h, true); }},
      {"getLogInfo", On::entity, false, 1, [](H h) { return status_of(qor::log_info(h, 64)); }},
  };
  return rows;
}

// Publishes one object of each kind and then looks each up, in that order, because a lookup needs
// its object to be there. Every test thus starts with three handles ready.
class CxxCallsTest : public ::testing::Test {
 protected:
  CxxCallsTest() {
    server.publish(stub_test::interface("Service"), kService);
    server.publish(stub_test::interface("Instance"), kInstance);
    // Kept because the subscription tests emit their events on this object.
    master_object = server.publish(stub_test::interface("Master"), kMaster);
    service = server.lookup(stub_test::interface("Service"), kService);
    instance = server.lookup(stub_test::interface("Instance"), kInstance);
    master = server.lookup(stub_test::interface("Master"), kMaster);
  }
  zc_instance_t *handle(On on) const {
    // Whatever is not service or master falls through to the instance, which is what On::entity
    // stands for. The members keep ownership of the pointer returned.
    return on == On::service ? service.get() : on == On::master ? master.get() : instance.get();
  }

  // Declared before the handles so that it is destroyed after them: they are released while the
  // server still exists.
  qor_test::ScriptedServer server;
  zs_object_t *master_object = nullptr;
  qor_test::HandlePtr service, instance, master;
};

// Adds the parameter to the existing fixture. TestWithParam would bring in a second
// ::testing::Test base.
class CxxCallRowTest : public CxxCallsTest, public ::testing::WithParamInterface<CallRow> {};

// The server sees the row's member, read or called, with its arguments; its
// answer (no such member here) comes back in the status.
TEST_P(CxxCallRowTest, ReachesItsMember) {
  const CallRow &row = GetParam();
  // An error code rather than success, so that the check on the status shows the server's answer
  // being passed on.
  server.set_default_status(ZCE_SERVER_PRIV);
  const qor::Status status = row.call(handle(row.on));
  EXPECT_EQ(status.code(), ZCE_SERVER_PRIV);
  // The typed function sends exactly one request, and the fixture's own lookups are not expected
  // in the count.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.last_request().member, row.member);
  EXPECT_EQ(server.last_request().is_get, row.is_get);
  EXPECT_EQ(server.last_request().argc, row.argc);
}

INSTANTIATE_TEST_SUITE_P(EveryStub, CxxCallRowTest, ::testing::ValuesIn(call_rows()),
                         [](const ::testing::TestParamInfo<CallRow> &row) {
                           // Test names have to be unique within the suite. "instances" is in the
                           // table twice, so its master row becomes instances_master.
                           return std::string(row.param.member) +
                                  (row.param.on == On::master ? "_master" : "");
                         });

TEST_F(CxxCallsTest, TextTakesEveryKindOfString) {
  const std::string owned = "pg/owned";
  const std::string backing = "pg/viewedXXX";
  // The 9 characters are "pg/viewed". Code that ignored the length and read on to the NUL would
  // send "pg/viewedXXX".
  const std::string_view viewed(backing.data(), 9);  // no NUL after the view
  // The calls may fail here: the test looks at the recorded arguments, not at the results.
  server.set_default_status(ZCE_SERVER_NOTFOUND);
  (void)qor::read_property(instance.get(), owned);
  EXPECT_EQ(stub_test::describe(server.last_request().arg(0)), "string:pg/owned");
  (void)qor::read_property(instance.get(), viewed);
  EXPECT_EQ(stub_test::describe(server.last_request().arg(0)), "string:pg/viewed");
  (void)qor::read_snapshot_property(instance.get(), "pg/c", nullptr);
  EXPECT_TRUE(server.last_request().absent.at(1));  // a null snapshot name: no value
}

// A default list is null (every group), an empty one an array of none.
TEST_F(CxxCallsTest, TextListKeepsNullApartFromEmpty) {
  server.set_default_status(ZCE_SERVER_NOTFOUND);
  (void)qor::read_properties(instance.get());
  // A null list travels as no value at all, while the empty vector below arrives as an array with
  // no elements.
  EXPECT_TRUE(server.last_request().absent.at(0));
  (void)qor::read_properties(instance.get(), std::vector<std::string>());
  EXPECT_EQ(stub_test::describe(server.last_request().arg(0)), "[]");
  const std::vector<std::string> groups = {"general", "config"};
  (void)qor::read_properties(instance.get(), groups);
  EXPECT_EQ(stub_test::describe(server.last_request().arg(0)), "[string:general,string:config]");
}

TEST_F(CxxCallsTest, LookupAndListTakePairsOfAnyStrings) {
  const std::string service_name = "svc";
  auto [found, status] = qor::lookup(server.conn(), qor::Interface::Instance, true, "service",
                                     service_name, std::string_view("instance"), "default");
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_NE(found, nullptr);

  // The glob "s*" matches the service "svc" of the single published instance, hence one name.
  auto [names, listed] =
      qor::list(server.conn(), qor::Interface::Instance, false, NS_GLOB, "service", "s*");
  ASSERT_TRUE(listed.ok()) << listed.message();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_STREQ(evx_name_get(names[0], "instance"), "default");

  // A failed lookup gives both an error status and a null handle.
  auto [absent, missing] = qor::lookup_service(server.conn(), std::string_view("none"));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(absent, nullptr);
}

// Needs no fixture, as no server takes part. address_problem returns a text that is empty for a
// well-formed address, and a well-formed one passes although nothing was set up to listen on it.
TEST(CxxConnectTest, MalformedAddressGivesNoConnection) {
  EXPECT_FALSE(qor::address_problem("nonsense").empty());
  EXPECT_TRUE(qor::address_problem("unix:/tmp/x.sock").empty());
  auto [conn, status] = qor::connect(std::string_view("nonsense"));
  EXPECT_EQ(status.code(), ZCE_CLIENT_MISMATCH);
  EXPECT_EQ(conn, nullptr);
}

// ---------------------------------------------------------------------------
// Subscriptions.
// ---------------------------------------------------------------------------

// Events as a lambda's captures see them, on the delivery thread.
struct Heard {
  // Guards reasons, which the delivery thread fills while the test thread looks at it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> reasons;

  void add(const char *reason) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // A null reason is kept as an empty string, since building a std::string from a null pointer
      // is undefined.
      reasons.emplace_back(reason != nullptr ? reason : "");
    }
    // Notifies after the lock is gone, so the woken thread does not run straight into a held
    // mutex.
    cv.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers an event that came before the wait began, as well as spurious wakeups.
    // After 5 seconds without enough events the result is false.
    return cv.wait_for(lock, 5s, [&] { return reasons.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return reasons.size();
  }
};

TEST_F(CxxCallsTest, SubscriptionCallsTheCallableUntilItEnds) {
  // Shared so that use_count() tells how many copies of the callable's capture are alive: 1 is the
  // test's own, and each living callable adds one.
  auto heard = std::make_shared<Heard>();
  auto [subscription, status] = qor::subscribe_statechange(
      master.get(),
      [heard](qor::StateChange event, struct timespec) { heard->add(event->ssc_reason); });
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(heard.use_count(), 2);  // the callable holds a copy
  server.emit(master_object, "statechange", stub_test::state_change<>(5, "enabled"));
  // The event is delivered on another thread, so reasons may still be empty until this returns.
  // With the single event in, nothing else is adding to it when the next line reads it without the
  // lock.
  ASSERT_TRUE(heard->wait_for(1));
  EXPECT_EQ(heard->reasons.at(0), "enabled");

  // Ended from outside the callback, the subscription must have destroyed its callable by the time
  // reset returns: the count is checked at once, with no wait.
  EXPECT_EQ(subscription.reset(), ZCE_OK);
  EXPECT_EQ(heard.use_count(), 1);  // the callable is gone
  server.emit(master_object, "statechange", stub_test::state_change<>(5, "late"));
  // An event that must not come cannot be waited for, so the test allows a fixed time for a stray
  // delivery, which would make the size 2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(heard->size(), 1u);
}

TEST_F(CxxCallsTest, FailedSubscriptionDestroysTheCallable) {
  auto heard = std::make_shared<Heard>();
  // Stays in scope to the end of the test, so this subscription is still active when the second is
  // tried and its copy accounts for the count of 2.
  auto first = qor::subscribe_additions(master.get(), [heard](qor::Addition, struct timespec) {});
  ASSERT_TRUE(first.ok());
  auto second =
      qor::subscribe_additions(master.get(), [heard](zc_instance_t *, qor::Addition, timespec) {});
  EXPECT_EQ(second.status.code(), ZCE_SERVER_EXISTS);
  EXPECT_FALSE(second.value);
  EXPECT_EQ(heard.use_count(), 2);  // only the first one's copy is left
}

// A callable may end its own subscription; it is destroyed once it returned.
TEST_F(CxxCallsTest, CallableEndsItsOwnSubscription) {
  auto heard = std::make_shared<Heard>();
  // Declared ahead of the callable, which captures it by reference, and filled once the subscribe
  // call has returned.
  qor::Subscription subscription;
  // Starts as an error so that ZCE_OK at the end can come from nowhere but the callback. It is
  // atomic because the delivery thread writes it.
  std::atomic<zc_err_t> ended{ZCE_SERVER_SYSTEM};
  auto result = qor::subscribe_statechange(
      master.get(), [heard, &subscription, &ended](qor::StateChange event, struct timespec) {
        ended = subscription.reset();
        heard->add(event->ssc_reason);  // still alive after its own reset
      });
  ASSERT_TRUE(result.ok());
  // Has to happen before the event is emitted: the callback resets this variable, and an empty one
  // would not end the subscription.
  subscription = std::move(result.value);
  server.emit(master_object, "statechange", stub_test::state_change<>(5, "once"));
  ASSERT_TRUE(heard->wait_for(1));
  // The callback reports the event before it returns, so its copy may still exist when wait_for
  // succeeds. This polls up to 500 times, 1 ms apart, and the check on the count below decides.
  for (int i = 0; i < 500 && heard.use_count() != 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ended.load(), ZCE_OK);
  EXPECT_EQ(heard.use_count(), 1);
  EXPECT_FALSE(subscription);
}

}  // namespace
