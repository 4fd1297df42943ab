/*
 * Holds a hand-written table of record shapes and the helpers that test converters against it.
 * Each shape pairs field offsets, wire names and descriptors with type-erased converters, so one
 * loop can handle every record. Samples are built from the library's own descriptors, converted by
 * the caller, and then compared member by member through the table, with nested records handled by
 * recursion in building, checking and name counting. The failure helpers repeat one conversion
 * with a different allocation failing each time and compare live counts before and after. The
 * table is built on first use and then only read.
 */
#include "marshal_fixture.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "frame/converters.h"

namespace marshal_test {

namespace {

// The count offset is 0 here and means nothing; code may read it only after kind_of has given
// StringArray.
#define FIELD(R, member_name, wire, type, nullable)   \
  FieldShape {                                        \
    wire, type, nullable, offsetof(R, member_name), 0 \
  }
// The count member is found by pasting _count onto the vector's name, so sd_target needs a sibling
// sd_target_count. The type is fixed to the string array descriptor, hence no type argument.
#define VECTOR(R, member_name, wire, nullable)                     \
  FieldShape {                                                     \
    wire, &evx_t_array_string, nullable, offsetof(R, member_name), \
        offsetof(R, member_name##_count)                           \
  }

// The converters of each record behind one type-erased signature.
#define RECORD_OPS(T)                                                                           \
  +[](evx_data_t *value, void *record) {                                                        \
    return qor::marshal::evx_to_##T(value, nullptr, static_cast<qor_##T##_t *>(record));        \
  },                                                                                            \
      +[](const void *record, evx_data_t **value) {                                             \
        return qor::marshal::T##_to_evx(static_cast<const qor_##T##_t *>(record), value);       \
      },                                                                                        \
      +[](void *record) { qor::marshal::T##_fields_free(static_cast<qor_##T##_t *>(record)); }, \
      +[](void *record) { qor_##T##_free(static_cast<qor_##T##_t *>(record)); }

// T is pasted into every name the shape needs. For LogInfo that gives t__client_LogInfo,
// qor_LogInfo_t, evx_to_LogInfo, LogInfo_to_evx, LogInfo_fields_free and qor_LogInfo_free, and all
// of them must exist for an entry to compile. The initialisers are positional and follow the
// member order of RecordShape.
#define RECORD(T, ARRAY, ...)                                                     \
  RecordShape {                                                                   \
#T, &t__client_##T, ARRAY, sizeof(qor_##T##_t), {__VA_ARGS__ }, RECORD_OPS(T) \
  }

// An entry's name and wire names also become parts of test names, so they must be unique and
// limited to letters, digits and underscores. The type of a nested field needs an entry of its
// own, since record_shape aborts on a type it can't find. In this table only strings, string
// arrays and nested records are nullable, and check_record relies on that.
std::vector<RecordShape> make_records() {
  return {
      RECORD(Dependency, &t_array__client_Dependency,
             FIELD(qor_Dependency_t, sd_name, "name", &evx_t_string, false),
             VECTOR(qor_Dependency_t, sd_target, "target", false),
             FIELD(qor_Dependency_t, sd_grouping, "grouping", &t__client_DepGrouping, false),
             FIELD(qor_Dependency_t, sd_restartOn, "restartOn", &t__client_DepRestart, false)),
      RECORD(Property, &t_array__client_Property,
             FIELD(qor_Property_t, sp_name, "name", &evx_t_string, false),
             FIELD(qor_Property_t, sp_type, "type", &t__client_PropertyType, false),
             VECTOR(qor_Property_t, sp_values, "values", false)),
      RECORD(Manpage, &t_array__client_Manpage,
             FIELD(qor_Manpage_t, sm_title, "title", &evx_t_string, false),
             FIELD(qor_Manpage_t, sm_section, "section", &evx_t_string, false),
             FIELD(qor_Manpage_t, sm_path, "path", &evx_t_string, true)),
      RECORD(Doclink, &t_array__client_Doclink,
             FIELD(qor_Doclink_t, sd_name, "name", &evx_t_string, false),
             FIELD(qor_Doclink_t, sd_uri, "uri", &evx_t_string, false)),
      RECORD(PropertyGroup, &t_array__client_PropertyGroup,
             FIELD(qor_PropertyGroup_t, spg_name, "name", &evx_t_string, false),
             FIELD(qor_PropertyGroup_t, spg_type, "type", &evx_t_string, false),
             FIELD(qor_PropertyGroup_t, spg_flags, "flags", &evx_t_uinteger, false)),
      RECORD(PGTemplate, &t_array__client_PGTemplate,
             FIELD(qor_PGTemplate_t, spgt_pgname, "pgname", &evx_t_string, false),
             FIELD(qor_PGTemplate_t, spgt_pgtype, "pgtype", &evx_t_string, false),
             FIELD(qor_PGTemplate_t, spgt_required, "required", &evx_t_boolean, false),
             FIELD(qor_PGTemplate_t, spgt_name, "name", &evx_t_string, true),
             FIELD(qor_PGTemplate_t, spgt_description, "description", &evx_t_string, true)),
      RECORD(PropTemplate, &t_array__client_PropTemplate,
             FIELD(qor_PropTemplate_t, spt_propname, "propname", &evx_t_string, false),
             FIELD(qor_PropTemplate_t, spt_proptype, "proptype", &t__client_PropertyType, false),
             FIELD(qor_PropTemplate_t, spt_required, "required", &evx_t_boolean, false),
             FIELD(qor_PropTemplate_t, spt_name, "name", &evx_t_string, true),
             FIELD(qor_PropTemplate_t, spt_description, "description", &evx_t_string, true),
             FIELD(qor_PropTemplate_t, spt_units, "units", &evx_t_string, true),
             FIELD(qor_PropTemplate_t, spt_visibility, "visibility", &t__client_PropertyVisibility,
                   false),
             FIELD(qor_PropTemplate_t, spt_cardinality_min, "cardinality_min", &evx_t_ulong, false),
             FIELD(qor_PropTemplate_t, spt_cardinality_max, "cardinality_max", &evx_t_ulong, false),
             VECTOR(qor_PropTemplate_t, spt_separators, "separators", true)),
      RECORD(PropChange, &t_array__client_PropChange,
             FIELD(qor_PropChange_t, spc_name, "name", &evx_t_string, false),
             FIELD(qor_PropChange_t, spc_type, "type", &t__client_PropertyType, false),
             VECTOR(qor_PropChange_t, spc_values, "values", false)),
      RECORD(Decoration, &t_array__client_Decoration,
             FIELD(qor_Decoration_t, sd_layer, "layer", &evx_t_string, false),
             FIELD(qor_Decoration_t, sd_bundle, "bundle", &evx_t_string, true),
             FIELD(qor_Decoration_t, sd_modtime, "modtime", &evx_t_time, false),
             FIELD(qor_Decoration_t, sd_type, "type", &evx_t_string, true),
             VECTOR(qor_Decoration_t, sd_values, "values", true)),
      RECORD(QorError, nullptr,
             FIELD(qor_QorError_t, sqe_error, "error", &t__client_ErrorCode, false),
             FIELD(qor_QorError_t, sqe_target, "target", &t__client_ErrorTarget, false),
             FIELD(qor_QorError_t, sqe_aux, "aux", &evx_t_string, true),
             FIELD(qor_QorError_t, sqe_message, "message", &evx_t_string, true)),
      RECORD(ExtendedState, nullptr,
             FIELD(qor_ExtendedState_t, ses_state, "state", &t__client_QORState, false),
             FIELD(qor_ExtendedState_t, ses_nextState, "nextState", &t__client_QORState, false),
             FIELD(qor_ExtendedState_t, ses_auxstate, "auxstate", &evx_t_string, true),
             FIELD(qor_ExtendedState_t, ses_stime, "stime", &evx_t_time, false),
             FIELD(qor_ExtendedState_t, ses_contractid, "contractid", &evx_t_integer, false),
             FIELD(qor_ExtendedState_t, ses_enabled_state, "enabled_state", &evx_t_boolean, false),
             FIELD(qor_ExtendedState_t, ses_enabled_temp, "enabled_temp", &evx_t_boolean, false)),
      RECORD(LogInfo, nullptr, FIELD(qor_LogInfo_t, sli_name, "name", &evx_t_string, false),
             FIELD(qor_LogInfo_t, sli_size, "size", &evx_t_integer, false),
             FIELD(qor_LogInfo_t, sli_MTime, "MTime", &evx_t_time, false),
             FIELD(qor_LogInfo_t, sli_contents, "contents", &evx_t_opaque, false)),
      RECORD(StructService, &t_array__client_StructService,
             FIELD(qor_StructService_t, sss_fmri, "fmri", &evx_t_string, false),
             FIELD(qor_StructService_t, sss_objectName, "objectName", &evx_t_name, false),
             VECTOR(qor_StructService_t, sss_instances, "instances", false)),
      RECORD(StructInstance, &t_array__client_StructInstance,
             FIELD(qor_StructInstance_t, ssi_fmri, "fmri", &evx_t_string, false),
             FIELD(qor_StructInstance_t, ssi_objectName, "objectName", &evx_t_name, false),
             FIELD(qor_StructInstance_t, ssi_stime, "stime", &evx_t_time, false),
             FIELD(qor_StructInstance_t, ssi_state, "state", &t__client_QORState, false)),
      RECORD(StateChange, nullptr,
             FIELD(qor_StateChange_t, ssc_source, "source", &evx_t_name, false),
             FIELD(qor_StateChange_t, ssc_state, "state", &t__client_QORState, false),
             FIELD(qor_StateChange_t, ssc_nextState, "nextState", &t__client_QORState, false),
             FIELD(qor_StateChange_t, ssc_auxState, "auxState", &evx_t_string, true),
             FIELD(qor_StateChange_t, ssc_stateTime, "stateTime", &evx_t_time, false),
             FIELD(qor_StateChange_t, ssc_reason, "reason", &evx_t_string, true)),
      RECORD(Addition, nullptr, FIELD(qor_Addition_t, sa_name, "name", &evx_t_name, false),
             FIELD(qor_Addition_t, sa_frmi, "frmi", &evx_t_string, false),
             FIELD(qor_Addition_t, sa_instance, "instance", &t__client_StructInstance, true),
             FIELD(qor_Addition_t, sa_service, "service", &t__client_StructService, true)),
      RECORD(Removal, nullptr, FIELD(qor_Removal_t, sr_fmri, "fmri", &evx_t_string, false)),
  };
}

// The index returned is also the field's slot in a structure's value array, which is how put_raw
// uses it. A name that isn't found records a test failure and gives -1, so callers must check
// before indexing.
int field_index(const evx_type_t *type, const char *wire) {
  for (unsigned i = 0; i < type->t_size; ++i) {
    if (std::strcmp(type->t_aux.t_fields[i].sf_name, wire) == 0) {
      return static_cast<int>(i);
    }
  }
  ADD_FAILURE() << "no field " << wire << " in " << type->evx_t_name;
  return -1;
}

// Whole names are compared: leaving out "instance" doesn't touch a field called "instances" in a
// nested record.
bool listed(const std::vector<std::string> &names, const char *wire) {
  for (const auto &name : names) {
    if (name == wire) {
      return true;
    }
  }
  return false;
}

// The result depends only on the field, its index and the options, so two calls with the same
// arguments give equal values. Tests use this to compare a record with a second sample after the
// first is gone. Index 2 with variant 3 gives n = 5, so an integer field gets -1000 - 35 = -1035,
// while a string field "name" gets "name#3".
DataPtr sample_field(const evx_structfield_t &field, unsigned index, const SampleOptions &options) {
  const int n = static_cast<int>(index) + options.variant;
  const std::string text = std::string(field.sf_name) + "#" + std::to_string(options.variant);
  switch (kind_of(field.sf_type)) {
    case Kind::String:
      return DataPtr(evx_data_new_string(text.c_str()));
    case Kind::StringArray: {
      // An empty element among the others: empty is a value, not "no value".
      const std::string elements[] = {text + "[0]", "", text + "[2]"};
      // Zero elements still makes an array value, which is different from a field without value.
      const int count = options.empty_arrays ? 0 : 3;
      DataPtr array(evx_data_new_array(&evx_t_array_string, count));
      for (int i = 0; i < count; ++i) {
        EXPECT_EQ(evx_array_set(array.get(), i, evx_data_new_string(elements[i].c_str())), 0);
      }
      return array;
    }
    case Kind::Enum: {
      // Counted from the last member, so the first fields of a record get the
      // members whose native constants are furthest from their ordinals.
      const unsigned size = field.sf_type->t_size;
      // With four members, n = 0 picks ordinal 3, n = 1 picks 2, and n = 4 wraps round to 3 again,
      // so the ordinal stays inside the table.
      return DataPtr(evx_data_enum(field.sf_type, size - 1 - static_cast<unsigned>(n) % size));
    }
    case Kind::Boolean:
      return DataPtr(evx_data_new_boolean(n % 2 == 0 ? B_TRUE : B_FALSE));
    case Kind::Integer:
      // Negative, so a conversion that loses the sign shows up.
      return DataPtr(evx_data_new_integer(-1000 - 7 * n));
    case Kind::UInteger:
      // Above the largest 32-bit signed number, so a detour through a signed int that changes the
      // value would be noticed.
      return DataPtr(evx_data_new_uinteger(0xF0000000U + static_cast<unsigned>(n)));
    case Kind::ULong:
      // Needs more than 32 bits: for n = 2 it is 2^40 + 2000, and cutting it to 32 bits would
      // leave just 2000.
      return DataPtr(evx_data_new_ulong((1ULL << 40) + 1000ULL * static_cast<unsigned>(n)));
    case Kind::Time:
      // Seconds and nanoseconds differ, so swapping or dropping one of them can't pass unnoticed.
      return DataPtr(evx_data_new_time(timespec{1700000000 + n, 100000000L + n}));
    case Kind::Name: {
      const char *keys[] = {"type", "field"};
      const char *values[] = {"Sample", text.c_str()};
      evx_name_t *name = evx_name_create(QOR_NAMESPACE, 2, keys, values);
      DataPtr value(evx_data_new_name(name));
      // Gives up the reference obtained at creation. The value keeps its own, so releasing the
      // value later brings the live name count back to where it was.
      evx_name_rele(name);
      return value;
    }
    case Kind::Opaque:
      // The size is passed explicitly because the bytes may contain nuls.
      return DataPtr(evx_data_new_opaque(options.opaque.data(), options.opaque.size()));
    case Kind::Nested:
      // The same options go down unchanged, which is why absent names and the variant apply at any
      // depth.
      return build_sample(field.sf_type, options);
  }
  // Reached only for a kind that no case handles; build_sample then reports the null as a failed
  // expectation.
  return nullptr;
}

// The test framework keeps the storage of its trace stack once it has been
// used; it is made here, before any test takes a heap baseline, so that a
// test run on its own counts the same as in a full run. (Nothing of the
// library runs here, so a fault shows in the test that exercises it.)
class WarmUp : public ::testing::Environment {
 public:
  // The traces are nested and not made one after another: each stays alive while the next is
  // added, so the stack really reaches a depth of 16.
  void SetUp() override { nest_traces(16); }

 private:
  static void nest_traces(int depth) {
    if (depth > 0) {
      SCOPED_TRACE("warm-up");
      nest_traces(depth - 1);
    }
  }
};

// Registration happens during static initialisation, and the framework calls SetUp before the
// first test. It also takes ownership of the object, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment *const g_warm_up =
    ::testing::AddGlobalTestEnvironment(new WarmUp);

}  // namespace

// Basic types are recognised by the address of their descriptor, and only then are enumerations
// and structures told apart by t_type. A type that is neither records a failure and still returns
// Nested, because the function has to return something. A new basic type needs its comparison
// before the t_type test.
Kind kind_of(const evx_type_t *type) {
  if (type == &evx_t_string) return Kind::String;
  if (type == &evx_t_array_string) return Kind::StringArray;
  if (type == &evx_t_boolean) return Kind::Boolean;
  if (type == &evx_t_integer) return Kind::Integer;
  if (type == &evx_t_uinteger) return Kind::UInteger;
  if (type == &evx_t_ulong) return Kind::ULong;
  if (type == &evx_t_time) return Kind::Time;
  if (type == &evx_t_name) return Kind::Name;
  if (type == &evx_t_opaque) return Kind::Opaque;
  if (type->t_type == DT_ENUM) return Kind::Enum;
  EXPECT_EQ(type->t_type, DT_STRUCT) << "unexpected field type " << type->evx_t_name;
  return Kind::Nested;
}

// These kinds are stored as a pointer in the native record, so null can stand for "no value" or
// "released". The other kinds lie in the record itself and have no such state.
bool is_pointer_kind(Kind kind) {
  return kind == Kind::String || kind == Kind::StringArray || kind == Kind::Name ||
         kind == Kind::Opaque || kind == Kind::Nested;
}

const std::vector<RecordShape> &all_records() {
  // Built once and kept until the program ends, so pointers to its elements can be stored in test
  // parameters.
  static const std::vector<RecordShape> records = make_records();
  return records;
}

const RecordShape &record_shape(const evx_type_t *type) {
  for (const auto &shape : all_records()) {
    if (shape.type == type) {
      return shape;
    }
  }
  // There is no shape to return a reference to, and a fatal assertion can't be used in a function
  // that returns a value.
  std::abort();
}

// The zero fill matters: a converter that fails early must leave null pointers, and the tests
// check for exactly that.
void *new_record(const RecordShape &shape) {
  return std::calloc(1, shape.size);
}

// Walks the descriptor's field table and sets each wanted field by name. With nullables off, a
// Manpage gets title and section but no path. The index passed on counts skipped fields too, so a
// field's sample doesn't change when others are left out.
DataPtr build_sample(evx_type_t *type, const SampleOptions &options) {
  DataPtr structure(evx_data_new_struct(type));
  for (unsigned i = 0; i < type->t_size; ++i) {
    const evx_structfield_t &field = type->t_aux.t_fields[i];
    if ((field.sf_nullable && !options.nullables) || listed(options.absent, field.sf_name)) {
      continue;
    }
    DataPtr value = sample_field(field, i, options);
    EXPECT_NE(value, nullptr) << field.sf_name;
    // release() hands the value to the structure, so the smart pointer no longer frees it.
    EXPECT_EQ(evx_struct_set(structure.get(), field.sf_name, value.release()), 0) << field.sf_name;
  }
  return structure;
}

// Writes straight into the slot found by name. The old value is freed before the new one is
// stored, so anything needed from the old one must be copied beforehand. An unknown name ends the
// call without touching the structure.
void put_raw(evx_data_t *structure, const char *wire, evx_data_t *value) {
  const int index = field_index(structure->d_type, wire);
  ASSERT_GE(index, 0);
  evx_data_t *&slot = structure->d_data.array[index];
  evx_data_free(slot);
  slot = value;
}

void put_raw_element(evx_data_t *array, int index, evx_data_t *value) {
  // The slot is reached by plain indexing, so the bound has to hold first. An array built with
  // empty_arrays has no element that could be replaced.
  ASSERT_LT(index, evx_array_count(array));
  evx_data_t *&slot = evx_data_get_internal(array, DT_ARRAY)->d_data.array[index];
  evx_data_free(slot);
  slot = value;
}

// A field without value must give a null pointer, and for a string array also a count of 0. Only
// strings, string arrays and nested records are tested for a missing value; for the other kinds v
// is used directly, so `value` must have those fields. A fatal assertion leaves just this call,
// and the caller carries on.
void check_record(const RecordShape &shape, const void *record, evx_data_t *value, bool fresh) {
  for (const FieldShape &field : shape.fields) {
    SCOPED_TRACE(std::string(shape.name) + "." + field.wire);
    evx_data_t *v = evx_struct_get(value, field.wire);
    switch (kind_of(field.type)) {
      case Kind::String: {
        const char *s = member<char *>(record, field.offset);
        if (v == nullptr) {
          EXPECT_EQ(s, nullptr);
        } else {
          ASSERT_NE(s, nullptr);
          EXPECT_STREQ(s, v->d_data.string);
          if (fresh) {
            // Compares addresses, not text: equal strings at the same address would mean the
            // record borrowed the value's storage.
            EXPECT_NE(s, v->d_data.string);
          }
        }
        break;
      }
      case Kind::StringArray: {
        char **vector = member<char **>(record, field.offset);
        const int count = member<int>(record, field.count_offset);
        if (v == nullptr) {
          EXPECT_EQ(vector, nullptr);
          EXPECT_EQ(count, 0);
          break;
        }
        // An array without elements must still give a vector, which keeps it distinct from a field
        // without value.
        ASSERT_NE(vector, nullptr);
        // Fatal, because the loop below indexes both sides by this count.
        ASSERT_EQ(count, evx_array_count(v));
        for (int i = 0; i < count; ++i) {
          const evx_data_t *element = evx_array_get(v, i);
          ASSERT_NE(vector[i], nullptr);
          EXPECT_STREQ(vector[i], element->d_data.string);
          if (fresh) {
            EXPECT_NE(vector[i], element->d_data.string);
          }
        }
        break;
      }
      case Kind::Enum: {
        const int ordinal = evx_data_enum_ordinal(v);
        ASSERT_GE(ordinal, 0);
        // The record holds the native constant and not the ordinal. If the member at ordinal 2 had
        // the constant 5, the record would have to contain 5.
        EXPECT_EQ(member<int32_t>(record, field.offset),
                  field.type->t_aux.t_enum[ordinal].ev_value);
        break;
      }
      case Kind::Boolean: {
        int native = 0;
        int wire = 0;
        // The raw bytes are compared as int, so a number other than B_TRUE or B_FALSE would be
        // seen as it is stored.
        std::memcpy(&native, &member<boolean_t>(record, field.offset), sizeof native);
        std::memcpy(&wire, &v->d_data.boolean, sizeof wire);
        EXPECT_EQ(native, wire);
        break;
      }
      case Kind::Integer:
        EXPECT_EQ(member<int>(record, field.offset), v->d_data.integer);
        break;
      case Kind::UInteger:
        EXPECT_EQ(member<unsigned>(record, field.offset), v->d_data.uinteger);
        break;
      case Kind::ULong:
        EXPECT_EQ(member<unsigned long long>(record, field.offset), v->d_data.ulong);
        break;
      case Kind::Time: {
        const timespec &t = member<timespec>(record, field.offset);
        EXPECT_EQ(t.tv_sec, v->d_data.time.tv_sec);
        EXPECT_EQ(t.tv_nsec, v->d_data.time.tv_nsec);
        break;
      }
      case Kind::Name: {
        evx_name_t *name = member<evx_name_t *>(record, field.offset);
        ASSERT_NE(name, nullptr);
        // Names are compared by content, and `fresh` isn't applied: they are reference counted, so
        // record and value may share one object. The live name counts show whether the record
        // holds a reference of its own.
        EXPECT_EQ(evx_name_equal(name, v->d_data.name), B_TRUE);
        break;
      }
      case Kind::Opaque: {
        const zc_opaque_t *holder = member<zc_opaque_t *>(record, field.offset);
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(holder->zco_size, v->d_size);
        // With size 0 the data pointer isn't examined, so a null one is accepted and never reaches
        // memcmp.
        if (v->d_size != 0) {
          ASSERT_NE(holder->zco_data, nullptr);
          EXPECT_EQ(std::memcmp(holder->zco_data, v->d_data.opaque, v->d_size), 0);
          if (fresh) {
            EXPECT_NE(holder->zco_data, v->d_data.opaque);
          }
        }
        break;
      }
      case Kind::Nested: {
        const void *nested = member<void *>(record, field.offset);
        if (v == nullptr) {
          EXPECT_EQ(nested, nullptr);
        } else {
          ASSERT_NE(nested, nullptr);
          // The nested record is checked against its own shape, with the same demand for separate
          // storage.
          check_record(record_shape(field.type), nested, v, fresh);
        }
        break;
      }
    }
  }
}

void expect_pointers_null(const RecordShape &shape, const void *record) {
  for (const FieldShape &field : shape.fields) {
    if (is_pointer_kind(kind_of(field.type))) {
      // Every pointer kind is read as void pointer, whatever it points to. Counts of string arrays
      // aren't looked at.
      EXPECT_EQ(member<void *>(record, field.offset), nullptr) << shape.name << "." << field.wire;
    }
  }
}

// Counts one for each name member that isn't null and adds the names of nested records. A full
// Addition gives 3: its own name and the objectName of the instance and of the service. Without
// its nullable fields it gives 1.
int names_held(const RecordShape &shape, const void *record) {
  int names = 0;
  for (const FieldShape &field : shape.fields) {
    const Kind kind = kind_of(field.type);
    if (kind != Kind::Name && kind != Kind::Nested) {
      continue;
    }
    const void *pointer = member<void *>(record, field.offset);
    if (pointer == nullptr) {
      continue;
    }
    names += kind == Kind::Name ? 1 : names_held(record_shape(field.type), pointer);
  }
  return names;
}

// Run k lets k - 1 allocations succeed and fails the next. A conversion with three allocations
// fails for k = 1, 2 and 3, completes for k = 4, and the result is 3. The loop ends with the first
// run in which no failure was injected.
int expect_clean_failure_at_each_allocation(const char *what, const AllocationFailureRun &run) {
  int failed_runs = 0;
  for (long k = 1;; ++k) {
    SCOPED_TRACE(std::string(what) + ", allocation " + std::to_string(k) + " failed");
    // Taken after the trace text exists, so its storage is part of the baseline, and before
    // `prepare`, so whatever that allocates must be gone when `finish` returns.
    const Baseline baseline;
    run.prepare();
    // Everything on this thread counts, the C library's own allocations too.
    fail_alloc::arm(k, 1, /*inside_libc=*/true);
    const int rc = run.convert();
    // Switched off right after the conversion, so that the expectations and `finish` can allocate
    // normally.
    fail_alloc::disarm();
    const bool failed = fail_alloc::injected() != 0;
    EXPECT_EQ(rc, failed ? -1 : 0);
    run.finish(rc);
    baseline.expect_unchanged();
    if (!failed) {
      return failed_runs;
    }
    ++failed_runs;
  }
}

int expect_clean_failure_at_each_allocation_to_value(
    const char *what, const std::function<int(evx_data_t **)> &convert) {
  // Only its address matters: it marks an output that the conversion hasn't written to.
  static evx_data_t untouched{};
  evx_data_t *out = nullptr;
  // The output is reset to the marker before every run, so each failed run is judged on its own.
  // After a complete run the new value is freed here, before the live counts are compared.
  return expect_clean_failure_at_each_allocation(
      what, {[&] { out = &untouched; }, [&] { return convert(&out); },
             [&](int rc) {
               if (rc != 0) {
                 EXPECT_EQ(out, &untouched);
               } else {
                 evx_data_free(out);
               }
             }});
}

}  // namespace marshal_test
