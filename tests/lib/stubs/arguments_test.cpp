// Argument vectors: what the runtime and the server receive for each method,
// absent and empty arguments, scalars passed on unchanged, every slot
// released exactly once, and the slots released when a conversion fails.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "stub_fixture.h"

namespace stub_test {
namespace {

using Strings = std::vector<std::string>;
using Call = zc_err_t (*)(zc_instance_t *handle, qor_QorError_t **error);

// One stub call and the arguments it should produce. The same row drives two tests, one reading
// the arguments where the runtime is called and one where the server gets them, so both ends must
// agree on the same text. The size of expected doubles as the argument count. Because Call is a
// plain function pointer, the lambdas cannot capture anything and have to declare their output
// variables themselves.
struct ArgumentCase {
  const char *label;
  const char *member;
  Call call;
  Strings expected;  // describe() of each argument, in order
};

// GoogleTest finds this by argument-dependent lookup and prints the label in its messages instead
// of the raw bytes of the structure.
void PrintTo(const ArgumentCase &c, std::ostream *os) {
  *os << c.label;
}

// Rows that pass a count of 1 with this array expect just "a" to be sent.
const char *kTwoNames[] = {"a", "b"};
const char *kNoNames[] = {nullptr};  // a vector of count 0: present, but empty

// The expected text keeps three states apart: "absent" for a null argument, "[]" for an array that
// is present but empty, and a bracketed list for one with elements. Both tests answer with
// ZCE_SERVER_NOTFOUND, so the output variables in the lambdas just complete the signatures.
const ArgumentCase kArgumentCases[] = {
    {"readProperties_absent_names_count_ignored",
     "readProperties",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_Property_t *props = nullptr;
       int count = 0;
       // The null pointer decides, not the count: 5 names are announced, yet the argument is
       // expected to go out as absent.
       return qor_Entity_readProperties(h, nullptr, 5, &props, &count, e);
     },
     {"absent"}},
    {"readProperties_empty_names",
     "readProperties",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_Property_t *props = nullptr;
       int count = 0;
       return qor_Entity_readProperties(h, kNoNames, 0, &props, &count, e);
     },
     {"[]"}},
    {"readProperties_two_names",
     "readProperties",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_Property_t *props = nullptr;
       int count = 0;
       return qor_Entity_readProperties(h, kTwoNames, 2, &props, &count, e);
     },
     {"[string:a,string:b]"}},
    {"writeProperties_empty",
     "writeProperties",
     [](zc_instance_t *h, qor_QorError_t **e) {
       // C++ has no arrays of length zero, so one zeroed element provides a non-null pointer to
       // pass with count 0.
       static const qor_PropChange_t none[1] = {};
       return qor_Entity_writeProperties(h, none, 0, e);
     },
     {"[]"}},
    {"writeProperties_one_change",
     "writeProperties",
     [](zc_instance_t *h, qor_QorError_t **e) {
       // Writable arrays are used because a string literal does not convert to the non-const char
       // pointers that values holds. They are static so that the static change record can keep
       // pointing to them.
       static char name[] = "p", value[] = "v";
       static char *values[] = {value};
       static const qor_PropChange_t change[] = {{name, SPT_COUNT, values, 1}};
       return qor_Entity_writeProperties(h, change, 1, e);
     },
     {"[{name=string:p,type=PropertyType:COUNT,values=[string:v]}]"}},
    {"writeProperty_empty_values",
     "writeProperty",
     [](zc_instance_t *h, qor_QorError_t **e) {
       // Unlike the names of readProperties, an empty value list is not turned into an absent
       // argument; it arrives as "[]" in the third slot.
       return qor_Entity_writeProperty(h, "p", SPT_URI, kNoNames, 0, e);
     },
     {"string:p", "PropertyType:URI", "[]"}},
    {"writeProperty_two_values",
     "writeProperty",
     [](zc_instance_t *h, qor_QorError_t **e) {
       return qor_Entity_writeProperty(h, "p", SPT_NET_ADDRESS, kTwoNames, 2, e);
     },
     {"string:p", "PropertyType:NET_ADDRESS", "[string:a,string:b]"}},
    {"createPG_flags_0",
     "createPG",
     [](zc_instance_t *h, qor_QorError_t **e) {
       return qor_Entity_createPG(h, "pg", "app", 0u, e);
     },
     {"string:pg", "string:app", "uinteger:0"}},
    {"createPG_flags_all_set",
     "createPG",
     [](zc_instance_t *h, qor_QorError_t **e) {
       // All 32 bits set must arrive as 4294967295. Passing the flags through a signed integer on
       // the way would show up as -1.
       return qor_Entity_createPG(h, "pg", "app", 0xFFFFFFFFu, e);
     },
     {"string:pg", "string:app", "uinteger:4294967295"}},
    {"getPropTemplates",
     "getPropTemplates",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_PropTemplate_t *templates = nullptr;
       int count = 0;
       return qor_Entity_getPropTemplates(h, "pg", "app", "de", &templates, &count, e);
     },
     {"string:pg", "string:app", "string:de"}},
    {"readSnapshotPGs_absent_snapshot",
     "readSnapshotPGs",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_PropertyGroup_t *pgs = nullptr;
       int count = 0;
       return qor_Instance_readSnapshotPGs(h, nullptr, &pgs, &count, e);
     },
     {"absent"}},
    {"readSnapshotPGs_named_snapshot",
     "readSnapshotPGs",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_PropertyGroup_t *pgs = nullptr;
       int count = 0;
       return qor_Instance_readSnapshotPGs(h, "initial", &pgs, &count, e);
     },
     {"string:initial"}},
    {"readSnapshotProperties_both_absent",
     "readSnapshotProperties",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_Property_t *props = nullptr;
       int count = 0;
       // Both optional arguments are null, and still two slots are sent. The count of 9 has no
       // effect.
       return qor_Instance_readSnapshotProperties(h, nullptr, 9, nullptr, &props, &count, e);
     },
     {"absent", "absent"}},
    {"readSnapshotProperties_empty_names_named_snapshot",
     "readSnapshotProperties",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_Property_t *props = nullptr;
       int count = 0;
       return qor_Instance_readSnapshotProperties(h, kNoNames, 0, "running", &props, &count, e);
     },
     {"[]", "string:running"}},
    {"readSnapshotProperties_names_absent_snapshot",
     "readSnapshotProperties",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_Property_t *props = nullptr;
       int count = 0;
       // The array holds two names but the count is 1, so "b" must not appear in the result.
       return qor_Instance_readSnapshotProperties(h, kTwoNames, 1, nullptr, &props, &count, e);
     },
     {"[string:a]", "absent"}},
    {"readSnapshotProperty_absent_snapshot",
     "readSnapshotProperty",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_Property_t *prop = nullptr;
       return qor_Instance_readSnapshotProperty(h, "p", nullptr, &prop, e);
     },
     {"string:p", "absent"}},
    {"maintain_immediate_not_temporary",
     "maintain",
     [](zc_instance_t *h, qor_QorError_t **e) {
       // This row and the next use opposite values, so exchanging immediate and temporary inside
       // the stub would fail both.
       return qor_Instance_maintain(h, B_TRUE, B_FALSE, e);
     },
     {"boolean:1", "boolean:0"}},
    {"maintain_temporary_not_immediate",
     "maintain",
     [](zc_instance_t *h, qor_QorError_t **e) {
       return qor_Instance_maintain(h, B_FALSE, B_TRUE, e);
     },
     {"boolean:0", "boolean:1"}},
    {"enable_temporary",
     "enable",
     [](zc_instance_t *h, qor_QorError_t **e) { return qor_Instance_enable(h, B_TRUE, e); },
     {"boolean:1"}},
    {"enable_permanent",
     "enable",
     [](zc_instance_t *h, qor_QorError_t **e) { return qor_Instance_enable(h, B_FALSE, e); },
     {"boolean:0"}},
    {"disable_temporary",
     "disable",
     [](zc_instance_t *h, qor_QorError_t **e) { return qor_Instance_disable(h, B_TRUE, e); },
     {"boolean:1"}},
    {"clear",
     "clear",
     [](zc_instance_t *h, qor_QorError_t **e) { return qor_Instance_clear(h, e); },
     {}},
    {"restart",
     "restart",
     [](zc_instance_t *h, qor_QorError_t **e) { return qor_Instance_restart(h, e); },
     {}},
    {"refresh",
     "refresh",
     [](zc_instance_t *h, qor_QorError_t **e) { return qor_Instance_refresh(h, e); },
     {}},
    {"getLogInfo_max_size_0",
     "getLogInfo",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_LogInfo_t *log = nullptr;
       return qor_Instance_getLogInfo(h, 0, &log, e);
     },
     {"integer:0"}},
    {"getLogInfo_max_size_negative",
     "getLogInfo",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_LogInfo_t *log = nullptr;
       // A negative size is passed on as it is: the stub neither rejects nor clamps it.
       return qor_Instance_getLogInfo(h, -5, &log, e);
     },
     {"integer:-5"}},
    {"getLogInfo_max_size_largest",
     "getLogInfo",
     [](zc_instance_t *h, qor_QorError_t **e) {
       qor_LogInfo_t *log = nullptr;
       return qor_Instance_getLogInfo(h, INT_MAX, &log, e);
     },
     {"integer:2147483647"}},
};

// StubTest supplies the environment and WithParamInterface adds the parameter, since the fixture
// does not derive from TestWithParam.
class ArgumentVectors : public StubTest, public ::testing::WithParamInterface<ArgumentCase> {
 protected:
  const ArgumentCase &param() const { return GetParam(); }
  int argc() const { return static_cast<int>(param().expected.size()); }
};

TEST_P(ArgumentVectors, AsTheRuntimeReceivesThem) {
  // Answered without touching any slot, so that every release counted is
  // the stub's own.
  recorder.set_answerer([](const zc_call_t &) { return static_cast<int>(ZCE_SERVER_NOTFOUND); });
  // Starts out non-null on purpose. The check for null after the call then proves that the stub
  // cleared the variable, which a null start could not show.
  qor_QorError_t *error = kStaleError;
  // Created right before the call, so that it counts the releases made while the stub runs.
  qor_test::ReleaseCounter releases;
  EXPECT_EQ(param().call(instance.get(), &error), ZCE_SERVER_NOTFOUND);
  EXPECT_EQ(error, nullptr);

  // Has to hold before last() is used, and also shows that the stub makes exactly one call.
  ASSERT_EQ(recorder.size(), 1u);
  const qor_test::RecordedCall &call = recorder.last();
  EXPECT_EQ(call.member, param().member);
  ASSERT_EQ(call.argc, argc());
  // A method without arguments, such as clear, passes a null vector, not a pointer to an empty
  // one.
  EXPECT_EQ(call.argv_null(), argc() == 0);
  Strings received;
  int absent = 0;
  for (int i = 0; i < call.argc; ++i) {
    received.push_back(describe(call.arg(i)));
    // By now the stub has released its slots, so this original address serves purely as a key for
    // looking up the count and must not be dereferenced. The contents are read through arg(i)
    // instead.
    const evx_data_t *slot = call.arg_ptrs[static_cast<size_t>(i)];
    if (slot == nullptr) {
      ++absent;
    } else {
      EXPECT_EQ(releases.count(slot), 1) << "slot " << i << " released once";
    }
  }
  EXPECT_EQ(received, param().expected);
  // Null slots share one address and can only be counted together. For readSnapshotProperty
  // without a snapshot, "p" is released once, the null count is 1 and the total is 2, equal to
  // argc.
  EXPECT_EQ(releases.null_count(), absent) << "absent slots are released too";
  EXPECT_EQ(releases.total(), argc()) << "nothing but the slots is released";
}

// No answerer is installed here, so the call travels on to the server and the arguments are
// compared as they arrive there.
TEST_P(ArgumentVectors, AsTheServerReceivesThem) {
  server.answer_status(ZCE_SERVER_NOTFOUND);
  qor_QorError_t *error = kStaleError;
  EXPECT_EQ(param().call(instance.get(), &error), ZCE_SERVER_NOTFOUND);
  EXPECT_EQ(error, nullptr);

  ASSERT_EQ(server.request_count(), 1u);
  const qor_test::Request &request = server.last_request();
  EXPECT_EQ(request.member, param().member);
  ASSERT_EQ(request.argc, argc());
  Strings received;
  for (int i = 0; i < request.argc; ++i) {
    // The request records absence separately from the value, and the two must agree for each
    // argument.
    EXPECT_EQ(request.absent[static_cast<size_t>(i)], request.arg(i) == nullptr);
    received.push_back(describe(request.arg(i)));
  }
  EXPECT_EQ(received, param().expected);
}

// The labels become test names, so each must be unique and limited to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Stubs, ArgumentVectors, ::testing::ValuesIn(kArgumentCases),
                         [](const auto &test_case) { return std::string(test_case.param.label); });

// ---------------------------------------------------------------------------
// A conversion that fails: the slots before it are released, in order, and
// the server is never contacted.
// ---------------------------------------------------------------------------
struct ConversionFailure {
  const char *label;
  Call call;
  int failing_allocation;  // of the data library, 1-based; 0: none needed
  Strings released;        // describe() of each evx_data_free call, in order
};

// Same purpose as the overload for ArgumentCase.
void PrintTo(const ConversionFailure &c, std::ostream *os) {
  *os << c.label;
}

// The calls that follow are named functions because several rows of the table repeat the same call
// with a different allocation failing.
zc_err_t create_pg(zc_instance_t *h, qor_QorError_t **e) {
  return qor_Entity_createPG(h, "pg", "app", 9u, e);
}
zc_err_t write_property(zc_instance_t *h, qor_QorError_t **e) {
  return qor_Entity_writeProperty(h, "p", SPT_BOOLEAN, kTwoNames, 2, e);
}
zc_err_t prop_templates(zc_instance_t *h, qor_QorError_t **e) {
  qor_PropTemplate_t *templates = nullptr;
  int count = 0;
  return qor_Entity_getPropTemplates(h, "pg", "app", "de", &templates, &count, e);
}
zc_err_t snapshot_properties(zc_instance_t *h, qor_QorError_t **e) {
  qor_Property_t *props = nullptr;
  int count = 0;
  return qor_Instance_readSnapshotProperties(h, kTwoNames, 1, "snap", &props, &count, e);
}
// With null names the first slot needs no allocation, so the snapshot name is the first one that
// can fail. The count of 1 is ignored.
zc_err_t snapshot_properties_all_groups(zc_instance_t *h, qor_QorError_t **e) {
  qor_Property_t *props = nullptr;
  int count = 0;
  return qor_Instance_readSnapshotProperties(h, nullptr, 1, "snap", &props, &count, e);
}
zc_err_t snapshot_property(zc_instance_t *h, qor_QorError_t **e) {
  qor_Property_t *prop = nullptr;
  return qor_Instance_readSnapshotProperty(h, "p", "snap", &prop, e);
}
zc_err_t maintain(zc_instance_t *h, qor_QorError_t **e) {
  return qor_Instance_maintain(h, B_TRUE, B_FALSE, e);
}
zc_err_t read_property(zc_instance_t *h, qor_QorError_t **e) {
  qor_Property_t *prop = nullptr;
  return qor_Entity_readProperty(h, "p", &prop, e);
}
// Even an empty array of changes takes an allocation, which is what the writeProperties row makes
// fail.
zc_err_t write_properties(zc_instance_t *h, qor_QorError_t **e) {
  static const qor_PropChange_t none[1] = {};
  return qor_Entity_writeProperties(h, none, 0, e);
}
zc_err_t get_log_info(zc_instance_t *h, qor_QorError_t **e) {
  qor_LogInfo_t *log = nullptr;
  return qor_Instance_getLogInfo(h, 10, &log, e);
}

// Row n of a method fails at its nth conversion, and released lists the slots finished before it.
// The allocation number can differ from the slot number. In writeProperty the type takes no
// counted allocation, so values, the third slot, fails at allocation 2. In readSnapshotProperties
// the names take two, one for the array and one for "a", so the snapshot name fails at 3.
const ConversionFailure kConversionFailures[] = {
    {"createPG_pg_name", create_pg, 1, {}},
    {"createPG_pg_type", create_pg, 2, {"string:pg"}},
    {"createPG_pg_flags", create_pg, 3, {"string:pg", "string:app"}},
    {"writeProperty_prop_name", write_property, 1, {}},
    {"writeProperty_prop_type_outside_its_table",
     [](zc_instance_t *h, qor_QorError_t **e) {
       // The number 7 lies between two constants, after 6 and before 100, so the conversion fails
       // without any allocation being refused. By then "p" has been converted and must be
       // released.
       return qor_Entity_writeProperty(h, "p", static_cast<qor_PropertyType_t>(7), kTwoNames, 2, e);
     },
     0,
     {"string:p"}},
    {"writeProperty_values", write_property, 2, {"string:p", "PropertyType:BOOLEAN"}},
    {"getPropTemplates_pg_name", prop_templates, 1, {}},
    {"getPropTemplates_pg_type", prop_templates, 2, {"string:pg"}},
    {"getPropTemplates_locale", prop_templates, 3, {"string:pg", "string:app"}},
    {"readSnapshotProperties_pg_names", snapshot_properties, 1, {}},
    // pg_names: the array and its one string; then snap_name.
    {"readSnapshotProperties_snap_name", snapshot_properties, 3, {"[string:a]"}},
    {"readSnapshotProperties_snap_name_after_absent_names",
     snapshot_properties_all_groups,
     1,
     {"absent"}},
    {"readSnapshotProperty_prop_name", snapshot_property, 1, {}},
    {"readSnapshotProperty_snap_name", snapshot_property, 2, {"string:p"}},
    {"maintain_immediate", maintain, 1, {}},
    {"maintain_temporary", maintain, 2, {"boolean:1"}},
    {"readProperty_prop_name", read_property, 1, {}},
    {"writeProperties_props", write_properties, 1, {}},
    {"getLogInfo_max_size", get_log_info, 1, {}},
};

class ConversionFailures : public StubTest,
                           public ::testing::WithParamInterface<ConversionFailure> {};

TEST_P(ConversionFailures, ReleaseTheEarlierSlotsAndContactNobody) {
  const ConversionFailure &c = GetParam();
  qor_QorError_t *error = kStaleError;
  Strings released;
  {
    // The block limits the log and the forced failure to the stub call, so the checks below run
    // with normal allocation. The entries are copied out before the log is destroyed.
    ReleaseLog log;
    FailNthAllocation fail(c.failing_allocation);
    // The same status is expected for a refused allocation and for an enumeration value outside
    // its table.
    EXPECT_EQ(c.call(instance.get(), &error), ZCE_CLIENT_NOMEM);
    released = log.entries();
  }
  // Compares whole vectors, so the order of the releases counts as well as their number. A null
  // slot that was already filled has to appear too, as "absent".
  EXPECT_EQ(released, c.released);
  // The stale pointer must be cleared even though the failure happens before any call is made.
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(recorder.size(), 0u) << "the runtime was called";
  EXPECT_EQ(server.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stubs, ConversionFailures, ::testing::ValuesIn(kConversionFailures),
                         [](const auto &test_case) { return std::string(test_case.param.label); });

// The enumeration constants with gaps in their numbering: every constant of
// the table goes out as its own member, a number between them is refused.
TEST(PropertyTypeArgument, EveryConstantAndTheGapsBetween) {
  // A plain TEST has no fixture members, so the recorder is created here.
  qor_test::CallRecorder recorder;
  const struct {
    int value;
    // Null marks a number that must be refused. The chosen ones border on valid constants: 7
    // follows 6, 99 precedes 100 and 305 follows 304.
    const char *sent;
  } cases[] = {
      {0, "UNKNOWN"},          {6, "OPAQUE"},        {100, "USTRING"},  {200, "URI"},
      {201, "FMRI"},           {300, "HOST"},        {301, "HOSTNAME"}, {302, "NET_ADDRESS_V4"},
      {303, "NET_ADDRESS_V6"}, {304, "NET_ADDRESS"}, {7, nullptr},      {99, nullptr},
      {305, nullptr}};
  // A made-up non-null address with no instance behind it. This works only as long as neither the
  // stub nor the recorder dereferences the handle.
  zc_instance_t *const handle = reinterpret_cast<zc_instance_t *>(std::uintptr_t{0x10});
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    // Clearing for each case makes the size checks below count the calls of this case alone.
    recorder.clear();
    // An answer is queued just for values that should reach the runtime; a refused value makes no
    // call that could use it.
    if (c.sent != nullptr) recorder.answer(ZC_CALL_INVOKE, ZCE_OK);
    qor_QorError_t *error = nullptr;
    const zc_err_t status = qor_Entity_writeProperty(
        handle, "p", static_cast<qor_PropertyType_t>(c.value), kTwoNames, 2, &error);
    if (c.sent == nullptr) {
      EXPECT_EQ(status, ZCE_CLIENT_NOMEM);
      EXPECT_EQ(recorder.size(), 0u);
    } else {
      EXPECT_EQ(status, ZCE_OK);
      ASSERT_EQ(recorder.size(), 1u);
      // Index 1 is the property type; the property name comes before it at index 0.
      EXPECT_EQ(describe(recorder.last().arg(1)), std::string("PropertyType:") + c.sent);
    }
  }
}

}  // namespace
}  // namespace stub_test
