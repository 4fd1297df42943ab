// The Entity methods, also invoked on Service and Instance handles: one
// zc_invoke each, shaped by the method's statement.
#include "common/export.h"
#include "stubs/engine.h"

using namespace qor::stubs;
using namespace qor::frame::members;

QOR_EXPORT zc_err_t qor_Entity_delete(zc_instance_t *handle, qor_QorError_t **error) {
  // The empty braces stand for NoOuts, which makes the engine pass zc_invoke a null result slot.
  // If the statement gains a pointer result, they would still compile but hold null outs that
  // clear() writes through, so change both together. With no arguments, argc is 0 and the vector
  // is passed as null.
  return invoke<Entity_delete>(handle, QOR_HERE, {}, error);
}

QOR_EXPORT zc_err_t qor_Entity_deleteCust(zc_instance_t *handle, qor_QorError_t **error) {
  return invoke<Entity_deleteCust>(handle, QOR_HERE, {}, error);
}

QOR_EXPORT zc_err_t qor_Entity_createPG(zc_instance_t *handle, const char *pg_name,
                                        const char *pg_type, unsigned pg_flags,
                                        qor_QorError_t **error) {
  // Arguments follow the error out in the statement's order, which is also their order in the
  // vector. Swapping pg_name and pg_type would compile unnoticed, as both are strings. Three slots
  // are filled in turn: if pg_flags fails to convert, slots 0 and 1 are freed and ZCE_CLIENT_NOMEM
  // returns without a call.
  return invoke<Entity_createPG>(handle, QOR_HERE, {}, error, pg_name, pg_type, pg_flags);
}

QOR_EXPORT zc_err_t qor_Entity_deletePG(zc_instance_t *handle, const char *pg_name,
                                        qor_QorError_t **error) {
  return invoke<Entity_deletePG>(handle, QOR_HERE, {}, error, pg_name);
}

QOR_EXPORT zc_err_t qor_Entity_readPGDecorations(zc_instance_t *handle, const char *pg_name,
                                                 qor_Decoration_t **decorations, int *count,
                                                 qor_QorError_t **error) {
  // Both outs come before the error and the input, unlike in the signature. *decorations is
  // already null when the preconditions are checked, while *count changes only on success.
  return invoke<Entity_readPGDecorations>(handle, QOR_HERE, {decorations, count}, error, pg_name);
}

QOR_EXPORT zc_err_t qor_Entity_deletePGCust(zc_instance_t *handle, const char *pg_name,
                                            qor_QorError_t **error) {
  return invoke<Entity_deletePGCust>(handle, QOR_HERE, {}, error, pg_name);
}

QOR_EXPORT zc_err_t qor_Entity_readProperties(zc_instance_t *handle, const char **pg_names,
                                              int pg_names_count, qor_Property_t **props,
                                              int *count, qor_QorError_t **error) {
  // The two counts run in opposite directions: pg_names_count is read with its array, and count is
  // written with the result. The braced pair is a temporary whose address bind() keeps; it lives
  // until this full expression ends, so the conversion inside the call can still read it.
  return invoke<Entity_readProperties>(handle, QOR_HERE, {props, count}, error,
                                       {pg_names, pg_names_count});
}

QOR_EXPORT zc_err_t qor_Entity_writeProperties(zc_instance_t *handle, const qor_PropChange_t *props,
                                               int props_count, qor_QorError_t **error) {
  // The pointer and its count travel as one argument, so argc is 1 however many changes are
  // passed. A failed conversion of any cause is reported as ZCE_CLIENT_NOMEM, before anything is
  // sent.
  return invoke<Entity_writeProperties>(handle, QOR_HERE, {}, error, {props, props_count});
}

QOR_EXPORT zc_err_t qor_Entity_readProperty(zc_instance_t *handle, const char *prop_name,
                                            qor_Property_t **prop, qor_QorError_t **error) {
  // If the call succeeds without a value and the result kind accepts that, the store is skipped
  // and ZCE_OK comes back with *prop still null.
  return invoke<Entity_readProperty>(handle, QOR_HERE, {prop}, error, prop_name);
}

QOR_EXPORT zc_err_t qor_Entity_writeProperty(zc_instance_t *handle, const char *prop_name,
                                             qor_PropertyType_t prop_type, const char **values,
                                             int values_count, qor_QorError_t **error) {
  // Four parameters make three arguments, because values and values_count share the last slot.
  return invoke<Entity_writeProperty>(handle, QOR_HERE, {}, error, prop_name, prop_type,
                                      {values, values_count});
}

QOR_EXPORT zc_err_t qor_Entity_deleteProperty(zc_instance_t *handle, const char *prop_name,
                                              qor_QorError_t **error) {
  return invoke<Entity_deleteProperty>(handle, QOR_HERE, {}, error, prop_name);
}

QOR_EXPORT zc_err_t qor_Entity_readPropertyDecorations(zc_instance_t *handle, const char *prop_name,
                                                       qor_Decoration_t **decorations, int *count,
                                                       qor_QorError_t **error) {
  return invoke<Entity_readPropertyDecorations>(handle, QOR_HERE, {decorations, count}, error,
                                                prop_name);
}

QOR_EXPORT zc_err_t qor_Entity_deletePropertyCust(zc_instance_t *handle, const char *prop_name,
                                                  qor_QorError_t **error) {
  return invoke<Entity_deletePropertyCust>(handle, QOR_HERE, {}, error, prop_name);
}

QOR_EXPORT zc_err_t qor_Entity_getCommonName(zc_instance_t *handle, const char *locale, char **name,
                                             qor_QorError_t **error) {
  // Whether locale may be null is decided by the statement: a null for a required parameter ends
  // in precondition_failed(), which does not return, and otherwise the nullable flag goes on to
  // the conversion.
  return invoke<Entity_getCommonName>(handle, QOR_HERE, {name}, error, locale);
}

QOR_EXPORT zc_err_t qor_Entity_getDescription(zc_instance_t *handle, const char *locale,
                                              char **description, qor_QorError_t **error) {
  return invoke<Entity_getDescription>(handle, QOR_HERE, {description}, error, locale);
}

QOR_EXPORT zc_err_t qor_Entity_getPGTemplates(zc_instance_t *handle, const char *locale,
                                              qor_PGTemplate_t **templates, int *count,
                                              qor_QorError_t **error) {
  return invoke<Entity_getPGTemplates>(handle, QOR_HERE, {templates, count}, error, locale);
}

QOR_EXPORT zc_err_t qor_Entity_getPropTemplates(zc_instance_t *handle, const char *pg_name,
                                                const char *pg_type, const char *locale,
                                                qor_PropTemplate_t **templates, int *count,
                                                qor_QorError_t **error) {
  // Three strings in a row give the compiler no way to catch a wrong order, so keep them as the
  // statement lists them.
  return invoke<Entity_getPropTemplates>(handle, QOR_HERE, {templates, count}, error, pg_name,
                                         pg_type, locale);
}
