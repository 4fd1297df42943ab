// qoradm: administers the services and instances of a repository through
// the typed client library, served by an embedded simulated manager. This
// file holds the command line; each command lives in a file of its own.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>

#include "commands.hpp"
#include "errors.hpp"

namespace qoradm {
namespace {

std::string default_locale() {
  for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = std::getenv(variable);
    if (value && value[0]) return value;
  }
  return "C";
}

}  // namespace

int run(int argc, char **argv) {
  CLI::App app{"qoradm - administer services and instances"};
  app.require_subcommand(1);
  // Global options (--json, --repository) may also follow the subcommand.
  app.fallthrough();
  Endpoint endpoint;
  bool json = false;
  app.add_option("--repository", endpoint.repository,
                 "Repository file (default: $XDG_STATE_HOME/qoradm/repository.db)");
  app.add_option("--manifest", endpoint.manifest,
                 "Manifest that seeds a new repository (default: built in)")
      ->check(CLI::ExistingFile);
  app.add_option("--connect", endpoint.address,
                 "Use the daemon at ADDRESS: unix:PATH or ssh://[USER@]HOST[:PORT][/SOCKET] "
                 "(default: $QOR_ADDRESS, else the local daemon when one listens and no "
                 "--repository is given, else the embedded manager)");
  app.add_flag("--verbose", endpoint.verbose, "Say which manager the command uses");
  app.add_flag("--json", json, "Print JSON for scripts");
  app.footer(
      "Exit status: 0 success, 1 the operation failed or was refused, 2 usage error, "
      "3 the repository cannot be used.\nFMRI: qor:/SERVICE or qor:/SERVICE:INSTANCE (the prefix "
      "may be left out).");

  std::function<void(Session &, const Style &)> action;
  auto target_of = [](const std::string &text) { return parse_target(text); };

  auto *list = app.add_subcommand("list", "List instances with state, state time and FMRI");
  std::string list_pattern;
  bool list_regex = false;
  list->add_option("PATTERN", list_pattern, "Glob (or regex) on SERVICE or SERVICE:INSTANCE");
  list->add_flag("--regex", list_regex, "Treat PATTERN as regular expressions");
  list->callback([&] {
    action = [&](Session &s, const Style &st) { list_command(s, st, list_pattern, list_regex); };
  });

  std::string fmri, locale = default_locale(), path, type, snapshot, name;
  std::vector<std::string> values, groups;
  bool temporary = false, immediate = false, layers = false;
  unsigned flags = 0;
  int max_bytes = 0, count = 0;
  double timeout = 0;

  auto *show = app.add_subcommand("show", "Show one service or instance in detail");
  show->add_option("FMRI", fmri)->required();
  show->add_option("--locale", locale, "Locale of names and descriptions");
  show->callback([&] {
    action = [&](Session &s, const Style &st) { show_command(s, st, target_of(fmri), locale); };
  });

  struct VerbCommand {
    const char *name;
    const char *help;
    Verb verb;
    bool has_temporary;
  };
  static const VerbCommand verbs[] = {
      {"enable", "Enable an instance", Verb::Enable, true},
      {"disable", "Disable an instance", Verb::Disable, true},
      {"restart", "Restart a running instance", Verb::Restart, false},
      {"refresh", "Reload an instance's configuration (takes the running snapshot)", Verb::Refresh,
       false},
      {"clear", "Clear the maintenance or degraded state", Verb::Clear, false},
      {"mark", "Put an instance into maintenance", Verb::Mark, true},
      {"delete", "Delete a service (with its instances) or an instance", Verb::Delete, false},
      {"revert", "Remove every administrative customisation of a service or instance", Verb::Revert,
       false}};
  for (const auto &entry : verbs) {
    auto *command = app.add_subcommand(entry.name, entry.help);
    command->add_option("FMRI", fmri)->required();
    if (entry.has_temporary)
      command->add_flag("-t,--temporary", temporary, "Until the next restart of the manager");
    if (entry.verb == Verb::Mark)
      command->add_flag("--immediate", immediate, "Without waiting for a clean stop");
    auto verb = entry.verb;
    command->callback([&, verb] {
      action = [&, verb](Session &s, const Style &st) {
        action_command(s, st, verb, target_of(fmri), temporary, immediate);
      };
    });
  }

  auto *prop = app.add_subcommand("prop", "Read and change properties");
  prop->require_subcommand(1);
  auto *prop_list_cmd = prop->add_subcommand("list", "List properties (of the given groups)");
  prop_list_cmd->add_option("FMRI", fmri)->required();
  prop_list_cmd->add_option("PG", groups, "Property groups");
  prop_list_cmd->add_option("--snapshot", snapshot,
                            "Read a snapshot of an instance (running, start, initial)");
  prop_list_cmd->callback([&] {
    action = [&](Session &s, const Style &st) {
      prop_list(s, st, target_of(fmri), groups, snapshot);
    };
  });
  auto *prop_get_cmd = prop->add_subcommand("get", "Print one property's values");
  prop_get_cmd->add_option("FMRI", fmri)->required();
  prop_get_cmd->add_option("PG/PROP", path)->required();
  prop_get_cmd->add_option("--snapshot", snapshot, "Read a snapshot of an instance");
  prop_get_cmd->add_flag("--layers", layers, "Also show where the value comes from");
  prop_get_cmd->callback([&] {
    action = [&](Session &s, const Style &st) {
      prop_get(s, st, target_of(fmri), path, snapshot, layers);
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
      prop_set(s, st, target_of(fmri), path, type, values);
    };
  });
  auto *pg = app.add_subcommand("pg", "List, create and delete property groups");
  pg->require_subcommand(1);
  auto *pg_list_cmd = pg->add_subcommand("list", "List property groups");
  pg_list_cmd->add_option("FMRI", fmri)->required();
  pg_list_cmd->add_option("--snapshot", snapshot, "Read a snapshot of an instance");
  pg_list_cmd->callback([&] {
    action = [&](Session &s, const Style &st) { pg_list(s, st, target_of(fmri), snapshot); };
  });
  auto *pg_create_cmd = pg->add_subcommand("create", "Create a property group");
  pg_create_cmd->add_option("FMRI", fmri)->required();
  pg_create_cmd->add_option("NAME", name)->required();
  pg_create_cmd->add_option("TYPE", type)->required();
  pg_create_cmd->add_option("--flags", flags, "Group flags (1: read-only)");
  pg_create_cmd->callback([&] {
    action = [&](Session &s, const Style &st) {
      pg_create(s, st, target_of(fmri), name, type, flags);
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
        remove_command(s, st, what, target_of(fmri), name);
      };
    });
  }

  auto *templates = app.add_subcommand("templates", "Show property templates with localized names");
  templates->add_option("FMRI", fmri)->required();
  templates->add_option("--locale", locale, "Locale, e.g. C or de (default: from the environment)");
  templates->callback([&] {
    action = [&](Session &s, const Style &st) {
      templates_command(s, st, target_of(fmri), locale);
    };
  });

  auto *log = app.add_subcommand("log", "Print an instance's log");
  log->add_option("FMRI", fmri)->required();
  log->add_option("--max-bytes", max_bytes, "Only the last N bytes (0: all)")
      ->check(CLI::NonNegativeNumber);
  log->callback([&] {
    action = [&](Session &s, const Style &st) { log_command(s, st, target_of(fmri), max_bytes); };
  });

  auto *watch =
      app.add_subcommand("watch", "Print state changes, additions and removals as they happen");
  watch->add_option("--count", count, "Stop after N events")->check(CLI::NonNegativeNumber);
  watch->add_option("--timeout", timeout, "Stop after S seconds")->check(CLI::NonNegativeNumber);
  watch->callback(
      [&] { action = [&](Session &s, const Style &st) { watch_command(s, st, count, timeout); }; });

  auto *history = app.add_subcommand(
      "history", "Show who changed what and when (of one service or instance, or of all)");
  std::string history_fmri, since;
  history->add_option("FMRI", history_fmri, "A service (with its instances) or an instance");
  history->add_option("--since", since,
                      "Only changes from TIME on: 2026-12-22, 2026-12-22 20:06:23 (local), "
                      "2026-12-22T20:06:23Z, or a span back from now: 90s, 15m, 2h, 7d");
  history->callback([&] {
    action = [&](Session &s, const Style &st) {
      std::optional<Target> target;
      if (!history_fmri.empty()) target = target_of(history_fmri);
      std::optional<std::int64_t> from;
      if (!since.empty()) from = parse_since(since, static_cast<std::int64_t>(std::time(nullptr)));
      history_command(s, st, target, from);
    };
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    // A misspelt command would otherwise be reported as a missing one.
    const std::vector<std::string> extra = app.remaining();
    if (app.get_subcommands().empty() && !extra.empty() && !extra.front().starts_with("-")) {
      std::cerr << "qoradm: unknown command '" << extra.front() << "'\n"
                << "Run with --help for the list of commands.\n";
      return kExitUsage;
    }
    app.exit(e);
    return kExitUsage;
  }
  try {
    auto style = detect_style(json);
    Session session(endpoint);
    action(session, style);
    // A full disk or a closed output must not pass for success.
    if (!std::cout.flush()) fail(kExitFailed, "cannot write to standard output");
  } catch (const ToolError &error) {
    std::cout.flush();
    std::cerr << "qoradm: " << error.message << std::endl;
    return error.status;
  }
  return 0;
}

}  // namespace qoradm

int main(int argc, char **argv) {
  try {
    return qoradm::run(argc, argv);
  } catch (const std::bad_alloc &) {
    std::cerr << "qoradm: out of memory" << std::endl;
  } catch (const std::exception &error) {
    std::cerr << "qoradm: " << error.what() << std::endl;
  }
  return qoradm::kExitFailed;
}
