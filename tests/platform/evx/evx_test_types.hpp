// A small test module for the evx tests: an enumeration with static
// singletons, nested structures, record arrays, a recursive type and a type
// the wire encoding does not support. Constant-initialised like the module's
// own tables.
#ifndef EVX_TEST_TYPES_HPP
#define EVX_TEST_TYPES_HPP

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "evx.h"

namespace evxt {

// --- enumeration "Color", three members with singletons
extern evx_type_t t_Color;
// The payload is the member's position in the table below. The descriptor needs its extern
// declaration first, because the singletons point to it while its table points back to them.
inline evx_data_t e_Color_RED = {&t_Color, 0, 0, 0, LT_COPY, nullptr, {.integer = 0}};
inline evx_data_t e_Color_GREEN = {&t_Color, 0, 0, 0, LT_COPY, nullptr, {.integer = 1}};
inline evx_data_t e_Color_BLUE = {&t_Color, 0, 0, 0, LT_COPY, nullptr, {.integer = 2}};
// The position in this table, not the number in the second column, is what evx_data_enum takes:
// ordinal 1 yields GREEN, whose number is 10.
inline evx_enumval_t t_values_Color[] = {
    {"RED", 0, &e_Color_RED}, {"GREEN", 10, &e_Color_GREEN}, {"BLUE", 20, &e_Color_BLUE}};
inline evx_type_t t_Color = {DT_ENUM, "Color", -1, 3, {.t_enum = t_values_Color}, B_FALSE};

// --- enumeration "Holey": member 1 has no singleton
extern evx_type_t t_Holey;
inline evx_data_t e_Holey_A = {&t_Holey, 0, 0, 0, LT_COPY, nullptr, {.integer = 0}};
// With no singleton for B, evx_data_enum(&t_Holey, 1) answers null although the ordinal is in
// range.
inline evx_enumval_t t_values_Holey[] = {{"A", 0, &e_Holey_A}, {"B", 1, nullptr}};
inline evx_type_t t_Holey = {DT_ENUM, "Holey", -1, 2, {.t_enum = t_values_Holey}, B_FALSE};

// --- structure "Inner" and its array
inline evx_structfield_t t_fields_Inner[] = {
    {"label", &evx_t_string, B_FALSE},
    {"count", &evx_t_integer, B_TRUE},
    {"color", &t_Color, B_FALSE},
};
// The 3 must follow the length of t_fields_Inner, since the table is reached through a bare
// pointer. It is also the slot count of a new Inner.
inline evx_type_t t_Inner = {DT_STRUCT, "Inner", -1, 3, {.t_fields = t_fields_Inner}, B_FALSE};
inline evx_type_t t_array_Inner = {DT_ARRAY, "Inner_array", -1, 0, {.t_array = &t_Inner}, B_FALSE};

// --- structure "Outer": one field of every kind
inline evx_structfield_t t_fields_Outer[] = {
    {"str", &evx_t_string, B_FALSE},   {"flag", &evx_t_boolean, B_FALSE},
    {"int", &evx_t_integer, B_FALSE},  {"uint", &evx_t_uinteger, B_FALSE},
    {"ulong", &evx_t_ulong, B_FALSE},  {"time", &evx_t_time, B_FALSE},
    {"name", &evx_t_name, B_TRUE},     {"blob", &evx_t_opaque, B_TRUE},
    {"color", &t_Color, B_FALSE},      {"inner", &t_Inner, B_TRUE},
    {"list", &t_array_Inner, B_FALSE}, {"tags", &evx_t_array_string, B_TRUE},
};
// 12 is the number of rows in t_fields_Outer. Change both together, and extend make_outer and
// field_table() in the values test as well.
inline evx_type_t t_Outer = {DT_STRUCT, "Outer", -1, 12, {.t_fields = t_fields_Outer}, B_FALSE};

// --- a recursive structure for nesting limits
extern evx_type_t t_Node;
inline evx_structfield_t t_fields_Node[] = {{"child", &t_Node, B_TRUE}};
inline evx_type_t t_Node = {DT_STRUCT, "Node", -1, 1, {.t_fields = t_fields_Node}, B_FALSE};
extern evx_type_t t_Nest;  // array of arrays of ... of itself
// The element type is the descriptor itself, so arrays of this type can be nested to whatever
// depth a test asks for.
inline evx_type_t t_Nest = {DT_ARRAY, "Nest", -1, 0, {.t_array = &t_Nest}, B_FALSE};

// --- kinds without an encoding
inline evx_type_t t_double = {DT_DOUBLE, "double", -1, 0, {.t_array = nullptr}, B_FALSE};
inline evx_type_t t_long = {DT_LONG, "long", -1, 0, {.t_array = nullptr}, B_FALSE};
inline evx_structfield_t t_fields_WithDouble[] = {{"x", &t_double, B_TRUE}};
inline evx_type_t t_WithDouble = {DT_STRUCT, "WithDouble", -1, 1, {.t_fields = t_fields_WithDouble},
                                  B_FALSE};

// --- other descriptors of built-in kinds, for evx_type_accepts
inline evx_type_t t_mystring = {DT_STRING, "mystring", 7, 0, {.t_array = nullptr}, B_FALSE};
// Differs from evx_t_array_string only in its descriptors, its element kind still being string, so
// the two accept each other's values.
inline evx_type_t t_array_mystring = {DT_ARRAY, "mystring_array",         8,
                                      0,        {.t_array = &t_mystring}, B_FALSE};
// Also an array, but with another element kind, so the string array must refuse it.
inline evx_type_t t_array_integer = {DT_ARRAY, "integer_array", 9, 0, {.t_array = &evx_t_integer},
                                     B_FALSE};

// --- helpers
struct DataFree {
  // Drops one reference, not necessarily the value itself. unique_ptr skips the deleter for null,
  // so an empty Data is fine.
  void operator()(evx_data_t *v) const { evx_data_free(v); }
};
using Data = std::unique_ptr<evx_data_t, DataFree>;
struct NameRele {
  void operator()(evx_name_t *n) const { evx_name_rele(n); }
};
using Name = std::unique_ptr<evx_name_t, NameRele>;

// Checks at scope end that no value and no name outlived the scope.
class LeakCheck {
 public:
  // Takes the current counts as a baseline, so values made before the scope do not matter. Declare
  // it ahead of the Data and Name objects in a scope: destruction runs in reverse, and they must
  // be gone before the check.
  LeakCheck() : values_(evx_stats_live_values()), names_(evx_stats_live_names()) {}
  ~LeakCheck() {
    // EXPECT rather than ASSERT, so that both counts are reported.
    EXPECT_EQ(evx_stats_live_values(), values_) << "values leaked or released twice";
    EXPECT_EQ(evx_stats_live_names(), names_) << "names leaked or released twice";
  }
  // Change since construction, for checks in the middle of a test.
  long values() const { return evx_stats_live_values() - values_; }
  long names() const { return evx_stats_live_names() - names_; }

 private:
  long values_, names_;
};

// Splits the pairs into the parallel key and value arrays the constructors take. The caller owns
// the returned reference and gives it back with evx_name_rele or a Name.
inline evx_name_t *make_name(const char *domain,
                             std::vector<std::pair<const char *, const char *>> pairs,
                             int scheme = -1) {
  std::vector<const char *> k, v;
  for (auto &p : pairs) {
    k.push_back(p.first);
    v.push_back(p.second);
  }
  int n = static_cast<int>(pairs.size());
  switch (scheme) {
    case NS_GLOB:
      return evx_glob_create(domain, n, k.data(), v.data());
    case NS_REGEX:
      return evx_regex_create(domain, n, k.data(), v.data());
    // Covers the default of -1 and every scheme not listed above.
    default:
      return evx_name_create(domain, n, k.data(), v.data());
  }
}

// The new struct takes over the values stored in it, so freeing it is enough. A null count leaves
// that field unset, which differs from a count of 0.
inline evx_data_t *make_inner(const char *label, const int *count, evx_data_t *color) {
  evx_data_t *s = evx_data_new_struct(&t_Inner);
  evx_struct_set(s, "label", evx_data_new_string(label));
  if (count) evx_struct_set(s, "count", evx_data_new_integer(*count));
  evx_struct_set(s, "color", color);
  return s;
}

// A fully populated Outer (every field set, nested arrays non-empty).
inline evx_data_t *make_outer() {
  evx_data_t *o = evx_data_new_struct(&t_Outer);
  evx_struct_set(o, "str", evx_data_new_string("hello, world"));
  evx_struct_set(o, "flag", evx_data_new_boolean(B_TRUE));
  evx_struct_set(o, "int", evx_data_new_integer(-42));
  // Above 2147483647, so a detour through a signed 32-bit integer would change it.
  evx_struct_set(o, "uint", evx_data_new_uinteger(4000000000u));
  // The top bit is set, so all 64 bits and the unsignedness matter.
  evx_struct_set(o, "ulong", evx_data_new_ulong(0xfedcba9876543210ull));
  // The nanoseconds are the largest value below a full second.
  evx_struct_set(o, "time", evx_data_new_time({1700000000, 999999999}));
  evx_name_t *n = make_name("org.example.qor", {{"type", "instance"}, {"service", "net/ssh"}});
  evx_struct_set(o, "name", evx_data_new_name(n));
  // The value holds its own reference to the name, so the one from make_name has to be dropped
  // here or the name would leak.
  evx_name_rele(n);
  // Starts with a zero byte, so only the explicit size of 4 can keep the contents.
  evx_struct_set(o, "blob", evx_data_new_opaque("\0\1\2\3", 4));
  evx_struct_set(o, "color", evx_data_enum(&t_Color, 2));
  int seven = 7;
  evx_struct_set(o, "inner", make_inner("in", &seven, evx_data_enum(&t_Color, 1)));
  evx_data_t *list = evx_data_new_array(&t_array_Inner, 2);
  evx_array_set(list, 0, make_inner("a", nullptr, evx_data_enum(&t_Color, 0)));
  // An empty label is a present string, not a missing one. This element has a count while element
  // 0 has none.
  evx_array_set(list, 1, make_inner("", &seven, evx_data_enum(&t_Color, 2)));
  evx_struct_set(o, "list", list);
  evx_data_t *tags = evx_data_new_array(&evx_t_array_string, 3);
  evx_array_set(tags, 0, evx_data_new_string("x"));
  evx_array_set(tags, 1, evx_data_new_string(""));
  // Contains the separators of the text form of names and a backslash, which must stay plain data
  // in a string.
  evx_array_set(tags, 2, evx_data_new_string("z=,:\\"));
  evx_struct_set(o, "tags", tags);
  return o;
}

// Encodes one slot into a byte vector (fails the test when encoding fails).
inline std::vector<uint8_t> encode(const evx_type_t *t, const evx_data_t *v) {
  evx_buf_t buf = {nullptr, 0, 0};
  EXPECT_EQ(evx_encode(t, v, &buf), 0);
  // The bytes are copied out before the buffer is released, as the vector must not depend on its
  // memory.
  std::vector<uint8_t> out(buf.data, buf.data + buf.size);
  evx_buf_release(&buf);
  return out;
}

}  // namespace evxt

#endif
