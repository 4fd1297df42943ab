// Turning the command line's FMRIs and patterns into the objects a command
// acts on. A pattern is a glob (with *, ? or [...]) or, with --regex, a
// regular expression that must match the whole name; it may name a service
// ("network/*") or SERVICE:INSTANCE ("network/*:default").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors.hpp"
#include "session.hpp"

namespace qoradm {

enum class Scope {
  Instances,  // a service, or a pattern without an instance part, stands for its instances
  Entities,   // a service stands for itself
};

// One object to act on, or the reason an argument selected nothing.
struct Selected {
  std::optional<Target> target;
  std::optional<ToolError> error;
};

// Exits with status 2 for a malformed FMRI or pattern (before anything is
// done); a pattern that matches nothing is a failure of its own.
std::vector<Selected> select_targets(Session &session, const std::vector<std::string> &arguments,
                                     bool regex, Scope scope);

// The instance a command that needs one is given: an instance as it is, a
// service with one instance that instance. A service with several is a
// usage error naming them; one without any, or none at all, a failure.
Target instance_meant(Session &session, const Target &target);

bool is_pattern(const std::string &argument);
// The FMRIs matching a pattern, sorted: instances, or with `services` the
// services. Exits with status 2 for a malformed pattern.
std::vector<std::string> matching(Session &session, const std::string &pattern, bool regex,
                                  bool services);

// Tests FMRIs against patterns here, as the manager would match names (for
// events, which carry an FMRI and nothing to list). Built once; a malformed
// pattern is a usage error.
class FmriFilter {
 public:
  FmriFilter(const std::vector<std::string> &patterns, bool regex);
  ~FmriFilter();
  FmriFilter(const FmriFilter &) = delete;
  FmriFilter &operator=(const FmriFilter &) = delete;
  // True for every FMRI when there are no patterns.
  bool matches(const std::string &fmri) const;

 private:
  struct Compiled;
  std::vector<std::unique_ptr<Compiled>> compiled_;
};

}  // namespace qoradm
