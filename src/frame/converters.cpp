// The named converters and the exported release functions: each is a
// forward to the generic engine in marshal/.
#include "frame/converters.h"

#include "common/export.h"
#include "frame/record_schema.h"
#include "marshal/enums.h"
#include "marshal/records.h"

namespace qor::marshal {

namespace {
// The named converters answer as the platform's own: 0 on success.
constexpr int status(bool converted) {
  // The engine reports success as true; returning that bool directly would invert the meaning for
  // callers that expect 0.
  return converted ? 0 : -1;
}
}  // namespace

// A list entry Foo would define evx_to_Foo and Foo_to_evx, both passing the tag t__client_Foo,
// which tells the shared engine which enumeration is meant.
#define QOR_DEFINE_ENUM_CONVERTERS(T)                                    \
  int evx_to_##T(evx_data_t *value, qor_##T##_t *native) {               \
    return status(evx_to_enum(t__client_##T, value, native));            \
  }                                                                      \
  int T##_to_evx(qor_##T##_t native, evx_data_t **value) {               \
    return status(enum_to_evx(t__client_##T, enum_bits(native), value)); \
  }
// The header expands the same list for its declarations, so adding an entry there declares and
// defines the pair together.
QOR_ENUMS(QOR_DEFINE_ENUM_CONVERTERS)
#undef QOR_DEFINE_ENUM_CONVERTERS

#define QOR_DEFINE_RECORD_CONVERTERS(T)                                           \
  int evx_to_##T(evx_data_t *value, zc_instance_t *handle, qor_##T##_t *record) { \
    return status(evx_to_record(value, handle, record));                          \
  }                                                                               \
  int T##_to_evx(const qor_##T##_t *record, evx_data_t **value) {                 \
    return status(record_to_evx(record, value));                                  \
  }                                                                               \
  void T##_fields_free(qor_##T##_t *record) {                                     \
    record_fields_free(record);                                                   \
  }
QOR_RECORDS(QOR_DEFINE_RECORD_CONVERTERS)
#undef QOR_DEFINE_RECORD_CONVERTERS

#define QOR_DEFINE_ARRAY_CONVERTERS(T)                                                         \
  int evx_array_to_##T##_array(evx_data_t *value, zc_instance_t *handle, qor_##T##_t *block) { \
    return status(evx_array_to_record_array(value, handle, block));                            \
  }                                                                                            \
  int T##_array_to_evx_array(const qor_##T##_t *block, int count, evx_data_t **value) {        \
    return status(record_array_to_evx(block, count, value));                                   \
  }
QOR_RECORD_ARRAYS(QOR_DEFINE_ARRAY_CONVERTERS)
#undef QOR_DEFINE_ARRAY_CONVERTERS

}  // namespace qor::marshal

// These sit outside the namespace and therefore qualify the engine's names. QOR_EXPORT gives them
// C linkage and default visibility, so callers find them by their plain names; the converters
// above are not marked that way.
#define QOR_DEFINE_RECORD_FREE(T)                       \
  QOR_EXPORT void qor_##T##_free(qor_##T##_t *record) { \
    qor::marshal::record_free(record);                  \
  }
// A bare pointer does not carry its length, so the caller must pass the element count along with
// the block.
#define QOR_DEFINE_ARRAY_FREE(T)                                        \
  QOR_EXPORT void qor_##T##_array_free(qor_##T##_t *block, int count) { \
    qor::marshal::record_array_free(block, count);                      \
  }
// A type named in both lists gets two release functions, one for a single record and one for an
// array.
QOR_RECORDS(QOR_DEFINE_RECORD_FREE)
QOR_RECORD_ARRAYS(QOR_DEFINE_ARRAY_FREE)
