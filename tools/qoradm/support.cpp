/*
 * Carries the tool's common services: errors, object names, the session, and text and JSON output.
 * Library statuses pass through check, which returns on success and otherwise throws a ToolError
 * with an exit status and message. Session picks a daemon or an embedded manager once and then
 * looks objects up on that connection. The output side turns enum values into words, pads by
 * display width and colours only after padding. JsonWriter streams its document and keeps a stack
 * of open brackets to place commas, indentation and closers.
 */
#include "support.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "paths.hpp"

namespace qoradm {

// Never returns. Callers rely on this and carry on below a call to it as if the failed case could
// not occur.
void fail(int status, std::string message) {
  throw ToolError{status, std::move(message)};
}

namespace {

// The numeric value of the state is the index, so the order must follow the enum.
constexpr const char *kStateNames[] = {"NONE",     "UNINIT", "MAINT",    "OFFLINE",
                                       "DISABLED", "ONLINE", "DEGRADED", "LEGACY"};

struct TypeName {
  qor_PropertyType_t type;
  const char *name;
};
// Searched by value or by name, so unlike the other name tables its order does not matter. Both
// type_text and type_from_text use it, which keeps the two directions consistent.
constexpr TypeName kTypeNames[] = {{SPT_UNKNOWN, "unknown"},
                                   {SPT_BOOLEAN, "boolean"},
                                   {SPT_COUNT, "count"},
                                   {SPT_INTEGER, "integer"},
                                   {SPT_TIME, "time"},
                                   {SPT_ASTRING, "astring"},
                                   {SPT_OPAQUE, "opaque"},
                                   {SPT_USTRING, "ustring"},
                                   {SPT_URI, "uri"},
                                   {SPT_FMRI, "fmri"},
                                   {SPT_HOST, "host"},
                                   {SPT_HOSTNAME, "hostname"},
                                   {SPT_NET_ADDRESS_V4, "net_address_v4"},
                                   {SPT_NET_ADDRESS_V6, "net_address_v6"},
                                   {SPT_NET_ADDRESS, "net_address"}};

// The array size is deduced, so the bound follows the table. A negative value turns into a huge
// index in the cast and gives "?", as does any value past the end.
template <class T, std::size_t N>
const char *name_in(const char *const (&names)[N], T value) {
  auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : "?";
}

// Display width of UTF-8 text: one column per code point.
std::size_t width_of(const std::string &text) {
  // UTF-8 continuation bytes have the top bits 10 and are not counted. A two-byte character such
  // as c3 a9 counts once: c3 & c0 is c0, while a9 & c0 is 80.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  }));
}

// Terminal codes for green, yellow, red and dim. The comparison is with the exact words of
// kStateNames, so padded text would not match; other states get no colour.
const char *colour_of(const std::string &state) {
  if (state == "ONLINE") return "\033[32m";
  if (state == "DEGRADED" || state == "OFFLINE") return "\033[33m";
  if (state == "MAINT") return "\033[31m";
  if (state == "DISABLED") return "\033[2m";
  return "";
}

// Text already wide enough is returned whole, never cut.
std::string padded(const std::string &text, std::size_t width) {
  auto have = width_of(text);
  return have >= width ? text : text + std::string(width - have, ' ');
}

}  // namespace

namespace {

// Both check overloads end here. The most detailed source is used first: the server's error
// record, then fixed wording for missing objects and lack of memory, then the library's own text.
// An object error that comes without a record falls through to that last case.
void check_record(zc_err_t status, const qor_QorError_t *error, const std::string &what) {
  if (status == ZCE_OK) return;
  if (status == ZCE_SERVER_OBJECT && error) {
    std::string message = what + ": ";
    // Without a message from the server, a denied request on qor:/web reads "qor:/web: refused
    // [DENIED, target NONE]"; an aux text is added before the closing bracket.
    message += error->sqe_message ? error->sqe_message : "refused";
    message += std::string(" [") + error_code_text(error->sqe_error) + ", target " +
               error_target_text(error->sqe_target);
    if (error->sqe_aux) message += std::string(", ") + error->sqe_aux;
    message += "]";
    // An internal error marked "repository" gets the exit status for repository trouble, the same
    // one a failed open gives, so scripts can tell it from a refused request.
    bool repository = error->sqe_error == SEC_INTERNAL && error->sqe_aux &&
                      std::string(error->sqe_aux) == "repository";
    fail(repository ? kExitRepository : kExitFailed, message);
  }
  if (status == ZCE_SERVER_NOTFOUND) fail(kExitFailed, what + ": no such object");
  if (status == ZCE_CLIENT_NOMEM || status == ZCE_SERVER_NOMEM)
    fail(kExitFailed, what + ": out of memory");
  fail(kExitFailed, what + ": " + zc_strerror(status));
}

}  // namespace

void check(zc_err_t status, const ErrorOut &error, const std::string &what) {
  check_record(status, error.record, what);
}

// For calls that fill in no error record, such as the lookups in Session; the message then depends
// on the status alone.
void check(zc_err_t status, std::nullptr_t, const std::string &what) {
  check_record(status, nullptr, what);
}

// Reverses parse_target: an empty instance leaves out the colon, so a service and an instance
// never give the same text.
std::string Target::fmri() const {
  return "qor:/" + service + (instance.empty() ? "" : ":" + instance);
}

// For "qor:/web:one" the five-character prefix is removed, the colon is found at 3, and the parts
// are "web" and "one". Without a colon, substr takes the whole rest as the service.
Target parse_target(const std::string &text) {
  std::string rest = text;
  if (rest.rfind("qor:/", 0) == 0) rest.erase(0, 5);
  Target target;
  auto colon = rest.find(':');
  target.service = rest.substr(0, colon);
  if (colon != std::string::npos) target.instance = rest.substr(colon + 1);
  // A second colon ends up in the instance part, so "a:b:c" gives the instance "b:c" and is
  // refused here.
  auto bad = [](const std::string &part) {
    return std::any_of(part.begin(), part.end(), [](char c) {
      return std::iscntrl(static_cast<unsigned char>(c)) || c == ':' || c == ' ';
    });
  };
  // "web:" is an error instead of a service name, so an instance left empty by mistake does not
  // widen a command to the whole service.
  if (target.service.empty() || bad(target.service) || bad(target.instance) ||
      (colon != std::string::npos && target.instance.empty()) || target.service.front() == '/')
    fail(kExitUsage, "invalid service or instance \"" + text +
                         "\" (expected qor:/SERVICE or qor:/SERVICE:INSTANCE)");
  return target;
}

// A name without an instance gives the identity of a service.
std::string fmri_of(const evx_name_t *name) {
  const char *service = evx_name_get(name, "service");
  const char *instance = evx_name_get(name, "instance");
  return Target{service ? service : "", instance ? instance : ""}.fmri();
}

std::string repository_path(const std::string &chosen) {
  if (!chosen.empty()) return chosen;
  std::filesystem::path base;
  const char *state_home = std::getenv("XDG_STATE_HOME");
  const char *home = std::getenv("HOME");
  // Only absolute paths count. A relative XDG_STATE_HOME is passed over in favour of HOME, so the
  // file's place does not depend on the current directory.
  if (state_home && state_home[0] == '/') {
    base = state_home;
  } else if (home && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    fail(kExitRepository, "no repository: set HOME or XDG_STATE_HOME, or use --repository");
  }
  auto directory = base / "qoradm";
  std::error_code error;
  // Creates missing parents too and accepts a directory that already exists. The error_code form
  // reports failure without throwing, so it can be given the tool's own message and status.
  std::filesystem::create_directories(directory, error);
  if (error)
    fail(kExitRepository, directory.string() + ": cannot create the directory: " + error.message());
  return (directory / "repository.db").string();
}

Session::Session(const std::string &address, const std::string &repository,
                 const std::string &manifest, bool verbose) {
  std::string chosen = address;
  if (chosen.empty())
    if (const char *from_env = std::getenv("QOR_ADDRESS")) chosen = from_env;
  // From here QOR_ADDRESS is treated just like an argument: if that daemon cannot be reached the
  // command stops and does not fall back to other data.
  if (!chosen.empty()) {
    char why[256];
    if (zc_address_check(chosen.c_str(), why, sizeof why) != 0)
      fail(kExitUsage, "bad address '" + chosen + "': " + why);
    // A stale errno from earlier work would otherwise be reported as the cause.
    errno = 0;
    auto status = zc_connect(chosen.c_str(), &conn_);
    if (status != ZCE_OK)
      fail(kExitRepository, "cannot connect to " + chosen + ": " +
                                (errno != 0 ? std::strerror(errno) : zc_strerror(status)));
    if (verbose) std::cerr << "qoradm: using the daemon at " << chosen << "\n";
    return;
  }
  // The local daemon when one answers; a socket nobody listens on is stale.
  if (const std::string socket = qord::default_socket(); repository.empty() && !socket.empty())
    if (zc_connect(("unix:" + socket).c_str(), &conn_) == ZCE_OK) {
      if (verbose) std::cerr << "qoradm: using the local daemon at unix:" << socket << "\n";
      return;
    }
  // Reached when no daemon was named and either a repository was chosen or no local daemon
  // answered.
  const std::string path = repository_path(repository);
  try {
    manager_ = qorsim::Manager::open(path, manifest);
  } catch (const qorsim::ManagerError &error) {
    fail(kExitRepository, error.what());
  }
  auto status = zc_connect_loopback(manager_->server(), &conn_);
  if (status != ZCE_OK) fail(kExitFailed, std::string("cannot connect: ") + zc_strerror(status));
  if (verbose) std::cerr << "qoradm: using the embedded manager on " << path << "\n";
}

// Has no effect with a daemon, since manager_ is then null.
void Session::follow_other_processes(std::chrono::milliseconds period) {
  if (manager_) manager_->follow_other_processes(period);
}

Session::~Session() {
  // The loopback connection uses the manager's server, so it is closed while that server still
  // exists.
  zc_close(conn_);
  manager_.reset();
}

// The number before the names is the count of name and value pairs that follow, two for an
// instance and one for a service. It has to match the arguments, which the compiler cannot check.
Handle Session::open(const Target &target) {
  Handle handle;
  zc_err_t status =
      target.is_instance()
          ? qor_Instance__zav_lookup(conn_, B_FALSE, &handle.handle, 2, "service",
                                     target.service.c_str(), "instance", target.instance.c_str())
          : qor_Service__zav_lookup(conn_, B_FALSE, &handle.handle, 1, "service",
                                    target.service.c_str());
  if (status == ZCE_SERVER_NOTFOUND || status == ZCE_CLIENT_NOTFOUND)
    fail(kExitFailed,
         target.fmri() + ": no such " + (target.is_instance() ? "instance" : "service"));
  check(status, nullptr, target.fmri());
  return handle;
}

// A service is refused as a usage error before any lookup.
Handle Session::open_instance(const Target &target) {
  if (!target.is_instance())
    fail(kExitUsage,
         target.fmri() + " is a service; this command needs an instance (qor:/SERVICE:INSTANCE)");
  return open(target);
}

// Looked up with zero name and value pairs, as nothing is needed to tell it from others.
Handle Session::master() {
  Handle handle;
  check(qor_Master__zav_lookup(conn_, B_FALSE, &handle.handle, 0), nullptr, "master object");
  return handle;
}

// Colour needs a terminal on standard output, no JSON, and NO_COLOR unset or empty.
Style detect_style(bool json) {
  Style style;
  style.json = json;
  const char *no_colour = std::getenv("NO_COLOR");
  style.colour = !json && isatty(STDOUT_FILENO) && !(no_colour && no_colour[0]);
  return style;
}

const char *state_text(qor_QORState_t state) {
  return name_in(kStateNames, state);
}

// Padding comes before the colour codes; their bytes would otherwise count as width and break the
// column.
std::string state_coloured(qor_QORState_t state, const Style &style, std::size_t width) {
  auto text = padded(state_text(state), width);
  if (!style.colour) return text;
  return colour_of(state_text(state)) + text + "\033[0m";
}

// As with the states, the enum value is the index, here and in the similar functions below.
const char *grouping_text(qor_DepGrouping_t grouping) {
  static const char *const names[] = {"require_all", "require_any", "exclude_all", "optional_all"};
  return name_in(names, grouping);
}

const char *restart_text(qor_DepRestart_t restart) {
  static const char *const names[] = {"error", "restart", "refresh", "none"};
  return name_in(names, restart);
}

const char *type_text(qor_PropertyType_t type) {
  for (const auto &entry : kTypeNames)
    if (entry.type == type) return entry.name;
  return "?";
}

// Accepts any letter case by lowering the input to match the table. On false, *type is left
// unchanged.
bool type_from_text(const std::string &text, qor_PropertyType_t *type) {
  std::string lower = text;
  for (auto &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto &entry : kTypeNames)
    if (lower == entry.name) {
      *type = entry.type;
      return true;
    }
  return false;
}

const char *visibility_text(qor_PropertyVisibility_t visibility) {
  static const char *const names[] = {"hidden", "readonly", "readwrite"};
  return name_in(names, visibility);
}

const char *error_code_text(qor_ErrorCode_t code) {
  static const char *const names[] = {"INTERNAL", "DENIED",   "READONLY", "NOTFOUND",
                                      "EXISTS",   "BADVALUE", "BADSTATE", "INVALID"};
  return name_in(names, code);
}

const char *error_target_text(qor_ErrorTarget_t target) {
  static const char *const names[] = {"NONE", "SNAPSHOT", "PROPERTYGROUP", "PROPERTY", "VALUE"};
  return name_in(names, target);
}

// Fractions of a second are dropped. The format fills 19 characters for a four-digit year, well
// within the buffer.
std::string local_time(const timespec &time) {
  std::tm parts{};
  localtime_r(&time.tv_sec, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

// Converted with gmtime_r because the trailing Z states UTC; using local time here would make it
// false.
std::string iso_time(const timespec &time) {
  std::tm parts{};
  gmtime_r(&time.tv_sec, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buffer;
}

// Joins values so that their borders stay visible: values with spaces, quotes, backslashes or
// control characters are quoted, and so are empty ones. The two values `a b` and an empty one give
// `"a b" ""`. A null entry counts as empty.
std::string joined_values(char **values, int count) {
  std::string out;
  for (int k = 0; k < count; ++k) {
    std::string value = values && values[k] ? values[k] : "";
    // Testing the output works as a test for the first value, because even an empty value adds its
    // two quotes.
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
        // Each half of the byte selects one digit: for 1b, the high half 1 and the low half 11
        // give \x1b.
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

// A null array gives an empty list, and a null entry gives an empty string, so the positions of
// the others are kept.
std::vector<std::string> string_list(char **values, int count) {
  std::vector<std::string> out;
  for (int k = 0; values && k < count; ++k) out.emplace_back(values[k] ? values[k] : "");
  return out;
}

// Measures everything before printing, since a later row may widen a column. A state_column that
// matches no index, such as -1, colours nothing.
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
      // The last cell is not padded, as nothing has to line up after it.
      auto cell = last ? cells[c] : padded(cells[c], widths[c]);
      // The colour is looked up from the raw cell, since the padded text would not match a state
      // name. Headers stay plain.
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

// before_value runs before the push, so the comma and the count belong to the enclosing level.
// Both stacks grow and shrink together, and the closer is remembered here so that end needs no
// argument.
JsonWriter &JsonWriter::open(char bracket) {
  before_value();
  out_ << bracket;
  counts_.push_back(0);
  closers_.push_back(bracket == '{' ? '}' : ']');
  return *this;
}

// Needs an open bracket. The count is popped before newline so that the closer is indented like
// the line that opened it. An empty container stays on one line as [] or {}, and closing the
// outermost one ends the document with a line break.
JsonWriter &JsonWriter::end() {
  bool empty = counts_.back() == 0;
  counts_.pop_back();
  if (!empty) newline();
  out_ << closers_.back();
  closers_.pop_back();
  if (counts_.empty()) out_ << '\n';
  return *this;
}

// Two spaces for each level still open.
void JsonWriter::newline() {
  if (!pretty_) return;
  out_ << '\n' << std::string(2 * counts_.size(), ' ');
}

// Every key and value passes through here. In {"a":1,"b":2} the key a finds a count of 0 and
// writes no comma, 1 follows a key and changes nothing, and the key b finds 1 and writes the
// comma. A member is thus counted once, by its key.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ << ',';
  newline();
}

// The flag tells the next value that its separator has already been written.
JsonWriter &JsonWriter::key(std::string_view name) {
  before_value();
  write_string(name);
  out_ << (pretty_ ? ": " : ":");
  after_key_ = true;
  return *this;
}

// The library does the quoting and escaping. Its replace handler puts a replacement character in
// place of invalid UTF-8, where the default would throw in the middle of a document.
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

// Needed as its own overload: a plain char pointer would otherwise prefer the conversion to bool
// and be written as true.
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

// An empty list still gives an array.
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

// A first pass finds the widest key so that all values start in the same column.
void print_fields(std::ostream &out,
                  const std::vector<std::pair<std::string, std::string>> &fields) {
  std::size_t width = 0;
  for (const auto &[key, value] : fields) width = std::max(width, width_of(key));
  for (const auto &[key, value] : fields) out << padded(key, width) << "  " << value << '\n';
}

// Follows the usual POSIX precedence; variables set to nothing are skipped. The value is returned
// as found, including any encoding suffix.
std::string default_locale() {
  for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(variable);
    if (value && value[0]) return value;
  }
  return "C";
}

}  // namespace qoradm
