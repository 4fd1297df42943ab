// The attribute readers: one zc_get each.
#include "common/export.h"
#include "stubs/engine.h"

using namespace qor::stubs;

// Entity, also read on Service and Instance handles.
QOR_EXPORT zc_err_t qor_Entity_get_fmri(zc_instance_t *handle, char **fmri) {
  return get(handle, "fmri", TextOut{fmri}, nullptr);
}
QOR_EXPORT zc_err_t qor_Entity_get_scope(zc_instance_t *handle, char **scope) {
  return get(handle, "scope", TextOut{scope}, nullptr);
}
QOR_EXPORT zc_err_t qor_Entity_get_service(zc_instance_t *handle, char **service) {
  return get(handle, "service", TextOut{service}, nullptr);
}
QOR_EXPORT zc_err_t qor_Entity_get_dependencies(zc_instance_t *handle, qor_Dependency_t **deps,
                                                int *count, qor_QorError_t **error) {
  return get(handle, "dependencies", RecordArrayOut<qor_Dependency_t>{deps, count}, error);
}
QOR_EXPORT zc_err_t qor_Entity_get_manpages(zc_instance_t *handle, qor_Manpage_t **manpages,
                                            int *count, qor_QorError_t **error) {
  return get(handle, "manpages", RecordArrayOut<qor_Manpage_t>{manpages, count}, error);
}
QOR_EXPORT zc_err_t qor_Entity_get_doclinks(zc_instance_t *handle, qor_Doclink_t **doclinks,
                                            int *count, qor_QorError_t **error) {
  return get(handle, "doclinks", RecordArrayOut<qor_Doclink_t>{doclinks, count}, error);
}
QOR_EXPORT zc_err_t qor_Entity_get_pgs(zc_instance_t *handle, qor_PropertyGroup_t **pgs, int *count,
                                       qor_QorError_t **error) {
  return get(handle, "pgs", RecordArrayOut<qor_PropertyGroup_t>{pgs, count}, error);
}
QOR_EXPORT zc_err_t qor_Entity_get_decorations(zc_instance_t *handle,
                                               qor_Decoration_t **decorations, int *count,
                                               qor_QorError_t **error) {
  return get(handle, "decorations", RecordArrayOut<qor_Decoration_t>{decorations, count}, error);
}

// Service.
QOR_EXPORT zc_err_t qor_Service_get_instances(zc_instance_t *handle, char ***instances, int *count,
                                              qor_QorError_t **error) {
  return get(handle, "instances", TextVectorOut{instances, count}, error);
}

// Instance.
QOR_EXPORT zc_err_t qor_Instance_get_instance(zc_instance_t *handle, char **instance) {
  return get(handle, "instance", TextOut{instance}, nullptr);
}
QOR_EXPORT zc_err_t qor_Instance_get_restarter(zc_instance_t *handle, char **restarter,
                                               qor_QorError_t **error) {
  return get(handle, "restarter", TextOut{restarter}, error);
}
QOR_EXPORT zc_err_t qor_Instance_get_enabled(zc_instance_t *handle, boolean_t *enabled,
                                             qor_QorError_t **error) {
  return get(handle, "enabled", BooleanOut{enabled}, error);
}
QOR_EXPORT zc_err_t qor_Instance_get_state(zc_instance_t *handle, qor_QORState_t *state,
                                           qor_QorError_t **error) {
  return get(handle, "state", StateOut{state}, error);
}
QOR_EXPORT zc_err_t qor_Instance_get_ex_state(zc_instance_t *handle, qor_ExtendedState_t **ex_state,
                                              qor_QorError_t **error) {
  return get(handle, "ex_state", RecordOut<qor_ExtendedState_t>{ex_state}, error);
}
QOR_EXPORT zc_err_t qor_Instance_get_snapshots(zc_instance_t *handle, char ***snapshots, int *count,
                                               qor_QorError_t **error) {
  return get(handle, "snapshots", TextVectorOut{snapshots, count}, error);
}

// Master.
QOR_EXPORT zc_err_t qor_Master_get_services(zc_instance_t *handle, qor_StructService_t **services,
                                            int *count, qor_QorError_t **error) {
  return get(handle, "services", RecordArrayOut<qor_StructService_t>{services, count}, error);
}
QOR_EXPORT zc_err_t qor_Master_get_instances(zc_instance_t *handle,
                                             qor_StructInstance_t **instances, int *count,
                                             qor_QorError_t **error) {
  return get(handle, "instances", RecordArrayOut<qor_StructInstance_t>{instances, count}, error);
}
