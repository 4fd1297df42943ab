// The command table: each command's file declares its subcommand, its
// options and its action; main.cpp only parses and dispatches.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "output.hpp"
#include "session.hpp"

namespace qoradm {

struct Objects;

using Action = std::function<int(Session &, const Style &)>;
// A command that runs on several hosts in its own way (watch merges their
// events) instead of once per host.
using HostsAction =
    std::function<int(const std::vector<std::string> &, const Endpoint &, const Style &)>;

// What the command line chose, set by the chosen command's parse callback.
struct Invocation {
  Action run;
  HostsAction on_hosts;  // empty: `run` once per host
  bool endless = false;  // does not end by itself (log --follow): every host at once
  bool paged = false;    // long output for reading: through the pager on a terminal
};

// Adds a command (or a family of them) to `parent`; its parse callback sets
// `chosen`.
using Declaration = void (*)(CLI::App &parent, Invocation &chosen);

// Every command in the order --help lists them.
std::span<const Declaration> command_table();

// The declarations, one in each command's file.
void declare_list(CLI::App &parent, Invocation &chosen);
void declare_show(CLI::App &parent, Invocation &chosen);
void declare_state_actions(CLI::App &parent, Invocation &chosen);
void declare_deps(CLI::App &parent, Invocation &chosen);
void declare_explain(CLI::App &parent, Invocation &chosen);
void declare_exchange(CLI::App &parent, Invocation &chosen);
void declare_prop(CLI::App &parent, Invocation &chosen);
void declare_pg(CLI::App &parent, Invocation &chosen);
void declare_templates(CLI::App &parent, Invocation &chosen);
void declare_log(CLI::App &parent, Invocation &chosen);
void declare_watch(CLI::App &parent, Invocation &chosen);
void declare_history(CLI::App &parent, Invocation &chosen);
void declare_predicates(CLI::App &parent, Invocation &chosen);

// Option helpers shared by the commands.

// A whole number from 0 to `most`; CLI11's own range check would print the
// limits of a double.
CLI::Validator whole_number(long long most);
// Seconds: a number from 0 to a day's worth of hours.
CLI::Validator seconds();
// An option that takes one value each time it is given (a comma-separated
// list when `delimited`), so that what follows stays a positional argument.
CLI::Option *add_list_option(CLI::App &command, const std::string &name,
                             std::vector<std::string> &values, const std::string &help);
// FMRIs or patterns (the positional `name`) and --regex.
void add_objects(CLI::App &command, Objects &objects, const std::string &name,
                 const std::string &help, bool required);
// Sets `chosen.run` to `action` when the command line picks `command`;
// `paged` for output that is read rather than acted on (see Invocation).
void on_parsed(CLI::App &command, Invocation &chosen, Action action, bool paged = false);
// An action that succeeds unless it throws.
Action succeeds(std::function<void(Session &, const Style &)> body);

}  // namespace qoradm
