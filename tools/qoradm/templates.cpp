// qoradm templates: property-group and property templates, localized.
#include <cstdint>
#include <iostream>

#include "commands.hpp"
#include "errors.hpp"
#include "names.hpp"

namespace qoradm {

// Fetches the property groups' templates first, then queries each group's properties by its name
// and type. JSON output is one array of groups with nested properties; text output is a heading
// and a table per group. Either way a group is written before the next one is queried.
void templates_command(Session &session, const Style &style, const Target &target,
                       const std::string &locale) {
  auto handle = session.open(target);
  auto what = shown(target.fmri()) + ": templates";
  qor::PGTemplateArray groups;
  check(qor::call(qor_Entity_getPGTemplates, handle.get(), locale.c_str(), groups.out(),
                  groups.out_count()),
        what);
  // Constructing the writer prints nothing, so it can exist in text mode too, where neither
  // array() nor end() is called on it.
  JsonWriter out(style.out());
  if (style.json) out.array();
  for (const auto &group : groups) {
    // Declared inside the loop so that each group's query fills a fresh array.
    qor::PropTemplateArray props;
    check(qor::call(qor_Entity_getPropTemplates, handle.get(), group.spgt_pgname, group.spgt_pgtype,
                    locale.c_str(), props.out(), props.out_count()),
          what);
    if (style.json) {
      // Absent group and type names become empty strings, while an absent name or description
      // becomes JSON null.
      out.object()
          .field("pg", or_empty(group.spgt_pgname))
          .field("pg_type", or_empty(group.spgt_pgtype))
          .field("required", group.spgt_required == B_TRUE)
          .field("name", group.spgt_name)
          .field("description", group.spgt_description)
          .key("properties")
          .array();
      for (const auto &p : props) {
        out.object()
            .field("property", or_empty(p.spt_propname))
            .field("type", type_text(p.spt_proptype))
            .field("required", p.spt_required == B_TRUE)
            .field("name", p.spt_name)
            .field("description", p.spt_description)
            .field("units", p.spt_units)
            .field("access", visibility_text(p.spt_visibility))
            .field("cardinality_min", p.spt_cardinality_min)
            .field("cardinality_max", p.spt_cardinality_max);
        // A null list is written as JSON null, which keeps it distinct from a list that is
        // present.
        if (p.spt_separators)
          out.field("separators", string_list(p.spt_separators, p.spt_separators_count));
        else
          out.null_field("separators");
        out.end();
      }
      // The first end() closes the properties array, the second the group object; the outer array
      // stays open until after the loop.
      out.end().end();
      continue;
    }
    Table table(
        {"PROPERTY", "TYPE", "REQUIRED", "VALUES", "UNITS", "ACCESS", "NAME", "DESCRIPTION"});
    for (const auto &p : props) {
      // Maxima from INT64_MAX upwards are shown as unbounded: minimum 0 with such a maximum prints
      // "0..*", while 1 and 1 print "1..1". JSON output keeps the raw number.
      auto max = p.spt_cardinality_max >= static_cast<unsigned long long>(INT64_MAX)
                     ? std::string("*")
                     : std::to_string(p.spt_cardinality_max);
      table.add({or_empty(p.spt_propname), type_text(p.spt_proptype),
                 p.spt_required == B_TRUE ? "yes" : "no",
                 std::to_string(p.spt_cardinality_min) + ".." + max, or_dash(p.spt_units),
                 visibility_text(p.spt_visibility), or_dash(p.spt_name),
                 or_dash(p.spt_description)});
    }
    std::string heading =
        std::string(or_empty(group.spgt_pgname)) + " (" + or_empty(group.spgt_pgtype) + ")" +
        (group.spgt_required == B_TRUE ? " required" : "") + ": " + or_dash(group.spgt_name);
    if (group.spgt_description) heading += std::string(" -- ") + group.spgt_description;
    style.out() << printable(heading) << '\n';
    table.print(style.out(), style);
  }
  if (style.json) out.end();
}

void declare_templates(CLI::App &parent, Invocation &chosen) {
  auto *command =
      parent.add_subcommand("templates", "Show property templates with localized names");
  struct Request {
    std::string fmri, locale = default_locale();
  };
  auto request = std::make_shared<Request>();
  command->add_option("FMRI", request->fmri)->required();
  command->add_option("--locale", request->locale,
                      "Locale, e.g. C or de (default: from the environment)");
  on_parsed(*command, chosen, succeeds([request](Session &s, const Style &st) {
    templates_command(s, st, parse_target(request->fmri), request->locale);
  }),
            true);
}

}  // namespace qoradm
