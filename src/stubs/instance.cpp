// The Instance methods: one zc_invoke each, shaped by the method's statement.
#include "common/export.h"
#include "stubs/engine.h"

using namespace qor::stubs;
using namespace qor::frame::members;

// The template argument picks the statement. The braces hold the places for results, here the
// array and its count, the error slot follows on its own, and the caller's inputs come last
// whatever their place in the C signature.
QOR_EXPORT zc_err_t qor_Instance_readSnapshotPGs(zc_instance_t *handle, const char *snap_name,
                                                 qor_PropertyGroup_t **pgs, int *count,
                                                 qor_QorError_t **error) {
  return invoke<Instance_readSnapshotPGs>(handle, QOR_HERE, {pgs, count}, error, snap_name);
}

QOR_EXPORT zc_err_t qor_Instance_readSnapshotProperties(zc_instance_t *handle,
                                                        const char **pg_names, int pg_names_count,
                                                        const char *snap_name,
                                                        qor_Property_t **props, int *count,
                                                        qor_QorError_t **error) {
  // The name array and its length travel as one braced argument, so three C inputs become two.
  // This stub does not compare the count with the array, so the caller must pass the true length.
  return invoke<Instance_readSnapshotProperties>(handle, QOR_HERE, {props, count}, error,
                                                 {pg_names, pg_names_count}, snap_name);
}

QOR_EXPORT zc_err_t qor_Instance_readSnapshotProperty(zc_instance_t *handle, const char *prop_name,
                                                      const char *snap_name, qor_Property_t **prop,
                                                      qor_QorError_t **error) {
  // One property comes back, so there is no count beside it. Both inputs are plain strings:
  // swapping prop_name and snap_name would still compile.
  return invoke<Instance_readSnapshotProperty>(handle, QOR_HERE, {prop}, error, prop_name,
                                               snap_name);
}

QOR_EXPORT zc_err_t qor_Instance_clear(zc_instance_t *handle, qor_QorError_t **error) {
  // Empty braces mean no result besides the status and the error record.
  return invoke<Instance_clear>(handle, QOR_HERE, {}, error);
}

QOR_EXPORT zc_err_t qor_Instance_restart(zc_instance_t *handle, qor_QorError_t **error) {
  return invoke<Instance_restart>(handle, QOR_HERE, {}, error);
}

QOR_EXPORT zc_err_t qor_Instance_refresh(zc_instance_t *handle, qor_QorError_t **error) {
  return invoke<Instance_refresh>(handle, QOR_HERE, {}, error);
}

QOR_EXPORT zc_err_t qor_Instance_maintain(zc_instance_t *handle, boolean_t immediate,
                                          boolean_t temporary, qor_QorError_t **error) {
  // Both flags have the same type, so the compiler cannot catch a swap; keep immediate before
  // temporary.
  return invoke<Instance_maintain>(handle, QOR_HERE, {}, error, immediate, temporary);
}

QOR_EXPORT zc_err_t qor_Instance_enable(zc_instance_t *handle, boolean_t temporary,
                                        qor_QorError_t **error) {
  return invoke<Instance_enable>(handle, QOR_HERE, {}, error, temporary);
}

QOR_EXPORT zc_err_t qor_Instance_disable(zc_instance_t *handle, boolean_t temporary,
                                         qor_QorError_t **error) {
  // Enable and disable take the same arguments, so only the template argument tells the two calls
  // apart.
  return invoke<Instance_disable>(handle, QOR_HERE, {}, error, temporary);
}

QOR_EXPORT zc_err_t qor_Instance_getLogInfo(zc_instance_t *handle, int max_size,
                                            qor_LogInfo_t **log, qor_QorError_t **error) {
  // max_size comes before log in the signature but goes last here, because it is an input.
  return invoke<Instance_getLogInfo>(handle, QOR_HERE, {log}, error, max_size);
}
