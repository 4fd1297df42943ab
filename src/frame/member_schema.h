// Every attribute and method of the module, stated once: an attribute's name,
// value kind and whether it has a read error; a method's name, its
// parameters in descriptor order with their kinds and nullability, its result
// kind. The descriptors (schema.cpp) and the stubs (stubs/) are both derived
// from these statements. Statements are named <Interface>_<member>.
#pragma once

#include "frame/record_schema.h"
#include "marshal/method.h"
#include "qor_client.h"

namespace qor::frame::members {

using marshal::arg;
using marshal::attribute;
using marshal::attribute_without_read_error;
using marshal::method;
using marshal::Nullable;
using marshal::nullable_arg;
using marshal::Record;
using marshal::RecordArray;
using marshal::Scalar;
using marshal::Text;
using marshal::TextVector;

// clang-format off
inline constexpr auto Entity_fmri = attribute_without_read_error<Text>("fmri");
// Attributes declared without a read error differ in their statement from the others, so switching
// between the two forms changes what the descriptors and stubs derive from it.
inline constexpr auto Entity_scope = attribute_without_read_error<Text>("scope");
inline constexpr auto Entity_service = attribute_without_read_error<Text>("service");
// The template argument names the C struct of one element, and RecordArray makes the attribute a
// sequence of them.
inline constexpr auto Entity_dependencies = attribute<RecordArray<qor_Dependency_t>>("dependencies");
inline constexpr auto Entity_manpages = attribute<RecordArray<qor_Manpage_t>>("manpages");
inline constexpr auto Entity_doclinks = attribute<RecordArray<qor_Doclink_t>>("doclinks");
inline constexpr auto Entity_pgs = attribute<RecordArray<qor_PropertyGroup_t>>("pgs");
inline constexpr auto Entity_decorations = attribute<RecordArray<qor_Decoration_t>>("decorations");

// Master has an attribute with the same wire name but a different kind: text here, records there.
// The interface prefix keeps the two constants apart.
inline constexpr auto Service_instances = attribute<TextVector>("instances");

inline constexpr auto Instance_instance = attribute_without_read_error<Text>("instance");
inline constexpr auto Instance_restarter = attribute<Text>("restarter");
// A plain C type is wrapped in Scalar, whereas an enumeration such as QORState below stands as its
// own kind.
inline constexpr auto Instance_enabled = attribute<Scalar<boolean_t>>("enabled");
inline constexpr auto Instance_state = attribute<QORState>("state");
inline constexpr auto Instance_ex_state = attribute<Record<qor_ExtendedState_t>>("ex_state");
inline constexpr auto Instance_snapshots = attribute<TextVector>("snapshots");

inline constexpr auto Master_services = attribute<RecordArray<qor_StructService_t>>("services");
inline constexpr auto Master_instances = attribute<RecordArray<qor_StructInstance_t>>("instances");

// The prefix also makes this a legal identifier, as "delete" alone is a C++ keyword. A macro that
// receives the member must paste it or turn it into a string, not use it as a bare name. With no
// template argument, the statement names no result kind.
inline constexpr auto Entity_delete = method("delete");
inline constexpr auto Entity_deleteCust = method("deleteCust");
// Parameters stand in descriptor order. The first two are both Text, so swapping them would still
// fit their kinds while changing which value each position carries.
inline constexpr auto Entity_createPG = method(
    "createPG", arg<Text>("pg_name"), arg<Text>("pg_type"), arg<Scalar<unsigned>>("pg_flags"));
inline constexpr auto Entity_deletePG = method("deletePG", arg<Text>("pg_name"));
// The template argument is the result kind; the parameters follow the method name.
inline constexpr auto Entity_readPGDecorations = method<RecordArray<qor_Decoration_t>>(
    "readPGDecorations", arg<Text>("pg_name"));
inline constexpr auto Entity_deletePGCust = method("deletePGCust", arg<Text>("pg_name"));
// nullable_arg lets the caller pass null for the list, which a plain arg does not declare.
inline constexpr auto Entity_readProperties = method<RecordArray<qor_Property_t>>(
    "readProperties", nullable_arg<TextVector>("pg_names"));
inline constexpr auto Entity_writeProperties = method(
    "writeProperties", arg<RecordArray<qor_PropChange_t>>("props"));
inline constexpr auto Entity_readProperty = method<Record<qor_Property_t>>(
    "readProperty", arg<Text>("prop_name"));
// The values are declared as text whatever prop_type says, so the kinds in this statement do not
// tie the two together.
inline constexpr auto Entity_writeProperty = method(
    "writeProperty", arg<Text>("prop_name"), arg<PropertyType>("prop_type"),
    arg<TextVector>("values"));
inline constexpr auto Entity_deleteProperty = method("deleteProperty", arg<Text>("prop_name"));
inline constexpr auto Entity_readPropertyDecorations = method<RecordArray<qor_Decoration_t>>(
    "readPropertyDecorations", arg<Text>("prop_name"));
inline constexpr auto Entity_deletePropertyCust = method(
    "deletePropertyCust", arg<Text>("prop_name"));
// Here Nullable applies to the result, so a null text is a permitted answer and has to be told
// apart from a failed call.
inline constexpr auto Entity_getCommonName = method<Nullable<Text>>(
    "getCommonName", arg<Text>("locale"));
inline constexpr auto Entity_getDescription = method<Nullable<Text>>(
    "getDescription", arg<Text>("locale"));
inline constexpr auto Entity_getPGTemplates = method<RecordArray<qor_PGTemplate_t>>(
    "getPGTemplates", arg<Text>("locale"));
inline constexpr auto Entity_getPropTemplates = method<RecordArray<qor_PropTemplate_t>>(
    "getPropTemplates", arg<Text>("pg_name"), arg<Text>("pg_type"), arg<Text>("locale"));

inline constexpr auto Instance_readSnapshotPGs = method<RecordArray<qor_PropertyGroup_t>>(
    "readSnapshotPGs", nullable_arg<Text>("snap_name"));
// Both parameters may be null, independently of each other. In the single-property form below, the
// property name is required and only the snapshot name may be null.
inline constexpr auto Instance_readSnapshotProperties = method<RecordArray<qor_Property_t>>(
    "readSnapshotProperties", nullable_arg<TextVector>("pg_names"),
    nullable_arg<Text>("snap_name"));
inline constexpr auto Instance_readSnapshotProperty = method<Record<qor_Property_t>>(
    "readSnapshotProperty", arg<Text>("prop_name"), nullable_arg<Text>("snap_name"));
inline constexpr auto Instance_clear = method("clear");
inline constexpr auto Instance_restart = method("restart");
inline constexpr auto Instance_refresh = method("refresh");
// Two flags of the same kind stand side by side, so their order is what distinguishes them:
// immediate first, then temporary.
inline constexpr auto Instance_maintain = method(
    "maintain", arg<Scalar<boolean_t>>("immediate"), arg<Scalar<boolean_t>>("temporary"));
inline constexpr auto Instance_enable = method("enable", arg<Scalar<boolean_t>>("temporary"));
inline constexpr auto Instance_disable = method("disable", arg<Scalar<boolean_t>>("temporary"));
// The size is a signed int, unlike the unsigned pg_flags of createPG, so negative values can be
// expressed.
inline constexpr auto Instance_getLogInfo = method<Record<qor_LogInfo_t>>(
    "getLogInfo", arg<Scalar<int>>("max_size"));

// The attributes and the methods of each interface in descriptor order:
// (interface, member).
#define QOR_ENTITY_ATTRIBUTES(X) \
  X(Entity, fmri) \
  X(Entity, scope) \
  X(Entity, service) \
  X(Entity, dependencies) \
  X(Entity, manpages) \
  X(Entity, doclinks) \
  X(Entity, pgs) \
  X(Entity, decorations)

#define QOR_SERVICE_ATTRIBUTES(X) \
  X(Service, instances)

// Holds just the members declared with the Instance prefix; those declared for Entity are in their
// own list above.
#define QOR_INSTANCE_ATTRIBUTES(X) \
  X(Instance, instance) \
  X(Instance, restarter) \
  X(Instance, enabled) \
  X(Instance, state) \
  X(Instance, ex_state) \
  X(Instance, snapshots)

#define QOR_MASTER_ATTRIBUTES(X) \
  X(Master, services) \
  X(Master, instances)

// The caller supplies X, which is expanded once per entry with the interface and the member. A new
// method needs both a statement above and an entry here: without the entry, expansions of this
// list miss it, and without the statement, a pasted name such as Entity_delete would be
// undeclared.
#define QOR_ENTITY_METHODS(X) \
  X(Entity, delete) \
  X(Entity, deleteCust) \
  X(Entity, createPG) \
  X(Entity, deletePG) \
  X(Entity, readPGDecorations) \
  X(Entity, deletePGCust) \
  X(Entity, readProperties) \
  X(Entity, writeProperties) \
  X(Entity, readProperty) \
  X(Entity, writeProperty) \
  X(Entity, deleteProperty) \
  X(Entity, readPropertyDecorations) \
  X(Entity, deletePropertyCust) \
  X(Entity, getCommonName) \
  X(Entity, getDescription) \
  X(Entity, getPGTemplates) \
  X(Entity, getPropTemplates)

// Position matters because the list is in descriptor order. Counting from 0, clear is 3 and
// getLogInfo is 9; an entry inserted before clear would move it to 4 and shift all that follow.
// The last entry has no backslash, so appending another means adding one to the line before it.
#define QOR_INSTANCE_METHODS(X) \
  X(Instance, readSnapshotPGs) \
  X(Instance, readSnapshotProperties) \
  X(Instance, readSnapshotProperty) \
  X(Instance, clear) \
  X(Instance, restart) \
  X(Instance, refresh) \
  X(Instance, maintain) \
  X(Instance, enable) \
  X(Instance, disable) \
  X(Instance, getLogInfo)
// clang-format on

}  // namespace qor::frame::members
