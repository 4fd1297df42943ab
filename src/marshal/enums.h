// Enumeration converters. A native constant maps to the static singleton of
// its member; a data value maps back only when it is that singleton itself.
// Both directions read the descriptor's member table, so the table is the
// one place that pairs wire members, native constants and singletons.
#pragma once

#include <cstdint>
#include <cstring>

#include "evx.h"

namespace qor::marshal {

template <class Enum>
bool evx_to_enum(const evx_type_t &type, const evx_data_t *value, Enum *native) {
  const evx_enumval_t *members = type.t_aux.t_enum;
  // The module's singletons carry their ordinal: try that member first. Only
  // the address decides; any other value falls through to the search.
  if (value != nullptr) {
    int32_t guess;
    std::memcpy(&guess, &value->d_data, sizeof guess);
    if (guess >= 0 && static_cast<unsigned>(guess) < type.t_size &&
        members[guess].ev_data == value) {
      *native = static_cast<Enum>(members[guess].ev_value);
      return true;
    }
  }
  for (unsigned ordinal = 0; ordinal < type.t_size; ++ordinal) {
    if (members[ordinal].ev_data == value) {
      *native = static_cast<Enum>(members[ordinal].ev_value);
      return true;
    }
  }
  return false;
}

// The 32 bits of a native enumeration object. A C caller may store any
// number there (negative ones included); copying the bits never reads the
// object as a C++ enum, whose range such a number may lie outside of.
template <class Enum>
int32_t enum_bits(const Enum &native) {
  static_assert(sizeof(Enum) == sizeof(int32_t));
  int32_t bits;
  std::memcpy(&bits, &native, sizeof bits);
  return bits;
}

inline bool enum_to_evx(const evx_type_t &type, int32_t native, evx_data_t **value) {
  const evx_enumval_t *members = type.t_aux.t_enum;
  for (unsigned ordinal = 0; ordinal < type.t_size; ++ordinal) {
    if (members[ordinal].ev_value == native) {
      *value = members[ordinal].ev_data;
      return true;
    }
  }
  return false;
}

// A boolean_t from the bits a C caller stored: any number but 0 is true, as
// in C. Converting the number itself could make a boolean_t outside its
// range.
inline boolean_t boolean_from_bits(int32_t bits) {
  return bits != 0 ? B_TRUE : B_FALSE;
}

}  // namespace qor::marshal
