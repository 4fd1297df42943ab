// Record converters: every record both ways with its nullable fields present
// and absent, ownership of what a record receives, clean-up after a failure
// at any field, rejection of incomplete native records, and release.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/converters.h"
#include "marshal_fixture.h"

namespace marshal_test {
namespace {

std::string record_name(const ::testing::TestParamInfo<const RecordShape *> &info) {
  return info.param->name;
}

// Stores pointers to the shared shapes and not copies; they stay valid because all_records never
// changes its list after building it.
std::vector<const RecordShape *> record_params() {
  std::vector<const RecordShape *> params;
  for (const RecordShape &shape : all_records()) {
    params.push_back(&shape);
  }
  return params;
}

// Each test of this suite runs once for every record shape, so a record added to the table gets
// all of them without further code.
class Record : public ::testing::TestWithParam<const RecordShape *> {
 protected:
  const RecordShape &shape() const { return *GetParam(); }

  // Converts a sample, releases the value at once and checks the record
  // against an identical sample: nothing it holds may point into the value.
  void expect_converts_and_outlives_value(const SampleOptions &options) {
    // Taken before anything is built and compared after the inner block has closed, when the smart
    // pointers in it have released their values.
    const Baseline baseline;
    {
      DataPtr value = build_sample(shape().type, options);
      DataPtr expected = build_sample(shape().type, options);
      void *record = new_record(shape());
      ASSERT_EQ(shape().from_value(value.get(), record), 0);
      // Storage can be checked for sharing only here, against the very value that was converted.
      // For the sample built later, the address comparison would prove nothing.
      check_record(shape(), record, value.get(), /*fresh=*/true);
      // Released before the second check, so a member still pointing into the value would now
      // refer to freed storage.
      value.reset();
      expected.reset();
      check_record(shape(), record, build_sample(shape().type, options).get(), false);
      // Each name the record holds is a reference of its own: the values'
      // references are gone, the record's remain.
      const int held = names_held(shape(), record);
      // The sample of the check above was a temporary and is already gone, so only the record's
      // names are left. For a full Addition that is the baseline plus 3.
      EXPECT_EQ(evx_stats_live_names(), baseline.names + held);
      shape().free_record(record);
    }
    baseline.expect_unchanged();
  }
};

TEST_P(Record, ValueToNativeWithEveryField) {
  expect_converts_and_outlives_value({});
}

TEST_P(Record, ValueToNativeWithoutNullableFields) {
  SampleOptions options;
  // Every nullable member must then come out null, which check_record tests.
  options.nullables = false;
  expect_converts_and_outlives_value(options);
}

TEST_P(Record, EmptyStringArraysGiveCountZeroAndAVector) {
  SampleOptions options;
  options.empty_arrays = true;
  expect_converts_and_outlives_value(options);
  // Converted a second time because the helper has freed its own record. Here the members are read
  // directly, to pin down the difference between an empty array (a vector and count 0) and no
  // value (null and count 0).
  DataPtr value = build_sample(shape().type, options);
  void *record = new_record(shape());
  ASSERT_EQ(shape().from_value(value.get(), record), 0);
  for (const FieldShape &field : shape().fields) {
    if (kind_of(field.type) == Kind::StringArray) {
      EXPECT_NE(member<char **>(record, field.offset), nullptr) << field.wire;
      EXPECT_EQ(member<int>(record, field.count_offset), 0) << field.wire;
    }
  }
  shape().free_record(record);
}

TEST_P(Record, NativeToValueToNativeGivesTheSameRecord) {
  for (const bool nullables : {true, false}) {
    SCOPED_TRACE(nullables ? "nullable fields present" : "nullable fields absent");
    const Baseline baseline;
    {
      SampleOptions options;
      options.nullables = nullables;
      // Other samples than in the one-way tests. An enumeration of four members in the first
      // field, for example, gets ordinal 0 here instead of 3.
      options.variant = 3;
      DataPtr original = build_sample(shape().type, options);
      void *first = new_record(shape());
      ASSERT_EQ(shape().from_value(original.get(), first), 0);

      // Starts at a recognisable address, so the conversion must really set the output.
      evx_data_t *rebuilt = &g_untouched_value;
      ASSERT_EQ(shape().to_value(first, &rebuilt), 0);
      // From here the value is owned and is released even if a later assertion ends the test.
      DataPtr rebuilt_owner(rebuilt);
      EXPECT_EQ(rebuilt->d_type, shape().type);
      EXPECT_EQ(evx_data_equal(rebuilt, original.get()), B_TRUE);
      check_record(shape(), first, original.get(), true);  // the record is only read

      void *second = new_record(shape());
      ASSERT_EQ(shape().from_value(rebuilt, second), 0);
      // Released before the check, so the second record has to stand without the value it was made
      // from. It is compared with the original, which closes the circle.
      rebuilt_owner.reset();
      check_record(shape(), second, original.get(), true);
      shape().free_record(first);
      shape().free_record(second);
    }
    baseline.expect_unchanged();
  }
}

TEST_P(Record, NullNonNullablePointerMemberFailsNativeToValue) {
  DataPtr value = build_sample(shape().type);
  void *record = new_record(shape());
  ASSERT_EQ(shape().from_value(value.get(), record), 0);
  for (const FieldShape &field : shape().fields) {
    // A null in a nullable field is a legal "no value", and members of plain kinds can't be null.
    // For Decoration only layer is left to test.
    if (field.nullable || !is_pointer_kind(kind_of(field.type))) {
      continue;
    }
    SCOPED_TRACE(field.wire);
    void *&pointer = member<void *>(record, field.offset);
    void *const saved = pointer;
    pointer = nullptr;
    // Counted anew for each field, as the sample value stays alive throughout the loop.
    const long live = evx_stats_live_values();
    evx_data_t *out = &g_untouched_value;
    EXPECT_EQ(shape().to_value(record, &out), -1);
    EXPECT_EQ(out, &g_untouched_value);
    EXPECT_EQ(evx_stats_live_values(), live) << "partial structure released";
    // Put back so that the next round has exactly one faulty member, and so that free_record finds
    // everything it has to release.
    pointer = saved;
  }
  shape().free_record(record);
}

// Numbers a C caller can store in an enumeration member: negative ones, gaps
// and numbers past the last constant.
TEST_P(Record, EnumMemberOutsideItsTableFailsNativeToValue) {
  DataPtr value = build_sample(shape().type);
  void *record = new_record(shape());
  ASSERT_EQ(shape().from_value(value.get(), record), 0);
  for (const FieldShape &field : shape().fields) {
    if (kind_of(field.type) != Kind::Enum) {
      continue;
    }
    // One list serves every enumeration. A number that happens to be a constant of the current one
    // is valid there and is skipped below.
    for (const int32_t bad : {-1, INT32_MIN, INT32_MAX, 7, 99, 305, 1000}) {
      bool is_constant = false;
      for (unsigned i = 0; i < field.type->t_size; ++i) {
        is_constant = is_constant || field.type->t_aux.t_enum[i].ev_value == bad;
      }
      if (is_constant) {
        continue;
      }
      SCOPED_TRACE(std::string(field.wire) + " = " + std::to_string(bad));
      char *raw = static_cast<char *>(record) + field.offset;
      int32_t saved;
      std::memcpy(&saved, raw, sizeof saved);
      // Copied as bytes, so the number never has to pass through the enumeration type, which may
      // not be able to represent it.
      std::memcpy(raw, &bad, sizeof bad);
      const long live = evx_stats_live_values();
      evx_data_t *out = &g_untouched_value;
      EXPECT_EQ(shape().to_value(record, &out), -1);
      EXPECT_EQ(out, &g_untouched_value);
      EXPECT_EQ(evx_stats_live_values(), live);
      // Restored before the next number, so each attempt starts from a record with only the one
      // fault.
      std::memcpy(raw, &saved, sizeof saved);
    }
  }
  shape().free_record(record);
}

// A null vector of a nullable string array goes out as "no value", whatever
// the count beside it says.
TEST_P(Record, NullNullableVectorGoesOutAsNoValueWhateverItsCount) {
  SampleOptions options;
  options.nullables = false;
  DataPtr value = build_sample(shape().type, options);
  void *record = new_record(shape());
  ASSERT_EQ(shape().from_value(value.get(), record), 0);
  for (const FieldShape &field : shape().fields) {
    if (kind_of(field.type) == Kind::StringArray && field.nullable) {
      // The vector is null at this point, so a converter that trusted the count would read five
      // entries through a null pointer. Only PropTemplate and Decoration have such a field; for
      // the others the test just checks absent values.
      member<int>(record, field.count_offset) = 5;
    }
  }
  evx_data_t *out = nullptr;
  ASSERT_EQ(shape().to_value(record, &out), 0);
  DataPtr rebuilt(out);
  // Covers all nullable fields and not just the arrays, since the record was filled without any of
  // them.
  for (const FieldShape &field : shape().fields) {
    if (field.nullable) {
      EXPECT_EQ(evx_struct_get(out, field.wire), nullptr) << field.wire;
    }
  }
  shape().free_record(record);
}

TEST_P(Record, FieldsFreeNullsEverythingAndTwiceIsHarmless) {
  const Baseline baseline;
  {
    DataPtr value = build_sample(shape().type);
    void *record = new_record(shape());
    ASSERT_EQ(shape().from_value(value.get(), record), 0);
    shape().fields_free(record);
    expect_pointers_null(shape(), record);
    // The first call left null pointers behind, so the second must find nothing to release. Blocks
    // freed twice or left over would upset the baseline below.
    shape().fields_free(record);
    expect_pointers_null(shape(), record);
    // The members are already gone, so the storage alone is freed.
    std::free(record);
  }
  baseline.expect_unchanged();
  // Releasing a null record must be accepted too.
  shape().free_record(nullptr);
}

TEST_P(Record, ValueThatIsNoStructureIsRejected) {
  DataPtr text(evx_data_new_string("not a structure"));
  void *record = new_record(shape());
  // One record serves both calls, because a rejected value must leave it as zeroed as it was.
  EXPECT_EQ(shape().from_value(text.get(), record), -1);
  EXPECT_EQ(shape().from_value(nullptr, record), -1);
  expect_pointers_null(shape(), record);
  std::free(record);
}

// Every allocation a conversion makes, failed in turn: a clean -1 each time.
TEST_P(Record, ExhaustedMemoryAtEachAllocationIsACleanFailure) {
  if (!fail_alloc::available()) {
    GTEST_SKIP() << "needs the counting allocator: " << fail_alloc::unavailable_reason();
  }
  // Built once, outside the runs, so it is part of every run's baseline and isn't affected by the
  // injected failures.
  DataPtr value = build_sample(shape().type);
  void *record = nullptr;

  const int native_failures = expect_clean_failure_at_each_allocation(
      "value to native",
      {[&] { record = new_record(shape()); },
       [&] { return shape().from_value(value.get(), record); },
       [&](int rc) {
         if (rc != 0) {
           expect_pointers_null(shape(), record);
         }
         // Runs after success and failure alike. After a failure the pointers are null and only
         // the storage is left to free.
         shape().free_record(record);  // members already released after a failure
       }});
  // A result of 0 would mean that no failure was ever injected, and the runs would have shown
  // nothing.
  EXPECT_GT(native_failures, 0);

  // Filled without injected failures and then used for every run below, as the conversion only
  // reads it.
  void *source = new_record(shape());
  ASSERT_EQ(shape().from_value(value.get(), source), 0);
  const int value_failures = expect_clean_failure_at_each_allocation_to_value(
      "native to value", [&](evx_data_t **out) { return shape().to_value(source, out); });
  EXPECT_GT(value_failures, 0);
  shape().free_record(source);
}

// The last part of a test's name is the record's name, as in
// AllRecords/Record.ValueToNativeWithEveryField/Manpage.
INSTANTIATE_TEST_SUITE_P(AllRecords, Record, ::testing::ValuesIn(record_params()), record_name);

// ---------------------------------------------------------------------------
// A failure at each field releases exactly what was filled before it.
// ---------------------------------------------------------------------------

enum class Breakage {
  Absent,            // a non-nullable field without value
  WrongKind,         // a value of another kind in the field
  Lookalike,         // an enumeration value that is not the singleton
  BadStringElement,  // a string array with a non-string second element
  NestedFailure,     // a nested record whose last field cannot convert
  OtherRecord,       // a structure of the other nested record type
};

// The text becomes the end of a test name, so each entry must be distinct and made of letters
// only.
const char *breakage_name(Breakage breakage) {
  switch (breakage) {
    case Breakage::Absent:
      return "Absent";
    case Breakage::WrongKind:
      return "WrongKind";
    case Breakage::Lookalike:
      return "Lookalike";
    case Breakage::BadStringElement:
      return "BadStringElement";
    case Breakage::NestedFailure:
      return "NestedFailure";
    case Breakage::OtherRecord:
      return "OtherRecord";
  }
  return "?";
}

// `field` is an index into shape->fields, and `shape` points into the list that all_records keeps.
struct FieldFailure {
  const RecordShape *shape;
  size_t field;
  Breakage breakage;
};

// Lists every way each field can fail, depending on its kind. Doclink gives 4 cases, two strings
// with Absent and WrongKind each. Addition gives 10: two each for name and frmi, and three each
// for the nullable nested records, which may be absent.
std::vector<FieldFailure> field_failures() {
  std::vector<FieldFailure> cases;
  for (const RecordShape &shape : all_records()) {
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      const FieldShape &field = shape.fields[i];
      const Kind kind = kind_of(field.type);
      if (!field.nullable) cases.push_back({&shape, i, Breakage::Absent});
      cases.push_back({&shape, i, Breakage::WrongKind});
      if (kind == Kind::Enum) cases.push_back({&shape, i, Breakage::Lookalike});
      if (kind == Kind::StringArray) cases.push_back({&shape, i, Breakage::BadStringElement});
      if (kind == Kind::Nested) {
        cases.push_back({&shape, i, Breakage::NestedFailure});
        cases.push_back({&shape, i, Breakage::OtherRecord});
      }
    }
  }
  return cases;
}

// A value of another kind for a field of type `type`.
evx_data_t *wrong_kind_for(const evx_type_t *type) {
  // A string field needs something other than a string, so it gets an integer. All others get the
  // text "42", which a number field must refuse and not parse.
  return kind_of(type) == Kind::String ? evx_data_new_integer(42) : evx_data_new_string("42");
}

class FieldFailureTest : public ::testing::TestWithParam<FieldFailure> {
 protected:
  const RecordShape &shape() const { return *GetParam().shape; }
  const FieldShape &field() const { return shape().fields[GetParam().field]; }

  // Not one of the enumeration's singletons: lives as long as the test.
  evx_data_t lookalike_{};

  // Turns a valid sample into one with a single fault. It returns nothing so that fatal assertions
  // can be used in it.
  void break_field(evx_data_t *structure) {
    switch (GetParam().breakage) {
      case Breakage::Absent:
        ASSERT_EQ(evx_struct_set(structure, field().wire, nullptr), 0);
        break;
      case Breakage::WrongKind:
        put_raw(structure, field().wire, wrong_kind_for(field().type));
        break;
      case Breakage::Lookalike:
        // The copy has the same content as the singleton and differs only in its address. It must
        // be taken before put_raw replaces the slot.
        lookalike_ = *evx_struct_get(structure, field().wire);
        put_raw(structure, field().wire, &lookalike_);
        break;
      case Breakage::BadStringElement:
        // The middle one of the sample's three elements, so a converter going from the front has
        // already copied the first and must release it.
        put_raw_element(evx_struct_get(structure, field().wire), 1, evx_data_new_integer(1));
        break;
      case Breakage::NestedFailure: {
        evx_data_t *nested = evx_struct_get(structure, field().wire);
        const evx_type_t *type = nested->d_type;
        // The last field in the descriptor's table, so a converter following that order has filled
        // the rest of the nested record when it fails.
        const evx_structfield_t &last = type->t_aux.t_fields[type->t_size - 1];
        put_raw(nested, last.sf_name, wrong_kind_for(last.sf_type));
        break;
      }
      case Breakage::OtherRecord: {
        // Still a structure, so a test for the kind alone would let it through; the converter has
        // to notice that it is the wrong structure type.
        evx_type_t *other = field().type == &t__client_StructInstance ? &t__client_StructService
                                                                      : &t__client_StructInstance;
        // put_raw takes over the sample, hence release().
        put_raw(structure, field().wire, build_sample(other).release());
        break;
      }
    }
  }
};

TEST_P(FieldFailureTest, FailsAndReleasesWhatWasFilled) {
  const Baseline baseline;
  {
    DataPtr value = build_sample(shape().type);
    break_field(value.get());
    void *record = new_record(shape());
    EXPECT_EQ(shape().from_value(value.get(), record), -1);
    // Whatever was filled before the faulty field must have been released and set to null, and the
    // fields after it never touched.
    expect_pointers_null(shape(), record);
    std::free(record);  // the converter released the members, the caller frees the storage
    if (GetParam().breakage == Breakage::Lookalike) {
      // Empties the slot, so the value no longer refers to the test's own member when it is
      // released at the end of the block.
      put_raw(value.get(), field().wire, nullptr);
    }
  }
  baseline.expect_unchanged();
}

// Test names are made of record, field and breakage, as in Manpage_path_WrongKind.
INSTANTIATE_TEST_SUITE_P(EveryField, FieldFailureTest, ::testing::ValuesIn(field_failures()),
                         [](const auto &case_info) {
                           const FieldFailure &c = case_info.param;
                           return std::string(c.shape->name) + "_" + c.shape->fields[c.field].wire +
                                  "_" + breakage_name(c.breakage);
                         });

// ---------------------------------------------------------------------------
// Records with something of their own
// ---------------------------------------------------------------------------

struct AdditionCase {
  const char *name;
  // Wire names to leave out, passed on to SampleOptions as they are.
  std::vector<std::string> absent;
};

class AdditionNested : public ::testing::TestWithParam<AdditionCase> {};

TEST_P(AdditionNested, NestedRecordsPresentOrAbsent) {
  const RecordShape &shape = record_shape(&t__client_Addition);
  const Baseline baseline;
  {
    SampleOptions options;
    options.absent = GetParam().absent;
    DataPtr value = build_sample(shape.type, options);
    auto *record = static_cast<qor_Addition_t *>(new_record(shape));
    ASSERT_EQ(shape.from_value(value.get(), record), 0);
    // Released before the check, so the nested records must hold copies of their own.
    value.reset();
    check_record(shape, record, build_sample(shape.type, options).get(), false);
    evx_data_t *out = nullptr;
    ASSERT_EQ(shape.to_value(record, &out), 0);
    // Both sides are yes-or-no answers: the output lacks the field exactly when the native pointer
    // is null. The check above has already tied that pointer to the sample.
    EXPECT_EQ(evx_struct_get(out, "instance") == nullptr, record->sa_instance == nullptr);
    EXPECT_EQ(evx_struct_get(out, "service") == nullptr, record->sa_service == nullptr);
    evx_data_free(out);
    shape.free_record(record);
  }
  baseline.expect_unchanged();
}

// All four combinations of the two nested records, so neither can depend on the presence of the
// other.
INSTANTIATE_TEST_SUITE_P(Addition, AdditionNested,
                         ::testing::Values(AdditionCase{"Both", {}},
                                           AdditionCase{"Neither", {"instance", "service"}},
                                           AdditionCase{"InstanceOnly", {"service"}},
                                           AdditionCase{"ServiceOnly", {"instance"}}),
                         [](const auto &case_info) { return std::string(case_info.param.name); });

TEST(Addition, NestedStateThatIsNotASingletonFailsAndFreesTheNestedRecord) {
  const Baseline baseline;
  {
    DataPtr value = build_sample(&t__client_Addition);
    // Points into `value` and isn't owned here; it is used again after the conversion to undo the
    // change.
    evx_data_t *instance = evx_struct_get(value.get(), "instance");
    evx_data_t lookalike = *evx_struct_get(instance, "state");
    put_raw(instance, "state", &lookalike);
    auto *record = static_cast<qor_Addition_t *>(std::calloc(1, sizeof(qor_Addition_t)));
    EXPECT_EQ(qor::marshal::evx_to_Addition(value.get(), nullptr, record), -1);
    // All four pointers must be null, those of the outer record included, although the fault lies
    // one level down.
    EXPECT_EQ(record->sa_name, nullptr);
    EXPECT_EQ(record->sa_frmi, nullptr);
    EXPECT_EQ(record->sa_instance, nullptr);
    EXPECT_EQ(record->sa_service, nullptr);
    std::free(record);
    // The local copy is destroyed before `value`, which was declared earlier, so the structure
    // mustn't still point to it when the block ends.
    put_raw(instance, "state", nullptr);
  }
  baseline.expect_unchanged();
}

TEST(LogInfo, OpaqueBytesKeepEmbeddedNulsAndMayBeEmpty) {
  // The length is given explicitly, since a string made from the literal alone would end at its
  // first nul and be empty.
  for (const std::string &bytes : {std::string("\0\0a\0", 4), std::string()}) {
    SCOPED_TRACE("size " + std::to_string(bytes.size()));
    SampleOptions options;
    options.opaque = bytes;
    DataPtr value = build_sample(&t__client_LogInfo, options);
    qor_LogInfo_t *record = static_cast<qor_LogInfo_t *>(std::calloc(1, sizeof(qor_LogInfo_t)));
    ASSERT_EQ(qor::marshal::evx_to_LogInfo(value.get(), nullptr, record), 0);
    value.reset();
    ASSERT_NE(record->sli_contents, nullptr);
    // The size must be 4 or 0. Code that measured the bytes as a C string would get 0 in both
    // cases.
    ASSERT_EQ(record->sli_contents->zco_size, bytes.size());
    if (!bytes.empty()) {
      EXPECT_EQ(std::memcmp(record->sli_contents->zco_data, bytes.data(), bytes.size()), 0);
    }
    evx_data_t *out = nullptr;
    ASSERT_EQ(qor::marshal::LogInfo_to_evx(record, &out), 0);
    const evx_data_t *contents = evx_struct_get(out, "contents");
    ASSERT_NE(contents, nullptr);
    // Empty contents go out as a value of size 0 and not as a missing field.
    EXPECT_EQ(contents->d_size, bytes.size());
    evx_data_free(out);
    qor_LogInfo_free(record);
  }
}

TEST(PropChange, TypeOutsideTheTableFailsAfterTheNameAndReleasesTheStructure) {
  // The record is put together from local arrays, so it is only converted and must never be given
  // to the library's free function.
  char name[] = "config/value";
  char first[] = "1";
  char *values[] = {first};
  qor_PropChange_t change{name, SPT_USTRING, values, 1};
  const int32_t seven = 7;
  // Overwrites the valid type with 7 byte by byte, which avoids a conversion to the enumeration
  // type.
  std::memcpy(&change.spc_type, &seven, sizeof seven);
  const long live = evx_stats_live_values();
  evx_data_t *out = &g_untouched_value;
  EXPECT_EQ(qor::marshal::PropChange_to_evx(&change, &out), -1);
  EXPECT_EQ(out, &g_untouched_value);
  // The name precedes the type in the record, so a structure already holding the name may exist
  // when the type fails; the count shows that it was released.
  EXPECT_EQ(evx_stats_live_values(), live);
}

}  // namespace
}  // namespace marshal_test
