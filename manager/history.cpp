/*
 * Moves audit entries between the manager and its clients as typed runtime values. On the serving
 * side, answer_entries turns the call's arguments into an AuditQuery, applies the caller's read
 * rights and encodes what is left. On the client side, fetch_history packs the same two arguments,
 * makes the call and decodes the reply into AuditEntry objects. Both directions rest on the static
 * type tables at the top: the encoders and decoders address fields by name, so a renamed field
 * must change in the table, in its encoder and in its decoder together.
 */
#include "history.hpp"

#include <memory>
#include <mutex>

#include "values.hpp"

namespace qormgr {
namespace {

// The last member of a field says whether it may be left out. An AuditValue needs both of its
// fields.
constinit evx_structfield_t value_fields[] = {
    {"type", &evx_t_string, B_FALSE},
    {"values", &evx_t_array_string, B_FALSE},
};
// The 2 is the length of value_fields and has to follow it when a field is added.
constinit evx_type_t value_type = {DT_STRUCT, "AuditValue", -1, 2, {.t_fields = value_fields},
                                   B_FALSE};

// The nullable fields are the ones entry_value may leave unset: user, target, property, before and
// after.
constinit evx_structfield_t entry_fields[] = {
    {"seq", &evx_t_ulong, B_FALSE},        {"time", &evx_t_time, B_FALSE},
    {"uid", &evx_t_ulong, B_FALSE},        {"user", &evx_t_string, B_TRUE},
    {"operation", &evx_t_string, B_FALSE}, {"fmri", &evx_t_string, B_FALSE},
    {"target", &evx_t_string, B_TRUE},     {"property", &evx_t_string, B_TRUE},
    {"before", &value_type, B_TRUE},       {"after", &value_type, B_TRUE},
};
// The 10 counts the rows of entry_fields; a new field needs both changed.
constinit evx_type_t entry_type = {DT_STRUCT, "AuditEntry", -1, 10, {.t_fields = entry_fields},
                                   B_FALSE};
constinit evx_type_t entries_type = {DT_ARRAY, "AuditEntry_array",       -1,
                                     0,        {.t_array = &entry_type}, B_FALSE};

// Positions matter: answer_entries reads argv[0] as the FMRI and argv[1] as the time, and
// fetch_history fills its arguments in the same order.
constinit evx_parameter_t entries_params[] = {
    {"fmri", &evx_t_string, B_TRUE},
    {"since", &evx_t_time, B_TRUE},
};
// The error type is the qor module's QorError, filled in at registration.
constinit evx_method_t entries_method = {"entries", S_PRIVATE, 2,       &entries_type,
                                         nullptr,   B_FALSE,   B_FALSE, entries_params};
constinit evx_method_t *methods[] = {&entries_method};
constinit const char *name_keys[] = {"type"};
constinit evx_object_t audit_log = {
    kAuditDomain, "AuditLog", {{1, 0}, {0, 0}}, 0,       1,         0,         0,      1,
    nullptr,      methods,    nullptr,          nullptr, name_keys, name_keys, nullptr};

// Absent text leaves the field unset, so it may be absent only for a field the table marks
// nullable. The text passes as a C string and would end at an embedded NUL.
void set_text(evx_data_t *structure, const char *field, const std::optional<std::string> &text) {
  if (text) set_field(structure, field, need(evx_data_new_string(text->c_str())));
}

// An absent value leaves the field unset, which keeps "there was no value" distinct from a value
// with an empty list.
void set_value(evx_data_t *structure, const char *field,
               const std::optional<PropertyValue> &value) {
  if (!value) return;
  auto out = need(evx_data_new_struct(&value_type));
  set_field(out.get(), "type", need(evx_data_new_string(value->type.c_str())));
  set_field(out.get(), "values", strings_value(value->values));
  set_field(structure, field, std::move(out));
}

// The signed seq and uid travel as unsigned longs; entry_of casts them back, so a negative number
// survives the round trip.
Data entry_value(const AuditEntry &entry) {
  auto out = need(evx_data_new_struct(&entry_type));
  set_field(out.get(), "seq", need(evx_data_new_ulong(static_cast<unsigned long long>(entry.seq))));
  timespec when{static_cast<time_t>(entry.time.sec), static_cast<long>(entry.time.nsec)};
  set_field(out.get(), "time", need(evx_data_new_time(when)));
  set_field(out.get(), "uid", need(evx_data_new_ulong(static_cast<unsigned long long>(entry.uid))));
  // An empty user name is sent as an absent field, and entry_of reads the absence back as an empty
  // string.
  set_text(out.get(), "user",
           entry.user.empty() ? std::nullopt : std::optional<std::string>(entry.user));
  set_text(out.get(), "operation", entry.operation);
  set_text(out.get(), "fmri", entry.object.fmri());
  set_text(out.get(), "target", entry.target);
  set_text(out.get(), "property", entry.property);
  set_value(out.get(), "before", entry.before);
  set_value(out.get(), "after", entry.after);
  return out;
}

// Undoes set_value: a missing field gives nullopt, while a structure without a type still gives a
// value, with an empty type.
std::optional<PropertyValue> value_field(evx_data_t *structure, const char *name) {
  auto *value = field_of(structure, name, DT_STRUCT);
  if (!value) return std::nullopt;
  return PropertyValue{text_field(value, "type").value_or(""), strings_field(value, "values")};
}

// Reads leniently: a field that is missing or of another type leaves the entry's default in place
// instead of failing the whole answer.
AuditEntry entry_of(evx_data_t *value) {
  AuditEntry entry;
  if (auto *seq = field_of(value, "seq", DT_ULONG))
    entry.seq = static_cast<std::int64_t>(seq->d_data.ulong);
  if (auto *when = field_of(value, "time", DT_TIME))
    entry.time = {static_cast<std::int64_t>(when->d_data.time.tv_sec),
                  static_cast<std::int64_t>(when->d_data.time.tv_nsec)};
  if (auto *uid = field_of(value, "uid", DT_ULONG))
    entry.uid = static_cast<std::int64_t>(uid->d_data.ulong);
  entry.user = text_field(value, "user").value_or("");
  entry.operation = text_field(value, "operation").value_or("");
  // The object travels as one FMRI string and is split again here; if it does not parse, the entry
  // keeps its default object.
  if (auto parts = qormgr::parse_fmri(text_field(value, "fmri").value_or("")))
    entry.object = {parts->service, parts->instance};
  entry.target = text_field(value, "target");
  entry.property = text_field(value, "property");
  entry.before = value_field(value, "before");
  entry.after = value_field(value, "after");
  return entry;
}

}  // namespace

evx_object_t *audit_log_interface() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    // The error type has to be in place before the interface is registered. It is looked up at run
    // time because it belongs to another module, which is why entries_method cannot be const.
    entries_method.am_error = zc_type_find("org.zav.qor", "QorError");
    zc_interface_register(&audit_log);
  });
  return &audit_log;
}

evx_name_t *audit_log_name() {
  return served_name("AuditLog");
}

// Rights apply in two ways: a named object the caller may not read is refused outright, while a
// query without an FMRI quietly loses the entries of unreadable services.
evx_data_t *answer_entries(qormgr::Database &db, const Policy &policy, const Identity &who,
                           int argc, evx_data_t **argv) {
  AuditQuery query;
  auto *fmri = argc > 0 ? evx_data_get_internal(argv[0], DT_STRING) : nullptr;
  if (fmri) {
    auto parts = qormgr::parse_fmri(fmri->d_data.string ? fmri->d_data.string : "");
    if (!parts)
      throw qormgr::ServiceError("INVALID", "NONE",
                                 std::string("\"") + fmri->d_data.string + "\" is not an FMRI");
    query.object = qormgr::EntityKey{parts->service, parts->instance};
    // Describes the method for the refusal record. The right is checked on the service, so an
    // instance's history is readable to whoever may read its service.
    static constexpr Member kHistory{
        MemberKind::Method, "AuditLog", "entries", Right::Read, DenialForm::QorError,
        Scope::Service,     "NONE",     -1,        false,       false};
    if (!policy.allows(who, Right::Read, query.object->service))
      throw Denied(refuse(kHistory, Right::Read, who, query.object->fmri(), std::nullopt));
  }
  // Only whole seconds count: a time of 10.9 s queries from second 10.
  if (auto *since = argc > 1 ? evx_data_get_internal(argv[1], DT_TIME) : nullptr)
    query.since_sec = static_cast<std::int64_t>(since->d_data.time.tv_sec);
  auto entries = AuditTrail(db).entries(query);
  // This is the only rights check when no FMRI was given. It runs before the array is sized, so
  // the count sent covers readable entries alone.
  std::erase_if(entries, [&](const AuditEntry &entry) {
    return !policy.allows(who, Right::Read, entry.object.service);
  });
  auto out = need(evx_data_new_array(&entries_type, static_cast<int>(entries.size())));
  for (std::size_t k = 0; k < entries.size(); ++k)
    if (evx_array_set(out.get(), static_cast<int>(k), entry_value(entries[k]).release()) != 0)
      throw std::bad_alloc();
  // Ownership passes to the caller here; until then an exception frees the partly filled array.
  return out.release();
}

// Failures of the call come back in status rather than as exceptions, with the server's error
// record when it sent one.
HistoryAnswer fetch_history(zc_conn_t *conn, const std::optional<std::string> &fmri,
                            std::optional<std::int64_t> since_sec) {
  HistoryAnswer answer;
  ServedAnswer served;
  try {
    // Both slots exist even when unused, since the position tells the arguments apart: with only a
    // time given, args[0] stays empty and args[1] holds it.
    std::vector<Data> args(2);
    if (fmri) args[0] = need(evx_data_new_string(fmri->c_str()));
    if (since_sec) args[1] = need(evx_data_new_time({static_cast<time_t>(*since_sec), 0}));
    served = call_served(conn, "AuditLog", audit_log_interface(), "entries", std::move(args));
  } catch (const std::bad_alloc &) {
    // Running out of memory while building the arguments or calling is reported like any other
    // client failure.
    served.status = ZCE_CLIENT_NOMEM;
  }
  answer.status = served.status;
  // Moved before the status check so that a refusal keeps its details.
  answer.error = std::move(served.error);
  if (answer.status != ZCE_OK) return answer;
  // A successful call without a result gives no entries, and an element that is not a structure is
  // skipped.
  for (int k = 0; served.result && k < evx_array_count(served.result.get()); ++k)
    if (auto *entry = evx_data_get_internal(evx_array_get(served.result.get(), k), DT_STRUCT))
      answer.entries.push_back(entry_of(entry));
  return answer;
}

}  // namespace qormgr
