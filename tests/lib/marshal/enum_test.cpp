// Enumeration converters and member tables: every member both ways, the
// ordinal/constant split of PropertyType, and values that are not the
// enumeration's own singletons.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame/converters.h"
#include "marshal_fixture.h"

// Singletons named in the module's tables (hidden in the library, reachable
// from its objects).
extern evx_data_t e__client_PropertyType_USTRING;
// Three enumerations use the wire name NONE, at ordinal 0 in QORState and ErrorTarget but at
// ordinal 3 in DepRestart. SharedWireNames needs the objects themselves to tell them apart.
extern evx_data_t e__client_QORState_NONE;
extern evx_data_t e__client_DepRestart_NONE;
extern evx_data_t e__client_ErrorTarget_NONE;

namespace marshal_test {
namespace {

// native is taken from the header and expected_value is written out as a number, so a constant
// changed in the header is noticed instead of being followed. The ordinal is not stored: it is the
// member's position in EnumCase::members.
struct Member {
  const char *wire;
  int32_t native;
  int32_t expected_value;  // the constant as the protocol fixes it
};

// The converters of one enumeration with the native side as its 32 bits:
// copied in and out, so the test itself never loads an enum object.
struct EnumCase {
  // Also used in the generated test names, so it may hold only letters, digits and underscores.
  const char *name;
  evx_type_t *type;
  std::vector<Member> members;  // in ordinal order
  // Plain function pointers, so the lambdas that fill them must not capture anything.
  int (*to_value)(int32_t native, evx_data_t **value);
  int (*from_value)(evx_data_t *value, int32_t *native);
};

// Expands to two lambdas with a comma between them, which fill to_value and from_value in that
// order; the unary plus turns each into a function pointer. The second one loads *native into the
// constant before the call and copies it back afterwards. If the converter fails without writing,
// the caller's number therefore returns unchanged, and that is what the rejection tests look for.
#define ENUM_OPS(E)                                                \
  +[](int32_t native, evx_data_t **value) {                        \
    qor_##E##_t constant;                                          \
    std::memcpy(&constant, &native, sizeof constant);              \
    return qor::marshal::E##_to_evx(constant, value);              \
  },                                                               \
      +[](evx_data_t *value, int32_t *native) {                    \
        qor_##E##_t constant;                                      \
        std::memcpy(&constant, native, sizeof constant);           \
        const int rc = qor::marshal::evx_to_##E(value, &constant); \
        std::memcpy(native, &constant, sizeof constant);           \
        return rc;                                                 \
      }

// Built on the first call and kept until the program ends. The test parameters hold pointers into
// this vector and are compared by address, so it must be returned by reference and never changed.
// The members must stand in the order of the library's own table, because the position is used as
// the index into both.
const std::vector<EnumCase> &all_enums() {
  static const std::vector<EnumCase> enums = {
      {"QORState",
       &t__client_QORState,
       {{"NONE", SQORS_NONE, 0},
        {"UNINIT", SQORS_UNINIT, 1},
        {"MAINT", SQORS_MAINT, 2},
        {"OFFLINE", SQORS_OFFLINE, 3},
        {"DISABLED", SQORS_DISABLED, 4},
        {"ONLINE", SQORS_ONLINE, 5},
        {"DEGRADED", SQORS_DEGRADED, 6},
        {"LEGACY", SQORS_LEGACY, 7}},
       ENUM_OPS(QORState)},
      {"ErrorTarget",
       &t__client_ErrorTarget,
       {{"NONE", SET_NONE, 0},
        {"SNAPSHOT", SET_SNAPSHOT, 1},
        {"PROPERTYGROUP", SET_PROPERTYGROUP, 2},
        {"PROPERTY", SET_PROPERTY, 3},
        {"VALUE", SET_VALUE, 4}},
       ENUM_OPS(ErrorTarget)},
      {"ErrorCode",
       &t__client_ErrorCode,
       {{"INTERNAL", SEC_INTERNAL, 0},
        {"DENIED", SEC_DENIED, 1},
        {"READONLY", SEC_READONLY, 2},
        {"NOTFOUND", SEC_NOTFOUND, 3},
        {"EXISTS", SEC_EXISTS, 4},
        {"BADVALUE", SEC_BADVALUE, 5},
        {"BADSTATE", SEC_BADSTATE, 6},
        {"INVALID", SEC_INVALID, 7}},
       ENUM_OPS(ErrorCode)},
      {"PropertyVisibility",
       &t__client_PropertyVisibility,
       {{"HIDDEN", SPV_HIDDEN, 0}, {"READONLY", SPV_READONLY, 1}, {"READWRITE", SPV_READWRITE, 2}},
       ENUM_OPS(PropertyVisibility)},
      {"PropertyType",
       &t__client_PropertyType,
       {{"UNKNOWN", SPT_UNKNOWN, 0},
        {"BOOLEAN", SPT_BOOLEAN, 1},
        {"COUNT", SPT_COUNT, 2},
        {"INTEGER", SPT_INTEGER, 3},
        {"TIME", SPT_TIME, 4},
        {"ASTRING", SPT_ASTRING, 5},
        {"OPAQUE", SPT_OPAQUE, 6},
        {"USTRING", SPT_USTRING, 100},
        {"URI", SPT_URI, 200},
        {"FMRI", SPT_FMRI, 201},
        {"HOST", SPT_HOST, 300},
        {"HOSTNAME", SPT_HOSTNAME, 301},
        {"NET_ADDRESS_V4", SPT_NET_ADDRESS_V4, 302},
        {"NET_ADDRESS_V6", SPT_NET_ADDRESS_V6, 303},
        {"NET_ADDRESS", SPT_NET_ADDRESS, 304}},
       ENUM_OPS(PropertyType)},
      {"DepRestart",
       &t__client_DepRestart,
       {{"ERROR", SDR_ERROR, 0},
        {"RESTART", SDR_RESTART, 1},
        {"REFRESH", SDR_REFRESH, 2},
        {"NONE", SDR_NONE, 3}},
       ENUM_OPS(DepRestart)},
      {"DepGrouping",
       &t__client_DepGrouping,
       {{"REQUIRE_ALL", SDG_REQUIRE_ALL, 0},
        {"REQUIRE_ANY", SDG_REQUIRE_ANY, 1},
        {"EXCLUDE_ALL", SDG_EXCLUDE_ALL, 2},
        {"OPTIONAL_ALL", SDG_OPTIONAL_ALL, 3}},
       ENUM_OPS(DepGrouping)},
  };
  return enums;
}

// Where a failed conversion must leave its output.
evx_data_t g_untouched_value{};
// Far above 304, the highest constant of any enumeration here, so an output that was not written
// cannot be mistaken for a member.
constexpr int32_t kUntouchedNative = 0x5A5A5A5A;

bool is_member(const EnumCase &e, int32_t native) {
  for (const Member &m : e.members) {
    if (m.native == native) {
      return true;
    }
  }
  return false;
}

// The largest number an enum object of this type may hold in C++: all bits
// up to the highest constant. Beyond it (and below 0) a C++ caller cannot
// even form the argument; such numbers reach the library only from C, inside
// records (record_test.cpp covers those).
int32_t highest_representable(const EnumCase &e) {
  // OR-ing the constants keeps the highest bit in use, which is all that the loop below depends
  // on.
  int32_t highest = 0;
  for (const Member &m : e.members) {
    highest |= m.native;
  }
  int32_t all_bits = 1;
  // Doubles until all_bits - 1 covers every used bit. PropertyVisibility has 0, 1 and 2, which
  // combine to 3, so all_bits goes 1, 2, 4 and the result is 3. The highest bit in PropertyType is
  // 256, so its result is 511.
  while (all_bits - 1 < highest) {
    all_bits <<= 1;
  }
  return all_bits - 1;
}

// ---------------------------------------------------------------------------
// Per member
// ---------------------------------------------------------------------------

struct MemberCase {
  // Points into the static vector of all_enums(), so it stays valid for as long as gtest keeps the
  // parameter.
  const EnumCase *enumeration;
  unsigned ordinal;
};

// gtest would otherwise print the case's raw bytes, padding included.
void PrintTo(const MemberCase &c, std::ostream *os) {
  *os << c.enumeration->name << " " << c.ordinal;
}

// Gives one case for each member of each enumeration, 47 in all. The loop variable must be a
// reference, because its address is stored in the case.
std::vector<MemberCase> all_members() {
  std::vector<MemberCase> cases;
  for (const EnumCase &e : all_enums()) {
    for (unsigned i = 0; i < e.members.size(); ++i) {
      cases.push_back({&e, i});
    }
  }
  return cases;
}

class EnumMember : public ::testing::TestWithParam<MemberCase> {
 protected:
  const EnumCase &enumeration() const { return *GetParam().enumeration; }
  unsigned ordinal() const { return GetParam().ordinal; }
  // The expectation and the table entry below are picked with the same ordinal, so a member out of
  // place in either list makes the two disagree.
  const Member &expected() const { return enumeration().members[ordinal()]; }
  // Reads the library's table without a bounds check; the Descriptor test compares the table's
  // size with the number of members.
  const evx_enumval_t &entry() const { return enumeration().type->t_aux.t_enum[ordinal()]; }
};

TEST_P(EnumMember, TableEntryPairsWireNameConstantAndSingleton) {
  // Checks the header against the written number first. The later comparisons use the header's
  // constant, so a failure here tells a changed header from a wrong table.
  EXPECT_EQ(expected().native, expected().expected_value) << "header constant";
  EXPECT_STREQ(entry().ev_name, expected().wire);
  EXPECT_EQ(entry().ev_value, expected().native);
  const evx_data_t *singleton = entry().ev_data;
  // Stops here on null, since the lines below read through the pointer.
  ASSERT_NE(singleton, nullptr);
  EXPECT_EQ(singleton->d_type, enumeration().type);
  // For most members the ordinal equals the constant, but PropertyType USTRING has payload 7 and
  // constant 100, so the two checks cannot stand in for each other.
  EXPECT_EQ(singleton->d_data.integer, static_cast<int>(ordinal())) << "payload is the ordinal";
  EXPECT_EQ(singleton->d_size, 0U);
  EXPECT_EQ(singleton->d_rsize, 0U);
  EXPECT_EQ(singleton->d_refs, 0U);
  EXPECT_EQ(singleton->d_lifetime, 0);
  EXPECT_EQ(singleton->d_user_private, nullptr);
  EXPECT_EQ(evx_data_enum_ordinal(singleton), static_cast<int>(ordinal()));
}

TEST_P(EnumMember, NativeToSingletonAndBack) {
  evx_data_t *value = &g_untouched_value;
  ASSERT_EQ(enumeration().to_value(expected().native, &value), 0);
  // Compares addresses, not contents: the converter has to hand out the table's own object.
  // Nothing is allocated for the test, so no DataPtr takes the value.
  EXPECT_EQ(value, entry().ev_data);
  int32_t native = kUntouchedNative;
  ASSERT_EQ(enumeration().from_value(value, &native), 0);
  EXPECT_EQ(native, expected().native);
}

TEST_P(EnumMember, SingletonToNativeAndBack) {
  int32_t native = kUntouchedNative;
  // Starts from the table's object instead of a converter's result, so this direction is checked
  // without relying on to_value.
  ASSERT_EQ(enumeration().from_value(entry().ev_data, &native), 0);
  evx_data_t *value = &g_untouched_value;
  ASSERT_EQ(enumeration().to_value(native, &value), 0);
  EXPECT_EQ(value, entry().ev_data);
}

TEST_P(EnumMember, LookalikeOfTheSingletonIsRejected) {
  // The copy differs from the singleton only in its address. It must still be refused, which shows
  // that a member is recognised by identity and not by type and payload.
  evx_data_t lookalike = *entry().ev_data;  // same descriptor, same payload
  int32_t native = kUntouchedNative;
  EXPECT_EQ(enumeration().from_value(&lookalike, &native), -1);
  EXPECT_EQ(native, kUntouchedNative);
}

TEST_P(EnumMember, SingletonsOfOtherEnumerationsAreRejected) {
  for (const EnumCase &other : all_enums()) {
    // Comparing addresses is enough, since both references lead into the same static vector.
    if (&other == &enumeration()) {
      continue;
    }
    for (unsigned i = 0; i < other.members.size(); ++i) {
      SCOPED_TRACE(std::string(other.name) + "." + other.members[i].wire);
      int32_t native = kUntouchedNative;
      // Payloads overlap between enumerations: the first member of each has ordinal 0. A converter
      // that looked only at the payload would accept these foreign values.
      EXPECT_EQ(enumeration().from_value(other.type->t_aux.t_enum[i].ev_data, &native), -1);
      EXPECT_EQ(native, kUntouchedNative);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllMembers, EnumMember, ::testing::ValuesIn(all_members()), [](const auto &case_info) {
      // The enumeration's name has to be part of it, because NONE and READONLY occur in more than
      // one enumeration and gtest requires unique names. A result looks like PropertyType_USTRING.
      return std::string(case_info.param.enumeration->name) + "_" +
             case_info.param.enumeration->members[case_info.param.ordinal].wire;
    });

// ---------------------------------------------------------------------------
// Per enumeration
// ---------------------------------------------------------------------------

class Enumeration : public ::testing::TestWithParam<const EnumCase *> {};

TEST_P(Enumeration, Descriptor) {
  const evx_type_t *type = GetParam()->type;
  EXPECT_EQ(type->t_type, DT_ENUM);
  EXPECT_STREQ(type->evx_t_name, GetParam()->name);
  EXPECT_EQ(type->t_id, -1);
  // In an enumeration's descriptor t_size is the number of members, and this is what makes
  // indexing t_enum by ordinal valid in the tests above.
  EXPECT_EQ(type->t_size, GetParam()->members.size());
  EXPECT_EQ(type->t_dynamic, B_FALSE);
}

TEST_P(Enumeration, NullValueIsRejected) {
  int32_t native = kUntouchedNative;
  EXPECT_EQ(GetParam()->from_value(nullptr, &native), -1);
  EXPECT_EQ(native, kUntouchedNative);
}

TEST_P(Enumeration, ValueOfAnotherKindIsRejected) {
  // Zero is also the first ordinal of every enumeration, so the number alone gives the converter
  // no reason to refuse it.
  DataPtr integer(evx_data_new_integer(0));
  int32_t native = kUntouchedNative;
  EXPECT_EQ(GetParam()->from_value(integer.get(), &native), -1);
  EXPECT_EQ(native, kUntouchedNative);
}

TEST_P(Enumeration, NumbersThatAreNoConstantAreRejected) {
  const int32_t highest = highest_representable(*GetParam());
  // Tries each number that an enum object can hold and skips the real constants. ErrorTarget ends
  // at 4 but can hold up to 7, so 5, 6 and 7 are tried. QORState uses all of 0 to 7 and leaves
  // nothing to try.
  for (int32_t native = 0; native <= highest; ++native) {
    if (is_member(*GetParam(), native)) {
      continue;
    }
    evx_data_t *value = &g_untouched_value;
    EXPECT_EQ(GetParam()->to_value(native, &value), -1) << native;
    EXPECT_EQ(value, &g_untouched_value) << native;
  }
}

INSTANTIATE_TEST_SUITE_P(AllEnumerations, Enumeration, ::testing::ValuesIn([] {
                           // Holds pointers into the static vector, not copies, so GetParam()
                           // yields the same objects that the per-member tests use.
                           std::vector<const EnumCase *> cases;
                           for (const EnumCase &e : all_enums()) cases.push_back(&e);
                           return cases;
                         }()),
                         [](const auto &case_info) { return std::string(case_info.param->name); });

// ---------------------------------------------------------------------------
// PropertyType: from USTRING on, ordinal and constant differ
// ---------------------------------------------------------------------------

TEST(PropertyType, UstringSingletonCarriesOrdinalSevenAndConvertsToOneHundred) {
  evx_data_t *value = nullptr;
  ASSERT_EQ(qor::marshal::PropertyType_to_evx(SPT_USTRING, &value), 0);
  EXPECT_EQ(value, &e__client_PropertyType_USTRING);
  // Seven members, UNKNOWN to OPAQUE, come before USTRING, so its ordinal is 7 although its
  // constant is 100.
  EXPECT_EQ(value->d_data.integer, 7);
  qor_PropertyType_t native = SPT_UNKNOWN;
  ASSERT_EQ(qor::marshal::evx_to_PropertyType(value, &native), 0);
  EXPECT_EQ(native, SPT_USTRING);
  EXPECT_EQ(static_cast<int>(native), 100);
}

TEST(PropertyType, OrdinalsAndGapsAreNoConstants) {
  // 7, 8 and 14 are the ordinals of USTRING, URI and NET_ADDRESS, which would pass if ordinals
  // were taken for constants. The numbers from 99 to 305 lie directly beside real constants, and
  // 511 is the highest number the enum can hold.
  for (const int32_t native : {7, 8, 14, 99, 101, 199, 202, 299, 305, 511}) {
    qor_PropertyType_t constant;
    std::memcpy(&constant, &native, sizeof constant);
    evx_data_t *value = &g_untouched_value;
    EXPECT_EQ(qor::marshal::PropertyType_to_evx(constant, &value), -1) << native;
    EXPECT_EQ(value, &g_untouched_value) << native;
  }
}

TEST(SharedWireNames, EachEnumerationHasItsOwnNoneSingleton) {
  EXPECT_NE(&e__client_DepRestart_NONE, &e__client_QORState_NONE);
  EXPECT_NE(&e__client_ErrorTarget_NONE, &e__client_QORState_NONE);
  // Starts at a member that none of the calls below should produce, so a write by a rejected
  // conversion would be seen.
  qor_QORState_t state = SQORS_ONLINE;
  // By ordinal alone this value would read as OFFLINE, which is also 3, and the one from
  // ErrorTarget as NONE. Both must fail and leave state as it was.
  EXPECT_EQ(qor::marshal::evx_to_QORState(&e__client_DepRestart_NONE, &state), -1);
  EXPECT_EQ(qor::marshal::evx_to_QORState(&e__client_ErrorTarget_NONE, &state), -1);
  EXPECT_EQ(state, SQORS_ONLINE);
  ASSERT_EQ(qor::marshal::evx_to_QORState(&e__client_QORState_NONE, &state), 0);
  EXPECT_EQ(state, SQORS_NONE);
}

}  // namespace
}  // namespace marshal_test
