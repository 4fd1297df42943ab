// qoradm: administers the services and instances of a repository through the
// typed client library, served by an embedded manager or a daemon. This file
// holds the global options and dispatches to the command the command line
// chose; each command's file declares its own options.
#include <CLI/CLI.hpp>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "commands.hpp"
#include "errors.hpp"
#include "hosts.hpp"
#include "pager.hpp"

namespace qoradm {
namespace {

// The innermost command the parser reached.
CLI::App *innermost(CLI::App *app) {
  for (;;) {
    // Without arguments get_subcommands() gives the subcommands that were parsed, not those
    // defined. For `qoradm prop set` the loop steps from the root to prop, then to set, and stops
    // there.
    auto chosen = app->get_subcommands();
    if (chosen.empty()) return app;
    app = chosen.front();
  }
}

std::string command_path(CLI::App *command) {
  std::string path;
  // Climbs towards the root and puts each name in front. The root has no parent and is left out,
  // so it gives an empty path, while the innermost command of `qoradm prop set` gives "prop set".
  for (; command != nullptr && command->get_parent() != nullptr; command = command->get_parent())
    path = command->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// CLI11's message with the tool's prefix, and a hint where to find help.
int usage_error(CLI::App &app, const CLI::ParseError &error, bool json) {
  CLI::App *reached = innermost(&app);
  // Collects the words no command or option took, from the subcommands as well.
  std::vector<std::string> extra = app.remaining(true);
  std::string message;
  // A misspelt command would otherwise be reported as a missing one.
  if (reached->get_require_subcommand_min() > 0 && !extra.empty() &&
      !extra.front().starts_with("-")) {
    // `qoradm prop frob` is reported as 'prop frob'; at the top level the path is empty and the
    // word stands alone.
    auto path = command_path(reached);
    message = "unknown command '" + shown((path.empty() ? "" : path + " ") + extra.front()) + "'";
  } else {
    message = printable(error.what(), kMessageLimit);
  }
  auto path = command_path(reached);
  // In JSON mode the plain-text hint below is left out, so that standard error carries nothing but
  // what report() writes.
  report(ToolError{kExitUsage, message, std::nullopt}, json, std::cerr);
  if (!json)
    std::cerr << "Run 'qoradm " << (path.empty() ? "" : path + " ")
              << "--help' for the commands and options.\n";
  return kExitUsage;
}

}  // namespace

// Looks at the raw arguments, so it also works when parsing failed before the flag was stored. It
// allocates nothing, which lets main() call it after memory has run out.
bool asks_for_json(int argc, char **argv) {
  for (int k = 1; k < argc; ++k)
    if (std::strcmp(argv[k], "--json") == 0) return true;
  return false;
}

namespace {

// The options that go before (or after) any command.
struct Globals {
  Endpoint endpoint;
  bool json = false;
  std::vector<std::string> addresses;  // --connect, in order
  std::string hosts_file;
  bool no_header = false;
  bool no_pager = false;
};

void declare_globals(CLI::App &app, Globals &globals) {
  app.require_subcommand(1);
  // Global options (--json, --repository) may also follow the subcommand.
  app.fallthrough();
  app.set_version_flag("--version", std::string("qoradm ") + QORADM_VERSION);
  app.add_option("--repository", globals.endpoint.repository,
                 "Repository file (default: $XDG_STATE_HOME/qoradm/repository.db)");
  app.add_option("--manifest", globals.endpoint.manifest,
                 "Manifest that seeds a new repository (default: built in)")
      ->check(CLI::ExistingFile);
  app.add_option("--connect", globals.addresses,
                 "Use the daemon at ADDRESS: unix:PATH or ssh://[USER@]HOST[:PORT][/SOCKET] "
                 "(default: $QOR_ADDRESS, else the local daemon when one listens and no "
                 "--repository is given, else the embedded manager); given again, run on "
                 "each of them")
      ->type_name("ADDRESS")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--hosts", globals.hosts_file,
                 "Run on every daemon listed in FILE (one address a line, # comments)")
      ->type_name("FILE");
  app.add_flag("--verbose", globals.endpoint.verbose, "Say which manager the command uses");
  app.add_option("--call-timeout", globals.endpoint.timeout_seconds,
                 "Wait S seconds for each answer of a daemon (default: $QOR_CALL_TIMEOUT, else 30)")
      ->type_name("S")
      ->check(CLI::Range(0.001, 86400.0));
  app.add_flag("--json", globals.json, "Print JSON for scripts (errors too, on standard error)");
  app.add_flag("-H,--no-header", globals.no_header,
               "Tables without their header line, for scripts");
  app.add_flag("--no-pager", globals.no_pager,
               "Never page: by default long output on a terminal goes through $PAGER");
  app.footer(
      "Exit status: 0 success, 1 the operation failed or was refused (on several hosts: on any), "
      "2 usage error, 3 the repository cannot be used.\nFMRI: qor:/SERVICE or "
      "qor:/SERVICE:INSTANCE (the prefix "
      "may be left out). PATTERN: a glob (*, ?, [...]) on SERVICE or SERVICE:INSTANCE; with "
      "--regex a regular expression that must match the whole name.");
}

// Runs the chosen command on one manager, or on each of several hosts.
int dispatch(const Invocation &chosen, Globals &globals, const Style &style) {
  std::vector<std::string> hosts;
  add_hosts(hosts, globals.addresses);
  if (!globals.hosts_file.empty()) add_hosts(hosts, read_hosts_file(globals.hosts_file));
  Endpoint &endpoint = globals.endpoint;
  if (globals.hosts_file.empty() && hosts.size() <= 1) {
    if (!hosts.empty()) endpoint.address = hosts.front();
    Session session(endpoint, std::cerr);
    Pager pager;
    if (chosen.paged && !chosen.endless && !globals.no_pager && !style.json) pager.start();
    int status = chosen.run(session, style);
    // A full disk or a closed output must not pass for success.
    if (!std::cout.flush()) fail(kExitFailed, "cannot write to standard output");
    pager.finish();
    return status;
  }
  for (const auto &host : hosts) check_address(host);
  if (!endpoint.repository.empty() || !endpoint.manifest.empty())
    fail(kExitUsage,
         "--repository and --manifest do not go with several hosts: each daemon has its own");
  if (chosen.on_hosts) return chosen.on_hosts(hosts, endpoint, style);
  return run_on_hosts(hosts, endpoint, style, chosen.run, chosen.endless);
}

}  // namespace

int run(int argc, char **argv) {
  CLI::App app{"qoradm - administer services and instances", "qoradm"};
  Globals globals;
  declare_globals(app, globals);
  Invocation chosen;
  for (auto declare : command_table()) declare(app, chosen);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp &e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    return usage_error(app, e, asks_for_json(argc, argv));
  }
  try {
    auto style = detect_style(globals.json);
    style.no_header = globals.no_header;
    return dispatch(chosen, globals, style);
  } catch (const ToolError &error) {
    std::cout.flush();
    report(error, globals.json, std::cerr);
    return error.status;
  }
}

}  // namespace qoradm

// Catches what run() has not turned into a status, including exceptions thrown while the parser is
// being built. bad_alloc derives from std::exception and must be caught first to get its fixed
// message. Both handlers fall through to the failure status at the end.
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
