// Data values for the stub and reliability tests: the module's descriptors
// found through the runtime's registry, builders for every record the stubs
// receive, values that cannot be converted, and a one-line description of any
// value for comparing argument vectors.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "evx.h"
#include "scripted_server.h"
#include "zavclient.h"

namespace stub_test {

inline constexpr const char *kDomain = "org.zav.qor";

// Descriptors registered by the library at load; abort the test when absent.
evx_type_t *type(const char *wire_name);
evx_object_t *interface(const char *ifname);

// Plain values.
evx_data_t *text(const char *value);
evx_data_t *texts(std::initializer_list<const char *> values);
evx_data_t *member(const char *enum_type, unsigned ordinal);
evx_data_t *name_value(qor_test::Pairs pairs);
evx_data_t *array_of(const char *array_type, std::vector<evx_data_t *> elements);

// A structure built field by field; unset fields have no value.
class Struct {
 public:
  explicit Struct(const char *wire_type);
  Struct(const Struct &) = delete;
  Struct &operator=(const Struct &) = delete;
  ~Struct();
  Struct &set(const char *field, evx_data_t *value);
  // Stores `value` in the field's slot directly, bypassing the type check:
  // builds values the wire could never carry.
  Struct &poke(const char *field, evx_data_t *value);
  evx_data_t *take();

 private:
  evx_data_t *value_;
};

// An enumeration value of the right descriptor that is none of its
// singletons. Lives in the test; releasing it does nothing.
class ForeignMember {
 public:
  explicit ForeignMember(const char *enum_type);
  evx_data_t *get() { return &value_; }

 private:
  evx_data_t value_{};
};

// The tag that element i of a built array carries in its identity field.
std::string tag(int i);

// Valid records, element i tagged with tag(i).
evx_data_t *dependency(int i);
evx_data_t *manpage(int i);
evx_data_t *doclink(int i);
evx_data_t *property_group(int i);
evx_data_t *decoration(int i);
evx_data_t *struct_service(int i);
evx_data_t *struct_instance(int i);
evx_data_t *property(int i);
evx_data_t *pg_template(int i);
evx_data_t *prop_template(int i);
evx_data_t *extended_state();
evx_data_t *log_info();
evx_data_t *qor_error(unsigned code, unsigned target, const char *aux, const char *message);
evx_data_t *state_change(unsigned state, const char *reason);
evx_data_t *addition(bool with_instance);
evx_data_t *removal(const char *fmri);

// "absent", "string:pg", "uinteger:5", "boolean:1", "integer:-3",
// "PropertyType:ASTRING", "[a,b]", "{name=...,type=...}", ...
std::string describe(const evx_data_t *value);

}  // namespace stub_test
