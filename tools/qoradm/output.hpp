// How qoradm prints: tables for people, JSON for scripts, times, values.
#pragma once

#include <cstddef>
#include <ctime>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_client.h"

namespace qoradm {

// The one escaping every text qoradm prints goes through: control characters
// (C0, DEL, C1), bidirectional overrides and bytes that are not UTF-8 are
// written as escapes (\n, \t, \x1b, \u202e), so nothing printed can move the
// cursor, recolour the terminal or reorder a line. Past `limit` code points
// the text is cut and ends with an ellipsis. Idempotent: its output passes
// through unchanged.
std::string printable(std::string_view text, std::size_t limit = std::string_view::npos);

// Limits for echoing what came from outside: a name or value the user typed,
// and a message the manager wrote (which may quote the request).
inline constexpr std::size_t kShownLimit = 120;
inline constexpr std::size_t kMessageLimit = 400;
inline std::string shown(std::string_view text, std::size_t limit = kShownLimit) {
  return printable(text, limit);
}

// How a command prints, and where to: standard output and error by default,
// a host's own prefixing streams when the command runs on several hosts.
struct Style {
  bool colour = false;
  bool json = false;
  bool can_ask = true;     // a question may be put to the user on a terminal
  bool no_header = false;  // tables without their header line, for scripts
  std::ostream *output = &std::cout;
  std::ostream *errors = &std::cerr;
  std::ostream &out() const { return *output; }
  std::ostream &err() const { return *errors; }
};
Style detect_style(bool json);

// A state's name, coloured as list colours it when the style has colour.
std::string coloured_state(const std::string &state, const Style &style);

// Local "YYYY-MM-DD HH:MM:SS" for people, UTC ISO 8601 for scripts.
std::string local_time(const timespec &time);
std::string iso_time(const timespec &time);
// Values joined by spaces, each quoted when it is empty or holds blanks.
std::string joined_values(char *const *values, int count);
std::vector<std::string> string_list(char *const *values, int count);

class Table {
 public:
  explicit Table(std::vector<std::string> headers, bool with_header = true)
      : headers_(std::move(headers)), with_header_(with_header) {}
  // Cells are made printable here; the widths are those of what is shown.
  void add(std::vector<std::string> row);
  // The state column (if any) is coloured after padding so alignment holds.
  void print(std::ostream &out, const Style &style, int state_column = -1) const;

 private:
  std::vector<std::string> headers_;
  bool with_header_;
  std::vector<std::vector<std::string>> rows_;
};

// Writes JSON as it goes: no document tree, whose release would allocate.
// Scalars are escaped by the JSON library (invalid UTF-8 replaced).
class JsonWriter {
 public:
  explicit JsonWriter(std::ostream &out, bool pretty = true) : out_(out), pretty_(pretty) {}
  JsonWriter &object() { return open('{'); }
  JsonWriter &array() { return open('['); }
  JsonWriter &end();
  JsonWriter &key(std::string_view name);
  JsonWriter &value(std::string_view text);
  JsonWriter &value(const std::string &text) { return value(std::string_view(text)); }
  JsonWriter &value(const char *text);  // null: JSON null
  JsonWriter &value(bool flag);
  JsonWriter &value(long long number);
  JsonWriter &value(unsigned long long number);
  JsonWriter &value(int number) { return value(static_cast<long long>(number)); }
  JsonWriter &value(unsigned number) { return value(static_cast<unsigned long long>(number)); }
  JsonWriter &value(const std::vector<std::string> &texts);
  JsonWriter &null();
  // A value rendered elsewhere (a whole JSON document), written as it is.
  JsonWriter &raw(std::string_view json);
  template <class T>
  JsonWriter &field(std::string_view name, const T &v) {
    key(name);
    return value(v);
  }
  JsonWriter &null_field(std::string_view name) {
    key(name);
    return null();
  }

 private:
  JsonWriter &open(char bracket);
  void before_value();
  void newline();
  void write_string(std::string_view text);
  std::ostream &out_;
  bool pretty_;
  std::vector<std::size_t> counts_;  // items so far, per open container
  std::string closers_;
  bool after_key_ = false;
};

// Property values for scripts: counts and integers as numbers, booleans as
// booleans, everything else (and a value that does not parse) as a string.
void write_values(JsonWriter &out, qor_PropertyType_t type, char *const *values, int count);

// Key/value lines with aligned keys; the value of `state_key` is coloured.
void print_fields(std::ostream &out, const std::vector<std::pair<std::string, std::string>> &fields,
                  const Style &style, std::string_view state_key = "state");

}  // namespace qoradm
