// qoradm list: instances matching a pattern, with state and state time.
#include <algorithm>
#include <iostream>
#include <map>

#include "commands.hpp"
#include "errors.hpp"
#include "names.hpp"

namespace qoradm {

void list_command(Session &session, const Style &style, const std::string &pattern, bool regex) {
  std::string text = pattern;
  if (text.rfind("qor:/", 0) == 0) text.erase(0, 5);
  auto colon = text.find(':');
  std::string service = text.substr(0, colon);
  std::string instance = colon == std::string::npos ? "" : text.substr(colon + 1);
  auto scheme = regex ? NS_REGEX : NS_GLOB;
  qor::NameVector names;
  zc_err_t status;
  if (text.empty())
    status = qor_Instance__zav_list(session.connection(), B_FALSE, scheme, names.out(),
                                    names.out_count(), 0);
  else if (instance.empty())
    status = qor_Instance__zav_list(session.connection(), B_FALSE, scheme, names.out(),
                                    names.out_count(), 1, "service", service.c_str());
  else
    status = qor_Instance__zav_list(session.connection(), B_FALSE, scheme, names.out(),
                                    names.out_count(), 2, "service", service.c_str(), "instance",
                                    instance.c_str());
  if (status == ZCE_SERVER_ILLEGAL || status == ZCE_CLIENT_MISMATCH ||
      status == ZCE_SERVER_MISMATCH)
    fail(kExitUsage, "invalid pattern \"" + pattern + "\"");
  check(qor::Status(status), "list");

  auto master = session.master();
  auto [all, all_status] = qor::master_instances(master.get());
  check(all_status, "list");
  std::map<std::string, const qor_StructInstance_t *> by_fmri;
  for (const auto &entry : all) by_fmri[or_empty(entry.ssi_fmri)] = &entry;

  std::vector<std::string> fmris;
  for (const evx_name_t *name : names) fmris.push_back(fmri_of(name));
  std::sort(fmris.begin(), fmris.end());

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
