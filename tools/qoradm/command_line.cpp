/*
 * Holds the table of command declarations and the option helpers they can share. Validators answer
 * with an empty string to accept and a message to reject. An action given to on_parsed reaches the
 * caller's Invocation only when CLI11 runs the callback of that subcommand.
 */
#include "command_line.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

#include "commands.hpp"
#include "errors.hpp"

namespace qoradm {

std::string default_locale() {
  for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // An empty variable counts as unset: LC_ALL="" with LANG=C.UTF-8 gives C.UTF-8.
    const char *value = std::getenv(variable);
    if (value && value[0]) return value;
  }
  return "C";
}

std::span<const Declaration> command_table() {
  static constexpr std::array<Declaration, 13> kTable = {
      declare_list,      declare_show,     declare_state_actions, declare_deps,
      declare_explain,   declare_exchange, declare_prop,          declare_pg,
      declare_templates, declare_log,      declare_watch,         declare_history,
      declare_predicates};
  return kTable;
}

CLI::Validator whole_number(long long most) {
  return CLI::Validator(
      [most](std::string &text) -> std::string {
        long long value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars stops at the first character that does not fit, so the `end` test rejects
        // "12x"; a number too large for long long sets `error`.
        if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > most)
          return "'" + shown(text) + "' is not a whole number from 0 to " + std::to_string(most);
        return {};
      },
      "N");
}

CLI::Validator seconds() {
  return CLI::Validator(
      [](std::string &text) -> std::string {
        char *end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        // NaN fails both comparisons, so the negated range rejects it. Empty text needs its own
        // test because strtod leaves `end` on the terminator there too.
        if (text.empty() || *end != '\0' || !(value >= 0 && value <= 1e6))
          return "'" + shown(text) + "' is not a number of seconds from 0 to 1000000";
        return {};
      },
      "S");
}

CLI::Option *add_list_option(CLI::App &command, const std::string &name,
                             std::vector<std::string> &values, const std::string &help) {
  // With an option --state, "--state a,b --state c" collects a, b and c.
  return command.add_option(name, values, help)
      ->delimiter(',')
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void add_objects(CLI::App &command, Objects &objects, const std::string &name,
                 const std::string &help, bool required) {
  auto *option = command.add_option(name, objects.arguments, help);
  if (required) option->required();
  command.add_flag("--regex", objects.regex, "Patterns are regular expressions");
}

void on_parsed(CLI::App &command, Invocation &chosen, Action action, bool paged) {
  // `chosen` is captured by reference and must outlive the parse.
  command.callback([&chosen, action = std::move(action), paged] {
    chosen.run = action;
    chosen.paged = paged;
  });
}

Action succeeds(std::function<void(Session &, const Style &)> body) {
  return [body = std::move(body)](Session &session, const Style &style) {
    body(session, style);
    return 0;
  };
}

}  // namespace qoradm
