/*
 * Builds and reads the structured values that served objects exchange, and calls one method of
 * such an object from a client. Values under construction travel as owning Data pointers, and
 * ownership is released at the moment a value is put into a structure or array. The field readers
 * return empty results for missing fields, and call_served() uses them to turn an error record
 * into plain strings.
 */
#include "served.hpp"

#include <stdexcept>

namespace qormgr {
namespace {

struct NameRele {
  void operator()(evx_name_t *name) const { evx_name_rele(name); }
};

struct HandleRele {
  void operator()(zc_instance_t *handle) const { zc_instance_rele(handle); }
};

// The name of the enum value held in a field, or "?" when the field is missing or its ordinal lies
// outside the type's table; the range is checked before the table is indexed.
std::string member_name(evx_data_t *structure, const char *name) {
  auto *value = evx_struct_get(structure, name);
  int ordinal = value ? evx_data_enum_ordinal(value) : -1;
  if (ordinal < 0 || static_cast<unsigned>(ordinal) >= value->d_type->t_size) return "?";
  return value->d_type->t_aux.t_enum[ordinal].ev_name;
}

}  // namespace

Data need(evx_data_t *value) {
  if (!value) throw std::bad_alloc();
  return Data(value);
}

// Ownership is given up before the outcome is known, so the caller has nothing left to free or
// reuse even when this throws.
void set_field(evx_data_t *structure, const char *field, Data value) {
  if (evx_struct_set(structure, field, value.release()) != 0)
    throw std::logic_error(std::string("field ") + field + " refused");
}

// If an element cannot be made or stored, the exception frees the partly filled array through its
// Data.
Data strings_value(const std::vector<std::string> &texts) {
  auto array = need(evx_data_new_array(&evx_t_array_string, static_cast<int>(texts.size())));
  for (std::size_t k = 0; k < texts.size(); ++k)
    if (evx_array_set(array.get(), static_cast<int>(k),
                      need(evx_data_new_string(texts[k].c_str())).release()) != 0)
      throw std::bad_alloc();
  return array;
}

evx_data_t *field_of(evx_data_t *structure, const char *name, evx_datatype_t kind) {
  return evx_data_get_internal(evx_struct_get(structure, name), kind);
}

// A string value whose text is null counts as missing too. The result is a copy, so it may outlive
// the structure.
std::optional<std::string> text_field(evx_data_t *structure, const char *name) {
  auto *value = field_of(structure, name, DT_STRING);
  if (!value || !value->d_data.string) return std::nullopt;
  return std::string(value->d_data.string);
}

// Unlike text_field(), a null text is kept as an empty string. Elements that are not strings are
// skipped, so positions in the result can differ from those in the array.
std::vector<std::string> strings_field(evx_data_t *structure, const char *name) {
  std::vector<std::string> out;
  const auto *array = evx_struct_get(structure, name);
  for (int k = 0; array && k < evx_array_count(array); ++k)
    if (auto *text = evx_data_get_internal(evx_array_get(array, k), DT_STRING))
      out.emplace_back(text->d_data.string ? text->d_data.string : "");
  return out;
}

evx_name_t *served_name(const char *type) {
  const char *keys[] = {"type"};
  const char *values[] = {type};
  return evx_name_create(kServedDomain, 1, keys, values);
}

std::string describe(const ServedError &error) {
  return error.message + " [" + error.code + ", target " + error.target +
         (error.aux.empty() ? "" : ", " + error.aux) + "]";
}

// As this is noexcept, running out of memory is reported as a status, the same one as for a failed
// name.
ServedAnswer call_served(zc_conn_t *conn, const char *type, evx_object_t *iface, const char *method,
                         std::vector<Data> args) noexcept {
  ServedAnswer answer;
  try {
    std::unique_ptr<evx_name_t, NameRele> name(served_name(type));
    if (!name) return {ZCE_CLIENT_NOMEM, nullptr, std::nullopt};
    zc_instance_t *found = nullptr;
    answer.status = zc_lookup(conn, name.get(), iface, B_FALSE, &found);
    // Owned before the status is checked, so a handle is released on the early return as well.
    std::unique_ptr<zc_instance_t, HandleRele> handle(found);
    if (answer.status != ZCE_OK) return answer;
    std::vector<evx_data_t *> argv;
    argv.reserve(args.size());
    // The argument list only borrows; args keeps the values alive until the call is over.
    for (const auto &arg : args) argv.push_back(arg.get());
    evx_data_t *result = nullptr, *error = nullptr;
    answer.status = zc_invoke(handle.get(), method, &result, &error, static_cast<int>(argv.size()),
                              argv.data());
    // Result and error are both owned before their strings are copied, since that copying can
    // throw.
    answer.result.reset(result);
    Data owned_error(error);
    if (answer.status == ZCE_SERVER_OBJECT && error)
      answer.error = ServedError{member_name(error, "error"), member_name(error, "target"),
                                 text_field(error, "aux").value_or(""),
                                 text_field(error, "message").value_or("")};
    return answer;
  } catch (const std::bad_alloc &) {
    return {ZCE_CLIENT_NOMEM, nullptr, std::nullopt};
  }
}

}  // namespace qormgr
