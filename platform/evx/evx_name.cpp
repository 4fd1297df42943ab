// Object names and name patterns: creation, inspection, equality, matching,
// canonical text.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "evx_internal.hpp"

namespace evx {

// Lays out one block: record, key vector, value vector, then the string area where `cursor`
// starts. With 2 pairs and 8-byte pointers the vectors take 32 bytes, keys in the first 16. On
// success the vector slots are still unset, so the caller must place the strings before the name
// is read.
bool NameBuilder::start(int scheme, size_t npairs, size_t string_bytes) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  if (npairs > static_cast<size_t>(INT_MAX)) return false;
  size_t vec = 2 * npairs * sizeof(char *);
  // Compared by subtraction, because adding the three sizes first could wrap round and pass as a
  // small request.
  if (string_bytes > kMax - sizeof(evx_name) - vec) return false;
  name = static_cast<evx_name *>(xmalloc(sizeof(evx_name) + vec + string_bytes));
  if (name == nullptr) return false;
  name->magic = kLiveName;
  name->refs = 1;
  name->scheme = scheme;
  name->npairs = static_cast<int>(npairs);
  name->domain = nullptr;
  name->compiled = nullptr;
  name->keys = reinterpret_cast<const char **>(name + 1);
  name->values = name->keys + npairs;
  cursor = reinterpret_cast<char *>(name->values + npairs);
  return true;
}

// Uses len + 1 bytes and does not check for space: the puts together must stay within the
// string_bytes given to start().
char *NameBuilder::put(const char *text, size_t len) {
  char *at = cursor;
  if (len != 0) std::memcpy(at, text, len);
  at[len] = '\0';
  cursor += len + 1;
  return at;
}

// misuse() does not return, so code after this call may read the name without testing it again.
const evx_name *check_name(const evx_name *n, const char *caller) {
  if (n == nullptr) misuse(caller, n, "is no name (null)");
  if (n->magic != kLiveName)
    misuse(caller, n, "is not a live name (released, or not made by libevx)");
  return n;
}

evx_name *name_finish(NameBuilder &b) {
  g_live_names.fetch_add(1, std::memory_order_relaxed);
  return b.name;
}

namespace {

static_assert(sizeof(evx_name) % alignof(char *) == 0, "pointer vectors must stay aligned");

// Measures the strings first, then copies them into one allocation, so the name keeps no pointer
// into the caller's memory. Null for a null domain, vector or entry, a negative count or
// exhaustion. Pattern values are stored unexamined; one that cannot be compiled shows up in
// evx_name_match.
evx_name *create(int scheme, const char *domain, int npairs, const char **keys,
                 const char **values) {
  if (domain == nullptr || npairs < 0) return nullptr;
  if (npairs > 0 && (keys == nullptr || values == nullptr)) return nullptr;
  // Sizes include terminators: domain "d" with key "k" and value "10" needs 2 + 2 + 3 = 7 bytes.
  size_t bytes = std::strlen(domain) + 1;
  for (int i = 0; i < npairs; i++) {
    if (keys[i] == nullptr || values[i] == nullptr) return nullptr;
    size_t k = std::strlen(keys[i]) + 1, v = std::strlen(values[i]) + 1;
    // A wrapped unsigned sum is smaller than its operands, which these comparisons detect.
    if (k + v < k || bytes + k + v < bytes) return nullptr;
    bytes += k + v;
  }
  NameBuilder b;
  if (!b.start(scheme, static_cast<size_t>(npairs), bytes)) return nullptr;
  b.name->domain = b.put(domain, std::strlen(domain));
  for (int i = 0; i < npairs; i++) {
    b.name->keys[i] = b.put(keys[i], std::strlen(keys[i]));
    b.name->values[i] = b.put(values[i], std::strlen(values[i]));
  }
  return name_finish(b);
}

// Key and value are compared together, since a key may occur more than once with different values.
bool has_pair(const evx_name *n, const char *key, const char *value) {
  for (int i = 0; i < n->npairs; i++)
    if (std::strcmp(n->keys[i], key) == 0 && std::strcmp(n->values[i], value) == 0) return true;
  return false;
}

// Writing and parsing share this set: split() refuses a backslash before any other character, so a
// change here changes which texts parse.
constexpr bool special(char c) {
  return c == ',' || c == '=' || c == ':' || c == '\\';
}

// Must count exactly what escape_into writes, as evx_name_to_string sizes its buffer from it.
// "a:b" gives 4.
size_t escaped_len(const char *s) {
  size_t n = 0;
  for (; *s != '\0'; s++) n += special(*s) ? 2 : 1;
  return n;
}

// Returns the position after the last character written and adds no terminator, so calls can be
// chained.
char *escape_into(char *dst, const char *s) {
  for (; *s != '\0'; s++) {
    if (special(*s)) *dst++ = '\\';
    *dst++ = *s;
  }
  return dst;
}

// Walks canonical text, calling seg(raw_begin, raw_end, unescaped_length)
// for the domain and then for each key and value in order. False for text
// that is not canonical.
template <typename F>
bool split(const char *text, F &&seg) {
  // Reads one segment up to (not including) an unescaped terminator from
  // `stops`; returns the terminator position or null when malformed.
  auto segment = [](const char *p, const char *stops, const char *forbidden,
                    size_t *ulen) -> const char * {
    // Counts characters after unescaping: `a\,b` has length 3 though it spans 4 raw bytes. The end
    // of the text also ends a segment, hence the callers' look at *end.
    size_t n = 0;
    for (;;) {
      char c = *p;
      if (c == '\\') {
        if (!special(p[1])) return nullptr;  // dangling or needless escape
        p += 2;
        n++;
        continue;
      }
      if (c == '\0' || std::strchr(stops, c) != nullptr) {
        *ulen = n;
        return p;
      }
      if (std::strchr(forbidden, c) != nullptr) return nullptr;
      p++;
      n++;
    }
  };
  size_t ulen;
  const char *p = text;
  const char *end = segment(p, ":", ",=", &ulen);
  if (end == nullptr || *end != ':') return false;
  if (!seg(p, end, ulen)) return false;
  p = end + 1;
  if (*p == '\0') return true;  // no pairs
  // A ',' must be followed by another key: "d:k=1," fails because the next key segment ends at the
  // terminator and not at '='.
  for (;;) {
    end = segment(p, "=", ",:", &ulen);
    if (end == nullptr || *end != '=') return false;
    if (!seg(p, end, ulen)) return false;
    p = end + 1;
    end = segment(p, ",", "=:", &ulen);
    if (end == nullptr) return false;
    if (!seg(p, end, ulen)) return false;
    if (*end == '\0') return true;
    p = end + 1;
  }
}

}  // namespace
}  // namespace evx

using namespace evx;

extern "C" {

evx_name_t *evx_name_create(const char *domain, int npairs, const char **keys,
                            const char **values) {
  return create(-1, domain, npairs, keys, values);
}

evx_name_t *evx_glob_create(const char *domain, int npairs, const char **keys,
                            const char **values) {
  return create(NS_GLOB, domain, npairs, keys, values);
}

evx_name_t *evx_regex_create(const char *domain, int npairs, const char **keys,
                             const char **values) {
  return create(NS_REGEX, domain, npairs, keys, values);
}

void evx_check_name(const evx_name_t *name, const char *caller) {
  check_name(name, caller != nullptr ? caller : __func__);
}

// Whoever takes the count from 1 to 0 frees the name. Acquire-release ordering makes what other
// holders did before dropping their references visible before the memory goes.
void evx_name_rele(evx_name_t *name) {
  if (name == nullptr) return;
  check_name(name, __func__);
  if (std::atomic_ref<unsigned>(name->refs).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  mark_dead(name->magic, kDeadName);
  // The matchers are a separate allocation reached through the record, so they must go first.
  pattern_release(name);
  std::free(name);
  g_live_names.fetch_sub(1, std::memory_order_relaxed);
}

// The caller must already hold a reference; the count then cannot reach zero meanwhile, and
// relaxed ordering is enough.
evx_name_t *evx_name_hold(evx_name_t *name) {
  if (name != nullptr && check_name(name, __func__) != nullptr)
    std::atomic_ref<unsigned>(name->refs).fetch_add(1, std::memory_order_relaxed);
  return name;
}

const char *evx_name_domain(const evx_name_t *name) {
  if (name != nullptr) check_name(name, __func__);
  return name ? name->domain : nullptr;
}

// Null gives -1, which sets it apart from a name without pairs (0).
int evx_name_count(const evx_name_t *name) {
  if (name != nullptr) check_name(name, __func__);
  return name ? name->npairs : -1;
}

// Null for an index outside 0..npairs-1. The string belongs to the name and goes when the name is
// freed.
const char *evx_name_key(const evx_name_t *name, int index) {
  if (name != nullptr) check_name(name, __func__);
  return name && index >= 0 && index < name->npairs ? name->keys[index] : nullptr;
}

const char *evx_name_value(const evx_name_t *name, int index) {
  if (name != nullptr) check_name(name, __func__);
  return name && index >= 0 && index < name->npairs ? name->values[index] : nullptr;
}

// With a repeated key the first pair wins.
const char *evx_name_get(const evx_name_t *name, const char *key) {
  if (name != nullptr) check_name(name, __func__);
  if (name == nullptr || key == nullptr) return nullptr;
  for (int i = 0; i < name->npairs; i++)
    if (std::strcmp(name->keys[i], key) == 0) return name->values[i];
  return nullptr;
}

int evx_name_scheme(const evx_name_t *name) {
  if (name != nullptr) check_name(name, __func__);
  return name ? name->scheme : -1;
}

// Pairs may stand in any order; the domain and scheme must agree too.
boolean_t evx_name_equal(const evx_name_t *a, const evx_name_t *b) {
  if (a != nullptr) check_name(a, __func__);
  if (b != nullptr) check_name(b, __func__);
  if (a == b) return B_TRUE;
  if (a == nullptr || b == nullptr) return B_FALSE;
  // A pattern never equals a plain name, nor a pattern of the other scheme.
  if (a->scheme != b->scheme || a->npairs != b->npairs || std::strcmp(a->domain, b->domain) != 0)
    return B_FALSE;
  for (int i = 0; i < a->npairs; i++)
    if (!has_pair(b, a->keys[i], a->values[i])) return B_FALSE;
  // Repeated pairs make the reverse pass necessary: both pairs of {a=1, a=1} are found in {a=1,
  // b=2} and the counts agree, but b=2 has no partner.
  for (int i = 0; i < b->npairs; i++)
    if (!has_pair(a, b->keys[i], b->values[i])) return B_FALSE;
  return B_TRUE;
}

// Domains are compared literally, even for patterns. Each pattern pair needs a name pair with the
// same key and a matching value; further pairs of the name are ignored, so a pattern without pairs
// matches on the domain alone.
int evx_name_match(const evx_name_t *pattern, const evx_name_t *name) {
  if (pattern != nullptr) check_name(pattern, __func__);
  if (name != nullptr) check_name(name, __func__);
  if (pattern == nullptr || name == nullptr) return 0;
  // Every expression must compile, whatever the name is. Exhaustion is no
  // verdict on the pattern or the name: it is -2, never -1 or "no match".
  if (pattern->scheme == NS_REGEX || pattern->scheme == NS_GLOB)
    if (const int rc = pattern_compile(pattern); rc != 0) return rc;
  if (std::strcmp(pattern->domain, name->domain) != 0) return 0;
  for (int i = 0; i < pattern->npairs; i++) {
    const char *key = pattern->keys[i];
    int found = 0;
    // A repeated key gets a try with its next value until one matches. An error code is nonzero
    // too, so it also ends the search and is returned below.
    for (int j = 0; j < name->npairs && found == 0; j++) {
      if (std::strcmp(name->keys[j], key) != 0) continue;
      if (pattern->scheme == NS_REGEX || pattern->scheme == NS_GLOB)
        found = pattern_match(pattern, i, name->values[j]);
      else  // a plain name used as a pattern matches literally
        found = std::strcmp(pattern->values[i], name->values[j]) == 0 ? 1 : 0;
    }
    if (found != 1) return found;
  }
  return 1;
}

// The caller owns the returned block. The scheme is not written, so parsing a pattern's text gives
// a plain name.
char *evx_name_to_string(const evx_name_t *name) {
  if (name != nullptr) check_name(name, __func__);
  if (name == nullptr) return nullptr;
  // "d:k=1,m=2" adds up as 2 for domain and colon, 3 for the first pair and 4 for the second with
  // its comma: 9.
  size_t len = escaped_len(name->domain) + 1;  // ':'
  for (int i = 0; i < name->npairs; i++)
    len += escaped_len(name->keys[i]) + 1 + escaped_len(name->values[i]) + (i ? 1 : 0);
  char *text = static_cast<char *>(xmalloc(len + 1));
  if (text == nullptr) return nullptr;
  char *p = escape_into(text, name->domain);
  *p++ = ':';
  for (int i = 0; i < name->npairs; i++) {
    if (i) *p++ = ',';
    p = escape_into(p, name->keys[i]);
    *p++ = '=';
    p = escape_into(p, name->values[i]);
  }
  *p = '\0';
  return text;
}

// Runs split() twice: the first pass validates and measures, the second fills a name of exactly
// that size.
evx_name_t *evx_name_parse(const char *text) {
  if (text == nullptr) return nullptr;
  size_t segments = 0, bytes = 0;
  bool ok = split(text, [&](const char *, const char *, size_t ulen) {
    // Stops at INT_MAX pairs plus the domain, because npairs is an int.
    if (segments == static_cast<size_t>(INT_MAX) * 2 + 1) return false;
    segments++;
    bytes += ulen + 1;
    return true;
  });
  // A domain and whole pairs make an odd count: 5 segments are a domain and 5 / 2 = 2 pairs.
  if (!ok || segments % 2 != 1) return nullptr;
  NameBuilder b;
  if (!b.start(-1, segments / 2, bytes)) return nullptr;
  size_t index = 0;
  split(text, [&](const char *raw, const char *raw_end, size_t) {
    char *dst = b.cursor;
    for (const char *q = raw; q < raw_end; q++) {
      if (*q == '\\') q++;
      *dst++ = *q;
    }
    *dst = '\0';
    // Segment 0 is the domain, odd ones are keys and even ones values: segments 3 and 4 both
    // belong to pair 1.
    if (index == 0)
      b.name->domain = b.cursor;
    else if (index % 2 == 1)
      b.name->keys[(index - 1) / 2] = b.cursor;
    else
      b.name->values[(index - 1) / 2] = b.cursor;
    b.cursor = dst + 1;
    index++;
    return true;
  });
  return name_finish(b);
}

}  // extern "C"
