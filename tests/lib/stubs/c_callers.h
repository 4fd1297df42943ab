/* Stub calls made from C, with any int in enumeration and boolean_t
 * parameters (see c_callers.c). */
#ifndef STUB_TEST_C_CALLERS_H
#define STUB_TEST_C_CALLERS_H

#include "qor_client.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef zc_err_t (*c_list_f)(zc_conn_t *, boolean_t, evx_pattern_scheme_t, evx_name_t ***, int *,
                             int, ...);
/* Calls `list` with one key/value pair, read only when npairs is 1. */
zc_err_t c_list(c_list_f list, zc_conn_t *conn, int strict, int scheme, evx_name_t ***names,
                int *count, int npairs, const char *key, const char *value);
zc_err_t c_lookup_master(zc_conn_t *conn, int strict, zc_instance_t **handle);
zc_err_t c_write_property(zc_instance_t *handle, int prop_type, qor_QorError_t **error);
zc_err_t c_maintain(zc_instance_t *handle, int immediate, int temporary, qor_QorError_t **error);
zc_err_t c_enable(zc_instance_t *handle, int temporary, qor_QorError_t **error);
zc_err_t c_disable(zc_instance_t *handle, int temporary, qor_QorError_t **error);

#ifdef __cplusplus
}
#endif

#endif
