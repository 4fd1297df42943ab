// The audit table: who changed what and when, kept in the repository and
// written in the same transaction as the change it records.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "identity.hpp"
#include "repository.hpp"

namespace qormgr {

using qoraccess::Identity;

struct PropertyValue {
  std::string type;
  std::vector<std::string> values;
  bool operator==(const PropertyValue &) const = default;
};

struct AuditEntry {
  std::int64_t seq = 0;  // ascending in the order of the changes
  qormgr::Timestamp time;
  std::int64_t uid = -1;
  std::string user;  // empty: the uid had no name
  std::string operation;
  qormgr::EntityKey object;
  // The property group or property the request named, if it named one.
  std::optional<std::string> target;
  // The property whose value the entry shows, before and after the change
  // (no value: it did not exist, or no longer does).
  std::optional<std::string> property;
  std::optional<PropertyValue> before;
  std::optional<PropertyValue> after;
};

struct AuditQuery {
  // A service selects its own entries and its instances'.
  std::optional<qormgr::EntityKey> object;
  std::optional<std::int64_t> since_sec;  // entries at or after this time
};

// Entries of one account that trimming took away.
struct AuditTrim {
  std::int64_t uid = -1;
  std::string user;
  std::int64_t count = 0;  // now
  std::int64_t total = 0;  // ever, as the account's "trimmed" record says
};

class AuditTrail {
 public:
  explicit AuditTrail(qormgr::Database &db) : db_(db) {}

  // Appends entries inside the caller's write transaction. Beyond `limit`
  // entries, the oldest go, taken from the accounts that hold more than an
  // equal share first; each account whose entries went keeps one record
  // (operation "trimmed", the number in `target`). Returns what went.
  std::vector<AuditTrim> record(const std::vector<AuditEntry> &entries, std::int64_t limit);
  // Trims to `limit` as record() does.
  std::vector<AuditTrim> trim(std::int64_t limit);
  // Oldest first. A repository without audit table has no entries.
  std::vector<AuditEntry> entries(const AuditQuery &query);

 private:
  qormgr::Database &db_;
};

// A change as the audit describes it.
struct ChangeRequest {
  qormgr::EntityKey object;
  std::string operation;  // the member's name, with its flags: "enable (temporary)"
  std::optional<std::string> target;
  // Properties the request names ("pg/name"); each gets an entry even when
  // its value stays the same.
  std::vector<std::string> properties;
  // The change may alter stored properties: those that change get entries.
  bool compare_properties = false;
};

// Runs `change` and records it, in one write transaction: both happen or
// neither does (an exception from either rolls both back).
// Returns what trimming took away (for the log).
std::vector<AuditTrim> run_audited(qormgr::Repository &repository, const Identity &who,
                                   const ChangeRequest &request, std::int64_t limit,
                                   const std::function<void()> &change);

}  // namespace qormgr
