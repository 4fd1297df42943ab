// Conversions of zavclient.h, both ways, with their failure paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "scripted_server.h"

using qor_test::DataPtr;
using qor_test::LiveCheck;
using qor_test::NamePtr;

namespace {

// One value of each kind, built by the runtime's own conversions.
struct Sample {
  // Doubles as the test's name suffix, so each text must stay unique once its spaces have become
  // underscores.
  const char *what;
  // Returns the conversion's own status, 0 for success. The value it stores belongs to the caller,
  // who releases it with evx_data_free.
  std::function<int(evx_data_t **)> make;
  evx_datatype_t kind;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the Sample.
void PrintTo(const Sample &s, std::ostream *os) {
  *os << s.what;
}

std::vector<Sample> samples() {
  // Static because the lambda that reads it runs long after samples() has returned; it also lets
  // that lambda do without a capture, which a local array would need.
  static const char *strs[] = {"a", "b"};
  return {
      {"string", [](evx_data_t **o) { return string_to_evx("text", o); }, DT_STRING},
      {"boolean", [](evx_data_t **o) { return boolean_to_evx(B_TRUE, o); }, DT_BOOLEAN},
      {"integer", [](evx_data_t **o) { return integer_to_evx(-7, o); }, DT_INT},
      {"uinteger", [](evx_data_t **o) { return uinteger_to_evx(7u, o); }, DT_UINT},
      {"ulong", [](evx_data_t **o) { return ulong_to_evx(1ull << 40, o); }, DT_ULONG},
      {"time",
       [](evx_data_t **o) {
         return time_to_evx(timespec{5, 6}, o);
       },
       DT_TIME},
      {"name",
       [](evx_data_t **o) {
         // The local reference goes away when the lambda returns, so the test also relies on the
         // value keeping the name alive by itself.
         NamePtr n = qor_test::make_name("d", {{"k", "v"}});
         return name_to_evx(n.get(), o);
       },
       DT_NAME},
      {"opaque",
       [](evx_data_t **o) {
         // The struct's data pointer is not const, hence the cast. The size 3 counts x, y and z
         // and leaves out the terminator, since opaque data is sized, not terminated.
         zc_opaque_t op{const_cast<char *>("xyz"), 3};
         return opaque_to_evx(&op, o);
       },
       DT_OPAQUE},
      {"string array", [](evx_data_t **o) { return string_array_to_evx_array(strs, 2, o); },
       DT_ARRAY},
  };
}

// Tries every from-value conversion on `v`; returns the kinds that succeeded.
std::vector<evx_datatype_t> accepted_kinds(evx_data_t *v) {
  // Kinds are pushed in a fixed order, and whatever a successful conversion allocates is released
  // on the spot. Otherwise the fixture's live check or a leak checker would blame the sample under
  // test.
  std::vector<evx_datatype_t> ok;
  char *s = nullptr;
  if (evx_to_string(v, &s) == 0) {
    ok.push_back(DT_STRING);
    std::free(s);
  }
  boolean_t b;
  if (evx_to_boolean(v, &b) == 0) ok.push_back(DT_BOOLEAN);
  int i;
  if (evx_to_integer(v, &i) == 0) ok.push_back(DT_INT);
  unsigned u;
  if (evx_to_uinteger(v, &u) == 0) ok.push_back(DT_UINT);
  unsigned long long ul;
  if (evx_to_ulong(v, &ul) == 0) ok.push_back(DT_ULONG);
  struct timespec t;
  if (evx_to_time(v, &t) == 0) ok.push_back(DT_TIME);
  evx_name_t *n = nullptr;
  if (evx_to_name(v, &n) == 0) {
    ok.push_back(DT_NAME);
    evx_name_rele(n);
  }
  // The holder is on the stack, so only its bytes go to free. opaque_free is used in this file on
  // holders that came from calloc.
  zc_opaque_t op{nullptr, 0};
  if (evx_to_opaque(v, &op) == 0) {
    ok.push_back(DT_OPAQUE);
    std::free(op.zco_data);
  }
  // A negative count means there is no array to convert, and the check also keeps it from becoming
  // a huge size_t in the calloc below. The extra slot avoids a zero-sized request for an empty
  // array.
  int count = evx_array_count(v);
  if (count >= 0) {
    char **vec = static_cast<char **>(std::calloc(static_cast<size_t>(count) + 1, sizeof(char *)));
    if (evx_array_to_string_array(v, vec) == 0) ok.push_back(DT_ARRAY);
    // Called whether or not the conversion succeeded: calloc zeroed the slots, so each is either
    // null or a heap string, and the vector itself has to go in both cases.
    string_array_free(vec, count);
  }
  return ok;
}

// The live check is constructed with the fixture, before the test body, and compared in TearDown,
// after the body's locals are gone. A test must therefore release every value and name it made by
// the time its body returns.
class Conversions : public ::testing::TestWithParam<Sample> {
 protected:
  LiveCheck live_;
  void TearDown() override { EXPECT_TRUE(live_.balanced()); }
};

// Kinds must not blend even where the number would fit: the unsigned 7 has to be refused by
// evx_to_integer, and the integer -7 by evx_to_uinteger. The size is asserted first, so that
// reading ok[0] is valid.
TEST_P(Conversions, OnlyTheMatchingKindConvertsBack) {
  evx_data_t *v = nullptr;
  ASSERT_EQ(GetParam().make(&v), 0);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->d_type->t_type, GetParam().kind);
  std::vector<evx_datatype_t> ok = accepted_kinds(v);
  ASSERT_EQ(ok.size(), 1u) << GetParam().what;
  EXPECT_EQ(ok[0], GetParam().kind);
  evx_data_free(v);
}

// GoogleTest accepts only letters, digits and underscores in a parameter's name, so "string array"
// becomes "string_array".
INSTANTIATE_TEST_SUITE_P(AllKinds, Conversions, ::testing::ValuesIn(samples()), [](const auto &p) {
  std::string s = p.param.what;
  for (char &c : s)
    if (c == ' ') c = '_';
  return s;
});

class ConversionsPlain : public ::testing::Test {
 protected:
  LiveCheck live_;
  void TearDown() override { EXPECT_TRUE(live_.balanced()); }
};

// Each output starts with a value that differs from the expected one (B_TRUE against B_FALSE, 3
// against lists without a 3), so a conversion that reports success but writes nothing is caught.
TEST_F(ConversionsPlain, ScalarsRoundTrip) {
  evx_data_t *v = nullptr;
  ASSERT_EQ(boolean_to_evx(B_FALSE, &v), 0);
  boolean_t b = B_TRUE;
  EXPECT_EQ(evx_to_boolean(v, &b), 0);
  EXPECT_EQ(b, B_FALSE);
  evx_data_free(v);

  // The smallest int is written as a subtraction because 2147483648 does not fit an int, and
  // negating it would give a wider type.
  for (int x : {0, 1, -1, 2147483647, -2147483647 - 1}) {
    ASSERT_EQ(integer_to_evx(x, &v), 0);
    int y = 3;
    EXPECT_EQ(evx_to_integer(v, &y), 0);
    EXPECT_EQ(y, x);
    evx_data_free(v);
  }
  for (unsigned x : {0u, 1u, 4294967295u}) {
    ASSERT_EQ(uinteger_to_evx(x, &v), 0);
    unsigned y = 3;
    EXPECT_EQ(evx_to_uinteger(v, &y), 0);
    EXPECT_EQ(y, x);
    evx_data_free(v);
  }
  for (unsigned long long x : {0ull, 18446744073709551615ull}) {
    ASSERT_EQ(ulong_to_evx(x, &v), 0);
    unsigned long long y = 3;
    EXPECT_EQ(evx_to_ulong(v, &y), 0);
    EXPECT_EQ(y, x);
    evx_data_free(v);
  }
  ASSERT_EQ(time_to_evx(timespec{1700000000, 999999999}, &v), 0);
  struct timespec t {};
  EXPECT_EQ(evx_to_time(v, &t), 0);
  EXPECT_EQ(t.tv_sec, 1700000000);
  EXPECT_EQ(t.tv_nsec, 999999999);
  evx_data_free(v);
}

TEST_F(ConversionsPlain, StringIsAFreshCopy) {
  evx_data_t *v = nullptr;
  ASSERT_EQ(string_to_evx("hello", &v), 0);
  char *s = nullptr;
  ASSERT_EQ(evx_to_string(v, &s), 0);
  EXPECT_STREQ(s, "hello");
  // Different pointers show that the string is not the value's own buffer; reading it again after
  // evx_data_free shows that it does not depend on the value either.
  EXPECT_NE(s, v->d_data.string);
  evx_data_free(v);
  EXPECT_STREQ(s, "hello");
  std::free(s);
  // An empty string must come back as an allocated empty string, not as null or as a failure.
  ASSERT_EQ(string_to_evx("", &v), 0);
  ASSERT_EQ(evx_to_string(v, &s), 0);
  EXPECT_STREQ(s, "");
  std::free(s);
  evx_data_free(v);
}

TEST_F(ConversionsPlain, NameTakesItsOwnReference) {
  NamePtr n = qor_test::make_name("org.x", {{"type", "T"}, {"k", "v"}});
  // Taken while n is alive, so the count includes that name. Once the value, n and out have all
  // let go, it must be exactly one lower.
  long names = evx_stats_live_names();
  evx_data_t *v = nullptr;
  ASSERT_EQ(name_to_evx(n.get(), &v), 0);
  evx_name_t *out = nullptr;
  ASSERT_EQ(evx_to_name(v, &out), 0);
  EXPECT_TRUE(evx_name_equal(out, n.get()));
  evx_data_free(v);
  n.reset();
  // `out` is a reference of its own: still usable.
  EXPECT_STREQ(evx_name_get(out, "k"), "v");
  evx_name_rele(out);
  EXPECT_EQ(evx_stats_live_names(), names - 1);
}

TEST_F(ConversionsPlain, OpaqueBytesAreFresh) {
  unsigned char bytes[] = {0, 1, 2, 255};
  zc_opaque_t in{bytes, sizeof bytes};
  evx_data_t *v = nullptr;
  ASSERT_EQ(opaque_to_evx(&in, &v), 0);
  bytes[0] = 9;  // the value holds its own copy
  // On the heap because opaque_free takes the holder together with its bytes.
  auto *holder = static_cast<zc_opaque_t *>(std::calloc(1, sizeof(zc_opaque_t)));
  ASSERT_EQ(evx_to_opaque(v, holder), 0);
  ASSERT_EQ(holder->zco_size, 4u);
  // Compared with memcmp because the first byte is 0, where a string comparison would stop. Octal
  // 377 is 255, and the leading 0 proves that the later write of 9 did not reach the value.
  EXPECT_EQ(std::memcmp(holder->zco_data, "\0\1\2\377", 4), 0);
  evx_data_free(v);
  opaque_free(holder);

  // Null data is legal when the size is 0, yet the conversion back must still give a non-null
  // pointer.
  zc_opaque_t empty{nullptr, 0};
  ASSERT_EQ(opaque_to_evx(&empty, &v), 0);
  holder = static_cast<zc_opaque_t *>(std::calloc(1, sizeof(zc_opaque_t)));
  ASSERT_EQ(evx_to_opaque(v, holder), 0);
  EXPECT_EQ(holder->zco_size, 0u);
  EXPECT_NE(holder->zco_data, nullptr);
  evx_data_free(v);
  opaque_free(holder);
  opaque_free(nullptr);
}

TEST_F(ConversionsPlain, StringArraysBothWays) {
  const char *strs[] = {"one", "", "three"};
  evx_data_t *v = nullptr;
  ASSERT_EQ(string_array_to_evx_array(strs, 3, &v), 0);
  EXPECT_EQ(v->d_type, &evx_t_array_string);
  ASSERT_EQ(evx_array_count(v), 3);
  // The caller supplies the vector, with one slot per element and no terminating null: 3 strings,
  // 3 slots.
  char **out = static_cast<char **>(std::calloc(3, sizeof(char *)));
  ASSERT_EQ(evx_array_to_string_array(v, out), 0);
  for (int i = 0; i < 3; i++) EXPECT_STREQ(out[i], strs[i]);
  string_array_free(out, 3);
  evx_data_free(v);

  // Null is accepted for a count of 0 and yields an empty array; the failure test below expects
  // null with a count of 1 to be refused.
  ASSERT_EQ(string_array_to_evx_array(nullptr, 0, &v), 0);
  EXPECT_EQ(evx_array_count(v), 0);
  out = static_cast<char **>(std::calloc(1, sizeof(char *)));
  EXPECT_EQ(evx_array_to_string_array(v, out), 0);
  string_array_free(out, 0);
  evx_data_free(v);
  // A null vector must be tolerated even when the count is not 0.
  string_array_free(nullptr, 3);
}

TEST_F(ConversionsPlain, FailuresHandNothingOut) {
  // A marker that is only compared, never dereferenced. If it is still in v after all the refused
  // calls, none of them wrote to the output, not even a null.
  evx_data_t *sentinel = reinterpret_cast<evx_data_t *>(0x1);
  evx_data_t *v = sentinel;
  EXPECT_NE(string_to_evx(nullptr, &v), 0);
  EXPECT_NE(name_to_evx(nullptr, &v), 0);
  EXPECT_NE(opaque_to_evx(nullptr, &v), 0);
  zc_opaque_t bad{nullptr, 3};
  EXPECT_NE(opaque_to_evx(&bad, &v), 0);
  const char *with_null[] = {"a", nullptr};
  EXPECT_NE(string_array_to_evx_array(with_null, 2, &v), 0);
  EXPECT_NE(string_array_to_evx_array(nullptr, 1, &v), 0);
  EXPECT_NE(string_array_to_evx_array(with_null, -1, &v), 0);
  EXPECT_EQ(v, sentinel);

  // From null and from the wrong kind.
  char *s = reinterpret_cast<char *>(0x1);
  EXPECT_NE(evx_to_string(nullptr, &s), 0);
  int i = 42;
  EXPECT_NE(evx_to_integer(nullptr, &i), 0);
  DataPtr str(evx_data_new_string("x"));
  EXPECT_NE(evx_to_integer(str.get(), &i), 0);
  EXPECT_EQ(i, 42);
  EXPECT_EQ(s, reinterpret_cast<char *>(0x1));
  zc_opaque_t holder{nullptr, 0};
  EXPECT_NE(evx_to_opaque(str.get(), &holder), 0);
  EXPECT_EQ(holder.zco_data, nullptr);
  char *vec[1] = {nullptr};
  EXPECT_NE(evx_array_to_string_array(str.get(), vec), 0);
  EXPECT_NE(evx_array_to_string_array(nullptr, vec), 0);
  EXPECT_EQ(vec[0], nullptr);
}

// An array whose third element is not a string: the first two slots hold
// heap strings afterwards, the rest stays null; the vector stays the caller's.
TEST_F(ConversionsPlain, FailedStringArrayLeavesSlotsNullOrHeap) {
  // Static so that the descriptor outlives the values built from it, which refer to their type by
  // pointer.
  static evx_type_t t_array_int = {DT_ARRAY, "integer_array", -1, 0, {.t_array = &evx_t_integer},
                                   B_FALSE};
  // Mixed arrays cannot be built through evx (elements are checked): an
  // integer array fails at its first element.
  DataPtr ints(evx_data_new_array(&t_array_int, 2));
  ASSERT_TRUE(ints);
  ASSERT_EQ(evx_array_set(ints.get(), 0, evx_data_new_integer(1)), 0);
  ASSERT_EQ(evx_array_set(ints.get(), 1, evx_data_new_integer(2)), 0);
  char **vec = static_cast<char **>(std::calloc(2, sizeof(char *)));
  EXPECT_NE(evx_array_to_string_array(ints.get(), vec), 0);
  EXPECT_EQ(vec[0], nullptr);
  EXPECT_EQ(vec[1], nullptr);
  string_array_free(vec, 2);

  // An array with an empty slot: the slots before it are heap strings.
  DataPtr holes(evx_data_new_array(&evx_t_array_string, 3));
  // Only slots 0 and 1 of 3 are filled, so the conversion copies "a" and "b" and then fails at
  // index 2.
  ASSERT_EQ(evx_array_set(holes.get(), 0, evx_data_new_string("a")), 0);
  ASSERT_EQ(evx_array_set(holes.get(), 1, evx_data_new_string("b")), 0);
  vec = static_cast<char **>(std::calloc(3, sizeof(char *)));
  EXPECT_NE(evx_array_to_string_array(holes.get(), vec), 0);
  EXPECT_STREQ(vec[0], "a");
  EXPECT_STREQ(vec[1], "b");
  EXPECT_EQ(vec[2], nullptr);
  // The full count is passed after the failure too: the two copies are freed and the null slot is
  // harmless, so a caller need not know how far the conversion got.
  string_array_free(vec, 3);
}

TEST(Strerror, EveryStatusHasAText) {
  const zc_err_t all[] = {ZCE_OK,
                          ZCE_SERVER_OBJECT,
                          ZCE_SERVER_NOMEM,
                          ZCE_SERVER_NOTFOUND,
                          ZCE_SERVER_PRIV,
                          ZCE_SERVER_SYSTEM,
                          ZCE_SERVER_EXISTS,
                          ZCE_SERVER_MISMATCH,
                          ZCE_SERVER_ILLEGAL,
                          ZCE_CLIENT_NOMEM,
                          ZCE_CLIENT_NOTFOUND,
                          ZCE_CLIENT_SYSTEM,
                          ZCE_CLIENT_MISMATCH,
                          ZCE_CLIENT_CONNERR};
  // Each text is compared with all earlier ones, so two statuses sharing a text fail here. The
  // list above is kept by hand: a new status is covered only once it is added there.
  std::vector<std::string> seen;
  for (zc_err_t s : all) {
    const char *t = zc_strerror(s);
    ASSERT_NE(t, nullptr);
    EXPECT_GT(std::strlen(t), 0u);
    for (const std::string &o : seen) EXPECT_NE(o, t);
    seen.emplace_back(t);
  }
  EXPECT_STREQ(zc_strerror(ZCE_SERVER_NOTFOUND), "no such object");
  // A number outside the enumeration must give the fallback text instead of null.
  EXPECT_STREQ(zc_strerror(static_cast<zc_err_t>(77)), "unknown status");
}

}  // namespace
