// The C++ layer is C++17: this file, built as C++17 with the tree's
// warnings, instantiates every template of it (nothing here runs).
#include <string>
#include <string_view>
#include <vector>

#include "qor_client.hpp"

namespace cxx17_layer {

// Compiling this function is the whole test: it names the calls of the qor layer so that their
// templates are instantiated, and a construct newer than the language level of the build stops it
// there. The arguments vary on purpose between std::string, std::string_view and literals, and
// between vectors and braced lists, because each type can take a different path through the
// templates. Results are cast to void so that dropping them raises no warning. The function has
// external linkage, so the compiler does not report it as unused. A new call in the layer needs a
// line here to be covered.
void every_call(zc_conn_t *conn, zc_instance_t *h) {
  const std::string text = "x";
  const std::vector<std::string> texts = {"a", "b"};
  // Left empty because just its type matters to the compiler.
  const std::vector<qor_PropChange_t> changes;
  (void)qor::version();
  (void)qor::connect(std::string_view("unix:/x"), 100);
  (void)qor::address_problem(text);
  (void)qor::lookup(conn, qor::Interface::Entity, false, "service", text, std::string_view("i"),
                    "x");
  (void)qor::list(conn, qor::Interface::Service, true, NS_REGEX, "service", ".*");
  (void)qor::lookup_service(conn, text);
  (void)qor::fmri(h), (void)qor::scope(h), (void)qor::service(h);
  (void)qor::dependencies(h), (void)qor::manpages(h), (void)qor::doclinks(h);
  (void)qor::property_groups(h), (void)qor::decorations(h), (void)qor::service_instances(h);
  (void)qor::instance_name(h), (void)qor::restarter(h), (void)qor::enabled(h);
  (void)qor::state(h), (void)qor::extended_state(h), (void)qor::snapshots(h);
  (void)qor::master_services(h), (void)qor::master_instances(h);
  (void)qor::delete_entity(h), (void)qor::delete_customizations(h);
  (void)qor::create_pg(h, text, "app"), (void)qor::delete_pg(h, "pg");
  (void)qor::read_pg_decorations(h, "pg"), (void)qor::delete_pg_customizations(h, "pg");
  (void)qor::read_properties(h, texts), (void)qor::read_properties(h, {"a"});
  (void)qor::write_properties(h, changes);
  (void)qor::read_property(h, "p"), (void)qor::write_property(h, "p", SPT_COUNT, {"1"});
  (void)qor::delete_property(h, "p"), (void)qor::read_property_decorations(h, "p");
  (void)qor::delete_property_customizations(h, "p"), (void)qor::common_name(h, "C");
  (void)qor::description(h, "C"), (void)qor::pg_templates(h, "C");
  (void)qor::prop_templates(h, "pg", "app", "C"), (void)qor::read_snapshot_pgs(h);
  (void)qor::read_snapshot_properties(h, texts, "running");
  (void)qor::read_snapshot_property(h, "p", "running");
  (void)qor::clear(h), (void)qor::restart(h), (void)qor::refresh(h);
  (void)qor::maintain(h, true, true), (void)qor::enable(h), (void)qor::disable(h);
  (void)qor::log_info(h, 10);
  (void)qor::subscribe_statechange(h, [](qor::StateChange, timespec) {});
  (void)qor::subscribe_additions(h, [](zc_instance_t *, qor::Addition, timespec) {});
  (void)qor::subscribe_removals(h, [](qor::Removal, timespec) {});
}

}  // namespace cxx17_layer
