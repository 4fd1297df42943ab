// Acting on several objects at once: the work for each runs concurrently
// over the session's one connection, and the outcomes are printed in the
// order the objects were named, one line (or block) per object.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "output.hpp"
#include "selection.hpp"

namespace qoradm {

// What the work on one object came to.
struct Outcome {
  std::string fmri;
  std::string action;                 // "enable", "prop set", ... (empty for a view)
  std::optional<std::string> object;  // the property or group acted on, if any
  std::optional<std::string> state;   // the instance's state afterwards, if it has one
  std::string text;                   // what a person sees on success (may be empty)
  std::string json;                   // the JSON document, when it is not a result
  std::optional<ToolError> error;
};

using Work = std::function<Outcome(const Target &)>;

struct Fanout {
  // One exactly named object: JSON is that object's document alone, not an array.
  bool single = false;
  bool blank_between = false;  // text blocks separated by an empty line
  const char *action = "";     // the result's action, also for what failed
};

// Runs `work` for every selected object, prints each outcome and, when more
// than one object was selected and any failed, a line saying how many.
// Returns the exit status: 0 when all succeeded, the failure's own status
// for a single object, otherwise 1 (3 when the repository could not be used).
int run_each(const Style &style, const std::vector<Selected> &selected, const Work &work,
             Fanout how);

// Enough to overlap the calls' round trips without flooding the manager.
inline constexpr std::size_t kWorkers = 8;

// Calls body(0) ... body(count - 1), up to `workers` at a time, and returns
// when all are done. A ToolError thrown by one is rethrown here after all
// finished (the first by index).
void for_each_concurrently(std::size_t count, const std::function<void(std::size_t)> &body,
                           std::size_t workers = kWorkers);

// A change's result, the one shape every change command prints with --json:
// {"fmri", "action", "object", "ok", "state", "error"}.
void write_result(JsonWriter &out, const Outcome &outcome);
// A change made to one object: silent for people, its result for scripts.
void print_change(const Style &style, const Target &target, const char *action,
                  const std::string &object);

}  // namespace qoradm
