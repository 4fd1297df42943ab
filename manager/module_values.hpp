// The qor module's data values as the manager builds and reads them: names
// of entities, records by their wire field names, enumeration members,
// arrays, and the arguments of a call. The module's type descriptors are
// resolved once (a lookup by name walks every registered interface).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "entity_record.hpp"
#include "manager.hpp"
#include "repository.hpp"
#include "served.hpp"
#include "zavclient.h"

namespace qormgr {

struct NameRele {
  void operator()(evx_name_t *name) const { evx_name_rele(name); }
};
using Name = std::unique_ptr<evx_name_t, NameRele>;

// The module's type descriptor `name`; throws when it is not registered.
// Resolved once per process for the types the manager uses.
evx_type_t *module_type(const char *name);
// Resolves every type the manager uses; false when one is not registered.
bool resolve_module_types();

Data string_value(const std::string &text);
Data time_value(Timestamp time);
Name entity_name(const EntityKey &key);
Data name_value(const EntityKey &key);
Data enum_value(const char *enum_type, std::string_view member);
std::string enum_member(const evx_data_t *value);

// A structure under construction; fields are set by their wire names.
class Struct {
 public:
  explicit Struct(const char *type);
  Struct &set(const char *field, Data value);
  Struct &set(const char *field, const std::string &text) { return set(field, string_value(text)); }
  // An empty text leaves a nullable field without value.
  Struct &set_nullable(const char *field, const std::string &text) {
    return text.empty() ? *this : set(field, string_value(text));
  }
  Data release() { return std::move(value_); }

 private:
  Data value_;
};

Data new_array(const char *array_type, std::size_t count);
void set_element(evx_data_t *array, std::size_t index, Data element, const char *array_type);

template <class T, class F>
Data array_value(const char *array_type, const std::vector<T> &items, F &&element) {
  auto array = new_array(array_type, items.size());
  for (std::size_t k = 0; k < items.size(); ++k)
    set_element(array.get(), k, element(items[k]), array_type);
  return array;
}

Data decorations_value(const std::vector<DecorationView> &decorations);
Data property_value(const PropView &prop);
Data properties_value(const std::vector<const PropView *> &props);
Data properties_value(const std::vector<PropView> &props);
// The properties as the elements of a Property_array are encoded on the
// wire, one after another: what a record keeps of a group it was asked for.
std::string property_elements(const std::vector<PropView> &props);
// Answers the request this thread runs with a Property_array of the groups'
// kept elements, in order; false when the runtime took no such answer.
bool answer_properties(const std::vector<EntityRecord::EncodedGroup> &groups);
Data pgs_value(const std::vector<PgView> &pgs);
Data error_value(const std::string &code, const std::string &target, const std::string &message,
                 const std::string &aux);

// The value when it is one of that kind, else null (also for no value).
evx_data_t *value_of_kind(evx_data_t *value, evx_datatype_t kind);

// The arguments of a call, read by position.
struct Args {
  int argc;
  evx_data_t **argv;

  evx_data_t *at(int index) const { return index < argc ? argv[index] : nullptr; }
  std::optional<std::string> optional_string(int index) const;
  std::string string(int index) const;
  bool boolean(int index) const;
  long long integer(int index, evx_datatype_t kind) const;
  static std::vector<std::string> strings_of(const evx_data_t *array);
  std::optional<std::vector<std::string>> optional_strings(int index) const;
};

std::string field_string(evx_data_t *structure, const char *field);

}  // namespace qormgr
