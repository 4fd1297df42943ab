// The audit table as an object the manager serves, so that a client reads
// it through its connection like everything else, with the same rights: the
// interface "AuditLog" (domain org.zav.qord), whose one method "entries"
// takes an optional FMRI and an optional earliest time and answers the
// matching entries, oldest first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "access_control.hpp"
#include "audit.hpp"
#include "served.hpp"

namespace qormgr {

using qoraccess::Identity;
using qoraccess::Policy;

inline constexpr const char *kAuditDomain = kServedDomain;

// The interface, registered with the runtime on first use (it refers to the
// qor module's QorError type, so that module must be loaded).
evx_object_t *audit_log_interface();
// The name the audit log is published under.
evx_name_t *audit_log_name();

// Answers "entries" for `who`: with an FMRI, its entries if `who` may read
// it (else Denied); without, the entries of every service `who` may read.
// The result is a new AuditEntry_array value.
evx_data_t *answer_entries(qormgr::Database &db, const Policy &policy, const Identity &who,
                           int argc, evx_data_t **argv);

// The client side: the entries of `fmri` (or of everything readable) since
// `since_sec`, or the status of the refusal with the error record's members
// where the server sent one.
struct HistoryAnswer {
  zc_err_t status = ZCE_OK;
  std::vector<AuditEntry> entries;
  using Error = ServedError;
  std::optional<Error> error;
};
HistoryAnswer fetch_history(zc_conn_t *conn, const std::optional<std::string> &fmri,
                            std::optional<std::int64_t> since_sec);

}  // namespace qormgr
