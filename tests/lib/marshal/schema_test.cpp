// The descriptor tables as the data library and the runtime read them:
// structures against the expected record shapes, and the four interfaces.
#include <cstring>
#include <string>
#include <vector>

#include "marshal_fixture.h"

// These pointer tables are declared at global scope because inside marshal_test the declarations
// would name different objects. They carry no bounds, so code that walks them has to bring its own
// counts, as the identity test near the end does with 8 and 17.
extern evx_attribute_t *interface_Entity_attributes[];
extern evx_method_t *interface_Entity_methods[];
extern evx_attribute_t *interface_Service_attributes[];
extern evx_method_t *interface_Service_methods[];
extern evx_attribute_t *interface_Instance_attributes[];
extern evx_method_t *interface_Instance_methods[];

namespace marshal_test {
namespace {

// The parameter is a pointer, so each case reads the fixture's own RecordShape and nothing is
// copied. That record has to outlive the test run.
class StructDescriptor : public ::testing::TestWithParam<const RecordShape *> {};

// Field entries are compared by position, so a descriptor holding the right fields in a different
// order fails. Names are compared as text, while types are compared by address: an equal but
// separate type descriptor does not pass.
TEST_P(StructDescriptor, FieldTableMatchesTheRecord) {
  const RecordShape &shape = *GetParam();
  const evx_type_t *type = shape.type;
  EXPECT_EQ(type->t_type, DT_STRUCT);
  EXPECT_STREQ(type->evx_t_name, shape.name);
  EXPECT_EQ(type->t_id, -1);
  EXPECT_EQ(type->t_dynamic, B_FALSE);
  // The size and the table pointer are asserted rather than expected because the loop indexes
  // t_fields up to shape.fields.size(). Going on after a mismatch could read past the table or
  // through null.
  ASSERT_EQ(type->t_size, shape.fields.size());
  ASSERT_NE(type->t_aux.t_fields, nullptr);
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    SCOPED_TRACE("field " + std::to_string(i));
    const evx_structfield_t &entry = type->t_aux.t_fields[i];
    EXPECT_STREQ(entry.sf_name, shape.fields[i].wire);
    EXPECT_EQ(entry.sf_type, shape.fields[i].type);
    EXPECT_EQ(entry.sf_nullable, shape.fields[i].nullable ? B_TRUE : B_FALSE);
  }
}

// The lambda runs in place and returns addresses of the elements of all_records(), which therefore
// must refer to storage that lives on after the loop. The record name becomes the test name, so
// GoogleTest needs it to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllRecords, StructDescriptor, ::testing::ValuesIn([] {
                           std::vector<const RecordShape *> shapes;
                           for (const RecordShape &shape : all_records()) shapes.push_back(&shape);
                           return shapes;
                         }()),
                         [](const auto &case_info) { return std::string(case_info.param->name); });

// The parameterised suite checks just what all_records() lists, so a record dropped from the list
// would silently take its test case with it. These totals turn such a loss into a failure; adding
// a record means raising 17, and 11 too if it has an array type.
TEST(Descriptors, SeventeenRecordsElevenOfThemInArrays) {
  int records = 0;
  int arrays = 0;
  for (const RecordShape &shape : all_records()) {
    ++records;
    arrays += shape.array_type != nullptr ? 1 : 0;
  }
  EXPECT_EQ(records, 17);
  EXPECT_EQ(arrays, 11);
}

// ---------------------------------------------------------------------------
// Interfaces
// ---------------------------------------------------------------------------

struct Arg {
  const char *name;
  evx_type_t *type;
  bool nullable;
};
// Expected form of one method. The arguments are listed in call order, since they are compared
// slot by slot.
struct MethodShape {
  const char *name;
  std::vector<Arg> args;
  // Null when the method returns nothing. In that case nullable has to be true, a rule the Methods
  // test also checks on the descriptor itself.
  evx_type_t *result;
  bool nullable;
};
struct AttributeShape {
  const char *name;
  evx_type_t *type;
  // Null when reading the attribute declares no error type; otherwise kError.
  evx_type_t *read_error;
};

evx_type_t *const kError = &t__client_QorError;

// The order is part of the expectation, and these eight entries also form the tail of the Service
// and Instance lists. Adding one here means changing the loop bound 8 in the test of inherited
// entries as well.
const std::vector<AttributeShape> kEntityAttributes = {
    {"fmri", &evx_t_string, nullptr},
    {"scope", &evx_t_string, nullptr},
    {"service", &evx_t_string, nullptr},
    {"dependencies", &t_array__client_Dependency, kError},
    {"manpages", &t_array__client_Manpage, kError},
    {"doclinks", &t_array__client_Doclink, kError},
    {"pgs", &t_array__client_PropertyGroup, kError},
    {"decorations", &t_array__client_Decoration, kError},
};
const std::vector<AttributeShape> kServiceOwnAttributes = {
    {"instances", &evx_t_array_string, kError}};
// These six entries come before the inherited ones, which is why Entity's first attribute is
// expected at index 6 of the Instance table.
const std::vector<AttributeShape> kInstanceOwnAttributes = {
    {"instance", &evx_t_string, nullptr},
    {"restarter", &evx_t_string, kError},
    {"enabled", &evx_t_boolean, kError},
    {"state", &t__client_QORState, kError},
    {"ex_state", &t__client_ExtendedState, kError},
    {"snapshots", &evx_t_array_string, kError},
};
const std::vector<AttributeShape> kMasterAttributes = {
    {"services", &t_array__client_StructService, kError},
    {"instances", &t_array__client_StructInstance, kError},
};

// Seventeen methods, shared by Entity, Service and Instance. A nullable result does not imply that
// there is none: getCommonName and getDescription return a string that may be null, while delete
// has no result type at all. The one argument here that may be null is pg_names of readProperties.
const std::vector<MethodShape> kEntityMethods = {
    {"delete", {}, nullptr, true},
    {"deleteCust", {}, nullptr, true},
    {"createPG",
     {{"pg_name", &evx_t_string, false},
      {"pg_type", &evx_t_string, false},
      {"pg_flags", &evx_t_uinteger, false}},
     nullptr,
     true},
    {"deletePG", {{"pg_name", &evx_t_string, false}}, nullptr, true},
    {"readPGDecorations", {{"pg_name", &evx_t_string, false}}, &t_array__client_Decoration, false},
    {"deletePGCust", {{"pg_name", &evx_t_string, false}}, nullptr, true},
    {"readProperties", {{"pg_names", &evx_t_array_string, true}}, &t_array__client_Property, false},
    {"writeProperties", {{"props", &t_array__client_PropChange, false}}, nullptr, true},
    {"readProperty", {{"prop_name", &evx_t_string, false}}, &t__client_Property, false},
    {"writeProperty",
     {{"prop_name", &evx_t_string, false},
      {"prop_type", &t__client_PropertyType, false},
      {"values", &evx_t_array_string, false}},
     nullptr,
     true},
    {"deleteProperty", {{"prop_name", &evx_t_string, false}}, nullptr, true},
    {"readPropertyDecorations",
     {{"prop_name", &evx_t_string, false}},
     &t_array__client_Decoration,
     false},
    {"deletePropertyCust", {{"prop_name", &evx_t_string, false}}, nullptr, true},
    {"getCommonName", {{"locale", &evx_t_string, false}}, &evx_t_string, true},
    {"getDescription", {{"locale", &evx_t_string, false}}, &evx_t_string, true},
    {"getPGTemplates", {{"locale", &evx_t_string, false}}, &t_array__client_PGTemplate, false},
    {"getPropTemplates",
     {{"pg_name", &evx_t_string, false},
      {"pg_type", &evx_t_string, false},
      {"locale", &evx_t_string, false}},
     &t_array__client_PropTemplate,
     false},
};
// Ten methods that precede the inherited seventeen in the Instance table. The snapshot name may be
// null in all three snapshot readers, but the property name of readSnapshotProperty may not.
const std::vector<MethodShape> kInstanceOwnMethods = {
    {"readSnapshotPGs",
     {{"snap_name", &evx_t_string, true}},
     &t_array__client_PropertyGroup,
     false},
    {"readSnapshotProperties",
     {{"pg_names", &evx_t_array_string, true}, {"snap_name", &evx_t_string, true}},
     &t_array__client_Property,
     false},
    {"readSnapshotProperty",
     {{"prop_name", &evx_t_string, false}, {"snap_name", &evx_t_string, true}},
     &t__client_Property,
     false},
    {"clear", {}, nullptr, true},
    {"restart", {}, nullptr, true},
    {"refresh", {}, nullptr, true},
    {"maintain",
     {{"immediate", &evx_t_boolean, false}, {"temporary", &evx_t_boolean, false}},
     nullptr,
     true},
    {"enable", {{"temporary", &evx_t_boolean, false}}, nullptr, true},
    {"disable", {{"temporary", &evx_t_boolean, false}}, nullptr, true},
    {"getLogInfo", {{"max_size", &evx_t_integer, false}}, &t__client_LogInfo, false},
};

// Puts an interface's own entries first and the inherited ones after them, the order the
// descriptor tables use. For Instance this gives 6 + 8 = 14 attributes and 10 + 17 = 27 methods.
template <class T>
std::vector<T> concat(const std::vector<T> &own, const std::vector<T> &inherited) {
  std::vector<T> all = own;
  all.insert(all.end(), inherited.begin(), inherited.end());
  return all;
}

struct InterfaceShape {
  const char *name;
  evx_object_t *descriptor;
  std::vector<AttributeShape> attributes;
  std::vector<MethodShape> methods;
  std::vector<evx_object_t *> parents;
  // Compared in order, so Instance has to list instance, service and type in exactly that
  // sequence.
  std::vector<const char *> name_keys;
  // Just the number of events; their names and types are checked in the MasterEvents test.
  size_t events;
};

// The list is a function-local static, built on the first call and kept until the program ends.
// The Interface suite stores pointers to its elements, so returning the vector by value would
// leave them dangling. Service passes kEntityMethods unchanged because it has no methods of its
// own.
const std::vector<InterfaceShape> &all_interfaces() {
  static const std::vector<InterfaceShape> interfaces = {
      {"Entity", &client_interface_Entity, kEntityAttributes, kEntityMethods, {}, {"type"}, 0},
      {"Service",
       &client_interface_Service,
       concat(kServiceOwnAttributes, kEntityAttributes),
       kEntityMethods,
       {&client_interface_Entity},
       {"service", "type"},
       0},
      {"Instance",
       &client_interface_Instance,
       concat(kInstanceOwnAttributes, kEntityAttributes),
       concat(kInstanceOwnMethods, kEntityMethods),
       {&client_interface_Entity},
       {"instance", "service", "type"},
       0},
      {"Master", &client_interface_Master, kMasterAttributes, {}, {}, {"type"}, 3},
  };
  return interfaces;
}

// Pairs the two sides of each comparison: shape() is the expectation written above, object() the
// descriptor under test.
class Interface : public ::testing::TestWithParam<const InterfaceShape *> {
 protected:
  const InterfaceShape &shape() const { return *GetParam(); }
  const evx_object_t &object() const { return *GetParam()->descriptor; }
};

TEST_P(Interface, HeaderVersionsAndNames) {
  EXPECT_STREQ(object().ao_aname, QOR_NAMESPACE);
  EXPECT_STREQ(object().ao_ifname, shape().name);
  EXPECT_EQ(object().ao_versions[0].av_major, 1);
  EXPECT_EQ(object().ao_versions[0].av_minor, 0);
  EXPECT_EQ(object().ao_versions[1].av_major, 0);
  EXPECT_EQ(object().ao_versions[1].av_minor, 0);
  EXPECT_EQ(object().ao_name_keys_ord, nullptr);
  EXPECT_EQ(object().ao_collection_name, nullptr);
  // The count is asserted first because the loop below indexes ao_name_keys by the expected size.
  ASSERT_EQ(object().ao_nname_keys, static_cast<int>(shape().name_keys.size()));
  for (size_t i = 0; i < shape().name_keys.size(); ++i) {
    EXPECT_STREQ(object().ao_name_keys[i], shape().name_keys[i]);
  }
}

TEST_P(Interface, Parents) {
  ASSERT_EQ(object().ao_nparents, static_cast<int>(shape().parents.size()));
  // An interface without parents must have a null table, not a pointer to an empty one. Entity and
  // Master take this branch.
  if (shape().parents.empty()) {
    EXPECT_EQ(object().ao_parents, nullptr);
  }
  for (size_t i = 0; i < shape().parents.size(); ++i) {
    // Compares addresses, so the parent has to be the Entity descriptor object itself.
    EXPECT_EQ(object().ao_parents[i], shape().parents[i]);
  }
}

// What varies between attributes is name, type and read error. The remaining fields are the same
// for all of them: private, readable, not writeable, with no write error and nothing nullable.
TEST_P(Interface, Attributes) {
  ASSERT_EQ(object().ao_nattributes, static_cast<int>(shape().attributes.size()));
  for (size_t i = 0; i < shape().attributes.size(); ++i) {
    const AttributeShape &expected = shape().attributes[i];
    SCOPED_TRACE(expected.name);
    // The table holds pointers, so each slot is checked for null before its fields are read.
    const evx_attribute_t *a = object().ao_attributes[i];
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->aa_name, expected.name);
    EXPECT_EQ(a->aa_stability, S_PRIVATE);
    EXPECT_EQ(a->aa_type, expected.type);
    EXPECT_EQ(a->aa_read_error, expected.read_error);
    EXPECT_EQ(a->aa_write_error, nullptr);
    EXPECT_EQ(a->aa_nullable, B_FALSE);
    EXPECT_EQ(a->aa_re_nullable, B_FALSE);
    EXPECT_EQ(a->aa_we_nullable, B_FALSE);
    EXPECT_EQ(a->aa_readable, B_TRUE);
    EXPECT_EQ(a->aa_writeable, B_FALSE);
  }
}

TEST_P(Interface, Methods) {
  ASSERT_EQ(object().ao_nmethods, static_cast<int>(shape().methods.size()));
  if (shape().methods.empty()) {
    EXPECT_EQ(object().ao_methods, nullptr);
  }
  for (size_t i = 0; i < shape().methods.size(); ++i) {
    const MethodShape &expected = shape().methods[i];
    SCOPED_TRACE(expected.name);
    const evx_method_t *m = object().ao_methods[i];
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->am_name, expected.name);
    EXPECT_EQ(m->am_stability, S_PRIVATE);
    EXPECT_EQ(m->am_result, expected.result);
    EXPECT_EQ(m->am_nullable, expected.nullable ? B_TRUE : B_FALSE);
    // Tests the descriptor against itself, independently of the expected table, so a wrong entry
    // copied into both places is still caught.
    if (m->am_result == nullptr) {
      EXPECT_EQ(m->am_nullable, B_TRUE) << "a method without result is marked nullable";
    }
    EXPECT_EQ(m->am_error, &t__client_QorError);
    EXPECT_EQ(m->am_error_nullable, B_FALSE);
    // The argument loop relies on this count. A failure here ends the test for the whole
    // interface, so later methods are not compared.
    ASSERT_EQ(m->am_nargs, static_cast<int>(expected.args.size()));
    // A method without arguments has a null argument table; the loop below then runs zero times
    // and never touches it.
    if (expected.args.empty()) {
      EXPECT_EQ(m->am_args, nullptr);
    }
    for (size_t j = 0; j < expected.args.size(); ++j) {
      EXPECT_STREQ(m->am_args[j].ap_name, expected.args[j].name);
      EXPECT_EQ(m->am_args[j].ap_type, expected.args[j].type) << expected.args[j].name;
      EXPECT_EQ(m->am_args[j].ap_nullable, expected.args[j].nullable ? B_TRUE : B_FALSE)
          << expected.args[j].name;
    }
  }
}

TEST_P(Interface, Events) {
  ASSERT_EQ(object().ao_nevents, static_cast<int>(shape().events));
  if (shape().events == 0) {
    EXPECT_EQ(object().ao_events, nullptr);
  }
}

// Taking addresses is valid because all_interfaces() returns a reference to its static vector, not
// a temporary.
INSTANTIATE_TEST_SUITE_P(AllInterfaces, Interface, ::testing::ValuesIn([] {
                           std::vector<const InterfaceShape *> shapes;
                           for (const InterfaceShape &shape : all_interfaces())
                             shapes.push_back(&shape);
                           return shapes;
                         }()),
                         [](const auto &case_info) { return std::string(case_info.param->name); });

// Inherited entries are the very objects of Entity, not copies.
TEST(Interfaces, InheritedEntriesAreEntitysOwnDescriptorObjects) {
  // The offsets are the numbers of own attributes: one for Service, six for Instance. For i = 7,
  // Entity's last attribute is expected at index 8 of Service and index 13 of Instance.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(interface_Service_attributes[1 + i], interface_Entity_attributes[i]) << i;
    EXPECT_EQ(interface_Instance_attributes[6 + i], interface_Entity_attributes[i]) << i;
  }
  // Service has no own methods, so its indexes match Entity's. Instance is shifted by its ten: for
  // i = 16, Entity's last method is expected at index 26.
  for (int i = 0; i < 17; ++i) {
    EXPECT_EQ(interface_Service_methods[i], interface_Entity_methods[i]) << i;
    EXPECT_EQ(interface_Instance_methods[10 + i], interface_Entity_methods[i]) << i;
  }
  // Ties the extern tables to the descriptors, so that the identities checked above apply to
  // tables the interfaces really point to.
  EXPECT_EQ(client_interface_Service.ao_attributes, interface_Service_attributes);
  EXPECT_EQ(client_interface_Instance.ao_methods, interface_Instance_methods);
  EXPECT_EQ(client_interface_Entity.ao_attributes, interface_Entity_attributes);
  EXPECT_EQ(client_interface_Entity.ao_methods, interface_Entity_methods);
}

TEST(Interfaces, MasterEvents) {
  const evx_event_t *events = client_interface_Master.ao_events;
  ASSERT_NE(events, nullptr);
  const struct {
    const char *name;
    evx_type_t *type;
  } expected[] = {{"statechange", &t__client_StateChange},
                  {"additions", &t__client_Addition},
                  {"removals", &t__client_Removal}};
  // The bound 3 matches the count that the Events test asserts for Master. Events are stored as an
  // array of structures, not of pointers, so there is no null check per entry.
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(events[i].ae_name, expected[i].name);
    EXPECT_EQ(events[i].ae_stability, S_PRIVATE);
    EXPECT_EQ(events[i].ae_type, expected[i].type);
  }
}

}  // namespace
}  // namespace marshal_test
