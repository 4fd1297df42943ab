// Enumeration and boolean_t parameters hold whatever int a C caller stored:
// the stubs must take any of them without undefined behaviour (this binary
// runs under UBSan too), refuse what is outside a table and pass booleans on.
#include <gtest/gtest.h>

#include <climits>

#include "c_callers.h"
#include "stub_fixture.h"

namespace stub_test {
namespace {

using CallerValues = StubTest;

TEST_F(CallerValues, ListCountsAnyNonZeroStrictFlagAsStrict) {
  for (int strict : {2, -1, INT_MAX}) {
    recorder.answer(ZC_CALL_LIST, ZCE_SERVER_NOTFOUND);
    evx_name_t **names = nullptr;
    int count = 0;
    EXPECT_EQ(c_list(qor_Entity__zav_list, server.conn(), strict, NS_GLOB, &names, &count, 0,
                     nullptr, nullptr),
              ZCE_SERVER_NOTFOUND);
    EXPECT_EQ(recorder.last().version.av_minor, 0) << "strict " << strict;
  }
}

TEST_F(CallerValues, ListRefusesEverySchemeOutsideItsTable) {
  for (int scheme : {3, 255, -1, INT_MIN}) {
    evx_name_t **names = nullptr;
    int count = 0;
    EXPECT_EQ(
        c_list(qor_Entity__zav_list, server.conn(), 1, scheme, &names, &count, 0, nullptr, nullptr),
        ZCE_CLIENT_MISMATCH)
        << "scheme " << scheme;
  }
  EXPECT_EQ(recorder.size(), 0u);
  EXPECT_EQ(live.names_delta(), 0);
}

TEST_F(CallerValues, WritePropertyRefusesEveryTypeOutsideItsTable) {
  for (int prop_type : {7, 99, 305, 511, 512, 1000, -1, INT_MIN, INT_MAX}) {
    qor_QorError_t *error = kStaleError;
    EXPECT_EQ(c_write_property(instance.get(), prop_type, &error), ZCE_CLIENT_NOMEM)
        << "type " << prop_type;
    EXPECT_EQ(error, nullptr);
  }
  EXPECT_EQ(recorder.size(), 0u);
}

TEST_F(CallerValues, BooleansGoToTheRuntimeAsGiven) {
  recorder.set_answerer([](const zc_call_t &) { return static_cast<int>(ZCE_OK); });
  qor_QorError_t *error = nullptr;
  EXPECT_EQ(c_maintain(instance.get(), 2, 0, &error), ZCE_OK);
  EXPECT_EQ(c_enable(instance.get(), -1, &error), ZCE_OK);
  EXPECT_EQ(c_disable(instance.get(), 0, &error), ZCE_OK);
  ASSERT_EQ(recorder.size(), 3u);
  // The runtime's conversion reads any non-zero int as true.
  EXPECT_EQ(describe(recorder[0].arg(0)), "boolean:1");
  EXPECT_EQ(describe(recorder[0].arg(1)), "boolean:0");
  EXPECT_EQ(describe(recorder[1].arg(0)), "boolean:1");
  EXPECT_EQ(describe(recorder[2].arg(0)), "boolean:0");
}

// Without a recorder: the flag reaches the runtime as given, and the runtime
// counts any non-zero value as strict (the object's minor version differs).
TEST(CallerValuesOnTheWire, LookupPassesTheStrictFlagOn) {
  qor_test::ScriptedServer server;
  const evx_version_t newer = {1, 1};
  ASSERT_NE(server.publish(interface("Master"), {{"type", "Master"}}, &newer), nullptr);
  for (int strict : {1, 2, -1}) {
    zc_instance_t *handle = nullptr;
    EXPECT_EQ(c_lookup_master(server.conn(), strict, &handle), ZCE_CLIENT_MISMATCH) << strict;
  }
  zc_instance_t *handle = nullptr;
  ASSERT_EQ(c_lookup_master(server.conn(), 0, &handle), ZCE_OK);
  zc_instance_rele(handle);
}

}  // namespace
}  // namespace stub_test
