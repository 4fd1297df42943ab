// Values: built-in descriptors, constructors, structures, arrays, type checks,
// reference counting, enumeration singletons, copy/equality, hooks, allocation
// failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "evx.h"
#include "evx_test_types.hpp"

using namespace evxt;

namespace {

// ------------------------------------------------------------ descriptors

struct BuiltIn {
  evx_type_t *type;
  evx_datatype_t kind;
  const char *wire;
};

// Compares the library's own descriptors with fixed expectations. They share the id -1 and are not
// dynamic, so a built-in is told apart by its kind and name.
TEST(EvxBuiltIns, DescriptorsAreComplete) {
  const BuiltIn table[] = {
      {&evx_t_string, DT_STRING, "string"},
      {&evx_t_boolean, DT_BOOLEAN, "boolean"},
      {&evx_t_integer, DT_INT, "integer"},
      {&evx_t_uinteger, DT_UINT, "uinteger"},
      {&evx_t_ulong, DT_ULONG, "ulong"},
      {&evx_t_time, DT_TIME, "time"},
      {&evx_t_name, DT_NAME, "name"},
      {&evx_t_opaque, DT_OPAQUE, "opaque"},
      {&evx_t_array_string, DT_ARRAY, "string_array"},
  };
  for (const auto &b : table) {
    SCOPED_TRACE(b.wire);
    EXPECT_EQ(b.type->t_type, b.kind);
    EXPECT_STREQ(b.type->evx_t_name, b.wire);
    EXPECT_EQ(b.type->t_id, -1);
    EXPECT_EQ(b.type->t_dynamic, B_FALSE);
  }
  // Compares addresses: the element type must be the string descriptor itself, not one that looks
  // like it.
  EXPECT_EQ(evx_t_array_string.t_aux.t_array, &evx_t_string);
}

// ------------------------------------------------------------ constructors

struct Ctor {
  const char *what;
  // A factory instead of a finished value, so that the value is created inside the LeakCheck scope
  // of the test that uses it.
  std::function<evx_data_t *()> make;
  evx_type_t *type;
  // Looks only at the payload. Type, lifetime and reference count are checked for all rows in the
  // test.
  std::function<bool(const evx_data_t *)> check;
};

std::vector<Ctor> ctor_table() {
  // Static storage also lets the lambdas use the name without capturing it. It is created before
  // the first LeakCheck of the loop starts, so it belongs to the baseline and does not show up as
  // a leak.
  static evx_name_t *name = make_name("d", {{"k", "v"}});  // held for the table's life
  return {
      {"string", [] { return evx_data_new_string("abc"); }, &evx_t_string,
       [](const evx_data_t *v) { return std::strcmp(v->d_data.string, "abc") == 0; }},
      {"empty string", [] { return evx_data_new_string(""); }, &evx_t_string,
       [](const evx_data_t *v) { return v->d_data.string[0] == '\0'; }},
      {"boolean", [] { return evx_data_new_boolean(B_TRUE); }, &evx_t_boolean,
       [](const evx_data_t *v) { return v->d_data.boolean == B_TRUE; }},
      {"integer", [] { return evx_data_new_integer(-5); }, &evx_t_integer,
       [](const evx_data_t *v) { return v->d_data.integer == -5; }},
      {"uinteger", [] { return evx_data_new_uinteger(5u); }, &evx_t_uinteger,
       [](const evx_data_t *v) { return v->d_data.uinteger == 5u; }},
      {"ulong", [] { return evx_data_new_ulong(1ull << 63); }, &evx_t_ulong,
       [](const evx_data_t *v) { return v->d_data.ulong == 1ull << 63; }},
      {"time",
       [] {
         return evx_data_new_time({12, 34});
       },
       &evx_t_time,
       [](const evx_data_t *v) {
         return v->d_data.time.tv_sec == 12 && v->d_data.time.tv_nsec == 34;
       }},
      {"name", [] { return evx_data_new_name(name); }, &evx_t_name,
       [](const evx_data_t *v) { return v->d_data.name == name; }},
      {"opaque", [] { return evx_data_new_opaque("a\0b", 3); }, &evx_t_opaque,
       [](const evx_data_t *v) {
         // The middle byte is zero, so the size and memcmp are needed; a string comparison would
         // stop after "a".
         return v->d_size == 3 && std::memcmp(v->d_data.opaque, "a\0b", 3) == 0;
       }},
      {"empty opaque", [] { return evx_data_new_opaque(nullptr, 0); }, &evx_t_opaque,
       [](const evx_data_t *v) { return v->d_size == 0; }},
      {"struct", [] { return evx_data_new_struct(&t_Inner); }, &t_Inner,
       [](const evx_data_t *v) {
         // For a structure both sizes equal the number of fields, and a new one has its fields
         // unset.
         return v->d_size == 3 && v->d_rsize == 3 && v->d_data.array[0] == nullptr;
       }},
      {"array", [] { return evx_data_new_array(&evx_t_array_string, 4); }, &evx_t_array_string,
       [](const evx_data_t *v) {
         // For an array d_rsize is the element count, while d_size must differ from it. That sets
         // arrays apart from structures, where the two are equal.
         return v->d_rsize == 4 && evx_array_count(v) == 4 && v->d_size != v->d_rsize;
       }},
      {"empty array", [] { return evx_data_new_array(&t_array_Inner, 0); }, &t_array_Inner,
       [](const evx_data_t *v) {
         // The sizes must differ for zero elements too, so d_size cannot be 0 here.
         return v->d_rsize == 0 && evx_array_count(v) == 0 && v->d_size != v->d_rsize;
       }},
  };
}

TEST(EvxValues, ConstructorsBuildHeapValues) {
  for (const auto &c : ctor_table()) {
    SCOPED_TRACE(c.what);
    LeakCheck leaks;
    evx_data_t *v = c.make();
    ASSERT_NE(v, nullptr);
    // Holds for arrays as well: their separate internal record is not counted as a live value.
    EXPECT_EQ(leaks.values(), 1);
    EXPECT_EQ(v->d_type, c.type);
    EXPECT_EQ(v->d_lifetime, LT_FREE);
    EXPECT_EQ(v->d_refs, 1u);
    EXPECT_TRUE(c.check(v));
    EXPECT_EQ(evx_type_accepts(c.type, v), B_TRUE);
    // An array's internal record is another record; every other value is its own.
    if (c.type->t_type == DT_ARRAY)
      EXPECT_NE(evx_data_get_internal(v, DT_ARRAY), v);
    else
      EXPECT_EQ(evx_data_get_internal(v, c.type->t_type), v);
    // No row of the table is a dictionary, so asking for that kind must give null instead of a
    // record of another kind.
    EXPECT_EQ(evx_data_get_internal(v, DT_DICTIONARY), nullptr);
    evx_data_free(v);
  }
}

TEST(EvxValues, ConstructorsRefuseBadInput) {
  LeakCheck leaks;
  EXPECT_EQ(evx_data_new_string(nullptr), nullptr);
  EXPECT_EQ(evx_data_new_name(nullptr), nullptr);
  // Null is refused because the size is 3. Null with size 0 is a valid empty opaque, as
  // ctor_table() shows.
  EXPECT_EQ(evx_data_new_opaque(nullptr, 3), nullptr);
  EXPECT_EQ(evx_data_new_array(&evx_t_array_string, -1), nullptr);
  // A descriptor of another kind is misuse (evx_strict_test.cpp).
}

TEST(EvxValues, StringIsCopied) {
  LeakCheck leaks;
  // A writable array, not a literal, so that the source can be changed after the value was made.
  char text[] = "mutable";
  Data v(evx_data_new_string(text));
  text[0] = 'X';
  EXPECT_STREQ(v->d_data.string, "mutable");
}

// ------------------------------------------------------------ structures

// For every Outer field: a value that fits and one that does not.
struct FieldCase {
  const char *field;
  // Called anew for the test, because the structure takes over the value it is given.
  std::function<evx_data_t *()> good;
  std::function<evx_data_t *()> bad;
};

// Many of the bad values are near misses: an unsigned for the signed field, an integer array for
// the string array, an Outer where an Inner belongs. A check that only looked at the rough kind
// would let them through.
std::vector<FieldCase> field_table() {
  auto str = [] { return evx_data_new_string("s"); };
  auto integer = [] { return evx_data_new_integer(1); };
  return {
      {"str", str, integer},
      {"flag", [] { return evx_data_new_boolean(B_FALSE); }, str},
      {"int", integer, [] { return evx_data_new_uinteger(1); }},
      {"uint", [] { return evx_data_new_uinteger(1); }, integer},
      {"ulong", [] { return evx_data_new_ulong(1); }, [] { return evx_data_new_uinteger(1); }},
      {"time",
       [] {
         return evx_data_new_time({1, 2});
       },
       integer},
      {"name",
       [] {
         // This reference ends with the lambda. The returned value keeps the name alive through
         // its own.
         Name n(make_name("d", {}));
         return evx_data_new_name(n.get());
       },
       str},
      {"blob", [] { return evx_data_new_opaque("x", 1); }, str},
      {"color", [] { return evx_data_enum(&t_Color, 1); }, integer},
      {"inner", [] { return evx_data_new_struct(&t_Inner); },
       [] { return evx_data_new_struct(&t_Outer); }},
      {"list", [] { return evx_data_new_array(&t_array_Inner, 1); },
       [] { return evx_data_new_array(&evx_t_array_string, 1); }},
      {"tags", [] { return evx_data_new_array(&evx_t_array_string, 1); },
       [] { return evx_data_new_array(&t_array_integer, 1); }},
  };
}

TEST(EvxStruct, EveryFieldTakesItsKindAndRefusesOthers) {
  for (const auto &c : field_table()) {
    SCOPED_TRACE(c.field);
    LeakCheck leaks;
    Data o(evx_data_new_struct(&t_Outer));
    evx_data_t *good = c.good();
    ASSERT_NE(good, nullptr);
    // From here the structure owns the value, so it is not freed separately. The getter below must
    // return the same pointer, not a copy.
    EXPECT_EQ(evx_struct_set(o.get(), c.field, good), 0);
    EXPECT_EQ(evx_struct_get(o.get(), c.field), good);
    evx_data_t *bad = c.bad();
    ASSERT_NE(bad, nullptr);
    // The search has no end test, so every name in field_table() must exist in t_fields_Outer.
    const evx_structfield_t *field = &t_fields_Outer[0];
    while (std::strcmp(field->sf_name, c.field) != 0) ++field;
    EXPECT_EQ(evx_type_accepts(field->sf_type, bad), B_FALSE);
    evx_data_free(bad);  // storing it is misuse: evx_strict_test.cpp
  }
}

// Setting an unknown field, or into what is no structure, is misuse
// (evx_strict_test.cpp); reading answers "no value".
TEST(EvxStruct, ReadingWhatIsNotThereIsNoValue) {
  LeakCheck leaks;
  Data s(evx_data_new_struct(&t_Inner));
  Data a(evx_data_new_array(&evx_t_array_string, 1));
  EXPECT_EQ(evx_struct_get(s.get(), "nope"), nullptr);
  EXPECT_EQ(evx_struct_get(s.get(), nullptr), nullptr);
  EXPECT_EQ(evx_struct_get(nullptr, "label"), nullptr);
  // An array is a valid value but has no fields, so the answer is the same as for an unknown name.
  EXPECT_EQ(evx_struct_get(a.get(), "label"), nullptr);
}

TEST(EvxStruct, NullClearsAndReplacingReleasesTheOld) {
  LeakCheck leaks;
  Data s(evx_data_new_struct(&t_Inner));
  EXPECT_EQ(evx_struct_set(s.get(), "label", evx_data_new_string("one")), 0);
  // The structure and its label make two. Replacing "one" with "two" keeps the count at two, which
  // proves the old string was released, and clearing the label leaves one.
  EXPECT_EQ(leaks.values(), 2);
  EXPECT_EQ(evx_struct_set(s.get(), "label", evx_data_new_string("two")), 0);
  EXPECT_EQ(leaks.values(), 2);
  EXPECT_STREQ(evx_struct_get(s.get(), "label")->d_data.string, "two");
  EXPECT_EQ(evx_struct_set(s.get(), "label", nullptr), 0);
  EXPECT_EQ(leaks.values(), 1);
  EXPECT_EQ(evx_struct_get(s.get(), "label"), nullptr);
  EXPECT_EQ(evx_struct_set(s.get(), "label", nullptr), 0);  // clearing an empty field
}

TEST(EvxStruct, FreeingReleasesEverythingInside) {
  LeakCheck leaks;
  evx_data_t *o = make_outer();
  // Only a lower bound, so that make_outer can gain or lose a few fields without breaking this
  // test.
  EXPECT_GT(leaks.values(), 10);
  // Counts names, not references: make_outer has dropped its own reference, and the value's keeps
  // the one name alive.
  EXPECT_EQ(leaks.names(), 1);
  evx_data_free(o);
}

// ------------------------------------------------------------ arrays

TEST(EvxArray, SetGetAndRefusals) {
  LeakCheck leaks;
  Data a(evx_data_new_array(&evx_t_array_string, 2));
  EXPECT_EQ(evx_array_count(a.get()), 2);
  EXPECT_EQ(evx_array_get(a.get(), 0), nullptr);
  evx_data_t *s = evx_data_new_string("a");
  EXPECT_EQ(evx_array_set(a.get(), 0, s), 0);
  EXPECT_EQ(evx_array_get(a.get(), 0), s);
  // The elements sit in the array's internal record, so the slots are reached through
  // evx_data_get_internal and not through the array value itself.
  EXPECT_EQ(evx_data_get_internal(a.get(), DT_ARRAY)->d_data.array[0], s);

  // An index out of range, an element of the wrong type and a target that is
  // no array are misuse (evx_strict_test.cpp).
  Data st(evx_data_new_struct(&t_Inner));
  EXPECT_EQ(evx_array_get(a.get(), 0), s);
  EXPECT_EQ(evx_array_get(a.get(), 1), nullptr);
  // Replacing releases the old element; null clears.
  long live = leaks.values();
  // This releases the string behind s, so s must not be used after this line. The live count stays
  // equal because one string goes as another comes.
  EXPECT_EQ(evx_array_set(a.get(), 0, evx_data_new_string("b")), 0);
  EXPECT_EQ(leaks.values(), live);
  // Unlike evx_struct_set, which clears a field on null, this call fails and the element "b" stays
  // in place.
  EXPECT_EQ(evx_array_set(a.get(), 0, nullptr), -1) << "null is not stored";
  EXPECT_NE(evx_array_get(a.get(), 0), nullptr);
  EXPECT_EQ(evx_array_get(a.get(), -1), nullptr);
  EXPECT_EQ(evx_array_get(a.get(), 2), nullptr);
  // -1 tells "not an array" apart from an empty array, whose count is 0.
  EXPECT_EQ(evx_array_count(st.get()), -1);
  EXPECT_EQ(evx_array_count(nullptr), -1);
  EXPECT_EQ(evx_array_get(st.get(), 0), nullptr);
}

TEST(EvxTypes, AcceptsSameDescriptorOrEqualBuiltIn) {
  LeakCheck leaks;
  Data s(evx_data_new_string("x"));
  Data mys(evx_data_new_string("x"));
  // The string constructor takes no descriptor, so the type is swapped by hand to get a string
  // value of a foreign type.
  mys->d_type = &t_mystring;  // another descriptor of the string kind
  // Empty arrays are enough, because the verdict has to come from the element types of the
  // descriptors and not from stored elements.
  Data strings(evx_data_new_array(&evx_t_array_string, 0));
  Data mystrings(evx_data_new_array(&t_array_mystring, 0));
  Data ints(evx_data_new_array(&t_array_integer, 0));
  Data inner(evx_data_new_struct(&t_Inner));
  Data inners(evx_data_new_array(&t_array_Inner, 0));
  evx_data_t fake_red = e_Color_RED;  // same payload, not the singleton
  // Plain pointers into the Data objects above, which own the values and outlive the table. RED
  // against t_Holey is refused although Holey's member A has the same payload 0.
  struct Case {
    const evx_type_t *type;
    const evx_data_t *value;
    boolean_t expect;
  } cases[] = {
      {&evx_t_string, s.get(), B_TRUE},
      {&evx_t_string, mys.get(), B_TRUE},
      {&t_mystring, s.get(), B_TRUE},
      {&evx_t_integer, s.get(), B_FALSE},
      {&evx_t_array_string, strings.get(), B_TRUE},
      {&evx_t_array_string, mystrings.get(), B_TRUE},
      {&t_array_mystring, strings.get(), B_TRUE},
      {&evx_t_array_string, ints.get(), B_FALSE},
      {&evx_t_array_string, inners.get(), B_FALSE},
      {&t_array_Inner, inners.get(), B_TRUE},
      {&t_Inner, inner.get(), B_TRUE},
      {&t_Outer, inner.get(), B_FALSE},
      {&t_Color, &e_Color_RED, B_TRUE},
      {&t_Color, &fake_red, B_FALSE},
      {&t_Holey, &e_Color_RED, B_FALSE},
      {&evx_t_string, nullptr, B_FALSE},
      {nullptr, s.get(), B_FALSE},
  };
  int i = 0;
  for (const auto &c : cases) {
    // The rows have no names, so a failure is reported by its index.
    SCOPED_TRACE(i++);
    EXPECT_EQ(evx_type_accepts(c.type, c.value), c.expect);
  }
}

// ------------------------------------------------------------ refcounting

TEST(EvxRefs, HoldAndFree) {
  LeakCheck leaks;
  evx_data_t *v = evx_data_new_string("x");
  EXPECT_EQ(evx_data_hold(v), v);
  EXPECT_EQ(v->d_refs, 2u);
  // Takes the count from 2 to 1, so the value stays alive and its text readable. Only the second
  // call releases it.
  evx_data_free(v);
  EXPECT_EQ(leaks.values(), 1);
  EXPECT_STREQ(v->d_data.string, "x");
  evx_data_free(v);
  EXPECT_EQ(leaks.values(), 0);
  // Null is accepted by both calls, so callers need not test for it.
  evx_data_free(nullptr);
  EXPECT_EQ(evx_data_hold(nullptr), nullptr);
}

TEST(EvxRefs, SharedElementSurvivesItsContainer) {
  LeakCheck leaks;
  evx_data_t *s = evx_data_new_string("kept");
  Data a(evx_data_new_array(&evx_t_array_string, 1));
  // The array takes over one reference. The extra hold makes two, so resetting the array leaves
  // one and s stays usable until the free below.
  evx_array_set(a.get(), 0, evx_data_hold(s));
  a.reset();
  EXPECT_STREQ(s->d_data.string, "kept");
  evx_data_free(s);
}

// A record that libevx did not make is misuse (evx_strict_test.cpp).

TEST(EvxRefs, ConcurrentHoldFreeAndReadsAreSafe) {
  LeakCheck leaks;
  evx_data_t *o = make_outer();
  std::vector<std::thread> threads;
  // The threads only count mismatches, and the main thread reports them once after the join.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([o, &mismatches] {
      for (int i = 0; i < 500; i++) {
        evx_data_t *h = evx_data_hold(o);
        evx_data_t *c = evx_data_copy(h);
        if (evx_data_equal(c, h) != B_TRUE) mismatches++;
        // Taken while h is held and dropped last, so a nested value's own count is exercised by
        // all the threads too.
        evx_data_t *inner = evx_data_hold(evx_struct_get(h, "inner"));
        evx_data_free(c);
        evx_data_free(h);
        evx_data_free(inner);
      }
    });
  }
  // The join must come before the checks and the free: the threads use both o and the local
  // counter, and d_refs is read here as a plain field.
  for (auto &t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  // 8 threads with 500 rounds make 4000 holds and as many frees, so just the reference from
  // make_outer may remain. A lost update would leave another number.
  EXPECT_EQ(o->d_refs, 1u);
  evx_data_free(o);
}

// ------------------------------------------------------------ enumerations

TEST(EvxEnum, SingletonsComeFromTheMemberTable) {
  LeakCheck leaks;
  EXPECT_EQ(evx_data_enum(&t_Color, 0), &e_Color_RED);
  EXPECT_EQ(evx_data_enum(&t_Color, 1), &e_Color_GREEN);
  EXPECT_EQ(evx_data_enum(&t_Color, 2), &e_Color_BLUE);
  // One past the last member. This null and the one for Holey's B look alike to the caller.
  EXPECT_EQ(evx_data_enum(&t_Color, 3), nullptr);
  EXPECT_EQ(evx_data_enum(&t_Holey, 0), &e_Holey_A);
  EXPECT_EQ(evx_data_enum(&t_Holey, 1), nullptr);
  EXPECT_EQ(evx_data_enum(&t_Inner, 0), nullptr);
  EXPECT_EQ(evx_data_enum(nullptr, 0), nullptr);
  // Handing out singletons creates no live value, so callers may fetch them without freeing
  // anything.
  EXPECT_EQ(leaks.values(), 0);
}

TEST(EvxEnum, OrdinalIsIdentityNotPayload) {
  EXPECT_EQ(evx_data_enum_ordinal(&e_Color_RED), 0);
  EXPECT_EQ(evx_data_enum_ordinal(&e_Color_BLUE), 2);
  evx_data_t fake = e_Color_BLUE;
  // The copy carries BLUE's payload 2 but has another address, and the address decides. Reading
  // the payload would wrongly give 2.
  EXPECT_EQ(evx_data_enum_ordinal(&fake), -1);
  EXPECT_EQ(evx_data_enum_ordinal(nullptr), -1);
  Data s(evx_data_new_string("x"));
  EXPECT_EQ(evx_data_enum_ordinal(s.get()), -1);
}

TEST(EvxEnum, SingletonsAreNeverReleasedOrCopied) {
  LeakCheck leaks;
  // A snapshot of the whole record, compared at the end to show that free, hold, copy and storing
  // wrote nothing to it.
  evx_data_t before = e_Color_GREEN;
  evx_data_free(&e_Color_GREEN);
  EXPECT_EQ(evx_data_hold(&e_Color_GREEN), &e_Color_GREEN);
  EXPECT_EQ(evx_data_copy(&e_Color_GREEN), &e_Color_GREEN);
  {
    // The inner scope destroys the structure before the final comparison, so the release of a
    // stored singleton is covered as well.
    Data s(evx_data_new_struct(&t_Inner));
    EXPECT_EQ(evx_struct_set(s.get(), "color", &e_Color_GREEN), 0);
    EXPECT_EQ(evx_struct_set(s.get(), "color", &e_Color_RED), 0);  // replacing a singleton
    evx_data_t fake = e_Color_RED;  // storing a lookalike is misuse (evx_strict_test.cpp)
    EXPECT_EQ(evx_type_accepts(&t_Color, &fake), B_FALSE);
    EXPECT_EQ(evx_struct_get(s.get(), "color"), &e_Color_RED);
  }
  EXPECT_EQ(std::memcmp(&before, &e_Color_GREEN, sizeof before), 0);
  // RED was still stored when the structure went away, and its reference count must not have moved
  // from 0.
  EXPECT_EQ(e_Color_RED.d_refs, 0u);
}

// ------------------------------------------------------------ copy/equal

TEST(EvxCopy, DeepCopyIsEqualAndIndependent) {
  LeakCheck leaks;
  Data o(make_outer());
  // Only the original exists at this point, so these are the counts of one Outer.
  long values = leaks.values(), names = leaks.names();
  Data c(evx_data_copy(o.get()));
  ASSERT_NE(c, nullptr);
  // Exactly double means that no heap value is shared between the two. The enumeration singletons
  // are not counted in either.
  EXPECT_EQ(leaks.values(), 2 * values);
  EXPECT_EQ(leaks.names(), names) << "names are held, not copied";
  EXPECT_NE(c.get(), o.get());
  EXPECT_NE(evx_struct_get(c.get(), "str"), evx_struct_get(o.get(), "str"));
  // The text buffer must differ too. If only the record were copied, freeing both would release
  // the same text twice.
  EXPECT_NE(evx_struct_get(c.get(), "str")->d_data.string,
            evx_struct_get(o.get(), "str")->d_data.string);
  // Enumeration members are recognised by address, so the copy has to point to the same singleton
  // to stay a valid Color.
  EXPECT_EQ(evx_struct_get(c.get(), "color"), &e_Color_BLUE);
  EXPECT_EQ(evx_struct_get(c.get(), "name")->d_data.name,
            evx_struct_get(o.get(), "name")->d_data.name);
  EXPECT_EQ(evx_data_equal(o.get(), c.get()), B_TRUE);
  // Replaces -42 with 0 in the copy only. Equality must notice the one changed field, and the
  // original must keep its value.
  evx_struct_set(c.get(), "int", evx_data_new_integer(0));
  EXPECT_EQ(evx_data_equal(o.get(), c.get()), B_FALSE);
  EXPECT_EQ(evx_struct_get(o.get(), "int")->d_data.integer, -42);
  EXPECT_EQ(evx_data_copy(nullptr), nullptr);
}

TEST(EvxEqual, Table) {
  LeakCheck leaks;
  Name n1(make_name("d", {{"a", "1"}, {"b", "2"}}));
  // The pairs of n1 in reverse order, which must still compare equal. n3 lacks one pair and must
  // not.
  Name n2(make_name("d", {{"b", "2"}, {"a", "1"}}));
  Name n3(make_name("d", {{"a", "1"}}));
  struct Case {
    const char *what;
    Data a, b;
    boolean_t expect;
  };
  // A plain array, because Data can only be moved and the initializer list of a vector would need
  // to copy the rows.
  Case cases[] = {
      {"same string", Data(evx_data_new_string("x")), Data(evx_data_new_string("x")), B_TRUE},
      {"other string", Data(evx_data_new_string("x")), Data(evx_data_new_string("y")), B_FALSE},
      {"string vs int", Data(evx_data_new_string("1")), Data(evx_data_new_integer(1)), B_FALSE},
      {"int vs uint", Data(evx_data_new_integer(1)), Data(evx_data_new_uinteger(1)), B_FALSE},
      {"time", Data(evx_data_new_time({1, 2})), Data(evx_data_new_time({1, 3})), B_FALSE},
      {"opaque", Data(evx_data_new_opaque("ab", 2)), Data(evx_data_new_opaque("ab", 2)), B_TRUE},
      {"opaque size", Data(evx_data_new_opaque("ab", 2)), Data(evx_data_new_opaque("a", 1)),
       B_FALSE},
      {"names any order", Data(evx_data_new_name(n1.get())), Data(evx_data_new_name(n2.get())),
       B_TRUE},
      {"names differ", Data(evx_data_new_name(n1.get())), Data(evx_data_new_name(n3.get())),
       B_FALSE},
      {"empty arrays", Data(evx_data_new_array(&evx_t_array_string, 0)),
       Data(evx_data_new_array(&evx_t_array_string, 0)), B_TRUE},
      {"array sizes", Data(evx_data_new_array(&evx_t_array_string, 0)),
       Data(evx_data_new_array(&evx_t_array_string, 1)), B_FALSE},
      {"struct types", Data(evx_data_new_struct(&t_Inner)), Data(evx_data_new_struct(&t_Node)),
       B_FALSE},
      {"one null", Data(evx_data_new_integer(0)), Data(), B_FALSE},
      {"both null", Data(), Data(), B_TRUE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(evx_data_equal(c.a.get(), c.b.get()), c.expect);
    // The swapped call checks that equality is symmetric, and puts the null on the other side in
    // the "one null" row.
    EXPECT_EQ(evx_data_equal(c.b.get(), c.a.get()), c.expect);
  }
  EXPECT_EQ(evx_data_equal(&e_Color_RED, &e_Color_RED), B_TRUE);
  EXPECT_EQ(evx_data_equal(&e_Color_RED, &e_Color_GREEN), B_FALSE);
}

// ------------------------------------------------------------ release hook

struct HookLog {
  // Addresses only. They are compared after the values were released, so they must never be
  // dereferenced.
  std::vector<const evx_data_t *> seen;
  std::vector<std::string> strings;  // contents read inside the hook
};

void log_hook(const evx_data_t *v, void *ctx) {
  auto *log = static_cast<HookLog *>(ctx);
  log->seen.push_back(v);
  // The hook is also called for evx_data_free(nullptr), hence the test for null. The text is
  // copied into the log because the string is gone once the free completes.
  if (v && v->d_type && v->d_type->t_type == DT_STRING) log->strings.emplace_back(v->d_data.string);
}

TEST(EvxHook, CalledAtEveryFreeBeforeRelease) {
  LeakCheck leaks;
  HookLog log;
  // The library keeps the address of the local log, so the hook has to be removed before the log
  // goes out of scope.
  evx_set_release_hook(log_hook, &log);
  evx_data_t *s = evx_data_new_string("last words");
  evx_data_t *o = make_inner("x", nullptr, &e_Color_RED);
  evx_data_free(nullptr);
  evx_data_free(&e_Color_RED);
  evx_data_free(s);
  evx_data_free(o);  // one call: inner releases are not evx_data_free calls
  // Removed ahead of the assertions, so a failed ASSERT cannot leave the hook installed for later
  // tests. The integer freed next must not be logged.
  evx_set_release_hook(nullptr, nullptr);
  Data quiet(evx_data_new_integer(1));
  quiet.reset();
  ASSERT_EQ(log.seen.size(), 4u);
  EXPECT_EQ(log.seen[0], nullptr);
  EXPECT_EQ(log.seen[1], &e_Color_RED);
  EXPECT_EQ(log.seen[2], s);
  EXPECT_EQ(log.seen[3], o);
  // The label "x" inside o is a string as well. Just one logged text shows that it was released
  // without a call of the hook.
  ASSERT_EQ(log.strings.size(), 1u);
  EXPECT_EQ(log.strings[0], "last words");
}

// ------------------------------------------------------------ allocation failure

struct FailAt {
  // Allocations seen so far, which is also the zero-based index of the next one.
  long count = 0;
  // The count starts at 0, so -1 never matches and nothing fails.
  long fail_at = -1;  // -1: count only
};

// Returns 1 to make an allocation fail. With fail_at 2 the first two pass, the third fails and
// later ones pass again, so cleanup and any further work run with allocation restored.
int fail_hook(size_t, void *ctx) {
  auto *f = static_cast<FailAt *>(ctx);
  return f->count++ == f->fail_at ? 1 : 0;
}

// Runs `op` once counting allocations, then once per allocation with that
// one failing; `op` reports whether it succeeded and must clean up itself.
void every_allocation_fails(const char *what, const std::function<bool()> &op) {
  SCOPED_TRACE(what);
  FailAt f;
  {
    // The scope ends before the loop, so a leak in the counting run is reported separately from
    // the failure runs.
    LeakCheck leaks;
    evx_set_alloc_hook(fail_hook, &f);
    bool ok = op();
    // Taken out before the result is checked, because the hook points to a local and must not
    // affect what follows.
    evx_set_alloc_hook(nullptr, nullptr);
    ASSERT_TRUE(ok);
  }
  // The number of runs to make. This needs op to allocate in the same way each time, or an index
  // could point past its last allocation.
  long total = f.count;
  // With no allocation the loop below would pass without testing anything.
  ASSERT_GT(total, 0);
  for (long i = 0; i < total; i++) {
    SCOPED_TRACE(i);
    LeakCheck leaks;
    // A fresh counter for each run, so that i always counts from the start of op.
    FailAt g;
    g.fail_at = i;
    evx_set_alloc_hook(fail_hook, &g);
    bool ok = op();
    evx_set_alloc_hook(nullptr, nullptr);
    // A single failure anywhere must reach the result. An op that swallowed it and returned an
    // incomplete value would be caught here.
    EXPECT_FALSE(ok);
  }
}

TEST(EvxAlloc, FailuresAreCleanEverywhere) {
  every_allocation_fails("string", [] {
    Data v(evx_data_new_string("abc"));
    return v != nullptr;
  });
  every_allocation_fails("name", [] {
    Name n(make_name("d", {{"a", "b"}}));
    return n != nullptr;
  });
  // Built with no hook installed, so only the allocations of the copy itself are counted and made
  // to fail. The same value also feeds the encode and decode cases.
  Data outer(make_outer());
  every_allocation_fails("copy", [&] {
    Data c(evx_data_copy(outer.get()));
    return c != nullptr;
  });
  every_allocation_fails("encode", [&] {
    evx_buf_t buf = {nullptr, 0, 0};
    int rc = evx_encode(&t_Outer, outer.get(), &buf);
    // A failed encoding must leave the buffer with size 0 and not with half a message. Releasing
    // it has to work in both cases.
    EXPECT_TRUE(rc == 0 || buf.size == 0);
    evx_buf_release(&buf);
    return rc == 0;
  });
  // Encoded once beforehand, so that decoding alone is put under failure.
  std::vector<uint8_t> bytes = encode(&t_Outer, outer.get());
  every_allocation_fails("decode", [&] {
    size_t off = 0;
    // A non-null start value that must never be used. It shows that evx_decode itself writes null
    // on failure instead of leaving the variable alone.
    evx_data_t *v = reinterpret_cast<evx_data_t *>(1);
    int rc = evx_decode(&t_Outer, bytes.data(), bytes.size(), &off, &v);
    // On failure the result must be -2, the offset unmoved and the value null, which makes the
    // free below harmless.
    EXPECT_TRUE(rc == 0 || (rc == -2 && off == 0 && v == nullptr)) << rc;
    evx_data_free(v);
    return rc == 0;
  });
  // Domain, key and value contain separators and a backslash, so the conversion also meets
  // characters that have a meaning in the text form.
  Name n(make_name("d:x", {{"k=", "v,\\"}}));
  every_allocation_fails("to_string", [&] {
    char *t = evx_name_to_string(n.get());
    // The text is an ordinary C string owned by the caller and released with free, not with a
    // library call.
    free(t);
    return t != nullptr;
  });
  every_allocation_fails("parse", [] {
    Name p(evx_name_parse("d:a=1,b=2"));
    return p != nullptr;
  });
}

}  // namespace
