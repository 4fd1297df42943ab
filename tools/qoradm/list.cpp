// qoradm list: instances matching a pattern, with the columns asked for.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>

#include "commands.hpp"
#include "errors.hpp"
#include "fanout.hpp"
#include "names.hpp"
#include "times.hpp"

namespace qoradm {

namespace {

// One line of the listing. The fmri is set first and `read` turns true only once the state has
// been found, so a row nobody filled is dropped before printing.
struct Row {
  std::string fmri;
  InstanceView status;
  bool read = false;  // false: the instance went away while the list was read
};

const std::vector<std::string> kColumns = {"state",   "stime",      "age",      "fmri",
                                           "enabled", "next_state", "aux_state"};

std::string upper(std::string text) {
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (auto &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Runs on several threads at once and writes only to the row it was given. No view leaves `read`
// false; an exception travels on to the caller of the pool.
void read_details(Session &session, Row &row) {
  if (auto view = session.view(parse_target(row.fmri))) {
    row.status = std::move(*view);
    row.read = true;
  }
}

std::string cell(const Row &row, const std::string &column) {
  if (column == "state") return state_text(row.status.state);
  if (column == "stime") return local_time(row.status.stime);
  if (column == "age") return age_text(row.status.stime, std::time(nullptr));
  if (column == "fmri") return row.fmri;
  if (column == "enabled") return row.status.enabled ? "true" : "false";
  if (column == "next_state") return state_text(row.status.next_state);
  return row.status.aux.value_or("-");
}

}  // namespace

// Compares without regard to case and takes "maintenance" as another name for MAINT. The loop
// walks the enum from SQORS_NONE to SQORS_LEGACY, so a state outside that range cannot be named.
qor_QORState_t state_named(const std::string &text) {
  std::string wanted = upper(text);
  if (wanted == "MAINTENANCE") wanted = "MAINT";
  for (int k = SQORS_NONE; k <= SQORS_LEGACY; ++k)
    if (wanted == state_text(static_cast<qor_QORState_t>(k))) return static_cast<qor_QORState_t>(k);
  fail(kExitUsage, "unknown state \"" + shown(text) +
                       "\" (expected uninit, maint, offline, disabled, online, degraded, legacy)");
}

void list_command(Session &session, const Style &style, const ListRequest &request) {
  for (const auto &column : request.columns)
    if (std::find(kColumns.begin(), kColumns.end(), column) == kColumns.end())
      fail(kExitUsage, "unknown column \"" + shown(column) +
                           "\" (expected state, stime, age, fmri, enabled, next_state, aux_state)");
  std::vector<qor_QORState_t> states;
  for (const auto &name : request.states) states.push_back(state_named(name));
  const std::vector<std::string> columns = request.columns.empty()
                                               ? std::vector<std::string>{"state", "stime", "fmri"}
                                               : request.columns;
  std::vector<std::string> fmris;
  if (request.patterns.arguments.empty()) fmris = matching(session, "", false, false);
  for (const auto &pattern : request.patterns.arguments)
    for (auto &fmri : matching(session, pattern, request.patterns.regex, false))
      fmris.push_back(std::move(fmri));
  std::sort(fmris.begin(), fmris.end());
  fmris.erase(std::unique(fmris.begin(), fmris.end()), fmris.end());

  // The master's one listing gives state and time; the rest costs a few
  // calls per instance, made concurrently, and only when it is shown.
  const bool details = style.json || std::any_of(columns.begin(), columns.end(), [](auto &c) {
                         return c == "enabled" || c == "next_state" || c == "aux_state";
                       });
  std::vector<Row> rows(fmris.size());
  for (std::size_t k = 0; k < fmris.size(); ++k) rows[k].fmri = fmris[k];
  if (details) {
    for_each_concurrently(rows.size(), [&](std::size_t k) { read_details(session, rows[k]); });
  } else {
    auto master = session.master();
    auto [all, all_status] = qor::master_instances(master.get());
    check(all_status, "list");
    std::map<std::string, const qor_StructInstance_t *> by_fmri;
    for (const auto &entry : all) by_fmri[or_empty(entry.ssi_fmri)] = &entry;
    for (auto &row : rows) {
      auto found = by_fmri.find(row.fmri);
      if (found == by_fmri.end()) continue;
      row.status.state = found->second->ssi_state;
      row.status.stime = found->second->ssi_stime;
      row.read = true;
    }
  }
  std::erase_if(rows, [&](const Row &row) {
    return !row.read || (!states.empty() &&
                         std::find(states.begin(), states.end(), row.status.state) == states.end());
  });

  if (style.json) {
    JsonWriter out(style.out());
    out.array();
    for (const auto &row : rows)
      out.object()
          .field("fmri", row.fmri)
          .field("state", state_text(row.status.state))
          .field("next_state", state_text(row.status.next_state))
          .field("aux_state", row.status.aux ? row.status.aux->c_str() : nullptr)
          .field("enabled", row.status.enabled)
          .field("stime", iso_time(row.status.stime))
          .end();
    out.end();
    return;
  }
  std::vector<std::string> headers;
  for (const auto &column : columns) headers.push_back(upper(column));
  Table table(headers);
  for (const auto &row : rows) {
    std::vector<std::string> cells;
    for (const auto &column : columns) cells.push_back(cell(row, column));
    table.add(std::move(cells));
  }
  auto state_column = std::find(columns.begin(), columns.end(), "state");
  table.print(
      style.out(), style,
      state_column == columns.end() ? -1 : static_cast<int>(state_column - columns.begin()));
}

void declare_list(CLI::App &parent, Invocation &chosen) {
  auto *command = parent.add_subcommand("list", "List instances with state, state time and FMRI");
  auto request = std::make_shared<ListRequest>();
  add_objects(*command, request->patterns, "PATTERN",
              "Globs (or regexes) on SERVICE or SERVICE:INSTANCE (default: all)", false);
  add_list_option(*command, "--state", request->states, "Only these states (e.g. offline,maint)");
  add_list_option(*command, "-o,--columns", request->columns,
                  "Columns: state, stime, age, fmri, enabled, next_state, aux_state");
  on_parsed(*command, chosen,
            succeeds([request](Session &s, const Style &st) { list_command(s, st, *request); }),
            true);
}

}  // namespace qoradm
