// The generic record and array engine: one loop over a record's fields for
// each direction and for release, one loop over a block's elements. A record
// is described by RecordSchema<R>: its descriptor, its array descriptor and
// a tuple of fields in wire order. The module states its records once and
// names the per-type forwards (evx_to_<Type> and so on). Like the kinds, the
// engine answers true on success.
#pragma once

#include <array>
#include <cstdlib>
#include <tuple>
#include <type_traits>

#include "marshal/kinds.h"

namespace qor::marshal {

// A record member of some kind under its wire name. Members are passed on by
// reference: an enumeration member is read only as its bits (enum_bits),
// since a C caller may have stored any number there.
template <class R, class K>
struct Field {
  using Kind = K;
  const char *wire;
  typename K::Native R::*member;
  bool nullable = false;

  const typename K::Native &sent(const R &r) const { return r.*member; }
  void store(R &r, const typename K::Native &native) const { r.*member = native; }
  void release(R &r) const { K::release(r.*member); }
};

// An array member: a pointer member and its count member.
template <class R, class K>
struct CountedField {
  using Kind = K;
  using Element = typename K::Native::Element;
  const char *wire;
  Element *R::*data;
  int R::*count;
  bool nullable = false;

  typename K::In sent(const R &r) const { return {r.*data, r.*count}; }
  void store(R &r, const typename K::Native &native) const {
    r.*data = native.data;
    r.*count = native.count;
  }
  void release(R &r) const {
    typename K::Native native{r.*data, r.*count};
    K::release(native);
    store(r, native);
  }
};

template <class F, class R>
bool field_to_native(const F &field, evx_data_t *structure, zc_instance_t *handle, R &record) {
  typename F::Kind::Native native{};
  evx_data_t *value = evx_struct_get(structure, field.wire);
  if (!receive<typename F::Kind>(value, field.nullable, handle, native)) {
    return false;
  }
  field.store(record, native);
  return true;
}

// The structure takes the field's value over.
template <class F, class R>
bool field_to_value(const F &field, const R &record, evx_data_t *structure) {
  evx_data_t *value = nullptr;
  if (!send<typename F::Kind>(field.sent(record), field.nullable, &value)) {
    return false;
  }
  evx_struct_set(structure, field.wire, value);
  return true;
}

template <class R>
void record_fields_free(R *record) {
  std::apply([record](const auto &...field) { (field.release(*record), ...); },
             RecordSchema<R>::fields);
}

template <class R>
void record_free(R *record) {
  if (record == nullptr) {
    return;
  }
  record_fields_free(record);
  std::free(record);
}

// Fills a zero-filled record from a structure value, field by field in wire
// order; the first failing field releases what was filled.
template <class R>
bool evx_to_record(evx_data_t *value, zc_instance_t *handle, R *record) {
  const bool filled = std::apply(
      [&](const auto &...field) { return (field_to_native(field, value, handle, *record) && ...); },
      RecordSchema<R>::fields);
  if (!filled) {
    record_fields_free(record);
    return false;
  }
  return true;
}

// A fresh heap record filled from a structure value, or null when it cannot
// be allocated or converted (then nothing of it is left). The value stays the
// caller's.
template <class R>
R *new_record(evx_data_t *value, zc_instance_t *handle) {
  auto *record = static_cast<R *>(std::calloc(1, sizeof(R)));
  if (record == nullptr) {
    return nullptr;
  }
  if (!evx_to_record(value, handle, record)) {
    std::free(record);  // the converter has released the members
    return nullptr;
  }
  return record;
}

// Builds a new structure value from a record; the record is only read.
template <class R>
bool record_to_evx(const R *record, evx_data_t **value) {
  evx_data_t *structure = evx_data_new_struct(RecordSchema<R>::type);
  if (structure == nullptr) {
    return false;
  }
  const bool built = std::apply(
      [&](const auto &...field) { return (field_to_value(field, *record, structure) && ...); },
      RecordSchema<R>::fields);
  if (!built) {
    evx_data_free(structure);
    return false;
  }
  *value = structure;
  return true;
}

template <class R>
void record_array_free(R *block, int count) {
  if (block == nullptr) {
    return;
  }
  for (int i = 0; i < count; ++i) {
    record_fields_free(&block[i]);
  }
  std::free(block);
}

// Fills a zero-filled block with the elements of an array value. On failure
// the records converted so far and the block itself are released.
template <class R>
bool evx_array_to_record_array(evx_data_t *value, zc_instance_t *handle, R *block) {
  const evx_data_t *array = evx_data_get_internal(value, DT_ARRAY);
  if (array == nullptr) {
    record_array_free(block, 0);
    return false;
  }
  const unsigned count = value->d_rsize;  // the value's count; the record lists the elements
  for (unsigned i = 0; i < count; ++i) {
    if (!evx_to_record(array->d_data.array[i], handle, &block[i])) {
      record_array_free(block, static_cast<int>(i));
      return false;
    }
  }
  return true;
}

// Builds a new array value from a block of `count` records.
template <class R>
bool record_array_to_evx(const R *block, int count, evx_data_t **value) {
  if (count < 0 || (count > 0 && block == nullptr)) {
    return false;
  }
  evx_data_t *array = evx_data_new_array(RecordSchema<R>::array_type, count);
  if (array == nullptr) {
    return false;
  }
  for (int i = 0; i < count; ++i) {
    evx_data_t *element = nullptr;
    if (!record_to_evx(&block[i], &element)) {
      evx_data_free(array);
      return false;
    }
    evx_array_set(array, i, element);
  }
  *value = array;
  return true;
}

// The descriptor field table of a record, derived from its field list.
template <class R>
constexpr auto field_table() {
  return std::apply(
      [](const auto &...field) {
        return std::array<evx_structfield_t, sizeof...(field)>{
            evx_structfield_t{field.wire, std::remove_cvref_t<decltype(field)>::Kind::type(),
                              field.nullable ? B_TRUE : B_FALSE}...};
      },
      RecordSchema<R>::fields);
}

}  // namespace qor::marshal
