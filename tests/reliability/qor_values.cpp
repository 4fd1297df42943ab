/*
 * Builds sample records as evx values by naming a Struct, chaining one set call per field and
 * ending with take; the error and the removal come from the shared stub_test builders instead.
 * Builders with an index work it into a text field, and some also into a time or number, so that
 * the elements of one array differ. Those without an index give the same content on each call. No
 * state is shared, so call order is free.
 */
#include "qor_values.h"

#include <string>

namespace qor_values {

using stub_test::member;
using stub_test::name_value;
using stub_test::Struct;
using stub_test::text;
using stub_test::texts;

namespace {
// ("dep-", 2) gives "dep-2". Where a caller takes c_str() straight from the result, the temporary
// lives until the end of the whole builder expression, so the pointer stays valid while text or
// name_value runs.
std::string numbered(const char *stem, int i) {
  return std::string(stem) + std::to_string(i);
}

}  // namespace

evx_data_t *dependency(int i) {
  return Struct("Dependency")
      .set("name", text(numbered("dep-", i).c_str()))
      .set("target", texts({"svc:/a", "svc:/b", "svc:/c"}))
      .set("grouping", member("DepGrouping", 1))
      .set("restartOn", member("DepRestart", 2))
      .take();
}

evx_data_t *manpage(int i) {
  return Struct("Manpage")
      .set("title", text(numbered("page-", i).c_str()))
      .set("section", text("1M"))
      .set("path", text("/usr/share/man"))
      .take();
}

evx_data_t *doclink(int i) {
  return Struct("Doclink")
      .set("name", text(numbered("link-", i).c_str()))
      .set("uri", text("http://doc/x"))
      .take();
}

// The index also becomes the flags, so three yields 1, 2 and 3. A negative index would wrap to a
// large unsigned number.
evx_data_t *property_group(int i) {
  return Struct("PropertyGroup")
      .set("name", text(numbered("pg-", i).c_str()))
      .set("type", text("application"))
      .set("flags", evx_data_new_uinteger(static_cast<unsigned>(i)))
      .take();
}

evx_data_t *decoration(int i) {
  return Struct("Decoration")
      .set("layer", text(numbered("layer-", i).c_str()))
      .set("bundle", text("bundle.xml"))
      .set("modtime", evx_data_new_time({1000 + i, 5}))
      .set("type", text("astring"))
      .set("values", texts({"v1", "v2"}))
      .take();
}

evx_data_t *pg_template(int i) {
  return Struct("PGTemplate")
      .set("pgname", text(numbered("pg-", i).c_str()))
      .set("pgtype", text("application"))
      .set("required", evx_data_new_boolean(B_TRUE))
      .set("name", text("Common name"))
      .set("description", text("What it is for"))
      .take();
}

evx_data_t *prop_template(int i) {
  return Struct("PropTemplate")
      .set("propname", text(numbered("prop-", i).c_str()))
      .set("proptype", member("PropertyType", 5))
      .set("required", evx_data_new_boolean(B_FALSE))
      .set("name", text("Name"))
      .set("description", text("Description"))
      .set("units", text("seconds"))
      .set("visibility", member("PropertyVisibility", 2))
      .set("cardinality_min", evx_data_new_ulong(1))
      .set("cardinality_max", evx_data_new_ulong(8))
      .set("separators", texts({",", ";"}))
      .take();
}

evx_data_t *property(int i) {
  return Struct("Property")
      .set("name", text(numbered("prop-", i).c_str()))
      .set("type", member("PropertyType", 3))
      .set("values", texts({"1", "2", "3"}))
      .take();
}

// The stub_test qualifier is required: inside this namespace the plain name finds this function,
// which takes no arguments, and the call would not compile. The same goes for removal.
evx_data_t *qor_error() {
  return stub_test::qor_error(3, 3, "general/enabled", "no such property");
}

evx_data_t *extended_state() {
  return Struct("ExtendedState")
      .set("state", member("QORState", 5))
      .set("nextState", member("QORState", 0))
      .set("auxstate", text("none"))
      .set("stime", evx_data_new_time({1234, 56}))
      .set("contractid", evx_data_new_integer(77))
      .set("enabled_state", evx_data_new_boolean(B_TRUE))
      .set("enabled_temp", evx_data_new_boolean(B_FALSE))
      .take();
}

// The contents are opaque bytes with an explicit length: sizeof counts the terminating NUL, so one
// is taken off, leaving 22 bytes here. The size field is set independently of that length.
evx_data_t *log_info() {
  static const char kTail[] = "last lines of the log\n";
  return Struct("LogInfo")
      .set("name", text("/var/log/x.log"))
      .set("size", evx_data_new_integer(4096))
      .set("MTime", evx_data_new_time({99, 1}))
      .set("contents", evx_data_new_opaque(kTail, sizeof kTail - 1))
      .take();
}

// The string is kept in a local because both the fmri and the object name are made from it: index
// 2 gives svc:/svc-2 and svc-2.
evx_data_t *struct_service(int i) {
  const std::string service = numbered("svc-", i);
  return Struct("StructService")
      .set("fmri", text(("svc:/" + service).c_str()))
      .set("objectName", name_value({{"type", "Service"}, {"service", service.c_str()}}))
      .set("instances", texts({"default", "second"}))
      .take();
}

evx_data_t *struct_instance(int i) {
  return Struct("StructInstance")
      .set("fmri", text(numbered("svc:/svc-a:i", i).c_str()))
      .set("objectName", name_value({{"type", "Instance"},
                                     {"service", "svc-a"},
                                     {"instance", numbered("i", i).c_str()}}))
      .set("stime", evx_data_new_time({500 + i, 0}))
      .set("state", member("QORState", 5))
      .take();
}

evx_data_t *state_change() {
  return Struct("StateChange")
      .set("source", name_value({{"type", "Instance"}, {"instance", "i1"}}))
      .set("state", member("QORState", 5))
      .set("nextState", member("QORState", 0))
      .set("auxState", text("none"))
      .set("stateTime", evx_data_new_time({42, 0}))
      .set("reason", text("administrative request"))
      .take();
}

// Sets the instance and no service; addition_of_service does the reverse, so both are needed to
// cover the two nested records. The text matches the nested record: struct_instance(9) also has
// the fmri svc:/svc-a:i9.
evx_data_t *addition_of_instance() {
  return Struct("Addition")
      .set("name", name_value({{"type", "Instance"}, {"instance", "i9"}}))
      .set("frmi", text("svc:/svc-a:i9"))
      .set("instance", struct_instance(9))
      .take();
}

evx_data_t *addition_of_service() {
  return Struct("Addition")
      .set("name", name_value({{"type", "Service"}, {"service", "s9"}}))
      .set("frmi", text("svc:/s9"))
      .set("service", struct_service(9))
      .take();
}

evx_data_t *removal() {
  return stub_test::removal("svc:/svc-a:i1");
}

// A braced list is evaluated left to right, so the elements are built and stored in index order.
// Only builders taking a single int fit.
evx_data_t *three(const char *array_wire, evx_data_t *(*make)(int)) {
  return stub_test::array_of(array_wire, {make(1), make(2), make(3)});
}

}  // namespace qor_values
