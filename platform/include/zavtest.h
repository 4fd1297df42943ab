/*
 * Observation of libzavclient.so.1 for tests: an observer sees every
 * runtime call exactly as the caller made it (slots, counts, vectors) before
 * the runtime acts on it, and may answer the call itself.
 */
#ifndef ZAVTEST_H
#define ZAVTEST_H

#include "evx.h"
#include "zavclient.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  ZC_CALL_REGISTER = 0,
  ZC_CALL_LOOKUP = 1,
  ZC_CALL_LIST = 2,
  ZC_CALL_GET = 3,
  ZC_CALL_INVOKE = 4,
  ZC_CALL_SUBSCRIBE = 5,
  ZC_CALL_UNSUBSCRIBE = 6
} zc_call_kind_t;

/* One runtime call with its parameters as passed; members a kind does not
 * have are zero. */
typedef struct zc_call {
  zc_call_kind_t zcc_kind;
  zc_conn_t *zcc_conn;       /* lookup, list */
  zc_instance_t *zcc_handle; /* get, invoke, subscribe, unsubscribe */
  const char *zcc_member;    /* attribute, method or event name */
  evx_data_t **zcc_result;   /* result slot address, may be null */
  evx_data_t **zcc_error;    /* error slot address, may be null */
  int zcc_argc;
  evx_data_t **zcc_argv;
  evx_name_t *zcc_name;            /* lookup name, list pattern */
  evx_object_t *zcc_interface;     /* register, lookup */
  boolean_t zcc_strict;            /* lookup */
  evx_version_t *zcc_version;      /* list */
  evx_name_t ***zcc_names;         /* list */
  int *zcc_count;                  /* list */
  zc_instance_t **zcc_handle_out;  /* lookup */
  zc_event_callback_f zcc_handler; /* subscribe */
  void *zcc_arg;                   /* subscribe */
  void **zcc_arg_out;              /* unsubscribe */
  void *zcc_reserved;              /* subscribe, unsubscribe */
} zc_call_t;

/* Returned by an observer that lets the runtime go on with the call. */
#define ZC_OBSERVE_PASS (-1)

/*
 * Called at the entry of every runtime call of the contract, on the calling
 * thread. Returning ZC_OBSERVE_PASS lets the call go on; any other value is
 * returned as the call's status at once, after the observer has written the
 * slots it wants to (the caller takes those values over). The runtime still
 * keeps its promises on that path: a list pattern is released, and a
 * subscription answered by the observer leaves no reference behind.
 */
typedef int (*zc_observer_f)(const zc_call_t *call, void *context);
void zc_set_observer(zc_observer_f observer, void *context);

/* Every zc_interface_register call since the runtime was loaded, in order
 * (registrations at load happen before an observer can be set). Returns the
 * number of calls and fills at most `max` entries of `ifaces`. */
int zc_test_registrations(evx_object_t **ifaces, int max);

/* The build flavour of this implementation: "default" or "alt" (the other
 * choice wherever the contract leaves one: every handler call on a thread of
 * its own, the trailing parameter of subscription ignored, an empty listing
 * as a vector of no names instead of null). */
const char *zc_test_flavour(void);

/* Calls on the connection registered and waiting for their answer now: 0
 * once every call has returned, whether answered, failed or timed out. */
int zc_test_calls_waiting(zc_conn_t *conn);

#ifdef __cplusplus
}
#endif

#endif /* ZAVTEST_H */
