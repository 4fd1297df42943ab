// The commands of qoradm, one file each (or one per family): what each
// file's declaration (command_line.hpp) runs once the command line is parsed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "output.hpp"
#include "selection.hpp"
#include "session.hpp"

namespace qoradm {

// The text of a nullable C string, or "" / "-".
inline const char *or_empty(const char *text) {
  return text ? text : "";
}
inline const char *or_dash(const char *text) {
  return text ? text : "-";
}

// The objects a command was given: FMRIs and patterns.
struct Objects {
  std::vector<std::string> arguments;
  bool regex = false;
  // Exactly one FMRI, no pattern: JSON is that object's document, not an array.
  bool single() const;
};

struct ListRequest {
  Objects patterns;                  // none: every instance
  std::vector<std::string> states;   // only instances in these states
  std::vector<std::string> columns;  // state, stime, fmri, enabled, next_state, aux_state
};
void list_command(Session &session, const Style &style, const ListRequest &request);

int show_command(Session &session, const Style &style, const Objects &objects,
                 const std::string &locale);

enum class Verb { Enable, Disable, Restart, Refresh, Clear, Mark, Delete, Revert };
const char *verb_name(Verb verb);
struct ActionRequest {
  Objects objects;
  bool temporary = false;
  bool immediate = false;
  bool force = false;  // disable or delete what others require
};
int action_command(Session &session, const Style &style, Verb verb, const ActionRequest &request);

// What an object depends on; with `reversed`, what depends on it.
void deps_command(Session &session, const Style &style, const Target &target, bool reversed);
// Every instance (of those named, or all) that is not online, and why.
int explain_command(Session &session, const Style &style, const Objects &objects);

// Imports a manifest file into the repository, embedded or through a daemon.
void import_command(Session &session, const Style &style, const std::string &path);
// Writes the configuration of the services named (all without any) as a
// manifest on standard output.
void export_command(Session &session, const Style &style, const Objects &objects);

void prop_list(Session &session, const Style &style, const Target &target,
               const std::vector<std::string> &groups, const std::string &snapshot);
void prop_get(Session &session, const Style &style, const Target &target, const std::string &path,
              const std::string &snapshot, bool layers);
void prop_set(Session &session, const Style &style, const Target &target, const std::string &path,
              const std::string &type_name, const std::vector<std::string> &values);

enum class Removal { Property, PropertyCust, Group, GroupCust };
void remove_command(Session &session, const Style &style, Removal what, const Target &target,
                    const std::string &name);
// `prop delete|revert` and `pg delete|revert`: FMRI and one name each.
void declare_removal(CLI::App &parent, Invocation &chosen, const char *name, const char *help,
                     const char *argument, Removal what);

void pg_list(Session &session, const Style &style, const Target &target,
             const std::string &snapshot);
void pg_create(Session &session, const Style &style, const Target &target, const std::string &name,
               const std::string &type, unsigned flags);

// The locale of names and descriptions: LC_ALL, LC_MESSAGES, LANG, else C.
std::string default_locale();
void templates_command(Session &session, const Style &style, const Target &target,
                       const std::string &locale);

struct LogRequest {
  int max_bytes = 0;  // only the last N bytes (0: all)
  int lines = 0;      // only the last N lines (0: all)
  bool follow = false;
  double timeout = 0;  // following ends after S seconds (0: at SIGINT or SIGTERM)
};
// The last `lines` lines of an instance's log: what says why it is degraded
// or in maintenance.
inline constexpr int kRecentLogLines = 3;
std::vector<std::string> recent_log(zc_instance_t *instance, int lines, const std::string &what);
void log_command(Session &session, const Style &style, const Target &target,
                 const LogRequest &request);

struct WatchRequest {
  Objects objects;                  // only events of these (default: all)
  std::vector<std::string> states;  // only state changes into these
  int count = 0;                    // stop after N events (0: no limit)
  double timeout = 0;               // stop after S seconds (0: no limit)
  bool reconnect = false;           // a lost daemon is connected to again
};
// Returns 1 when the connection was lost during the watch (and, with
// reconnect, the watch stopped before it was connected again).
int watch_command(Session &session, const Style &style, const WatchRequest &request);
// The events of several hosts' daemons merged in time order, each with its
// host; a host that cannot be reached or is lost during the watch fails.
int watch_on_hosts(const std::vector<std::string> &hosts, const Endpoint &endpoint,
                   const Style &style, const WatchRequest &request);

// A state by name ("online", "MAINT", "maintenance"), or a usage error.
qor_QORState_t state_named(const std::string &text);

// --since TIME as seconds since the epoch; a usage error when it is neither
// a time nor a span back from `now`.
std::int64_t parse_since(const std::string &text, std::int64_t now);
void history_command(Session &session, const Style &style, const std::optional<Target> &target,
                     std::optional<std::int64_t> since);

}  // namespace qoradm
