// qoradm pg list and pg create.
#include <climits>
#include <iostream>

#include "commands.hpp"
#include "errors.hpp"
#include "fanout.hpp"

namespace qoradm {

// Reads the groups now in force, or those of a snapshot when one is named; a snapshot belongs to
// an instance, hence open_instance for that case. The status is checked before pgs is read in
// either output form.
void pg_list(Session &session, const Style &style, const Target &target,
             const std::string &snapshot) {
  auto handle = snapshot.empty() ? session.open(target) : session.open_instance(target);
  qor::PropertyGroupArray pgs;
  auto status = snapshot.empty()
                    ? qor::call(qor_Entity_get_pgs, handle.get(), pgs.out(), pgs.out_count())
                    : qor::call(qor_Instance_readSnapshotPGs, handle.get(), snapshot.c_str(),
                                pgs.out(), pgs.out_count());
  check(status, shown(target.fmri()) + ": property groups");
  // Flags are written as a plain decimal number in both forms, and JSON output returns before the
  // table is built.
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

void declare_pg(CLI::App &parent, Invocation &chosen) {
  auto *pg = parent.add_subcommand("pg", "List, create and delete property groups");
  pg->require_subcommand(1);
  struct Request {
    std::string fmri, snapshot, name, type;
    unsigned flags = 0;
  };
  auto request = std::make_shared<Request>();

  auto *list = pg->add_subcommand("list", "List property groups");
  list->add_option("FMRI", request->fmri)->required();
  list->add_option("--snapshot", request->snapshot, "Read a snapshot of an instance");
  on_parsed(*list, chosen, succeeds([request](Session &s, const Style &st) {
    pg_list(s, st, parse_target(request->fmri), request->snapshot);
  }),
            true);

  auto *create = pg->add_subcommand("create", "Create a property group");
  create->add_option("FMRI", request->fmri)->required();
  create->add_option("NAME", request->name)->required();
  create->add_option("TYPE", request->type)->required();
  create->add_option("--flags", request->flags, "Group flags (1: read-only)")
      ->check(whole_number(UINT_MAX));
  on_parsed(*create, chosen, succeeds([request](Session &s, const Style &st) {
    pg_create(s, st, parse_target(request->fmri), request->name, request->type, request->flags);
  }));

  declare_removal(*pg, chosen, "delete", "Delete a property group", "NAME", Removal::Group);
  declare_removal(*pg, chosen, "revert", "Drop the administrative changes of a group", "NAME",
                  Removal::GroupCust);
}

}  // namespace qoradm
