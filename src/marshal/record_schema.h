// Every record of the module, stated once: its descriptor, its array
// descriptor when it travels in arrays, and its fields in wire order.
#pragma once

#include <tuple>

#include "frame/schema.h"
#include "marshal/field_kinds.h"
#include "qor_client.h"

namespace qor::marshal {

// The generic code reaches a record through RecordSchema<R>, so each specialisation offers the
// same member names. None of the four fields here is nullable. A null sd_name or sd_target
// therefore fails the conversion to a value, and a structure lacking "name" or "target" fails the
// way back.
template <>
struct RecordSchema<qor_Dependency_t> {
  using R = qor_Dependency_t;
  static constexpr const char *wire = "Dependency";
  static constexpr evx_type_t *type = &t__client_Dependency;
  // RecordArray<R>::type() hands this out as the wire type of a whole array, while type describes
  // a single element.
  static constexpr evx_type_t *array_type = &t_array__client_Dependency;
  // The tuple's type is deduced from the initialisers, so adding, removing or reordering a field
  // needs no other edit here. Each field has its own type, which lets a fold pick its conversion
  // at compile time.
  static constexpr std::tuple fields{
      StringField<R>{"name", &R::sd_name},
      StringArrayField<R>{"target", &R::sd_target, &R::sd_target_count},
      EnumField<R, qor_DepGrouping_t>{"grouping", &R::sd_grouping, &t__client_DepGrouping},
      EnumField<R, qor_DepRestart_t>{"restartOn", &R::sd_restartOn, &t__client_DepRestart},
  };
};

template <>
struct RecordSchema<qor_Property_t> {
  using R = qor_Property_t;
  static constexpr const char *wire = "Property";
  static constexpr evx_type_t *type = &t__client_Property;
  static constexpr evx_type_t *array_type = &t_array__client_Property;
  // The values travel as one array value. On receipt sp_values_count is taken from that value's
  // d_rsize, so three strings give a count of 3 and a vector of three pointers. On release the
  // same count goes to string_array_free, so it must not change while the vector is held.
  static constexpr std::tuple fields{
      StringField<R>{"name", &R::sp_name},
      EnumField<R, qor_PropertyType_t>{"type", &R::sp_type, &t__client_PropertyType},
      StringArrayField<R>{"values", &R::sp_values, &R::sp_values_count},
  };
};

template <>
struct RecordSchema<qor_Manpage_t> {
  using R = qor_Manpage_t;
  static constexpr const char *wire = "Manpage";
  static constexpr evx_type_t *type = &t__client_Manpage;
  static constexpr evx_type_t *array_type = &t_array__client_Manpage;
  // The trailing true makes path nullable: a null sm_path goes out as no value, and a missing one
  // is accepted. A null title or section fails the whole record instead.
  static constexpr std::tuple fields{
      StringField<R>{"title", &R::sm_title},
      StringField<R>{"section", &R::sm_section},
      StringField<R>{"path", &R::sm_path, true},
  };
};

template <>
struct RecordSchema<qor_Doclink_t> {
  using R = qor_Doclink_t;
  static constexpr const char *wire = "Doclink";
  static constexpr evx_type_t *type = &t__client_Doclink;
  static constexpr evx_type_t *array_type = &t_array__client_Doclink;
  // Both members are plain char pointers, so swapping them would still compile and would silently
  // exchange the two wire fields.
  static constexpr std::tuple fields{
      StringField<R>{"name", &R::sd_name},
      StringField<R>{"uri", &R::sd_uri},
  };
};

template <>
struct RecordSchema<qor_PropertyGroup_t> {
  using R = qor_PropertyGroup_t;
  static constexpr const char *wire = "PropertyGroup";
  static constexpr evx_type_t *type = &t__client_PropertyGroup;
  static constexpr evx_type_t *array_type = &t_array__client_PropertyGroup;
  // The scalar's template argument must equal the member's declared type, or the member pointer
  // does not compile. It also picks the descriptor and the conversion pair, here those for
  // unsigned integers.
  static constexpr std::tuple fields{
      StringField<R>{"name", &R::spg_name},
      StringField<R>{"type", &R::spg_type},
      ScalarField<R, unsigned>{"flags", &R::spg_flags},
  };
};

template <>
struct RecordSchema<qor_PGTemplate_t> {
  using R = qor_PGTemplate_t;
  static constexpr const char *wire = "PGTemplate";
  static constexpr evx_type_t *type = &t__client_PGTemplate;
  static constexpr evx_type_t *array_type = &t_array__client_PGTemplate;
  // "pgname" and "name" are separate fields with different rules: the first must be present, while
  // the second and the description may be null. When a nullable string is missing on receipt its
  // member is left untouched, so the record has to start zeroed for release to free only what was
  // converted.
  static constexpr std::tuple fields{
      StringField<R>{"pgname", &R::spgt_pgname},
      StringField<R>{"pgtype", &R::spgt_pgtype},
      ScalarField<R, boolean_t>{"required", &R::spgt_required},
      StringField<R>{"name", &R::spgt_name, true},
      StringField<R>{"description", &R::spgt_description, true},
  };
};

template <>
struct RecordSchema<qor_PropTemplate_t> {
  using R = qor_PropTemplate_t;
  static constexpr const char *wire = "PropTemplate";
  static constexpr evx_type_t *type = &t__client_PropTemplate;
  static constexpr evx_type_t *array_type = &t_array__client_PropTemplate;
  // The separators are judged absent by their pointer alone. With spt_separators null and a count
  // of 3, the field goes out as no value and the count is never read. The two cardinalities use
  // the unsigned long long conversions and have no absent form, so a structure without either one
  // fails.
  static constexpr std::tuple fields{
      StringField<R>{"propname", &R::spt_propname},
      EnumField<R, qor_PropertyType_t>{"proptype", &R::spt_proptype, &t__client_PropertyType},
      ScalarField<R, boolean_t>{"required", &R::spt_required},
      StringField<R>{"name", &R::spt_name, true},
      StringField<R>{"description", &R::spt_description, true},
      StringField<R>{"units", &R::spt_units, true},
      EnumField<R, qor_PropertyVisibility_t>{"visibility", &R::spt_visibility,
                                             &t__client_PropertyVisibility},
      ScalarField<R, unsigned long long>{"cardinality_min", &R::spt_cardinality_min},
      ScalarField<R, unsigned long long>{"cardinality_max", &R::spt_cardinality_max},
      StringArrayField<R>{"separators", &R::spt_separators, &R::spt_separators_count, true},
  };
};

template <>
struct RecordSchema<qor_PropChange_t> {
  using R = qor_PropChange_t;
  static constexpr const char *wire = "PropChange";
  static constexpr evx_type_t *type = &t__client_PropChange;
  static constexpr evx_type_t *array_type = &t_array__client_PropChange;
  // The type and the values are converted independently; nothing in these fields checks that the
  // strings suit the stated type.
  static constexpr std::tuple fields{
      StringField<R>{"name", &R::spc_name},
      EnumField<R, qor_PropertyType_t>{"type", &R::spc_type, &t__client_PropertyType},
      StringArrayField<R>{"values", &R::spc_values, &R::spc_values_count},
  };
};

template <>
struct RecordSchema<qor_Decoration_t> {
  using R = qor_Decoration_t;
  static constexpr const char *wire = "Decoration";
  static constexpr evx_type_t *type = &t__client_Decoration;
  static constexpr evx_type_t *array_type = &t_array__client_Decoration;
  // Only layer and modtime must be present. The time is held by value in the record, so it needs
  // no release, unlike the strings and the vector.
  static constexpr std::tuple fields{
      StringField<R>{"layer", &R::sd_layer},
      StringField<R>{"bundle", &R::sd_bundle, true},
      ScalarField<R, struct timespec>{"modtime", &R::sd_modtime},
      StringField<R>{"type", &R::sd_type, true},
      StringArrayField<R>{"values", &R::sd_values, &R::sd_values_count, true},
  };
};

template <>
struct RecordSchema<qor_QorError_t> {
  using R = qor_QorError_t;
  static constexpr const char *wire = "QorError";
  static constexpr evx_type_t *type = &t__client_QorError;
  // With no array descriptor, this record can serve as a single value or a nested field, but
  // RecordArray<R>::type() would yield null for it.
  static constexpr evx_type_t *array_type = nullptr;
  static constexpr std::tuple fields{
      EnumField<R, qor_ErrorCode_t>{"error", &R::sqe_error, &t__client_ErrorCode},
      EnumField<R, qor_ErrorTarget_t>{"target", &R::sqe_target, &t__client_ErrorTarget},
      StringField<R>{"aux", &R::sqe_aux, true},
      StringField<R>{"message", &R::sqe_message, true},
  };
};

template <>
struct RecordSchema<qor_ExtendedState_t> {
  using R = qor_ExtendedState_t;
  static constexpr const char *wire = "ExtendedState";
  static constexpr evx_type_t *type = &t__client_ExtendedState;
  static constexpr evx_type_t *array_type = nullptr;
  // Both state fields share one enumeration descriptor and differ only in wire name and member.
  // Apart from auxstate, a missing field fails the conversion.
  static constexpr std::tuple fields{
      EnumField<R, qor_QORState_t>{"state", &R::ses_state, &t__client_QORState},
      EnumField<R, qor_QORState_t>{"nextState", &R::ses_nextState, &t__client_QORState},
      StringField<R>{"auxstate", &R::ses_auxstate, true},
      ScalarField<R, struct timespec>{"stime", &R::ses_stime},
      ScalarField<R, int>{"contractid", &R::ses_contractid},
      ScalarField<R, boolean_t>{"enabled_state", &R::ses_enabled_state},
      ScalarField<R, boolean_t>{"enabled_temp", &R::ses_enabled_temp},
  };
};

template <>
struct RecordSchema<qor_LogInfo_t> {
  using R = qor_LogInfo_t;
  static constexpr const char *wire = "LogInfo";
  static constexpr evx_type_t *type = &t__client_LogInfo;
  static constexpr evx_type_t *array_type = nullptr;
  // The contents are a separately allocated zc_opaque_t that opaque_free releases. The size is an
  // ordinary int converted on its own and is not compared with the length of the contents.
  static constexpr std::tuple fields{
      StringField<R>{"name", &R::sli_name},
      ScalarField<R, int>{"size", &R::sli_size},
      ScalarField<R, struct timespec>{"MTime", &R::sli_MTime},
      OpaqueField<R>{"contents", &R::sli_contents},
  };
};

template <>
struct RecordSchema<qor_StructService_t> {
  using R = qor_StructService_t;
  static constexpr const char *wire = "StructService";
  static constexpr evx_type_t *type = &t__client_StructService;
  static constexpr evx_type_t *array_type = &t_array__client_StructService;
  // The object name is given up with evx_name_rele, not free, and a null one fails the conversion
  // to a value.
  static constexpr std::tuple fields{
      StringField<R>{"fmri", &R::sss_fmri},
      NameField<R>{"objectName", &R::sss_objectName},
      StringArrayField<R>{"instances", &R::sss_instances, &R::sss_instances_count},
  };
};

template <>
struct RecordSchema<qor_StructInstance_t> {
  using R = qor_StructInstance_t;
  static constexpr const char *wire = "StructInstance";
  static constexpr evx_type_t *type = &t__client_StructInstance;
  static constexpr evx_type_t *array_type = &t_array__client_StructInstance;
  // The same schema serves this record alone, in arrays, and nested inside an Addition, so a
  // change to its fields alters all three forms.
  static constexpr std::tuple fields{
      StringField<R>{"fmri", &R::ssi_fmri},
      NameField<R>{"objectName", &R::ssi_objectName},
      ScalarField<R, struct timespec>{"stime", &R::ssi_stime},
      EnumField<R, qor_QORState_t>{"state", &R::ssi_state, &t__client_QORState},
  };
};

template <>
struct RecordSchema<qor_StateChange_t> {
  using R = qor_StateChange_t;
  static constexpr const char *wire = "StateChange";
  static constexpr evx_type_t *type = &t__client_StateChange;
  static constexpr evx_type_t *array_type = nullptr;
  // A null auxState or reason is sent as no value, while a null source fails the record.
  static constexpr std::tuple fields{
      NameField<R>{"source", &R::ssc_source},
      EnumField<R, qor_QORState_t>{"state", &R::ssc_state, &t__client_QORState},
      EnumField<R, qor_QORState_t>{"nextState", &R::ssc_nextState, &t__client_QORState},
      StringField<R>{"auxState", &R::ssc_auxState, true},
      ScalarField<R, struct timespec>{"stateTime", &R::ssc_stateTime},
      StringField<R>{"reason", &R::ssc_reason, true},
  };
};

template <>
struct RecordSchema<qor_Addition_t> {
  using R = qor_Addition_t;
  static constexpr const char *wire = "Addition";
  static constexpr evx_type_t *type = &t__client_Addition;
  static constexpr evx_type_t *array_type = nullptr;
  // Nested fields are nullable by default, so instance and service may each be null, and nothing
  // here requires exactly one of them. With only sa_instance set, service goes out as no value.
  // Each nested record is allocated separately and converted through its own schema, and those
  // schemas are specialised above, before their descriptors are needed here.
  static constexpr std::tuple fields{
      NameField<R>{"name", &R::sa_name},
      StringField<R>{"frmi", &R::sa_frmi},
      NestedField<R, qor_StructInstance_t>{"instance", &R::sa_instance},
      NestedField<R, qor_StructService_t>{"service", &R::sa_service},
  };
};

template <>
struct RecordSchema<qor_Removal_t> {
  using R = qor_Removal_t;
  static constexpr const char *wire = "Removal";
  static constexpr evx_type_t *type = &t__client_Removal;
  static constexpr evx_type_t *array_type = nullptr;
  // A single field still has to be a tuple, because the engine folds over it as over the longer
  // ones.
  static constexpr std::tuple fields{
      StringField<R>{"fmri", &R::sr_fmri},
  };
};

}  // namespace qor::marshal
