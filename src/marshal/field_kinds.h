// Field kinds of the module's records. Each kind knows its wire name, its
// type descriptor and nullability, and how to move its member(s) between a
// native record and a structure value in both directions and how to release
// them. A record is a tuple of these (record_schema.h); the generic engine in
// records.h folds over the tuple, and the descriptor field tables are built
// from the same tuple, so converter and descriptor cannot disagree.
#pragma once

#include <climits>
#include <cstdlib>
#include <ctime>

#include "evx.h"
#include "marshal/enums.h"
#include "qor_client.h"
#include "zavclient.h"

namespace qor::marshal {

template <class R>
struct RecordSchema;  // specialised per record in record_schema.h

template <class R>
int evx_to_record(evx_data_t *value, zc_instance_t *handle, R *record);
template <class R>
int record_to_evx(const R *record, evx_data_t **value);
template <class R>
void record_free(R *record);

// Scalars: one overload per native type, picked by the member's type.
inline int scalar_from_value(evx_data_t *v, boolean_t *out) {
  return evx_to_boolean(v, out);
}
inline int scalar_from_value(evx_data_t *v, int *out) {
  return evx_to_integer(v, out);
}
inline int scalar_from_value(evx_data_t *v, unsigned *out) {
  return evx_to_uinteger(v, out);
}
inline int scalar_from_value(evx_data_t *v, unsigned long long *out) {
  return evx_to_ulong(v, out);
}
inline int scalar_from_value(evx_data_t *v, struct timespec *out) {
  return evx_to_time(v, out);
}
inline int scalar_to_value(boolean_t b, evx_data_t **out) {
  return boolean_to_evx(b, out);
}
inline int scalar_to_value(int i, evx_data_t **out) {
  return integer_to_evx(i, out);
}
inline int scalar_to_value(unsigned u, evx_data_t **out) {
  return uinteger_to_evx(u, out);
}
inline int scalar_to_value(unsigned long long u, evx_data_t **out) {
  return ulong_to_evx(u, out);
}
inline int scalar_to_value(struct timespec t, evx_data_t **out) {
  return time_to_evx(t, out);
}

template <class T>
constexpr evx_type_t *scalar_type();
template <>
constexpr evx_type_t *scalar_type<boolean_t>() {
  return &evx_t_boolean;
}
template <>
constexpr evx_type_t *scalar_type<int>() {
  return &evx_t_integer;
}
template <>
constexpr evx_type_t *scalar_type<unsigned>() {
  return &evx_t_uinteger;
}
template <>
constexpr evx_type_t *scalar_type<unsigned long long>() {
  return &evx_t_ulong;
}
template <>
constexpr evx_type_t *scalar_type<struct timespec>() {
  return &evx_t_time;
}

// Makes a field value with `convert` and sets it, or fails the record
// conversion when the value could not be made. The structure takes the value
// over. The value is read only after `convert` has run.
template <class Convert>
bool set_field(evx_data_t *structure, const char *wire, Convert convert) {
  evx_data_t *value = nullptr;
  if (convert(&value) != 0) {
    return false;
  }
  evx_struct_set(structure, wire, value);
  return true;
}

// Nullable pointer members that are null go out as "no value"; a null
// pointer in a field that must have a value fails the conversion.
inline bool set_absent(evx_data_t *structure, const char *wire, bool nullable) {
  if (!nullable) {
    return false;
  }
  evx_struct_set(structure, wire, nullptr);
  return true;
}

template <class R>
struct StringField {
  const char *wire;
  char *R::*member;
  bool nullable = false;

  constexpr evx_type_t *type() const { return &evx_t_string; }
  bool to_native(evx_data_t *structure, zc_instance_t * /*handle*/, R &r) const {
    evx_data_t *v = evx_struct_get(structure, wire);
    if (v == nullptr) {
      return nullable;
    }
    return evx_to_string(v, &(r.*member)) == 0;
  }
  bool to_value(const R &r, evx_data_t *structure) const {
    if (r.*member == nullptr) {
      return set_absent(structure, wire, nullable);
    }
    return set_field(structure, wire, [&](evx_data_t **v) { return string_to_evx(r.*member, v); });
  }
  void release(R &r) const {
    std::free(r.*member);
    r.*member = nullptr;
  }
};

template <class R>
struct StringArrayField {
  const char *wire;
  char **R::*vector;
  int R::*count;
  bool nullable = false;

  constexpr evx_type_t *type() const { return &evx_t_array_string; }
  bool to_native(evx_data_t *structure, zc_instance_t * /*handle*/, R &r) const {
    evx_data_t *v = evx_struct_get(structure, wire);
    if (v == nullptr) {
      return nullable;
    }
    // The count is the array value's own d_rsize, and the conversion takes
    // the array value itself, not its internal record.
    if (evx_data_get_internal(v, DT_ARRAY) == nullptr || v->d_rsize > INT_MAX) {
      return false;
    }
    r.*count = static_cast<int>(v->d_rsize);
    r.*vector = static_cast<char **>(std::calloc(v->d_rsize, sizeof(char *)));
    if (r.*vector == nullptr) {
      return false;
    }
    return evx_array_to_string_array(v, r.*vector) == 0;
  }
  bool to_value(const R &r, evx_data_t *structure) const {
    if (r.*vector == nullptr) {
      return set_absent(structure, wire, nullable);
    }
    return set_field(structure, wire, [&](evx_data_t **v) {
      return string_array_to_evx_array(const_cast<const char **>(r.*vector), r.*count, v);
    });
  }
  void release(R &r) const {
    if (r.*vector != nullptr) {
      string_array_free(r.*vector, r.*count);
      r.*vector = nullptr;
    }
  }
};

template <class R, class Enum>
struct EnumField {
  const char *wire;
  Enum R::*member;
  evx_type_t *enum_type;
  bool nullable = false;

  constexpr evx_type_t *type() const { return enum_type; }
  bool to_native(evx_data_t *structure, zc_instance_t * /*handle*/, R &r) const {
    return evx_to_enum(*enum_type, evx_struct_get(structure, wire), &(r.*member)) == 0;
  }
  bool to_value(const R &r, evx_data_t *structure) const {
    return set_field(structure, wire, [&](evx_data_t **v) {
      return enum_to_evx(*enum_type, enum_bits(r.*member), v);
    });
  }
  void release(R & /*r*/) const {}
};

template <class R, class T>
struct ScalarField {
  const char *wire;
  T R::*member;
  bool nullable = false;

  constexpr evx_type_t *type() const { return scalar_type<T>(); }
  bool to_native(evx_data_t *structure, zc_instance_t * /*handle*/, R &r) const {
    evx_data_t *v = evx_struct_get(structure, wire);
    return v != nullptr && scalar_from_value(v, &(r.*member)) == 0;
  }
  bool to_value(const R &r, evx_data_t *structure) const {
    return set_field(structure, wire,
                     [&](evx_data_t **v) { return scalar_to_value(r.*member, v); });
  }
  void release(R & /*r*/) const {}
};

template <class R>
struct NameField {
  const char *wire;
  evx_name_t *R::*member;
  bool nullable = false;

  constexpr evx_type_t *type() const { return &evx_t_name; }
  bool to_native(evx_data_t *structure, zc_instance_t * /*handle*/, R &r) const {
    evx_data_t *v = evx_struct_get(structure, wire);
    return v != nullptr && evx_to_name(v, &(r.*member)) == 0;
  }
  bool to_value(const R &r, evx_data_t *structure) const {
    if (r.*member == nullptr) {
      return false;
    }
    return set_field(structure, wire, [&](evx_data_t **v) { return name_to_evx(r.*member, v); });
  }
  void release(R &r) const {
    if (r.*member != nullptr) {
      evx_name_rele(r.*member);
      r.*member = nullptr;
    }
  }
};

template <class R>
struct OpaqueField {
  const char *wire;
  zc_opaque_t *R::*member;
  bool nullable = false;

  constexpr evx_type_t *type() const { return &evx_t_opaque; }
  bool to_native(evx_data_t *structure, zc_instance_t * /*handle*/, R &r) const {
    evx_data_t *v = evx_struct_get(structure, wire);
    if (v == nullptr) {
      return false;
    }
    r.*member = static_cast<zc_opaque_t *>(std::calloc(1, sizeof(zc_opaque_t)));
    return r.*member != nullptr && evx_to_opaque(v, r.*member) == 0;
  }
  bool to_value(const R &r, evx_data_t *structure) const {
    if (r.*member == nullptr) {
      return false;
    }
    return set_field(structure, wire, [&](evx_data_t **v) { return opaque_to_evx(r.*member, v); });
  }
  void release(R &r) const {
    if (r.*member != nullptr) {
      opaque_free(r.*member);
      r.*member = nullptr;
    }
  }
};

// A separately allocated record that may be absent.
template <class R, class Nested>
struct NestedField {
  const char *wire;
  Nested *R::*member;
  bool nullable = true;

  constexpr evx_type_t *type() const { return RecordSchema<Nested>::type; }
  bool to_native(evx_data_t *structure, zc_instance_t *handle, R &r) const {
    evx_data_t *v = evx_struct_get(structure, wire);
    if (v == nullptr) {
      return true;
    }
    r.*member = static_cast<Nested *>(std::calloc(1, sizeof(Nested)));
    return r.*member != nullptr && evx_to_record(v, handle, r.*member) == 0;
  }
  bool to_value(const R &r, evx_data_t *structure) const {
    if (r.*member == nullptr) {
      return set_absent(structure, wire, nullable);
    }
    return set_field(structure, wire, [&](evx_data_t **v) { return record_to_evx(r.*member, v); });
  }
  void release(R &r) const {
    record_free(r.*member);
    r.*member = nullptr;
  }
};

}  // namespace qor::marshal
