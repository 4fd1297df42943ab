/* Calls as a C program makes them: an enumeration or boolean_t parameter may
 * hold any int, which C++ test code cannot pass without undefined behaviour. */
#include "c_callers.h"

zc_err_t c_list(c_list_f list, zc_conn_t *conn, int strict, int scheme, evx_name_t ***names,
                int *count, int npairs, const char *key, const char *value) {
  return list(conn, (boolean_t)strict, (evx_pattern_scheme_t)scheme, names, count, npairs, key,
              value);
}

zc_err_t c_lookup_master(zc_conn_t *conn, int strict, zc_instance_t **handle) {
  return qor_Master__zav_lookup(conn, (boolean_t)strict, handle, 0);
}

zc_err_t c_write_property(zc_instance_t *handle, int prop_type, qor_QorError_t **error) {
  static const char *values[] = {"v"};
  return qor_Entity_writeProperty(handle, "p", (qor_PropertyType_t)prop_type, values, 1, error);
}

zc_err_t c_maintain(zc_instance_t *handle, int immediate, int temporary, qor_QorError_t **error) {
  return qor_Instance_maintain(handle, (boolean_t)immediate, (boolean_t)temporary, error);
}

zc_err_t c_enable(zc_instance_t *handle, int temporary, qor_QorError_t **error) {
  return qor_Instance_enable(handle, (boolean_t)temporary, error);
}

zc_err_t c_disable(zc_instance_t *handle, int temporary, qor_QorError_t **error) {
  return qor_Instance_disable(handle, (boolean_t)temporary, error);
}
