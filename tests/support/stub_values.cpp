/*
 * Builds the evx values the stub and reliability tests feed in, and turns values back into text
 * for comparison. The record builders start a Struct from a registered descriptor, chain set()
 * calls for its fields and end with take(), which hands the finished record to the caller to free.
 * The Fill parameter runs through strings() and optional(), which decide how much a record
 * carries. describe() walks a value by its descriptor and recurses into arrays and structures.
 * Descriptors come from the runtime's registry, so the library has to be loaded before a builder
 * that needs one runs.
 */
#include "stub_values.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace stub_test {

namespace {
// What the library registered at load; a test without it cannot go on.
template <class T>
T *registered(T *found, const char *kind, const char *name) {
  if (found == nullptr) {
    ADD_FAILURE() << "no registered " << kind << " " << name;
    // ADD_FAILURE only records the failure and carries on, and callers use the pointer without a
    // check, so the whole test process stops here.
    std::abort();
  }
  return found;
}
}  // namespace

evx_type_t *type(const char *wire_name) {
  return registered(zc_type_find(kDomain, wire_name), "type", wire_name);
}

evx_object_t *interface(const char *ifname) {
  return registered(zc_interface_find(kDomain, ifname), "interface", ifname);
}

evx_data_t *text(const char *value) {
  return evx_data_new_string(value);
}

evx_data_t *texts(const std::vector<const char *> &values) {
  std::vector<evx_data_t *> elements;
  for (const char *value : values) elements.push_back(text(value));
  // The string array descriptor is the runtime's own, so it is named directly rather than looked
  // up under kDomain. An empty list gives an array of length 0.
  evx_data_t *array = evx_data_new_array(&evx_t_array_string, static_cast<int>(elements.size()));
  for (size_t i = 0; i < elements.size(); ++i)
    evx_array_set(array, static_cast<int>(i), elements[i]);
  return array;
}

evx_data_t *member(const char *enum_type, unsigned ordinal) {
  return evx_data_enum(type(enum_type), ordinal);
}

evx_data_t *name_value(qor_test::Pairs pairs) {
  // The local NamePtr drops its reference on return, so the new value has to keep a hold of its
  // own on the name.
  qor_test::NamePtr name = qor_test::make_name(kDomain, pairs);
  return evx_data_new_name(name.get());
}

evx_data_t *array_of(const char *array_type, std::vector<evx_data_t *> elements) {
  evx_data_t *array = evx_data_new_array(type(array_type), static_cast<int>(elements.size()));
  for (size_t i = 0; i < elements.size(); ++i) {
    // A null element stays an empty slot: arrays the wire could never carry.
    if (elements[i] != nullptr) evx_array_set(array, static_cast<int>(i), elements[i]);
  }
  return array;
}

Struct::Struct(const char *wire_type) : value_(evx_data_new_struct(type(wire_type))) {}
// After take() this passes null to evx_data_free, a call that a live ReleaseCounter still adds to
// null_count() and total().
Struct::~Struct() {
  evx_data_free(value_);
}

Struct &Struct::set(const char *field, evx_data_t *value) {
  // A failed set is recorded without ending the test, and the chain goes on to the next field.
  EXPECT_EQ(evx_struct_set(value_, field, value), 0) << "field " << field;
  return *this;
}

// Finds the slot by position: field i of the descriptor is entry i of d_data.array. The old
// content is freed first, so poking a field that was already set does not leak it. An unknown
// field name records a failure and leaves the structure as it was.
Struct &Struct::poke(const char *field, evx_data_t *value) {
  const evx_type_t *t = value_->d_type;
  for (unsigned i = 0; i < t->t_size; ++i) {
    if (std::strcmp(t->t_aux.t_fields[i].sf_name, field) == 0) {
      evx_data_free(value_->d_data.array[i]);
      value_->d_data.array[i] = value;
      return *this;
    }
  }
  ADD_FAILURE() << "no field " << field;
  return *this;
}

// Leaves value_ null so that the destructor does not free what the caller now owns. Call it last
// and once: a second take() returns null.
evx_data_t *Struct::take() {
  return std::exchange(value_, nullptr);
}

// Only the descriptor and the lifetime are filled in; the rest stays zero. LT_CONST is what makes
// a release of this member object harmless. The pointer from get() is good only while this object
// lives.
ForeignMember::ForeignMember(const char *enum_type) {
  value_.d_type = type(enum_type);
  value_.d_lifetime = LT_CONST;
}

std::string tag(int i) {
  return "e" + std::to_string(i);
}

namespace {
evx_data_t *time_value(long seconds, long nanoseconds) {
  struct timespec t {};
  t.tv_sec = seconds;
  t.tv_nsec = nanoseconds;
  return evx_data_new_time(t);
}
}  // namespace

namespace {
// The strings of an array, and with Fill::every one more.
template <Fill fill>
evx_data_t *strings(std::vector<const char *> needed, const char *more) {
  // The list is a by-value copy, so the extra string stays local. For dependency's target the
  // result has two strings with Fill::needed and three with Fill::every.
  if (fill == Fill::every) needed.push_back(more);
  return texts(needed);
}

// Sets a nullable field only with Fill::every.
template <Fill fill>
Struct &optional(Struct &record, const char *field, evx_data_t *(*make)()) {
  // The field value comes as a function, not as a ready value, so that with Fill::needed nothing
  // is allocated that would then need freeing.
  if (fill == Fill::every) record.set(field, make());
  return record;
}

evx_data_t *instance_name() {
  return name_value({{"type", "Instance"}, {"service", "svc"}, {"instance", "default"}});
}
}  // namespace

template <Fill fill>
evx_data_t *dependency(int i) {
  return Struct("Dependency")
      .set("name", text(tag(i).c_str()))
      .set("target", strings<fill>({"svc:/a", "svc:/b"}, "svc:/c"))
      .set("grouping", member("DepGrouping", 1))
      .set("restartOn", member("DepRestart", 2))
      .take();
}

template <Fill fill>
evx_data_t *manpage(int i) {
  Struct record("Manpage");
  record.set("title", text(tag(i).c_str())).set("section", text("1m"));
  return optional<fill>(record, "path", [] { return text("/usr/share/man"); }).take();
}

template <Fill fill>
evx_data_t *doclink(int i) {
  // Fill changes nothing here, as there is no nullable field or string array to extend. The
  // parameter keeps the builder in step with the others, so the instantiation macro below fits it
  // too.
  return Struct("Doclink").set("name", text(tag(i).c_str())).set("uri", text("http://doc")).take();
}

template <Fill fill>
evx_data_t *property_group(int i) {
  return Struct("PropertyGroup")
      .set("name", text(tag(i).c_str()))
      .set("type", text("application"))
      .set("flags", evx_data_new_uinteger(3))
      .take();
}

template <Fill fill>
evx_data_t *decoration(int i) {
  // Fill::needed sets layer, modtime and a one-string values array; Fill::every adds bundle, type
  // and a second string.
  Struct record("Decoration");
  record.set("layer", text(tag(i).c_str()))
      .set("modtime", time_value(5, 6))
      .set("values", strings<fill>({"x"}, "y"));
  optional<fill>(record, "bundle", [] { return text("bundle.xml"); });
  return optional<fill>(record, "type", [] { return text("astring"); }).take();
}

template <Fill fill>
evx_data_t *struct_service(int i) {
  return Struct("StructService")
      .set("fmri", text(tag(i).c_str()))
      .set("objectName", name_value({{"type", "Service"}, {"service", "svc"}}))
      .set("instances", strings<fill>({"default"}, "second"))
      .take();
}

template <Fill fill>
evx_data_t *struct_instance(int i) {
  return Struct("StructInstance")
      .set("fmri", text(tag(i).c_str()))
      .set("objectName", instance_name())
      .set("stime", time_value(7, 8))
      .set("state", member("QORState", 5))
      .take();
}

template <Fill fill>
evx_data_t *property(int i) {
  return Struct("Property")
      .set("name", text(tag(i).c_str()))
      .set("type", member("PropertyType", 5))
      .set("values", strings<fill>({"v1", "v2"}, "v3"))
      .take();
}

template <Fill fill>
evx_data_t *pg_template(int i) {
  Struct record("PGTemplate");
  record.set("pgname", text(tag(i).c_str()))
      .set("pgtype", text("application"))
      .set("required", evx_data_new_boolean(B_TRUE));
  optional<fill>(record, "name", [] { return text("Common name"); });
  return optional<fill>(record, "description", [] { return text("What it is for"); }).take();
}

template <Fill fill>
evx_data_t *prop_template(int i) {
  Struct record("PropTemplate");
  record.set("propname", text(tag(i).c_str()))
      .set("proptype", member("PropertyType", 3))
      .set("required", evx_data_new_boolean(B_FALSE))
      .set("visibility", member("PropertyVisibility", 2))
      .set("cardinality_min", evx_data_new_ulong(1))
      .set("cardinality_max", evx_data_new_ulong(4));
  optional<fill>(record, "name", [] { return text("Name"); });
  optional<fill>(record, "description", [] { return text("Description"); });
  optional<fill>(record, "units", [] { return text("seconds"); });
  // The separators array is optional as a whole: it is left unset or holds both strings, unlike
  // the arrays from strings(), which are present either way.
  return optional<fill>(record, "separators", [] { return texts({",", ";"}); }).take();
}

template <Fill fill>
evx_data_t *extended_state() {
  // Takes no index and carries no tag, unlike the builders whose records are told apart inside an
  // array.
  Struct record("ExtendedState");
  record.set("state", member("QORState", 5))
      .set("nextState", member("QORState", 0))
      .set("stime", time_value(11, 12))
      .set("contractid", evx_data_new_integer(42))
      .set("enabled_state", evx_data_new_boolean(B_TRUE))
      .set("enabled_temp", evx_data_new_boolean(B_FALSE));
  return optional<fill>(record, "auxstate", [] { return text("none"); }).take();
}

template <Fill fill>
evx_data_t *log_info() {
  return Struct("LogInfo")
      .set("name", text("svc.log"))
      .set("size", evx_data_new_integer(3))
      .set("MTime", time_value(13, 14))
      .set("contents", evx_data_new_opaque("abc", 3))
      .take();
}

template <Fill fill>
evx_data_t *state_change(unsigned state, const char *reason) {
  Struct record("StateChange");
  record.set("source", instance_name())
      .set("state", member("QORState", state))
      .set("nextState", member("QORState", 0))
      .set("stateTime", time_value(21, 22))
      .set("reason", text(reason));
  // The caller picks state and reason; nextState is fixed at ordinal 0, and only auxState depends
  // on Fill.
  return optional<fill>(record, "auxState", [] { return text("none"); }).take();
}

template <Carried carried>
evx_data_t *addition() {
  Struct added("Addition");
  added.set("name", name_value({{"type", "Instance"}, {"service", "svc"}, {"instance", "new"}}))
      .set("frmi", text("svc:/svc:new"));
  // At most one nested record is set, filled completely and tagged "e0". With Carried::nothing
  // both fields stay without value.
  if (carried == Carried::instance) added.set("instance", struct_instance<Fill::every>(0));
  if (carried == Carried::service) added.set("service", struct_service<Fill::every>(0));
  return added.take();
}

// The template bodies are visible only in this source file, so each variant used by another one
// must be instantiated here or the link fails. A new builder needs its own line below. addition is
// listed by hand because it varies by Carried, not Fill.
#define STUB_VALUES_BUILDER(NAME, ...)                  \
  template evx_data_t *NAME<Fill::needed>(__VA_ARGS__); \
  template evx_data_t *NAME<Fill::every>(__VA_ARGS__);
STUB_VALUES_BUILDER(dependency, int)
STUB_VALUES_BUILDER(manpage, int)
STUB_VALUES_BUILDER(doclink, int)
STUB_VALUES_BUILDER(property_group, int)
STUB_VALUES_BUILDER(decoration, int)
STUB_VALUES_BUILDER(struct_service, int)
STUB_VALUES_BUILDER(struct_instance, int)
STUB_VALUES_BUILDER(property, int)
STUB_VALUES_BUILDER(pg_template, int)
STUB_VALUES_BUILDER(prop_template, int)
STUB_VALUES_BUILDER(extended_state)
STUB_VALUES_BUILDER(log_info)
STUB_VALUES_BUILDER(state_change, unsigned, const char *)
#undef STUB_VALUES_BUILDER
template evx_data_t *addition<Carried::nothing>();
template evx_data_t *addition<Carried::instance>();
template evx_data_t *addition<Carried::service>();

evx_data_t *qor_error(unsigned code, unsigned target, const char *aux, const char *message) {
  Struct error("QorError");
  error.set("error", member("ErrorCode", code)).set("target", member("ErrorTarget", target));
  // Only null leaves the field out; an empty string still sets it.
  if (aux != nullptr) error.set("aux", text(aux));
  if (message != nullptr) error.set("message", text(message));
  return error.take();
}

evx_data_t *removal(const char *fmri) {
  return Struct("Removal").set("fmri", text(fmri)).take();
}

evx_data_t *three(const char *array_wire, evx_data_t *(*make)(int)) {
  // Braces evaluate left to right, so the elements are made in order. Tags start at 1: with a
  // tagging builder, index 0 holds "e1" and index 2 holds "e3".
  return array_of(array_wire, {make(1), make(2), make(3)});
}

// Scalars carry a kind prefix, so text "5" gives "string:5" and an unsigned 5 gives "uinteger:5".
// Null gives "absent" at the top level, while unset structure fields are left out altogether.
std::string describe(const evx_data_t *value) {
  if (value == nullptr) return "absent";
  const evx_type_t *t = value->d_type;
  switch (t->t_type) {
    case DT_STRING:
      return std::string("string:") + value->d_data.string;
    case DT_BOOLEAN:
      return "boolean:" + std::to_string(static_cast<int>(value->d_data.boolean));
    case DT_INT:
      return "integer:" + std::to_string(value->d_data.integer);
    case DT_UINT:
      return "uinteger:" + std::to_string(value->d_data.uinteger);
    case DT_ENUM: {
      // A negative ordinal means the value is not one of the descriptor's members, as with
      // ForeignMember. It must be tested before it is used as an index into t_enum.
      const int ordinal = evx_data_enum_ordinal(value);
      return std::string(t->evx_t_name) + ":" +
             (ordinal < 0 ? "foreign" : t->t_aux.t_enum[ordinal].ev_name);
    }
    case DT_ARRAY: {
      std::string out = "[";
      for (int i = 0; i < evx_array_count(value); ++i) {
        if (i != 0) out += ",";
        out += describe(evx_array_get(value, i));
      }
      return out + "]";
    }
    case DT_STRUCT: {
      std::string out = "{";
      // Stops at the smaller of the descriptor's field count and the value's own slot count, so a
      // value with fewer slots is not read past its end.
      for (unsigned i = 0; i < t->t_size && i < value->d_rsize; ++i) {
        if (value->d_data.array[i] == nullptr) continue;
        // Tests the text rather than i, because earlier fields may have been skipped. If field 0
        // is unset and field 1 is the first one printed, out is still "{" and no comma is added.
        if (out.size() > 1) out += ",";
        out += std::string(t->t_aux.t_fields[i].sf_name) + "=" + describe(value->d_data.array[i]);
      }
      return out + "}";
    }
    default:
      // Kinds without a case show only their type number, so two such values with different
      // contents give the same text. A comparison of descriptions cannot tell them apart.
      return std::string("kind:") + std::to_string(static_cast<int>(t->t_type));
  }
}

}  // namespace stub_test
