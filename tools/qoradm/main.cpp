// qoradm: administers the services and instances of a repository through
// the typed client library, served by an embedded simulated manager. This
// file holds the command line; each command lives in a file of its own.
#include <CLI/CLI.hpp>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>

#include "commands.hpp"
#include "errors.hpp"
#include "hosts.hpp"

namespace qoradm {
namespace {

std::string default_locale() {
  for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(variable);
    if (value && value[0]) return value;
  }
  return "C";
}

// A whole number from 0 to `most`; CLI11's own range check would print the
// limits of a double.
CLI::Validator whole_number(long long most) {
  return CLI::Validator(
      [most](std::string &text) -> std::string {
        long long value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > most)
          return "'" + shown(text) + "' is not a whole number from 0 to " + std::to_string(most);
        return {};
      },
      "N");
}

// Seconds: a number from 0 to a day's worth of hours.
CLI::Validator seconds() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        char *end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0' || !(value >= 0 && value <= 1e6))
          return "'" + shown(text) + "' is not a number of seconds from 0 to 1000000";
        return {};
      },
      "S");
}

// The innermost command the parser reached.
CLI::App *innermost(CLI::App *app) {
  for (;;) {
    auto chosen = app->get_subcommands();
    if (chosen.empty()) return app;
    app = chosen.front();
  }
}

std::string command_path(CLI::App *command) {
  std::string path;
  for (; command != nullptr && command->get_parent() != nullptr; command = command->get_parent())
    path = command->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// CLI11's message with the tool's prefix, and a hint where to find help.
int usage_error(CLI::App &app, const CLI::ParseError &error, bool json) {
  CLI::App *reached = innermost(&app);
  std::vector<std::string> extra = app.remaining(true);
  std::string message;
  // A misspelt command would otherwise be reported as a missing one.
  if (reached->get_require_subcommand_min() > 0 && !extra.empty() &&
      !extra.front().starts_with("-")) {
    auto path = command_path(reached);
    message = "unknown command '" + shown((path.empty() ? "" : path + " ") + extra.front()) + "'";
  } else {
    message = printable(error.what(), kMessageLimit);
  }
  auto path = command_path(reached);
  report(ToolError{kExitUsage, message, std::nullopt}, json, std::cerr);
  if (!json)
    std::cerr << "Run 'qoradm " << (path.empty() ? "" : path + " ")
              << "--help' for the commands and options.\n";
  return kExitUsage;
}

}  // namespace

bool asks_for_json(int argc, char **argv) {
  for (int k = 1; k < argc; ++k)
    if (std::strcmp(argv[k], "--json") == 0) return true;
  return false;
}

int run(int argc, char **argv) {
  CLI::App app{"qoradm - administer services and instances", "qoradm"};
  app.require_subcommand(1);
  // Global options (--json, --repository) may also follow the subcommand.
  app.fallthrough();
  app.set_version_flag("--version", std::string("qoradm ") + QORADM_VERSION);
  Endpoint endpoint;
  bool json = false;
  app.add_option("--repository", endpoint.repository,
                 "Repository file (default: $XDG_STATE_HOME/qoradm/repository.db)");
  app.add_option("--manifest", endpoint.manifest,
                 "Manifest that seeds a new repository (default: built in)")
      ->check(CLI::ExistingFile);
  std::vector<std::string> addresses;
  std::string hosts_file;
  app.add_option("--connect", addresses,
                 "Use the daemon at ADDRESS: unix:PATH or ssh://[USER@]HOST[:PORT][/SOCKET] "
                 "(default: $QOR_ADDRESS, else the local daemon when one listens and no "
                 "--repository is given, else the embedded manager); given again, run on "
                 "each of them")
      ->type_name("ADDRESS")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--hosts", hosts_file,
                 "Run on every daemon listed in FILE (one address a line, # comments)")
      ->type_name("FILE");
  app.add_flag("--verbose", endpoint.verbose, "Say which manager the command uses");
  app.add_option("--call-timeout", endpoint.timeout_seconds,
                 "Wait S seconds for each answer of a daemon (default: $QOR_CALL_TIMEOUT, else 30)")
      ->type_name("S")
      ->check(CLI::Range(0.001, 86400.0));
  app.add_flag("--json", json, "Print JSON for scripts (errors too, on standard error)");
  app.footer(
      "Exit status: 0 success, 1 the operation failed or was refused (on several hosts: on any), "
      "2 usage error, 3 the repository cannot be used.\nFMRI: qor:/SERVICE or "
      "qor:/SERVICE:INSTANCE (the prefix "
      "may be left out). PATTERN: a glob (*, ?, [...]) on SERVICE or SERVICE:INSTANCE; with "
      "--regex a regular expression that must match the whole name.");

  std::function<int(Session &, const Style &)> action;
  auto target_of = [](const std::string &text) { return parse_target(text); };
  auto done = [](const std::function<void()> &body) {
    body();
    return 0;
  };

  auto *list = app.add_subcommand("list", "List instances with state, state time and FMRI");
  ListRequest list_request;
  list->add_option("PATTERN", list_request.pattern,
                   "Glob (or regex) on SERVICE or SERVICE:INSTANCE");
  list->add_flag("--regex", list_request.regex,
                 "PATTERN is a regular expression matching whole names");
  list->add_option("--state", list_request.states, "Only these states (e.g. offline,maint)")
      ->delimiter(',');
  list->add_option("-o,--columns", list_request.columns,
                   "Columns: state, stime, fmri, enabled, next_state, aux_state")
      ->delimiter(',');
  list->add_flag("-H,--no-header", list_request.no_header, "Rows only, for scripts");
  list->callback([&] {
    action = [&](Session &s, const Style &st) {
      return done([&] { list_command(s, st, list_request); });
    };
  });

  std::string fmri, locale = default_locale(), path, type, snapshot, name;
  std::vector<std::string> values, groups;
  unsigned flags = 0;
  Objects objects;

  auto *show = app.add_subcommand("show", "Show services and instances in detail");
  show->add_option("FMRI", objects.arguments, "FMRIs or patterns")->required();
  show->add_flag("--regex", objects.regex, "Patterns are regular expressions");
  show->add_option("--locale", locale, "Locale of names and descriptions");
  show->callback([&] {
    action = [&](Session &s, const Style &st) { return show_command(s, st, objects, locale); };
  });

  struct VerbCommand {
    const char *name;
    const char *help;
    Verb verb;
    bool has_temporary;
  };
  static const VerbCommand verbs[] = {
      {"enable", "Enable instances", Verb::Enable, true},
      {"disable", "Disable instances", Verb::Disable, true},
      {"restart", "Restart running instances", Verb::Restart, false},
      {"refresh", "Reload instances' configuration (takes the running snapshot)", Verb::Refresh,
       false},
      {"clear", "Clear the maintenance or degraded state", Verb::Clear, false},
      {"mark", "Put instances into maintenance", Verb::Mark, true},
      {"delete", "Delete services (with their instances) or instances", Verb::Delete, false},
      {"revert", "Remove every administrative customisation of services or instances", Verb::Revert,
       false}};
  ActionRequest request;
  for (const auto &entry : verbs) {
    auto *command = app.add_subcommand(entry.name, entry.help);
    command->add_option("FMRI", request.objects.arguments, "FMRIs or patterns")->required();
    command->add_flag("--regex", request.objects.regex, "Patterns are regular expressions");
    if (entry.has_temporary)
      command->add_flag("-t,--temporary", request.temporary,
                        "Override the stored setting without changing it");
    if (entry.verb == Verb::Disable || entry.verb == Verb::Delete)
      command->add_flag("-f,--force", request.force,
                        "Even when enabled instances require it (they go offline)");
    if (entry.verb == Verb::Mark)
      command->add_flag("--immediate", request.immediate, "Without waiting for a clean stop");
    auto verb = entry.verb;
    command->callback([&, verb] {
      action = [&, verb](Session &s, const Style &st) {
        return action_command(s, st, verb, request);
      };
    });
  }

  auto *deps = app.add_subcommand("deps", "What a service or instance depends on");
  bool reversed = false;
  deps->add_option("FMRI", fmri)->required();
  deps->add_flag("-r,--reverse", reversed, "What depends on it instead");
  deps->callback([&] {
    action = [&](Session &s, const Style &st) {
      return done([&] { deps_command(s, st, target_of(fmri), reversed); });
    };
  });

  auto *explain = app.add_subcommand(
      "explain", "Why instances are not online, followed through dependencies to the cause");
  Objects explained;
  explain->add_option("PATTERN", explained.arguments, "Instances to explain (default: all)");
  explain->add_flag("--regex", explained.regex, "Patterns are regular expressions");
  explain->callback([&] {
    action = [&](Session &s, const Style &st) { return explain_command(s, st, explained); };
  });

  auto *importing = app.add_subcommand(
      "import", "Add and update services and instances from a manifest (all or nothing)");
  std::string manifest_file;
  importing->add_option("FILE", manifest_file, "Manifest (TOML)")
      ->required()
      ->check(CLI::ExistingFile);
  importing->callback([&] {
    action = [&](Session &s, const Style &st) {
      return done([&] { import_command(s, st, manifest_file); });
    };
  });
  auto *exported =
      app.add_subcommand("export", "Write the configuration as a manifest that imports back");
  Objects exports;
  exported->add_option("PATTERN", exports.arguments, "Services to export (default: all)");
  exported->add_flag("--regex", exports.regex, "Patterns are regular expressions");
  exported->callback([&] {
    action = [&](Session &s, const Style &st) {
      return done([&] { export_command(s, st, exports); });
    };
  });

  auto *prop = app.add_subcommand("prop", "Read and change properties");
  prop->require_subcommand(1);
  auto *prop_list_cmd = prop->add_subcommand("list", "List properties (of the given groups)");
  prop_list_cmd->add_option("FMRI", fmri)->required();
  prop_list_cmd->add_option("PG", groups, "Property groups");
  prop_list_cmd->add_option("--snapshot", snapshot,
                            "Read a snapshot of an instance (running, start, initial)");
  prop_list_cmd->callback([&] {
    action = [&](Session &s, const Style &st) {
      return done([&] { prop_list(s, st, target_of(fmri), groups, snapshot); });
    };
  });
  auto *prop_get_cmd = prop->add_subcommand("get", "Print one property's values");
  bool layers = false;
  prop_get_cmd->add_option("FMRI", fmri)->required();
  prop_get_cmd->add_option("PG/PROP", path)->required();
  prop_get_cmd->add_option("--snapshot", snapshot, "Read a snapshot of an instance");
  prop_get_cmd->add_flag("--layers", layers, "Also show where the value comes from");
  prop_get_cmd->callback([&] {
    action = [&](Session &s, const Style &st) {
      return done([&] { prop_get(s, st, target_of(fmri), path, snapshot, layers); });
    };
  });
  auto *prop_set_cmd = prop->add_subcommand("set", "Set a property (administrative layer)");
  prop_set_cmd->add_option("FMRI", fmri)->required();
  prop_set_cmd->add_option("PG/PROP", path)->required();
  prop_set_cmd
      ->add_option("TYPE", type,
                   "boolean, count, integer, time, astring, ustring, opaque, uri, fmri, "
                   "host, hostname, net_address, net_address_v4, net_address_v6")
      ->required();
  prop_set_cmd->add_option("VALUE", values, "Values (none for an empty property)");
  prop_set_cmd->callback([&] {
    action = [&](Session &s, const Style &st) {
      return done([&] { prop_set(s, st, target_of(fmri), path, type, values); });
    };
  });
  auto *pg = app.add_subcommand("pg", "List, create and delete property groups");
  pg->require_subcommand(1);
  auto *pg_list_cmd = pg->add_subcommand("list", "List property groups");
  pg_list_cmd->add_option("FMRI", fmri)->required();
  pg_list_cmd->add_option("--snapshot", snapshot, "Read a snapshot of an instance");
  pg_list_cmd->callback([&] {
    action = [&](Session &s, const Style &st) {
      return done([&] { pg_list(s, st, target_of(fmri), snapshot); });
    };
  });
  auto *pg_create_cmd = pg->add_subcommand("create", "Create a property group");
  pg_create_cmd->add_option("FMRI", fmri)->required();
  pg_create_cmd->add_option("NAME", name)->required();
  pg_create_cmd->add_option("TYPE", type)->required();
  pg_create_cmd->add_option("--flags", flags, "Group flags (1: read-only)")
      ->check(whole_number(UINT_MAX));
  pg_create_cmd->callback([&] {
    action = [&](Session &s, const Style &st) {
      return done([&] { pg_create(s, st, target_of(fmri), name, type, flags); });
    };
  });
  // Deleting and reverting properties and groups: one argument each.
  struct RemovalCommand {
    CLI::App *parent;
    const char *name;
    const char *help;
    const char *argument;
    Removal what;
  };
  const RemovalCommand removals[] = {
      {prop, "delete", "Delete a property", "PG/PROP", Removal::Property},
      {prop, "revert", "Drop the administrative value of a property", "PG/PROP",
       Removal::PropertyCust},
      {pg, "delete", "Delete a property group", "NAME", Removal::Group},
      {pg, "revert", "Drop the administrative changes of a group", "NAME", Removal::GroupCust}};
  for (const auto &entry : removals) {
    auto *command = entry.parent->add_subcommand(entry.name, entry.help);
    command->add_option("FMRI", fmri)->required();
    command->add_option(entry.argument, name)->required();
    auto what = entry.what;
    command->callback([&, what] {
      action = [&, what](Session &s, const Style &st) {
        return done([&] { remove_command(s, st, what, target_of(fmri), name); });
      };
    });
  }

  auto *templates = app.add_subcommand("templates", "Show property templates with localized names");
  templates->add_option("FMRI", fmri)->required();
  templates->add_option("--locale", locale, "Locale, e.g. C or de (default: from the environment)");
  templates->callback([&] {
    action = [&](Session &s, const Style &st) {
      return done([&] { templates_command(s, st, target_of(fmri), locale); });
    };
  });

  auto *log = app.add_subcommand("log", "Print an instance's log, or follow it");
  LogRequest log_request;
  log->add_option("FMRI", fmri)->required();
  log->add_option("--max-bytes", log_request.max_bytes, "Only the last N bytes (0: all)")
      ->check(whole_number(INT_MAX));
  log->add_option("-n,--lines", log_request.lines, "Only the last N lines (0: all)")
      ->check(whole_number(INT_MAX));
  log->add_flag("-f,--follow", log_request.follow,
                "Keep printing what is added, until SIGINT or SIGTERM");
  log->add_option("--timeout", log_request.timeout, "Stop following after S seconds (0: never)")
      ->check(seconds());
  bool endless = false;  // follows output until stopped
  log->callback([&] {
    endless = log_request.follow;
    action = [&](Session &s, const Style &st) {
      return done([&] { log_command(s, st, target_of(fmri), log_request); });
    };
  });

  auto *watch =
      app.add_subcommand("watch", "Print state changes, additions and removals as they happen");
  WatchRequest watch_request;
  watch->add_option("PATTERN", watch_request.objects.arguments,
                    "Only events of these FMRIs or patterns");
  watch->add_flag("--regex", watch_request.objects.regex, "Patterns are regular expressions");
  watch->add_option("--state", watch_request.states, "Only state changes into these states")
      ->delimiter(',');
  watch->add_option("--count", watch_request.count, "Stop after N events (0: no limit)")
      ->check(whole_number(INT_MAX));
  watch->add_option("--timeout", watch_request.timeout, "Stop after S seconds (0: no limit)")
      ->check(seconds());
  watch->add_flag("--reconnect", watch_request.reconnect,
                  "When the daemon's connection is lost, connect again and go on (says so)");
  bool watching = false;
  watch->callback([&] {
    watching = true;
    action = [&](Session &s, const Style &st) { return watch_command(s, st, watch_request); };
  });

  auto *history = app.add_subcommand(
      "history", "Show who changed what and when (of one service or instance, or of all)");
  std::string history_fmri, since;
  history->add_option("FMRI", history_fmri, "A service (with its instances) or an instance");
  history->add_option("--since", since,
                      "Only changes from TIME on: 2026-12-22, 2026-12-22 20:06:23 (local), "
                      "2026-12-22T20:06:23Z, or a span back from now: 90s, 15m, 2h, 7d");
  history->callback([&] {
    action = [&](Session &s, const Style &st) {
      return done([&] {
        std::optional<Target> target;
        if (!history_fmri.empty()) target = target_of(history_fmri);
        std::optional<std::int64_t> from;
        if (!since.empty())
          from = parse_since(since, static_cast<std::int64_t>(std::time(nullptr)));
        history_command(s, st, target, from);
      });
    };
  });

  const bool json_errors = asks_for_json(argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return usage_error(app, e, json_errors);
  }
  try {
    auto style = detect_style(json);
    std::vector<std::string> hosts;
    add_hosts(hosts, addresses);
    if (!hosts_file.empty()) add_hosts(hosts, read_hosts_file(hosts_file));
    if (hosts_file.empty() && hosts.size() <= 1) {
      if (!hosts.empty()) endpoint.address = hosts.front();
      Session session(endpoint, std::cerr);
      int status = action(session, style);
      // A full disk or a closed output must not pass for success.
      if (!std::cout.flush()) fail(kExitFailed, "cannot write to standard output");
      return status;
    }
    for (const auto &host : hosts) check_address(host);
    if (!endpoint.repository.empty() || !endpoint.manifest.empty())
      fail(kExitUsage,
           "--repository and --manifest do not go with several hosts: each daemon has its own");
    if (watching) return watch_on_hosts(hosts, endpoint, style, watch_request);
    return run_on_hosts(hosts, endpoint, style, action, endless);
  } catch (const ToolError &error) {
    std::cout.flush();
    report(error, json, std::cerr);
    return error.status;
  }
}

}  // namespace qoradm

int main(int argc, char **argv) {
  try {
    return qoradm::run(argc, argv);
  } catch (const std::bad_alloc &) {
    // Written as it stands: there is no memory to build a message with.
    std::cerr << (qoradm::asks_for_json(argc, argv)
                      ? "{\"error\":{\"status\":1,\"message\":\"out of memory\",\"code\":null,"
                        "\"target\":null,\"detail\":null,\"aux\":null}}"
                      : "qoradm: out of memory")
              << std::endl;
  } catch (const std::exception &error) {
    std::cerr << "qoradm: " << qoradm::printable(error.what(), qoradm::kMessageLimit) << std::endl;
  }
  return qoradm::kExitFailed;
}
