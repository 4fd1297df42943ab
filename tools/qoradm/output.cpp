/*
 * Turns text, times and records into what the commands print. Text goes through `printable`, which
 * walks it code point by code point and replaces whatever could disturb a terminal. Tables and
 * field lists escape first, measure and pad next, and add colour last, because colour sequences
 * would otherwise be escaped or counted as width. JSON takes another path: `JsonWriter` streams
 * straight to its output and keeps only a stack of open containers, so calls must nest properly
 * and each key must be followed by one value.
 */
#include "output.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "controls.hpp"
#include "names.hpp"

namespace qoradm {

namespace {

// Display width of UTF-8 text: one column per code point.
std::size_t width_of(const std::string &text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Continuation bytes look like 10xxxxxx, so counting the others counts code points: "é" is
    // 0xc3 0xa9 and gives 1.
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

const char *colour_of(const std::string &state) {
  if (state == "ONLINE") return "\033[32m";
  if (state == "DEGRADED" || state == "OFFLINE") return "\033[33m";
  if (state == "MAINT") return "\033[31m";
  if (state == "DISABLED") return "\033[2m";
  // An empty string means no colour; `coloured_state` tests for it to leave out the reset sequence
  // as well.
  return "";
}

std::string padded(const std::string &text, std::size_t width) {
  auto have = width_of(text);
  // Text that is too wide is returned whole, and the test also keeps the unsigned subtraction from
  // wrapping.
  return have >= width ? text : text + std::string(width - have, ' ');
}

}  // namespace

namespace {

void append_escape(std::string &out, const char *prefix, unsigned value, int digits) {
  static const char hex[] = "0123456789abcdef";
  out += prefix;
  // Highest digit first: value 0x1b with 2 digits takes shift 4 for "1", then shift 0 for "b".
  // Bits above the requested digits are dropped.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

// Length of the UTF-8 sequence at `at` and its code point; 0 when the bytes
// there are not well-formed UTF-8 (overlong, surrogate, truncated, > U+10FFFF).
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t *code) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    *code = lead;
    return 1;
  }
  // A lead byte of 0x80 to 0xbf is a stray continuation byte and gets length 0.
  std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
  if (length == 0 || lead > 0xf4 || at + length > text.size()) return 0;
  // Keeps the payload bits of the lead byte: mask 0x1f for two bytes, 0x0f for three, 0x07 for
  // four.
  char32_t value = lead & (0x3f >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xc0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3f);
  }
  // Smallest code point that needs each length, indexed by length. The bytes 0xc0 0x80 decode to
  // 0, below 0x80, and are refused as overlong.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
    return 0;
  *code = value;
  return length;
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
  std::string out;
  // A code point takes at most 4 bytes; `npos` is handled apart because 4 * limit would overflow.
  // This is only a first guess, as escapes can make the result longer.
  out.reserve(std::min(text.size(), limit == std::string_view::npos ? text.size() : 4 * limit));
  std::size_t shown_points = 0;
  for (std::size_t at = 0; at < text.size();) {
    // Tested before the next code point is read, so a text of exactly `limit` code points gets no
    // ellipsis. An escape counts as one, however many characters it prints.
    if (shown_points == limit) {
      out += "\u2026";  // an ellipsis: the rest is left out
      break;
    }
    ++shown_points;
    char32_t code = 0;
    const std::size_t length = decode_utf8(text, at, &code);
    if (length == 0) {
      append_escape(out, "\\x", static_cast<unsigned char>(text[at]), 2);
      // Only one byte is skipped, so decoding picks up again at the next byte and valid text after
      // a bad one survives.
      ++at;
      continue;
    }
    if (code == '\n') {
      out += "\\n";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code < 0x20 || code == 0x7f) {
      append_escape(out, "\\x", code, 2);
    } else if (qortext::is_hidden_control(code)) {
      append_escape(out, "\\u", code, 4);
    } else {
      // A backslash is copied as it is; doubling it here would change text that has already been
      // escaped.
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

Style detect_style(bool json) {
  Style style;
  style.json = json;
  const char *no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  style.colour = !json && isatty(STDOUT_FILENO) && !(no_colour && no_colour[0]);
  return style;
}

std::string coloured_state(const std::string &state, const Style &style) {
  const char *colour = colour_of(state);
  // The colour is wrapped around the escaped text; passing the result through `printable` again
  // would turn the sequences into visible \x1b.
  if (!style.colour || colour[0] == '\0') return printable(state);
  return colour + printable(state) + "\033[0m";
}

std::string local_time(const timespec &time) {
  std::tm parts{};
  localtime_r(&time.tv_sec, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

std::string iso_time(const timespec &time) {
  std::tm parts{};
  gmtime_r(&time.tv_sec, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buffer;
}

std::string joined_values(char *const *values, int count) {
  std::string out;
  for (int k = 0; k < count; ++k) {
    // A null array still yields `count` empty values, printed as "" each, whereas `string_list`
    // returns an empty list for it.
    std::string_view value = values && values[k] ? values[k] : "";
    if (!out.empty()) out += ' ';
    // A value that holds blanks, quotes or anything escaped is quoted, so
    // the list stays readable and a stored value cannot break the table.
    std::string safe = printable(value);
    bool quote =
        value.empty() || value.find_first_of(" \"\\") != std::string::npos || safe != value;
    if (!quote) {
      out += safe;
      continue;
    }
    // Quotes and backslashes are escaped before `printable` runs. In the other order the backslash
    // of a fresh \n would be doubled and read as a literal backslash.
    std::string inner;
    for (char c : value) {
      if (c == '"' || c == '\\') inner += '\\';
      inner += c;
    }
    out += '"' + printable(inner) + '"';
  }
  return out;
}

std::vector<std::string> string_list(char *const *values, int count) {
  std::vector<std::string> out;
  for (int k = 0; values && k < count; ++k) out.emplace_back(values[k] ? values[k] : "");
  return out;
}

void Table::add(std::vector<std::string> row) {
  for (auto &cell : row) cell = printable(cell);
  rows_.push_back(std::move(row));
}

void Table::print(std::ostream &out, const Style &style, int state_column) const {
  const bool with_header = with_header_ && !style.no_header;
  // There is one width per header even when the header line is hidden, so a row must not have more
  // cells than there are headers.
  std::vector<std::size_t> widths(headers_.size());
  for (std::size_t c = 0; c < headers_.size(); ++c)
    widths[c] = with_header ? width_of(headers_[c]) : 0;
  for (const auto &row : rows_)
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c)
      widths[c] = std::max(widths[c], width_of(row[c]));
  auto line = [&](const std::vector<std::string> &cells, bool header) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      bool last = c + 1 == cells.size();
      auto cell = last ? cells[c] : padded(cells[c], widths[c]);
      // The colour is looked up from the unpadded cell, since "ONLINE" followed by padding would
      // match no state.
      if (!header && style.colour && static_cast<int>(c) == state_column)
        cell = colour_of(cells[c]) + cell + "\033[0m";
      text += cell;
      if (!last) text += "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out << text << '\n';
  };
  if (with_header) line(headers_, true);
  for (const auto &row : rows_) line(row, false);
}

JsonWriter &JsonWriter::open(char bracket) {
  // Counts the container as an item of its parent, so it must come before the new count is pushed.
  before_value();
  out_ << bracket;
  counts_.push_back(0);
  closers_.push_back(bracket == '{' ? '}' : ']');
  return *this;
}

JsonWriter &JsonWriter::end() {
  bool empty = counts_.back() == 0;
  // Popped before `newline` so that the closing bracket is indented at the parent's depth. An
  // empty container closes on the same line, as [] or {}.
  counts_.pop_back();
  if (!empty) newline();
  out_ << closers_.back();
  closers_.pop_back();
  if (counts_.empty()) out_ << '\n';
  return *this;
}

void JsonWriter::newline() {
  if (!pretty_) return;
  out_ << '\n' << std::string(2 * counts_.size(), ' ');
}

void JsonWriter::before_value() {
  // The key has already written the comma and counted the pair, so its value adds neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // The first item sees 0 and writes no comma; each later one does.
  if (counts_.back()++ > 0) out_ << ',';
  newline();
}

JsonWriter &JsonWriter::key(std::string_view name) {
  before_value();
  write_string(name);
  out_ << (pretty_ ? ": " : ":");
  after_key_ = true;
  return *this;
}

void JsonWriter::write_string(std::string_view text) {
  // A string value holds no children: releasing it does not allocate.
  // C1 and bidirectional controls as \u escapes: JSON shown on a terminal
  // must not act on it or reorder it.
  out_ << qortext::escape_hidden_controls(
      nlohmann::json(std::string(text))
          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

JsonWriter &JsonWriter::value(std::string_view text) {
  before_value();
  write_string(text);
  return *this;
}

// Without this overload a char pointer would convert to bool rather than to string_view, and a
// state name would print as true.
JsonWriter &JsonWriter::value(const char *text) {
  return text ? value(std::string_view(text)) : null();
}

JsonWriter &JsonWriter::value(bool flag) {
  before_value();
  out_ << (flag ? "true" : "false");
  return *this;
}

JsonWriter &JsonWriter::value(long long number) {
  before_value();
  out_ << number;
  return *this;
}

JsonWriter &JsonWriter::value(unsigned long long number) {
  before_value();
  out_ << number;
  return *this;
}

JsonWriter &JsonWriter::value(const std::vector<std::string> &texts) {
  array();
  for (const auto &text : texts) value(text);
  return end();
}

// Trailing newlines are dropped so that a following comma or bracket joins directly. The text is
// not parsed, so the caller must pass valid JSON.
JsonWriter &JsonWriter::raw(std::string_view json) {
  before_value();
  while (!json.empty() && json.back() == '\n') json.remove_suffix(1);
  out_ << qortext::escape_hidden_controls(json);
  return *this;
}

JsonWriter &JsonWriter::null() {
  before_value();
  out_ << "null";
  return *this;
}

void write_values(JsonWriter &out, qor_PropertyType_t type, char *const *values, int count) {
  out.array();
  for (int k = 0; values && k < count; ++k) {
    std::string_view text = values[k] ? values[k] : "";
    const char *first = text.data();
    const char *last = text.data() + text.size();
    if (type == SPT_COUNT) {
      unsigned long long number = 0;
      auto [end, error] = std::from_chars(first, last, number);
      // The whole text must be consumed: "12x" stops at "x" and falls through to a string, as do
      // "-5" for a count and a number out of range.
      if (error == std::errc() && end == last && !text.empty()) {
        out.value(number);
        continue;
      }
    } else if (type == SPT_INTEGER) {
      long long number = 0;
      auto [end, error] = std::from_chars(first, last, number);
      if (error == std::errc() && end == last && !text.empty()) {
        out.value(number);
        continue;
      }
    } else if (type == SPT_BOOLEAN && (text == "true" || text == "false")) {
      out.value(text == "true");
      continue;
    }
    out.value(text);
  }
  out.end();
}

void print_fields(std::ostream &out, const std::vector<std::pair<std::string, std::string>> &fields,
                  const Style &style, std::string_view state_key) {
  std::size_t width = 0;
  for (const auto &[key, value] : fields) width = std::max(width, width_of(key));
  for (const auto &[key, value] : fields) {
    std::string text = printable(value);
    // Coloured after escaping. Keys, unlike values, are printed as passed.
    if (style.colour && key == state_key) text = colour_of(text) + text + "\033[0m";
    out << padded(key, width) << "  " << text << '\n';
  }
}

}  // namespace qoradm
