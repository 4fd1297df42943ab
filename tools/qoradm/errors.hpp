// How a qoradm command ends when it cannot go on: an exit status and a
// message for standard error.
#pragma once

#include <string>

#include "qor_client.hpp"

namespace qoradm {

// Exit statuses.
inline constexpr int kExitFailed = 1;      // the operation was refused or failed
inline constexpr int kExitUsage = 2;       // bad command line
inline constexpr int kExitRepository = 3;  // the repository cannot be used

struct ToolError {
  int status;
  std::string message;
};
[[noreturn]] void fail(int status, std::string message);

// Turns a failed status into a ToolError that names `what` and carries the
// server's error record (code, target, message, aux).
void check(const qor::Status &status, const std::string &what);

}  // namespace qoradm
