/*
 * A program built against an installed tree. It checks the version entry
 * points (the library loaded and registered its interfaces with the
 * platform); with the stand-ins' loopback server (QOR_CONSUMER_LOOPBACK) it
 * also publishes a master object, looks it up through libqor_client and reads
 * its instance list (an empty array). Exits 0 when every step worked.
 */
#include <stdio.h>
#include <string.h>

#include "qor_client.h"

static int fail(const char *step, zc_err_t status) {
  fprintf(stderr, "consumer: %s: status %d\n", step, (int)status);
  return 1;
}

#ifdef QOR_CONSUMER_LOOPBACK
#include "zavserver.h"

static zc_err_t answer_get(void *context, zs_object_t *object, const char *attribute,
                           evx_data_t **result, evx_data_t **error) {
  (void)context;
  (void)error;
  evx_object_t *iface = zs_object_interface(object);
  for (int i = 0; i < iface->ao_nattributes; i++) {
    if (strcmp(iface->ao_attributes[i]->aa_name, attribute) == 0) {
      *result = evx_data_new_array(iface->ao_attributes[i]->aa_type, 0);
      return *result != NULL ? ZCE_OK : ZCE_SERVER_NOMEM;
    }
  }
  return ZCE_SERVER_NOTFOUND;
}

static int master_instances(void) {
  evx_object_t *iface = zc_interface_find("org.zav.qor", "Master");
  const char *key = "type";
  const char *value = "Master";
  evx_name_t *name = evx_name_create("org.zav.qor", 1, &key, &value);
  zs_server_t *server = zs_server_create();
  if (iface == NULL || name == NULL || server == NULL ||
      zs_publish(server, name, iface, NULL, answer_get, NULL, NULL) == NULL) {
    return fail("publish", ZCE_OK);
  }
  evx_name_rele(name);

  zc_conn_t *conn = NULL;
  zc_err_t status = zc_connect_loopback(server, &conn);
  if (status != ZCE_OK) {
    return fail("connect", status);
  }
  zc_instance_t *master = NULL;
  status = qor_Master__zav_lookup(conn, B_TRUE, &master, 0);
  if (status != ZCE_OK) {
    return fail("lookup", status);
  }
  qor_StructInstance_t *instances = NULL;
  int count = -1;
  qor_QorError_t *error = NULL;
  status = qor_Master_get_instances(master, &instances, &count, &error);
  if (status != ZCE_OK || instances == NULL || count != 0) {
    return fail("get_instances", status);
  }
  qor_StructInstance_array_free(instances, count);

  zc_instance_rele(master);
  zc_close(conn);
  zs_server_destroy(server);
  return 0;
}
#endif

int main(void) {
  if (_zav_get_qor_major_version() != 1 || _zav_get_qor_minor_version() != 0) {
    return fail("version", ZCE_OK);
  }
#ifdef QOR_CONSUMER_LOOPBACK
  if (master_instances() != 0) {
    return 1;
  }
#endif
  puts("consumer: ok");
  return 0;
}
