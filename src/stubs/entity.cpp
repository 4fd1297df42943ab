// The Entity methods, also invoked on Service and Instance handles: one
// zc_invoke each.
#include "common/export.h"
#include "stubs/engine.h"

using namespace qor::stubs;

QOR_EXPORT zc_err_t qor_Entity_delete(zc_instance_t *handle, qor_QorError_t **error) {
  return invoke(handle, "delete", no_precondition, NoResult{}, error);
}

QOR_EXPORT zc_err_t qor_Entity_deleteCust(zc_instance_t *handle, qor_QorError_t **error) {
  return invoke(handle, "deleteCust", no_precondition, NoResult{}, error);
}

QOR_EXPORT zc_err_t qor_Entity_createPG(zc_instance_t *handle, const char *pg_name,
                                        const char *pg_type, unsigned pg_flags,
                                        qor_QorError_t **error) {
  return invoke(
      handle, "createPG",
      QOR_REQUIRE(pg_name != nullptr && pg_type != nullptr, "arg0 != NULL && arg1 != NULL"),
      NoResult{}, error, Text{pg_name}, Text{pg_type}, Unsigned{pg_flags});
}

QOR_EXPORT zc_err_t qor_Entity_deletePG(zc_instance_t *handle, const char *pg_name,
                                        qor_QorError_t **error) {
  return invoke(handle, "deletePG", QOR_REQUIRE(pg_name != nullptr, "arg0 != NULL"), NoResult{},
                error, Text{pg_name});
}

QOR_EXPORT zc_err_t qor_Entity_readPGDecorations(zc_instance_t *handle, const char *pg_name,
                                                 qor_Decoration_t **decorations, int *count,
                                                 qor_QorError_t **error) {
  return invoke(handle, "readPGDecorations", QOR_REQUIRE(pg_name != nullptr, "arg0 != NULL"),
                RecordArrayResult<qor_Decoration_t>{decorations, count}, error, Text{pg_name});
}

QOR_EXPORT zc_err_t qor_Entity_deletePGCust(zc_instance_t *handle, const char *pg_name,
                                            qor_QorError_t **error) {
  return invoke(handle, "deletePGCust", QOR_REQUIRE(pg_name != nullptr, "arg0 != NULL"), NoResult{},
                error, Text{pg_name});
}

QOR_EXPORT zc_err_t qor_Entity_readProperties(zc_instance_t *handle, const char **pg_names,
                                              int pg_names_count, qor_Property_t **props,
                                              int *count, qor_QorError_t **error) {
  return invoke(handle, "readProperties", no_precondition,
                RecordArrayResult<qor_Property_t>{props, count}, error,
                OptionalTextVector{pg_names, pg_names_count});
}

QOR_EXPORT zc_err_t qor_Entity_writeProperties(zc_instance_t *handle, const qor_PropChange_t *props,
                                               int props_count, qor_QorError_t **error) {
  return invoke(handle, "writeProperties", QOR_REQUIRE(props != nullptr, "arg0 != NULL"),
                NoResult{}, error, PropChanges{props, props_count});
}

QOR_EXPORT zc_err_t qor_Entity_readProperty(zc_instance_t *handle, const char *prop_name,
                                            qor_Property_t **prop, qor_QorError_t **error) {
  return invoke(handle, "readProperty", QOR_REQUIRE(prop_name != nullptr, "arg0 != NULL"),
                RecordResult<qor_Property_t>{prop}, error, Text{prop_name});
}

QOR_EXPORT zc_err_t qor_Entity_writeProperty(zc_instance_t *handle, const char *prop_name,
                                             qor_PropertyType_t prop_type, const char **values,
                                             int values_count, qor_QorError_t **error) {
  return invoke(
      handle, "writeProperty",
      QOR_REQUIRE(prop_name != nullptr && values != nullptr, "arg0 != NULL && arg2 != NULL"),
      NoResult{}, error, Text{prop_name}, PropertyTypeArg{prop_type},
      TextVector{values, values_count});
}

QOR_EXPORT zc_err_t qor_Entity_deleteProperty(zc_instance_t *handle, const char *prop_name,
                                              qor_QorError_t **error) {
  return invoke(handle, "deleteProperty", QOR_REQUIRE(prop_name != nullptr, "arg0 != NULL"),
                NoResult{}, error, Text{prop_name});
}

QOR_EXPORT zc_err_t qor_Entity_readPropertyDecorations(zc_instance_t *handle, const char *prop_name,
                                                       qor_Decoration_t **decorations, int *count,
                                                       qor_QorError_t **error) {
  return invoke(handle, "readPropertyDecorations",
                QOR_REQUIRE(prop_name != nullptr, "arg0 != NULL"),
                RecordArrayResult<qor_Decoration_t>{decorations, count}, error, Text{prop_name});
}

QOR_EXPORT zc_err_t qor_Entity_deletePropertyCust(zc_instance_t *handle, const char *prop_name,
                                                  qor_QorError_t **error) {
  return invoke(handle, "deletePropertyCust", QOR_REQUIRE(prop_name != nullptr, "arg0 != NULL"),
                NoResult{}, error, Text{prop_name});
}

QOR_EXPORT zc_err_t qor_Entity_getCommonName(zc_instance_t *handle, const char *locale, char **name,
                                             qor_QorError_t **error) {
  return invoke(handle, "getCommonName", QOR_REQUIRE(locale != nullptr, "arg0 != NULL"),
                TextResult{name, true}, error, Text{locale});
}

QOR_EXPORT zc_err_t qor_Entity_getDescription(zc_instance_t *handle, const char *locale,
                                              char **description, qor_QorError_t **error) {
  return invoke(handle, "getDescription", QOR_REQUIRE(locale != nullptr, "arg0 != NULL"),
                TextResult{description, true}, error, Text{locale});
}

QOR_EXPORT zc_err_t qor_Entity_getPGTemplates(zc_instance_t *handle, const char *locale,
                                              qor_PGTemplate_t **templates, int *count,
                                              qor_QorError_t **error) {
  return invoke(handle, "getPGTemplates", QOR_REQUIRE(locale != nullptr, "arg0 != NULL"),
                RecordArrayResult<qor_PGTemplate_t>{templates, count}, error, Text{locale});
}

QOR_EXPORT zc_err_t qor_Entity_getPropTemplates(zc_instance_t *handle, const char *pg_name,
                                                const char *pg_type, const char *locale,
                                                qor_PropTemplate_t **templates, int *count,
                                                qor_QorError_t **error) {
  return invoke(handle, "getPropTemplates",
                QOR_REQUIRE(pg_name != nullptr && pg_type != nullptr && locale != nullptr,
                            "arg0 != NULL && arg1 != NULL && arg2 != NULL"),
                RecordArrayResult<qor_PropTemplate_t>{templates, count}, error, Text{pg_name},
                Text{pg_type}, Text{locale});
}
