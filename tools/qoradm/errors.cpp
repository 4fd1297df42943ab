#include "errors.hpp"

#include "names.hpp"
#include "output.hpp"

namespace qoradm {

void fail(int status, std::string message) {
  throw ToolError{status, std::move(message), std::nullopt};
}

namespace {

void check_status(const qor::Status &status, const std::string &what, bool change) {
  if (status.ok()) return;
  if (status.code() == ZCE_CLIENT_CONNERR)
    if (const std::string why = daemon_failure(); !why.empty())
      fail(kExitFailed, what + ": " + why + (change ? "; the change may have been made" : ""));
  if (status.code() == ZCE_SERVER_SYSTEM)
    if (const std::string why = repository_failure(); !why.empty())
      fail(kExitRepository, what + ": " + why);
  const qor_QorError_t *error = status.error();
  if (status.code() == ZCE_SERVER_OBJECT && error != nullptr) {
    // The manager's texts may quote the request: shown like the user's input.
    Refusal refusal{error_code_text(error->sqe_error), error_target_text(error->sqe_target),
                    error->sqe_message ? shown(error->sqe_message, kMessageLimit) : "refused",
                    std::nullopt};
    if (error->sqe_aux) refusal.aux = shown(error->sqe_aux);
    std::string message = what + ": " + refusal.message + " [" + refusal.code + ", target " +
                          refusal.target + (refusal.aux ? ", " + *refusal.aux : "") + "]";
    int exit_status = kExitFailed;
    if (error->sqe_error == SEC_INTERNAL && error->sqe_aux &&
        std::string(error->sqe_aux) == "repository")
      exit_status = kExitRepository;
    else if (error->sqe_error == SEC_INVALID)
      exit_status = kExitUsage;  // a malformed name or a request that cannot apply
    throw ToolError{exit_status, std::move(message), std::move(refusal)};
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

}  // namespace

void check(const qor::Status &status, const std::string &what) {
  check_status(status, what, false);
}

void check_change(const qor::Status &status, const std::string &what) {
  check_status(status, what, true);
}

void write_error(JsonWriter &out, const ToolError &error) {
  out.object()
      .field("status", error.status)
      .field("message", error.message.empty() ? std::string("out of memory") : error.message);
  if (error.refusal)
    out.field("code", error.refusal->code)
        .field("target", error.refusal->target)
        .field("detail", error.refusal->message)
        .field("aux", error.refusal->aux ? error.refusal->aux->c_str() : nullptr);
  else
    out.null_field("code").null_field("target").null_field("detail").null_field("aux");
  out.end();
}

void report(const ToolError &error, bool json, std::ostream &err) {
  if (json) {
    JsonWriter out(err, false);
    out.object().key("error");
    write_error(out, error);
    out.end();
    err.flush();
    return;
  }
  // An empty message: the report itself could not be built.
  err << "qoradm: " << (error.message.empty() ? "out of memory" : printable(error.message))
      << std::endl;
}

}  // namespace qoradm
