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

/*
 * Who may find what: asked on the thread of the request, before a lookup
 * answers (with the name asked for, and the object or null when none has
 * it: ZCE_OK lets the lookup go on, any other status is its answer), for
 * every object a listing would name (null for a name listed on demand;
 * ZCE_OK names it, any other status leaves it out) and before a subscription is made (with the
 * event's name: ZCE_OK lets it go on, any other status is its answer). Attribute reads and method
 * calls are the handlers' to check. The check must not publish or withdraw objects. Set it before
 * serving; null checks nothing.
 */
typedef enum { ZS_ACCESS_LOOKUP, ZS_ACCESS_LIST, ZS_ACCESS_SUBSCRIBE } zs_access_t;
typedef zc_err_t (*zs_access_f)(void *context, zs_access_t kind, const evx_name_t *name,
                                zs_object_t *object, const char *event);
void zs_server_set_access(zs_server_t *server, zs_access_f check, void *context);

/*
 * Objects published on demand, for a server that holds more objects than it
 * publishes up front. `resolve` is asked, on the thread of a lookup and with
 * no lock of the server held, for a name no published object has: it
 * publishes the object behind the name with zs_publish and returns ZCE_OK,
 * returns ZCE_SERVER_NOTFOUND when nothing has that name, or another status.
 * The lookup then goes on as for any name, access check included; another
 * status is its answer where the check lets it go on. `names` is asked at
 * every listing: it calls `each` once for every name `resolve` answers for,
 * published yet or not (the name is borrowed for the call, listed at the
 * first version of `iface`), and returns ZCE_OK, or another status that is
 * the listing's answer; it stops when `each` returns non-zero. Objects
 * published from inside `resolve` are listed through `names` alone (from
 * the table where `names` is null), so that a listing names each object
 * once; the access check gets a null object for a name `names` gives. Set it
 * before serving; a null `resolve` resolves nothing on demand.
 */
typedef zc_err_t (*zs_resolve_f)(void *context, const evx_name_t *name);
typedef int (*zs_name_each_f)(void *sink, const evx_name_t *name, evx_object_t *iface);
typedef zc_err_t (*zs_names_f)(void *context, zs_name_each_f each, void *sink);
void zs_server_set_resolver(zs_server_t *server, zs_resolve_f resolve, zs_names_f names,
                            void *context);

/*
 * Who receives which event: `capture` runs on the thread of each subscribing
 * request (after the access check let it go on) and says who subscribes
 * (null refuses the subscription with ZCE_SERVER_NOMEM); `release` gets that
 * back when the subscription ends, however it ends. `filter` is asked on the
 * emitting thread before an event goes to a subscription, with its
 * subscriber and the payload: zero holds the event back from it. The filter
 * must not publish, withdraw, emit or subscribe. Set it before serving; a
 * null filter sends every event.
 */
typedef void *(*zs_subscriber_capture_f)(void *context);
typedef void (*zs_subscriber_release_f)(void *context, void *subscriber);
typedef int (*zs_event_filter_f)(void *context, void *subscriber, zs_object_t *object,
                                 const char *event, const evx_data_t *payload);
void zs_server_set_event_filter(zs_server_t *server, zs_subscriber_capture_f capture,
                                zs_subscriber_release_f release, zs_event_filter_f filter,
                                void *context);

evx_name_t *zs_object_name(zs_object_t *object);
evx_object_t *zs_object_interface(zs_object_t *object);
void *zs_object_context(zs_object_t *object);

/* Emits an event of the object to every subscribed connection, stamped with
 * the current time (CLOCK_REALTIME) or `time`. The payload is taken over on
 * every path. 0, or -1 for an unknown event, a payload of the wrong type or
 * exhaustion. */
int zs_emit(zs_object_t *object, const char *event, evx_data_t *payload);
int zs_emit_at(zs_object_t *object, const char *event, struct timespec time, evx_data_t *payload);

/*
 * An answer kept in wire form. Inside a get or invoke handler, on the thread
 * of the request, the handler may give its result as bytes instead of a
 * value: `count` pieces that together make one slot of `type` (see
 * evx_encode and evx_encode_array_start), which must be the member's result
 * type. The runtime copies them and does not decode them again; the handler
 * then returns ZCE_OK with *result left null. For answers built once and
 * served often. 0, or -1 (no request of this thread, an answer given
 * already, another type, bytes that start no slot, exhaustion).
 */
struct iovec;
int zs_answer_encoded(const evx_type_t *type, const struct iovec *pieces, int count);

/* Opens a loopback connection to a server in this process. */
zc_err_t zc_connect_loopback(zs_server_t *server, zc_conn_t **conn);

/* zc_connect, zc_connect_timeout and zc_address_check (connections to a
 * server in another process) are declared in zavclient.h. */

/*
 * The server end of such a connection, for the program that owns the socket
 * (it reads and writes the bytes and keeps its own accounts). A frame is a
 * u32 little-endian length of what follows, a u32 request id, an operation
 * byte and the body. A request is at most ZS_FRAME_MAX after the length; an
 * answer at most what the client accepts (zc_set_max_reply_size).
 */
#define ZS_FRAME_HEADER 9u
#define ZS_FRAME_MAX (64u << 20)
typedef struct zs_session zs_session_t;
struct iovec;
/* Queues `count` pieces that make whole frames, in order, for the peer;
 * `event` is non-zero for frames the server sends unasked (events and
 * revocations), zero for answers. 0, or -1 when the peer is being cut off.
 * Called on any thread, also from inside zs_emit. */
typedef int (*zs_send_f)(void *context, const struct iovec *pieces, int count, int event);
/* A subscription is about to be made (+1) or has ended (-1); non-zero for
 * +1 refuses it (ZCE_SERVER_NOMEM). May be null. */
typedef int (*zs_charge_f)(void *context, int delta);
zs_session_t *zs_session_create(zs_server_t *server, zs_send_f send, zs_charge_f charge,
                                void *context);
/* Size of the frame that starts at `bytes` (header included) once its header
 * is there, with its request id in *id (may be null): > 0; 0 while fewer
 * than ZS_FRAME_HEADER bytes are there; -1 for a length too short to be a
 * frame. A size over ZS_FRAME_MAX + 4 is returned as it is: the caller skips
 * that frame and refuses it. */
long long zs_frame_size(const uint8_t *bytes, size_t available, uint32_t *id);
/* Runs one whole frame and answers through `send`: 0, or -1 when the bytes
 * are no request (the peer is to be cut off). A known request with a
 * malformed body is answered with ZCE_SERVER_ILLEGAL. */
int zs_session_handle(zs_session_t *session, const uint8_t *frame, size_t size);
/* The frame that tells a client why the server will not serve its
 * connection, written to out[0, size): its length, 0 when it does not fit.
 * Sent as the last frame before the server closes the connection. */
size_t zs_refusal_frame(const char *reason, uint8_t *out, size_t size);
/* Answers request `id` with `status` without running it. */
void zs_session_refuse(zs_session_t *session, uint32_t id, zc_err_t status);
/* Ends the session's subscriptions; no send or charge call follows. */
void zs_session_destroy(zs_session_t *session);

#ifdef __cplusplus
}
#endif

#endif /* ZAVSERVER_H */
