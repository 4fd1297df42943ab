// Lookup and listing: the name or pattern each stub builds ("type" first,
// then the caller's pairs in order), what it hands the runtime, and what it
// does when the name cannot be made.
#include <gtest/gtest.h>

#include <string>

#include "c_callers.h"
#include "stub_fixture.h"

namespace stub_test {
namespace {

using Lookup = zc_err_t (*)(zc_conn_t *, boolean_t, zc_instance_t **, int, ...);
using List = zc_err_t (*)(zc_conn_t *, boolean_t, evx_pattern_scheme_t, evx_name_t ***, int *, int,
                          ...);

// One row per interface, holding the stub's entry points as plain function pointers, so that each
// test body runs unchanged against all four. A stub whose signature strays from the aliases above
// no longer fits its row and stops the build.
struct ObjectAccess {
  const char *ifname;
  Lookup lookup;
  List list;
};

// GoogleTest finds this by argument-dependent lookup and prints the interface name in failure
// messages instead of the raw bytes of the row.
void PrintTo(const ObjectAccess &row, std::ostream *os) {
  *os << row.ifname;
}

const ObjectAccess kObjectAccess[] = {
    {"Entity", qor_Entity__zav_lookup, qor_Entity__zav_list},
    {"Service", qor_Service__zav_lookup, qor_Service__zav_list},
    {"Instance", qor_Instance__zav_lookup, qor_Instance__zav_list},
    {"Master", qor_Master__zav_lookup, qor_Master__zav_list},
};

// Made-up non-null values that are only compared, never dereferenced. An out argument set to one
// of them shows whether the stub wrote to it, which a null start could not tell from a stub that
// clears it.
zc_instance_t *const kStaleHandle = reinterpret_cast<zc_instance_t *>(std::uintptr_t{0xa110});
evx_name_t **const kStaleNames = reinterpret_cast<evx_name_t **>(std::uintptr_t{0xa120});

// The rest must bring its own leading comma: expected_name("Service", ",service=a") gives the
// domain followed by ":type=Service,service=a".
std::string expected_name(const char *ifname, const std::string &rest = "") {
  return std::string(kDomain) + ":type=" + ifname + rest;
}

class EveryInterface : public StubTest, public ::testing::WithParamInterface<ObjectAccess> {
 protected:
  const ObjectAccess &row() const { return GetParam(); }
};

TEST_P(EveryInterface, LookupWithoutPairsNamesTheTypeOnly) {
  for (boolean_t strict : {B_TRUE, B_FALSE}) {
    // The answer is set before the call because the stub's return value is expected to be exactly
    // this status.
    recorder.answer(ZC_CALL_LOOKUP, ZCE_SERVER_NOTFOUND);
    zc_instance_t *handle = kStaleHandle;
    EXPECT_EQ(row().lookup(server.conn(), strict, &handle, 0), ZCE_SERVER_NOTFOUND);
    EXPECT_EQ(handle, kStaleHandle) << "the stub never writes the handle itself";

    ASSERT_EQ(recorder.size(), 1u);
    const qor_test::RecordedCall &call = recorder.last();
    EXPECT_EQ(call.kind, ZC_CALL_LOOKUP);
    EXPECT_EQ(call.conn, server.conn());
    EXPECT_EQ(call.name_text, expected_name(row().ifname));
    // A lookup builds a plain name, so the recorded scheme is -1; the list tests expect the scheme
    // they passed in.
    EXPECT_EQ(call.name_scheme, -1);
    EXPECT_EQ(call.iface, interface(row().ifname));
    EXPECT_EQ(call.strict, strict);
    EXPECT_EQ(call.handle_out, &handle);
    // Without this the second round would find two recorded calls and fail the size check.
    recorder.clear();
  }
}

TEST_P(EveryInterface, LookupPutsTheCallersPairsAfterTheType) {
  recorder.answer(ZC_CALL_LOOKUP, ZCE_SERVER_NOTFOUND);
  zc_instance_t *handle = nullptr;
  row().lookup(server.conn(), B_TRUE, &handle, 2, "service", "a", "instance", "b");
  EXPECT_EQ(recorder.last().name_text, expected_name(row().ifname, ",service=a,instance=b"));
}

// The type comes first and a caller's pair with the same key is still appended, so for Entity the
// name ends in ":type=Entity,type=Other". Rejecting such a name is not the stub's job.
TEST_P(EveryInterface, LookupDoesNotCheckTheCallersKeys) {
  recorder.answer(ZC_CALL_LOOKUP, ZCE_SERVER_NOTFOUND);
  zc_instance_t *handle = nullptr;
  row().lookup(server.conn(), B_FALSE, &handle, 1, "type", "Other");
  EXPECT_EQ(recorder.last().name_text, expected_name(row().ifname, ",type=Other"));
}

// The count is checked in every round, so a name kept on just one of the success, server error or
// client error paths is caught under its own status.
TEST_P(EveryInterface, LookupReleasesTheNameWhateverTheStatus) {
  for (zc_err_t status : {ZCE_OK, ZCE_SERVER_NOTFOUND, ZCE_CLIENT_CONNERR}) {
    recorder.answer(ZC_CALL_LOOKUP, status);
    zc_instance_t *handle = nullptr;
    EXPECT_EQ(row().lookup(server.conn(), B_TRUE, &handle, 1, "service", "svc"), status);
    EXPECT_EQ(live.names_delta(), 0) << "status " << status;
  }
}

// A negative count gives the same status as a failed allocation. The empty recorder shows that the
// refusal comes before the runtime is reached.
TEST_P(EveryInterface, LookupRefusesANegativePairCount) {
  zc_instance_t *handle = kStaleHandle;
  EXPECT_EQ(row().lookup(server.conn(), B_TRUE, &handle, -1), ZCE_CLIENT_NOMEM);
  EXPECT_EQ(handle, kStaleHandle);
  EXPECT_EQ(recorder.size(), 0u);
}

TEST_P(EveryInterface, LookupWithoutMemoryForTheNameCallsNothing) {
  zc_instance_t *handle = kStaleHandle;
  {
    // The block limits the injected failure to this one call, so the checks after it run with
    // ordinary allocation.
    FailNthAllocation fail(1);
    EXPECT_EQ(row().lookup(server.conn(), B_TRUE, &handle, 1, "service", "svc"), ZCE_CLIENT_NOMEM);
  }
  EXPECT_EQ(handle, kStaleHandle);
  EXPECT_EQ(recorder.size(), 0u);
}

TEST_P(EveryInterface, ListPassesTheVersionOfTheDescriptor) {
  const evx_version_t &first = interface(row().ifname)->ao_versions[0];
  // Strict and non-strict calls differ only in the minor version: strict passes the descriptor's
  // own, non-strict passes -1. For a descriptor at 1.0 the expected pairs are 1.0 and 1.-1.
  const struct {
    boolean_t strict;
    int minor;
  } cases[] = {{B_FALSE, -1}, {B_TRUE, first.av_minor}};
  for (const auto &c : cases) {
    recorder.answer(ZC_CALL_LIST, ZCE_SERVER_NOTFOUND);
    evx_name_t **names = kStaleNames;
    // Any value other than 0 would do; it exposes a stub that resets the count when the call
    // fails.
    int count = 7;
    EXPECT_EQ(row().list(server.conn(), c.strict, NS_GLOB, &names, &count, 0), ZCE_SERVER_NOTFOUND);
    const qor_test::RecordedCall &call = recorder.last();
    ASSERT_TRUE(call.has_version);
    EXPECT_EQ(call.version.av_major, 1);
    EXPECT_EQ(call.version.av_major, first.av_major);
    EXPECT_EQ(call.version.av_minor, c.minor) << "strict " << c.strict;
    EXPECT_EQ(call.names_out, &names);
    EXPECT_EQ(call.count_out, &count);
    EXPECT_EQ(names, kStaleNames) << "a failed list leaves the names alone";
    EXPECT_EQ(count, 7);
  }
  // Pins the minor version at 0, so a new first version in a descriptor shows up here and not only
  // through the comparison with itself above.
  EXPECT_EQ(first.av_minor, 0);
}

TEST_P(EveryInterface, ListBuildsAPatternOfTheScheme) {
  for (evx_pattern_scheme_t scheme : {NS_GLOB, NS_REGEX}) {
    // The pair is passed in both rounds. With npairs 0 the stub must leave it unread, so the
    // expected text ends right after the type.
    for (int npairs : {0, 1}) {
      recorder.answer(ZC_CALL_LIST, ZCE_SERVER_NOTFOUND);
      evx_name_t **names = nullptr;
      int count = 0;
      row().list(server.conn(), B_TRUE, scheme, &names, &count, npairs, "service", "s*");
      const qor_test::RecordedCall &call = recorder.last();
      EXPECT_EQ(call.kind, ZC_CALL_LIST);
      EXPECT_EQ(call.conn, server.conn());
      EXPECT_EQ(call.name_scheme, scheme);
      EXPECT_EQ(call.name_text, expected_name(row().ifname, npairs == 1 ? ",service=s*" : ""));
    }
  }
  // The runtime takes every pattern over.
  EXPECT_EQ(live.names_delta(), 0);
}

// The scheme goes in as the plain number 2, which is neither glob nor regex, through c_list. The
// count -1 is in the loop to fix the order of checks: alone it gives ZCE_CLIENT_NOMEM, but here
// the scheme is judged first and ZCE_CLIENT_MISMATCH wins.
TEST_P(EveryInterface, ListWithAnUnknownSchemeCreatesNothing) {
  for (int npairs : {0, 1, -1}) {
    evx_name_t **names = kStaleNames;
    int count = 7;
    EXPECT_EQ(
        c_list(row().list, server.conn(), B_TRUE, 2, &names, &count, npairs, "service", "svc"),
        ZCE_CLIENT_MISMATCH);
    EXPECT_EQ(names, kStaleNames);
    EXPECT_EQ(count, 7);
  }
  EXPECT_EQ(recorder.size(), 0u);
  EXPECT_EQ(live.names_delta(), 0);
}

TEST_P(EveryInterface, ListRefusesANegativePairCount) {
  evx_name_t **names = kStaleNames;
  int count = 7;
  EXPECT_EQ(row().list(server.conn(), B_TRUE, NS_GLOB, &names, &count, -3), ZCE_CLIENT_NOMEM);
  EXPECT_EQ(names, kStaleNames);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(recorder.size(), 0u);
}

TEST_P(EveryInterface, ListWithoutMemoryForThePatternCallsNothing) {
  evx_name_t **names = kStaleNames;
  int count = 7;
  {
    FailNthAllocation fail(1);
    EXPECT_EQ(row().list(server.conn(), B_TRUE, NS_REGEX, &names, &count, 0), ZCE_CLIENT_NOMEM);
  }
  EXPECT_EQ(names, kStaleNames);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(recorder.size(), 0u);
}

// ZCE_CLIENT_MISMATCH is also what the stub itself returns for an unknown scheme; here the scheme
// is valid, so the status has to come from the runtime.
TEST_P(EveryInterface, ListFailureStatusComesBackUnchanged) {
  for (zc_err_t status : {ZCE_CLIENT_CONNERR, ZCE_SERVER_PRIV, ZCE_CLIENT_MISMATCH}) {
    recorder.answer(ZC_CALL_LIST, status);
    evx_name_t **names = kStaleNames;
    int count = 7;
    EXPECT_EQ(row().list(server.conn(), B_FALSE, NS_GLOB, &names, &count, 0), status);
    EXPECT_EQ(names, kStaleNames);
    EXPECT_EQ(count, 7);
  }
  EXPECT_EQ(live.names_delta(), 0);
}

// The interface name becomes the last part of the test name, as in ".../Entity". It must stay
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stubs, EveryInterface, ::testing::ValuesIn(kObjectAccess),
                         [](const auto &test_case) { return std::string(test_case.param.ifname); });

// ---------------------------------------------------------------------------
// Pair counts around the size the stubs keep on the stack, and far beyond.
// ---------------------------------------------------------------------------
class ManyPairs : public StubTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManyPairs, EveryPairArrivesInOrder) {
  const int npairs = GetParam();
  recorder.answer(ZC_CALL_LOOKUP, ZCE_SERVER_NOTFOUND);
  recorder.answer(ZC_CALL_LIST, ZCE_SERVER_NOTFOUND);
  // The variable part holds at most 12 pairs; the stub reads only npairs.
  const char *k[12], *v[12];
  // The strings own the text that k and v point to, so they must stay unchanged until both calls
  // are done.
  std::string keys[12], values[12], rest;
  for (int i = 0; i < 12; ++i) {
    keys[i] = "k" + std::to_string(i);
    values[i] = "v" + std::to_string(i);
    k[i] = keys[i].c_str();
    v[i] = values[i].c_str();
    // Only the first npairs pairs are expected: for 7 the text ends in ",k6=v6", although k7 to
    // k11 are passed as well.
    if (i < npairs) rest += "," + keys[i] + "=" + values[i];
  }
  zc_instance_t *handle = nullptr;
  // A variadic argument list cannot be built at run time, so all 12 pairs are written out and
  // npairs alone decides how many count.
  qor_Instance__zav_lookup(server.conn(), B_TRUE, &handle, npairs, k[0], v[0], k[1], v[1], k[2],
                           v[2], k[3], v[3], k[4], v[4], k[5], v[5], k[6], v[6], k[7], v[7], k[8],
                           v[8], k[9], v[9], k[10], v[10], k[11], v[11]);
  EXPECT_EQ(recorder.last().name_text, expected_name("Instance", rest));
  evx_name_t **names = nullptr;
  int count = 0;
  qor_Service__zav_list(server.conn(), B_TRUE, NS_GLOB, &names, &count, npairs, k[0], v[0], k[1],
                        v[1], k[2], v[2], k[3], v[3], k[4], v[4], k[5], v[5], k[6], v[6], k[7],
                        v[7], k[8], v[8], k[9], v[9], k[10], v[10], k[11], v[11]);
  EXPECT_EQ(recorder.last().name_text, expected_name("Service", rest));
  EXPECT_EQ(live.names_delta(), 0);
}

// 12 is the upper limit here: with a larger value the stub would read arguments that were never
// passed.
INSTANTIATE_TEST_SUITE_P(Stubs, ManyPairs, ::testing::Values(7, 8, 9, 12));

// ---------------------------------------------------------------------------
// Against the server: handles that work, names that match.
// ---------------------------------------------------------------------------
using ObjectAccessOnTheWire = StubTest;

TEST_F(ObjectAccessOnTheWire, LookupYieldsAHandleToThatObject) {
  zc_instance_t *handle = nullptr;
  ASSERT_EQ(qor_Instance__zav_lookup(server.conn(), B_TRUE, &handle, 2, "service", "svc",
                                     "instance", "default"),
            ZCE_OK);
  // Takes ownership at once, so the handle is released even if an ASSERT below leaves the test
  // early.
  qor_test::HandlePtr owned(handle);
  EXPECT_EQ(qor_test::name_text(zc_instance_name(handle)),
            expected_name("Instance", ",service=svc,instance=default"));
  // The attribute read needs a prepared reply. The check on last_request then shows that the
  // handle addressed the published instance, whatever the reply said.
  server.answer_value(text("default"));
  char *name = nullptr;
  ASSERT_EQ(qor_Instance_get_instance(handle, &name), ZCE_OK);
  EXPECT_STREQ(name, "default");
  std::free(name);
  EXPECT_EQ(server.last_request().object, instance_object);
}

TEST_F(ObjectAccessOnTheWire, LookupOfAMissingObjectFails) {
  zc_instance_t *handle = kStaleHandle;
  EXPECT_NE(qor_Service__zav_lookup(server.conn(), B_TRUE, &handle, 1, "service", "none"), ZCE_OK);
  EXPECT_EQ(live.names_delta(), 0);
}

TEST_F(ObjectAccessOnTheWire, ListMatchesGlobAndRegex) {
  evx_name_t **names = nullptr;
  int count = 0;
  // "?" stands for exactly one character, so "s?c" matches "svc".
  ASSERT_EQ(
      qor_Instance__zav_list(server.conn(), B_TRUE, NS_GLOB, &names, &count, 1, "service", "s?c"),
      ZCE_OK);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(qor_test::name_text(names[0]), qor_test::name_text(zc_instance_name(instance.get())));
  zc_names_free(names, count);

  ASSERT_EQ(qor_Instance__zav_list(server.conn(), B_FALSE, NS_REGEX, &names, &count, 1, "instance",
                                   "def.*"),
            ZCE_OK);
  EXPECT_EQ(count, 1);
  zc_names_free(names, count);

  // A pattern that matches nothing is a success with count 0, not an error, and the result is
  // still handed to zc_names_free.
  ASSERT_EQ(qor_Service__zav_list(server.conn(), B_FALSE, NS_GLOB, &names, &count, 1, "service",
                                  "nothing*"),
            ZCE_OK);
  EXPECT_EQ(count, 0);
  zc_names_free(names, count);
  EXPECT_EQ(live.names_delta(), 0);
}

}  // namespace
}  // namespace stub_test
