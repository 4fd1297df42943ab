#include "output.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "names.hpp"

namespace qoradm {

namespace {

// Display width of UTF-8 text: one column per code point.
std::size_t width_of(const std::string &text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

const char *colour_of(const std::string &state) {
  if (state == "ONLINE") return "\033[32m";
  if (state == "DEGRADED" || state == "OFFLINE") return "\033[33m";
  if (state == "MAINT") return "\033[31m";
  if (state == "DISABLED") return "\033[2m";
  return "";
}

std::string padded(const std::string &text, std::size_t width) {
  auto have = width_of(text);
  return have >= width ? text : text + std::string(width - have, ' ');
}

}  // namespace

Style detect_style(bool json) {
  Style style;
  style.json = json;
  const char *no_colour = std::getenv("NO_COLOR");
  style.colour = !json && isatty(STDOUT_FILENO) && !(no_colour && no_colour[0]);
  return style;
}

std::string state_coloured(qor_QORState_t state, const Style &style, std::size_t width) {
  auto text = padded(state_text(state), width);
  if (!style.colour) return text;
  return colour_of(state_text(state)) + text + "\033[0m";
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
    std::string value = values && values[k] ? values[k] : "";
    if (!out.empty()) out += ' ';
    // Control characters are shown escaped: a stored value must not be able
    // to break the table or send sequences to the terminal.
    auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    bool quote = value.empty() || value.find_first_of(" \"\\") != std::string::npos ||
                 std::any_of(value.begin(), value.end(), is_control);
    if (!quote) {
      out += value;
      continue;
    }
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (is_control(c)) {
        static const char hex[] = "0123456789abcdef";
        out += "\\x";
        out += hex[static_cast<unsigned char>(c) >> 4];
        out += hex[static_cast<unsigned char>(c) & 0xf];
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out;
}

std::vector<std::string> string_list(char *const *values, int count) {
  std::vector<std::string> out;
  for (int k = 0; values && k < count; ++k) out.emplace_back(values[k] ? values[k] : "");
  return out;
}

void Table::print(std::ostream &out, const Style &style, int state_column) const {
  std::vector<std::size_t> widths(headers_.size());
  for (std::size_t c = 0; c < headers_.size(); ++c) widths[c] = width_of(headers_[c]);
  for (const auto &row : rows_)
    for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c)
      widths[c] = std::max(widths[c], width_of(row[c]));
  auto line = [&](const std::vector<std::string> &cells, bool header) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      bool last = c + 1 == cells.size();
      auto cell = last ? cells[c] : padded(cells[c], widths[c]);
      if (!header && style.colour && static_cast<int>(c) == state_column)
        cell = colour_of(cells[c]) + cell + "\033[0m";
      text += cell;
      if (!last) text += "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out << text << '\n';
  };
  line(headers_, true);
  for (const auto &row : rows_) line(row, false);
}

JsonWriter &JsonWriter::open(char bracket) {
  before_value();
  out_ << bracket;
  counts_.push_back(0);
  closers_.push_back(bracket == '{' ? '}' : ']');
  return *this;
}

JsonWriter &JsonWriter::end() {
  bool empty = counts_.back() == 0;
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
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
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
  out_ << nlohmann::json(std::string(text))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JsonWriter &JsonWriter::value(std::string_view text) {
  before_value();
  write_string(text);
  return *this;
}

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

JsonWriter &JsonWriter::null() {
  before_value();
  out_ << "null";
  return *this;
}

void print_fields(std::ostream &out,
                  const std::vector<std::pair<std::string, std::string>> &fields) {
  std::size_t width = 0;
  for (const auto &[key, value] : fields) width = std::max(width, width_of(key));
  for (const auto &[key, value] : fields) out << padded(key, width) << "  " << value << '\n';
}

}  // namespace qoradm
