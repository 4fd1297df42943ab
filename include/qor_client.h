/**
 * @file qor_client.h
 * @brief libqor_client.so.1 -- typed client access to the service-management
 * module "qor": services, instances, their properties and state, and the
 * master object's events.
 *
 * The header needs C11 (or C++).
 *
 * Build with `pkg-config --cflags --libs qor_client`, or in CMake with
 * `find_package(qor_client)` and the target `qor_client::qor_client`.
 * qor_client.hpp adds an optional header-only C++ layer.
 *
 * Conventions shared by every function below:
 *  - Every stub returns a zc_err_t. ZCE_OK is success. ZCE_SERVER_OBJECT
 *    means the server answered with an error object, which the stub has
 *    stored in the error out as a fresh qor_QorError_t (release it with
 *    qor_QorError_free). ZCE_CLIENT_NOMEM is returned for every local
 *    failure (memory exhausted, a value that cannot be converted, an
 *    enumeration constant outside its table); listing with an unknown
 *    pattern scheme returns ZCE_CLIENT_MISMATCH. Every other status is the
 *    client runtime's, passed through unchanged.
 *  - At entry a stub sets its result pointers and its error out to null.
 *    Counts and scalar outs (boolean_t, qor_QORState_t) are written only on
 *    success. The error out holds a record only after ZCE_SERVER_OBJECT.
 *  - Everything handed out belongs to the caller and shares nothing with the
 *    library: strings are released with free(), records with
 *    `qor_<Type>_free()`, record arrays with `qor_<Type>_array_free()` and
 *    their count, string vectors with string_array_free() and their count. Every
 *    release function accepts null. An empty array result is a non-null
 *    block with count 0, released like any other.
 *  - Arguments are never taken over or modified. Required pointer arguments
 *    are checked by assertions that are on in every build.
 *  - Inherited members are offered once, under Entity: call qor_Entity_*
 *    with the handle of a service or an instance.
 *  - The library keeps no state and takes no locks; stubs may run on several
 *    threads at once. Event callbacks run on the client runtime's delivery
 *    thread.
 *
 * @section qor_status Status codes
 *
 * | Status              | Value | Returned when |
 * |---------------------|------:|---------------|
 * | ZCE_OK              |     0 | Success: the outs hold the result. |
 * | ZCE_SERVER_OBJECT   |     1 | The server answered with an error object, now in the error out as
 * a qor_QorError_t (release it with qor_QorError_free()). | | ZCE_SERVER_NOMEM    |     2 | The
 * server ran out of memory. | | ZCE_SERVER_NOTFOUND |     3 | No such object (lookup), or the
 * object has been withdrawn. | | ZCE_SERVER_PRIV     |     4 | The server denied the operation. |
 * | ZCE_SERVER_SYSTEM   |     5 | The server failed for a reason of its own. |
 * | ZCE_SERVER_EXISTS   |     6 | Already there, e.g. a second subscription to one event on one
 * handle. | | ZCE_SERVER_MISMATCH |     7 | The server could not accept the request's values. | |
 * ZCE_SERVER_ILLEGAL  |     8 | The request is not allowed, e.g. in the object's present state. |
 * | ZCE_CLIENT_NOMEM    |  1024 | A local failure of the library: memory exhausted, a value that
 * cannot be converted, an enumeration constant outside its table, a negative pair count. | |
 * ZCE_CLIENT_NOTFOUND |  1025 | The runtime does not know the member on the handle's interface. |
 * | ZCE_CLIENT_SYSTEM   |  1026 | The runtime failed, e.g. on an answer it could not decode. |
 * | ZCE_CLIENT_MISMATCH |  1027 | An unknown pattern scheme (listing), an interface version that
 * does not fit (lookup), or a call the runtime refused as malformed. | | ZCE_CLIENT_CONNERR  | 1028
 * | The connection is closed or broken. |
 *
 * The library itself produces only ZCE_OK, ZCE_SERVER_OBJECT (with its
 * record), ZCE_CLIENT_NOMEM and, for listing, ZCE_CLIENT_MISMATCH; every
 * other status comes from the client runtime unchanged, and which of them a
 * call meets depends on the runtime and the server.
 */
#ifndef QOR_CLIENT_H
#define QOR_CLIENT_H

#include <time.h>

#include "evx.h"
#include "zavclient.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------- */
/* Enumerations                                                           */
/* ---------------------------------------------------------------------- */

/** How the targets of a dependency must be satisfied. */
typedef enum qor_DepGrouping {
  SDG_REQUIRE_ALL = 0,
  SDG_REQUIRE_ANY = 1,
  SDG_EXCLUDE_ALL = 2,
  SDG_OPTIONAL_ALL = 3
} qor_DepGrouping_t;

/** On which events of a dependency the dependent entity restarts. */
typedef enum qor_DepRestart {
  SDR_ERROR = 0,
  SDR_RESTART = 1,
  SDR_REFRESH = 2,
  SDR_NONE = 3
} qor_DepRestart_t;

/** Type of a property's values (the values always travel as text). */
typedef enum qor_PropertyType {
  SPT_UNKNOWN = 0,
  SPT_BOOLEAN = 1,
  SPT_COUNT = 2,
  SPT_INTEGER = 3,
  SPT_TIME = 4,
  SPT_ASTRING = 5,
  SPT_OPAQUE = 6,
  SPT_USTRING = 100,
  SPT_URI = 200,
  SPT_FMRI = 201,
  SPT_HOST = 300,
  SPT_HOSTNAME = 301,
  SPT_NET_ADDRESS_V4 = 302,
  SPT_NET_ADDRESS_V6 = 303,
  SPT_NET_ADDRESS = 304
} qor_PropertyType_t;

/** Who may see and change a property described by a template. */
typedef enum qor_PropertyVisibility {
  SPV_HIDDEN = 0,
  SPV_READONLY = 1,
  SPV_READWRITE = 2
} qor_PropertyVisibility_t;

/** What went wrong, in the server's error object. */
typedef enum qor_ErrorCode {
  SEC_INTERNAL = 0,
  SEC_DENIED = 1,
  SEC_READONLY = 2,
  SEC_NOTFOUND = 3,
  SEC_EXISTS = 4,
  SEC_BADVALUE = 5,
  SEC_BADSTATE = 6,
  SEC_INVALID = 7
} qor_ErrorCode_t;

/** What the server's error object refers to. */
typedef enum qor_ErrorTarget {
  SET_NONE = 0,
  SET_SNAPSHOT = 1,
  SET_PROPERTYGROUP = 2,
  SET_PROPERTY = 3,
  SET_VALUE = 4
} qor_ErrorTarget_t;

/** State of an instance. */
typedef enum qor_QORState {
  SQORS_NONE = 0,
  SQORS_UNINIT = 1,
  SQORS_MAINT = 2,
  SQORS_OFFLINE = 3,
  SQORS_DISABLED = 4,
  SQORS_ONLINE = 5,
  SQORS_DEGRADED = 6,
  SQORS_LEGACY = 7
} qor_QORState_t;

/* ---------------------------------------------------------------------- */
/* Records: members in wire-field order. A char ** with its _count member  */
/* is a string vector; a null vector of a nullable field means no value.   */
/* A record from the library is released with qor_<Type>_free(), a block   */
/* of them with qor_<Type>_array_free(); both release every member.        */
/* ---------------------------------------------------------------------- */

/** A dependency of an entity. */
typedef struct qor_Dependency {
  char *sd_name;
  char **sd_target;
  int sd_target_count;
  qor_DepGrouping_t sd_grouping;
  qor_DepRestart_t sd_restartOn;
} qor_Dependency_t;

/** A property with its values as text. */
typedef struct qor_Property {
  char *sp_name;
  qor_PropertyType_t sp_type;
  char **sp_values;
  int sp_values_count;
} qor_Property_t;

/** A manual page; sm_path may be null. */
typedef struct qor_Manpage {
  char *sm_title;
  char *sm_section;
  char *sm_path;
} qor_Manpage_t;

/** A documentation link. */
typedef struct qor_Doclink {
  char *sd_name;
  char *sd_uri;
} qor_Doclink_t;

/** A property group. */
typedef struct qor_PropertyGroup {
  char *spg_name;
  char *spg_type;
  unsigned spg_flags;
} qor_PropertyGroup_t;

/** A property-group template; the localized name and description may be null. */
typedef struct qor_PGTemplate {
  char *spgt_pgname;
  char *spgt_pgtype;
  boolean_t spgt_required;
  char *spgt_name;
  char *spgt_description;
} qor_PGTemplate_t;

/** A property template; name, description, units and separators may be null. */
typedef struct qor_PropTemplate {
  char *spt_propname;
  qor_PropertyType_t spt_proptype;
  boolean_t spt_required;
  char *spt_name;
  char *spt_description;
  char *spt_units;
  qor_PropertyVisibility_t spt_visibility;
  unsigned long long spt_cardinality_min;
  unsigned long long spt_cardinality_max;
  char **spt_separators;
  int spt_separators_count;
} qor_PropTemplate_t;

/** One property to write with qor_Entity_writeProperties. */
typedef struct qor_PropChange {
  char *spc_name;
  qor_PropertyType_t spc_type;
  char **spc_values;
  int spc_values_count;
} qor_PropChange_t;

/** Where a setting comes from; bundle, type and values may be null. */
typedef struct qor_Decoration {
  char *sd_layer;
  char *sd_bundle;
  struct timespec sd_modtime;
  char *sd_type;
  char **sd_values;
  int sd_values_count;
} qor_Decoration_t;

/** The server's error object; aux and message may be null. */
typedef struct qor_QorError {
  qor_ErrorCode_t sqe_error;
  qor_ErrorTarget_t sqe_target;
  char *sqe_aux;
  char *sqe_message;
} qor_QorError_t;

/** Full state of an instance; the auxiliary state may be null. */
typedef struct qor_ExtendedState {
  qor_QORState_t ses_state;
  qor_QORState_t ses_nextState;
  char *ses_auxstate;
  struct timespec ses_stime;
  int ses_contractid;
  boolean_t ses_enabled_state;
  boolean_t ses_enabled_temp;
} qor_ExtendedState_t;

/** An instance's log: name, size, modification time and (the last) bytes. */
typedef struct qor_LogInfo {
  char *sli_name;
  int sli_size;
  struct timespec sli_MTime;
  zc_opaque_t *sli_contents;
} qor_LogInfo_t;

/** A service as listed by the master object. */
typedef struct qor_StructService {
  char *sss_fmri;
  evx_name_t *sss_objectName;
  char **sss_instances;
  int sss_instances_count;
} qor_StructService_t;

/** An instance as listed by the master object. */
typedef struct qor_StructInstance {
  char *ssi_fmri;
  evx_name_t *ssi_objectName;
  struct timespec ssi_stime;
  qor_QORState_t ssi_state;
} qor_StructInstance_t;

/** Payload of the "statechange" event. */
typedef struct qor_StateChange {
  evx_name_t *ssc_source;
  qor_QORState_t ssc_state;
  qor_QORState_t ssc_nextState;
  char *ssc_auxState;
  struct timespec ssc_stateTime;
  char *ssc_reason;
} qor_StateChange_t;

/** Payload of the "additions" event; at most one of instance and service. */
typedef struct qor_Addition {
  evx_name_t *sa_name;
  char *sa_frmi;
  qor_StructInstance_t *sa_instance;
  qor_StructService_t *sa_service;
} qor_Addition_t;

/** Payload of the "removals" event. */
typedef struct qor_Removal {
  char *sr_fmri;
} qor_Removal_t;

/* ---------------------------------------------------------------------- */
/* Event callbacks: the record is the callback's to release.              */
/* ---------------------------------------------------------------------- */

/** Receives a "statechange" event; the record is the callback's, released with
 * qor_StateChange_free(). */
typedef void (*qor_Master_statechange_cb_f)(zc_instance_t *handle, qor_StateChange_t *event,
                                            struct timespec time, void *arg);
/** Receives an "additions" event; the record is the callback's, released with qor_Addition_free().
 */
typedef void (*qor_Master_additions_cb_f)(zc_instance_t *handle, qor_Addition_t *event,
                                          struct timespec time, void *arg);
/** Receives a "removals" event; the record is the callback's, released with qor_Removal_free(). */
typedef void (*qor_Master_removals_cb_f)(zc_instance_t *handle, qor_Removal_t *event,
                                         struct timespec time, void *arg);

/* ---------------------------------------------------------------------- */
/* Version                                                                */
/* ---------------------------------------------------------------------- */

/**
 * Module version, major part: 1.
 */
int _zav_get_qor_major_version(void);

/**
 * Module version, minor part: 0.
 */
int _zav_get_qor_minor_version(void);

/* ---------------------------------------------------------------------- */
/* Lookup and listing. The variable part is `npairs` pairs of strings, key */
/* then value, after the stub's own "type" pair. Lookup stores a handle in */
/* *handle (release it with zc_instance_rele); listing stores the matching */
/* names (release with zc_names_free). Neither touches its outs itself.    */
/* A negative pair count returns ZCE_CLIENT_NOMEM.                         */
/* ---------------------------------------------------------------------- */

/**
 * Looks up the one Entity object whose name has the pair "type" = "Entity" and the given pairs.
 *
 * @param conn  An open connection.
 * @param strict  B_TRUE: the object's interface version must be exactly 1.0; B_FALSE: major
 *   version 1 suffices.
 * @param[out] handle  On ZCE_OK a new handle, released with zc_instance_rele(). Not written by the
 *   library itself: on failure it keeps what the runtime left.
 * @param npairs  Number of key/value pairs that follow, each two `const char *` (key, then value);
 *   strings only read.
 * @retval ZCE_OK  Success.
 * @retval ZCE_CLIENT_NOMEM  npairs is negative, or the name could not be made; the runtime was not
 *   called.
 * @retval ZCE_SERVER_NOTFOUND  No such object.
 * @retval ZCE_CLIENT_MISMATCH  The object's interface version does not fit.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity__zav_lookup(zc_conn_t *conn, boolean_t strict, zc_instance_t **handle,
                                int npairs, ...);

/**
 * Looks up the one Service object whose name has the pair "type" = "Service" and the given pairs.
 *
 * @param conn  An open connection.
 * @param strict  B_TRUE: the object's interface version must be exactly 1.0; B_FALSE: major
 *   version 1 suffices.
 * @param[out] handle  On ZCE_OK a new handle, released with zc_instance_rele(). Not written by the
 *   library itself: on failure it keeps what the runtime left.
 * @param npairs  Number of key/value pairs that follow, each two `const char *` (key, then value);
 *   strings only read.
 * @retval ZCE_OK  Success.
 * @retval ZCE_CLIENT_NOMEM  npairs is negative, or the name could not be made; the runtime was not
 *   called.
 * @retval ZCE_SERVER_NOTFOUND  No such object.
 * @retval ZCE_CLIENT_MISMATCH  The object's interface version does not fit.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Service__zav_lookup(zc_conn_t *conn, boolean_t strict, zc_instance_t **handle,
                                 int npairs, ...);

/**
 * Looks up the one Instance object whose name has the pair "type" = "Instance" and the given
 * pairs.
 *
 * @param conn  An open connection.
 * @param strict  B_TRUE: the object's interface version must be exactly 1.0; B_FALSE: major
 *   version 1 suffices.
 * @param[out] handle  On ZCE_OK a new handle, released with zc_instance_rele(). Not written by the
 *   library itself: on failure it keeps what the runtime left.
 * @param npairs  Number of key/value pairs that follow, each two `const char *` (key, then value);
 *   strings only read.
 * @retval ZCE_OK  Success.
 * @retval ZCE_CLIENT_NOMEM  npairs is negative, or the name could not be made; the runtime was not
 *   called.
 * @retval ZCE_SERVER_NOTFOUND  No such object.
 * @retval ZCE_CLIENT_MISMATCH  The object's interface version does not fit.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance__zav_lookup(zc_conn_t *conn, boolean_t strict, zc_instance_t **handle,
                                  int npairs, ...);

/**
 * Looks up the one Master object whose name has the pair "type" = "Master" and the given pairs.
 *
 * @param conn  An open connection.
 * @param strict  B_TRUE: the object's interface version must be exactly 1.0; B_FALSE: major
 *   version 1 suffices.
 * @param[out] handle  On ZCE_OK a new handle, released with zc_instance_rele(). Not written by the
 *   library itself: on failure it keeps what the runtime left.
 * @param npairs  Number of key/value pairs that follow, each two `const char *` (key, then value);
 *   strings only read.
 * @retval ZCE_OK  Success.
 * @retval ZCE_CLIENT_NOMEM  npairs is negative, or the name could not be made; the runtime was not
 *   called.
 * @retval ZCE_SERVER_NOTFOUND  No such object.
 * @retval ZCE_CLIENT_MISMATCH  The object's interface version does not fit.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Master__zav_lookup(zc_conn_t *conn, boolean_t strict, zc_instance_t **handle,
                                int npairs, ...);

/**
 * Lists the names of the Entity objects matching a pattern made of "type" = "Entity" and the given
 * pairs.
 *
 * @param conn  An open connection.
 * @param strict  B_TRUE: only objects at interface version 1.0; B_FALSE: any 1.x.
 * @param scheme  NS_GLOB or NS_REGEX: how the pair values match.
 * @param[out] names  On ZCE_OK a vector of *count new names, released with zc_names_free(*names,
 *   *count). Not written by the library itself.
 * @param[out] count  On ZCE_OK the number of names.
 * @param npairs  Number of key/value pairs that follow, each two `const char *`.
 * @retval ZCE_OK  Success (possibly no names).
 * @retval ZCE_CLIENT_MISMATCH  scheme is neither NS_GLOB nor NS_REGEX; nothing was created or
 *   called.
 * @retval ZCE_CLIENT_NOMEM  npairs is negative, or the pattern could not be made; the runtime was
 *   not called.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity__zav_list(zc_conn_t *conn, boolean_t strict, evx_pattern_scheme_t scheme,
                              evx_name_t ***names, int *count, int npairs, ...);

/**
 * Lists the names of the Service objects matching a pattern made of "type" = "Service" and the
 * given pairs.
 *
 * @param conn  An open connection.
 * @param strict  B_TRUE: only objects at interface version 1.0; B_FALSE: any 1.x.
 * @param scheme  NS_GLOB or NS_REGEX: how the pair values match.
 * @param[out] names  On ZCE_OK a vector of *count new names, released with zc_names_free(*names,
 *   *count). Not written by the library itself.
 * @param[out] count  On ZCE_OK the number of names.
 * @param npairs  Number of key/value pairs that follow, each two `const char *`.
 * @retval ZCE_OK  Success (possibly no names).
 * @retval ZCE_CLIENT_MISMATCH  scheme is neither NS_GLOB nor NS_REGEX; nothing was created or
 *   called.
 * @retval ZCE_CLIENT_NOMEM  npairs is negative, or the pattern could not be made; the runtime was
 *   not called.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Service__zav_list(zc_conn_t *conn, boolean_t strict, evx_pattern_scheme_t scheme,
                               evx_name_t ***names, int *count, int npairs, ...);

/**
 * Lists the names of the Instance objects matching a pattern made of "type" = "Instance" and the
 * given pairs.
 *
 * @param conn  An open connection.
 * @param strict  B_TRUE: only objects at interface version 1.0; B_FALSE: any 1.x.
 * @param scheme  NS_GLOB or NS_REGEX: how the pair values match.
 * @param[out] names  On ZCE_OK a vector of *count new names, released with zc_names_free(*names,
 *   *count). Not written by the library itself.
 * @param[out] count  On ZCE_OK the number of names.
 * @param npairs  Number of key/value pairs that follow, each two `const char *`.
 * @retval ZCE_OK  Success (possibly no names).
 * @retval ZCE_CLIENT_MISMATCH  scheme is neither NS_GLOB nor NS_REGEX; nothing was created or
 *   called.
 * @retval ZCE_CLIENT_NOMEM  npairs is negative, or the pattern could not be made; the runtime was
 *   not called.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance__zav_list(zc_conn_t *conn, boolean_t strict, evx_pattern_scheme_t scheme,
                                evx_name_t ***names, int *count, int npairs, ...);

/**
 * Lists the names of the Master objects matching a pattern made of "type" = "Master" and the given
 * pairs.
 *
 * @param conn  An open connection.
 * @param strict  B_TRUE: only objects at interface version 1.0; B_FALSE: any 1.x.
 * @param scheme  NS_GLOB or NS_REGEX: how the pair values match.
 * @param[out] names  On ZCE_OK a vector of *count new names, released with zc_names_free(*names,
 *   *count). Not written by the library itself.
 * @param[out] count  On ZCE_OK the number of names.
 * @param npairs  Number of key/value pairs that follow, each two `const char *`.
 * @retval ZCE_OK  Success (possibly no names).
 * @retval ZCE_CLIENT_MISMATCH  scheme is neither NS_GLOB nor NS_REGEX; nothing was created or
 *   called.
 * @retval ZCE_CLIENT_NOMEM  npairs is negative, or the pattern could not be made; the runtime was
 *   not called.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Master__zav_list(zc_conn_t *conn, boolean_t strict, evx_pattern_scheme_t scheme,
                              evx_name_t ***names, int *count, int npairs, ...);

/* ---------------------------------------------------------------------- */
/* Attribute readers                                                      */
/* ---------------------------------------------------------------------- */

/* Entity (also on Service and Instance handles). */

/**
 * Reads the entity's FMRI (attribute "fmri").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] fmri  Set to null at entry. On ZCE_OK a new string that the caller releases with
 *   free().
 * @note The attribute has no read-error type: this call never delivers an error record.
 * @retval ZCE_OK  Success.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_get_fmri(zc_instance_t *handle, char **fmri);

/**
 * Reads the name of the entity's scope (attribute "scope").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] scope  Set to null at entry. On ZCE_OK a new string that the caller releases with
 *   free().
 * @note The attribute has no read-error type: this call never delivers an error record.
 * @retval ZCE_OK  Success.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_get_scope(zc_instance_t *handle, char **scope);

/**
 * Reads the name of the entity's service (attribute "service").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] service  Set to null at entry. On ZCE_OK a new string that the caller releases with
 *   free().
 * @note The attribute has no read-error type: this call never delivers an error record.
 * @retval ZCE_OK  Success.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_get_service(zc_instance_t *handle, char **service);

/**
 * Reads the entity's dependencies (attribute "dependencies").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] deps  Set to null at entry. On ZCE_OK a block of *count records, non-null also for
 *   an empty array; the caller releases it with qor_Dependency_array_free(*deps, *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_get_dependencies(zc_instance_t *handle, qor_Dependency_t **deps, int *count,
                                     qor_QorError_t **error);

/**
 * Reads the entity's manual pages (attribute "manpages").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] manpages  Set to null at entry. On ZCE_OK a block of *count records, non-null also
 *   for an empty array; the caller releases it with qor_Manpage_array_free(*manpages, *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_get_manpages(zc_instance_t *handle, qor_Manpage_t **manpages, int *count,
                                 qor_QorError_t **error);

/**
 * Reads the entity's documentation links (attribute "doclinks").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] doclinks  Set to null at entry. On ZCE_OK a block of *count records, non-null also
 *   for an empty array; the caller releases it with qor_Doclink_array_free(*doclinks, *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_get_doclinks(zc_instance_t *handle, qor_Doclink_t **doclinks, int *count,
                                 qor_QorError_t **error);

/**
 * Reads the entity's property groups (attribute "pgs").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] pgs  Set to null at entry. On ZCE_OK a block of *count records, non-null also for an
 *   empty array; the caller releases it with qor_PropertyGroup_array_free(*pgs, *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_get_pgs(zc_instance_t *handle, qor_PropertyGroup_t **pgs, int *count,
                            qor_QorError_t **error);

/**
 * Reads where the entity's settings come from (attribute "decorations").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] decorations  Set to null at entry. On ZCE_OK a block of *count records, non-null
 *   also for an empty array; the caller releases it with qor_Decoration_array_free(*decorations,
 *   *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_get_decorations(zc_instance_t *handle, qor_Decoration_t **decorations,
                                    int *count, qor_QorError_t **error);

/* Service. */

/**
 * Reads the names of a service's instances (attribute "instances").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] instances  Set to null at entry. On ZCE_OK a vector of *count heap strings, non-null
 *   also when empty; the caller releases it with string_array_free(*instances, *count).
 * @param[out] count  Written only on ZCE_OK: the number of strings.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Service_get_instances(zc_instance_t *handle, char ***instances, int *count,
                                   qor_QorError_t **error);

/* Instance. */

/**
 * Reads the instance's own name (attribute "instance").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] instance  Set to null at entry. On ZCE_OK a new string that the caller releases with
 *   free().
 * @note The attribute has no read-error type: this call never delivers an error record.
 * @retval ZCE_OK  Success.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_get_instance(zc_instance_t *handle, char **instance);

/**
 * Reads the FMRI of the instance's restarter (attribute "restarter").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] restarter  Set to null at entry. On ZCE_OK a new string that the caller releases
 *   with free().
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_get_restarter(zc_instance_t *handle, char **restarter,
                                    qor_QorError_t **error);

/**
 * Reads whether the instance is enabled (attribute "enabled").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] enabled  Written only on ZCE_OK.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that is not a boolean;
 *   *enabled is unchanged.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_get_enabled(zc_instance_t *handle, boolean_t *enabled,
                                  qor_QorError_t **error);

/**
 * Reads the instance's state (attribute "state").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] state  Written only on ZCE_OK.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer outside the state table;
 *   *state is unchanged.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_get_state(zc_instance_t *handle, qor_QORState_t *state,
                                qor_QorError_t **error);

/**
 * Reads the instance's full state (attribute "ex_state").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] ex_state  Set to null at entry. On ZCE_OK a new record that the caller releases with
 *   qor_ExtendedState_free().
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_get_ex_state(zc_instance_t *handle, qor_ExtendedState_t **ex_state,
                                   qor_QorError_t **error);

/**
 * Reads the names of the instance's snapshots (attribute "snapshots").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] snapshots  Set to null at entry. On ZCE_OK a vector of *count heap strings, non-null
 *   also when empty; the caller releases it with string_array_free(*snapshots, *count).
 * @param[out] count  Written only on ZCE_OK: the number of strings.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_get_snapshots(zc_instance_t *handle, char ***snapshots, int *count,
                                    qor_QorError_t **error);

/* Master. */

/**
 * Lists every service (attribute "services" of the master object).
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] services  Set to null at entry. On ZCE_OK a block of *count records, non-null also
 *   for an empty array; the caller releases it with qor_StructService_array_free(*services,
 * *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Master_get_services(zc_instance_t *handle, qor_StructService_t **services, int *count,
                                 qor_QorError_t **error);

/**
 * Lists every instance (attribute "instances" of the master object).
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] instances  Set to null at entry. On ZCE_OK a block of *count records, non-null also
 *   for an empty array; the caller releases it with qor_StructInstance_array_free(*instances,
 *   *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or an answer that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Master_get_instances(zc_instance_t *handle, qor_StructInstance_t **instances,
                                  int *count, qor_QorError_t **error);

/* ---------------------------------------------------------------------- */
/* Entity operations (on Entity, Service and Instance handles)            */
/* ---------------------------------------------------------------------- */

/**
 * Deletes the entity (method "delete").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_delete(zc_instance_t *handle, qor_QorError_t **error);

/**
 * Removes the administrative customisations of the entity (method "deleteCust").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_deleteCust(zc_instance_t *handle, qor_QorError_t **error);

/**
 * Creates a property group (method "createPG").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param pg_name  Name of the group; not taken over.
 * @param pg_type  Type of the group; not taken over.
 * @param pg_flags  Flags of the group.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre pg_name and pg_type are not null (checked in every build: a violation reports "arg0 != NULL
 *   && arg1 != NULL" and aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_createPG(zc_instance_t *handle, const char *pg_name, const char *pg_type,
                             unsigned pg_flags, qor_QorError_t **error);

/**
 * Deletes a property group (method "deletePG").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param pg_name  Name of the group.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre pg_name is not null (checked in every build: a violation reports "arg0 != NULL" and
 *   aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_deletePG(zc_instance_t *handle, const char *pg_name, qor_QorError_t **error);

/**
 * Reads where a property group's settings come from (method "readPGDecorations").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param pg_name  Name of the group.
 * @param[out] decorations  Set to null at entry. On ZCE_OK a block of *count records, non-null
 *   also for an empty array; the caller releases it with qor_Decoration_array_free(*decorations,
 *   *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre pg_name is not null (checked in every build: a violation reports "arg0 != NULL" and
 *   aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_readPGDecorations(zc_instance_t *handle, const char *pg_name,
                                      qor_Decoration_t **decorations, int *count,
                                      qor_QorError_t **error);

/**
 * Removes the customisations of a property group (method "deletePGCust").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param pg_name  Name of the group.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre pg_name is not null (checked in every build: a violation reports "arg0 != NULL" and
 *   aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_deletePGCust(zc_instance_t *handle, const char *pg_name,
                                 qor_QorError_t **error);

/**
 * Reads the properties of some or all property groups (method "readProperties").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param pg_names  Names of the groups to read, or null for all groups (sent as no value).
 * @param pg_names_count  Number of names; ignored when pg_names is null. A non-null vector with
 *   count 0 sends an empty list.
 * @param[out] props  Set to null at entry. On ZCE_OK a block of *count records, non-null also for
 *   an empty array; the caller releases it with qor_Property_array_free(*props, *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_readProperties(zc_instance_t *handle, const char **pg_names, int pg_names_count,
                                   qor_Property_t **props, int *count, qor_QorError_t **error);

/**
 * Writes several properties in one call (method "writeProperties").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param props  The changes; only read. An empty list is a non-null pointer with count 0.
 * @param props_count  Number of changes.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre props is not null (checked in every build: a violation reports "arg0 != NULL" and aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted (e.g. a property type outside its table); the outs are null; nothing is sent when an
 *   argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_writeProperties(zc_instance_t *handle, const qor_PropChange_t *props,
                                    int props_count, qor_QorError_t **error);

/**
 * Reads one property (method "readProperty").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param prop_name  Name of the property, "group/property".
 * @param[out] prop  Set to null at entry. On ZCE_OK a new record that the caller releases with
 *   qor_Property_free().
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre prop_name is not null (checked in every build: a violation reports "arg0 != NULL" and
 *   aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_readProperty(zc_instance_t *handle, const char *prop_name,
                                 qor_Property_t **prop, qor_QorError_t **error);

/**
 * Writes one property (method "writeProperty").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param prop_name  Name of the property.
 * @param prop_type  Type of the values.
 * @param values  The values as text; only read.
 * @param values_count  Number of values; 0 with a non-null vector sends an empty list.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre prop_name and values are not null (checked in every build: a violation reports "arg0 !=
 *   NULL && arg2 != NULL" and aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted, among them a prop_type outside its table (the server is not contacted); the outs are
 *   null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_writeProperty(zc_instance_t *handle, const char *prop_name,
                                  qor_PropertyType_t prop_type, const char **values,
                                  int values_count, qor_QorError_t **error);

/**
 * Deletes a property (method "deleteProperty").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param prop_name  Name of the property.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre prop_name is not null (checked in every build: a violation reports "arg0 != NULL" and
 *   aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_deleteProperty(zc_instance_t *handle, const char *prop_name,
                                   qor_QorError_t **error);

/**
 * Reads where a property's setting comes from (method "readPropertyDecorations").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param prop_name  Name of the property.
 * @param[out] decorations  Set to null at entry. On ZCE_OK a block of *count records, non-null
 *   also for an empty array; the caller releases it with qor_Decoration_array_free(*decorations,
 *   *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre prop_name is not null (checked in every build: a violation reports "arg0 != NULL" and
 *   aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_readPropertyDecorations(zc_instance_t *handle, const char *prop_name,
                                            qor_Decoration_t **decorations, int *count,
                                            qor_QorError_t **error);

/**
 * Removes the customisations of a property (method "deletePropertyCust").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param prop_name  Name of the property.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre prop_name is not null (checked in every build: a violation reports "arg0 != NULL" and
 *   aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_deletePropertyCust(zc_instance_t *handle, const char *prop_name,
                                       qor_QorError_t **error);

/**
 * Reads the entity's localized common name (method "getCommonName").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param locale  Locale of the name, e.g. "C".
 * @param[out] name  Set to null at entry. On ZCE_OK a new string that the caller releases with
 *   free(), or null when the server has none.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre locale is not null (checked in every build: a violation reports "arg0 != NULL" and aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_getCommonName(zc_instance_t *handle, const char *locale, char **name,
                                  qor_QorError_t **error);

/**
 * Reads the entity's localized description (method "getDescription").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param locale  Locale of the description.
 * @param[out] description  Set to null at entry. On ZCE_OK a new string that the caller releases
 *   with free(), or null when the server has none.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre locale is not null (checked in every build: a violation reports "arg0 != NULL" and aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_getDescription(zc_instance_t *handle, const char *locale, char **description,
                                   qor_QorError_t **error);

/**
 * Reads the property-group templates (method "getPGTemplates").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param locale  Locale of the names and descriptions.
 * @param[out] templates  Set to null at entry. On ZCE_OK a block of *count records, non-null also
 *   for an empty array; the caller releases it with qor_PGTemplate_array_free(*templates, *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre locale is not null (checked in every build: a violation reports "arg0 != NULL" and aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_getPGTemplates(zc_instance_t *handle, const char *locale,
                                   qor_PGTemplate_t **templates, int *count,
                                   qor_QorError_t **error);

/**
 * Reads the property templates of a property group (method "getPropTemplates").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param pg_name  Name of the group.
 * @param pg_type  Type of the group.
 * @param locale  Locale of the names and descriptions.
 * @param[out] templates  Set to null at entry. On ZCE_OK a block of *count records, non-null also
 *   for an empty array; the caller releases it with qor_PropTemplate_array_free(*templates,
 * *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre pg_name, pg_type and locale are not null (checked in every build: a violation reports "arg0
 *   != NULL && arg1 != NULL && arg2 != NULL" and aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Entity_getPropTemplates(zc_instance_t *handle, const char *pg_name,
                                     const char *pg_type, const char *locale,
                                     qor_PropTemplate_t **templates, int *count,
                                     qor_QorError_t **error);

/* ---------------------------------------------------------------------- */
/* Instance operations                                                    */
/* ---------------------------------------------------------------------- */

/**
 * Reads the property groups of a snapshot (method "readSnapshotPGs").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param snap_name  Name of the snapshot, or null for the one the server picks (the running
 *   snapshot).
 * @param[out] pgs  Set to null at entry. On ZCE_OK a block of *count records, non-null also for an
 *   empty array; the caller releases it with qor_PropertyGroup_array_free(*pgs, *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_readSnapshotPGs(zc_instance_t *handle, const char *snap_name,
                                      qor_PropertyGroup_t **pgs, int *count,
                                      qor_QorError_t **error);

/**
 * Reads properties of a snapshot (method "readSnapshotProperties").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param pg_names  Names of the groups, or null for all groups (sent as no value).
 * @param pg_names_count  Number of names; ignored when pg_names is null.
 * @param snap_name  Name of the snapshot, or null.
 * @param[out] props  Set to null at entry. On ZCE_OK a block of *count records, non-null also for
 *   an empty array; the caller releases it with qor_Property_array_free(*props, *count).
 * @param[out] count  Written only on ZCE_OK: the number of records.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_readSnapshotProperties(zc_instance_t *handle, const char **pg_names,
                                             int pg_names_count, const char *snap_name,
                                             qor_Property_t **props, int *count,
                                             qor_QorError_t **error);

/**
 * Reads one property of a snapshot (method "readSnapshotProperty").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param prop_name  Name of the property.
 * @param snap_name  Name of the snapshot, or null.
 * @param[out] prop  Set to null at entry. On ZCE_OK a new record that the caller releases with
 *   qor_Property_free().
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @pre prop_name is not null (checked in every build: a violation reports "arg0 != NULL" and
 *   aborts).
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_readSnapshotProperty(zc_instance_t *handle, const char *prop_name,
                                           const char *snap_name, qor_Property_t **prop,
                                           qor_QorError_t **error);

/**
 * Clears the instance's maintenance or degraded state (method "clear").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_clear(zc_instance_t *handle, qor_QorError_t **error);

/**
 * Restarts the instance (method "restart").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_restart(zc_instance_t *handle, qor_QorError_t **error);

/**
 * Makes the instance reread its configuration (method "refresh").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_refresh(zc_instance_t *handle, qor_QorError_t **error);

/**
 * Puts the instance into maintenance (method "maintain").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param immediate  Stop at once rather than after an orderly stop.
 * @param temporary  Only until the next restart of the system.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_maintain(zc_instance_t *handle, boolean_t immediate, boolean_t temporary,
                               qor_QorError_t **error);

/**
 * Enables the instance (method "enable").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param temporary  Only until the next restart of the system.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_enable(zc_instance_t *handle, boolean_t temporary, qor_QorError_t **error);

/**
 * Disables the instance (method "disable").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param temporary  Only until the next restart of the system.
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_disable(zc_instance_t *handle, boolean_t temporary, qor_QorError_t **error);

/**
 * Reads the instance's log: name, size, time and the last bytes (method "getLogInfo").
 *
 * @param handle  A handle from a lookup (Entity calls accept service and instance handles).
 * @param max_size  Most bytes of the log to return.
 * @param[out] log  Set to null at entry. On ZCE_OK a new record that the caller releases with
 *   qor_LogInfo_free().
 * @param[out] error  Set to null at entry. After ZCE_SERVER_OBJECT it holds a new qor_QorError_t,
 *   released with qor_QorError_free(); after any other status it stays null.
 * @retval ZCE_OK  Success.
 * @retval ZCE_SERVER_OBJECT  The server answered with an error object, now in *error; the other
 *   outs are null.
 * @retval ZCE_CLIENT_NOMEM  Local failure: memory exhausted, or a value that could not be
 *   converted; the outs are null; nothing is sent when an argument fails.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Instance_getLogInfo(zc_instance_t *handle, int max_size, qor_LogInfo_t **log,
                                 qor_QorError_t **error);

/* ---------------------------------------------------------------------- */
/* Master events. Unsubscribing hands the subscription's argument back in  */
/* *arg (when arg is not null), or null when the runtime had none.        */
/* ---------------------------------------------------------------------- */

/**
 * Subscribes a callback to the master object's "statechange" event.
 *
 * Each event arrives on the client runtime's delivery thread as a new qor_StateChange_t that the
 * callback owns and releases with qor_StateChange_free(). An event whose payload cannot be
 * converted is dropped without a call.
 * @param handle  The master object's handle.
 * @param callback  Called once per event.
 * @param arg  Passed to every call and handed back by qor_Master_unsubscribe_statechange().
 * @retval ZCE_OK  Subscribed.
 * @retval ZCE_CLIENT_NOMEM  The subscription record could not be allocated.
 * @retval ZCE_SERVER_EXISTS  This handle is already subscribed to the event (a second subscription
 *   is refused).
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 *   After any failure nothing of the subscription is kept.
 */
zc_err_t qor_Master_subscribe_statechange(zc_instance_t *handle,
                                          qor_Master_statechange_cb_f callback, void *arg);

/**
 * Ends the subscription to "statechange" on this handle.
 *
 * Once it returns ZCE_OK no callback for the subscription follows or still runs on another thread.
 * @param handle  The handle that was subscribed.
 * @param[out] arg  When not null, receives the subscription's argument (null when the runtime had
 *   none). Written only on ZCE_OK.
 * @retval ZCE_OK  Unsubscribed.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Master_unsubscribe_statechange(zc_instance_t *handle, void **arg);

/**
 * Subscribes a callback to the master object's "additions" event.
 *
 * Each event arrives on the client runtime's delivery thread as a new qor_Addition_t that the
 * callback owns and releases with qor_Addition_free(). An event whose payload cannot be converted
 * is dropped without a call.
 * @param handle  The master object's handle.
 * @param callback  Called once per event.
 * @param arg  Passed to every call and handed back by qor_Master_unsubscribe_additions().
 * @retval ZCE_OK  Subscribed.
 * @retval ZCE_CLIENT_NOMEM  The subscription record could not be allocated.
 * @retval ZCE_SERVER_EXISTS  This handle is already subscribed to the event (a second subscription
 *   is refused).
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 *   After any failure nothing of the subscription is kept.
 */
zc_err_t qor_Master_subscribe_additions(zc_instance_t *handle, qor_Master_additions_cb_f callback,
                                        void *arg);

/**
 * Ends the subscription to "additions" on this handle.
 *
 * Once it returns ZCE_OK no callback for the subscription follows or still runs on another thread.
 * @param handle  The handle that was subscribed.
 * @param[out] arg  When not null, receives the subscription's argument (null when the runtime had
 *   none). Written only on ZCE_OK.
 * @retval ZCE_OK  Unsubscribed.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Master_unsubscribe_additions(zc_instance_t *handle, void **arg);

/**
 * Subscribes a callback to the master object's "removals" event.
 *
 * Each event arrives on the client runtime's delivery thread as a new qor_Removal_t that the
 * callback owns and releases with qor_Removal_free(). An event whose payload cannot be converted
 * is dropped without a call.
 * @param handle  The master object's handle.
 * @param callback  Called once per event.
 * @param arg  Passed to every call and handed back by qor_Master_unsubscribe_removals().
 * @retval ZCE_OK  Subscribed.
 * @retval ZCE_CLIENT_NOMEM  The subscription record could not be allocated.
 * @retval ZCE_SERVER_EXISTS  This handle is already subscribed to the event (a second subscription
 *   is refused).
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 *   After any failure nothing of the subscription is kept.
 */
zc_err_t qor_Master_subscribe_removals(zc_instance_t *handle, qor_Master_removals_cb_f callback,
                                       void *arg);

/**
 * Ends the subscription to "removals" on this handle.
 *
 * Once it returns ZCE_OK no callback for the subscription follows or still runs on another thread.
 * @param handle  The handle that was subscribed.
 * @param[out] arg  When not null, receives the subscription's argument (null when the runtime had
 *   none). Written only on ZCE_OK.
 * @retval ZCE_OK  Unsubscribed.
 * @return Any other status is the client runtime's, passed through unchanged; see @ref qor_status.
 */
zc_err_t qor_Master_unsubscribe_removals(zc_instance_t *handle, void **arg);

/* ---------------------------------------------------------------------- */
/* Release                                                                */
/* ---------------------------------------------------------------------- */

/**
 * Releases a qor_Dependency_t handed out by the library and everything it holds; accepts null.
 */
void qor_Dependency_free(qor_Dependency_t *record);

/**
 * Releases a qor_Property_t handed out by the library and everything it holds; accepts null.
 */
void qor_Property_free(qor_Property_t *record);

/**
 * Releases a qor_Manpage_t handed out by the library and everything it holds; accepts null.
 */
void qor_Manpage_free(qor_Manpage_t *record);

/**
 * Releases a qor_Doclink_t handed out by the library and everything it holds; accepts null.
 */
void qor_Doclink_free(qor_Doclink_t *record);

/**
 * Releases a qor_PropertyGroup_t handed out by the library and everything it holds; accepts null.
 */
void qor_PropertyGroup_free(qor_PropertyGroup_t *record);

/**
 * Releases a qor_PGTemplate_t handed out by the library and everything it holds; accepts null.
 */
void qor_PGTemplate_free(qor_PGTemplate_t *record);

/**
 * Releases a qor_PropTemplate_t handed out by the library and everything it holds; accepts null.
 */
void qor_PropTemplate_free(qor_PropTemplate_t *record);

/**
 * Releases a qor_PropChange_t handed out by the library and everything it holds; accepts null.
 */
void qor_PropChange_free(qor_PropChange_t *record);

/**
 * Releases a qor_Decoration_t handed out by the library and everything it holds; accepts null.
 */
void qor_Decoration_free(qor_Decoration_t *record);

/**
 * Releases a qor_QorError_t handed out by the library and everything it holds; accepts null.
 */
void qor_QorError_free(qor_QorError_t *record);

/**
 * Releases a qor_ExtendedState_t handed out by the library and everything it holds; accepts null.
 */
void qor_ExtendedState_free(qor_ExtendedState_t *record);

/**
 * Releases a qor_LogInfo_t handed out by the library and everything it holds; accepts null.
 */
void qor_LogInfo_free(qor_LogInfo_t *record);

/**
 * Releases a qor_StructService_t handed out by the library and everything it holds; accepts null.
 */
void qor_StructService_free(qor_StructService_t *record);

/**
 * Releases a qor_StructInstance_t handed out by the library and everything it holds; accepts null.
 */
void qor_StructInstance_free(qor_StructInstance_t *record);

/**
 * Releases a qor_StateChange_t handed out by the library and everything it holds; accepts null.
 */
void qor_StateChange_free(qor_StateChange_t *record);

/**
 * Releases a qor_Addition_t handed out by the library and everything it holds; accepts null.
 */
void qor_Addition_free(qor_Addition_t *record);

/**
 * Releases a qor_Removal_t handed out by the library and everything it holds; accepts null.
 */
void qor_Removal_free(qor_Removal_t *record);

/**
 * Releases a block of qor_Dependency_t records handed out by the library, with the count it came
 * with; accepts null (and a non-null block with count 0).
 */
void qor_Dependency_array_free(qor_Dependency_t *block, int count);

/**
 * Releases a block of qor_Manpage_t records handed out by the library, with the count it came
 * with; accepts null (and a non-null block with count 0).
 */
void qor_Manpage_array_free(qor_Manpage_t *block, int count);

/**
 * Releases a block of qor_Doclink_t records handed out by the library, with the count it came
 * with; accepts null (and a non-null block with count 0).
 */
void qor_Doclink_array_free(qor_Doclink_t *block, int count);

/**
 * Releases a block of qor_PropertyGroup_t records handed out by the library, with the count it
 * came with; accepts null (and a non-null block with count 0).
 */
void qor_PropertyGroup_array_free(qor_PropertyGroup_t *block, int count);

/**
 * Releases a block of qor_Decoration_t records handed out by the library, with the count it came
 * with; accepts null (and a non-null block with count 0).
 */
void qor_Decoration_array_free(qor_Decoration_t *block, int count);

/**
 * Releases a block of qor_Property_t records handed out by the library, with the count it came
 * with; accepts null (and a non-null block with count 0).
 */
void qor_Property_array_free(qor_Property_t *block, int count);

/**
 * Releases a block of qor_PGTemplate_t records handed out by the library, with the count it came
 * with; accepts null (and a non-null block with count 0).
 */
void qor_PGTemplate_array_free(qor_PGTemplate_t *block, int count);

/**
 * Releases a block of qor_PropTemplate_t records handed out by the library, with the count it came
 * with; accepts null (and a non-null block with count 0).
 */
void qor_PropTemplate_array_free(qor_PropTemplate_t *block, int count);

/**
 * Releases a block of qor_PropChange_t records handed out by the library, with the count it came
 * with; accepts null (and a non-null block with count 0).
 */
void qor_PropChange_array_free(qor_PropChange_t *block, int count);

/**
 * Releases a block of qor_StructService_t records handed out by the library, with the count it
 * came with; accepts null (and a non-null block with count 0).
 */
void qor_StructService_array_free(qor_StructService_t *block, int count);

/**
 * Releases a block of qor_StructInstance_t records handed out by the library, with the count it
 * came with; accepts null (and a non-null block with count 0).
 */
void qor_StructInstance_array_free(qor_StructInstance_t *block, int count);

#ifdef __cplusplus
}
#endif

#endif /* QOR_CLIENT_H */
