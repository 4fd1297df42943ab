// qoradm history: who changed what and when, from the audit table the
// manager keeps (through the connection, with the caller's read right).
#include "history.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <iostream>

#include "commands.hpp"
#include "errors.hpp"
#include "times.hpp"

namespace qoradm {
namespace {

// The casts are needed because braces reject narrowing conversions.
timespec when(const qormgr::Timestamp &time) {
  return {static_cast<time_t>(time.sec), static_cast<long>(time.nsec)};
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A missing value reads "(none)", while one that exists but joins to nothing shows its type alone,
// so the two stay distinct in the CHANGE column.
std::string shown(const std::optional<qormgr::PropertyValue> &value) {
  if (!value) return "(none)";
  std::vector<char *> pointers;
  // joined_values takes non-const pointers, hence the cast. They borrow the strings of `value`, so
  // they serve for this call only.
  for (const auto &text : value->values) pointers.push_back(const_cast<char *>(text.c_str()));
  auto values = joined_values(pointers.data(), static_cast<int>(pointers.size()));
  return lower(value->type) + (values.empty() ? "" : " " + values);
}

// An entry about a property shows both sides, so one that had no value before reads "(none) ->
// ..."; any other entry shows its target, or "-" when it has none.
std::string change_of(const qormgr::AuditEntry &entry) {
  if (entry.property)
    return *entry.property + ": " + shown(entry.before) + " -> " + shown(entry.after);
  return entry.target.value_or("-");
}

void value_field(JsonWriter &out, const char *name,
                 const std::optional<qormgr::PropertyValue> &value) {
  // Null means there was no value; a value with nothing in it is still an object, with its type
  // and an empty array.
  if (!value) {
    out.null_field(name);
    return;
  }
  out.key(name).object().field("type", lower(value->type)).field("values", value->values).end();
}

}  // namespace

std::int64_t parse_since(const std::string &text, std::int64_t now) {
  // A span back from now: 90s, 15m, 2h, 7d.
  if (text.size() >= 2 && std::isdigit(static_cast<unsigned char>(text[0]))) {
    // The last character is the unit and the rest the count: "2h" gives 2 * 3600, so 7200 seconds
    // before `now`. A date such as 2026-12-22 also begins with a digit and gets here, but it ends
    // in no unit, so scale is 0 and it goes on to the formats below.
    char unit = text.back();
    auto digits = text.substr(0, text.size() - 1);
    bool numeric = std::all_of(digits.begin(), digits.end(),
                               [](unsigned char c) { return std::isdigit(c) != 0; });
    std::int64_t scale = unit == 's'   ? 1
                         : unit == 'm' ? 60
                         : unit == 'h' ? 3600
                         : unit == 'd' ? 86400
                                       : 0;
    // Nine digits at most keep both steps in range: 999999999 days is about 8.6e13 seconds, which
    // fits in 64 bits, and std::stoll cannot throw.
    if (numeric && scale != 0 && digits.size() <= 9) return now - std::stoll(digits) * scale;
  }
  // A point in time: local unless it ends in Z (UTC).
  for (const char *format :
       {"%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
    // Fresh for each format, since a failed strptime may have filled in some fields already.
    std::tm parts{};
    const char *rest = strptime(text.c_str(), format, &parts);
    if (!rest) continue;
    // strptime stops where the format ends and leaves the remainder. Only nothing or a single Z
    // may follow, so "2026-12-22 20:06" is not accepted by the date-only format with its time
    // silently lost.
    bool utc = std::strcmp(rest, "Z") == 0;
    if (*rest && !utc) continue;
    // -1 has mktime work out whether daylight saving time applied on that date; the 0 from the
    // initialisation would claim that it did not.
    parts.tm_isdst = -1;
    return static_cast<std::int64_t>(utc ? timegm(&parts) : std::mktime(&parts));
  }
  fail(kExitUsage, "--since: \"" + text +
                       "\" is neither a time (2026-12-22, 2026-12-22 20:06:23, "
                       "2026-12-22T20:06:23Z) nor a span back from now (90s, 15m, 2h, 7d)");
}

void history_command(Session &session, const Style &style, const std::optional<Target> &target,
                     std::optional<std::int64_t> since) {
  std::optional<std::string> fmri;
  if (target) fmri = target->fmri();
  auto answer = qormgr::fetch_history(session.connection(), fmri, since);
  std::string what = fmri ? *fmri + ": history" : "history";
  // Handled first because the record says more than the bare status. As in the other commands, an
  // INTERNAL error with aux "repository" ends with kExitRepository.
  if (answer.status == ZCE_SERVER_OBJECT && answer.error) {
    const auto &error = *answer.error;
    fail(error.code == "INTERNAL" && error.aux == "repository" ? kExitRepository : kExitFailed,
         what + ": " + error.message + " [" + error.code + ", target " + error.target +
             (error.aux.empty() ? "" : ", " + error.aux) + "]");
  }
  if (answer.status == ZCE_SERVER_PRIV)
    fail(kExitFailed, what + ": refused: the read right is missing");
  if (answer.status != ZCE_OK) fail(kExitFailed, what + ": " + zc_strerror(answer.status));

  if (style.json) {
    JsonWriter out(style.out());
    out.array();
    for (const auto &entry : answer.entries) {
      // The uid is given even when no user name is known, in which case "user" is null; the table
      // falls back to text such as "uid 1001".
      out.object()
          .field("seq", static_cast<long long>(entry.seq))
          .field("time", iso_time(when(entry.time)))
          .field("uid", static_cast<long long>(entry.uid))
          .field("user", entry.user.empty() ? nullptr : entry.user.c_str())
          .field("operation", entry.operation)
          .field("fmri", entry.object.fmri())
          .field("target", entry.target ? entry.target->c_str() : nullptr)
          .field("property", entry.property ? entry.property->c_str() : nullptr);
      value_field(out, "before", entry.before);
      value_field(out, "after", entry.after);
      out.end();
    }
    out.end();
    return;
  }
  Table table({"TIME", "AGE", "USER", "OPERATION", "OBJECT", "CHANGE"});
  // Taken once, so that all ages are measured from the same moment.
  const std::time_t now = std::time(nullptr);
  for (const auto &entry : answer.entries)
    table.add({local_time(when(entry.time)), age_text(when(entry.time), now),
               entry.user.empty() ? "uid " + std::to_string(entry.uid) : entry.user,
               entry.operation, entry.object.fmri(), change_of(entry)});
  table.print(style.out(), style);
}

void declare_history(CLI::App &parent, Invocation &chosen) {
  auto *command = parent.add_subcommand(
      "history", "Show who changed what and when (of one service or instance, or of all)");
  struct Request {
    std::string fmri, since;
  };
  auto request = std::make_shared<Request>();
  command->add_option("FMRI", request->fmri, "A service (with its instances) or an instance");
  command->add_option("--since", request->since,
                      "Only changes from TIME on: 2026-12-22, 2026-12-22 20:06:23 (local), "
                      "2026-12-22T20:06:23Z, or a span back from now: 90s, 15m, 2h, 7d");
  // The texts are parsed when the command runs, so a span counts back from that moment and a
  // malformed value ends as a ToolError. An empty text counts as not given: no FMRI means the
  // history of all objects, no --since means no lower limit.
  on_parsed(*command, chosen, succeeds([request](Session &s, const Style &st) {
    std::optional<Target> target;
    if (!request->fmri.empty()) target = parse_target(request->fmri);
    std::optional<std::int64_t> from;
    if (!request->since.empty())
      from = parse_since(request->since, static_cast<std::int64_t>(std::time(nullptr)));
    history_command(s, st, target, from);
  }),
            true);
}

}  // namespace qoradm
