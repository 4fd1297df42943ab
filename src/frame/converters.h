// The named converters of the module's enumerations, records and record
// arrays: evx_to_<Type>, <Type>_to_evx, <Type>_fields_free,
// evx_array_to_<Type>_array and <Type>_array_to_evx_array. Each forwards to
// the generic engine in marshal/; 0 on success, as the platform's own. The
// generic engine itself serves the module's records through
// record_schema.h.
#pragma once

#include "frame/record_schema.h"
#include "frame/schema.h"
#include "qor_client.h"
#include "zavclient.h"

namespace qor::marshal {

#define QOR_DECLARE_ENUM_CONVERTERS(T)                    \
  int evx_to_##T(evx_data_t *value, qor_##T##_t *native); \
  int T##_to_evx(qor_##T##_t native, evx_data_t **value);
#define QOR_DECLARE_RECORD_CONVERTERS(T)                                         \
  int evx_to_##T(evx_data_t *value, zc_instance_t *handle, qor_##T##_t *record); \
  int T##_to_evx(const qor_##T##_t *record, evx_data_t **value);                 \
  void T##_fields_free(qor_##T##_t *record);
#define QOR_DECLARE_ARRAY_CONVERTERS(T)                                                       \
  int evx_array_to_##T##_array(evx_data_t *value, zc_instance_t *handle, qor_##T##_t *block); \
  int T##_array_to_evx_array(const qor_##T##_t *block, int count, evx_data_t **value);
QOR_ENUMS(QOR_DECLARE_ENUM_CONVERTERS)
QOR_RECORDS(QOR_DECLARE_RECORD_CONVERTERS)
QOR_RECORD_ARRAYS(QOR_DECLARE_ARRAY_CONVERTERS)
#undef QOR_DECLARE_ENUM_CONVERTERS
#undef QOR_DECLARE_RECORD_CONVERTERS
#undef QOR_DECLARE_ARRAY_CONVERTERS

}  // namespace qor::marshal
