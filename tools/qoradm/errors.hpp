// How a qoradm command ends when it cannot go on: an exit status, a message
// for standard error and, when the manager refused, its error record.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "qor_client.hpp"

namespace qoradm {

class JsonWriter;

// Exit statuses.
inline constexpr int kExitFailed = 1;      // the operation was refused or failed
inline constexpr int kExitUsage = 2;       // bad command line
inline constexpr int kExitRepository = 3;  // the repository cannot be used

// What the manager answered: error code, target, message and aux text.
struct Refusal {
  std::string code;
  std::string target;
  std::string message;
  std::optional<std::string> aux;
};

struct ToolError {
  int status;
  std::string message;
  std::optional<Refusal> refusal;
};
[[noreturn]] void fail(int status, std::string message);

// Turns a failed status into a ToolError that names `what` and carries the
// server's error record (code, target, message, aux).
void check(const qor::Status &status, const std::string &what);
// The same for a request that changes something: when its answer was lost,
// the message says the change may have been made.
void check_change(const qor::Status &status, const std::string &what);
// Why a call to the daemon this thread's session uses failed with
// ZCE_CLIENT_CONNERR: "no answer from ADDRESS within N s" or "connection to
// ADDRESS lost"; empty when the session uses no daemon (session.cpp).
std::string daemon_failure();
// What the repository of this thread's embedded manager said when a lookup
// or listing failed with a bare status (a damaged page); empty when nothing
// did or the session uses a daemon (session.cpp).
std::string repository_failure();

// The error as a JSON object: status, message, and the refusal's code,
// target, detail and aux (null when the manager did not refuse).
void write_error(JsonWriter &out, const ToolError &error);
// Reports an error on `err` (standard error, or a host's): "qoradm: MESSAGE",
// or the JSON object on a line of its own under {"error": ...} for scripts.
void report(const ToolError &error, bool json, std::ostream &err);

}  // namespace qoradm
