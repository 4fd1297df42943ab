/*
 * Server side of libzavclient.so.1: a server publishes objects (a name, an
 * interface descriptor and handlers for attribute reads and method calls)
 * and emits their events. Clients reach it through a connection; the
 * loopback transport hosts the server in the same process and passes every
 * value across as encoded bytes, in both directions.
 */
#ifndef ZAVSERVER_H
#define ZAVSERVER_H

#include "evx.h"
#include "zavclient.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zs_server zs_server_t;
typedef struct zs_object zs_object_t;

/*
 * Handlers run on the calling client's thread; the runtime does not
 * serialise them, so a server that shares state between requests locks it
 * itself. Arguments are borrowed for
 * the duration of the call (argv[k] null: no value). A handler returns
 * ZCE_OK with a new value in *result (null only where the member allows an
 * absent result), ZCE_SERVER_OBJECT with a new error value in *error (a
 * structure of the member's error type), or another status with neither.
 * The runtime takes over whatever the handler stored.
 */
typedef zc_err_t (*zs_get_f)(void *context, zs_object_t *object, const char *attribute,
                             evx_data_t **result, evx_data_t **error);
typedef zc_err_t (*zs_invoke_f)(void *context, zs_object_t *object, const char *method, int argc,
                                evx_data_t **argv, evx_data_t **result, evx_data_t **error);

zs_server_t *zs_server_create(void);
/* Withdraws every object. Connections to the server must be closed first. */
void zs_server_destroy(zs_server_t *server);

/* Publishes an object under `name` (the server takes its own reference) with
 * interface `iface`, at `version` (null: the descriptor's first pair).
 * Null when a published object has that name already, or on exhaustion. */
zs_object_t *zs_publish(zs_server_t *server, evx_name_t *name, evx_object_t *iface,
                        const evx_version_t *version, zs_get_f get, zs_invoke_f invoke,
                        void *context);
/* Withdraws the object: later calls on handles to it get ZCE_SERVER_NOTFOUND
 * and its subscriptions receive nothing more. Accepts null. */
void zs_withdraw(zs_object_t *object);

evx_name_t *zs_object_name(zs_object_t *object);
evx_object_t *zs_object_interface(zs_object_t *object);
void *zs_object_context(zs_object_t *object);

/* Emits an event of the object to every subscribed connection, stamped with
 * the current time (CLOCK_REALTIME) or `time`. The payload is taken over on
 * every path. 0, or -1 for an unknown event, a payload of the wrong type or
 * exhaustion. */
int zs_emit(zs_object_t *object, const char *event, evx_data_t *payload);
int zs_emit_at(zs_object_t *object, const char *event, struct timespec time, evx_data_t *payload);

/* Opens a loopback connection to a server in this process. */
zc_err_t zc_connect_loopback(zs_server_t *server, zc_conn_t **conn);

#ifdef __cplusplus
}
#endif

#endif /* ZAVSERVER_H */
