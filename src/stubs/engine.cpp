// The parts of the uniform stub that are the same for every stub.
#include "stubs/engine.h"

#include "marshal/records.h"

// The system's assertion-failure handler, called directly so that the report
// carries the fixed text and the stub's own name in every build type.
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file,  // NOLINT
                                           unsigned int line, const char *function) noexcept;

namespace qor::stubs {

void precondition_failed(const char *text, const Site &site) noexcept {
  __assert_fail(text, site.file, site.line, site.function);
}

zc_err_t deliver_error(zc_instance_t *handle, evx_data_t *error_value, qor_QorError_t **error) {
  qor_QorError_t *record = marshal::new_record<qor_QorError_t>(error_value, handle);
  evx_data_free(error_value);
  if (record == nullptr) {
    return ZCE_CLIENT_NOMEM;
  }
  *error = record;
  return ZCE_SERVER_OBJECT;
}

}  // namespace qor::stubs
