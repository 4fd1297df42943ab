/*
 * Looks up the master object and lists the instances of a small loopback
 * server, through the public C interface of libqor_client.
 */
#include <stdio.h>
#include <stdlib.h>

#include "qor_client.h"
#include "zavserver.h"

/* Starts an in-process server, publishes one Master and three Instance objects, then connects over
   loopback, looks up the master and lists the instance names whose service matches a glob. The
   same status variable serves each client step in turn, so the exit code follows the listing,
   while a failed lookup is just printed. Teardown releases the handle, then the connection, then
   the server, the reverse of their creation. */
static const char *const example_instances[][2] = {
    {"network/web", "default"},
    {"network/web", "staging"},
    {"system/cron", "default"},
};

/* Publishes an object named by the pair "type" = ifname and `pairs` more. */
static zs_object_t *publish(zs_server_t *server, const char *ifname, int npairs, const char **keys,
                            const char **values) {
  /* Slot 0 is taken by the type pair, which leaves room for two more, so npairs must not exceed 2;
     the Instance calls use both. */
  const char *all_keys[3] = {"type", NULL, NULL};
  const char *all_values[3] = {ifname, NULL, NULL};
  for (int i = 0; i < npairs; i++) {
    all_keys[i + 1] = keys[i];
    all_values[i + 1] = values[i];
  }
  evx_object_t *iface = zc_interface_find("org.zav.qor", ifname);
  evx_name_t *name = evx_name_create("org.zav.qor", npairs + 1, all_keys, all_values);
  if (iface == NULL || name == NULL) {
    evx_name_rele(name);
    return NULL;
  }
  zs_object_t *object = zs_publish(server, name, iface, NULL, NULL, NULL, NULL);
  /* The name is released whether or not publishing worked, so callers deal with the object alone. */
  evx_name_rele(name);
  return object;
}

int main(void) {
  zs_server_t *server = zs_server_create();
  if (server == NULL || publish(server, "Master", 0, NULL, NULL) == NULL) {
    fprintf(stderr, "cannot start the example server\n");
    return 1;
  }
  for (size_t i = 0; i < sizeof example_instances / sizeof example_instances[0]; i++) {
    const char *keys[2] = {"service", "instance"};
    const char *values[2] = {example_instances[i][0], example_instances[i][1]};
    publish(server, "Instance", 2, keys, values);
  }

  zc_conn_t *conn = NULL;
  zc_err_t status = zc_connect_loopback(server, &conn);
  if (status != ZCE_OK) {
    fprintf(stderr, "connect: %s\n", zc_strerror(status));
    return 1;
  }

  zc_instance_t *master = NULL;
  status = qor_Master__zav_lookup(conn, B_TRUE, &master, 0);
  printf("module version %d.%d, master lookup: %s\n", _zav_get_qor_major_version(),
         _zav_get_qor_minor_version(), zc_strerror(status));

  evx_name_t **names = NULL;
  int count = 0;
  /* The 1 counts the key and pattern pairs that follow. Of the three published instances, the two
     under network/web fit the glob and system/cron does not. */
  status =
      qor_Instance__zav_list(conn, B_FALSE, NS_GLOB, &names, &count, 1, "service", "network/*");
  if (status == ZCE_OK) {
    printf("%d instances of network/*:\n", count);
    for (int i = 0; i < count; i++) {
      char *text = evx_name_to_string(names[i]);
      printf("  %s\n", text != NULL ? text : "?");
      free(text);
    }
    zc_names_free(names, count);
  } else {
    fprintf(stderr, "list: %s\n", zc_strerror(status));
  }

  zc_instance_rele(master);
  zc_close(conn);
  zs_server_destroy(server);
  return status == ZCE_OK ? 0 : 1;
}
