/*
 * Runs the C++ client wrappers against a scripted server and checks the values, statuses and
 * ownership they hand back. A test queues its answers first, and the calls then take them in the
 * order queued; lookups are resolved from the published objects and use up no answer. After each
 * such test the fixture checks that no answer is left over and that the live-object count has come
 * back into balance, so a leaked record fails the test that caused it. The tests at the end need
 * no server: they give heap blocks to a counted array whose release function logs its calls, and
 * check the status names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "qor_client.hpp"
#include "sample_values.h"
#include "scripted_server.h"

namespace {

using qor_test::Pairs;

// These hold at compile time. An array owner can be moved but not copied, because two owners of
// one block would both release it.
static_assert(std::ranges::contiguous_range<qor::PropertyArray>);
static_assert(std::ranges::sized_range<qor::StringVector>);
static_assert(!std::is_copy_constructible_v<qor::PropertyArray>);
static_assert(std::is_nothrow_move_constructible_v<qor::PropertyArray>);

// The same pairs publish the object and look it up. The lookup test spells out `svc` and `default`
// again, so a change here has to be made there too.
constexpr Pairs kInstanceName = {{"type", "Instance"}, {"service", "svc"}, {"instance", "default"}};
constexpr Pairs kMasterName = {{"type", "Master"}};

evx_object_t *interface(const char *name) {
  return zc_interface_find(qor_sample::kDomain, name);
}

class CxxLayerTest : public ::testing::Test {
 protected:
  // Publishing has to come before the lookup that finds the object. The live check is replaced
  // last, so that what the fixture itself holds until its destruction is already there when the
  // check begins.
  CxxLayerTest() {
    server.publish(interface("Instance"), kInstanceName);
    server.publish(interface("Master"), kMasterName);
    instance = server.lookup(interface("Instance"), kInstanceName);
    EXPECT_TRUE(instance);
    live = qor_test::LiveCheck();
  }
  // Runs while the members still exist. The server's argument copies must go first, or they would
  // count as live objects in the balance check.
  void TearDown() override {
    server.clear_requests();  // the server's copies of the arguments
    EXPECT_EQ(server.unanswered(), 0u);
    EXPECT_TRUE(live.balanced(200));
  }

  // Members are destroyed in reverse order, so the handle is released while the server still
  // exists.
  qor_test::ScriptedServer server;
  qor_test::HandlePtr instance;
  qor_test::LiveCheck live;
};

TEST_F(CxxLayerTest, RecordArrayIsARangeOverTheRecords) {
  server.answer_value(qor_sample::properties(3, 2));
  auto [props, status] = qor::read_properties(instance.get());
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(props.size(), 3u);
  EXPECT_EQ(props.count(), 3);
  EXPECT_STREQ(props[1].sp_name, "config/key1");

  // The names are copied into strings, while the `sp_name` pointers belong to the records that
  // `props` owns.
  std::vector<std::string> names;
  for (const qor_Property_t &prop : props) {
    names.emplace_back(prop.sp_name);
    EXPECT_EQ(prop.sp_type, SPT_ASTRING);
    EXPECT_EQ(prop.sp_values_count, 2);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"config/key0", "config/key1", "config/key2"}));
  auto found = std::ranges::find_if(
      props, [](const qor_Property_t &p) { return std::string_view(p.sp_name) == "config/key2"; });
  EXPECT_EQ(std::ranges::distance(props.begin(), found), 2);
}

TEST_F(CxxLayerTest, EmptyArrayResultIsAnEmptyBlock) {
  server.answer_value(qor_sample::properties(0));
  auto [props, status] = qor::read_properties(instance.get());
  ASSERT_TRUE(status.ok()) << status.message();
  // An empty result still has a block, so `has_value()` is true while `empty()` is true as well.
  // After a failed call `has_value()` is false, which is how a caller tells the two apart.
  EXPECT_TRUE(props.has_value());
  EXPECT_TRUE(props.empty());
  EXPECT_EQ(props.begin(), props.end());
}

TEST_F(CxxLayerTest, StringVectorIsARangeOfStrings) {
  server.answer_value(qor_sample::string_vector({"running", "initial", "previous"}));
  qor::StringVector snapshots;
  // The general form beneath the named wrappers: `call` takes the C stub and its arguments, and
  // the stub fills the owner's block and count through two separate pointers.
  const qor::Status status =
      qor::call(qor_Instance_get_snapshots, instance.get(), snapshots.out(), snapshots.out_count());
  ASSERT_TRUE(status.ok()) << status.message();
  std::vector<std::string> texts(snapshots.begin(), snapshots.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"running", "initial", "previous"}));
}

// One row of the failure table. With `error_object` set, `code` is only the expected result;
// otherwise it is also the status the server is told to answer.
struct FailureCase {
  const char *label;
  bool error_object;  // answer with an error object (else a bare status)
  zc_err_t code;
  const char *message;  // Status::message()
};

// gtest would otherwise print the case's raw bytes, padding included.
void PrintTo(const FailureCase &c, std::ostream *os) {
  *os << c.label;
}

// Deriving from the fixture gives each row its own server and its own leak check.
class CxxFailureTest : public CxxLayerTest, public ::testing::WithParamInterface<FailureCase> {};

// A failed call leaves the value empty and carries the code and the record
// (only for an error object) in the status.
TEST_P(CxxFailureTest, StatusCarriesCodeAndErrorRecord) {
  const FailureCase &c = GetParam();
  if (c.error_object) {
    server.answer_error(
        qor_sample::qor_error(SEC_NOTFOUND, SET_PROPERTY, "config/x", "no such property"));
  } else {
    server.answer_status(c.code);
  }
  auto [props, status] = qor::read_properties(instance.get());
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(static_cast<bool>(status));
  EXPECT_EQ(status.code(), c.code);
  EXPECT_EQ(status.message(), c.message);
  EXPECT_FALSE(props.has_value());
  EXPECT_TRUE(props.empty());
  if (c.error_object) {
    ASSERT_NE(status.error(), nullptr);
    EXPECT_EQ(status.error()->sqe_error, SEC_NOTFOUND);
    EXPECT_EQ(status.error()->sqe_target, SET_PROPERTY);
    // The record moves from `status` to `moved` and then to `taken`, which releases it at the end
    // of the block. After `take_error` the status must hold null, or the record would be released
    // twice.
    qor::Status moved = std::move(status);
    qor::QorError taken = moved.take_error();
    EXPECT_NE(taken, nullptr);
    EXPECT_EQ(moved.error(), nullptr);
  } else {
    EXPECT_EQ(status.error(), nullptr);
  }
}

// The message of an error object is built up as status name, error name, text and the item in
// brackets; a bare status gives only its name. The labels become part of the test names, so they
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Answers, CxxFailureTest,
    ::testing::Values(FailureCase{"ErrorObject", true, ZCE_SERVER_OBJECT,
                                  "ZCE_SERVER_OBJECT: SEC_NOTFOUND: no such property [config/x]"},
                      FailureCase{"NotFound", false, ZCE_SERVER_NOTFOUND, "ZCE_SERVER_NOTFOUND"},
                      FailureCase{"Denied", false, ZCE_SERVER_PRIV, "ZCE_SERVER_PRIV"}),
    [](const ::testing::TestParamInfo<FailureCase> &row) { return row.param.label; });

// An owner passed through qor::out is emptied before the call: its old record
// is released (no leak), and a failed call leaves it null.
TEST_F(CxxLayerTest, OutReleasesThePreviousRecord) {
  // Queued in the order of the three reads below: two records, then a failure.
  server.answer_value(qor_sample::property("config/a", {"1", "2"}));
  server.answer_value(qor_sample::property("config/b", {"3"}));
  server.answer_status(ZCE_SERVER_NOTFOUND);

  qor::Property prop;
  ASSERT_TRUE(qor::call(qor_Entity_readProperty, instance.get(), "config/a", qor::out(prop)).ok());
  ASSERT_NE(prop, nullptr);
  EXPECT_STREQ(prop->sp_name, "config/a");

  ASSERT_TRUE(qor::call(qor_Entity_readProperty, instance.get(), "config/b", qor::out(prop)).ok());
  ASSERT_NE(prop, nullptr);
  EXPECT_STREQ(prop->sp_name, "config/b");
  // The first record had two values, so a count of 1 shows that nothing of it remains.
  EXPECT_EQ(prop->sp_values_count, 1);

  EXPECT_EQ(qor::call(qor_Entity_readProperty, instance.get(), "config/c", qor::out(prop)).code(),
            ZCE_SERVER_NOTFOUND);
  EXPECT_EQ(prop, nullptr);
}

TEST_F(CxxLayerTest, ArrayOwnerReusedForASecondResult) {
  // Four records and then one, so a count left over from the first call would show as a size of 4.
  server.answer_value(qor_sample::decorations(4));
  server.answer_value(qor_sample::decorations(1));
  qor::DecorationArray decorations;
  ASSERT_TRUE(qor::call(qor_Entity_readPropertyDecorations, instance.get(), "config/a",
                        decorations.out(), decorations.out_count())
                  .ok());
  ASSERT_EQ(decorations.size(), 4u);
  // Optional fields arrive as null pointers, so a reader of these records has to test them before
  // use.
  EXPECT_EQ(decorations[1].sd_bundle, nullptr);
  EXPECT_EQ(decorations[1].sd_values, nullptr);
  EXPECT_EQ(decorations[2].sd_values_count, 2);
  ASSERT_TRUE(qor::call(qor_Entity_readPropertyDecorations, instance.get(), "config/a",
                        decorations.out(), decorations.out_count())
                  .ok());
  EXPECT_EQ(decorations.size(), 1u);
}

TEST_F(CxxLayerTest, MasterInstancesHoldTheirNames) {
  auto [master, lookup] = qor::lookup_master(server.conn());
  ASSERT_TRUE(lookup.ok()) << lookup.message();
  // Queued after the lookup of the master, which needs no scripted answer.
  server.answer_value(qor_sample::struct_instances(2));
  auto [instances, status] = qor::master_instances(master.get());
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_STREQ(evx_name_get(instances[1].ssi_objectName, "service"), "site/app1");
  EXPECT_EQ(instances[0].ssi_state, SQORS_ONLINE);
}

TEST_F(CxxLayerTest, LookupOfAMissingObjectGivesNoHandle) {
  auto [handle, status] = qor::lookup_instance(server.conn(), "svc", "absent");
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(handle, nullptr);
  // The second lookup shows that the connection is still usable after the failed one.
  auto [found, found_status] = qor::lookup_instance(server.conn(), "svc", "default");
  EXPECT_TRUE(found_status.ok()) << found_status.message();
  EXPECT_NE(found, nullptr);
}

TEST_F(CxxLayerTest, ScalarAndStringWrappers) {
  // The number 5 goes out as an enum value and must come back as `SQORS_ONLINE`. The two answers
  // match the order of the calls: state first, then FMRI.
  server.answer_value(evx_data_enum(qor_sample::type("QORState"), 5));
  server.answer_value(evx_data_new_string("svc:/svc:default"));
  auto [state, state_status] = qor::state(instance.get());
  ASSERT_TRUE(state_status.ok()) << state_status.message();
  EXPECT_EQ(state, SQORS_ONLINE);
  auto [fmri, fmri_status] = qor::fmri(instance.get());
  ASSERT_TRUE(fmri_status.ok()) << fmri_status.message();
  EXPECT_STREQ(fmri.get(), "svc:/svc:default");
}

// ---------------------------------------------------------------------------
// CountedArray ownership, observed through a counting release function.
// ---------------------------------------------------------------------------
struct Released {
  // Kept only to compare addresses: by the time an entry is read, its block may already have been
  // freed.
  int *block;
  int count;
};
// Shared by the tests below, since a release function given as a template argument has no object
// to record into. Each test that checks it clears it first.
std::vector<Released> g_released;

// Frees with `std::free`, so the blocks must come from `ints`, which uses `calloc`.
void release_ints(int *block, int count) {
  g_released.push_back({block, count});
  std::free(block);
}
using IntArray = qor::CountedArray<int, &release_ints>;

// Allocates one element more than asked, so a count of 0 still requests a block of nonzero size.
int *ints(int count) {
  return static_cast<int *>(std::calloc(static_cast<size_t>(count) + 1, sizeof(int)));
}

TEST(CountedArrayTest, ReleasesEachBlockOnceWithItsCount) {
  g_released.clear();
  int *a = ints(3);
  int *b = ints(5);
  {
    IntArray first(a, 3);
    // The move has to leave `first` empty; otherwise both destructors would release `a`.
    IntArray second(std::move(first));
    EXPECT_FALSE(first.has_value());
    EXPECT_EQ(second.size(), 3u);
    EXPECT_TRUE(g_released.empty());

    IntArray other(b, 5);
    second = std::move(other);  // releases a
    ASSERT_EQ(g_released.size(), 1u);
    EXPECT_EQ(g_released[0].block, a);
    EXPECT_EQ(g_released[0].count, 3);

    IntArray &alias = second;
    // Source and target are one object here. An assignment that released its old block without
    // checking for this would free `b` and then keep a dangling pointer.
    second = std::move(alias);  // self-move keeps b
    EXPECT_EQ(second.data(), b);
    EXPECT_EQ(g_released.size(), 1u);
  }  // releases b
  ASSERT_EQ(g_released.size(), 2u);
  EXPECT_EQ(g_released[1].block, b);
  EXPECT_EQ(g_released[1].count, 5);
}

TEST(CountedArrayTest, ReleaseGivesTheBlockUp) {
  g_released.clear();
  int *a = ints(2);
  std::pair<int *, int> given{};
  {
    IntArray owner(a, 2);
    // Returns the count along with the pointer, because the release function needs both.
    given = owner.release();
    EXPECT_FALSE(owner.has_value());
  }
  EXPECT_TRUE(g_released.empty());
  EXPECT_EQ(given.first, a);
  EXPECT_EQ(given.second, 2);
  // The test owns the block now and frees it itself. This must follow the check that nothing was
  // released, as it adds an entry of its own.
  release_ints(given.first, given.second);
}

TEST(CountedArrayTest, NullBlockIsNeverReleased) {
  g_released.clear();
  {
    // Without a block the count of 4 is disregarded, so the size is 0.
    IntArray owner(nullptr, 4);
    EXPECT_EQ(owner.size(), 0u);
    *owner.out_count() = 9;  // a stub that stored a count but no block
  }
  EXPECT_TRUE(g_released.empty());
}

TEST(StatusTest, NamesEveryStatus) {
  for (zc_err_t code : {ZCE_OK, ZCE_SERVER_OBJECT, ZCE_SERVER_NOMEM, ZCE_SERVER_NOTFOUND,
                        ZCE_SERVER_PRIV, ZCE_SERVER_SYSTEM, ZCE_SERVER_EXISTS, ZCE_SERVER_MISMATCH,
                        ZCE_SERVER_ILLEGAL, ZCE_CLIENT_NOMEM, ZCE_CLIENT_NOTFOUND,
                        ZCE_CLIENT_SYSTEM, ZCE_CLIENT_MISMATCH, ZCE_CLIENT_CONNERR}) {
    EXPECT_TRUE(std::string_view(qor::status_name(code)).starts_with("ZCE_")) << code;
  }
  // A value outside the enumerators still gets a printable string rather than null.
  EXPECT_STREQ(qor::status_name(static_cast<zc_err_t>(77)), "unknown status");
  EXPECT_TRUE(qor::Status().ok());
  EXPECT_EQ(qor::Status().message(), "ZCE_OK");
}

}  // namespace
