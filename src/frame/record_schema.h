// Every record of the module, stated once: its descriptor, its array
// descriptor when it travels in arrays, and its fields in wire order. The
// descriptor field tables (schema.cpp) and the converters are both derived
// from these lists.
#pragma once

#include <tuple>

#include "frame/schema.h"
#include "marshal/records.h"
#include "qor_client.h"

namespace qor::frame {

// The kinds of the module's enumerations, named after them.
#define QOR_ENUM_KIND(E) using E = marshal::Enum<qor_##E##_t, &t__client_##E>;
// For QORState this yields using QORState = marshal::Enum<qor_QORState_t, &t__client_QORState>,
// which binds the native type to its descriptor's address at compile time. The extern declarations
// in schema.h are enough to form that address, so the tables can stay in schema.cpp.
QOR_ENUMS(QOR_ENUM_KIND)
#undef QOR_ENUM_KIND

}  // namespace qor::frame

namespace qor::marshal {

// A specialisation has to be declared before anything instantiates RecordSchema for the same
// record, so code that converts a record must see this header first.
template <>
struct RecordSchema<qor_Dependency_t> {
  using R = qor_Dependency_t;
  static constexpr evx_type_t *type = &t__client_Dependency;
  // Non-null exactly for the records in QOR_RECORD_ARRAYS, because that list is what declares the
  // array descriptors. Naming one for a record outside the list does not compile; those records
  // hold nullptr here.
  static constexpr evx_type_t *array_type = &t_array__client_Dependency;
  // The entries differ in type, hence a tuple and not an array. They name members by pointer, so
  // the wire order may differ from the declaration order of the native struct; moving an entry
  // changes the field table derived from it. A CountedField entry covers two native members, the
  // vector and its count.
  static constexpr std::tuple fields{
      Field<R, Text>{"name", &R::sd_name},
      CountedField<R, TextVector>{"target", &R::sd_target, &R::sd_target_count},
      Field<R, frame::DepGrouping>{"grouping", &R::sd_grouping},
      Field<R, frame::DepRestart>{"restartOn", &R::sd_restartOn},
  };
};

template <>
struct RecordSchema<qor_Property_t> {
  using R = qor_Property_t;
  static constexpr evx_type_t *type = &t__client_Property;
  static constexpr evx_type_t *array_type = &t_array__client_Property;
  // The values are text whatever sp_type says: there is one TextVector entry and no variant for
  // each property type.
  static constexpr std::tuple fields{
      Field<R, Text>{"name", &R::sp_name},
      Field<R, frame::PropertyType>{"type", &R::sp_type},
      CountedField<R, TextVector>{"values", &R::sp_values, &R::sp_values_count},
  };
};

template <>
struct RecordSchema<qor_Manpage_t> {
  using R = qor_Manpage_t;
  static constexpr evx_type_t *type = &t__client_Manpage;
  static constexpr evx_type_t *array_type = &t_array__client_Manpage;
  // path has the trailing flag set. Throughout these lists that flag appears on text, counted text
  // and nested record entries, not on scalars or enumerations.
  static constexpr std::tuple fields{
      Field<R, Text>{"title", &R::sm_title},
      Field<R, Text>{"section", &R::sm_section},
      Field<R, Text>{"path", &R::sm_path, true},
  };
};

template <>
struct RecordSchema<qor_Doclink_t> {
  using R = qor_Doclink_t;
  static constexpr evx_type_t *type = &t__client_Doclink;
  static constexpr evx_type_t *array_type = &t_array__client_Doclink;
  // The sd_ prefix is shared with Dependency and Decoration, so R alone decides which struct
  // &R::sd_name belongs to. Keep R in step with the record being specialised.
  static constexpr std::tuple fields{
      Field<R, Text>{"name", &R::sd_name},
      Field<R, Text>{"uri", &R::sd_uri},
  };
};

template <>
struct RecordSchema<qor_PropertyGroup_t> {
  using R = qor_PropertyGroup_t;
  static constexpr evx_type_t *type = &t__client_PropertyGroup;
  static constexpr evx_type_t *array_type = &t_array__client_PropertyGroup;
  // flags is a plain unsigned number with no member table behind it, so no bit is named or checked
  // here.
  static constexpr std::tuple fields{
      Field<R, Text>{"name", &R::spg_name},
      Field<R, Text>{"type", &R::spg_type},
      Field<R, Scalar<unsigned>>{"flags", &R::spg_flags},
  };
};

template <>
struct RecordSchema<qor_PGTemplate_t> {
  using R = qor_PGTemplate_t;
  static constexpr evx_type_t *type = &t__client_PGTemplate;
  static constexpr evx_type_t *array_type = &t_array__client_PGTemplate;
  // pgname and name are separate texts: name has the trailing flag set, as description has, while
  // pgname does not.
  static constexpr std::tuple fields{
      Field<R, Text>{"pgname", &R::spgt_pgname},
      Field<R, Text>{"pgtype", &R::spgt_pgtype},
      Field<R, Scalar<boolean_t>>{"required", &R::spgt_required},
      Field<R, Text>{"name", &R::spgt_name, true},
      Field<R, Text>{"description", &R::spgt_description, true},
  };
};

template <>
struct RecordSchema<qor_PropTemplate_t> {
  using R = qor_PropTemplate_t;
  static constexpr evx_type_t *type = &t__client_PropTemplate;
  static constexpr evx_type_t *array_type = &t_array__client_PropTemplate;
  // Both cardinality bounds are unsigned, so neither can be negative, and nothing in the list
  // compares the minimum with the maximum.
  static constexpr std::tuple fields{
      Field<R, Text>{"propname", &R::spt_propname},
      Field<R, frame::PropertyType>{"proptype", &R::spt_proptype},
      Field<R, Scalar<boolean_t>>{"required", &R::spt_required},
      Field<R, Text>{"name", &R::spt_name, true},
      Field<R, Text>{"description", &R::spt_description, true},
      Field<R, Text>{"units", &R::spt_units, true},
      Field<R, frame::PropertyVisibility>{"visibility", &R::spt_visibility},
      Field<R, Scalar<unsigned long long>>{"cardinality_min", &R::spt_cardinality_min},
      Field<R, Scalar<unsigned long long>>{"cardinality_max", &R::spt_cardinality_max},
      CountedField<R, TextVector>{"separators", &R::spt_separators, &R::spt_separators_count, true},
  };
};

template <>
struct RecordSchema<qor_PropChange_t> {
  using R = qor_PropChange_t;
  static constexpr evx_type_t *type = &t__client_PropChange;
  static constexpr evx_type_t *array_type = &t_array__client_PropChange;
  // The wire names and kinds are those of Property, but the native struct and the descriptor are
  // different ones. A change to one list does not reach the other.
  static constexpr std::tuple fields{
      Field<R, Text>{"name", &R::spc_name},
      Field<R, frame::PropertyType>{"type", &R::spc_type},
      CountedField<R, TextVector>{"values", &R::spc_values, &R::spc_values_count},
  };
};

template <>
struct RecordSchema<qor_Decoration_t> {
  using R = qor_Decoration_t;
  static constexpr evx_type_t *type = &t__client_Decoration;
  static constexpr evx_type_t *array_type = &t_array__client_Decoration;
  // Here values has the trailing flag set, unlike the values entries of Property and PropChange.
  static constexpr std::tuple fields{
      Field<R, Text>{"layer", &R::sd_layer},
      Field<R, Text>{"bundle", &R::sd_bundle, true},
      Field<R, Scalar<struct timespec>>{"modtime", &R::sd_modtime},
      Field<R, Text>{"type", &R::sd_type, true},
      CountedField<R, TextVector>{"values", &R::sd_values, &R::sd_values_count, true},
  };
};

template <>
struct RecordSchema<qor_QorError_t> {
  using R = qor_QorError_t;
  static constexpr evx_type_t *type = &t__client_QorError;
  // The error descriptor is used singly: attribute_descriptor and method_descriptor in schema.cpp
  // name it directly as the error type.
  static constexpr evx_type_t *array_type = nullptr;
  // ErrorCode has no member for success, so a record of this type describes a failure. enum_to_evx
  // finds no singleton for a number outside the member tables, so error and target both need a
  // listed constant.
  static constexpr std::tuple fields{
      Field<R, frame::ErrorCode>{"error", &R::sqe_error},
      Field<R, frame::ErrorTarget>{"target", &R::sqe_target},
      Field<R, Text>{"aux", &R::sqe_aux, true},
      Field<R, Text>{"message", &R::sqe_message, true},
  };
};

template <>
struct RecordSchema<qor_ExtendedState_t> {
  using R = qor_ExtendedState_t;
  static constexpr evx_type_t *type = &t__client_ExtendedState;
  static constexpr evx_type_t *array_type = nullptr;
  // state and nextState share one enumeration, so each must hold one of its listed members; NONE
  // is among them.
  static constexpr std::tuple fields{
      Field<R, frame::QORState>{"state", &R::ses_state},
      Field<R, frame::QORState>{"nextState", &R::ses_nextState},
      Field<R, Text>{"auxstate", &R::ses_auxstate, true},
      Field<R, Scalar<struct timespec>>{"stime", &R::ses_stime},
      Field<R, Scalar<int>>{"contractid", &R::ses_contractid},
      Field<R, Scalar<boolean_t>>{"enabled_state", &R::ses_enabled_state},
      Field<R, Scalar<boolean_t>>{"enabled_temp", &R::ses_enabled_temp},
  };
};

template <>
struct RecordSchema<qor_LogInfo_t> {
  using R = qor_LogInfo_t;
  static constexpr evx_type_t *type = &t__client_LogInfo;
  static constexpr evx_type_t *array_type = nullptr;
  // size is an entry of its own and not the count of contents: the Opaque entry names sli_contents
  // alone, so changing one does not adjust the other.
  static constexpr std::tuple fields{
      Field<R, Text>{"name", &R::sli_name},
      Field<R, Scalar<int>>{"size", &R::sli_size},
      Field<R, Scalar<struct timespec>>{"MTime", &R::sli_MTime},
      Field<R, Opaque>{"contents", &R::sli_contents},
  };
};

template <>
struct RecordSchema<qor_StructService_t> {
  using R = qor_StructService_t;
  static constexpr evx_type_t *type = &t__client_StructService;
  static constexpr evx_type_t *array_type = &t_array__client_StructService;
  // Instances are listed as texts and not as nested StructInstance records, so their state and
  // time are not part of this record.
  static constexpr std::tuple fields{
      Field<R, Text>{"fmri", &R::sss_fmri},
      Field<R, Name>{"objectName", &R::sss_objectName},
      CountedField<R, TextVector>{"instances", &R::sss_instances, &R::sss_instances_count},
  };
};

template <>
struct RecordSchema<qor_StructInstance_t> {
  using R = qor_StructInstance_t;
  static constexpr evx_type_t *type = &t__client_StructInstance;
  static constexpr evx_type_t *array_type = &t_array__client_StructInstance;
  static constexpr std::tuple fields{
      Field<R, Text>{"fmri", &R::ssi_fmri},
      Field<R, Name>{"objectName", &R::ssi_objectName},
      Field<R, Scalar<struct timespec>>{"stime", &R::ssi_stime},
      Field<R, frame::QORState>{"state", &R::ssi_state},
  };
};

template <>
struct RecordSchema<qor_StateChange_t> {
  using R = qor_StateChange_t;
  static constexpr evx_type_t *type = &t__client_StateChange;
  static constexpr evx_type_t *array_type = nullptr;
  // This is the payload type of Master's statechange event. The source is given as a Name, with no
  // FMRI text beside it.
  static constexpr std::tuple fields{
      Field<R, Name>{"source", &R::ssc_source},
      Field<R, frame::QORState>{"state", &R::ssc_state},
      Field<R, frame::QORState>{"nextState", &R::ssc_nextState},
      Field<R, Text>{"auxState", &R::ssc_auxState, true},
      Field<R, Scalar<struct timespec>>{"stateTime", &R::ssc_stateTime},
      Field<R, Text>{"reason", &R::ssc_reason, true},
  };
};

template <>
struct RecordSchema<qor_Addition_t> {
  using R = qor_Addition_t;
  static constexpr evx_type_t *type = &t__client_Addition;
  static constexpr evx_type_t *array_type = nullptr;
  // The specialisations of both nested records stand above this one, so they are already declared
  // when Record names them. instance and service both have the trailing flag set, and the list
  // does not itself demand that exactly one is filled.
  static constexpr std::tuple fields{
      Field<R, Name>{"name", &R::sa_name},
      Field<R, Text>{"frmi", &R::sa_frmi},
      Field<R, Record<qor_StructInstance_t>>{"instance", &R::sa_instance, true},
      Field<R, Record<qor_StructService_t>>{"service", &R::sa_service, true},
  };
};

template <>
struct RecordSchema<qor_Removal_t> {
  using R = qor_Removal_t;
  static constexpr evx_type_t *type = &t__client_Removal;
  static constexpr evx_type_t *array_type = nullptr;
  // Deduction from a single entry still gives a tuple of one Field, so code that walks the tuple
  // needs no special case.
  static constexpr std::tuple fields{
      Field<R, Text>{"fmri", &R::sr_fmri},
  };
};

}  // namespace qor::marshal
