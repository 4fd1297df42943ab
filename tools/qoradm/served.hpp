// Whether a running daemon serves a repository file: qord holds an
// exclusive lock on it for its life, and changes made behind its back
// would reach neither its watchers nor its view of the states.
#pragma once

#include <optional>
#include <string>

namespace qoradm {

// "qord (pid 1234)" when a process holds the daemon's lock on `path`,
// nullopt when none does or the file does not exist yet.
std::optional<std::string> serving_daemon(const std::string &path);

}  // namespace qoradm
