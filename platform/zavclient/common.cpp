// Byte buffers, the name codec, member lookup in descriptors, and the cached
// per-thread value buffers.
#include <pthread.h>

#include <cstdio>
#include <limits>

#include "zc_internal.hpp"

namespace zc {

// Prints the caller, the pointer value and the problem, then aborts, so it never returns; the
// pointer is only printed, not dereferenced.
void misuse(const char *caller, const void *what, const char *problem) noexcept {
  (void)std::fprintf(stderr, "libzavclient: misuse in %s: %p %s\n", caller, what, problem);
  (void)std::fflush(stderr);
  // The flush comes first because abort need not write out buffered streams.
  std::abort();
}

// ---------------------------------------------------------------------------
// Bytes / Reader
// ---------------------------------------------------------------------------
bool Bytes::reserve(size_t extra) {
  // The subtraction cannot wrap as long as size_ never exceeds cap_, which put keeps true by
  // reserving before it writes.
  if (extra <= cap_ - size_) return true;
  // Keeps want at or below half the size_t range, so neither the sum nor the doubling loop can
  // overflow.
  if (extra > std::numeric_limits<size_t>::max() / 2 - size_) return false;
  size_t want = size_ + extra;
  // Capacity starts at 64 and doubles: with cap_ 128, size_ 100 and extra 200, want is 300 and cap
  // goes 128, 256, 512.
  size_t cap = cap_ ? cap_ : 64;
  while (cap < want) cap *= 2;
  void *p = std::realloc(data_, cap);
  // A failed realloc leaves the old block valid, so data_ and cap_ stay untouched and the bytes
  // written so far survive.
  if (p == nullptr) return false;
  data_ = static_cast<uint8_t *>(p);
  cap_ = cap;
  return true;
}

bool Bytes::put(const void *bytes, size_t n) {
  // Returning early keeps memcpy away from null pointers, since data_ may still be null on an
  // empty buffer.
  if (n == 0) return true;
  if (!reserve(n)) return false;
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
  return true;
}

bool Bytes::put_u32(uint32_t v) {
  // Least significant byte first whatever the host order: 0x01020304 is stored as 04 03 02 01, the
  // order Reader::u32 expects.
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                  static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return put(b, 4);
}

// Writes a length that counts the terminator, then the text with it: "ab" becomes 3 as four bytes,
// then 'a', 'b' and NUL, seven bytes in all. If the second put fails, the length stays in the
// buffer, so a false return means the contents are incomplete.
bool Bytes::put_cstr(const char *text) {
  size_t n = std::strlen(text) + 1;
  if (n > std::numeric_limits<uint32_t>::max()) return false;
  return put_u32(static_cast<uint32_t>(n)) && put(text, n);
}

bool Reader::u8(uint8_t *v) {
  if (left() < 1) return false;
  *v = p_[off_++];
  return true;
}

bool Reader::u32(uint32_t *v) {
  if (left() < 4) return false;
  const uint8_t *b = p_ + off_;
  *v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
       static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  off_ += 4;
  return true;
}

// Reads what put_cstr writes without copying: the result points into the reader's own bytes and is
// valid only as long as they are. On failure the offset goes back to before the length.
bool Reader::cstr(const char **text) {
  size_t save = off_;
  uint32_t n;
  if (!u32(&n)) return false;
  // A length of 0 is malformed because even an empty string carries its terminator and has length
  // 1.
  if (n == 0 || n > left()) {
    off_ = save;
    return false;
  }
  const char *s = reinterpret_cast<const char *>(p_ + off_);
  // Exactly one terminator, at the end.
  if (s[n - 1] != '\0' || std::memchr(s, '\0', n - 1) != nullptr) {
    off_ = save;
    return false;
  }
  *text = s;
  off_ += n;
  return true;
}

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------
bool encode_name(const evx_name_t *name, Bytes *out) {
  int scheme = evx_name_scheme(name);
  int n = evx_name_count(name);
  const char *domain = evx_name_domain(name);
  if (n < 0 || domain == nullptr) return false;
  // A negative scheme, meaning neither glob nor regex, travels as 0xff, which decode_name maps
  // back to evx_name_create.
  if (!out->put_u8(scheme < 0 ? 0xff : static_cast<uint8_t>(scheme)) ||
      !out->put_u32(static_cast<uint32_t>(n)) || !out->put_cstr(domain))
    return false;
  for (int i = 0; i < n; i++) {
    const char *k = evx_name_key(name, i);
    const char *v = evx_name_value(name, i);
    if (k == nullptr || v == nullptr || !out->put_cstr(k) || !out->put_cstr(v)) return false;
  }
  return true;
}

// Returns 0 on success, -1 for malformed bytes and -2 when memory or the name itself cannot be
// had. The output is set only on success, and a failure leaves the reader partway through the
// name.
int decode_name(Reader *in, evx_name_t **out) {
  uint8_t scheme;
  uint32_t n;
  const char *domain;
  if (!in->u8(&scheme) || !in->u32(&n) || !in->cstr(&domain)) return -1;
  if (scheme != 0xff && scheme != NS_GLOB && scheme != NS_REGEX) return -1;
  // Every pair takes at least 10 bytes: a count beyond what is left is bad.
  if (n > in->left() / 10 || n > static_cast<uint32_t>(std::numeric_limits<int>::max())) return -1;
  constexpr uint32_t kInline = 8;
  const char *inline_keys[kInline], *inline_values[kInline];
  const char **keys = inline_keys, **values = inline_values;
  if (n > kInline) {
    // One block holds both vectors: for n of 10, keys use slots 0 to 9 and values 10 to 19, so
    // freeing keys releases both.
    keys = static_cast<const char **>(std::malloc(sizeof(char *) * n * 2));
    if (keys == nullptr) return -2;
    values = keys + n;
  }
  int rc = 0;
  for (uint32_t i = 0; i < n && rc == 0; i++)
    if (!in->cstr(&keys[i]) || !in->cstr(&values[i])) rc = -1;
  if (rc == 0) {
    int np = static_cast<int>(n);
    evx_name_t *name = scheme == 0xff      ? evx_name_create(domain, np, keys, values)
                       : scheme == NS_GLOB ? evx_glob_create(domain, np, keys, values)
                                           : evx_regex_create(domain, np, keys, values);
    if (name == nullptr)
      rc = -2;
    else
      *out = name;
  }
  if (keys != inline_keys) std::free(keys);
  return rc;
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------
namespace {
constexpr int kMaxParentDepth = 16;

// Depth-first search in which an interface's own members win over inherited ones, and earlier
// parents win over later ones. The depth limit ends the recursion even if the parent links form a
// cycle.
template <class T, class Own>
T *find_member(const evx_object_t *iface, const char *name, Own own, int depth) {
  if (iface == nullptr || name == nullptr || depth > kMaxParentDepth) return nullptr;
  if (T *m = own(iface, name)) return m;
  for (int i = 0; i < iface->ao_nparents && iface->ao_parents != nullptr; i++)
    if (T *m = find_member<T>(iface->ao_parents[i], name, own, depth + 1)) return m;
  return nullptr;
}

// The one of an interface's own `count` members (a vector of pointers, with
// empty slots) whose `name_field` is `name`.
template <class T>
T *own_named(T *const *members, int count, const char *T::*name_field, const char *name) {
  if (members == nullptr) return nullptr;
  for (int i = 0; i < count; i++) {
    T *m = members[i];
    if (m != nullptr && m->*name_field != nullptr && std::strcmp(m->*name_field, name) == 0)
      return m;
  }
  return nullptr;
}
}  // namespace

evx_attribute_t *find_attribute(const evx_object_t *iface, const char *name) {
  return find_member<evx_attribute_t>(
      iface, name,
      [](const evx_object_t *o, const char *n) {
        return own_named(o->ao_attributes, o->ao_nattributes, &evx_attribute_t::aa_name, n);
      },
      0);
}

evx_method_t *find_method(const evx_object_t *iface, const char *name) {
  return find_member<evx_method_t>(
      iface, name,
      [](const evx_object_t *o, const char *n) {
        return own_named(o->ao_methods, o->ao_nmethods, &evx_method_t::am_name, n);
      },
      0);
}

// Events are stored as an array of structures rather than a vector of pointers, so own_named does
// not fit and the lookup walks them itself.
evx_event_t *find_event(const evx_object_t *iface, const char *name) {
  return find_member<evx_event_t>(
      iface, name,
      [](const evx_object_t *o, const char *n) -> evx_event_t * {
        if (o->ao_events == nullptr) return nullptr;
        for (int i = 0; i < o->ao_nevents; i++) {
          evx_event_t *e = &o->ao_events[i];
          if (e->ae_name != nullptr && std::strcmp(e->ae_name, n) == 0) return e;
        }
        return nullptr;
      },
      0);
}

namespace {
// An interface counts as deriving from itself, and the domain and interface name must both match
// on the same descriptor.
bool derives_at(const evx_object_t *iface, const char *domain, const char *ifname, int depth) {
  if (iface == nullptr || depth > kMaxParentDepth) return false;
  if (iface->ao_aname != nullptr && iface->ao_ifname != nullptr &&
      std::strcmp(iface->ao_aname, domain) == 0 && std::strcmp(iface->ao_ifname, ifname) == 0)
    return true;
  for (int i = 0; i < iface->ao_nparents && iface->ao_parents != nullptr; i++)
    if (derives_at(iface->ao_parents[i], domain, ifname, depth + 1)) return true;
  return false;
}
}  // namespace

bool derives_from(const evx_object_t *iface, const char *domain, const char *ifname) {
  if (domain == nullptr || ifname == nullptr) return false;
  return derives_at(iface, domain, ifname, 0);
}

// ---------------------------------------------------------------------------
// Per-thread value buffer. A pthread key (created once, no allocation for a
// low key) releases it at thread exit; a buffer that grew large is dropped
// after use so that one big call does not pin memory.
// ---------------------------------------------------------------------------
namespace {
constexpr size_t kMaxCached = size_t{64} * 1024;
constexpr int kSlots = 4;  // a call uses two; nested calls from handlers take more

// A slot is busy while a BufLease points at it; registered means the thread's key value points
// here, so the exit handler will run.
struct ThreadBufs {
  evx_buf_t buf[kSlots];
  bool busy[kSlots];
  bool registered;
};
__attribute__((tls_model("initial-exec"))) thread_local constinit ThreadBufs t_bufs{};

pthread_key_t g_key;
std::once_flag g_key_once;
bool g_key_ok = false;

void release_thread_bufs(void *p) {
  auto *tb = static_cast<ThreadBufs *>(p);
  for (evx_buf_t &b : tb->buf) evx_buf_release(&b);
  // Another key's destructor may still take a lease after this one; with the flag cleared, that
  // lease sets the key value again and the buffers get released once more.
  tb->registered = false;  // a later call on this thread registers again
}

bool key_ready() {
  // The result is written inside call_once and read after it, so threads need no other lock. A
  // failed key creation is remembered and not tried again.
  std::call_once(g_key_once,
                 [] { g_key_ok = pthread_key_create(&g_key, release_thread_bufs) == 0; });
  return g_key_ok;
}
}  // namespace

// Starts on the lease's own buffer, and each early return leaves it there, so running out of slots
// or failing to register costs caching but not the lease.
BufLease::BufLease() noexcept : buf_(&own_), cached_(false) {
  ThreadBufs &tb = t_bufs;
  int slot = 0;
  while (slot < kSlots && tb.busy[slot]) slot++;
  if (slot == kSlots) return;
  if (!tb.registered) {
    bool ok = false;
    // call_once can throw, and an exception leaving this noexcept constructor would end the
    // process.
    try {
      ok = key_ready() && pthread_setspecific(g_key, &tb) == 0;
    } catch (...) {
      ok = false;
    }
    if (!ok) return;
    // Registration precedes handing out a slot; otherwise memory cached in it would have nothing
    // to free it at thread exit.
    tb.registered = true;
  }
  tb.busy[slot] = true;
  tb.buf[slot].size = 0;
  buf_ = &tb.buf[slot];
  cached_ = true;
}

// Must run on the thread that made the lease, because the slot index is computed against the
// current thread's t_bufs.
BufLease::~BufLease() {
  if (!cached_) {
    evx_buf_release(&own_);
    return;
  }
  // Capacity of exactly 64 KiB is kept; anything larger is released before the slot becomes free
  // again.
  if (buf_->capacity > kMaxCached) evx_buf_release(buf_);
  buf_->size = 0;
  t_bufs.busy[buf_ - t_bufs.buf] = false;
}

}  // namespace zc
