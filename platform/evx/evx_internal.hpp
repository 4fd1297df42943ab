// Internal declarations shared by the evx translation units. Nothing here is
// exported: the library is built with -fvisibility=hidden and a version script
// that only lets evx_* through.
#ifndef EVX_INTERNAL_HPP
#define EVX_INTERNAL_HPP

// The public declarations carry default visibility; everything else is hidden.
#pragma GCC visibility push(default)
#include "evx.h"
#pragma GCC visibility pop

#include <atomic>
#include <cstddef>
#include <cstdint>

// The opaque name record: one allocation holding the header, the key and
// value pointer vectors and every string (domain first).
struct evx_name {
  uint32_t magic;  // evx::kLiveName while the name lives
  unsigned refs;   // accessed through std::atomic_ref only
  int scheme;      // -1 plain, NS_GLOB, NS_REGEX
  int npairs;
  const char *domain;
  const char **keys;
  const char **values;
  // A pattern's compiled matchers, made on first use (evx_pattern.cpp);
  // accessed through std::atomic_ref only.
  void *compiled;
};

namespace evx {

// Maximal nesting of arrays and structures that is encoded or decoded.
inline constexpr int kMaxDepth = 32;

// Allocation, routed through the test hook. Never throws.
void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *ptr, size_t size);

// Live counters.
extern std::atomic<long> g_live_values;
extern std::atomic<long> g_live_names;

class Placement;
struct Arena;

// Every value is one record with a header in front of it and the value's own
// storage behind it (tail()): a heap value is a block of its own beginning
// with the header, a decoded value a slice of its tree's arena. The header's
// magic says whether the value lives; entry points check it, so that a
// released value, a record not made here or the internal record of an array
// passed as a value is reported instead of being read.
struct Header {
  uint32_t magic;
  uint32_t slots;  // arrays: element count; the value's public fields are only informational
  Arena *arena;    // the arena the value lives in, null for a heap block of its own
};
static_assert(sizeof(Header) == 2 * sizeof(void *) && sizeof(Header) % alignof(long long) == 0,
              "the value record must stay aligned as malloc aligns");
inline constexpr uint32_t kLiveValue = 0x65767856;  // "evxV"
inline constexpr uint32_t kDeadValue = 0x64656164;
inline constexpr uint32_t kLiveName = 0x6576784e;  // "evxN"
inline constexpr uint32_t kDeadName = 0x6e646561;

// Marks a value or name dead before its memory is freed. A volatile store: a
// plain one right before free() may be optimised away.
inline void mark_dead(uint32_t &magic, uint32_t dead) {
  *static_cast<volatile uint32_t *>(&magic) = dead;
}

inline Header *header_of(const evx_data_t *v) {
  auto *record = const_cast<unsigned char *>(reinterpret_cast<const unsigned char *>(v));
  return reinterpret_cast<Header *>(record - sizeof(Header));
}

// A new value of `type` with `extra` zeroed bytes behind the record
// (reachable through tail()); refcount 1, LT_FREE. Without a placement it is
// a heap block of its own, else a slice of the placement's arena. Null on
// exhaustion.
evx_data_t *value_alloc(evx_type_t *type, size_t extra, Placement *where = nullptr);
inline unsigned char *tail(evx_data_t *v) {
  return reinterpret_cast<unsigned char *>(v + 1);
}
static_assert(sizeof(evx_data_t) % alignof(void *) == 0, "tail storage must stay aligned");

// Arrays. The value's d_rsize is its element count and d_size the bytes of
// its element vector; the elements themselves are listed only by the
// internal record (evx_data_get_internal), which lives in the value's tail,
// has d_data.array set and the value's d_data.array null. The internal
// record counts its slots, one more than there are elements: the vector ends
// with a null slot. A caller that takes the record for the value, or its
// d_rsize for the count, gets a wrong count and a record that no entry point
// accepts.
evx_data_t *array_alloc(evx_type_t *type, unsigned count, Placement *where = nullptr);
inline evx_data_t *array_record(evx_data_t *array) {
  return reinterpret_cast<evx_data_t *>(tail(array));
}
inline const evx_data_t *array_record(const evx_data_t *array) {
  return reinterpret_cast<const evx_data_t *>(reinterpret_cast<const unsigned char *>(array + 1));
}

// The element or field slots of an array or structure value (count 0 and no
// slots for any other value).
struct Slots {
  evx_data_t **at;
  unsigned count;
};
Slots slots_of(const evx_data_t *container);

// Misuse: reported on stderr and the process aborted.
[[noreturn]] void misuse(const char *caller, const void *what, const char *problem);
// Reports why `v` failed check_value and aborts.
[[noreturn]] void value_misuse(const evx_data_t *v, int kind, const char *caller);
// Is `v` a live value: a value of this library not yet released, or an
// enumeration value (a static record of its module, without a header, and
// recognised by its descriptor first: no heap value is of an enumeration type).
inline bool live_value(const evx_data_t *v) {
  return v != nullptr && ((v->d_type != nullptr && v->d_type->t_type == DT_ENUM) ||
                          header_of(v)->magic == kLiveValue);
}
// Aborts unless `v` is a live value, of that kind when kind >= 0. Returns `v`.
inline const evx_data_t *check_value(const evx_data_t *v, int kind, const char *caller) {
  if (!live_value(v) ||
      (kind >= 0 && (v->d_type == nullptr || static_cast<int>(v->d_type->t_type) != kind)))
    value_misuse(v, kind, caller);
  return v;
}
inline evx_data_t *check_value(evx_data_t *v, int kind, const char *caller) {
  return const_cast<evx_data_t *>(check_value(static_cast<const evx_data_t *>(v), kind, caller));
}
// Aborts unless `n` is a live name or pattern.
const evx_name *check_name(const evx_name *n, const char *caller);

// Drops one reference without calling the release hook.
void release(evx_data_t *value);

// Where a decoder places the values of one tree: consecutive slices of one
// or a few large blocks that belong to the tree together (an arena). Every
// value in it keeps its own reference count, so holding, releasing and
// replacing any of them behaves exactly as for heap values; the blocks go
// back to the heap at once when the last value in them is released. While
// the placement lives it holds the arena itself, so a decoder may release a
// half-built tree and go on.
class Placement {
 public:
  // `first_block`: what the first block is sized for. With `input` (the
  // decoder's offset, advancing up to `input_end`) a later block is sized for
  // the rest of the input at the rate of bytes placed per byte read so far;
  // without, later blocks double.
  explicit Placement(size_t first_block, const size_t *input = nullptr,
                     size_t input_end = 0) noexcept
      : next_block_(first_block),
        input_(input),
        input_start_(input != nullptr ? *input : 0),
        input_end_(input_end) {}
  ~Placement();
  Placement(const Placement &) = delete;
  Placement &operator=(const Placement &) = delete;

  // A slice for a value record and `extra` bytes behind it (not zeroed),
  // with the record zeroed and its header set; null on exhaustion.
  evx_data_t *place(evx_type_t *type, size_t extra) noexcept;

 private:
  bool grow(size_t need) noexcept;
  Arena *arena_ = nullptr;
  unsigned char *cursor_ = nullptr;
  unsigned char *end_ = nullptr;
  size_t next_block_;
  const size_t *input_;
  size_t input_start_;
  size_t input_end_;
  size_t placed_bytes_ = 0;
  long placed_ = 0;
};

// String-with-length constructors (no NUL check: callers validate).
evx_data_t *new_string_n(evx_type_t *type, const char *text, size_t len,
                         Placement *where = nullptr);
evx_data_t *new_opaque_n(evx_type_t *type, const void *bytes, size_t len,
                         Placement *where = nullptr);

bool is_scalar_kind(evx_datatype_t kind);
bool type_compatible(const evx_type_t *expected, const evx_type_t *actual);
// evx_data_enum_ordinal without the trip through the exported symbol.
int enum_ordinal(const evx_data_t *v);
// evx_type_accepts without the liveness check (for values inside a container).
bool accepts(const evx_type_t *type, const evx_data_t *v);

// Name construction in two steps: allocate for a known number of pairs and
// total string bytes (terminators included), then place strings in order
// (domain, key0, value0, key1, ...). name_put returns the copy's address.
struct NameBuilder {
  evx_name *name = nullptr;
  char *cursor = nullptr;
  bool start(int scheme, size_t npairs, size_t string_bytes);
  char *put(const char *text, size_t len);
};
// Counts the name as live; the builder must have placed every string.
evx_name *name_finish(NameBuilder &b);

// Matching of patterns (evx_pattern.cpp): every pair's value compiled once
// per pattern into a matcher that takes time linear in the text and bounded
// memory. 1 for a match of the whole value, 0 for none, -1 for a pattern
// that cannot be compiled (within the bounds), -2 when memory ran out.
int pattern_compile(const evx_name *pattern);
int pattern_match(const evx_name *pattern, int pair, const char *value);
// Drops the compiled matchers of a name about to be freed.
void pattern_release(evx_name *pattern);

}  // namespace evx

#endif
