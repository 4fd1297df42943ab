/*
 * Walks UTF-8 text, decodes just the sequences that could hold a hidden control, and copies
 * everything else byte by byte, malformed sequences included.
 */
#include "controls.hpp"

#include <cstdio>

namespace qortext {

bool is_hidden_control(char32_t code) {
  return (code >= 0x80 && code < 0xa0) || code == 0x200e || code == 0x200f ||
         (code >= 0x202a && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

std::string escape_hidden_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    char32_t code = 0;
    std::size_t length = 0;
    // Only the two- and three-byte forms can hold these code points.
    if (byte(0) == 0xc2 && at + 1 < text.size()) {
      // The bytes C2 85 give 0x05, then 0x85. A second byte that is no continuation byte leaves
      // the length 0, so C2 is copied alone.
      code = byte(1) & 0x3f;
      code |= 0x80;
      length = (byte(1) & 0xc0) == 0x80 ? 2 : 0;
    } else if (byte(0) == 0xe2 && at + 2 < text.size() && (byte(1) & 0xc0) == 0x80 &&
               (byte(2) & 0xc0) == 0x80) {
      code = 0x2000 | static_cast<char32_t>((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
      length = 3;
    }
    if (length != 0 && is_hidden_control(code)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(code));
      out += escape;
      at += length;
    } else {
      out += text[at++];
    }
  }
  return out;
}

}  // namespace qortext
