// Pieces every qoradm command uses: owners for what the library hands out,
// the session with the embedded manager, error reporting and output.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "qor_client.h"
#include "qorsim/manager.hpp"
#include "zavclient.h"
#include "zavserver.h"

namespace qoradm {

// Exit statuses.
inline constexpr int kExitFailed = 1;      // the operation was refused or failed
inline constexpr int kExitUsage = 2;       // bad command line
inline constexpr int kExitRepository = 3;  // the repository cannot be used

// Ends the command with a message for stderr and an exit status.
struct ToolError {
  int status;
  std::string message;
};
[[noreturn]] void fail(int status, std::string message);

// ---- owners of library results ------------------------------------------

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T *pointer) const {
    Release(pointer);
  }
};

using ErrorRecord = std::unique_ptr<qor_QorError_t, Releaser<qor_QorError_free>>;

// One out-parameter for a library error record, released on scope exit.
struct ErrorOut {
  qor_QorError_t *record = nullptr;
  ~ErrorOut() { qor_QorError_free(record); }
  qor_QorError_t **operator&() { return &record; }
};

struct Text {
  char *chars = nullptr;
  ~Text() { std::free(chars); }
  char **operator&() { return &chars; }
  bool null() const { return chars == nullptr; }
  std::string str() const { return chars ? chars : ""; }
};

struct Strings {
  char **items = nullptr;
  int count = 0;
  ~Strings() { string_array_free(items, count); }
  std::vector<std::string> vector() const {
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k) out.emplace_back(items[k] ? items[k] : "");
    return out;
  }
};

template <class T, void (*Release)(T *, int)>
struct Block {
  T *items = nullptr;
  int count = 0;
  Block() = default;
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  ~Block() { Release(items, count); }
  T *begin() const { return items; }
  T *end() const { return items + (items ? count : 0); }
};

template <class T, void (*Release)(T *)>
struct Record {
  T *record = nullptr;
  Record() = default;
  Record(const Record &) = delete;
  Record &operator=(const Record &) = delete;
  ~Record() { Release(record); }
  T **operator&() { return &record; }
  T *operator->() const { return record; }
};

struct Handle {
  zc_instance_t *handle = nullptr;
  Handle() = default;
  Handle(Handle &&other) noexcept : handle(other.handle) { other.handle = nullptr; }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { zc_instance_rele(handle); }
  operator zc_instance_t *() const { return handle; }
};

struct Names {
  evx_name_t **names = nullptr;
  int count = 0;
  ~Names() { zc_names_free(names, count); }
};

// Turns a failed status into a ToolError that names `what` and carries the
// server's error record (code, target, message, aux). The record is taken by
// reference so that it is read after the call that fills it.
void check(zc_err_t status, const ErrorOut &error, const std::string &what);
void check(zc_err_t status, std::nullptr_t, const std::string &what);

// ---- targets and the session ---------------------------------------------

// A service or instance named on the command line: "qor:/svc", "qor:/svc:inst",
// or the same without the "qor:/" prefix.
struct Target {
  std::string service;
  std::string instance;  // empty for a service
  bool is_instance() const { return !instance.empty(); }
  std::string fmri() const;
};
Target parse_target(const std::string &text);
// Identity string of a listed object name.
std::string fmri_of(const evx_name_t *name);

// The repository file the tool uses: `chosen`, or the default under
// $XDG_STATE_HOME (or ~/.local/state), whose directories are created.
std::string repository_path(const std::string &chosen);

// The manager a command talks to: the daemon at `address` (or at
// $QOR_ADDRESS), the local daemon when one listens on its default socket and
// no repository was chosen, else the embedded manager on the repository.
class Session {
 public:
  Session(const std::string &address, const std::string &repository, const std::string &manifest,
          bool verbose);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  Handle open(const Target &target);
  Handle open_instance(const Target &target);
  Handle master();
  zc_conn_t *connection() const { return conn_; }
  // Embedded: changes of other processes become events too. A daemon pushes
  // them by itself.
  void follow_other_processes(std::chrono::milliseconds period);

 private:
  std::unique_ptr<qorsim::Manager> manager_;
  zc_conn_t *conn_ = nullptr;
};

// ---- output ----------------------------------------------------------------

struct Style {
  bool colour = false;
  bool json = false;
};
Style detect_style(bool json);

const char *state_text(qor_QORState_t state);
std::string state_coloured(qor_QORState_t state, const Style &style, std::size_t width);
const char *grouping_text(qor_DepGrouping_t grouping);
const char *restart_text(qor_DepRestart_t restart);
const char *type_text(qor_PropertyType_t type);
bool type_from_text(const std::string &text, qor_PropertyType_t *type);
const char *visibility_text(qor_PropertyVisibility_t visibility);
const char *error_code_text(qor_ErrorCode_t code);
const char *error_target_text(qor_ErrorTarget_t target);

// Local "YYYY-MM-DD HH:MM:SS" for people, UTC ISO 8601 for scripts.
std::string local_time(const timespec &time);
std::string iso_time(const timespec &time);
// Values joined by spaces, each quoted when it is empty or holds blanks.
std::string joined_values(char **values, int count);
std::vector<std::string> string_list(char **values, int count);

class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  // The state column (if any) is coloured after padding so alignment holds.
  void print(std::ostream &out, const Style &style, int state_column = -1) const;

 private:
  std::vector<std::string> headers_;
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

// Key/value lines with aligned keys.
void print_fields(std::ostream &out,
                  const std::vector<std::pair<std::string, std::string>> &fields);

std::string default_locale();

}  // namespace qoradm
