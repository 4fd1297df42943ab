// The strict side of libevx: an array's internal record is not the value and
// counts differently, and misuse of a value, a name or a descriptor is
// reported and aborts instead of failing quietly. A library that confuses
// the record with the value, reads the wrong count or keeps using a released
// value fails its tests on this implementation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "evx.h"
#include "evx_test_types.hpp"

using namespace evxt;

namespace {

// ------------------------------------------------------- the internal record

struct ArrayMaker {
  const char *what;
  // Returns a new array of count strings "0", "1" and so on, which the caller owns.
  std::function<evx_data_t *(int count)> make;
};

evx_data_t *filled(int count) {
  evx_data_t *a = evx_data_new_array(&evx_t_array_string, count);
  for (int i = 0; i < count; ++i)
    evx_array_set(a, i, evx_data_new_string(std::to_string(i).c_str()));
  return a;
}

const ArrayMaker kArrayMakers[] = {
    {"new", filled},
    {"copy",
     [](int count) {
       // The original is freed when the lambda returns, so the copy is examined only after its
       // source is gone.
       Data original(filled(count));
       return evx_data_copy(original.get());
     }},
    {"decoded",
     [](int count) {
       Data original(filled(count));
       evx_buf_t buf{nullptr, 0, 0};
       EXPECT_EQ(evx_encode(&evx_t_array_string, original.get(), &buf), 0);
       size_t offset = 0;
       evx_data_t *decoded = nullptr;
       EXPECT_EQ(evx_decode(&evx_t_array_string, buf.data, buf.size, &offset, &decoded), 0);
       // The bytes go back before the caller looks at the result, so a decoded string that pointed
       // into the buffer would be caught.
       evx_buf_release(&buf);
       return decoded;
     }},
};

// Runs for arrays that were built, copied and decoded, since each way must set up the record
// alike. The empty array matters most: its count is 0, yet its size must differ from that and its
// record must still exist.
TEST(EvxInternalRecord, IsAnotherRecordWithItsOwnCount) {
  for (const ArrayMaker &maker : kArrayMakers) {
    for (int count : {0, 1, 3}) {
      SCOPED_TRACE(std::string(maker.what) + " of " + std::to_string(count));
      LeakCheck leaks;
      Data array(maker.make(count));
      ASSERT_NE(array, nullptr);
      // The record belongs to the array: it is not released here and goes when the array does.
      const evx_data_t *record = evx_data_get_internal(array.get(), DT_ARRAY);
      ASSERT_NE(record, nullptr);
      EXPECT_NE(record, array.get());
      // The value's count is the element count; its size is something else.
      EXPECT_EQ(array->d_rsize, static_cast<unsigned>(count));
      EXPECT_NE(array->d_size, array->d_rsize);
      // Only the record lists the elements; it counts one slot more.
      EXPECT_EQ(array->d_data.array, nullptr);
      EXPECT_NE(record->d_rsize, array->d_rsize);
      // Needed for a count of 0 too, because the null slot after the last element is read below;
      // for an empty array that is slot 0.
      ASSERT_NE(record->d_data.array, nullptr);
      for (int i = 0; i < count; ++i) {
        // The same pointers are expected, not equal copies, so the list and evx_array_get reach
        // the same elements.
        EXPECT_EQ(record->d_data.array[i], evx_array_get(array.get(), i));
        EXPECT_STREQ(record->d_data.array[i]->d_data.string, std::to_string(i).c_str());
      }
      EXPECT_EQ(record->d_data.array[count], nullptr);
    }
  }
}

// The platform keeps its own count: what a caller does to the value's public
// members does not change what is released.
TEST(EvxInternalRecord, ReleaseDoesNotTrustThePublicCount) {
  LeakCheck leaks;
  evx_data_t *array = filled(2);
  // 0x80000000 turns negative when read as a signed 32-bit number, and the size is set to 0. A
  // release that used either would miss the two strings or run far past them.
  array->d_rsize = 0x80000000u;
  array->d_size = 0;
  EXPECT_EQ(evx_array_count(array), 2);
  evx_data_free(array);
}

// ------------------------------------------------------------------- misuse

// A record that libevx did not make, with readable memory in front of it
// where a value of libevx has its header.
struct Foreign {
  unsigned char before[64] = {};
  evx_data_t value{};
};

struct Misuse {
  const char *what;
  std::function<void()> call;
  // A regular expression searched for in what the dying process writes to stderr.
  const char *message;  // what the report says
};

// GoogleTest finds this by argument type, so it must stay in the namespace of Misuse. Without it a
// failing parameter would be printed as raw bytes.
void PrintTo(const Misuse &m, std::ostream *os) {
  *os << m.what;
}

// A released value or name is freed memory: the memory checker of a
// sanitizer build reports it first.
#define RELEASED(function, what) \
  "(misuse in " function ".*is not a live " what "|heap-use-after-free)"

std::vector<Misuse> misuses() {
  // Static, because the lambdas below use it without capturing it and run after this function has
  // returned.
  static Foreign foreign;
  foreign.value.d_type = &evx_t_string;
  // The record is made to look like a proper constant string. It is refused all the same, so the
  // public members are not what decides whether a value is live.
  foreign.value.d_lifetime = LT_CONST;
  foreign.value.d_data.string = const_cast<char *>("static");
  return {
      {"free twice",
       [] {
         evx_data_t *v = evx_data_new_string("x");
         evx_data_free(v);
         evx_data_free(v);
       },
       RELEASED("evx_data_free", "data value")},
      {"free a record not made here", [] { evx_data_free(&foreign.value); },
       "misuse in evx_data_free.*not a live data value"},
      {"hold a record not made here", [] { evx_data_hold(&foreign.value); },
       "misuse in evx_data_hold.*not a live data value"},
      {"internal record of a released array",
       [] {
         evx_data_t *a = filled(1);
         evx_data_free(a);
         evx_data_get_internal(a, DT_ARRAY);
       },
       RELEASED("evx_data_get_internal", "data value")},
      {"internal record taken for the array",
       [] {
         Data a(filled(2));
         // The inner call is correct and returns the record; the outer one aborts because it is
         // given that record instead of the array.
         evx_data_get_internal(evx_data_get_internal(a.get(), DT_ARRAY), DT_ARRAY);
       },
       "misuse in evx_data_get_internal.*the internal record of an array, not the array value"},
      {"count of the internal record",
       [] {
         Data a(filled(2));
         evx_array_count(evx_data_get_internal(a.get(), DT_ARRAY));
       },
       "misuse in evx_array_count.*the internal record of an array"},
      {"free the internal record",
       [] {
         Data a(filled(2));
         // The array owns its record, so only the array value may be released.
         evx_data_free(evx_data_get_internal(a.get(), DT_ARRAY));
       },
       "misuse in evx_data_free.*the internal record of an array"},
      {"field of a released structure",
       [] {
         evx_data_t *s = evx_data_new_struct(&t_Inner);
         evx_data_free(s);
         evx_struct_get(s, "label");
       },
       RELEASED("evx_struct_get", "data value")},
      {"new structure of an array descriptor", [] { evx_data_new_struct(&t_array_Inner); },
       "misuse in evx_data_new_struct.*not a structure descriptor"},
      {"new structure of an enumeration", [] { evx_data_new_struct(&t_Color); },
       "misuse in evx_data_new_struct.*not a structure descriptor"},
      {"new structure without descriptor", [] { evx_data_new_struct(nullptr); },
       "misuse in evx_data_new_struct.*not a structure descriptor"},
      {"new array of a structure descriptor", [] { evx_data_new_array(&t_Inner, 1); },
       "misuse in evx_data_new_array.*not an array descriptor"},
      {"new array without descriptor", [] { evx_data_new_array(nullptr, 1); },
       "misuse in evx_data_new_array.*not an array descriptor"},
      {"set an unknown field",
       [] {
         Data s(evx_data_new_struct(&t_Inner));
         evx_struct_set(s.get(), "nope", evx_data_new_string("x"));
       },
       "misuse in evx_struct_set.*names no field"},
      {"set a null field name",
       [] {
         Data s(evx_data_new_struct(&t_Inner));
         evx_struct_set(s.get(), nullptr, evx_data_new_string("x"));
       },
       "misuse in evx_struct_set.*names no field"},
      {"set a field of no structure", [] { evx_struct_set(nullptr, "label", nullptr); },
       "misuse in evx_struct_set.*is no data value"},
      {"set a field of an array",
       [] {
         // The report gives kinds as numbers: 14 is an array and 15 a structure. Setting an
         // element of a structure, further down, reports them the other way round.
         Data a(filled(1));
         evx_struct_set(a.get(), "label", evx_data_new_string("x"));
       },
       "misuse in evx_struct_set.*kind 14 where kind 15"},
      {"set a field to a value of another type",
       [] {
         Data s(evx_data_new_struct(&t_Inner));
         evx_struct_set(s.get(), "label", evx_data_new_integer(1));
       },
       "misuse in evx_struct_set.*does not fit the field"},
      {"set a field to an enumeration lookalike",
       [] {
         Data s(evx_data_new_struct(&t_Inner));
         // A member-for-member copy of the RED value that differs only in its address. Being
         // refused shows that enumeration values are recognised by identity, not by content.
         static evx_data_t lookalike = e_Color_RED;
         evx_struct_set(s.get(), "color", &lookalike);
       },
       "misuse in evx_struct_set.*does not fit the field"},
      {"set a field to a released value",
       [] {
         Data s(evx_data_new_struct(&t_Inner));
         evx_data_t *v = evx_data_new_string("x");
         evx_data_free(v);
         // The structure is live and the field exists; only the new value is dead, so the
         // arguments are checked as well as the target.
         evx_struct_set(s.get(), "label", v);
       },
       RELEASED("evx_struct_set", "data value")},
      {"set an element below the array",
       [] {
         Data a(filled(2));
         evx_array_set(a.get(), -1, evx_data_new_string("x"));
       },
       "misuse in evx_array_set.*no element at that index"},
      {"set an element past the array",
       [] {
         Data a(filled(2));
         // Elements 0 and 1 exist. The internal record does have a slot 2, but it holds the
         // closing null and must not be writable as an element.
         evx_array_set(a.get(), 2, evx_data_new_string("x"));
       },
       "misuse in evx_array_set.*no element at that index"},
      {"set an element of another type",
       [] {
         Data a(filled(2));
         // Index 1 is in range, so the type is the only thing wrong.
         evx_array_set(a.get(), 1, evx_data_new_integer(1));
       },
       "misuse in evx_array_set.*does not fit the array's element type"},
      {"set an element of a structure",
       [] {
         Data s(evx_data_new_struct(&t_Inner));
         evx_array_set(s.get(), 0, evx_data_new_string("x"));
       },
       "misuse in evx_array_set.*kind 15 where kind 14"},
      {"set an element of no array", [] { evx_array_set(nullptr, 0, evx_data_new_string("x")); },
       "misuse in evx_array_set.*is no data value"},
      {"encode a released value",
       [] {
         evx_data_t *v = evx_data_new_string("x");
         evx_data_free(v);
         evx_buf_t buf{nullptr, 0, 0};
         evx_encode(&evx_t_string, v, &buf);
       },
       RELEASED("evx_encode", "data value")},
      {"release a name twice",
       [] {
         // make_name hands over one reference, which the first release uses up, so the second has
         // none to give back.
         evx_name_t *n = make_name("d", {{"k", "v"}});
         evx_name_rele(n);
         evx_name_rele(n);
       },
       RELEASED("evx_name_rele", "name")},
      {"a value taken for a name",
       [] {
         // The value is still allocated, so a sanitizer has nothing to report and the library's
         // own message is the only one accepted.
         Data v(evx_data_new_string("not a name"));
         evx_name_rele(reinterpret_cast<evx_name_t *>(v.get()));
       },
       "misuse in evx_name_rele.*is not a live name"},
  };
}

class EvxMisuseDeathTest : public ::testing::TestWithParam<Misuse> {};

TEST_P(EvxMisuseDeathTest, IsReportedAndAborts) {
  // In this style the child process starts the test program afresh and runs up to the death
  // statement, instead of going on from a fork. It must be set before EXPECT_DEATH.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call runs in the child alone, so values it leaves behind do not reach this process.
  // Returning normally fails the test, as does dying with another message.
  EXPECT_DEATH(GetParam().call(), GetParam().message) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Evx, EvxMisuseDeathTest, ::testing::ValuesIn(misuses()),
                         [](const ::testing::TestParamInfo<Misuse> &param) {
                           // Test names may hold only letters, digits and underscores, so "free
                           // twice" becomes free_twice. They must also be unique, so two entries
                           // may not differ in punctuation alone.
                           std::string name = param.param.what;
                           for (char &c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
