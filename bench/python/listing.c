/* The C side of the Python benchmark: list every instance of a daemon and
 * read its state, the two ways a script does it.
 *   master:   one read of the master object's "instances" (FMRI, state, time)
 *   handles:  list the instances' names, then look up each one and read its
 *             extended state
 * Prints the best of ROUNDS runs of each, in milliseconds, and the count.
 *   listing ADDRESS [ROUNDS] */
#define _POSIX_C_SOURCE 200809L
#include <qor_client.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <zavserver.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int master(zc_conn_t *conn) {
  zc_instance_t *handle = NULL;
  qor_StructInstance_t *instances = NULL;
  qor_QorError_t *error = NULL;
  int count = 0;
  if (qor_Master__zav_lookup(conn, B_FALSE, &handle, 0) != ZCE_OK) return -1;
  zc_err_t status = qor_Master_get_instances(handle, &instances, &count, &error);
  long online = 0;
  for (int k = 0; status == ZCE_OK && k < count; ++k)
    online += instances[k].ssi_state == SQORS_ONLINE;
  qor_StructInstance_array_free(instances, count);
  qor_QorError_free(error);
  zc_instance_rele(handle);
  return status == ZCE_OK && online >= 0 ? count : -1;
}

static int handles(zc_conn_t *conn) {
  evx_name_t **names = NULL;
  int count = 0, read = 0;
  if (qor_Instance__zav_list(conn, B_FALSE, NS_GLOB, &names, &count, 0) != ZCE_OK) return -1;
  for (int k = 0; k < count; ++k) {
    zc_instance_t *handle = NULL;
    const char *service = evx_name_get(names[k], "service");
    const char *instance = evx_name_get(names[k], "instance");
    if (qor_Instance__zav_lookup(conn, B_FALSE, &handle, 2, "service", service, "instance",
                                 instance) != ZCE_OK)
      continue;
    qor_ExtendedState_t *state = NULL;
    qor_QorError_t *error = NULL;
    if (qor_Instance_get_ex_state(handle, &state, &error) == ZCE_OK) ++read;
    qor_ExtendedState_free(state);
    qor_QorError_free(error);
    zc_instance_rele(handle);
  }
  zc_names_free(names, count);
  return read;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s ADDRESS [ROUNDS]\n", argv[0]);
    return 2;
  }
  int rounds = argc > 2 ? atoi(argv[2]) : 5;
  zc_conn_t *conn = NULL;
  if (zc_connect(argv[1], &conn) != ZCE_OK) {
    fprintf(stderr, "cannot connect to %s\n", argv[1]);
    return 1;
  }
  int (*ways[])(zc_conn_t *) = {master, handles};
  const char *names[] = {"master", "handles"};
  for (int w = 0; w < 2; ++w) {
    double best = 1e300;
    int count = 0;
    for (int r = 0; r < rounds; ++r) {
      double start = now_ms();
      count = ways[w](conn);
      double took = now_ms() - start;
      if (took < best) best = took;
    }
    printf("%s %.3f %d\n", names[w], best, count);
  }
  zc_close(conn);
  return 0;
}
