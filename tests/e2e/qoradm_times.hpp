// Text of qoradm without what moves with the clock: state times and their
// ages, so that two runs of a command compare equal.
#pragma once

#include <cstddef>
#include <string>

namespace qortest {

// State times change from run to run: "YYYY-MM-DD HH:MM:SS" (or with 'T'
// and 'Z') becomes "<TIME>", and the age after one, " (3min ago)", " (<AGE>)".
inline bool is_time_at(const std::string &text, std::size_t at, std::size_t *length) {
  static const std::string shape = "dddd-dd-dd?dd:dd:dd";
  if (at + shape.size() > text.size()) return false;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    char c = text[at + k];
    bool ok = shape[k] == 'd'   ? (c >= '0' && c <= '9')
              : shape[k] == '?' ? (c == ' ' || c == 'T')
                                : c == shape[k];
    if (!ok) return false;
  }
  *length = shape.size() + (at + shape.size() < text.size() && text[at + shape.size()] == 'Z');
  return true;
}

inline std::string normalised(const std::string &text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    if (is_time_at(text, at, &length)) {
      out += "<TIME>";
      at += length;
      auto close = text.find(')', at);
      auto line_end = text.find('\n', at);
      if (text.compare(at, 2, " (") == 0 && close != std::string::npos && close < line_end) {
        auto age = text.substr(at + 2, close - at - 2);
        if (age == "just now" || age.ends_with(" ago") || age.starts_with("in ")) {
          out += " (<AGE>)";
          at = close + 1;
        }
      }
    } else {
      out += text[at++];
    }
  }
  return out;
}

}  // namespace qortest
