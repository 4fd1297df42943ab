// The module's schema: interface, type and enumeration descriptors. All of it
// is constant-initialised data defined in schema.cpp, hidden from the dynamic
// symbol table, and never modified.
#pragma once

#include "evx.h"

// The module namespace every interface descriptor and object name carries.
#define QOR_NAMESPACE "org.zav.qor"

// The seventeen records, the eleven that travel in arrays, the seven
// enumerations. Each list names a type once; the rest is generated from it.
// clang-format off
#define QOR_RECORDS(X) \
  X(Dependency) \
  X(Property) \
  X(Manpage) \
  X(Doclink) \
  X(PropertyGroup) \
  X(PGTemplate) \
  X(PropTemplate) \
  X(PropChange) \
  X(Decoration) \
  X(QorError) \
  X(ExtendedState) \
  X(LogInfo) \
  X(StructService) \
  X(StructInstance) \
  X(StateChange) \
  X(Addition) \
  X(Removal)

#define QOR_RECORD_ARRAYS(X) \
  X(PGTemplate) \
  X(Dependency) \
  X(Manpage) \
  X(Decoration) \
  X(StructService) \
  X(PropChange) \
  X(PropTemplate) \
  X(PropertyGroup) \
  X(Property) \
  X(StructInstance) \
  X(Doclink)

#define QOR_ENUMS(X) \
  X(QORState) \
  X(ErrorTarget) \
  X(ErrorCode) \
  X(PropertyVisibility) \
  X(PropertyType) \
  X(DepRestart) \
  X(DepGrouping)
// clang-format on

#define QOR_DECLARE_STRUCT_TYPE(T) extern evx_type_t t__client_##T;
#define QOR_DECLARE_ARRAY_TYPE(T) extern evx_type_t t_array__client_##T;
#define QOR_DECLARE_ENUM_TYPE(T) extern evx_type_t t__client_##T;

QOR_RECORDS(QOR_DECLARE_STRUCT_TYPE)
QOR_RECORD_ARRAYS(QOR_DECLARE_ARRAY_TYPE)
QOR_ENUMS(QOR_DECLARE_ENUM_TYPE)

#undef QOR_DECLARE_STRUCT_TYPE
#undef QOR_DECLARE_ARRAY_TYPE
#undef QOR_DECLARE_ENUM_TYPE

extern evx_object_t client_interface_Entity;
extern evx_object_t client_interface_Service;
extern evx_object_t client_interface_Instance;
extern evx_object_t client_interface_Master;
