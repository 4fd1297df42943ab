/*
 * Checks property values, given as text, against their type, and builds and splits service
 * identities. check_value picks one of the small predicates by type name and turns a failure into
 * a message; the predicates only accept or refuse and never convert a value for the caller.
 * Identities follow the same path: parse_fmri splits the text and leaves each part to the name
 * checks, which also stand on their own for callers.
 */
#include "values.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstdint>

namespace qormgr {
namespace {

// The whole text has to be consumed, so "12x" fails although from_chars reads the 12. A minus sign
// fails too, as does a number above 64 bits, which from_chars reports as out of range.
bool parse_unsigned(std::string_view text, std::uint64_t &out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Takes a leading minus but no plus, within the range of a signed 64-bit integer.
bool parse_signed(std::string_view text, std::int64_t &out) {
  if (text.empty() || text.front() == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Seconds with an optional fraction of at most nine digits.
bool is_time(std::string_view text) {
  // "1.5" splits into 1 and 5. ".5" fails for want of seconds and "3." for want of a fraction;
  // without a dot the whole text is the seconds.
  auto dot = text.find('.');
  std::uint64_t seconds = 0;
  if (!parse_unsigned(text.substr(0, dot), seconds)) return false;
  if (dot == std::string_view::npos) return true;
  auto fraction = text.substr(dot + 1);
  return all_digits(fraction) && fraction.size() <= 9;
}

bool is_hostname(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  // One trailing dot marks a fully qualified name and is dropped, otherwise it would leave an
  // empty last label. A lone "." becomes empty text and fails on its empty label.
  if (text.back() == '.') text.remove_suffix(1);
  std::size_t start = 0;
  while (start <= text.size()) {
    auto dot = text.find('.', start);
    auto label = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// An address with an optional "/prefix" no longer than the address.
bool is_address(int family, std::string_view text) {
  auto slash = text.find('/');
  // inet_pton needs a terminated string, which a string_view does not promise. The buffer's 16
  // bytes hold the larger, IPv6 form.
  std::string address(text.substr(0, slash));
  unsigned char buffer[16];
  if (inet_pton(family, address.c_str(), buffer) != 1) return false;
  if (slash == std::string_view::npos) return true;
  std::uint64_t prefix = 0;
  auto digits = text.substr(slash + 1);
  return all_digits(digits) && parse_unsigned(digits, prefix) &&
         prefix <= (family == AF_INET ? 32u : 128u);
}

// Checks the scheme's characters up to the first colon, then bars spaces, control characters,
// quotes and angle brackets from the whole text. Something has to follow the colon: "a:b" passes,
// "http:" does not.
bool is_uri(std::string_view text) {
  auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(text.front()))) return false;
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>')
      return false;
  return colon + 1 < text.size();
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the number of continuation bytes; 9 marks a byte that cannot
    // lead. For c3 a9, c3 >> 5 is 6, so one more byte is expected, a9 >> 6 is 2 as required, and i
    // moves on by 2.
    std::size_t extra = c < 0x80         ? 0
                        : (c >> 5) == 6  ? 1
                        : (c >> 4) == 14 ? 2
                        : (c >> 3) == 30 ? 3
                                         : 9;
    // Lead bytes c0 and c1 could only encode ASCII in two bytes, so they are refused. The bounds
    // test comes before the loop below so that a sequence cut off at the end is not read past the
    // text.
    if (extra == 9 || (extra == 1 && c < 0xc2) || i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2) return false;
    i += extra + 1;
  }
  return true;
}

// Two digits make a byte, hence the even length; empty text passes as zero bytes.
bool is_hex(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Built on the first call and shared from then on. Being listed does not make a type storable:
// check_value refuses UNKNOWN.
const std::vector<std::string_view> &property_type_names() {
  static const std::vector<std::string_view> names = {
      "UNKNOWN",        "BOOLEAN",        "COUNT",      "INTEGER", "TIME", "ASTRING",
      "OPAQUE",         "USTRING",        "URI",        "FMRI",    "HOST", "HOSTNAME",
      "NET_ADDRESS_V4", "NET_ADDRESS_V6", "NET_ADDRESS"};
  return names;
}

bool is_property_type(std::string_view name) {
  for (auto known : property_type_names())
    if (known == name) return true;
  return false;
}

// Returns nothing when the value fits and the message otherwise: type COUNT with "-3" gives "'-3'
// is not a valid count". Type names are matched exactly, case included. Empty text passes as
// ASTRING, USTRING or OPAQUE.
std::optional<std::string> check_value(std::string_view type, std::string_view value) {
  bool ok = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  const char *what = "value";
  if (type == "BOOLEAN") {
    ok = value == "true" || value == "false";
    what = "boolean (true or false)";
  } else if (type == "COUNT") {
    // The parsed number is dropped; parsing serves to refuse digits that overflow 64 bits.
    ok = all_digits(value) && parse_unsigned(value, unsigned_value);
    what = "count";
  } else if (type == "INTEGER") {
    ok = parse_signed(value, signed_value);
    what = "integer";
  } else if (type == "TIME") {
    ok = is_time(value);
    what = "time (seconds[.fraction])";
  } else if (type == "ASTRING") {
    ok = is_ascii(value);
    what = "ASCII string";
  } else if (type == "USTRING") {
    ok = is_utf8(value);
    what = "UTF-8 string";
  } else if (type == "OPAQUE") {
    ok = is_hex(value);
    what = "hexadecimal byte string";
  } else if (type == "URI") {
    ok = is_uri(value);
    what = "URI";
  } else if (type == "FMRI") {
    ok = parse_fmri(value).has_value();
    what = "identity (qor:/service[:instance])";
  } else if (type == "HOST") {
    ok = is_hostname(value) || is_address(AF_INET, value) || is_address(AF_INET6, value);
    what = "host name or address";
  } else if (type == "HOSTNAME") {
    ok = is_hostname(value);
    what = "host name";
  } else if (type == "NET_ADDRESS_V4") {
    ok = is_address(AF_INET, value);
    what = "IPv4 address";
  } else if (type == "NET_ADDRESS_V6") {
    ok = is_address(AF_INET6, value);
    what = "IPv6 address";
  } else if (type == "NET_ADDRESS") {
    ok = is_address(AF_INET, value) || is_address(AF_INET6, value);
    what = "network address";
  } else {
    return "values of type " + std::string(type) + " cannot be stored";
  }
  if (ok) return std::nullopt;
  return "'" + std::string(value) + "' is not a valid " + what;
}

// Neither '/' nor ':' is allowed here, which is what lets service names be split at slashes and
// identities at the colon.
bool is_valid_element_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || !std::isalpha(static_cast<unsigned char>(name[0])))
    return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.')
      return false;
  return true;
}

// Every part between slashes has to be an element name, so a leading, trailing or doubled slash
// fails on its empty part.
bool is_valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 1024) return false;
  std::size_t start = 0;
  while (true) {
    auto slash = name.find('/', start);
    if (!is_valid_element_name(name.substr(start, slash == name.npos ? name.npos : slash - start)))
      return false;
    if (slash == name.npos) return true;
    start = slash + 1;
  }
}

// Joins without checking; only valid names give text that parse_fmri takes back.
std::string service_fmri(std::string_view service) {
  return "qor:/" + std::string(service);
}

std::string instance_fmri(std::string_view service, std::string_view instance) {
  return service_fmri(service) + ":" + std::string(instance);
}

// "qor:/web/site:main" gives service "web/site" and instance "main". The split is at the first
// colon, so a second one lands in the instance and fails its check.
std::optional<FmriParts> parse_fmri(std::string_view text) {
  constexpr std::string_view scheme = "qor:/";
  if (text.substr(0, scheme.size()) != scheme) return std::nullopt;
  text.remove_prefix(scheme.size());
  FmriParts parts;
  auto colon = text.find(':');
  parts.service = std::string(text.substr(0, colon));
  // Without a colon the text names the service alone and the instance is left as it was. A colon
  // with nothing after it is refused, so the two cases are not confused.
  if (colon != text.npos) {
    parts.instance = std::string(text.substr(colon + 1));
    if (!is_valid_element_name(parts.instance)) return std::nullopt;
  }
  if (!is_valid_service_name(parts.service)) return std::nullopt;
  return parts;
}

}  // namespace qormgr
