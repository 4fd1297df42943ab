// The module's descriptor tables. Everything here is constant-initialised
// (constinit): the tables are complete when the library is loaded and no code
// builds, fills or modifies them. They point only to each other, to string
// constants and to the data library's built-in descriptors.
#include "frame/schema.h"

#include <array>
#include <iterator>

#include "frame/member_schema.h"
#include "frame/record_schema.h"

// std::size accepts a real array and rejects a pointer at compile time, so a count cannot go wrong
// unnoticed. An array cannot have zero elements, which is why absent lists further down are
// written as 0 and nullptr instead of being counted.
#define QOR_COUNT(array) static_cast<int>(std::size(array))

// ---------------------------------------------------------------------------
// Enumerations: one singleton per member carrying its ordinal, the member
// table pairing wire name, native constant and singleton, the descriptor.
// ---------------------------------------------------------------------------

// clang-format off
// Members in ordinal order: enumeration, constant prefix, ordinal, wire name.
#define QOR_MEMBERS_QORState(X) \
  X(QORState, SQORS, 0, NONE) \
  X(QORState, SQORS, 1, UNINIT) \
  X(QORState, SQORS, 2, MAINT) \
  X(QORState, SQORS, 3, OFFLINE) \
  X(QORState, SQORS, 4, DISABLED) \
  X(QORState, SQORS, 5, ONLINE) \
  X(QORState, SQORS, 6, DEGRADED) \
  X(QORState, SQORS, 7, LEGACY)

// Keep the rows in ordinal order without gaps. evx_to_enum uses the ordinal as an index first:
// PROPERTY carries 3 and row 3 points to its singleton, so the first try succeeds. A misplaced row
// would still be found, but by the linear search.
#define QOR_MEMBERS_ErrorTarget(X) \
  X(ErrorTarget, SET, 0, NONE) \
  X(ErrorTarget, SET, 1, SNAPSHOT) \
  X(ErrorTarget, SET, 2, PROPERTYGROUP) \
  X(ErrorTarget, SET, 3, PROPERTY) \
  X(ErrorTarget, SET, 4, VALUE)

// The ordinal and the native value are separate numbers. For NOTFOUND, 3 goes into the singleton
// and SEC_NOTFOUND into the member table, so the two need not be equal.
#define QOR_MEMBERS_ErrorCode(X) \
  X(ErrorCode, SEC, 0, INTERNAL) \
  X(ErrorCode, SEC, 1, DENIED) \
  X(ErrorCode, SEC, 2, READONLY) \
  X(ErrorCode, SEC, 3, NOTFOUND) \
  X(ErrorCode, SEC, 4, EXISTS) \
  X(ErrorCode, SEC, 5, BADVALUE) \
  X(ErrorCode, SEC, 6, BADSTATE) \
  X(ErrorCode, SEC, 7, INVALID)

// A new row is enough to extend the singletons, the member table and its size, provided the native
// constant exists. READONLY is also a member of ErrorCode; the two do not clash because the
// enumeration's name is part of the singleton's name.
#define QOR_MEMBERS_PropertyVisibility(X) \
  X(PropertyVisibility, SPV, 0, HIDDEN) \
  X(PropertyVisibility, SPV, 1, READONLY) \
  X(PropertyVisibility, SPV, 2, READWRITE)

// The names are used only as operands of # and ##, so they reach the table as spelled here even if
// a header defines a macro of the same name. Ordinals run from 0 to 14 and the size is 15, so
// NET_ADDRESS passes the bound in evx_to_enum as 14 < 15.
#define QOR_MEMBERS_PropertyType(X) \
  X(PropertyType, SPT, 0, UNKNOWN) \
  X(PropertyType, SPT, 1, BOOLEAN) \
  X(PropertyType, SPT, 2, COUNT) \
  X(PropertyType, SPT, 3, INTEGER) \
  X(PropertyType, SPT, 4, TIME) \
  X(PropertyType, SPT, 5, ASTRING) \
  X(PropertyType, SPT, 6, OPAQUE) \
  X(PropertyType, SPT, 7, USTRING) \
  X(PropertyType, SPT, 8, URI) \
  X(PropertyType, SPT, 9, FMRI) \
  X(PropertyType, SPT, 10, HOST) \
  X(PropertyType, SPT, 11, HOSTNAME) \
  X(PropertyType, SPT, 12, NET_ADDRESS_V4) \
  X(PropertyType, SPT, 13, NET_ADDRESS_V6) \
  X(PropertyType, SPT, 14, NET_ADDRESS)

// NONE comes last here, with ordinal 3, while in QORState and ErrorTarget it is 0. Ordinal 0 is
// ERROR, so a zero must not be read as NONE.
#define QOR_MEMBERS_DepRestart(X) \
  X(DepRestart, SDR, 0, ERROR) \
  X(DepRestart, SDR, 1, RESTART) \
  X(DepRestart, SDR, 2, REFRESH) \
  X(DepRestart, SDR, 3, NONE)

// Traced for REQUIRE_ANY: the row gives the singleton e__client_DepGrouping_REQUIRE_ANY holding 1,
// and the table entry {"REQUIRE_ANY", SDG_REQUIRE_ANY, &e__client_DepGrouping_REQUIRE_ANY}.
#define QOR_MEMBERS_DepGrouping(X) \
  X(DepGrouping, SDG, 0, REQUIRE_ALL) \
  X(DepGrouping, SDG, 1, REQUIRE_ANY) \
  X(DepGrouping, SDG, 2, EXCLUDE_ALL) \
  X(DepGrouping, SDG, 3, OPTIONAL_ALL)

// A member must have just this one object, since evx_to_enum compares addresses and refuses a copy
// with the same ordinal. The descriptor it points to is defined later; the extern declaration in
// schema.h makes its address available as a constant.
#define QOR_SINGLETON(E, PREFIX, ORDINAL, NAME) \
  constinit evx_data_t e__client_##E##_##NAME = \
      {.d_type = &t__client_##E, .d_data = {.integer = ORDINAL}};

// The ordinal is not stored in the entry, so the order of the list alone ties position to number.
// The trailing comma lets entries follow one another in the initialiser. If two rows had equal
// native values, enum_to_evx would return the singleton of the first.
#define QOR_MEMBER_ENTRY(E, PREFIX, ORDINAL, NAME) \
  evx_enumval_t{#NAME, PREFIX##_##NAME, &e__client_##E##_##NAME},

// The list is expanded twice, singletons first, because the table takes their addresses and no
// header declares them. The size is the number of rows, 8 for QORState, and the searches in
// enums.h stop there.
#define QOR_DEFINE_ENUM(E) \
  QOR_MEMBERS_##E(QOR_SINGLETON) \
  constinit evx_enumval_t t_values__##E[] = {QOR_MEMBERS_##E(QOR_MEMBER_ENTRY)}; \
  constinit evx_type_t t__client_##E = { \
      DT_ENUM, #E, -1, static_cast<unsigned>(std::size(t_values__##E)), \
      {.t_enum = t_values__##E}, B_FALSE};
// clang-format on

QOR_ENUMS(QOR_DEFINE_ENUM)

// ---------------------------------------------------------------------------
// Structures: field tables derived from the record field lists; arrays.
// ---------------------------------------------------------------------------

// clang-format off
#define QOR_DEFINE_STRUCT(T) \
  constinit auto t_fields__##T = qor::marshal::field_table<qor_##T##_t>(); \
  constinit evx_type_t t__client_##T = { \
      DT_STRUCT, #T, -1, \
      static_cast<unsigned>(t_fields__##T.size()), {.t_fields = t_fields__##T.data()}, B_FALSE};

#define QOR_DEFINE_ARRAY(T) \
  constinit evx_type_t t_array__client_##T = { \
      DT_ARRAY, #T "_array", -1, 0, {.t_array = &t__client_##T}, B_FALSE};
// clang-format on

QOR_RECORDS(QOR_DEFINE_STRUCT)
QOR_RECORD_ARRAYS(QOR_DEFINE_ARRAY)

// ---------------------------------------------------------------------------
// Attributes: all read-only, never absent.
// ---------------------------------------------------------------------------

namespace {

// Kind is deduced from the attribute's statement, so the type descriptor cannot be chosen apart
// from it. The result initialises a constinit object, so Kind::type() must be usable in a constant
// expression or the build fails.
template <class Kind>
constexpr evx_attribute_t attribute_descriptor(const qor::marshal::Attribute<Kind> &attribute) {
  // The name, type and read error vary; the other values are fixed for the attributes of all four
  // interfaces. The null write error and the B_FALSE in aa_writeable belong together, so a
  // writeable attribute would need both changed. Designated initialisers must follow the
  // declaration order of the struct.
  return {.aa_name = attribute.name,
          .aa_stability = S_PRIVATE,
          .aa_type = Kind::type(),
          .aa_read_error = attribute.read_error ? &t__client_QorError : nullptr,
          .aa_write_error = nullptr,
          .aa_nullable = B_FALSE,
          .aa_re_nullable = B_FALSE,
          .aa_we_nullable = B_FALSE,
          .aa_readable = B_TRUE,
          .aa_writeable = B_FALSE};
}

}  // namespace

// clang-format off
#define QOR_ATTRIBUTE(I, NAME) \
  constinit evx_attribute_t interface_##I##_attribute_##NAME = \
      attribute_descriptor(qor::frame::members::I##_##NAME);

#define QOR_ATTRIBUTE_POINTER(I, NAME) &interface_##I##_attribute_##NAME,
// clang-format on

QOR_ENTITY_ATTRIBUTES(QOR_ATTRIBUTE)
QOR_SERVICE_ATTRIBUTES(QOR_ATTRIBUTE)
QOR_INSTANCE_ATTRIBUTES(QOR_ATTRIBUTE)
QOR_MASTER_ATTRIBUTES(QOR_ATTRIBUTE)

// ---------------------------------------------------------------------------
// Methods: the argument array and the descriptor of each, derived from its
// statement (member_schema.h). A method without result is marked as having a
// nullable one.
// ---------------------------------------------------------------------------

namespace {

// The descriptor keeps the address of params, so the array must have static storage; the non-const
// reference also keeps a temporary from binding. N is deduced from the array, so am_nargs cannot
// disagree with its length. QOR_METHOD defines the array just before the descriptor for this
// reason.
template <class Result, class... Kinds, std::size_t N>
constexpr evx_method_t method_descriptor(const qor::marshal::Method<Result, Kinds...> &method,
                                         std::array<evx_parameter_t, N> &params) {
  using Returns = qor::marshal::ResultTraits<Result>;
  // With no parameters, am_nargs is 0 and am_args is null; data() is not called, as its result is
  // unspecified for an empty std::array. With two, am_nargs is 2 and am_args points to the first.
  // The error type is QorError whatever the method returns.
  return {.am_name = method.name,
          .am_stability = S_PRIVATE,
          .am_nargs = static_cast<int>(N),
          .am_result = Returns::type(),
          .am_error = &t__client_QorError,
          .am_nullable = Returns::nullable ? B_TRUE : B_FALSE,
          .am_error_nullable = B_FALSE,
          .am_args = N > 0 ? params.data() : nullptr};
}

}  // namespace

// clang-format off
#define QOR_METHOD(I, NAME) \
  constinit auto interface_##I##_params_##NAME = \
      qor::marshal::parameter_table(qor::frame::members::I##_##NAME); \
  constinit evx_method_t interface_##I##_method_##NAME = \
      method_descriptor(qor::frame::members::I##_##NAME, interface_##I##_params_##NAME);

// This only takes addresses, so Entity's list can be expanded again for Service and Instance.
// QOR_METHOD defines objects and may be expanded once for each method; a second time would be a
// redefinition.
#define QOR_METHOD_POINTER(I, NAME) &interface_##I##_method_##NAME,
// clang-format on

QOR_ENTITY_METHODS(QOR_METHOD)
QOR_INSTANCE_METHODS(QOR_METHOD)

// ---------------------------------------------------------------------------
// Interface vectors: a derived interface lists its own members first, then
// its parent's, as pointers to the very same descriptor objects.
// ---------------------------------------------------------------------------

constinit evx_attribute_t *interface_Entity_attributes[] = {
    QOR_ENTITY_ATTRIBUTES(QOR_ATTRIBUTE_POINTER)};
// A method added to QOR_ENTITY_METHODS also appears in the vectors of Service and Instance, which
// expand the same list.
constinit evx_method_t *interface_Entity_methods[] = {QOR_ENTITY_METHODS(QOR_METHOD_POINTER)};
constinit const char *interface_Entity_name_keys[] = {"type"};

// Inherited members are written out here; the parent link below does not add them. If the parent
// changes, this vector, the method vector and the parent vector must change together.
constinit evx_attribute_t *interface_Service_attributes[] = {
    QOR_SERVICE_ATTRIBUTES(QOR_ATTRIBUTE_POINTER) QOR_ENTITY_ATTRIBUTES(QOR_ATTRIBUTE_POINTER)};
// Service has no methods of its own, so its vector holds the same pointers, in the same order, as
// Entity's.
constinit evx_method_t *interface_Service_methods[] = {QOR_ENTITY_METHODS(QOR_METHOD_POINTER)};
// Entity's descriptor is defined further down. Its extern declaration in schema.h is enough to
// take the address here.
constinit evx_object_t *interface_Service_parents[] = {&client_interface_Entity};
constinit const char *interface_Service_name_keys[] = {"service", "type"};

constinit evx_attribute_t *interface_Instance_attributes[] = {
    QOR_INSTANCE_ATTRIBUTES(QOR_ATTRIBUTE_POINTER) QOR_ENTITY_ATTRIBUTES(QOR_ATTRIBUTE_POINTER)};
// Instance's own methods take the first positions, so with n of them Entity's first method sits at
// index n here but at 0 in Entity's vector. A position is valid for one interface only.
constinit evx_method_t *interface_Instance_methods[] = {QOR_INSTANCE_METHODS(QOR_METHOD_POINTER)
                                                            QOR_ENTITY_METHODS(QOR_METHOD_POINTER)};
constinit evx_object_t *interface_Instance_parents[] = {&client_interface_Entity};
// "service" is listed although the only parent is Entity: the keys are spelled out by hand, not
// derived from the parents. They run from the most specific to "type".
constinit const char *interface_Instance_name_keys[] = {"instance", "service", "type"};

// Master has no parent, so none of Entity's attributes appear here and no method vector is defined
// for it.
constinit evx_attribute_t *interface_Master_attributes[] = {
    QOR_MASTER_ATTRIBUTES(QOR_ATTRIBUTE_POINTER)};
// A new event needs its payload record in QOR_RECORDS, which declares and defines the descriptor.
// The event count in Master's descriptor follows from this array.
constinit evx_event_t interface_Master_events[] = {
    {"statechange", S_PRIVATE, &t__client_StateChange},
    {"additions", S_PRIVATE, &t__client_Addition},
    {"removals", S_PRIVATE, &t__client_Removal},
};
constinit const char *interface_Master_name_keys[] = {"type"};

// ---------------------------------------------------------------------------
// Interface descriptors: version 1.0, then 0.0.
// ---------------------------------------------------------------------------

// clang-format off
#define QOR_VERSIONS {{1, 0}, {0, 0}}
// clang-format on

constinit evx_object_t client_interface_Entity = {QOR_NAMESPACE,
                                                  "Entity",
                                                  QOR_VERSIONS,
                                                  QOR_COUNT(interface_Entity_attributes),
                                                  QOR_COUNT(interface_Entity_methods),
                                                  0,
                                                  0,
                                                  QOR_COUNT(interface_Entity_name_keys),
                                                  interface_Entity_attributes,
                                                  interface_Entity_methods,
                                                  nullptr,
                                                  nullptr,
                                                  interface_Entity_name_keys,
                                                  nullptr,
                                                  nullptr};

// The initialiser is positional: five counts, then five pointers in the same order, namely
// attributes, methods, events, parents and name keys. Swapping two counts would still compile.
// Service has no events, so the third count is 0 and the third pointer is null.
constinit evx_object_t client_interface_Service = {QOR_NAMESPACE,
                                                   "Service",
                                                   QOR_VERSIONS,
                                                   QOR_COUNT(interface_Service_attributes),
                                                   QOR_COUNT(interface_Service_methods),
                                                   0,
                                                   QOR_COUNT(interface_Service_parents),
                                                   QOR_COUNT(interface_Service_name_keys),
                                                   interface_Service_attributes,
                                                   interface_Service_methods,
                                                   nullptr,
                                                   interface_Service_parents,
                                                   interface_Service_name_keys,
                                                   nullptr,
                                                   nullptr};

// constinit rejects an initialiser that would have to run at load time. qor_init can therefore
// register this descriptor from a constructor without depending on the order of initialisation
// between source files.
constinit evx_object_t client_interface_Instance = {QOR_NAMESPACE,
                                                    "Instance",
                                                    QOR_VERSIONS,
                                                    QOR_COUNT(interface_Instance_attributes),
                                                    QOR_COUNT(interface_Instance_methods),
                                                    0,
                                                    QOR_COUNT(interface_Instance_parents),
                                                    QOR_COUNT(interface_Instance_name_keys),
                                                    interface_Instance_attributes,
                                                    interface_Instance_methods,
                                                    nullptr,
                                                    interface_Instance_parents,
                                                    interface_Instance_name_keys,
                                                    nullptr,
                                                    nullptr};

// The counts after the attributes read 0 methods, 3 events, 0 parents and 1 key, and the pointers
// match them. The exported version functions read the first pair of Entity alone, giving 1 and 0;
// their answer holds for Master because all four descriptors share QOR_VERSIONS.
constinit evx_object_t client_interface_Master = {QOR_NAMESPACE,
                                                  "Master",
                                                  QOR_VERSIONS,
                                                  QOR_COUNT(interface_Master_attributes),
                                                  0,
                                                  QOR_COUNT(interface_Master_events),
                                                  0,
                                                  QOR_COUNT(interface_Master_name_keys),
                                                  interface_Master_attributes,
                                                  nullptr,
                                                  interface_Master_events,
                                                  nullptr,
                                                  interface_Master_name_keys,
                                                  nullptr,
                                                  nullptr};
