// Data values for the stub and reliability tests: the module's descriptors
// found through the runtime's registry, builders for every record the stubs
// receive, values that cannot be converted, and a one-line description of any
// value for comparing argument vectors. Each record builder is one family
// for the stub and the reliability tests, the variation (Fill) a parameter.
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
evx_data_t *texts(const std::vector<const char *> &values);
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

// How much of a record a builder fills: the fields the record needs, or
// every nullable field too, with one string more in each string array, so
// that each conversion has as much to allocate as it can get.
enum class Fill { needed, every };
inline constexpr Fill kEvery = Fill::every;

// Which nested record an Addition carries (with every field).
enum class Carried { nothing, instance, service };

// Valid records, element i tagged with tag(i).
template <Fill fill = Fill::needed>
evx_data_t *dependency(int i);
template <Fill fill = Fill::needed>
evx_data_t *manpage(int i);
template <Fill fill = Fill::needed>
evx_data_t *doclink(int i);
template <Fill fill = Fill::needed>
evx_data_t *property_group(int i);
template <Fill fill = Fill::needed>
evx_data_t *decoration(int i);
template <Fill fill = Fill::needed>
evx_data_t *struct_service(int i);
template <Fill fill = Fill::needed>
evx_data_t *struct_instance(int i);
template <Fill fill = Fill::needed>
evx_data_t *property(int i);
template <Fill fill = Fill::needed>
evx_data_t *pg_template(int i);
template <Fill fill = Fill::needed>
evx_data_t *prop_template(int i);
template <Fill fill = Fill::needed>
evx_data_t *extended_state();
template <Fill fill = Fill::needed>
evx_data_t *log_info();
template <Fill fill = Fill::needed>
evx_data_t *state_change(unsigned state, const char *reason);
template <Carried carried>
evx_data_t *addition();
// Nullable aux and message: null leaves the field without value.
evx_data_t *qor_error(unsigned code, unsigned target, const char *aux, const char *message);
evx_data_t *removal(const char *fmri);

// An array of type `array_wire` holding `make(1)`, `make(2)`, `make(3)`.
evx_data_t *three(const char *array_wire, evx_data_t *(*make)(int));

// "absent", "string:pg", "uinteger:5", "boolean:1", "integer:-3",
// "PropertyType:ASTRING", "[a,b]", "{name=...,type=...}", ...
std::string describe(const evx_data_t *value);

}  // namespace stub_test
