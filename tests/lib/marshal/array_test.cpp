// Record arrays: the eleven families as one typed test. Blocks both ways,
// empty arrays, failures at an element (what is released and what not), bad
// counts, and blocks that outlive the value they came from.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frame/converters.h"
#include "marshal_fixture.h"

namespace marshal_test {
namespace {

// Runs one set of tests over eleven record types by giving each the same static interface,
// Family<R>, over its own converters. The fixture builds an array value from samples, converts it
// into a heap block of records and back, and compares the fields through the record's shape.
// Ownership of the block decides how each test ends: after a successful from_value the test must
// call release, after a failed one the block is already freed. Baseline objects taken before the
// work show whether anything was left behind.
template <class R>
struct Family;

// Stringizing and token pasting derive everything from T: for Property the name is "Property", the
// record type qor_Property_t and the release function qor_Property_array_free. The primary
// template has no body, so using a record type without a specialization does not compile.
#define QOR_TEST_FAMILY(T)                                                                     \
  template <>                                                                                  \
  struct Family<qor_##T##_t> {                                                                 \
    static constexpr const char *name = #T;                                                    \
    static evx_type_t *element_type() { return &t__client_##T; }                               \
    static evx_type_t *array_type() { return &t_array__client_##T; }                           \
    static int from_value(evx_data_t *value, qor_##T##_t *block) {                             \
      return qor::marshal::evx_array_to_##T##_array(value, nullptr, block);                    \
    }                                                                                          \
    static int to_value(const qor_##T##_t *block, int count, evx_data_t **v) {                 \
      return qor::marshal::T##_array_to_evx_array(block, count, v);                            \
    }                                                                                          \
    static void release(qor_##T##_t *block, int count) { qor_##T##_array_free(block, count); } \
  };
// Expands the macro once for each record type in the list. A type added to Families below also
// needs an entry there, or Family<R> stays incomplete.
QOR_RECORD_ARRAYS(QOR_TEST_FAMILY)
#undef QOR_TEST_FAMILY

using Families =
    ::testing::Types<qor_PGTemplate_t, qor_Dependency_t, qor_Manpage_t, qor_Decoration_t,
                     qor_StructService_t, qor_PropChange_t, qor_PropTemplate_t, qor_PropertyGroup_t,
                     qor_Property_t, qor_StructInstance_t, qor_Doclink_t>;

// gtest puts the returned name into the suite name in place of a bare index, so a failure names
// the record type.
struct FamilyNames {
  template <class R>
  static std::string GetName(int) {
    return Family<R>::name;
  }
};

template <class R>
class ArrayFamily : public ::testing::Test {
 protected:
  static const RecordShape &shape() { return record_shape(Family<R>::element_type()); }

  // An array value of `count` samples, element i built with variant i.
  static DataPtr sample_array(int count) {
    // The array has its owner from the start. Each sample is released from its own pointer as it
    // is stored, which leaves the array as the one that frees it.
    DataPtr array(evx_data_new_array(Family<R>::array_type(), count));
    for (int i = 0; i < count; ++i) {
      SampleOptions options;
      // Different variants make swapped or repeated records visible. With a count of 5, nullables
      // is true for records 0, 2 and 4 and false for 1 and 3, so one array covers both settings.
      options.variant = i;
      options.nullables = i % 2 == 0;
      EXPECT_EQ(
          evx_array_set(array.get(), i, build_sample(Family<R>::element_type(), options).release()),
          0);
    }
    return array;
  }

  // The converter frees the block when it fails and release frees it otherwise, so it must come
  // from the C heap; new[] or a local array would not do here.
  static R *new_block(int count) {
    return static_cast<R *>(std::calloc(static_cast<size_t>(count), sizeof(R)));
  }

  // The last field that must have a value: a record broken there has
  // received all earlier members before its conversion fails.
  static const char *last_required_field() {
    // The loop has no break, so the last match wins. The result stays null if every field is
    // nullable.
    const char *wire = nullptr;
    for (const FieldShape &field : shape().fields) {
      if (!field.nullable) wire = field.wire;
    }
    return wire;
  }

  // The number of records comes from the array value, so the block must hold at least that many.
  static void check_block(const R *block, evx_data_t *array, bool fresh) {
    for (int i = 0; i < evx_array_count(array); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      check_record(shape(), &block[i], evx_array_get(array, i), fresh);
    }
  }
};

TYPED_TEST_SUITE(ArrayFamily, Families, FamilyNames);

TYPED_TEST(ArrayFamily, Descriptor) {
  using F = Family<TypeParam>;
  const evx_type_t *type = F::array_type();
  EXPECT_EQ(type->t_type, DT_ARRAY);
  EXPECT_EQ(std::string(type->evx_t_name), std::string(F::name) + "_array");
  EXPECT_EQ(type->t_id, -1);
  EXPECT_EQ(type->t_size, 0U);
  EXPECT_EQ(type->t_aux.t_array, F::element_type());
  EXPECT_EQ(type->t_dynamic, B_FALSE);
  EXPECT_EQ(this->shape().array_type, type);
}

TYPED_TEST(ArrayFamily, BlockOutlivesItsValueAndConvertsBack) {
  using F = Family<TypeParam>;
  // The inner braces destroy every DataPtr before the counters are compared; without them, values
  // still owned by the test would count as leaks.
  const Baseline baseline;
  {
    constexpr int kCount = 5;
    DataPtr value = this->sample_array(kCount);
    TypeParam *block = this->new_block(kCount);
    ASSERT_EQ(F::from_value(value.get(), block), 0);
    this->check_block(block, value.get(), /*fresh=*/true);
    // The source value goes before the block is read again. A record that had only borrowed a
    // string or nested value from it would now point at freed memory.
    value.reset();
    // The first value is gone, so the comparison needs a second one; the same variants give the
    // same contents.
    DataPtr expected = this->sample_array(kCount);
    this->check_block(block, expected.get(), false);

    evx_data_t *rebuilt = &g_untouched_value;
    ASSERT_EQ(F::to_value(block, kCount, &rebuilt), 0);
    DataPtr rebuilt_owner(rebuilt);
    EXPECT_EQ(rebuilt->d_type, F::array_type());
    EXPECT_EQ(evx_data_equal(rebuilt, expected.get()), B_TRUE);
    this->check_block(block, expected.get(), false);  // the block is only read
    F::release(block, kCount);
  }
  baseline.expect_unchanged();
}

TYPED_TEST(ArrayFamily, EmptyArraysBothWays) {
  using F = Family<TypeParam>;
  const Baseline baseline;
  {
    DataPtr empty(evx_data_new_array(F::array_type(), 0));
    TypeParam *block = this->new_block(0);
    // The C standard lets calloc return null for zero bytes. The test insists on a real pointer,
    // so that the release at the end has something to free.
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(F::from_value(empty.get(), block), 0);
    evx_data_t *out = &g_untouched_value;
    ASSERT_EQ(F::to_value(block, 0, &out), 0);
    EXPECT_EQ(evx_array_count(out), 0);
    EXPECT_EQ(out->d_type, F::array_type());
    evx_data_free(out);
    F::release(block, 0);  // frees the zero-length block itself
  }
  baseline.expect_unchanged();
}

TYPED_TEST(ArrayFamily, FailureAtAnElementReleasesEarlierRecordsAndTheBlock) {
  using F = Family<TypeParam>;
  constexpr int kCount = 5;
  // Failing at 0 leaves no finished record to clean up; failing at 3 leaves records 0, 1 and 2
  // complete, and each must be released before the block.
  for (const int failing : {0, 3}) {
    SCOPED_TRACE("failing element " + std::to_string(failing));
    const Baseline baseline;
    {
      DataPtr value = this->sample_array(kCount);
      ASSERT_EQ(
          evx_struct_set(evx_array_get(value.get(), failing), this->last_required_field(), nullptr),
          0);
      // No release follows the failing call, because the converter has already freed the block and
      // a second free would corrupt the heap.
      TypeParam *block = this->new_block(kCount);
      EXPECT_EQ(F::from_value(value.get(), block), -1);
      // The block is gone: what the counters show is all there is to check.
    }
    baseline.expect_unchanged();
  }
}

TYPED_TEST(ArrayFamily, ValueThatIsNoArrayFailsAndReleasesTheBlock) {
  using F = Family<TypeParam>;
  const Baseline baseline;
  {
    DataPtr text(evx_data_new_string("not an array"));
    // The test keeps no pointer to either block, so one that the converter failed to free shows up
    // in the baseline check.
    EXPECT_EQ(F::from_value(text.get(), this->new_block(2)), -1);
    EXPECT_EQ(F::from_value(nullptr, this->new_block(2)), -1);
  }
  baseline.expect_unchanged();
}

TYPED_TEST(ArrayFamily, FailingRecordReleasesThePartialArrayValue) {
  using F = Family<TypeParam>;
  constexpr int kCount = 3;
  DataPtr value = this->sample_array(kCount);
  TypeParam *block = this->new_block(kCount);
  ASSERT_EQ(F::from_value(value.get(), block), 0);
  // The second record loses its first non-nullable pointer member.
  for (const FieldShape &field : this->shape().fields) {
    // Only a pointer that must not be null can make this direction fail here. A family without
    // such a member goes through the loop without checking anything.
    if (field.nullable || !is_pointer_kind(kind_of(field.type))) continue;
    void *&pointer = member<void *>(&block[1], field.offset);
    // The pointer is put back after the call; otherwise release could not reach what it owns and
    // that memory would leak.
    void *const saved = pointer;
    pointer = nullptr;
    // Counted just before the call. Record 0 converts before record 1 fails, so a partial array
    // exists by then and the count returns to this number only if it is released.
    const long live = evx_stats_live_values();
    evx_data_t *out = &g_untouched_value;
    EXPECT_EQ(F::to_value(block, kCount, &out), -1) << field.wire;
    EXPECT_EQ(out, &g_untouched_value);
    EXPECT_EQ(evx_stats_live_values(), live) << "partial array released";
    pointer = saved;
    break;
  }
  F::release(block, kCount);
}

TYPED_TEST(ArrayFamily, NegativeCountAndNullBlockAreRejected) {
  using F = Family<TypeParam>;
  DataPtr value = this->sample_array(1);
  TypeParam *block = this->new_block(1);
  // The block is valid and holds one record, so the failures in the loop can come only from the
  // count.
  ASSERT_EQ(F::from_value(value.get(), block), 0);
  const long live = evx_stats_live_values();
  // The two counts are the ends of the negative range.
  for (const int count : {-1, INT_MIN}) {
    evx_data_t *out = &g_untouched_value;
    EXPECT_EQ(F::to_value(block, count, &out), -1) << count;
    EXPECT_EQ(out, &g_untouched_value);
  }
  evx_data_t *out = &g_untouched_value;
  EXPECT_EQ(F::to_value(nullptr, 2, &out), -1);
  EXPECT_EQ(out, &g_untouched_value);
  EXPECT_EQ(evx_stats_live_values(), live);
  F::release(block, 1);
}

TYPED_TEST(ArrayFamily, ReleaseOfANullBlockDoesNothing) {
  using F = Family<TypeParam>;
  const Baseline baseline;
  F::release(nullptr, 0);
  // With a null block and a positive count, the null test must come before any walk over the
  // records.
  F::release(nullptr, 3);
  F::release(nullptr, -1);
  baseline.expect_unchanged();
}

TYPED_TEST(ArrayFamily, ExhaustedMemoryAtEachAllocationIsACleanFailure) {
  using F = Family<TypeParam>;
  if (!fail_alloc::available()) {
    GTEST_SKIP() << "needs the counting allocator: " << fail_alloc::unavailable_reason();
  }
  constexpr int kCount = 3;
  DataPtr value = this->sample_array(kCount);
  TypeParam *block = nullptr;

  // The first callable makes a new block for every attempt, since a failed conversion uses it up;
  // the last one releases it only after success. All three share the variable block by reference.
  const int block_failures = expect_clean_failure_at_each_allocation(
      "value to block",
      {[&] { block = this->new_block(kCount); }, [&] { return F::from_value(value.get(), block); },
       [&](int rc) {
         if (rc == 0) {
           F::release(block, kCount);
         }  // else the converter has freed the block
       }});
  // Zero would mean that no allocation was ever refused, and the test would have shown nothing.
  EXPECT_GT(block_failures, 0);

  // One source block serves every attempt, because to_value only reads it. It is filled before any
  // allocation is made to fail.
  TypeParam *source = this->new_block(kCount);
  ASSERT_EQ(F::from_value(value.get(), source), 0);
  const int value_failures = expect_clean_failure_at_each_allocation_to_value(
      "block to value", [&](evx_data_t **out) { return F::to_value(source, kCount, out); });
  EXPECT_GT(value_failures, 0);
  F::release(source, kCount);
}

TEST(PropChangeArray, SecondRecordWithTypeOutsideTheTableReleasesThePartialArray) {
  char name[] = "config/value";
  char first[] = "1";
  char *values[] = {first};
  // Both records point at the same local strings. That works because the converter only reads them
  // and the block is never passed to the release function.
  qor_PropChange_t block[2] = {{name, SPT_INTEGER, values, 1}, {name, SPT_USTRING, values, 1}};
  const int32_t outside = 99;
  // Of the PropertyType constants, 6 is the nearest below 99 and 100 the nearest above, so no
  // table entry matches. The first record is valid, which means the failure comes when part of the
  // array is already built.
  std::memcpy(&block[1].spc_type, &outside, sizeof outside);
  const long live = evx_stats_live_values();
  evx_data_t *out = &g_untouched_value;
  EXPECT_EQ(qor::marshal::PropChange_array_to_evx_array(block, 2, &out), -1);
  EXPECT_EQ(out, &g_untouched_value);
  EXPECT_EQ(evx_stats_live_values(), live);
  EXPECT_EQ(block[0].spc_type, SPT_INTEGER);
}

}  // namespace
}  // namespace marshal_test
