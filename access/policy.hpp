// The access policy of the daemon: which accounts hold which rights, on every
// service or on services matching a pattern, read from a TOML file.
//
// A right is decided by the rules of the most specific kind that mention it
// and apply: rules naming the user, then rules naming one of the user's
// groups, then rules for everyone; among rules of the same kind a deny beats
// a grant. A right that no applicable rule mentions: read is granted,
// operate and modify are not. Root and the daemon's own account hold every
// right whatever the policy says.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "identity.hpp"
#include "rights.hpp"

namespace qoraccess {

// A policy that cannot be used: "<file>:<line>: <reason>".
class PolicyError : public std::runtime_error {
 public:
  PolicyError(const std::string &file, std::int64_t line, const std::string &reason);
  const std::string file;
  const std::int64_t line;
  const std::string reason;
};

inline constexpr std::int64_t kDefaultAuditLimit = 10000;

class Policy {
 public:
  // An account or a group, by name or by number.
  using Principal = std::variant<std::string, std::int64_t>;

  struct Rule {
    bool deny = false;
    bool everyone = false;
    std::vector<Principal> users;
    std::vector<Principal> groups;
    // Glob patterns of service names; empty: every service and the manager
    // itself.
    std::vector<std::string> services;
    Rights rights;
    std::int64_t line = 0;  // where the rule starts, for messages
  };

  // The built-in policy: everyone reads, root and the daemon's own account
  // do everything.
  Policy() = default;
  // Throws PolicyError naming `source` and the line.
  static Policy parse(std::string_view text, const std::string &source);
  static Policy load(const std::string &path);

  // The rights of `who` on `service` ("network/web"), or on the manager as a
  // whole (its master object, its events) when `service` is empty.
  Rights rights(const Identity &who, std::string_view service) const;
  bool allows(const Identity &who, Right right, std::string_view service) const {
    return rights(who, service).has(right);
  }
  // Whether `who` may hold `right` on some service at all: false when no
  // rule grants it to them anywhere and the default does not either, so
  // that a request needing it can be refused before any work is done.
  bool may_hold_somewhere(const Identity &who, Right right) const;

  // Entries the audit table keeps; the oldest go first.
  std::int64_t audit_limit() const { return audit_limit_; }
  const std::vector<Rule> &rules() const { return rules_; }
  // The account that holds every right besides root (the daemon's own).
  void set_owner(uid_t owner) { owner_ = owner; }

 private:
  // Root and the daemon's own account.
  bool holds_every_right(const Identity &who) const;
  std::vector<Rule> rules_;
  std::int64_t audit_limit_ = kDefaultAuditLimit;
  std::optional<uid_t> owner_;
};

// The policy in force, replaced as a whole on reload: a request works with
// the policy it started with, and a policy that does not load leaves the one
// in force untouched.
class PolicyStore {
 public:
  // Without a file: the built-in policy, and reload() keeps it.
  explicit PolicyStore(std::string path = {}, uid_t owner = static_cast<uid_t>(-1));

  // Loads the file (throws PolicyError); call once before serving.
  void load();
  // Re-reads the file. Empty on success, else the reason the old policy
  // stays in force.
  std::optional<std::string> reload();

  std::shared_ptr<const Policy> current() const;
  const std::string &path() const { return path_; }

 private:
  std::shared_ptr<const Policy> read(bool built_in) const;
  std::string path_;
  uid_t owner_;
  mutable std::mutex lock_;
  std::shared_ptr<const Policy> current_;
};

// Whether `service` matches a glob pattern ("network/*" matches
// "network/dns/client": a star crosses slashes).
bool service_matches(std::string_view pattern, std::string_view service);

}  // namespace qoraccess
