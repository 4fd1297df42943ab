// Runs the tool as a child process with a bounded lifetime and captures its
// output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qortest {

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct Child {
  int pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string out;
  std::string err;
};

// Environment changes: a value sets the variable, an empty optional-like
// marker "\x01" removes it.
using Env = std::map<std::string, std::string>;
inline const std::string kUnset = "\x01";

// With `as_user`, the child gives up root for that user and group id
// before it starts the program.
Child spawn(const std::vector<std::string> &argv, const Env &env,
            std::optional<unsigned> as_user = std::nullopt);
// Reads from the child until `needle` shows on stderr or the time is up.
bool wait_for_stderr(Child &child, const std::string &needle, double seconds);
// Collects the rest of the output and the exit status; kills the child when
// it outlives `seconds`.
Result finish(Child &child, double seconds);
Result run(const std::vector<std::string> &argv, const Env &env, double seconds = 10,
           std::optional<unsigned> as_user = std::nullopt);

// `program` as a path every account can reach: itself when it and the
// libraries it loads are, else a copy of it, with the libraries it loads
// from places others cannot enter, in a world-readable temporary directory
// (that directory then goes first in this process's LD_LIBRARY_PATH, for
// the children to come). For a child run as another account: a checkout in
// a private folder is out of its reach. Call before forking; empty when no
// copy could be made.
std::string reachable(const std::string &program);

}  // namespace qortest
