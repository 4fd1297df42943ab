// The descriptors the harnesses decode as: the module's structures, arrays
// and enumerations (found through the runtime's registry, as a client sees
// them) and the built-in ones. Shared by the harnesses and the seed
// generator, so that a seed's selector byte means the same type everywhere.
#pragma once

#include <cstddef>

#include "evx.h"

namespace qor::fuzz {

struct FuzzType {
  const char *name;
  evx_type_t *type;
};

// The table, resolved on first use; aborts when a module type cannot be found
// (the harness would otherwise silently fuzz less than it claims).
const FuzzType *fuzz_types();
std::size_t fuzz_type_count();
// Index of a type by name in the table; aborts for an unknown name.
std::size_t fuzz_type_index(const char *name);
evx_type_t *fuzz_type(const char *name);

// Descriptors the module does not have, for the decoder's limits only (the
// decode harness appends them to the table above): nesting past the depth
// limit, a structure that contains itself, an empty structure and
// enumeration, a field of a kind without encoding.
const FuzzType *synthetic_types();
std::size_t synthetic_type_count();
// Index of a type in the decode harness's table (module and built-in types,
// then the synthetic ones), and the type at a selector byte.
std::size_t decode_type_index(const char *name);
const FuzzType &decode_type(unsigned char selector);

// Stops the process with a message; used for every violated property.
[[noreturn]] void fail(const char *what);
inline void require(bool condition, const char *what) {
  if (!condition) fail(what);
}

}  // namespace qor::fuzz
