// Data values: built-in descriptors, constructors, structures, arrays,
// reference counting, copy, equality, counters and hooks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "evx_internal.hpp"

// ---------------------------------------------------------------------------
// Built-in descriptors: constant-initialised (no dynamic initialiser).
// ---------------------------------------------------------------------------
extern "C" {
// The kind in t_type matters more than the address for these scalars: type_compatible treats two
// different descriptors of one scalar kind as the same type, so values made here also fit fields
// that use another descriptor of that kind.
evx_type_t evx_t_string = {DT_STRING, "string", -1, 0, {.t_array = nullptr}, B_FALSE};
evx_type_t evx_t_boolean = {DT_BOOLEAN, "boolean", -1, 0, {.t_array = nullptr}, B_FALSE};
evx_type_t evx_t_integer = {DT_INT, "integer", -1, 0, {.t_array = nullptr}, B_FALSE};
evx_type_t evx_t_uinteger = {DT_UINT, "uinteger", -1, 0, {.t_array = nullptr}, B_FALSE};
evx_type_t evx_t_ulong = {DT_ULONG, "ulong", -1, 0, {.t_array = nullptr}, B_FALSE};
evx_type_t evx_t_time = {DT_TIME, "time", -1, 0, {.t_array = nullptr}, B_FALSE};
evx_type_t evx_t_name = {DT_NAME, "name", -1, 0, {.t_array = nullptr}, B_FALSE};
evx_type_t evx_t_opaque = {DT_OPAQUE, "opaque", -1, 0, {.t_array = nullptr}, B_FALSE};
// Holds only the address of evx_t_string, which is a constant expression, so this descriptor also
// needs no code to run at start-up.
evx_type_t evx_t_array_string = {DT_ARRAY, "string_array", -1, 0, {.t_array = &evx_t_string},
                                 B_FALSE};
}

namespace evx {

// A statistic only, so relaxed ordering is enough. Heap values are added one by one, placed values
// in one sum when their Placement ends, and each release subtracts its total once.
std::atomic<long> g_live_values{0};
std::atomic<long> g_live_names{0};

namespace {

// Hooks: a flag read on the fast path, the pair itself under a mutex so that
// hook and context never tear.
struct Hooks {
  std::mutex mu;
  std::atomic<bool> alloc_set{false};
  evx_alloc_hook_f alloc = nullptr;
  void *alloc_ctx = nullptr;
  std::atomic<bool> release_set{false};
  evx_release_hook_f rel = nullptr;
  void *rel_ctx = nullptr;
};
// With constinit the mutex and flags are ready before any dynamic initialiser runs, so a static
// constructor elsewhere may already create values or set hooks.
constinit Hooks g_hooks;

// Asks the allocation hook whether to refuse a request; a non-zero answer makes the caller return
// null as if memory had run out. The pair is copied under the mutex but called after it is
// dropped, so a hook may itself change the hooks without deadlock. A call may therefore still be
// running with the old context after the hook is replaced.
bool alloc_refused(size_t size) {
  if (!g_hooks.alloc_set.load(std::memory_order_acquire)) return false;
  evx_alloc_hook_f hook;
  void *ctx;
  {
    std::lock_guard<std::mutex> lock(g_hooks.mu);
    hook = g_hooks.alloc;
    ctx = g_hooks.alloc_ctx;
  }
  return hook != nullptr && hook(size, ctx) != 0;
}

// d_refs is a plain unsigned in the record, so access that may be concurrent has to go through
// this view to be atomic.
inline std::atomic_ref<unsigned> refs_of(evx_data_t *v) {
  return std::atomic_ref<unsigned>(v->d_refs);
}

// Is `v` a value that reference counting applies to?
inline bool counted(const evx_data_t *v) {
  // Hold and release both use this test, so they agree on which values to ignore: null,
  // enumeration values, and anything whose lifetime is not LT_FREE, such as an array's internal
  // record.
  return v != nullptr && v->d_lifetime == LT_FREE &&
         !(v->d_type != nullptr && v->d_type->t_type == DT_ENUM);
}

}  // namespace

namespace {
constexpr size_t kRecordBytes = sizeof(Header) + sizeof(evx_data_t);
}  // namespace

// An arena: blocks, newest first, each beginning with the address of the one
// before; the arena record itself sits at the start of the first block's
// slices. `live` counts the values placed in it and not yet released, plus
// a large bias while its placement still places values.
struct Arena {
  std::atomic<long> live;
  unsigned char *newest;
};

namespace {

// Keeps `live` above zero during placement even if every value placed so far is released. Example:
// three values are placed and one is released, leaving bias - 1; the destructor subtracts bias -
// 3, and `live` becomes 2, the number of values still held.
constexpr long kPlacementBias = std::numeric_limits<long>::max() / 2;
constexpr size_t kMinBlock = 1024;
// Blocks stay below this unless one value needs more: a tree of gigabytes
// takes many blocks rather than one that may not be had in one piece.
constexpr size_t kMaxBlock = size_t{64} << 20;
constexpr size_t kSliceAlign = alignof(std::max_align_t);

// The link must be read before its block is freed. The arena record sits in the oldest block, so
// it goes too and must not be touched afterwards.
void free_blocks(unsigned char *block) {
  while (block != nullptr) {
    unsigned char *older = nullptr;
    std::memcpy(&older, block, sizeof older);
    std::free(block);
    block = older;
  }
}

// fetch_sub returns the count before the subtraction, so equality with `values` means it has just
// reached zero and this caller alone frees the blocks. The acquire-release order makes other
// threads' last writes to the arena's values visible before the memory goes.
void arena_drop(Arena *arena, long values) {
  if (arena->live.fetch_sub(values, std::memory_order_acq_rel) == values)
    free_blocks(arena->newest);
}

// What one release reclaims, settled once at its end: the shared counters
// are touched once per release, not once per value, and an arena's blocks
// are only returned after the walk through them is over.
class Reclaim {
 public:
  Reclaim() = default;
  Reclaim(const Reclaim &) = delete;
  Reclaim &operator=(const Reclaim &) = delete;
  ~Reclaim() {
    settle_arena();
    if (values_ != 0) g_live_values.fetch_sub(values_, std::memory_order_relaxed);
  }
  void heap_value(Header *block) {
    std::free(block);
    values_++;
  }
  // A value of `arena` died. The values whose memory the walk still reads
  // (its parents) are not dead yet, so settling early frees nothing in use.
  void arena_value(Arena *arena) {
    // Runs of values from one arena are gathered into one subtraction; a value from a different
    // arena settles the previous run first, because only one arena is remembered at a time.
    if (arena != arena_) {
      settle_arena();
      arena_ = arena;
    }
    arena_values_++;
    values_++;
  }

 private:
  void settle_arena() {
    if (arena_values_ != 0) arena_drop(arena_, arena_values_);
    arena_values_ = 0;
  }
  Arena *arena_ = nullptr;
  long arena_values_ = 0;
  long values_ = 0;
};

void release_into(evx_data_t *v, Reclaim &reclaim);

// Gives up what a dying value holds: its reference to a name, or one reference for each slot of an
// array or structure. The recursion goes as deep as the values are nested. Null slots need no test
// here because release_into ignores them.
void release_contents(evx_data_t *v, Reclaim &reclaim) {
  if (v->d_type == nullptr) return;
  if (v->d_type->t_type == DT_NAME) {
    if (v->d_data.name != nullptr) evx_name_rele(v->d_data.name);
    return;
  }
  // Strings, bytes and element vectors live in the same block.
  const Slots slots = slots_of(v);
  for (unsigned i = 0; i < slots.count; i++) release_into(slots.at[i], reclaim);
}

void release_into(evx_data_t *v, Reclaim &reclaim) {
  if (!counted(v)) return;
  // The sole holder needs no atomic decrement: nobody else can take a
  // reference to a value only it holds.
  if (refs_of(v).load(std::memory_order_acquire) != 1 &&
      refs_of(v).fetch_sub(1, std::memory_order_acq_rel) != 1)
    return;
  // The sole-holder path skipped the decrement and still has 1 here, so the store leaves 0 on both
  // paths.
  refs_of(v).store(0, std::memory_order_relaxed);
  Header *header = header_of(v);
  mark_dead(header->magic, kDeadValue);
  // Children go before the value's own memory, because the slot vector being walked lies in the
  // same block as the value.
  release_contents(v, reclaim);
  if (header->arena != nullptr)
    reclaim.arena_value(header->arena);
  else
    reclaim.heap_value(header);
}

}  // namespace

// A size of zero is raised to one byte, so a null result means only refusal or failure, never an
// empty request.
void *xmalloc(size_t size) {
  if (alloc_refused(size)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

void *xcalloc(size_t count, size_t size) {
  // Tests by division because count * size could wrap round to a small number. The product is then
  // exact for the hook and for calloc.
  if (size != 0 && count > std::numeric_limits<size_t>::max() / size) return nullptr;
  if (alloc_refused(count * size)) return nullptr;
  return std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
}

// When the hook refuses or realloc fails, the old block is untouched and still belongs to the
// caller, who must keep the original pointer until the result is known to be non-null.
void *xrealloc(void *ptr, size_t size) {
  if (alloc_refused(size)) return nullptr;
  return std::realloc(ptr, size == 0 ? 1 : size);
}

// Creates a value with one reference and `extra` zeroed bytes behind it, on the heap or in an
// arena. Callers rely on the zeroes: container slots start as null, so a half-filled container can
// be released at any moment.
evx_data_t *value_alloc(evx_type_t *type, size_t extra, Placement *where) {
  if (where != nullptr) {
    evx_data_t *v = where->place(type, extra);
    if (v != nullptr && extra != 0) std::memset(tail(v), 0, extra);
    return v;
  }
  if (extra > std::numeric_limits<size_t>::max() - kRecordBytes) return nullptr;
  // The zeroed header leaves `arena` null, which is how release_into later tells a heap block from
  // an arena slice.
  auto *h = static_cast<Header *>(xcalloc(1, kRecordBytes + extra));
  if (h == nullptr) return nullptr;
  h->magic = kLiveValue;
  auto *v = reinterpret_cast<evx_data_t *>(h + 1);
  v->d_type = type;
  v->d_refs = 1;
  v->d_lifetime = LT_FREE;
  g_live_values.fetch_add(1, std::memory_order_relaxed);
  return v;
}

// The Reclaim object is destroyed after the whole walk, and that is when the counters are adjusted
// and the last arena touched may be freed.
void release(evx_data_t *v) {
  Reclaim reclaim;
  release_into(v, reclaim);
}

// Until this runs, placed values are missing from the global counter. If every one was already
// released, the drop below brings `live` to zero and frees the blocks here; otherwise the last
// release does so.
Placement::~Placement() {
  if (placed_ != 0) g_live_values.fetch_add(placed_, std::memory_order_relaxed);
  // The placed values are counted in place of the bias.
  if (arena_ != nullptr) arena_drop(arena_, kPlacementBias - placed_);
}

// Starts a new block with room for at least `need` bytes. No member changes before the allocation
// has succeeded, so after a false result the arena and its earlier values are still usable.
bool Placement::grow(size_t need) noexcept {
  const bool first = arena_ == nullptr;
  const size_t head = sizeof(std::max_align_t) + (first ? sizeof(Arena) : 0);
  size_t wanted = next_block_;
  if (!first && input_ != nullptr && *input_ > input_start_) {
    // The rest of the input at the rate seen so far, and an eighth more.
    const double rate =
        static_cast<double>(placed_bytes_) / static_cast<double>(*input_ - input_start_);
    // Example: 3000 bytes placed for 1000 bytes of input give a rate of 3; with 4000 bytes of
    // input left the estimate is 3 * 4000 * 1.125 = 13500 bytes.
    const double rest = rate * static_cast<double>(input_end_ - *input_) * 1.125;
    wanted = rest < static_cast<double>(kMaxBlock) ? static_cast<size_t>(rest) : kMaxBlock;
  }
  // The estimate may be tiny near the end of the input, and the doubled size may pass the maximum,
  // so both are brought into range here. Only a single large value, handled below, can exceed
  // kMaxBlock.
  size_t size = wanted < kMinBlock ? kMinBlock : wanted > kMaxBlock ? kMaxBlock : wanted;
  if (need > std::numeric_limits<size_t>::max() / 2 - head) return false;
  if (size < need + head) size = need + head;
  auto *block = static_cast<unsigned char *>(xmalloc(size));
  if (block == nullptr) return false;
  unsigned char *older = first ? nullptr : arena_->newest;
  // The link occupies the start of the block, padded to sizeof(std::max_align_t) so that what
  // follows is aligned for any ordinary type.
  std::memcpy(block, &older, sizeof older);
  cursor_ = block + sizeof(std::max_align_t);
  end_ = block + size;
  if (first) {
    arena_ = new (cursor_) Arena{{kPlacementBias}, block};
    cursor_ += (sizeof(Arena) + kSliceAlign - 1) / kSliceAlign * kSliceAlign;
  } else {
    arena_->newest = block;
  }
  // The doubled size is used when there is no input progress to estimate from.
  next_block_ = size <= std::numeric_limits<size_t>::max() / 2 ? size * 2 : size;
  return true;
}

// Cuts one slice for header, value and `extra` bytes from the current block. Unlike value_alloc it
// leaves the extra bytes unset, so the caller must write them all. `live` is not raised, since the
// bias stands in for the value until the Placement ends.
evx_data_t *Placement::place(evx_type_t *type, size_t extra) noexcept {
  if (extra > std::numeric_limits<size_t>::max() / 2 - kRecordBytes) return nullptr;
  // Rounds up so that the next slice starts aligned: with an alignment of 16, 100 bytes take (100
  // + 15) / 16 * 16 = 112.
  const size_t need = (kRecordBytes + extra + kSliceAlign - 1) / kSliceAlign * kSliceAlign;
  // When the value does not fit, the space left in the old block is abandoned, because the cursor
  // moves to the new one.
  if (static_cast<size_t>(end_ - cursor_) < need && !grow(need)) return nullptr;
  auto *header = new (cursor_) Header{kLiveValue, 0, arena_};
  cursor_ += need;
  placed_bytes_ += need;
  auto *v = new (header + 1) evx_data_t{};
  v->d_type = type;
  v->d_refs = 1;
  v->d_lifetime = LT_FREE;
  placed_++;
  return v;
}

// Lays out an array in one block: the value, its internal record, then count + 1 pointers. For a
// count of 3 the value's d_rsize is 3, the record's is 4, and the fourth pointer stays null as a
// terminator outside the counted slots.
evx_data_t *array_alloc(evx_type_t *type, unsigned count, Placement *where) {
  const size_t slots = static_cast<size_t>(count) + 1;
  if (slots > (std::numeric_limits<size_t>::max() - sizeof(evx_data_t)) / sizeof(evx_data_t *))
    return nullptr;
  evx_data_t *v = value_alloc(type, sizeof(evx_data_t) + sizeof(evx_data_t *) * slots, where);
  if (v == nullptr) return nullptr;
  // slots_of and evx_array_count take the length from the header, not from the d_rsize fields.
  header_of(v)->slots = count;
  v->d_rsize = count;
  v->d_size = static_cast<unsigned>(sizeof(evx_data_t *) * slots);
  evx_data_t *record = array_record(v);
  record->d_type = type;
  record->d_size = 0;
  record->d_rsize = count + 1;
  // LT_REF keeps the record out of reference counting; it lives and dies with the array that
  // contains it.
  record->d_lifetime = LT_REF;
  // The way back to the array lets value_misuse recognise a record passed where the array was
  // meant.
  record->d_user_private = v;
  record->d_data.array = reinterpret_cast<evx_data_t **>(record + 1);
  return v;
}

// The one place that knows where children are kept, shared by release, copy and comparison. Kinds
// without children, and a structure with no vector, give a count of zero, so loops over the result
// simply do not run.
Slots slots_of(const evx_data_t *v) {
  if (v == nullptr || v->d_type == nullptr) return {nullptr, 0};
  if (v->d_type->t_type == DT_ARRAY) return {array_record(v)->d_data.array, header_of(v)->slots};
  if (v->d_type->t_type == DT_STRUCT && v->d_data.array != nullptr)
    return {v->d_data.array, v->d_rsize};
  return {nullptr, 0};
}

// Reports a programming error and does not return, so callers need no path after it. Ordinary
// failures such as lack of memory give a null result instead.
void misuse(const char *caller, const void *what, const char *problem) {
  (void)std::fprintf(stderr, "libevx: misuse in %s: %p %s\n", caller, what, problem);
  (void)std::fflush(stderr);
  std::abort();
}

evx_data_t *new_string_n(evx_type_t *type, const char *text, size_t len, Placement *where) {
  // The terminator needs len + 1 bytes, which would wrap to zero for the largest size_t.
  if (len == std::numeric_limits<size_t>::max()) return nullptr;
  // The tail is written whole: a placed one need not be zeroed first.
  evx_data_t *v = where != nullptr ? where->place(type, len + 1) : value_alloc(type, len + 1);
  if (v == nullptr) return nullptr;
  char *s = reinterpret_cast<char *>(tail(v));
  if (len != 0) std::memcpy(s, text, len);
  s[len] = '\0';
  v->d_data.string = s;
  return v;
}

evx_data_t *new_opaque_n(evx_type_t *type, const void *bytes, size_t len, Placement *where) {
  // d_size is an unsigned int, so a longer size_t length could not be recorded.
  if (len > std::numeric_limits<unsigned>::max()) return nullptr;
  evx_data_t *v = where != nullptr ? where->place(type, len) : value_alloc(type, len);
  if (v == nullptr) return nullptr;
  if (len != 0) std::memcpy(tail(v), bytes, len);
  // Set even for a length of zero, so an empty opaque value made here has a non-null pointer.
  v->d_data.opaque = tail(v);
  v->d_size = v->d_rsize = static_cast<unsigned>(len);
  return v;
}

namespace {
// Scalars held entirely in d_data (and d_size), with no storage of their own.
bool is_inline_scalar_kind(evx_datatype_t kind) {
  // copy_value copies these kinds bit by bit, so a kind whose d_data holds a pointer or a
  // reference must not be added to the list.
  switch (kind) {
    case DT_BOOLEAN:
    case DT_INT:
    case DT_UINT:
    case DT_LONG:
    case DT_ULONG:
    case DT_FLOAT:
    case DT_DOUBLE:
    case DT_TIME:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool is_scalar_kind(evx_datatype_t kind) {
  return is_inline_scalar_kind(kind) || kind == DT_STRING || kind == DT_OPAQUE ||
         kind == DT_SECRET || kind == DT_NAME;
}

// Compares descriptors by structure for arrays, by kind for scalars and by address for everything
// else. Two separate descriptors for arrays of strings match: the first round sees two arrays, the
// second two strings. Two separate structure descriptors never match, even with identical fields.
// The depth limit ends the loop if array descriptors refer back to themselves.
bool type_compatible(const evx_type_t *expected, const evx_type_t *actual) {
  for (int depth = 0; depth <= kMaxDepth; depth++) {
    if (expected == nullptr || actual == nullptr) return false;
    if (expected == actual) return true;
    if (is_scalar_kind(expected->t_type)) return expected->t_type == actual->t_type;
    if (expected->t_type != DT_ARRAY || actual->t_type != DT_ARRAY) return false;
    expected = expected->t_aux.t_array;
    actual = actual->t_aux.t_array;
  }
  return false;
}

// Looks for the value's address in its descriptor's table, not for its payload, so a copy of a
// singleton's record gives -1.
int enum_ordinal(const evx_data_t *v) {
  if (v == nullptr || v->d_type == nullptr || v->d_type->t_type != DT_ENUM) return -1;
  const evx_type_t *t = v->d_type;
  if (t->t_aux.t_enum == nullptr) return -1;
  for (unsigned i = 0; i < t->t_size && i <= static_cast<unsigned>(std::numeric_limits<int>::max());
       i++)
    if (t->t_aux.t_enum[i].ev_data == v) return static_cast<int>(i);
  return -1;
}

// Picks the most specific message for a value that has failed its check. Liveness is examined
// before kind, and a negative `kind` means any kind was acceptable. Every path ends in misuse,
// which also keeps the local text buffer valid while it is printed.
void value_misuse(const evx_data_t *v, int kind, const char *caller) {
  if (v == nullptr) misuse(caller, v, "is no data value (null)");
  const evx_type_t *t = v->d_type;
  if (!live_value(v)) {
    if (v->d_lifetime == LT_REF && v->d_user_private != nullptr &&
        array_record(static_cast<const evx_data_t *>(v->d_user_private)) == v)
      misuse(caller, v, "is the internal record of an array, not the array value");
    misuse(caller, v, "is not a live data value (released, or not made by libevx)");
  }
  if (kind >= 0 && (t == nullptr || static_cast<int>(t->t_type) != kind)) {
    char text[96];
    (void)std::snprintf(text, sizeof text, "is a value of kind %d where kind %d is required",
                        t != nullptr ? static_cast<int>(t->t_type) : -1, kind);
    misuse(caller, v, text);
  }
  misuse(caller, v, "failed a check");
}

bool accepts(const evx_type_t *type, const evx_data_t *v) {
  if (type == nullptr || v == nullptr || v->d_type == nullptr) return false;
  if (!type_compatible(type, v->d_type)) return false;
  // An enumeration value is only ever one of its descriptor's singletons.
  if (type->t_type == DT_ENUM && enum_ordinal(v) < 0) return false;
  return true;
}

namespace {

// Stores `value` in a container's slot and releases what the slot held.
int store_in_slot(evx_data_t **slot, evx_data_t *value) {
  // The slot takes over the caller's reference without adding one. It is overwritten before the
  // old value is released, so it never points at a dead value. Storing the value a slot already
  // holds therefore still needs a reference of its own to hand over.
  evx_data_t *old = *slot;
  *slot = value;
  release(old);
  return 0;
}

int field_index(const evx_data_t *s, const char *field) {
  if (s == nullptr || s->d_type == nullptr || s->d_type->t_type != DT_STRUCT || field == nullptr)
    return -1;
  const evx_type_t *t = s->d_type;
  if (t->t_aux.t_fields == nullptr || s->d_data.array == nullptr) return -1;
  // Uses the smaller of the descriptor's and the value's field counts, so an index returned here
  // is valid for both the field table and the slot vector.
  const unsigned n = t->t_size < s->d_rsize ? t->t_size : s->d_rsize;
  // Callers usually pass the very string of the field table (a module's
  // converters and its descriptors share their names): try identity first.
  for (unsigned i = 0; i < n; i++) {
    if (t->t_aux.t_fields[i].sf_name == field) return static_cast<int>(i);
  }
  for (unsigned i = 0; i < n; i++) {
    const char *name = t->t_aux.t_fields[i].sf_name;
    if (name != nullptr && std::strcmp(name, field) == 0) return static_cast<int>(i);
  }
  return -1;
}

evx_data_t *copy_value(const evx_data_t *v, int depth);

// Copies a container slot by slot. The new slots begin as null, which makes releasing a partial
// copy correct: the children copied so far are released and the rest are skipped.
evx_data_t *copy_container(const evx_data_t *v, int depth) {
  const Slots from = slots_of(v);
  evx_data_t *c = nullptr;
  if (v->d_type->t_type == DT_ARRAY) {
    c = array_alloc(v->d_type, from.count);
  } else if ((c = value_alloc(v->d_type, sizeof(evx_data_t *) * size_t{from.count})) != nullptr) {
    c->d_size = c->d_rsize = from.count;
    c->d_data.array = reinterpret_cast<evx_data_t **>(tail(c));
  }
  if (c == nullptr) return nullptr;
  const Slots to = slots_of(c);
  for (unsigned i = 0; i < from.count; i++) {
    // An empty slot stays empty. It must not reach copy_value, whose null result would be taken
    // for a failure and discard the whole copy.
    if (from.at[i] == nullptr) continue;
    evx_data_t *ec = copy_value(from.at[i], depth + 1);
    if (ec == nullptr) {
      release(c);
      return nullptr;
    }
    to.at[i] = ec;
  }
  return c;
}

// Makes a deep copy with one reference for the caller, or returns null when the value is null or
// malformed, its kind is not supported, nesting is too deep or memory runs out.
evx_data_t *copy_value(const evx_data_t *v, int depth) {
  if (v == nullptr || v->d_type == nullptr) return nullptr;
  if (depth > 4 * kMaxDepth) return nullptr;
  if (is_inline_scalar_kind(v->d_type->t_type)) {
    evx_data_t *c = value_alloc(v->d_type, 0);
    if (c == nullptr) return nullptr;
    c->d_size = v->d_size;
    c->d_rsize = v->d_rsize;
    // Copies the whole union, so the kind need not be known here.
    std::memcpy(&c->d_data, &v->d_data, sizeof c->d_data);
    return c;
  }
  switch (v->d_type->t_type) {
    case DT_ENUM:
      // No reference is added, which is balanced because release ignores enumeration values.
      return const_cast<evx_data_t *>(v);  // singletons are shared
    case DT_STRING:
      if (v->d_data.string == nullptr) return nullptr;
      return new_string_n(v->d_type, v->d_data.string, std::strlen(v->d_data.string));
    case DT_OPAQUE:
      if (v->d_data.opaque == nullptr && v->d_size != 0) return nullptr;
      return new_opaque_n(v->d_type, v->d_data.opaque, v->d_size);
    case DT_NAME: {
      if (v->d_data.name == nullptr) return nullptr;
      evx_data_t *c = value_alloc(v->d_type, 0);
      if (c == nullptr) return nullptr;
      // The copy shares the name but holds its own reference, which release_contents gives back.
      c->d_data.name = evx_name_hold(v->d_data.name);
      return c;
    }
    case DT_ARRAY:
      return copy_container(v, depth);
    case DT_STRUCT:
      if (v->d_data.array == nullptr && v->d_rsize != 0) return nullptr;
      return copy_container(v, depth);
    default:
      return nullptr;  // secret, dictionary, reference, void: not supported
  }
}

bool equal_value(const evx_data_t *a, const evx_data_t *b, int depth) {
  // Besides saving work, this makes a value equal to itself even when it holds a NaN; two separate
  // NaN values compare unequal below.
  if (a == b) return true;
  if (a == nullptr || b == nullptr || a->d_type == nullptr || b->d_type == nullptr) return false;
  if (depth > 4 * kMaxDepth) return false;
  if (!type_compatible(a->d_type, b->d_type) || !type_compatible(b->d_type, a->d_type))
    return false;
  switch (a->d_type->t_type) {
    case DT_ENUM:
      // Singletons compare by identity; other records by descriptor and payload.
      return a->d_type == b->d_type && enum_ordinal(a) < 0 && enum_ordinal(b) < 0 &&
             a->d_data.integer == b->d_data.integer;
    case DT_BOOLEAN: {
      int ra, rb;  // as ints: C callers may have stored any value
      std::memcpy(&ra, &a->d_data.boolean, sizeof ra);
      std::memcpy(&rb, &b->d_data.boolean, sizeof rb);
      return ra == rb;
    }
    case DT_INT:
      return a->d_data.integer == b->d_data.integer;
    case DT_UINT:
      return a->d_data.uinteger == b->d_data.uinteger;
    case DT_LONG:
      return a->d_data.llong == b->d_data.llong;
    case DT_ULONG:
      return a->d_data.ulong == b->d_data.ulong;
    case DT_FLOAT:
    case DT_DOUBLE:
      return a->d_data.dbl == b->d_data.dbl;
    case DT_TIME:
      return a->d_data.time.tv_sec == b->d_data.time.tv_sec &&
             a->d_data.time.tv_nsec == b->d_data.time.tv_nsec;
    case DT_STRING:
      // A null string equals only another null string, and strcmp is never given one.
      if (a->d_data.string == nullptr || b->d_data.string == nullptr)
        return a->d_data.string == b->d_data.string;
      return std::strcmp(a->d_data.string, b->d_data.string) == 0;
    case DT_OPAQUE:
      return a->d_size == b->d_size &&
             (a->d_size == 0 || std::memcmp(a->d_data.opaque, b->d_data.opaque, a->d_size) == 0);
    case DT_NAME:
      return evx_name_equal(a->d_data.name, b->d_data.name) == B_TRUE;
    case DT_ARRAY:
    case DT_STRUCT: {
      const Slots sa = slots_of(a);
      const Slots sb = slots_of(b);
      if (sa.count != sb.count) return false;
      // Compared slot by slot in order; two empty slots are equal, an empty and a filled one are
      // not.
      if (sa.count != 0 && (sa.at == nullptr || sb.at == nullptr)) return false;
      for (unsigned i = 0; i < sa.count; i++)
        if (!equal_value(sa.at[i], sb.at[i], depth + 1)) return false;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace
}  // namespace evx

using namespace evx;

extern "C" {

// A wrong descriptor aborts, while lack of memory returns null. All fields start out null, and
// d_rsize is the count that slots_of later walks.
evx_data_t *evx_data_new_struct(evx_type_t *type) {
  if (type == nullptr || type->t_type != DT_STRUCT ||
      (type->t_size != 0 && type->t_aux.t_fields == nullptr))
    misuse(__func__, type, "is not a structure descriptor");
  evx_data_t *v = value_alloc(type, sizeof(evx_data_t *) * static_cast<size_t>(type->t_size));
  if (v == nullptr) return nullptr;
  v->d_size = v->d_rsize = type->t_size;
  v->d_data.array = reinterpret_cast<evx_data_t **>(tail(v));
  return v;
}

evx_data_t *evx_data_new_array(evx_type_t *type, int nelem) {
  if (type == nullptr || type->t_type != DT_ARRAY || type->t_aux.t_array == nullptr)
    misuse(__func__, type, "is not an array descriptor");
  // A negative count is treated as a failed construction, not as misuse; zero gives a valid empty
  // array.
  if (nelem < 0) return nullptr;
  return array_alloc(type, static_cast<unsigned>(nelem));
}

// On success the array owns the caller's reference to `elem`, so the caller must not free it as
// well. A null element returns -1 and leaves the slot as it was, so an element cannot be cleared
// this way.
int evx_array_set(evx_data_t *array, int index, evx_data_t *elem) {
  check_value(array, DT_ARRAY, __func__);
  if (elem == nullptr) return -1;  // a failed constructor's result: nothing to store
  check_value(elem, -1, __func__);
  if (array->d_lifetime != LT_FREE) misuse(__func__, array, "is a constant array");
  const Slots slots = slots_of(array);
  if (index < 0 || static_cast<unsigned>(index) >= slots.count)
    misuse(__func__, array, "has no element at that index");
  if (!accepts(array->d_type->t_aux.t_array, elem))
    misuse(__func__, elem, "does not fit the array's element type");
  return store_in_slot(&slots.at[index], elem);
}

// Takes over the caller's reference to `value` like evx_array_set, but here null is allowed and
// empties the field, releasing what it held. An unknown field name aborts, whereas evx_struct_get
// answers it with null.
int evx_struct_set(evx_data_t *structure, const char *field, evx_data_t *value) {
  check_value(structure, DT_STRUCT, __func__);
  const int i = field_index(structure, field);
  if (i < 0) misuse(__func__, field, "names no field of the structure");
  if (structure->d_lifetime != LT_FREE) misuse(__func__, structure, "is a constant structure");
  if (value != nullptr &&
      !accepts(structure->d_type->t_aux.t_fields[i].sf_type, check_value(value, -1, __func__)))
    misuse(__func__, value, "does not fit the field's type");
  return store_in_slot(&structure->d_data.array[i], value);
}

// The result is borrowed: it stays valid only while the structure keeps it, so a caller who needs
// it longer must call evx_data_hold. Null may mean an unknown field or an empty one.
evx_data_t *evx_struct_get(evx_data_t *structure, const char *field) {
  if (structure == nullptr) return nullptr;
  check_value(structure, -1, __func__);
  const int i = field_index(structure, field);
  return i < 0 ? nullptr : structure->d_data.array[i];
}

// Arrays answer with their internal record; every other value is its own.
evx_data_t *evx_data_get_internal(evx_data_t *value, evx_datatype_t kind) {
  if (value == nullptr) return nullptr;
  check_value(value, -1, __func__);
  if (value->d_type == nullptr || value->d_type->t_type != kind) return nullptr;
  return kind == DT_ARRAY ? array_record(value) : value;
}

// Gives back one reference; the value dies only if it was the last. The hook runs first, while the
// value is still whole, and also for null or when other references remain. Children released along
// with a container do not reach the hook.
void evx_data_free(evx_data_t *value) {
  if (value != nullptr) check_value(value, -1, __func__);
  if (g_hooks.release_set.load(std::memory_order_acquire)) {
    evx_release_hook_f hook;
    void *ctx;
    {
      std::lock_guard<std::mutex> lock(g_hooks.mu);
      hook = g_hooks.rel;
      ctx = g_hooks.rel_ctx;
    }
    if (hook != nullptr) hook(value, ctx);
  }
  release(value);
}

evx_data_t *evx_data_new_string(const char *text) {
  if (text == nullptr) return nullptr;
  return new_string_n(&evx_t_string, text, std::strlen(text));
}

evx_data_t *evx_data_new_boolean(boolean_t value) {
  evx_data_t *v = value_alloc(&evx_t_boolean, 0);
  int raw;  // as an int: a C caller may pass any value; non-zero is true
  std::memcpy(&raw, &value, sizeof raw);
  if (v != nullptr) v->d_data.boolean = raw != 0 ? B_TRUE : B_FALSE;
  return v;
}

evx_data_t *evx_data_new_integer(int value) {
  evx_data_t *v = value_alloc(&evx_t_integer, 0);
  if (v != nullptr) v->d_data.integer = value;
  return v;
}

evx_data_t *evx_data_new_uinteger(unsigned value) {
  evx_data_t *v = value_alloc(&evx_t_uinteger, 0);
  if (v != nullptr) v->d_data.uinteger = value;
  return v;
}

evx_data_t *evx_data_new_ulong(unsigned long long value) {
  evx_data_t *v = value_alloc(&evx_t_ulong, 0);
  if (v != nullptr) v->d_data.ulong = value;
  return v;
}

evx_data_t *evx_data_new_time(struct timespec value) {
  evx_data_t *v = value_alloc(&evx_t_time, 0);
  if (v != nullptr) v->d_data.time = value;
  return v;
}

// The caller keeps its own reference to `name`. The value's reference is taken only once the
// allocation has succeeded, so a failure leaves nothing to undo.
evx_data_t *evx_data_new_name(evx_name_t *name) {
  if (name == nullptr) return nullptr;
  evx_data_t *v = value_alloc(&evx_t_name, 0);
  if (v != nullptr) v->d_data.name = evx_name_hold(name);
  return v;
}

evx_data_t *evx_data_new_opaque(const void *bytes, size_t size) {
  // Null bytes are accepted with size zero and give an empty opaque value.
  if (bytes == nullptr && size != 0) return nullptr;
  return new_opaque_n(&evx_t_opaque, bytes, size);
}

// Returns the shared singleton from the descriptor's table, not a new value; holding or freeing it
// changes no count.
evx_data_t *evx_data_enum(evx_type_t *type, unsigned ordinal) {
  if (type == nullptr || type->t_type != DT_ENUM || type->t_aux.t_enum == nullptr ||
      ordinal >= type->t_size)
    return nullptr;
  return type->t_aux.t_enum[ordinal].ev_data;
}

int evx_data_enum_ordinal(const evx_data_t *value) {
  return enum_ordinal(value);
}

evx_data_t *evx_data_hold(evx_data_t *value) {
  if (value != nullptr) check_value(value, -1, __func__);
  // Relaxed order is enough because the caller already holds a reference, so the value cannot die
  // during the increment.
  if (counted(value)) refs_of(value).fetch_add(1, std::memory_order_relaxed);
  return value;
}

evx_data_t *evx_data_copy(const evx_data_t *value) {
  if (value != nullptr) check_value(value, -1, __func__);
  return copy_value(value, 0);
}

// Two nulls are equal; null and a value are not.
boolean_t evx_data_equal(const evx_data_t *a, const evx_data_t *b) {
  if (a != nullptr) check_value(a, -1, __func__);
  if (b != nullptr) check_value(b, -1, __func__);
  return equal_value(a, b, 0) ? B_TRUE : B_FALSE;
}

int evx_array_count(const evx_data_t *array) {
  if (array == nullptr) return -1;
  check_value(array, -1, __func__);
  if (array->d_type == nullptr || array->d_type->t_type != DT_ARRAY) return -1;
  const unsigned n = header_of(array)->slots;
  if (n > static_cast<unsigned>(std::numeric_limits<int>::max())) return -1;
  return static_cast<int>(n);
}

// `count` is written only on success. An empty array gives a count of 0 with a non-null pointer,
// so null means that the value is not an array or is too long for an int. The vector is borrowed
// from the array.
evx_data_t *const *evx_array_elements(const evx_data_t *array, int *count, const char *caller) {
  check_value(array, -1, caller != nullptr ? caller : __func__);
  if (array->d_type == nullptr || array->d_type->t_type != DT_ARRAY) return nullptr;
  const Slots elements = slots_of(array);
  if (elements.count > static_cast<unsigned>(std::numeric_limits<int>::max())) return nullptr;
  *count = static_cast<int>(elements.count);
  return elements.at;
}

evx_data_t *evx_array_get(const evx_data_t *array, int index) {
  // The sign is tested first because a negative index would pass the second test. A null array
  // counts as -1, so any index from 0 up returns null. The element is borrowed, with no reference
  // added.
  if (index < 0 || evx_array_count(array) <= index) return nullptr;
  return slots_of(array).at[index];
}

boolean_t evx_type_accepts(const evx_type_t *type, const evx_data_t *value) {
  if (value != nullptr) check_value(value, -1, __func__);
  return accepts(type, value) ? B_TRUE : B_FALSE;
}

void evx_check_value(const evx_data_t *value, int kind, const char *caller) {
  check_value(value, kind, caller != nullptr ? caller : __func__);
}

long evx_stats_live_values(void) {
  return g_live_values.load(std::memory_order_relaxed);
}

long evx_stats_live_names(void) {
  return g_live_names.load(std::memory_order_relaxed);
}

// The pair is written before the flag is released, so a thread that sees the flag finds the new
// hook once it takes the mutex. A null hook switches it off; a thread that saw the flag earlier
// may then read null, which is why evx_data_free tests the hook again.
void evx_set_release_hook(evx_release_hook_f hook, void *context) {
  std::lock_guard<std::mutex> lock(g_hooks.mu);
  g_hooks.rel = hook;
  g_hooks.rel_ctx = context;
  g_hooks.release_set.store(hook != nullptr, std::memory_order_release);
}

// The hook is asked for each heap request made through xmalloc, xcalloc and xrealloc. Values
// placed in an arena do not reach it one by one, only the arena's blocks do.
void evx_set_alloc_hook(evx_alloc_hook_f hook, void *context) {
  std::lock_guard<std::mutex> lock(g_hooks.mu);
  g_hooks.alloc = hook;
  g_hooks.alloc_ctx = context;
  g_hooks.alloc_set.store(hook != nullptr, std::memory_order_release);
}

}  // extern "C"
