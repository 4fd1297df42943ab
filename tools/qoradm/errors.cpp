#include "errors.hpp"

#include "names.hpp"

namespace qoradm {

void fail(int status, std::string message) {
  throw ToolError{status, std::move(message)};
}

void check(const qor::Status &status, const std::string &what) {
  if (status.ok()) return;
  const qor_QorError_t *error = status.error();
  if (status.code() == ZCE_SERVER_OBJECT && error != nullptr) {
    std::string message = what + ": ";
    message += error->sqe_message ? error->sqe_message : "refused";
    message += std::string(" [") + error_code_text(error->sqe_error) + ", target " +
               error_target_text(error->sqe_target);
    if (error->sqe_aux) message += std::string(", ") + error->sqe_aux;
    message += "]";
    bool repository = error->sqe_error == SEC_INTERNAL && error->sqe_aux &&
                      std::string(error->sqe_aux) == "repository";
    fail(repository ? kExitRepository : kExitFailed, message);
  }
  if (status.code() == ZCE_SERVER_NOTFOUND) fail(kExitFailed, what + ": no such object");
  // The server answers with a bare status only where the member has no
  // error type: lookups, listings, subscriptions and plain attributes, all
  // of which need the read right.
  if (status.code() == ZCE_SERVER_PRIV)
    fail(kExitFailed, what + ": refused: the read right is missing");
  if (status.code() == ZCE_CLIENT_NOMEM || status.code() == ZCE_SERVER_NOMEM)
    fail(kExitFailed, what + ": out of memory");
  fail(kExitFailed, what + ": " + zc_strerror(status.code()));
}

}  // namespace qoradm
