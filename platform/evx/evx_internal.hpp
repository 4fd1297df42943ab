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
  unsigned refs;  // accessed through std::atomic_ref only
  int scheme;     // -1 plain, NS_GLOB, NS_REGEX
  int npairs;
  const char *domain;
  const char **keys;
  const char **values;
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

// A new value of `type` with `extra` zeroed bytes behind the record
// (reachable through tail()); refcount 1, LT_FREE. Without a placement it is
// a heap block of its own, else a slice of the placement's arena. Null on
// exhaustion.
evx_data_t *value_alloc(evx_type_t *type, size_t extra, Placement *where = nullptr);
inline unsigned char *tail(evx_data_t *v) {
  return reinterpret_cast<unsigned char *>(v + 1);
}
static_assert(sizeof(evx_data_t) % alignof(void *) == 0, "tail storage must stay aligned");

// Drops one reference without calling the release hook.
void release(evx_data_t *value);

struct Arena;

// Where a decoder places the values of one tree: consecutive slices of one
// or a few large blocks that belong to the tree together (an arena). Every
// value in it keeps its own reference count, so holding, releasing and
// replacing any of them behaves exactly as for heap values; the blocks go
// back to the heap at once when the last value in them is released. While
// the placement lives it holds the arena itself, so a decoder may release a
// half-built tree and go on.
class Placement {
 public:
  // `expected_bytes`: what the decoded tree is likely to take (the first
  // block's size); later blocks double.
  explicit Placement(size_t expected_bytes) noexcept : next_block_(expected_bytes) {}
  ~Placement();
  Placement(const Placement &) = delete;
  Placement &operator=(const Placement &) = delete;

  // A zeroed slice for a value record and `extra` bytes behind it, with the
  // record's header set; null on exhaustion.
  evx_data_t *place(evx_type_t *type, size_t extra) noexcept;

 private:
  bool grow(size_t need) noexcept;
  Arena *arena_ = nullptr;
  unsigned char *cursor_ = nullptr;
  unsigned char *end_ = nullptr;
  size_t next_block_;
  long placed_ = 0;
};

// String-with-length constructors (no NUL check: callers validate).
evx_data_t *new_string_n(evx_type_t *type, const char *text, size_t len,
                         Placement *where = nullptr);
evx_data_t *new_opaque_n(evx_type_t *type, const void *bytes, size_t len,
                         Placement *where = nullptr);

bool is_scalar_kind(evx_datatype_t kind);
bool type_compatible(const evx_type_t *expected, const evx_type_t *actual);
// What evx_data_enum_ordinal and evx_type_accepts answer, without the trip
// through the exported symbols.
int enum_ordinal(const evx_data_t *v);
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

}  // namespace evx

#endif
