// The kinds of native value the module moves, one vocabulary for record
// fields, method arguments and results. A kind is a stateless type that
// knows its wire type and how to turn a native value into a data value, a
// data value back into a native one, and how to release what it made:
//
//   using Native            what a record member or a result holds
//   using In                what is sent (a const view of Native)
//   pointer                 the native side is a pointer (may be null)
//   type()                  the wire type descriptor
//   to_value(in, &value)    a fresh data value from a present native value
//   from_value(value, handle, native)
//                           a fresh native value from a data value; on
//                           failure nothing of it is left
//   release(native)         releases what from_value made
//
// Every conversion answers true on success.
#pragma once

#include <climits>
#include <cstdlib>
#include <ctime>

#include "evx.h"
#include "marshal/enums.h"
#include "qor_client.h"
#include "zavclient.h"

namespace qor::marshal {

// The record engine (records.h), which the record kinds forward to.
template <class R>
struct RecordSchema;  // specialised once per record by the module
template <class R>
R *new_record(evx_data_t *value, zc_instance_t *handle);
template <class R>
bool record_to_evx(const R *record, evx_data_t **value);
template <class R>
void record_free(R *record);
template <class R>
bool evx_array_to_record_array(evx_data_t *value, zc_instance_t *handle, R *block);
template <class R>
bool record_array_to_evx(const R *block, int count, evx_data_t **value);
template <class R>
void record_array_free(R *block, int count);

// A C array as the caller passes or receives it: its first element and its
// count.
template <class T>
struct Counted {
  using Element = T;
  T *data = nullptr;
  int count = 0;
};

template <class T>
inline constexpr bool is_counted = false;
template <class T>
inline constexpr bool is_counted<Counted<T>> = true;

// Element count of a received array value, or -1 when it is not one (or too
// large for the caller's int count). The count is the array value's own
// d_rsize; the internal record only lists the elements.
inline long array_count(evx_data_t *value) {
  if (value == nullptr || evx_data_get_internal(value, DT_ARRAY) == nullptr ||
      value->d_rsize > INT_MAX) {
    return -1;
  }
  return static_cast<long>(value->d_rsize);
}

// A zero-filled block for the elements of an array value, or null.
template <class T>
T *new_block(long count) {
  return count >= 0 ? static_cast<T *>(std::calloc(static_cast<std::size_t>(count), sizeof(T)))
                    : nullptr;
}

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
// A boolean_t is read as its bits (enum_bits): a C caller may have stored
// any int, and any one but 0 is true, as in C.
inline int scalar_to_value(const boolean_t &b, evx_data_t **out) {
  return boolean_to_evx(boolean_from_bits(enum_bits(b)), out);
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

// boolean_t, int, unsigned, unsigned long long or struct timespec.
template <class T>
struct Scalar {
  using Native = T;
  using In = T;
  static constexpr bool pointer = false;
  static constexpr evx_type_t *type() { return scalar_type<T>(); }
  static bool to_value(const In &in, evx_data_t **value) { return scalar_to_value(in, value) == 0; }
  static bool from_value(evx_data_t *value, zc_instance_t * /*handle*/, Native &native) {
    return scalar_from_value(value, &native) == 0;
  }
  static void release(Native & /*native*/) {}
};

// An enumeration, through the member table of its descriptor. A constant
// outside the table fails the conversion, and so does a value that is not
// one of the table's singletons.
template <class E, evx_type_t *Descriptor>
struct Enum {
  using Native = E;
  using In = E;
  static constexpr bool pointer = false;
  static constexpr evx_type_t *type() { return Descriptor; }
  static bool to_value(const In &in, evx_data_t **value) {
    return enum_to_evx(*Descriptor, enum_bits(in), value);
  }
  static bool from_value(evx_data_t *value, zc_instance_t * /*handle*/, Native &native) {
    return evx_to_enum(*Descriptor, value, &native);
  }
  static void release(Native & /*native*/) {}
};

struct Text {
  using Native = char *;
  using In = const char *;
  static constexpr bool pointer = true;
  static constexpr evx_type_t *type() { return &evx_t_string; }
  static bool to_value(In in, evx_data_t **value) { return string_to_evx(in, value) == 0; }
  static bool from_value(evx_data_t *value, zc_instance_t * /*handle*/, Native &native) {
    return evx_to_string(value, &native) == 0;
  }
  static void release(Native &native) {
    std::free(native);
    native = nullptr;
  }
};

// A vector of strings with its count.
struct TextVector {
  using Native = Counted<char *>;
  using In = Counted<const char *const>;
  static constexpr bool pointer = true;
  static constexpr evx_type_t *type() { return &evx_t_array_string; }
  static bool to_value(const In &in, evx_data_t **value) {
    // The runtime's signature lacks the inner const; it only reads.
    return string_array_to_evx_array(const_cast<const char **>(in.data), in.count, value) == 0;
  }
  static bool from_value(evx_data_t *value, zc_instance_t * /*handle*/, Native &native) {
    const long count = array_count(value);
    char **vector = new_block<char *>(count);
    if (vector == nullptr) {
      return false;
    }
    if (evx_array_to_string_array(value, vector) != 0) {
      string_array_free(vector, static_cast<int>(count));
      return false;
    }
    native = {vector, static_cast<int>(count)};
    return true;
  }
  static void release(Native &native) {
    string_array_free(native.data, native.count);
    native.data = nullptr;
  }
};

struct Name {
  using Native = evx_name_t *;
  using In = evx_name_t *;
  static constexpr bool pointer = true;
  static constexpr evx_type_t *type() { return &evx_t_name; }
  static bool to_value(In in, evx_data_t **value) { return name_to_evx(in, value) == 0; }
  static bool from_value(evx_data_t *value, zc_instance_t * /*handle*/, Native &native) {
    return evx_to_name(value, &native) == 0;
  }
  static void release(Native &native) {
    if (native != nullptr) {
      evx_name_rele(native);
      native = nullptr;
    }
  }
};

struct Opaque {
  using Native = zc_opaque_t *;
  using In = zc_opaque_t *;
  static constexpr bool pointer = true;
  static constexpr evx_type_t *type() { return &evx_t_opaque; }
  static bool to_value(In in, evx_data_t **value) { return opaque_to_evx(in, value) == 0; }
  static bool from_value(evx_data_t *value, zc_instance_t * /*handle*/, Native &native) {
    auto *opaque = static_cast<zc_opaque_t *>(std::calloc(1, sizeof(zc_opaque_t)));
    if (opaque == nullptr) {
      return false;
    }
    if (evx_to_opaque(value, opaque) != 0) {
      opaque_free(opaque);
      return false;
    }
    native = opaque;
    return true;
  }
  static void release(Native &native) {
    opaque_free(native);
    native = nullptr;
  }
};

// A separately allocated record.
template <class R>
struct Record {
  using Native = R *;
  using In = const R *;
  static constexpr bool pointer = true;
  static constexpr evx_type_t *type() { return RecordSchema<R>::type; }
  static bool to_value(In in, evx_data_t **value) { return record_to_evx(in, value); }
  static bool from_value(evx_data_t *value, zc_instance_t *handle, Native &native) {
    native = new_record<R>(value, handle);
    return native != nullptr;
  }
  static void release(Native &native) {
    record_free(native);
    native = nullptr;
  }
};

// A block of records with its count, allocated once for the whole array.
template <class R>
struct RecordArray {
  using Native = Counted<R>;
  using In = Counted<const R>;
  static constexpr bool pointer = true;
  static constexpr evx_type_t *type() { return RecordSchema<R>::array_type; }
  static bool to_value(const In &in, evx_data_t **value) {
    return record_array_to_evx(in.data, in.count, value);
  }
  static bool from_value(evx_data_t *value, zc_instance_t *handle, Native &native) {
    const long count = array_count(value);
    R *block = new_block<R>(count);
    if (block == nullptr) {
      return false;
    }
    if (!evx_array_to_record_array(value, handle, block)) {
      return false;  // the converter has released the block
    }
    native = {block, static_cast<int>(count)};
    return true;
  }
  static void release(Native &native) {
    record_array_free(native.data, native.count);
    native.data = nullptr;
  }
};

// Whether a value to send is there: a null pointer or a null array is not.
template <class T>
constexpr bool is_null(T *pointer) {
  return pointer == nullptr;
}
template <class T>
constexpr bool is_null(const Counted<T> &array) {
  return array.data == nullptr;
}

template <class Kind>
bool absent(const typename Kind::In &in) {
  if constexpr (Kind::pointer) {
    return is_null(in);
  } else {
    return false;
  }
}

// A native value as a data value. An absent one goes out as "no value" where
// that is allowed and fails the conversion where it is not.
template <class Kind>
bool send(const typename Kind::In &in, bool nullable, evx_data_t **value) {
  if (absent<Kind>(in)) {
    *value = nullptr;
    return nullable;
  }
  return Kind::to_value(in, value);
}

// A received data value as a native value. "No value" leaves the native
// value as it was, and is allowed only where the value is nullable.
template <class Kind>
bool receive(evx_data_t *value, bool nullable, zc_instance_t *handle,
             typename Kind::Native &native) {
  if (value == nullptr) {
    return nullable;
  }
  return Kind::from_value(value, handle, native);
}

}  // namespace qor::marshal
