// qoradm list: instances matching a pattern, with state and state time.
#include <iostream>
#include <map>

#include "commands.hpp"
#include "errors.hpp"
#include "names.hpp"

namespace qoradm {

void list_command(Session &session, const Style &style, const std::string &pattern, bool regex) {
  auto fmris = matching(session, pattern, regex, false);

  auto master = session.master();
  auto [all, all_status] = qor::master_instances(master.get());
  check(all_status, "list");
  std::map<std::string, const qor_StructInstance_t *> by_fmri;
  for (const auto &entry : all) by_fmri[or_empty(entry.ssi_fmri)] = &entry;

  JsonWriter out(std::cout);
  Table table({"STATE", "STIME", "FMRI"});
  if (style.json) out.array();
  for (const auto &fmri : fmris) {
    auto found = by_fmri.find(fmri);
    if (found == by_fmri.end()) continue;  // deleted between the two reads
    const auto &entry = *found->second;
    if (style.json)
      out.object()
          .field("fmri", fmri)
          .field("state", state_text(entry.ssi_state))
          .field("stime", iso_time(entry.ssi_stime))
          .end();
    else
      table.add({state_text(entry.ssi_state), local_time(entry.ssi_stime), fmri});
  }
  if (style.json)
    out.end();
  else
    table.print(std::cout, style, 0);
}

}  // namespace qoradm
