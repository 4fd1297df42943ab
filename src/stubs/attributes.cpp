// The attribute readers: one zc_get each, shaped by the attribute's
// statement.
#include "common/export.h"
#include "stubs/engine.h"

using namespace qor::stubs;
using namespace qor::frame::members;

// Entity, also read on Service and Instance handles.
QOR_EXPORT zc_err_t qor_Entity_get_fmri(zc_instance_t *handle, char **fmri) {
  // The braces build the outs object, and *fmri is set to null before zc_get runs, so fmri itself
  // must point to writable storage. With nullptr as the error out, finish() hands back even
  // ZCE_SERVER_OBJECT as a bare status.
  return get<Entity_fmri>(handle, {fmri}, nullptr);
}
QOR_EXPORT zc_err_t qor_Entity_get_scope(zc_instance_t *handle, char **scope) {
  return get<Entity_scope>(handle, {scope}, nullptr);
}
QOR_EXPORT zc_err_t qor_Entity_get_service(zc_instance_t *handle, char **service) {
  return get<Entity_service>(handle, {service}, nullptr);
}
QOR_EXPORT zc_err_t qor_Entity_get_dependencies(zc_instance_t *handle, qor_Dependency_t **deps,
                                                int *count, qor_QorError_t **error) {
  // The braces fill one CountedOut, block first and count second. Only *deps is nulled at entry;
  // *count is written together with the block on success, so after a failure it still holds the
  // caller's old number and must not bound a loop.
  return get<Entity_dependencies>(handle, {deps, count}, error);
}
QOR_EXPORT zc_err_t qor_Entity_get_manpages(zc_instance_t *handle, qor_Manpage_t **manpages,
                                            int *count, qor_QorError_t **error) {
  return get<Entity_manpages>(handle, {manpages, count}, error);
}
QOR_EXPORT zc_err_t qor_Entity_get_doclinks(zc_instance_t *handle, qor_Doclink_t **doclinks,
                                            int *count, qor_QorError_t **error) {
  return get<Entity_doclinks>(handle, {doclinks, count}, error);
}
QOR_EXPORT zc_err_t qor_Entity_get_pgs(zc_instance_t *handle, qor_PropertyGroup_t **pgs, int *count,
                                       qor_QorError_t **error) {
  // The error pointer is written through before the read, so it must not be null. *error becomes
  // non-null only along with ZCE_SERVER_OBJECT; if the error object cannot be converted, the
  // status is ZCE_CLIENT_NOMEM and *error stays null.
  return get<Entity_pgs>(handle, {pgs, count}, error);
}
QOR_EXPORT zc_err_t qor_Entity_get_decorations(zc_instance_t *handle,
                                               qor_Decoration_t **decorations, int *count,
                                               qor_QorError_t **error) {
  return get<Entity_decorations>(handle, {decorations, count}, error);
}

// Service.
QOR_EXPORT zc_err_t qor_Service_get_instances(zc_instance_t *handle, char ***instances, int *count,
                                              qor_QorError_t **error) {
  // An element here is itself a char *, so the block is a char ** and its out needs a third level.
  return get<Service_instances>(handle, {instances, count}, error);
}

// Instance.
QOR_EXPORT zc_err_t qor_Instance_get_instance(zc_instance_t *handle, char **instance) {
  return get<Instance_instance>(handle, {instance}, nullptr);
}
QOR_EXPORT zc_err_t qor_Instance_get_restarter(zc_instance_t *handle, char **restarter,
                                               qor_QorError_t **error) {
  return get<Instance_restarter>(handle, {restarter}, error);
}
QOR_EXPORT zc_err_t qor_Instance_get_enabled(zc_instance_t *handle, boolean_t *enabled,
                                             qor_QorError_t **error) {
  // A boolean is no pointer out, so nothing clears it at entry: after a failed read *enabled still
  // has its earlier value and means nothing.
  return get<Instance_enabled>(handle, {enabled}, error);
}
QOR_EXPORT zc_err_t qor_Instance_get_state(zc_instance_t *handle, qor_QORState_t *state,
                                           qor_QorError_t **error) {
  return get<Instance_state>(handle, {state}, error);
}
QOR_EXPORT zc_err_t qor_Instance_get_ex_state(zc_instance_t *handle, qor_ExtendedState_t **ex_state,
                                              qor_QorError_t **error) {
  // Unlike the plain state, this out is a record pointer, so it is nulled first and stays null
  // when the read or the conversion fails.
  return get<Instance_ex_state>(handle, {ex_state}, error);
}
QOR_EXPORT zc_err_t qor_Instance_get_snapshots(zc_instance_t *handle, char ***snapshots, int *count,
                                               qor_QorError_t **error) {
  return get<Instance_snapshots>(handle, {snapshots, count}, error);
}

// Master.
QOR_EXPORT zc_err_t qor_Master_get_services(zc_instance_t *handle, qor_StructService_t **services,
                                            int *count, qor_QorError_t **error) {
  // take_result() frees the received value before it stores the outs, so the block must not point
  // into that value.
  return get<Master_services>(handle, {services, count}, error);
}
QOR_EXPORT zc_err_t qor_Master_get_instances(zc_instance_t *handle,
                                             qor_StructInstance_t **instances, int *count,
                                             qor_QorError_t **error) {
  return get<Master_instances>(handle, {instances, count}, error);
}
