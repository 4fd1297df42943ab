// What the daemon's own objects (domain org.zav.qord: the audit log, the
// manifests) share beside the qor module's objects: building their values,
// and calling one of their methods from a client.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zavclient.h"

namespace qormgr {

inline constexpr const char *kServedDomain = "org.zav.qord";

struct DataFree {
  void operator()(evx_data_t *value) const { evx_data_free(value); }
};
using Data = std::unique_ptr<evx_data_t, DataFree>;

// `value`, or std::bad_alloc when building it failed.
Data need(evx_data_t *value);
// Sets a field of a structure under construction (a refusal is a bug).
void set_field(evx_data_t *structure, const char *field, Data value);
Data strings_value(const std::vector<std::string> &texts);

// Reading a structure: null or nullopt for a missing field.
evx_data_t *field_of(evx_data_t *structure, const char *name, evx_datatype_t kind);
std::optional<std::string> text_field(evx_data_t *structure, const char *name);
std::vector<std::string> strings_field(evx_data_t *structure, const char *name);

// The name a served object is published under: type=`type` in the domain.
evx_name_t *served_name(const char *type);

// The error record of a refusal, with the wire names of its ErrorCode and
// ErrorTarget.
struct ServedError {
  std::string code, target, aux, message;
};
// "MESSAGE [CODE, target TARGET, AUX]", as qoradm shows a refusal.
std::string describe(const ServedError &error);

struct ServedAnswer {
  zc_err_t status = ZCE_OK;
  Data result;
  std::optional<ServedError> error;  // with ZCE_SERVER_OBJECT
};
// Looks up the object of type `type` and calls `method` with `args` (a
// null one is an argument without value).
ServedAnswer call_served(zc_conn_t *conn, const char *type, evx_object_t *iface, const char *method,
                         std::vector<Data> args) noexcept;

}  // namespace qormgr
