/*
 * libzavclient.so.1 -- the client runtime: interface registry, connections,
 * remote-object handles, attribute reads, method calls, event delivery and
 * the conversions between plain values and data values.
 *
 * The first section is the contract client modules are written against; the
 * second is what this implementation adds (opening and closing connections,
 * releasing handles and listed names, registry queries, status texts).
 */
#ifndef ZAVCLIENT_H
#define ZAVCLIENT_H

#include <stddef.h>
#include <time.h>

#include "evx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------- */
/* Contract                                                               */
/* ---------------------------------------------------------------------- */

typedef enum {
  ZCE_OK = 0,
  ZCE_SERVER_OBJECT = 1,
  ZCE_SERVER_NOMEM = 2,
  ZCE_SERVER_NOTFOUND = 3,
  ZCE_SERVER_PRIV = 4,
  ZCE_SERVER_SYSTEM = 5,
  ZCE_SERVER_EXISTS = 6,
  ZCE_SERVER_MISMATCH = 7,
  ZCE_SERVER_ILLEGAL = 8,
  ZCE_CLIENT_NOMEM = 1024,
  ZCE_CLIENT_NOTFOUND = 1025,
  ZCE_CLIENT_SYSTEM = 1026,
  ZCE_CLIENT_MISMATCH = 1027,
  ZCE_CLIENT_CONNERR = 1028
} zc_err_t;

typedef struct zc_conn zc_conn_t;
typedef struct zc_instance zc_instance_t;

typedef struct zc_opaque {
  void *zco_data;
  size_t zco_size;
} zc_opaque_t;

/* Event handler: object handle, event time, payload (the handler's to
 * release with evx_data_free), the subscription's argument. */
typedef void (*zc_event_callback_f)(zc_instance_t *handle, struct timespec time,
                                    evx_data_t *payload, void *arg);

/* Makes the interface known to the runtime (and to servers in this process).
 * Registering the same descriptor twice is harmless. 0 or a status. */
int zc_interface_register(evx_object_t *iface);

/* Looks up the one object called `name` that has interface `iface`. With
 * `strict` the object's interface version must equal the descriptor's first
 * version pair; otherwise only the major numbers must agree. The name stays
 * the caller's on every path (beyond the contract, which says so for ZCE_OK:
 * libqor_client relies on it, see README.md beside this header). */
zc_err_t zc_lookup(zc_conn_t *conn, evx_name_t *name, evx_object_t *iface, boolean_t strict,
                   zc_instance_t **handle);
/* Names of the objects matching `pattern` whose interface major number is
 * version->av_major and, unless av_minor is -1, whose minor number equals
 * av_minor. Takes the pattern over on every path (left open by the contract;
 * libqor_client relies on it); the version is not kept. The names are
 * released with zc_names_free (an addition of this implementation). */
zc_err_t zc_list(zc_conn_t *conn, evx_name_t *pattern, evx_version_t *version, evx_name_t ***names,
                 int *count);

/* Invokes a method found by name in the handle's interface (inherited ones
 * included). `result` may be null only for a method without result. On
 * ZCE_OK *result holds a new value (null only for an absent nullable
 * result); on ZCE_SERVER_OBJECT *error holds a new error value; otherwise
 * neither slot is written. The arguments stay the caller's. An unknown
 * method is ZCE_CLIENT_NOTFOUND; a wrong argument count, a missing
 * non-nullable argument or a value of the wrong type is ZCE_CLIENT_MISMATCH. */
zc_err_t zc_invoke(zc_instance_t *handle, const char *method, evx_data_t **result,
                   evx_data_t **error, int argc, evx_data_t **argv);
/* Reads an attribute; as zc_invoke. `error` may be null for an attribute
 * without a read-error type. */
zc_err_t zc_get(zc_instance_t *handle, const char *attribute, evx_data_t **result,
                evx_data_t **error);

/* Subscribes `handler` with `arg` to an event of the handle's object. Events
 * are delivered on the connection's own delivery thread (alternative flavour:
 * every handler call on a thread of its own). After a failed subscription the
 * runtime keeps no reference to `arg` (left open by the contract;
 * libqor_client relies on it). A second subscription to the same event on the
 * same handle is ZCE_SERVER_EXISTS; an unknown event is ZCE_CLIENT_NOTFOUND.
 * `reserved` must be null (alternative flavour: ignored). */
zc_err_t zc_subscribe(zc_instance_t *handle, const char *event, zc_event_callback_f handler,
                      void *arg, void *reserved);
/* Ends the subscription and hands its argument back in *arg (null when there
 * was none). Once it returns ZCE_OK no handler call for that subscription
 * follows or still runs on another thread; called from inside that very
 * handler, it returns at once and no further call follows. */
zc_err_t zc_unsubscribe(zc_instance_t *handle, const char *event, void **arg, void *reserved);

/* Conversions: 0 on success, non-zero on failure (nothing handed out). */
int string_to_evx(const char *text, evx_data_t **out);
int boolean_to_evx(boolean_t value, evx_data_t **out);
int integer_to_evx(int value, evx_data_t **out);
int uinteger_to_evx(unsigned value, evx_data_t **out);
int ulong_to_evx(unsigned long long value, evx_data_t **out);
int time_to_evx(struct timespec value, evx_data_t **out);
int name_to_evx(evx_name_t *name, evx_data_t **out);
int opaque_to_evx(zc_opaque_t *opaque, evx_data_t **out);
int string_array_to_evx_array(const char **strings, int count, evx_data_t **out);

/* Fresh heap copy, released with free(). */
int evx_to_string(evx_data_t *value, char **out);
int evx_to_boolean(evx_data_t *value, boolean_t *out);
int evx_to_integer(evx_data_t *value, int *out);
int evx_to_uinteger(evx_data_t *value, unsigned *out);
int evx_to_ulong(evx_data_t *value, unsigned long long *out);
int evx_to_time(evx_data_t *value, struct timespec *out);
/* A reference of its own, released with evx_name_rele. */
int evx_to_name(evx_data_t *value, evx_name_t **out);
/* Fresh bytes into the caller's holder; the holder is released with
 * opaque_free, which also frees the bytes. */
int evx_to_opaque(evx_data_t *value, zc_opaque_t *out);
/* Fills the caller's zero-filled vector of element-count slots with fresh
 * copies; after a failure the vector stays the caller's, each slot null or a
 * heap string. */
int evx_array_to_string_array(evx_data_t *array, char **strings);

/* Releases the non-null slots and the vector; accepts null. */
void string_array_free(char **strings, int count);
/* Releases the holder and its bytes; accepts null. */
void opaque_free(zc_opaque_t *opaque);

/* ---------------------------------------------------------------------- */
/* Additions of this implementation                                       */
/* ---------------------------------------------------------------------- */

/*
 * Connections to a server in another process, by address:
 *   unix:PATH                          a daemon's Unix-domain stream socket
 *   ssh://[USER@]HOST[:PORT][/SOCKET]  the system's ssh client (or the command
 *                                      line in QOR_SSH) running
 *                                      `qord --stdio [SOCKET]` on HOST
 * A malformed address is ZCE_CLIENT_MISMATCH (zc_address_check says why); a
 * server that cannot be reached is ZCE_CLIENT_CONNERR with errno set. Every
 * call fails with ZCE_CLIENT_CONNERR once the connection is lost, and a call
 * without answer within the timeout (milliseconds, 0 for 30 s) fails the
 * same way.
 */
zc_err_t zc_connect(const char *address, zc_conn_t **conn);
zc_err_t zc_connect_timeout(const char *address, int timeout_ms, zc_conn_t **conn);
/* After a call failed with ZCE_CLIENT_CONNERR: 1 when the connection to the
 * server is lost (every later call fails too), 0 when that call only went
 * without answer within the timeout (the connection goes on). */
int zc_conn_lost(zc_conn_t *conn);
/* 1 when the server refused the connection (over one of its limits), with
 * its reason in why[0, size); 0 otherwise. */
int zc_conn_refused(zc_conn_t *conn, char *why, size_t size);
/* 0 for a well-formed address, else -1 with the reason in why[0, size). */
int zc_address_check(const char *address, char *why, size_t size);

/* Closes a connection: its subscriptions end (their arguments are dropped,
 * so unsubscribe first to get them back), its delivery thread stops. Handles
 * of the connection must be released before or after, but not used again. */
void zc_close(zc_conn_t *conn);
/* Releases a handle from zc_lookup; accepts null. */
void zc_instance_rele(zc_instance_t *handle);
/* Releases the names and the vector from zc_list; accepts null. */
void zc_names_free(evx_name_t **names, int count);

/* The object name of a handle (borrowed), its connection and its interface. */
evx_name_t *zc_instance_name(zc_instance_t *handle);
zc_conn_t *zc_instance_conn(zc_instance_t *handle);
evx_object_t *zc_instance_interface(zc_instance_t *handle);

/* Registered interface descriptor by domain and name, or null. */
evx_object_t *zc_interface_find(const char *domain, const char *ifname);
/* Type descriptor by wire name, reachable from the interfaces registered for
 * `domain` (attribute, result, argument, error, event and field types), or null. */
evx_type_t *zc_type_find(const char *domain, const char *type_name);

/* The largest reply, in bytes, that one call accepts (attribute read,
 * method call, listing). A call whose reply is larger fails with
 * ZCE_CLIENT_NOMEM before anything is decoded from it: no value, name or
 * result is allocated for it. The default is 256 MiB, or the environment's
 * ZC_MAX_REPLY_SIZE (bytes, or with a K, M or G suffix for KiB, MiB, GiB),
 * read at the first call; a value that is not a size is ignored. 0 means no
 * limit. zc_set_max_reply_size applies to the calls that start after it and
 * returns the limit it replaces. */
size_t zc_set_max_reply_size(size_t bytes);
size_t zc_max_reply_size(void);

/* A short English text for a status ("no such object", ...). */
const char *zc_strerror(zc_err_t status);

#ifdef __cplusplus
}
#endif

#endif /* ZAVCLIENT_H */
