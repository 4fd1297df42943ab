// Wire encoding, driven by the expected descriptor (format: see evx.h).
// The decoder treats its input as hostile.
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "evx_internal.hpp"

namespace evx {
namespace {

// DT_TIME casts tv_sec to and from uint64_t, so a narrower time_t would lose the upper bits of a
// decoded time without any error.
static_assert(sizeof(time_t) == 8, "the wire carries 64-bit seconds");

// Names hold -1 as the scheme of a plain name. The wire has a single unsigned byte for it, so
// encoder and decoder map every plain name to and from this value.
constexpr uint8_t kPlainScheme = 0xff;
constexpr uint32_t kNanosPerSecond = 1000000000u;

// The scalar kinds the encoding carries; none needs auxiliary data.
bool encoded_scalar(evx_datatype_t kind) {
  switch (kind) {
    case DT_BOOLEAN:
    case DT_INT:
    case DT_UINT:
    case DT_ULONG:
    case DT_TIME:
    case DT_STRING:
    case DT_OPAQUE:
    case DT_NAME:
      return true;
    default:
      return false;  // void, long, float, double, secret, dictionary, reference
  }
}

// Kinds the encoding supports, with the auxiliary data each one needs. An
// array's element descriptor is checked when its elements are coded.
bool supported(const evx_type_t *t) {
  if (t == nullptr) return false;
  if (encoded_scalar(t->t_type)) return true;
  switch (t->t_type) {
    case DT_ENUM:
      // With t_size 0 a missing table is acceptable, because no ordinal or field index is below 0
      // and the table is never read.
      return t->t_aux.t_enum != nullptr || t->t_size == 0;
    case DT_STRUCT:
      return t->t_aux.t_fields != nullptr || t->t_size == 0;
    case DT_ARRAY: {
      const evx_type_t *e = t->t_aux.t_array;
      return e != nullptr && (encoded_scalar(e->t_type) || e->t_type == DT_ENUM ||
                              e->t_type == DT_STRUCT || e->t_type == DT_ARRAY);
    }
    default:
      return false;
  }
}

// Fewest bytes a value of `t` occupies (without its presence byte).
size_t min_value_size(const evx_type_t *t) {
  // The array decoder divides the bytes left by this, so each figure must be a true lower bound.
  // One that is too high would refuse valid arrays, one that is too low only weakens the limit on
  // the allocation.
  switch (t->t_type) {
    case DT_BOOLEAN:
      return 1;
    case DT_INT:
    case DT_UINT:
    case DT_ENUM:
    case DT_STRING:
    case DT_OPAQUE:
    case DT_ARRAY:
      return 4;
    case DT_ULONG:
      return 8;
    case DT_TIME:
      return 12;
    case DT_NAME:
      // Scheme byte, length prefix of the domain and pair count, with an empty domain and no
      // pairs.
      return 1 + 4 + 4;
    case DT_STRUCT:
      return t->t_size;  // one presence byte per field at least
    default:
      return 1;
  }
}

// ----------------------------------------------------------------- encoding

class Writer {
 public:
  // The buffer is borrowed and appended to at buf_->size. A failed call can leave earlier writes
  // of the same slot behind, so the entry points remember the old size and restore it.
  explicit Writer(evx_buf_t *buf) : buf_(buf) {}
  bool bytes(const void *p, size_t n) {
    if (!reserve(n)) return false;
    if (n != 0) std::memcpy(buf_->data + buf_->size, p, n);
    buf_->size += n;
    return true;
  }
  bool u8(uint8_t v) {
    if (!reserve(1)) return false;
    buf_->data[buf_->size++] = v;
    return true;
  }
  bool u32(uint32_t v) { return little_endian(v); }
  bool u64(uint64_t v) { return little_endian(v); }
  bool str(const char *s, size_t n) {
    // Room for prefix and bytes is reserved in one go, so a length is never written without its
    // bytes. The second test keeps 4 + n from wrapping where size_t is 32 bits wide.
    if (n > UINT32_MAX || n > std::numeric_limits<size_t>::max() - 4 || !reserve(4 + n))
      return false;
    put(static_cast<uint32_t>(n));
    if (n != 0) std::memcpy(buf_->data + buf_->size, s, n);
    buf_->size += n;
    return true;
  }
  bool cstr(const char *s) { return s != nullptr && str(s, std::strlen(s)); }

 private:
  template <class U>
  bool little_endian(U v) {
    if (!reserve(sizeof v)) return false;
    put(v);
    return true;
  }
  // Writes `v` little-endian into reserved space.
  template <class U>
  void put(U v) {
    uint8_t *b = buf_->data + buf_->size;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(b, &v, sizeof v);
    } else {
      // The lowest byte goes first: 0x01020304 becomes 04 03 02 01, the same bytes the memcpy
      // branch gives on a little-endian host.
      for (size_t i = 0; i < sizeof v; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    buf_->size += sizeof v;
  }
  // The subtraction cannot wrap as long as size <= capacity, which evx_encode and
  // evx_encode_array_start check before they make a Writer.
  bool reserve(size_t n) { return buf_->capacity - buf_->size >= n || grow(n); }
  bool grow(size_t n) {
    if (n > std::numeric_limits<size_t>::max() - buf_->size) return false;
    size_t need = buf_->size + n;
    // Capacity starts at 64 and doubles until the request fits: an empty buffer that needs 200
    // bytes goes 64, 128, 256. Where doubling would overflow, the exact need is taken instead. The
    // buffer's fields change only after xrealloc has succeeded.
    size_t cap = buf_->capacity < 64 ? 64 : buf_->capacity;
    while (cap < need) cap = cap > std::numeric_limits<size_t>::max() / 2 ? need : cap * 2;
    auto *d = static_cast<uint8_t *>(xrealloc(buf_->data, cap));
    if (d == nullptr) return false;
    buf_->data = d;
    buf_->capacity = cap;
    return true;
  }
  evx_buf_t *buf_;
};

bool encode_value(const evx_type_t *t, const evx_data_t *v, Writer &w, int depth);
bool encode_supported(const evx_type_t *t, const evx_data_t *v, Writer &w, int depth);

bool encode_slot(const evx_type_t *t, const evx_data_t *v, Writer &w, int depth) {
  // A null value still needs an encodable descriptor: a null DT_LONG field fails here instead of
  // producing a 0 byte that decode_slot would refuse for the same descriptor.
  if (v == nullptr) return supported(t) && w.u8(0);
  return w.u8(1) && encode_value(t, v, w, depth);
}

bool encode_value(const evx_type_t *t, const evx_data_t *v, Writer &w, int depth) {
  return supported(t) && encode_supported(t, v, w, depth);
}

// encode_value of a descriptor already found supported.
bool encode_supported(const evx_type_t *t, const evx_data_t *v, Writer &w, int depth) {
  // An enumeration's check finds its ordinal, which is what it encodes.
  if (t->t_type != DT_ENUM && !accepts(t, v)) return false;
  const auto &d = v->d_data;
  switch (t->t_type) {
    case DT_BOOLEAN: {
      // Read as the int it is: a C caller may have stored any value.
      int raw;
      static_assert(sizeof raw == sizeof d.boolean);
      std::memcpy(&raw, &d.boolean, sizeof raw);
      // The decoder accepts only 0 and 1, so another int such as 2 fails the encoding rather than
      // being folded to 1.
      if (raw != 0 && raw != 1) return false;
      return w.u8(static_cast<uint8_t>(raw));
    }
    case DT_INT:
      return w.u32(static_cast<uint32_t>(d.integer));
    case DT_UINT:
      return w.u32(d.uinteger);
    case DT_ULONG:
      return w.u64(d.ulong);
    case DT_TIME:
      if (d.time.tv_nsec < 0 || d.time.tv_nsec >= static_cast<long>(kNanosPerSecond)) return false;
      // Seconds before 1970 survive the cast as two's complement: -1 travels as eight ff bytes and
      // the decoder's cast back to time_t restores it.
      return w.u64(static_cast<uint64_t>(d.time.tv_sec)) &&
             w.u32(static_cast<uint32_t>(d.time.tv_nsec));
    case DT_STRING:
      return w.cstr(d.string);
    case DT_OPAQUE:
      // Null bytes are fine for an empty opaque, which encodes as a zero length; null with a
      // non-zero size has nothing to copy from.
      if (d.opaque == nullptr && v->d_size != 0) return false;
      return w.str(static_cast<const char *>(d.opaque), v->d_size);
    case DT_NAME: {
      const evx_name *n = d.name;
      if (n == nullptr) return false;
      uint8_t scheme = n->scheme < 0 ? kPlainScheme : static_cast<uint8_t>(n->scheme);
      if (!w.u8(scheme) || !w.cstr(n->domain) || !w.u32(static_cast<uint32_t>(n->npairs)))
        return false;
      for (int i = 0; i < n->npairs; i++)
        if (!w.cstr(n->keys[i]) || !w.cstr(n->values[i])) return false;
      return true;
    }
    case DT_ENUM: {
      // Takes the place of the accepts check skipped above. The ordinal is then held against t,
      // the expected descriptor, whose t_size is also the decoder's limit.
      if (v->d_type == nullptr || !type_compatible(t, v->d_type)) return false;
      int ord = enum_ordinal(v);
      if (ord < 0 || static_cast<unsigned>(ord) >= t->t_size) return false;
      return w.u32(static_cast<uint32_t>(ord));
    }
    case DT_ARRAY: {
      const Slots elements = slots_of(v);
      // Only containers test the depth, so a scalar may still sit at kMaxDepth while another array
      // or structure there fails. This bounds the recursion; the decoder applies the same limit.
      if (depth >= kMaxDepth || elements.count > INT_MAX) return false;
      if (!w.u32(elements.count)) return false;
      // Every element has the one descriptor: checked once.
      const evx_type_t *et = t->t_aux.t_array;
      if (elements.count != 0 && !supported(et)) return false;
      for (unsigned i = 0; i < elements.count; i++) {
        const evx_data_t *e = elements.at[i];
        if (e == nullptr) return false;  // no empty element on the wire
        // Writes the presence byte itself and goes straight to encode_supported, which skips the
        // repeated descriptor check that encode_slot would make for each element.
        if (!w.u8(1) || !encode_supported(et, e, w, depth + 1)) return false;
      }
      return true;
    }
    case DT_STRUCT: {
      // The value must have exactly one slot per field of the descriptor, since the loop below
      // indexes both by the same i. Null slots are legal and become a 0 byte.
      if (depth >= kMaxDepth || v->d_rsize != t->t_size) return false;
      if (v->d_data.array == nullptr && t->t_size != 0) return false;
      for (unsigned i = 0; i < t->t_size; i++)
        if (!encode_slot(t->t_aux.t_fields[i].sf_type, v->d_data.array[i], w, depth + 1))
          return false;
      return true;
    }
    default:
      return false;
  }
}

// ----------------------------------------------------------------- decoding

constexpr int kMalformed = -1;
// Bytes of decoded values per encoded byte that a first arena block is
// sized for: records of strings and arrays of strings take about 4.5, records
// of short strings far more.
constexpr size_t kDecodedPerEncoded = 4;
// Kept apart from kMalformed so that a shortage of memory is not taken for bad input. Both codes
// pass unchanged through the nested calls and become the result of evx_decode.
constexpr int kExhausted = -2;

// A cursor over borrowed input. off never exceeds size, so left() cannot wrap; each read compares
// with left() before it moves off. Copying a Reader gives a cheap look-ahead, which decode_name
// uses.
struct Reader {
  const uint8_t *p;
  size_t size;
  size_t off;
  Placement *where;  // the arena the decoded values go to

  size_t left() const { return size - off; }
  bool u8(uint8_t &v) {
    if (left() < 1) return false;
    v = p[off++];
    return true;
  }
  bool u32(uint32_t &v) { return little_endian(v); }
  bool u64(uint64_t &v) { return little_endian(v); }
  template <class U>
  bool little_endian(U &v) {
    if (left() < sizeof v) return false;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, p + off, sizeof v);
    } else {
      v = 0;
      for (size_t i = 0; i < sizeof v; i++) v |= static_cast<U>(p[off + i]) << (8 * i);
    }
    off += sizeof v;
    return true;
  }
  // A length-prefixed string without NUL; `s` points into the input.
  bool str(const char *&s, size_t &n) {
    uint32_t len;
    // The length is compared with what remains after its own four bytes. A failure here leaves off
    // past the prefix, which does no harm because the whole decode is then abandoned.
    if (!u32(len) || len > left()) return false;
    s = reinterpret_cast<const char *>(p + off);
    // Decoded strings are used as C strings, so an embedded NUL would silently cut the value short
    // when it is read back.
    if (std::memchr(s, '\0', len) != nullptr) return false;
    n = len;
    off += len;
    return true;
  }
};

int decode_value(const evx_type_t *t, Reader &r, int depth, evx_data_t **out);

int decode_slot(const evx_type_t *t, Reader &r, int depth, evx_data_t **out) {
  // Must come before decode_value, which reads t_type and the auxiliary tables without checking
  // them again.
  if (!supported(t)) return kMalformed;
  uint8_t presence;
  if (!r.u8(presence) || presence > 1) return kMalformed;
  if (presence == 0) {
    *out = nullptr;
    return 0;
  }
  return decode_value(t, r, depth, out);
}

int decode_name(const evx_type_t *t, Reader &r, evx_data_t **out) {
  uint8_t scheme;
  if (!r.u8(scheme)) return kMalformed;
  if (scheme != kPlainScheme && scheme != NS_GLOB && scheme != NS_REGEX) return kMalformed;
  const char *domain;
  size_t domain_len;
  uint32_t count;
  if (!r.str(domain, domain_len) || !r.u32(count)) return kMalformed;
  // Each pair takes at least two four-byte lengths, so 40 bytes left allow at most 5 pairs. The
  // INT_MAX limit also keeps 2 * count below from overflowing 32 bits.
  if (count > r.left() / 8 || count > INT_MAX) return kMalformed;
  // First pass: validate every pair and size the strings.
  Reader scan = r;
  // Counts a terminating NUL for each string: domain "d" with the pair "k"="vv" needs 2 + 2 + 3 =
  // 7 bytes. The puts below must store exactly the strings counted here.
  size_t bytes = domain_len + 1;
  for (uint32_t i = 0; i < 2 * count; i++) {
    const char *s;
    size_t n;
    if (!scan.str(s, n)) return kMalformed;
    bytes += n + 1;
  }
  NameBuilder b;
  // Nothing is allocated before this point, so the malformed returns above have nothing to undo.
  if (!b.start(scheme == kPlainScheme ? -1 : scheme, count, bytes)) return kExhausted;
  b.name->domain = b.put(domain, domain_len);
  for (uint32_t i = 0; i < count; i++) {
    // Already validated by the scan above, so these reads cannot fail.
    const char *s = nullptr;
    size_t n = 0;
    r.str(s, n);
    b.name->keys[i] = b.put(s, n);
    r.str(s, n);
    b.name->values[i] = b.put(s, n);
  }
  evx_name *name = name_finish(b);
  evx_data_t *v = value_alloc(const_cast<evx_type_t *>(t), 0, r.where);
  if (v == nullptr) {
    // The value would have taken over this reference; without a value it has to be dropped here or
    // the name leaks.
    evx_name_rele(name);
    return kExhausted;
  }
  v->d_data.name = name;
  *out = v;
  return 0;
}

int decode_value(const evx_type_t *t, Reader &r, int depth, evx_data_t **out) {
  auto *type = const_cast<evx_type_t *>(t);
  evx_data_t *v = nullptr;
  switch (t->t_type) {
    case DT_BOOLEAN: {
      uint8_t b;
      if (!r.u8(b) || b > 1) return kMalformed;
      if ((v = value_alloc(type, 0, r.where)) == nullptr) return kExhausted;
      v->d_data.boolean = b ? B_TRUE : B_FALSE;
      break;
    }
    case DT_INT:
    case DT_UINT: {
      uint32_t x;
      if (!r.u32(x)) return kMalformed;
      if ((v = value_alloc(type, 0, r.where)) == nullptr) return kExhausted;
      if (t->t_type == DT_INT)
        v->d_data.integer = static_cast<int>(x);
      else
        v->d_data.uinteger = x;
      break;
    }
    case DT_ULONG: {
      uint64_t x;
      if (!r.u64(x)) return kMalformed;
      if ((v = value_alloc(type, 0, r.where)) == nullptr) return kExhausted;
      v->d_data.ulong = x;
      break;
    }
    case DT_TIME: {
      uint64_t sec;
      uint32_t nsec;
      if (!r.u64(sec) || !r.u32(nsec) || nsec >= kNanosPerSecond) return kMalformed;
      if ((v = value_alloc(type, 0, r.where)) == nullptr) return kExhausted;
      v->d_data.time.tv_sec = static_cast<time_t>(sec);
      v->d_data.time.tv_nsec = static_cast<long>(nsec);
      break;
    }
    case DT_STRING: {
      const char *s;
      size_t n;
      if (!r.str(s, n)) return kMalformed;
      if ((v = new_string_n(type, s, n, r.where)) == nullptr) return kExhausted;
      break;
    }
    case DT_OPAQUE: {
      uint32_t len;
      if (!r.u32(len) || len > r.left()) return kMalformed;
      // Bytes are taken as they are, zeros included, unlike in Reader::str. The offset moves past
      // them only after the copy, because the source pointer is computed from it.
      if ((v = new_opaque_n(type, r.p + r.off, len, r.where)) == nullptr) return kExhausted;
      r.off += len;
      break;
    }
    case DT_NAME:
      return decode_name(t, r, out);
    case DT_ENUM: {
      uint32_t ord;
      if (!r.u32(ord) || ord >= t->t_size) return kMalformed;
      evx_data_t *e = t->t_aux.t_enum[ord].ev_data;
      // The result is the descriptor's own static record, so nothing is allocated. Its d_type must
      // point back to t, or the caller would receive a value of another type.
      if (e == nullptr || e->d_type != t) return kMalformed;
      *out = e;
      return 0;
    }
    case DT_ARRAY: {
      const evx_type_t *et = t->t_aux.t_array;
      uint32_t count;
      // Elements go to decode_value directly, not through decode_slot, so their descriptor has to
      // be checked here, once for all of them.
      if (depth >= kMaxDepth || !supported(et) || !r.u32(count)) return kMalformed;
      // Stops a short input from asking for a huge element vector. A string element takes at least
      // 1 + 4 bytes, so 20 bytes left allow at most 4. The added presence byte also keeps the
      // divisor above zero for structures without fields.
      if (count > INT_MAX || count > r.left() / (1 + min_value_size(et))) return kMalformed;
      v = array_alloc(type, count, r.where);
      if (v == nullptr) return kExhausted;
      // The value's own d_data.array is null for arrays; the slots belong to the internal record.
      evx_data_t **elements = array_record(v)->d_data.array;
      for (uint32_t i = 0; i < count; i++) {
        uint8_t presence;
        int rc = kMalformed;
        if (r.u8(presence) && presence == 1) rc = decode_value(et, r, depth + 1, &elements[i]);
        if (rc != 0) {
          // Releasing the container also drops the elements decoded so far. The failed element
          // wrote nothing to its slot, as decode_value sets its output only on success.
          release(v);
          return rc;
        }
      }
      break;
    }
    case DT_STRUCT: {
      // Every field needs at least its presence byte, so 5 fields with 4 bytes left are refused
      // before anything is allocated.
      if (depth >= kMaxDepth || t->t_size > r.left()) return kMalformed;
      // The field slots lie in the same allocation, behind the record, and are reached through
      // tail(v); they have no lifetime of their own.
      v = value_alloc(type, sizeof(evx_data_t *) * static_cast<size_t>(t->t_size), r.where);
      if (v == nullptr) return kExhausted;
      // d_rsize must be the field count, since encode_supported compares it with t_size when the
      // structure is sent again.
      v->d_size = v->d_rsize = t->t_size;
      v->d_data.array = reinterpret_cast<evx_data_t **>(tail(v));
      for (unsigned i = 0; i < t->t_size; i++) {
        int rc = decode_slot(t->t_aux.t_fields[i].sf_type, r, depth + 1, &v->d_data.array[i]);
        if (rc != 0) {
          release(v);
          return rc;
        }
      }
      break;
    }
    default:
      return kMalformed;
  }
  *out = v;
  return 0;
}

}  // namespace
}  // namespace evx

using namespace evx;

extern "C" {

int evx_encode(const evx_type_t *type, const evx_data_t *value, evx_buf_t *buf) {
  if (buf == nullptr || (buf->data == nullptr && buf->capacity != 0) || buf->size > buf->capacity)
    return -1;
  // Aborts on a value that is not live; null is left out because it legitimately means an empty
  // slot.
  if (value != nullptr) check_value(value, -1, __func__);
  size_t mark = buf->size;
  Writer w(buf);
  if (encode_slot(type, value, w, 0)) return 0;
  // Drops a partly written slot, so the caller's earlier content stays intact. Capacity gained on
  // the way is kept.
  buf->size = mark;
  return -1;
}

int evx_encode_array_start(const evx_type_t *type, size_t count, evx_buf_t *buf) {
  if (buf == nullptr || (buf->data == nullptr && buf->capacity != 0) || buf->size > buf->capacity)
    return -1;
  if (type == nullptr || type->t_type != DT_ARRAY || !supported(type) || count > INT_MAX) return -1;
  // The elements are encoded later by separate calls, so an element descriptor that cannot be
  // encoded is refused now, before a start that could never be completed is written.
  if (count != 0 && !supported(type->t_aux.t_array)) return -1;
  const size_t mark = buf->size;
  Writer w(buf);
  // The same five bytes that evx_encode puts before the elements of an array: a count of 3 gives
  // 01 03 00 00 00.
  if (w.u8(1) && w.u32(static_cast<uint32_t>(count))) return 0;
  buf->size = mark;
  return -1;
}

int evx_decode(const evx_type_t *type, const uint8_t *bytes, size_t size, size_t *offset,
               evx_data_t **out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || offset == nullptr || (bytes == nullptr && size != 0) || *offset > size)
    return kMalformed;
  // A decoded tree takes a few times the bytes it came from (value records
  // are larger than their encodings): the first block is sized by a typical
  // rate, a second one, where needed, by the rate the first one showed.
  const size_t left = size - *offset;
  // The reader has to exist before the arena, which takes the address of r.off to follow how much
  // input has been used; the pointer back to the arena is filled in afterwards.
  Reader r{bytes, size, *offset, nullptr};
  Placement arena(left <= std::numeric_limits<size_t>::max() / kDecodedPerEncoded
                      ? left * kDecodedPerEncoded
                      : left,
                  &r.off, size);
  r.where = &arena;
  evx_data_t *v = nullptr;
  int rc = decode_slot(type, r, 0, &v);
  // Leaves *offset as it was and *out null, so the caller can treat a failed call as if nothing
  // had been read.
  if (rc != 0) return rc;
  *offset = r.off;
  *out = v;
  return 0;
}

void evx_buf_release(evx_buf_t *buf) {
  if (buf == nullptr) return;
  // The data must come from the malloc family, as grow resizes it with xrealloc. The evx_buf_t
  // itself is not freed, and the reset leaves it empty and ready for another evx_encode.
  std::free(buf->data);
  buf->data = nullptr;
  buf->size = buf->capacity = 0;
}

}  // extern "C"
