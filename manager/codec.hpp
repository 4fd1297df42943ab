// The compact encoding of lists and records stored in repository columns:
// every item is "<length>:<bytes>", a list its count followed by its items,
// a record its members in order. Decoding checks every length against what
// is left. Unlike a document tree, nothing here allocates while it is
// released, so running out of memory stays an ordinary exception.
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qormgr::codec {

// Thrown for every fault found while decoding: a length without its colon or beyond the input, a
// number with stray characters, a flag other than 0 or 1, bytes left at the end.
class Damaged : public std::runtime_error {
 public:
  Damaged() : std::runtime_error("damaged data in the repository") {}
};

struct Writer {
  std::string out;
};

// What is still to be decoded. It owns nothing, so the encoded text must outlive the reader and
// the views that take() returns.
struct Reader {
  std::string_view in;
  bool done() const { return in.empty(); }
};

inline void put(Writer &w, std::string_view text) {
  w.out += std::to_string(text.size());
  w.out += ':';
  w.out += text;
}
inline void put(Writer &w, std::uint64_t value) {
  put(w, std::string_view(std::to_string(value)));
}
inline void put(Writer &w, unsigned value) {
  put(w, static_cast<std::uint64_t>(value));
}
inline void put(Writer &w, bool value) {
  // The explicit string_view matters: a bare character pointer converts to bool more readily, and
  // this overload would call itself forever.
  put(w, std::string_view(value ? "1" : "0"));
}

inline std::string_view take(Reader &r) {
  auto colon = r.in.find(':');
  std::size_t length = 0;
  if (colon == std::string_view::npos || colon == 0) throw Damaged();
  auto [end, ec] = std::from_chars(r.in.data(), r.in.data() + colon, length);
  // Comparing with what is left, rather than adding up the length, cannot overflow. From
  // "5:hello3:abc" the colon is at 1 and the length 5, so "hello" is taken and "3:abc" stays.
  if (ec != std::errc() || end != r.in.data() + colon || length > r.in.size() - colon - 1)
    throw Damaged();
  auto item = r.in.substr(colon + 1, length);
  r.in.remove_prefix(colon + 1 + length);
  return item;
}
inline void get(Reader &r, std::string &text) {
  text = std::string(take(r));
}
inline void get(Reader &r, std::uint64_t &value) {
  auto item = take(r);
  auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
  // The whole item must be digits: an empty item, "12x" or a number beyond 64 bits is damage.
  if (ec != std::errc() || end != item.data() + item.size()) throw Damaged();
}
inline void get(Reader &r, unsigned &value) {
  std::uint64_t wide = 0;
  get(r, wide);
  if (wide > UINT32_MAX) throw Damaged();
  value = static_cast<unsigned>(wide);
}
inline void get(Reader &r, bool &value) {
  auto item = take(r);
  if (item != "0" && item != "1") throw Damaged();
  value = item == "1";
}

// Records name their members once, in `members(record, visit)`.
template <class T>
concept Record = requires(T &record) {
  // The call finds members() through the record's own namespace, so it has to be declared there.
  // The empty visitor accepts a record of whatever size.
  members(record, [](auto &...) {});
};

template <class T>
void put(Writer &w, const std::vector<T> &items);
template <class T>
void get(Reader &r, std::vector<T> &items);
inline void put(Writer &w, const std::map<std::string, std::string> &texts);
inline void get(Reader &r, std::map<std::string, std::string> &texts);

template <Record T>
void put(Writer &w, const T &record) {
  // One members() serves both directions and takes a mutable record; the cast is harmless since
  // put() only reads.
  members(const_cast<T &>(record), [&](auto &...member) { (put(w, member), ...); });
}
template <Record T>
void get(Reader &r, T &record) {
  members(record, [&](auto &...member) { (get(r, member), ...); });
}

template <class T>
void put(Writer &w, const std::vector<T> &items) {
  // The list {"ab", ""} becomes "1:22:ab0:", which is the count 2 as an item of its own, then
  // "2:ab" and "0:".
  put(w, static_cast<std::uint64_t>(items.size()));
  for (const auto &item : items) put(w, item);
}
template <class T>
void get(Reader &r, std::vector<T> &items) {
  std::uint64_t count = 0;
  get(r, count);
  if (count > r.in.size()) throw Damaged();  // every item takes at least two bytes
  items.clear();
  for (std::uint64_t k = 0; k < count; ++k) {
    T item{};
    get(r, item);
    items.push_back(std::move(item));
  }
}

inline void put(Writer &w, const std::map<std::string, std::string> &texts) {
  put(w, static_cast<std::uint64_t>(texts.size()));
  for (const auto &[key, value] : texts) {
    put(w, std::string_view(key));
    put(w, std::string_view(value));
  }
}
inline void get(Reader &r, std::map<std::string, std::string> &texts) {
  std::uint64_t count = 0;
  get(r, count);
  if (count > r.in.size()) throw Damaged();
  texts.clear();
  for (std::uint64_t k = 0; k < count; ++k) {
    std::string key, value;
    get(r, key);
    get(r, value);
    // If a key occurs twice, the first value stays.
    texts.emplace(std::move(key), std::move(value));
  }
}

template <class T>
std::string encode(const T &value) {
  Writer w;
  put(w, value);
  return std::move(w.out);
}

template <class T>
T decode(std::string_view text) {
  Reader r{text};
  T value{};
  get(r, value);
  // Bytes left after the value mean that the text was not written for this type.
  if (!r.done()) throw Damaged();
  return value;
}

}  // namespace qormgr::codec
