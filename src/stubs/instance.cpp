// The Instance methods: one zc_invoke each.
#include "common/export.h"
#include "stubs/engine.h"

using namespace qor::stubs;

QOR_EXPORT zc_err_t qor_Instance_readSnapshotPGs(zc_instance_t *handle, const char *snap_name,
                                                 qor_PropertyGroup_t **pgs, int *count,
                                                 qor_QorError_t **error) {
  return invoke(handle, "readSnapshotPGs", no_precondition,
                RecordArrayResult<qor_PropertyGroup_t>{pgs, count}, error, OptionalText{snap_name});
}

QOR_EXPORT zc_err_t qor_Instance_readSnapshotProperties(zc_instance_t *handle,
                                                        const char **pg_names, int pg_names_count,
                                                        const char *snap_name,
                                                        qor_Property_t **props, int *count,
                                                        qor_QorError_t **error) {
  return invoke(handle, "readSnapshotProperties", no_precondition,
                RecordArrayResult<qor_Property_t>{props, count}, error,
                OptionalTextVector{pg_names, pg_names_count}, OptionalText{snap_name});
}

QOR_EXPORT zc_err_t qor_Instance_readSnapshotProperty(zc_instance_t *handle, const char *prop_name,
                                                      const char *snap_name, qor_Property_t **prop,
                                                      qor_QorError_t **error) {
  return invoke(handle, "readSnapshotProperty", QOR_REQUIRE(prop_name != nullptr, "arg0 != NULL"),
                RecordResult<qor_Property_t>{prop}, error, Text{prop_name},
                OptionalText{snap_name});
}

QOR_EXPORT zc_err_t qor_Instance_clear(zc_instance_t *handle, qor_QorError_t **error) {
  return invoke(handle, "clear", no_precondition, NoResult{}, error);
}

QOR_EXPORT zc_err_t qor_Instance_restart(zc_instance_t *handle, qor_QorError_t **error) {
  return invoke(handle, "restart", no_precondition, NoResult{}, error);
}

QOR_EXPORT zc_err_t qor_Instance_refresh(zc_instance_t *handle, qor_QorError_t **error) {
  return invoke(handle, "refresh", no_precondition, NoResult{}, error);
}

QOR_EXPORT zc_err_t qor_Instance_maintain(zc_instance_t *handle, boolean_t immediate,
                                          boolean_t temporary, qor_QorError_t **error) {
  return invoke(handle, "maintain", no_precondition, NoResult{}, error, Boolean{immediate},
                Boolean{temporary});
}

QOR_EXPORT zc_err_t qor_Instance_enable(zc_instance_t *handle, boolean_t temporary,
                                        qor_QorError_t **error) {
  return invoke(handle, "enable", no_precondition, NoResult{}, error, Boolean{temporary});
}

QOR_EXPORT zc_err_t qor_Instance_disable(zc_instance_t *handle, boolean_t temporary,
                                         qor_QorError_t **error) {
  return invoke(handle, "disable", no_precondition, NoResult{}, error, Boolean{temporary});
}

QOR_EXPORT zc_err_t qor_Instance_getLogInfo(zc_instance_t *handle, int max_size,
                                            qor_LogInfo_t **log, qor_QorError_t **error) {
  return invoke(handle, "getLogInfo", no_precondition, RecordResult<qor_LogInfo_t>{log}, error,
                Integer{max_size});
}
