// qoradm pg list and pg create.
#include <iostream>

#include "commands.hpp"
#include "errors.hpp"
#include "fanout.hpp"

namespace qoradm {

void pg_list(Session &session, const Style &style, const Target &target,
             const std::string &snapshot) {
  auto handle = snapshot.empty() ? session.open(target) : session.open_instance(target);
  qor::PropertyGroupArray pgs;
  auto status = snapshot.empty()
                    ? qor::call(qor_Entity_get_pgs, handle.get(), pgs.out(), pgs.out_count())
                    : qor::call(qor_Instance_readSnapshotPGs, handle.get(), snapshot.c_str(),
                                pgs.out(), pgs.out_count());
  check(status, shown(target.fmri()) + ": property groups");
  if (style.json) {
    JsonWriter out(style.out());
    out.array();
    for (const auto &pg : pgs)
      out.object()
          .field("name", or_empty(pg.spg_name))
          .field("type", or_empty(pg.spg_type))
          .field("flags", pg.spg_flags)
          .end();
    out.end();
    return;
  }
  Table table({"GROUP", "TYPE", "FLAGS"});
  for (const auto &pg : pgs)
    table.add({or_empty(pg.spg_name), or_empty(pg.spg_type), std::to_string(pg.spg_flags)});
  table.print(style.out(), style);
}

void pg_create(Session &session, const Style &style, const Target &target, const std::string &name,
               const std::string &type, unsigned flags) {
  auto handle = session.open(target);
  check_change(qor::call(qor_Entity_createPG, handle.get(), name.c_str(), type.c_str(), flags),
               shown(target.fmri()) + ": " + shown(name));
  print_change(style, target, "pg create", name);
}

}  // namespace qoradm
