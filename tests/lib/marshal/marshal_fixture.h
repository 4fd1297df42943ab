// Shared pieces of the marshalling tests.
//
//   RecordShape    the expected shape of each record, written out here on its
//                 own (wire names, types, nullability, member offsets), so the
//                 tests compare the library against it and not against itself.
//   build_sample  a structure value with a distinct sample in every field,
//                 driven by the descriptor's field table.
//   check_record  a native record against the value it came from.
//   Baseline      live values, live names and heap blocks, to show that a
//                 test released everything and nothing twice.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "evx.h"
#include "fail_alloc.h"
#include "frame/schema.h"
#include "qor_client.h"

namespace marshal_test {

// Where a failed native-to-value conversion must leave its output.
inline evx_data_t g_untouched_value{};

struct DataFree {
  void operator()(evx_data_t *v) const { evx_data_free(v); }
};
using DataPtr = std::unique_ptr<evx_data_t, DataFree>;

enum class Kind {
  String,
  StringArray,
  Enum,
  Boolean,
  Integer,
  UInteger,
  ULong,
  Time,
  Name,
  Opaque,
  Nested
};
Kind kind_of(const evx_type_t *type);
bool is_pointer_kind(Kind kind);

struct FieldShape {
  const char *wire;
  evx_type_t *type;
  bool nullable;
  size_t offset;        // of the member (the vector for a string array)
  size_t count_offset;  // of the count of a string array
};

// A record as a type-erased whole: its expected fields and its converters.
struct RecordShape {
  const char *name;
  evx_type_t *type;
  evx_type_t *array_type;  // null for records that never travel in arrays
  size_t size;
  std::vector<FieldShape> fields;
  int (*from_value)(evx_data_t *value, void *record);
  int (*to_value)(const void *record, evx_data_t **value);
  void (*fields_free)(void *record);
  void (*free_record)(void *record);
};

const std::vector<RecordShape> &all_records();
const RecordShape &record_shape(const evx_type_t *type);

// A zero-filled heap record of the shape's size, as the library's callers
// allocate it; released with the shape's free_record.
void *new_record(const RecordShape &shape);

struct SampleOptions {
  bool nullables = true;            // give nullable fields a value
  std::vector<std::string> absent;  // fields left without value (any depth)
  int variant = 0;                  // changes every sample value
  bool empty_arrays = false;        // string arrays without elements
  std::string opaque{"log\0line\0\xff", 10};
};
DataPtr build_sample(evx_type_t *type, const SampleOptions &options = {});

// Replaces a structure's field value without the data library's type check,
// as a foreign or faulty peer could deliver it. The old value is released,
// the new one taken over (may be null).
void put_raw(evx_data_t *structure, const char *wire, evx_data_t *value);
void put_raw_element(evx_data_t *array, int index, evx_data_t *value);

// Checks every member of `record` against the field values of `value`.
// With `fresh`, also that no pointer member shares storage with the value.
void check_record(const RecordShape &shape, const void *record, evx_data_t *value, bool fresh);
// Every pointer member is null (string, vector, name, holder, nested record).
void expect_pointers_null(const RecordShape &shape, const void *record);
// Names held by the record, nested records included.
int names_held(const RecordShape &shape, const void *record);

template <class M>
M &member(void *record, size_t offset) {
  return *reinterpret_cast<M *>(static_cast<char *>(record) + offset);
}
template <class M>
const M &member(const void *record, size_t offset) {
  return *reinterpret_cast<const M *>(static_cast<const char *>(record) + offset);
}

struct Baseline {
  long values = evx_stats_live_values();
  long names = evx_stats_live_names();
  long heap = fail_alloc::outstanding_blocks();
  void expect_unchanged(const char *where = "") const {
    EXPECT_EQ(evx_stats_live_values(), values) << "live values " << where;
    EXPECT_EQ(evx_stats_live_names(), names) << "live names " << where;
    EXPECT_EQ(fail_alloc::outstanding_blocks(), heap) << "heap blocks " << where;
  }
};

// Runs a conversion once for each allocation it makes, with that allocation
// failed, then once more without failure: `prepare` sets up what the caller
// owns, `convert` is the conversion alone, `finish` checks and releases. A
// failed run must return -1, a complete one 0, and each must leave nothing
// behind. Returns the number of failed runs.
struct AllocationFailureRun {
  std::function<void()> prepare;
  std::function<int()> convert;
  std::function<void(int rc)> finish;
};
int expect_clean_failure_at_each_allocation(const char *what, const AllocationFailureRun &run);
// The same for a conversion into a new value: a failed run leaves the output
// as it was, a complete one hands out a value (released here).
int expect_clean_failure_at_each_allocation_to_value(
    const char *what, const std::function<int(evx_data_t **)> &convert);

}  // namespace marshal_test
