// Wire encoding: round trips, exact bytes, stability, refusals and hostile
// input.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "evx.h"
#include "evx_test_types.hpp"

using namespace evxt;

namespace {

using Bytes = std::vector<uint8_t>;

// Decodes a whole buffer; checks that a failure leaves offset and out alone.
int decode_all(const evx_type_t *t, const Bytes &b, Data *out, size_t *consumed = nullptr) {
  size_t off = 0;
  evx_data_t *v = reinterpret_cast<evx_data_t *>(&off);  // poison: must be overwritten
  int rc = evx_decode(t, b.data(), b.size(), &off, &v);
  if (rc != 0) {
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(v, nullptr);
    // Forgets the pointer even if the check above failed, so that the poison address never reaches
    // the owner, which would try to free it.
    v = nullptr;
  }
  if (consumed) *consumed = off;
  // Frees whatever the owner held before, which lets a test pass the same Data to several calls.
  out->reset(v);
  return rc;
}

// Lowest byte first on any machine: 3 becomes 3, 0, 0, 0.
void put32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put64(Bytes &b, uint64_t v) {
  for (int i = 0; i < 8; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// A 32-bit length and then the bytes, with no terminator: "ab" becomes 2, 0, 0, 0, 'a', 'b'. NULs
// inside the string are written like other bytes.
void putstr(Bytes &b, const std::string &s) {
  put32(b, static_cast<uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// make builds a new value on each call, and the caller owns it. This lets a test create and free
// the value inside the scope it wants to measure.
struct RoundTrip {
  const char *what;
  const evx_type_t *type;
  std::function<evx_data_t *()> make;
};

// Values that must encode and decode. The truncation and corruption tests start from the same
// table, so a new row here extends those as well.
std::vector<RoundTrip> round_trips() {
  return {
      {"absent", &evx_t_string, [] { return nullptr; }},
      {"string", &evx_t_string, [] { return evx_data_new_string("héllo, wörld"); }},
      {"empty string", &evx_t_string, [] { return evx_data_new_string(""); }},
      {"true", &evx_t_boolean, [] { return evx_data_new_boolean(B_TRUE); }},
      {"false", &evx_t_boolean, [] { return evx_data_new_boolean(B_FALSE); }},
      {"integer min", &evx_t_integer, [] { return evx_data_new_integer(INT32_MIN); }},
      {"uinteger max", &evx_t_uinteger, [] { return evx_data_new_uinteger(UINT32_MAX); }},
      {"ulong max", &evx_t_ulong, [] { return evx_data_new_ulong(UINT64_MAX); }},
      {"time", &evx_t_time,
       [] {
         return evx_data_new_time({-5, 999999999});
       }},
      {"opaque", &evx_t_opaque, [] { return evx_data_new_opaque("\0\xff\0", 3); }},
      {"empty opaque", &evx_t_opaque, [] { return evx_data_new_opaque(nullptr, 0); }},
      {"name", &evx_t_name,
       [] {
         Name n(make_name("org.x", {{"type", "i"}, {"", ""}}));
         // The value takes its own reference, so the name survives when n is released on return.
         return evx_data_new_name(n.get());
       }},
      {"glob", &evx_t_name,
       [] {
         Name n(make_name("org.x", {{"service", "net/*"}}, NS_GLOB));
         return evx_data_new_name(n.get());
       }},
      {"regex", &evx_t_name,
       [] {
         Name n(make_name("org.x", {}, NS_REGEX));
         return evx_data_new_name(n.get());
       }},
      {"enum", &t_Color, [] { return evx_data_enum(&t_Color, 2); }},
      {"string array", &evx_t_array_string,
       [] {
         evx_data_t *a = evx_data_new_array(&evx_t_array_string, 2);
         // The array takes over the new element, so only the array itself has to be freed.
         evx_array_set(a, 0, evx_data_new_string("a"));
         evx_array_set(a, 1, evx_data_new_string(""));
         return a;
       }},
      {"empty array", &t_array_Inner, [] { return evx_data_new_array(&t_array_Inner, 0); }},
      {"empty struct", &t_Outer, [] { return evx_data_new_struct(&t_Outer); }},
      {"struct with absent fields", &t_Inner,
       [] { return make_inner("x", nullptr, &e_Color_RED); }},
      {"full outer", &t_Outer, [] { return make_outer(); }},
      {"outer with empty list", &t_Outer,
       [] {
         evx_data_t *o = make_outer();
         evx_struct_set(o, "list", evx_data_new_array(&t_array_Inner, 0));
         // Setting a field to null makes it absent, so this record differs from an empty one and
         // from a full one.
         evx_struct_set(o, "inner", nullptr);
         return o;
       }},
      {"nested nodes", &t_Node,
       [] {
         evx_data_t *root = evx_data_new_struct(&t_Node);
         evx_data_t *cur = root;
         // Ten children below the root make 11 levels, well within the 32 that NestingIsBounded
         // expects to pass.
         for (int i = 0; i < 10; i++) {
           evx_data_t *child = evx_data_new_struct(&t_Node);
           evx_struct_set(cur, "child", child);
           cur = child;
         }
         return root;
       }},
  };
}

// Takes each value to bytes, back to a value and to bytes again. The second encoding is compared
// as well, as equal values alone would not show that the byte form is unique.
TEST(EvxWire, RoundTripsAreEqualAndStable) {
  for (const auto &c : round_trips()) {
    SCOPED_TRACE(c.what);
    // Declared before the values in the loop and so destroyed after them, once they have given
    // back what they hold.
    LeakCheck leaks;
    Data v(c.make());
    Bytes bytes = encode(c.type, v.get());
    Data back;
    size_t used = 0;
    ASSERT_EQ(decode_all(c.type, bytes, &back, &used), 0);
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(evx_data_equal(v.get(), back.get()), B_TRUE);
    if (back) {
      EXPECT_EQ(back->d_type->t_type, c.type->t_type);
      // Decoded enumerations are shared static values, so the lifetime of a freed value does not
      // apply to them.
      if (c.type->t_type != DT_ENUM) {
        EXPECT_EQ(back->d_lifetime, LT_FREE);
      }
    }
    EXPECT_EQ(encode(c.type, back.get()), bytes) << "decode -> encode must give the same bytes";
  }
}

// Compares addresses, not contents: a decoded enumeration must be the shared object itself, at the
// top level and inside a nested record.
TEST(EvxWire, DecodedEnumerationsAreTheSingletons) {
  LeakCheck leaks;
  Bytes b = encode(&t_Outer, Data(make_outer()).get());
  Data back;
  ASSERT_EQ(decode_all(&t_Outer, b, &back), 0);
  EXPECT_EQ(evx_struct_get(back.get(), "color"), &e_Color_BLUE);
  EXPECT_EQ(evx_struct_get(evx_struct_get(back.get(), "inner"), "color"), &e_Color_GREEN);
}

// Pins the byte form itself, which a round trip cannot do, since encoder and decoder could change
// together. The first byte says whether a value is there. The "inner" row then reads 1,0,0,0,0 for
// an empty label, 0 for an absent count and 1,2,0,0,0 for ordinal 2.
TEST(EvxWire, ExactBytes) {
  LeakCheck leaks;
  struct Case {
    const char *what;
    const evx_type_t *type;
    Data value;
    Bytes expect;
  } cases[] = {
      {"absent", &evx_t_integer, Data(), {0}},
      {"integer", &evx_t_integer, Data(evx_data_new_integer(-2)), {1, 0xfe, 0xff, 0xff, 0xff}},
      {"boolean", &evx_t_boolean, Data(evx_data_new_boolean(B_TRUE)), {1, 1}},
      {"ulong",
       &evx_t_ulong,
       Data(evx_data_new_ulong(0x0102030405060708ull)),
       {1, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"time",
       &evx_t_time,
       Data(evx_data_new_time({1, 2})),
       {1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}},
      {"string", &evx_t_string, Data(evx_data_new_string("ab")), {1, 2, 0, 0, 0, 'a', 'b'}},
      {"enum", &t_Color, Data(&e_Color_GREEN), {1, 1, 0, 0, 0}},
      {"inner",
       &t_Inner,
       Data(make_inner("", nullptr, &e_Color_BLUE)),
       {1, 1, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0}},
      {"array",
       &evx_t_array_string,
       Data(evx_data_new_array(&evx_t_array_string, 0)),
       {1, 0, 0, 0, 0}},
  };
  Name n(make_name("d", {{"k", "v"}}));
  // Present, scheme -1 as the byte 0xff, domain "d" with its length, one pair, then key and value,
  // each with its length.
  Bytes name_bytes = {1, 0xff, 1, 0, 0, 0, 'd', 1, 0, 0, 0, 1, 0, 0, 0, 'k', 1, 0, 0, 0, 'v'};
  EXPECT_EQ(encode(&evx_t_name, Data(evx_data_new_name(n.get())).get()), name_bytes);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode(c.type, c.value.get()), c.expect);
  }
}

// Three slots share one buffer: "first" takes 1 + 4 + 5 = 10 bytes, the absent integer 1 and the
// present one 5. The offset moves from 0 to 10, 11 and 16, each call starting where the last one
// stopped.
TEST(EvxWire, SlotsFollowEachOtherFromAnOffset) {
  LeakCheck leaks;
  evx_buf_t buf = {nullptr, 0, 0};
  Data a(evx_data_new_string("first"));
  Data b(evx_data_new_integer(7));
  ASSERT_EQ(evx_encode(&evx_t_string, a.get(), &buf), 0);
  ASSERT_EQ(evx_encode(&evx_t_integer, nullptr, &buf), 0);
  ASSERT_EQ(evx_encode(&evx_t_integer, b.get(), &buf), 0);
  size_t off = 0;
  evx_data_t *v = nullptr;
  ASSERT_EQ(evx_decode(&evx_t_string, buf.data, buf.size, &off, &v), 0);
  Data d1(v);
  ASSERT_EQ(evx_decode(&evx_t_integer, buf.data, buf.size, &off, &v), 0);
  EXPECT_EQ(v, nullptr);
  ASSERT_EQ(evx_decode(&evx_t_integer, buf.data, buf.size, &off, &v), 0);
  Data d3(v);
  EXPECT_EQ(off, buf.size);
  EXPECT_EQ(evx_data_equal(d1.get(), a.get()), B_TRUE);
  EXPECT_EQ(evx_data_equal(d3.get(), b.get()), B_TRUE);
  EXPECT_EQ(evx_decode(&evx_t_integer, buf.data, buf.size, &off, &v), -1);  // nothing left
  // An offset already beyond the end must be refused as well; subtracting it from the size without
  // a check would wrap round to a huge number of bytes left.
  size_t past = buf.size + 1;
  EXPECT_EQ(evx_decode(&evx_t_integer, buf.data, buf.size, &past, &v), -1);
  evx_buf_release(&buf);
}

// A server that keeps its elements encoded answers with an array's start
// and the kept slots: the bytes of the array encoded whole.
TEST(EvxWire, AnArrayStartAndItsElementSlotsAreTheArraysEncoding) {
  LeakCheck leaks;
  Data whole(evx_data_new_array(&t_array_Inner, 3));
  const char *texts[] = {"a", "", "ccc"};
  evx_buf_t parts = {nullptr, 0, 0};
  ASSERT_EQ(evx_encode_array_start(&t_array_Inner, 3, &parts), 0);
  for (int k = 0; k < 3; ++k) {
    Data element(make_inner(texts[k], nullptr, &e_Color_GREEN));
    ASSERT_EQ(evx_encode(&t_Inner, element.get(), &parts), 0);
    // Hands the element over to the array. With get() in place of release() both would free it.
    evx_array_set(whole.get(), k, element.release());
  }
  EXPECT_EQ(Bytes(parts.data, parts.data + parts.size), encode(&t_array_Inner, whole.get()));
  evx_buf_release(&parts);
  // For a count of 0 the start is already the complete encoding of an empty array.
  evx_buf_t start = {nullptr, 0, 0};
  ASSERT_EQ(evx_encode_array_start(&t_array_Inner, 0, &start), 0);
  EXPECT_EQ(Bytes(start.data, start.data + start.size),
            encode(&t_array_Inner, Data(evx_data_new_array(&t_array_Inner, 0)).get()));
  // Only arrays, of a kind the wire carries, with a count it can hold.
  const size_t before = start.size;
  EXPECT_EQ(evx_encode_array_start(&t_Inner, 1, &start), -1);
  EXPECT_EQ(evx_encode_array_start(nullptr, 1, &start), -1);
  EXPECT_EQ(evx_encode_array_start(&t_array_Inner, size_t{INT_MAX} + 1, &start), -1);
  EXPECT_EQ(evx_encode_array_start(&t_array_Inner, 1, nullptr), -1);
  EXPECT_EQ(start.size, before) << "a refusal appends nothing";
  evx_buf_release(&start);
}

// Each row is a value the wire form cannot carry or that does not fit the type asked for. The
// refusal must leave the buffer as it was, even when part of the value had been written.
TEST(EvxWire, EncodingRefusesValuesThatDoNotFit) {
  LeakCheck leaks;
  // One more than the largest nanosecond count allowed; 999999999 passes in the round trips.
  Data bad_time(evx_data_new_time({1, 1000000000}));
  Data neg_time(evx_data_new_time({1, -1}));
  // Element 1 is never set. A record may have absent fields but an array may not have absent
  // elements, and here the failure comes only after "x" has been reached.
  Data hole(evx_data_new_array(&evx_t_array_string, 2));
  evx_array_set(hole.get(), 0, evx_data_new_string("x"));
  Data inner(make_inner("x", nullptr, &e_Color_RED));
  // Same contents as the shared RED but another address. Enumerations are recognised by address,
  // so the copy must be refused. It lives on the stack and has no owner.
  evx_data_t fake = e_Color_RED;
  Data bad_bool(evx_data_new_boolean(B_TRUE));
  const int two = 2;  // what a C caller could store
  std::memcpy(&bad_bool->d_data.boolean, &two, sizeof two);
  Data nested_hole(evx_data_new_struct(&t_Outer));
  evx_struct_set(nested_hole.get(), "tags", evx_data_new_array(&evx_t_array_string, 1));
  // Has no elements, so only the declared element type can give the mismatch away.
  Data ints(evx_data_new_array(&t_array_integer, 0));
  Data dbl(evx_data_new_integer(0));
  dbl->d_type = &t_double;
  struct Case {
    const char *what;
    const evx_type_t *type;
    const evx_data_t *value;
  } cases[] = {
      {"integer as string", &evx_t_string, nullptr},  // set below
      {"nanoseconds too big", &evx_t_time, bad_time.get()},
      {"negative nanoseconds", &evx_t_time, neg_time.get()},
      {"empty element", &evx_t_array_string, hole.get()},
      {"empty element inside", &t_Outer, nested_hole.get()},
      {"other structure", &t_Outer, inner.get()},
      {"non-singleton enum", &t_Color, &fake},
      {"boolean not 0/1", &evx_t_boolean, bad_bool.get()},
      {"array of integers as strings", &evx_t_array_string, ints.get()},
      {"double", &t_double, dbl.get()},
      {"absent double", &t_double, nullptr},
      {"absent long", &t_long, nullptr},
      {"struct with a double field", &t_WithDouble, nullptr},  // set below
      {"null type", nullptr, inner.get()},
  };
  Data keep(evx_data_new_integer(1));
  cases[0].value = keep.get();
  Data wd(evx_data_new_struct(&t_WithDouble));
  // Index 12 is the row marked "set below" in the table; inserting a row above it means changing
  // this number.
  cases[12].value = wd.get();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    evx_buf_t buf = {nullptr, 0, 0};
    // Puts 5 bytes in the buffer first, so that a failed encode which cleared everything would
    // show up as well as one that left a partial value.
    ASSERT_EQ(evx_encode(&evx_t_integer, keep.get(), &buf), 0);
    size_t before = buf.size;
    EXPECT_EQ(evx_encode(c.type, c.value, &buf), -1);
    EXPECT_EQ(buf.size, before) << "a failed encode appends nothing";
    evx_buf_release(&buf);
  }
  EXPECT_EQ(evx_encode(&evx_t_integer, keep.get(), nullptr), -1);
}

TEST(EvxWire, NestingIsBounded) {
  LeakCheck leaks;
  // Builds a chain of exactly `depth` nodes: the root counts as the first, which is why the loop
  // starts at 1.
  auto chain = [](int depth) {
    evx_data_t *root = evx_data_new_struct(&t_Node);
    evx_data_t *cur = root;
    for (int i = 1; i < depth; i++) {
      evx_data_t *child = evx_data_new_struct(&t_Node);
      evx_struct_set(cur, "child", child);
      cur = child;
    }
    return root;
  };
  Data ok(chain(32));
  Bytes b = encode(&t_Node, ok.get());
  Data back;
  EXPECT_EQ(decode_all(&t_Node, b, &back), 0);
  // 32 levels encode and decode; 33 are refused by the encoder already, so it does not produce
  // bytes that its own decoder would reject.
  Data deep(chain(33));
  evx_buf_t buf = {nullptr, 0, 0};
  EXPECT_EQ(evx_encode(&t_Node, deep.get(), &buf), -1);
  evx_buf_release(&buf);
  // A hostile chain far deeper than the limit: 100000 presence bytes.
  Bytes hostile(100000, 1);
  EXPECT_EQ(decode_all(&t_Node, hostile, &back), -1);
  // Arrays of arrays: count 1 each level.
  Bytes nest;
  nest.push_back(1);
  // The first array and 40 more inside it make 41 levels, above the limit of 32, so the depth
  // limit holds for arrays as it does for records.
  for (int i = 0; i < 40; i++) {
    put32(nest, 1);
    nest.push_back(1);
  }
  put32(nest, 0);
  EXPECT_EQ(decode_all(&t_Nest, nest, &back), -1);
}

TEST(EvxWire, UnsupportedKindsFailToDecode) {
  LeakCheck leaks;
  Data back;
  // The single byte 0 would be an absent value of a supported type. The type is refused before
  // that, so the result does not depend on whether a value is present.
  EXPECT_EQ(decode_all(&t_double, Bytes{0}, &back), -1);
  EXPECT_EQ(decode_all(&t_long, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0}, &back), -1);
  EXPECT_EQ(decode_all(&t_WithDouble, Bytes{1, 0}, &back), -1);
  EXPECT_EQ(decode_all(nullptr, Bytes{0}, &back), -1);
  size_t off = 0;
  evx_data_t *v = nullptr;
  EXPECT_EQ(evx_decode(&evx_t_integer, nullptr, 5, &off, &v), -1);
  // A null buffer is refused even with size 0: an empty buffer holds no slot, as each one takes at
  // least its presence byte.
  EXPECT_EQ(evx_decode(&evx_t_integer, nullptr, 0, &off, &v), -1);
  EXPECT_EQ(evx_decode(&evx_t_integer, Bytes{0}.data(), 1, nullptr, &v), -1);
}

// Every proper prefix of a valid encoding is malformed, with nothing leaked.
TEST(EvxWire, TruncationAtEveryOffset) {
  // Starts at length 0, so even the absent value, one byte long, has a prefix to test. decode_all
  // also checks each time that the offset stays at 0 and no value is returned.
  for (const auto &c : round_trips()) {
    SCOPED_TRACE(c.what);
    LeakCheck leaks;
    Bytes full;
    {
      Data v(c.make());
      full = encode(c.type, v.get());
    }
    for (size_t len = 0; len < full.size(); len++) {
      SCOPED_TRACE(len);
      Bytes cut(full.begin(), full.begin() + static_cast<long>(len));
      Data back;
      EXPECT_EQ(decode_all(c.type, cut, &back), -1);
    }
  }
}

// Malformed bytes and the type to read them as. Each row is meant to break one rule, so that a
// failure points at the check concerned.
struct Hostile {
  const char *what;
  const evx_type_t *type;
  std::function<Bytes()> bytes;
};

std::vector<Hostile> hostile_table() {
  return {
      {"presence 2", &evx_t_integer,
       [] {
         // The presence byte may only be 0 or 1; four more bytes follow, so shortage of input is
         // not the reason to refuse.
         return Bytes{2, 0, 0, 0, 0};
       }},
      {"boolean 2", &evx_t_boolean,
       [] {
         return Bytes{1, 2};
       }},
      {"boolean 0xff", &evx_t_boolean,
       [] {
         return Bytes{1, 0xff};
       }},
      {"nanoseconds 1e9", &evx_t_time,
       [] {
         Bytes b{1};
         put64(b, 0);
         put32(b, 1000000000u);
         return b;
       }},
      {"string length huge", &evx_t_string,
       [] {
         Bytes b{1};
         // Claims 4294967295 bytes with one byte left. Adding such a length to an offset in 32
         // bits would wrap round.
         put32(b, 0xffffffffu);
         b.push_back('a');
         return b;
       }},
      {"string length one over", &evx_t_string,
       [] {
         Bytes b{1};
         put32(b, 3);
         b.push_back('a');
         b.push_back('b');
         return b;
       }},
      {"string with NUL", &evx_t_string,
       [] {
         Bytes b{1};
         // The length argument matters: without it the string would end at the NUL and the row
         // would test plain "a".
         putstr(b, std::string("a\0b", 3));
         return b;
       }},
      {"opaque length huge", &evx_t_opaque,
       [] {
         Bytes b{1};
         // The largest signed 32-bit value, so a test for negative lengths would let it pass; only
         // comparing it with the bytes left refuses it.
         put32(b, 0x7fffffffu);
         return b;
       }},
      {"ordinal out of range", &t_Color,
       [] {
         Bytes b{1};
         put32(b, 3);
         return b;
       }},
      {"ordinal huge", &t_Color,
       [] {
         Bytes b{1};
         put32(b, 0xffffffffu);
         return b;
       }},
      {"ordinal without singleton", &t_Holey,
       [] {
         Bytes b{1};
         put32(b, 1);
         return b;
       }},
      {"array count huge", &evx_t_array_string,
       [] {
         Bytes b{1};
         // A slot takes at least one byte, so 64 bytes cannot hold this many elements, whatever
         // they contain.
         put32(b, 0xffffffffu);
         for (int i = 0; i < 64; i++) b.push_back(0);
         return b;
       }},
      {"array count over bytes left", &evx_t_array_string,
       [] {
         Bytes b{1};
         // Three elements are claimed but only two follow, 5 bytes each. Ten bytes left is more
         // than the count, so comparing those two numbers alone does not catch it.
         put32(b, 3);
         b.push_back(1);
         putstr(b, "");
         b.push_back(1);
         putstr(b, "");
         return b;
       }},
      {"empty array element", &evx_t_array_string,
       [] {
         Bytes b{1};
         put32(b, 1);
         // The element is marked absent. The four zeros after it would read as the length of an
         // empty string if that mark were ignored.
         b.push_back(0);
         b.insert(b.end(), 4, 0);
         return b;
       }},
      {"struct array count huge", &t_array_Inner,
       [] {
         Bytes b{1};
         // Claims 268435456 records in 100 bytes.
         put32(b, 0x10000000u);
         b.insert(b.end(), 100, 0);
         return b;
       }},
      {"name scheme 7", &evx_t_name,
       [] {
         Bytes b{1, 7};
         putstr(b, "d");
         put32(b, 0);
         return b;
       }},
      {"name count huge", &evx_t_name,
       [] {
         Bytes b{1, 0xff};
         putstr(b, "d");
         put32(b, 0xffffffffu);
         putstr(b, "k");
         putstr(b, "v");
         return b;
       }},
      {"name pair missing value", &evx_t_name,
       [] {
         Bytes b{1, 0xff};
         putstr(b, "d");
         put32(b, 1);
         putstr(b, "k");
         put32(b, 0);
         // An empty value still needs the four bytes of its length, and this leaves three.
         b.resize(b.size() - 1);
         return b;
       }},
      {"name domain with NUL", &evx_t_name,
       [] {
         Bytes b{1, 0xff};
         putstr(b, std::string("d\0", 2));
         put32(b, 0);
         return b;
       }},
      {"name value with NUL", &evx_t_name,
       [] {
         Bytes b{1, 0xff};
         putstr(b, "d");
         put32(b, 1);
         putstr(b, "k");
         putstr(b, std::string("\0", 1));
         return b;
       }},
      {"bad field deep inside", &t_Outer,
       [] {
         Data o(make_outer());
         Bytes b = encode(&t_Outer, o.get());
         // The last field is "tags"; its last string ends the buffer: put a NUL in it.
         b.back() = 0;
         return b;
       }},
      {"bad ordinal deep inside", &t_Inner,
       [] {
         // A valid record up to its last field: label "x", no count, then a colour with ordinal 9,
         // where the colours end at 2. The label decoded before that must be freed again.
         Bytes b{1, 1};
         putstr(b, "x");
         b.push_back(0);
         b.push_back(1);
         put32(b, 9);
         return b;
       }},
  };
}

// The bytes are made before the leak check begins, so the counters cover the decoding alone.
TEST(EvxWire, HostileInputIsRefusedWithoutLeaks) {
  for (const auto &c : hostile_table()) {
    SCOPED_TRACE(c.what);
    Bytes b = c.bytes();
    LeakCheck leaks;
    Data back;
    EXPECT_EQ(decode_all(c.type, b, &back), -1);
  }
}

// Random corruption of valid encodings: every outcome is a clean refusal or
// a value that re-encodes to a stable form; the counters always come back.
TEST(EvxWire, RandomCorruptionIsSafe) {
  // A fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const auto trips = round_trips();
  for (int iter = 0; iter < 3000; iter++) {
    const auto &c = trips[rng() % trips.size()];
    Bytes b;
    {
      Data v(c.make());
      b = encode(c.type, v.get());
    }
    LeakCheck leaks;
    int flips = 1 + static_cast<int>(rng() % 3);
    // Changes one to three bytes. The same place may be hit twice or receive the value it had, so
    // an unchanged, valid buffer is a possible outcome.
    for (int f = 0; f < flips && !b.empty(); f++) b[rng() % b.size()] = static_cast<uint8_t>(rng());
    Data back;
    size_t used = 0;
    int rc = decode_all(c.type, b, &back, &used);
    ASSERT_TRUE(rc == 0 || rc == -1) << rc;
    // An absent value also counts as success: a presence byte turned into 0 gives null after one
    // byte, which leaves nothing to encode again.
    if (rc == 0 && back) {
      Bytes again = encode(c.type, back.get());
      Data twice;
      ASSERT_EQ(decode_all(c.type, again, &twice), 0);
      EXPECT_EQ(evx_data_equal(back.get(), twice.get()), B_TRUE);
      // Compares only the bytes that were used, since corruption can shorten a value: a string
      // "ab" whose length becomes 1 uses 6 of its 7 bytes. What the decoder accepts must be
      // exactly what the encoder writes.
      EXPECT_EQ(again, Bytes(b.begin(), b.begin() + static_cast<long>(used)));
    }
  }
}

}  // namespace
