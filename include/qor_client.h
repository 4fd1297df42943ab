/* clang-format off */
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
 * @section qor_conventions Conventions
 *
 * Every function follows these; its own comment says only what is
 * particular to it.
 *
 * @par Handles
 * A stub takes the handle of a remote object first, from a lookup.
 * Inherited members are offered once, under Entity: a qor_Entity_ function
 * takes the handle of a service or an instance as well.
 *
 * @par Outs
 * At entry a stub sets its result pointers and its error out to null.
 * Counts and scalar outs (boolean_t, qor_QORState_t) are written only on
 * ZCE_OK. What a stub hands out is the caller's and shares nothing with the
 * library: a string is released with free(), a record with
 * `qor_<Type>_free()`, a block of records with
 * `qor_<Type>_array_free(block, count)`, a vector of strings with
 * string_array_free(vector, count). An array result that is empty is a
 * non-null block with count 0. Every release function accepts null.
 *
 * @par Error records
 * A stub with an error out (`qor_QorError_t **error`) returns
 * ZCE_SERVER_OBJECT when the server answered with an error object; the
 * error out then holds it as a new qor_QorError_t, released with
 * qor_QorError_free(), and the other outs are null. After any other status
 * the error out is null.
 *
 * @par Arguments
 * Arguments are only read: never taken over, modified or kept. A string
 * argument that a function calls nullable is sent without value when it is
 * null; so is a nullable array, whose count is then ignored. A non-null
 * array with count 0 is an empty list. An argument that cannot be converted
 * (an enumeration constant outside its table) fails the call with
 * ZCE_CLIENT_NOMEM before anything is sent.
 *
 * @par Preconditions
 * A function's precondition names the pointer arguments that must not be
 * null. It is checked in every build type: a null one calls the system's
 * assertion handler with the text given there, which counts the arguments
 * after the handle from 0 (an array and its count are one), and aborts.
 *
 * @anchor qor_lookup
 * @par Lookup and listing
 * The variable part is `npairs` pairs of strings, key then value, after the
 * function's own pair "type" = interface name; a negative `npairs` returns
 * ZCE_CLIENT_NOMEM before the runtime is called. A lookup stores a new
 * handle in *handle, released with zc_instance_rele(); with `strict` B_TRUE
 * the object's interface version must be 1.0 exactly, with B_FALSE any 1.x
 * (ZCE_CLIENT_MISMATCH when it does not fit; ZCE_SERVER_NOTFOUND when there
 * is no such object). A listing stores *count new names in *names, released
 * with zc_names_free(*names, *count); `strict` lists only objects at 1.0,
 * and `scheme` (NS_GLOB or NS_REGEX) says how the values match: any other
 * scheme returns ZCE_CLIENT_MISMATCH. Neither writes its outs itself: after
 * a failure they hold what the runtime left there.
 *
 * @anchor qor_events
 * @par Events
 * A subscription delivers each event of its kind on the client runtime's
 * delivery thread to the callback, with the subscription's argument, as a
 * new record that the callback owns and releases with `qor_<Type>_free()`;
 * an event whose payload cannot be converted is dropped without a call.
 * Subscribing returns ZCE_CLIENT_NOMEM when the subscription cannot be
 * allocated and ZCE_SERVER_EXISTS when the handle is already subscribed to
 * the event; after any failure nothing of it is kept. Once unsubscribing
 * returns ZCE_OK, no callback of the subscription follows or still runs on
 * another thread, and *arg (when arg is not null) holds the subscription's
 * argument, or null when the runtime had none.
 *
 * @par Threads
 * The library keeps no state and takes no locks; stubs may run on several
 * threads at once as far as the client runtime allows.
 *
 * @section qor_status Status codes
 *
 * Every stub returns a zc_err_t:
 *
 * <dl>
 * <dt>ZCE_OK (0)</dt>
 * <dd>Success: the outs hold the result.</dd>
 * <dt>ZCE_SERVER_OBJECT (1)</dt>
 * <dd>The server answered with an error object, now in the error out as a
 * qor_QorError_t (release it with qor_QorError_free()).</dd>
 * <dt>ZCE_SERVER_NOMEM (2)</dt>
 * <dd>The server ran out of memory.</dd>
 * <dt>ZCE_SERVER_NOTFOUND (3)</dt>
 * <dd>No such object (lookup), or the object has been withdrawn.</dd>
 * <dt>ZCE_SERVER_PRIV (4)</dt>
 * <dd>The server denied the operation.</dd>
 * <dt>ZCE_SERVER_SYSTEM (5)</dt>
 * <dd>The server failed for a reason of its own.</dd>
 * <dt>ZCE_SERVER_EXISTS (6)</dt>
 * <dd>Already there, e.g. a second subscription to one event on one
 * handle.</dd>
 * <dt>ZCE_SERVER_MISMATCH (7)</dt>
 * <dd>The server could not accept the request's values.</dd>
 * <dt>ZCE_SERVER_ILLEGAL (8)</dt>
 * <dd>The request is not allowed, e.g. in the object's present state.</dd>
 * <dt>ZCE_CLIENT_NOMEM (1024)</dt>
 * <dd>A local failure of the library: memory exhausted, a value that cannot
 * be converted, an enumeration constant outside its table, a negative pair
 * count. Nothing is stored in the outs.</dd>
 * <dt>ZCE_CLIENT_NOTFOUND (1025)</dt>
 * <dd>The runtime does not know the member on the handle's interface.</dd>
 * <dt>ZCE_CLIENT_SYSTEM (1026)</dt>
 * <dd>The runtime failed, e.g. on an answer it could not decode.</dd>
 * <dt>ZCE_CLIENT_MISMATCH (1027)</dt>
 * <dd>An unknown pattern scheme (listing), an interface version that does
 * not fit (lookup), or a call the runtime refused as malformed.</dd>
 * <dt>ZCE_CLIENT_CONNERR (1028)</dt>
 * <dd>The connection is closed or broken.</dd>
 * </dl>
 *
 * The library itself produces only ZCE_OK, ZCE_SERVER_OBJECT (with its
 * record), ZCE_CLIENT_NOMEM and, for listing, ZCE_CLIENT_MISMATCH; every
 * other status comes from the client runtime unchanged, and which of them a
 * call meets depends on the runtime and the server.
 */
/* clang-format on */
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

/** Module version, major part: 1. */
int _zav_get_qor_major_version(void);

/** Module version, minor part: 0. */
int _zav_get_qor_minor_version(void);

/* ---------------------------------------------------------------------- */
/* Lookup and listing                                                     */
/* ---------------------------------------------------------------------- */

/**
 * Looks up the one Entity object named by "type" = "Entity" and the pairs
 * that follow (@ref qor_lookup "lookup").
 */
zc_err_t qor_Entity__zav_lookup(zc_conn_t *conn, boolean_t strict, zc_instance_t **handle,
                                int npairs, ...);

/**
 * Looks up the one Service object named by "type" = "Service" and the pairs
 * that follow (@ref qor_lookup "lookup").
 */
zc_err_t qor_Service__zav_lookup(zc_conn_t *conn, boolean_t strict, zc_instance_t **handle,
                                 int npairs, ...);

/**
 * Looks up the one Instance object named by "type" = "Instance" and the pairs
 * that follow (@ref qor_lookup "lookup").
 */
zc_err_t qor_Instance__zav_lookup(zc_conn_t *conn, boolean_t strict, zc_instance_t **handle,
                                  int npairs, ...);

/**
 * Looks up the one Master object named by "type" = "Master" and the pairs
 * that follow (@ref qor_lookup "lookup").
 */
zc_err_t qor_Master__zav_lookup(zc_conn_t *conn, boolean_t strict, zc_instance_t **handle,
                                int npairs, ...);

/**
 * Lists the names of the Entity objects matching "type" = "Entity" and the
 * pairs that follow (@ref qor_lookup "listing").
 */
zc_err_t qor_Entity__zav_list(zc_conn_t *conn, boolean_t strict, evx_pattern_scheme_t scheme,
                              evx_name_t ***names, int *count, int npairs, ...);

/**
 * Lists the names of the Service objects matching "type" = "Service" and the
 * pairs that follow (@ref qor_lookup "listing").
 */
zc_err_t qor_Service__zav_list(zc_conn_t *conn, boolean_t strict, evx_pattern_scheme_t scheme,
                               evx_name_t ***names, int *count, int npairs, ...);

/**
 * Lists the names of the Instance objects matching "type" = "Instance" and the
 * pairs that follow (@ref qor_lookup "listing").
 */
zc_err_t qor_Instance__zav_list(zc_conn_t *conn, boolean_t strict, evx_pattern_scheme_t scheme,
                                evx_name_t ***names, int *count, int npairs, ...);

/**
 * Lists the names of the Master objects matching "type" = "Master" and the
 * pairs that follow (@ref qor_lookup "listing").
 */
zc_err_t qor_Master__zav_list(zc_conn_t *conn, boolean_t strict, evx_pattern_scheme_t scheme,
                              evx_name_t ***names, int *count, int npairs, ...);

/* ---------------------------------------------------------------------- */
/* Attribute readers                                                      */
/* ---------------------------------------------------------------------- */

/* Entity (also on Service and Instance handles). */

/** Reads the entity's FMRI (attribute "fmri"): a new string. */
zc_err_t qor_Entity_get_fmri(zc_instance_t *handle, char **fmri);

/** Reads the name of the entity's scope (attribute "scope"): a new string. */
zc_err_t qor_Entity_get_scope(zc_instance_t *handle, char **scope);

/**
 * Reads the name of the entity's service (attribute "service"): a new
 * string.
 */
zc_err_t qor_Entity_get_service(zc_instance_t *handle, char **service);

/**
 * Reads the entity's dependencies (attribute "dependencies"): a block of
 * *count records.
 */
zc_err_t qor_Entity_get_dependencies(zc_instance_t *handle, qor_Dependency_t **deps, int *count,
                                     qor_QorError_t **error);

/**
 * Reads the entity's manual pages (attribute "manpages"): a block of
 * *count records.
 */
zc_err_t qor_Entity_get_manpages(zc_instance_t *handle, qor_Manpage_t **manpages, int *count,
                                 qor_QorError_t **error);

/**
 * Reads the entity's documentation links (attribute "doclinks"): a block
 * of *count records.
 */
zc_err_t qor_Entity_get_doclinks(zc_instance_t *handle, qor_Doclink_t **doclinks, int *count,
                                 qor_QorError_t **error);

/**
 * Reads the entity's property groups (attribute "pgs"): a block of *count
 * records.
 */
zc_err_t qor_Entity_get_pgs(zc_instance_t *handle, qor_PropertyGroup_t **pgs, int *count,
                            qor_QorError_t **error);

/**
 * Reads where the entity's settings come from (attribute "decorations"):
 * a block of *count records.
 */
zc_err_t qor_Entity_get_decorations(zc_instance_t *handle, qor_Decoration_t **decorations,
                                    int *count, qor_QorError_t **error);

/* Service. */

/**
 * Reads the names of the service's instances (attribute "instances"): a
 * vector of *count strings.
 */
zc_err_t qor_Service_get_instances(zc_instance_t *handle, char ***instances, int *count,
                                   qor_QorError_t **error);

/* Instance. */

/** Reads the instance's own name (attribute "instance"): a new string. */
zc_err_t qor_Instance_get_instance(zc_instance_t *handle, char **instance);

/**
 * Reads the FMRI of the instance's restarter (attribute "restarter"): a
 * new string.
 */
zc_err_t qor_Instance_get_restarter(zc_instance_t *handle, char **restarter,
                                    qor_QorError_t **error);

/** Reads whether the instance is enabled (attribute "enabled"). */
zc_err_t qor_Instance_get_enabled(zc_instance_t *handle, boolean_t *enabled,
                                  qor_QorError_t **error);

/** Reads the instance's state (attribute "state"). */
zc_err_t qor_Instance_get_state(zc_instance_t *handle, qor_QORState_t *state,
                                qor_QorError_t **error);

/** Reads the instance's full state (attribute "ex_state"): a new record. */
zc_err_t qor_Instance_get_ex_state(zc_instance_t *handle, qor_ExtendedState_t **ex_state,
                                   qor_QorError_t **error);

/**
 * Reads the names of the instance's snapshots (attribute "snapshots"): a
 * vector of *count strings.
 */
zc_err_t qor_Instance_get_snapshots(zc_instance_t *handle, char ***snapshots, int *count,
                                    qor_QorError_t **error);

/* Master. */

/**
 * Lists every service (attribute "services" of the master object): a block
 * of *count records.
 */
zc_err_t qor_Master_get_services(zc_instance_t *handle, qor_StructService_t **services, int *count,
                                 qor_QorError_t **error);

/**
 * Lists every instance (attribute "instances" of the master object): a
 * block of *count records.
 */
zc_err_t qor_Master_get_instances(zc_instance_t *handle, qor_StructInstance_t **instances,
                                  int *count, qor_QorError_t **error);

/* ---------------------------------------------------------------------- */
/* Entity operations (on Entity, Service and Instance handles)            */
/* ---------------------------------------------------------------------- */

/** Deletes the entity (method "delete"). */
zc_err_t qor_Entity_delete(zc_instance_t *handle, qor_QorError_t **error);

/**
 * Removes the administrative customisations of the entity (method
 * "deleteCust").
 */
zc_err_t qor_Entity_deleteCust(zc_instance_t *handle, qor_QorError_t **error);

/**
 * Creates the property group @p pg_name of type @p pg_type with the flags
 * @p pg_flags (method "createPG").
 * @pre pg_name and pg_type are not null: "arg0 != NULL && arg1 != NULL".
 */
zc_err_t qor_Entity_createPG(zc_instance_t *handle, const char *pg_name, const char *pg_type,
                             unsigned pg_flags, qor_QorError_t **error);

/**
 * Deletes the property group @p pg_name (method "deletePG").
 * @pre pg_name is not null: "arg0 != NULL".
 */
zc_err_t qor_Entity_deletePG(zc_instance_t *handle, const char *pg_name, qor_QorError_t **error);

/**
 * Reads where the settings of the property group @p pg_name come from
 * (method "readPGDecorations"): a block of *count records.
 * @pre pg_name is not null: "arg0 != NULL".
 */
zc_err_t qor_Entity_readPGDecorations(zc_instance_t *handle, const char *pg_name,
                                      qor_Decoration_t **decorations, int *count,
                                      qor_QorError_t **error);

/**
 * Removes the customisations of the property group @p pg_name (method
 * "deletePGCust").
 * @pre pg_name is not null: "arg0 != NULL".
 */
zc_err_t qor_Entity_deletePGCust(zc_instance_t *handle, const char *pg_name,
                                 qor_QorError_t **error);

/**
 * Reads the properties of the @p pg_names_count groups named in @p pg_names,
 * or of all groups when @p pg_names is null (method "readProperties"): a
 * block of *count records.
 */
zc_err_t qor_Entity_readProperties(zc_instance_t *handle, const char **pg_names, int pg_names_count,
                                   qor_Property_t **props, int *count, qor_QorError_t **error);

/**
 * Writes the @p props_count changes in @p props in one call (method
 * "writeProperties"). A property type outside its table fails with
 * ZCE_CLIENT_NOMEM.
 * @pre props is not null, also for an empty list: "arg0 != NULL".
 */
zc_err_t qor_Entity_writeProperties(zc_instance_t *handle, const qor_PropChange_t *props,
                                    int props_count, qor_QorError_t **error);

/**
 * Reads the property @p prop_name, "group/property" (method
 * "readProperty"): a new record.
 * @pre prop_name is not null: "arg0 != NULL".
 */
zc_err_t qor_Entity_readProperty(zc_instance_t *handle, const char *prop_name,
                                 qor_Property_t **prop, qor_QorError_t **error);

/**
 * Writes the @p values_count values in @p values, as text of type
 * @p prop_type, to the property @p prop_name (method "writeProperty"). A
 * type outside its table fails with ZCE_CLIENT_NOMEM.
 * @pre prop_name and values are not null, also for no values:
 * "arg0 != NULL && arg2 != NULL".
 */
zc_err_t qor_Entity_writeProperty(zc_instance_t *handle, const char *prop_name,
                                  qor_PropertyType_t prop_type, const char **values,
                                  int values_count, qor_QorError_t **error);

/**
 * Deletes the property @p prop_name (method "deleteProperty").
 * @pre prop_name is not null: "arg0 != NULL".
 */
zc_err_t qor_Entity_deleteProperty(zc_instance_t *handle, const char *prop_name,
                                   qor_QorError_t **error);

/**
 * Reads where the setting of the property @p prop_name comes from
 * (method "readPropertyDecorations"): a block of *count records.
 * @pre prop_name is not null: "arg0 != NULL".
 */
zc_err_t qor_Entity_readPropertyDecorations(zc_instance_t *handle, const char *prop_name,
                                            qor_Decoration_t **decorations, int *count,
                                            qor_QorError_t **error);

/**
 * Removes the customisations of the property @p prop_name (method
 * "deletePropertyCust").
 * @pre prop_name is not null: "arg0 != NULL".
 */
zc_err_t qor_Entity_deletePropertyCust(zc_instance_t *handle, const char *prop_name,
                                       qor_QorError_t **error);

/**
 * Reads the entity's common name in @p locale, e.g. "C" (method
 * "getCommonName"): a new string, or null when the server has none.
 * @pre locale is not null: "arg0 != NULL".
 */
zc_err_t qor_Entity_getCommonName(zc_instance_t *handle, const char *locale, char **name,
                                  qor_QorError_t **error);

/**
 * Reads the entity's description in @p locale (method "getDescription"):
 * a new string, or null when the server has none.
 * @pre locale is not null: "arg0 != NULL".
 */
zc_err_t qor_Entity_getDescription(zc_instance_t *handle, const char *locale, char **description,
                                   qor_QorError_t **error);

/**
 * Reads the property-group templates, named and described in @p locale
 * (method "getPGTemplates"): a block of *count records.
 * @pre locale is not null: "arg0 != NULL".
 */
zc_err_t qor_Entity_getPGTemplates(zc_instance_t *handle, const char *locale,
                                   qor_PGTemplate_t **templates, int *count,
                                   qor_QorError_t **error);

/**
 * Reads the property templates of the group @p pg_name of type @p pg_type,
 * named and described in @p locale (method "getPropTemplates"): a block
 * of *count records.
 * @pre pg_name, pg_type and locale are not null:
 * "arg0 != NULL && arg1 != NULL && arg2 != NULL".
 */
zc_err_t qor_Entity_getPropTemplates(zc_instance_t *handle, const char *pg_name,
                                     const char *pg_type, const char *locale,
                                     qor_PropTemplate_t **templates, int *count,
                                     qor_QorError_t **error);

/* ---------------------------------------------------------------------- */
/* Instance operations                                                    */
/* ---------------------------------------------------------------------- */

/**
 * Reads the property groups of the snapshot @p snap_name, or of the one
 * the server picks (the running snapshot) when it is null (method
 * "readSnapshotPGs"): a block of *count records.
 */
zc_err_t qor_Instance_readSnapshotPGs(zc_instance_t *handle, const char *snap_name,
                                      qor_PropertyGroup_t **pgs, int *count,
                                      qor_QorError_t **error);

/**
 * Reads the properties of the @p pg_names_count groups named in
 * @p pg_names, or of all groups when it is null, in the snapshot
 * @p snap_name or the server's choice when that is null (method
 * "readSnapshotProperties"): a block of *count records.
 */
zc_err_t qor_Instance_readSnapshotProperties(zc_instance_t *handle, const char **pg_names,
                                             int pg_names_count, const char *snap_name,
                                             qor_Property_t **props, int *count,
                                             qor_QorError_t **error);

/**
 * Reads the property @p prop_name in the snapshot @p snap_name, or the
 * server's choice when that is null (method "readSnapshotProperty"):
 * a new record.
 * @pre prop_name is not null: "arg0 != NULL".
 */
zc_err_t qor_Instance_readSnapshotProperty(zc_instance_t *handle, const char *prop_name,
                                           const char *snap_name, qor_Property_t **prop,
                                           qor_QorError_t **error);

/** Clears the instance's maintenance or degraded state (method "clear"). */
zc_err_t qor_Instance_clear(zc_instance_t *handle, qor_QorError_t **error);

/** Restarts the instance (method "restart"). */
zc_err_t qor_Instance_restart(zc_instance_t *handle, qor_QorError_t **error);

/** Makes the instance reread its configuration (method "refresh"). */
zc_err_t qor_Instance_refresh(zc_instance_t *handle, qor_QorError_t **error);

/**
 * Puts the instance into maintenance (method "maintain"): at once when
 * @p immediate, rather than after an orderly stop; only until the system
 * restarts when @p temporary.
 */
zc_err_t qor_Instance_maintain(zc_instance_t *handle, boolean_t immediate, boolean_t temporary,
                               qor_QorError_t **error);

/**
 * Enables the instance (method "enable"), only until the system restarts
 * when @p temporary.
 */
zc_err_t qor_Instance_enable(zc_instance_t *handle, boolean_t temporary, qor_QorError_t **error);

/**
 * Disables the instance (method "disable"), only until the system restarts
 * when @p temporary.
 */
zc_err_t qor_Instance_disable(zc_instance_t *handle, boolean_t temporary, qor_QorError_t **error);

/**
 * Reads the instance's log (method "getLogInfo"): a new record with its
 * name, size, time and at most @p max_size of its last bytes.
 */
zc_err_t qor_Instance_getLogInfo(zc_instance_t *handle, int max_size, qor_LogInfo_t **log,
                                 qor_QorError_t **error);

/* ---------------------------------------------------------------------- */
/* Master events                                                          */
/* ---------------------------------------------------------------------- */

/**
 * Subscribes @p callback, with @p arg, to the master object's "statechange"
 * events; each arrives as a new qor_StateChange_t (@ref qor_events "events").
 */
zc_err_t qor_Master_subscribe_statechange(zc_instance_t *handle,
                                          qor_Master_statechange_cb_f callback, void *arg);

/**
 * Ends the subscription to "statechange" on this handle and hands its argument
 * back (@ref qor_events "events").
 */
zc_err_t qor_Master_unsubscribe_statechange(zc_instance_t *handle, void **arg);

/**
 * Subscribes @p callback, with @p arg, to the master object's "additions"
 * events; each arrives as a new qor_Addition_t (@ref qor_events "events").
 */
zc_err_t qor_Master_subscribe_additions(zc_instance_t *handle, qor_Master_additions_cb_f callback,
                                        void *arg);

/**
 * Ends the subscription to "additions" on this handle and hands its argument
 * back (@ref qor_events "events").
 */
zc_err_t qor_Master_unsubscribe_additions(zc_instance_t *handle, void **arg);

/**
 * Subscribes @p callback, with @p arg, to the master object's "removals"
 * events; each arrives as a new qor_Removal_t (@ref qor_events "events").
 */
zc_err_t qor_Master_subscribe_removals(zc_instance_t *handle, qor_Master_removals_cb_f callback,
                                       void *arg);

/**
 * Ends the subscription to "removals" on this handle and hands its argument
 * back (@ref qor_events "events").
 */
zc_err_t qor_Master_unsubscribe_removals(zc_instance_t *handle, void **arg);

/* ---------------------------------------------------------------------- */
/* Release                                                                */
/* ---------------------------------------------------------------------- */

/** Releases a qor_Dependency_t the library handed out, and all it holds. */
void qor_Dependency_free(qor_Dependency_t *record);

/** Releases a qor_Property_t the library handed out, and all it holds. */
void qor_Property_free(qor_Property_t *record);

/** Releases a qor_Manpage_t the library handed out, and all it holds. */
void qor_Manpage_free(qor_Manpage_t *record);

/** Releases a qor_Doclink_t the library handed out, and all it holds. */
void qor_Doclink_free(qor_Doclink_t *record);

/** Releases a qor_PropertyGroup_t the library handed out, and all it holds. */
void qor_PropertyGroup_free(qor_PropertyGroup_t *record);

/** Releases a qor_PGTemplate_t the library handed out, and all it holds. */
void qor_PGTemplate_free(qor_PGTemplate_t *record);

/** Releases a qor_PropTemplate_t the library handed out, and all it holds. */
void qor_PropTemplate_free(qor_PropTemplate_t *record);

/** Releases a qor_PropChange_t the library handed out, and all it holds. */
void qor_PropChange_free(qor_PropChange_t *record);

/** Releases a qor_Decoration_t the library handed out, and all it holds. */
void qor_Decoration_free(qor_Decoration_t *record);

/** Releases a qor_QorError_t the library handed out, and all it holds. */
void qor_QorError_free(qor_QorError_t *record);

/** Releases a qor_ExtendedState_t the library handed out, and all it holds. */
void qor_ExtendedState_free(qor_ExtendedState_t *record);

/** Releases a qor_LogInfo_t the library handed out, and all it holds. */
void qor_LogInfo_free(qor_LogInfo_t *record);

/** Releases a qor_StructService_t the library handed out, and all it holds. */
void qor_StructService_free(qor_StructService_t *record);

/** Releases a qor_StructInstance_t the library handed out, and all it holds. */
void qor_StructInstance_free(qor_StructInstance_t *record);

/** Releases a qor_StateChange_t the library handed out, and all it holds. */
void qor_StateChange_free(qor_StateChange_t *record);

/** Releases a qor_Addition_t the library handed out, and all it holds. */
void qor_Addition_free(qor_Addition_t *record);

/** Releases a qor_Removal_t the library handed out, and all it holds. */
void qor_Removal_free(qor_Removal_t *record);

/**
 * Releases a block of @p count qor_Dependency_t records the library handed out,
 * and all they hold.
 */
void qor_Dependency_array_free(qor_Dependency_t *block, int count);

/**
 * Releases a block of @p count qor_Manpage_t records the library handed out,
 * and all they hold.
 */
void qor_Manpage_array_free(qor_Manpage_t *block, int count);

/**
 * Releases a block of @p count qor_Doclink_t records the library handed out,
 * and all they hold.
 */
void qor_Doclink_array_free(qor_Doclink_t *block, int count);

/**
 * Releases a block of @p count qor_PropertyGroup_t records the library handed out,
 * and all they hold.
 */
void qor_PropertyGroup_array_free(qor_PropertyGroup_t *block, int count);

/**
 * Releases a block of @p count qor_Decoration_t records the library handed out,
 * and all they hold.
 */
void qor_Decoration_array_free(qor_Decoration_t *block, int count);

/**
 * Releases a block of @p count qor_Property_t records the library handed out,
 * and all they hold.
 */
void qor_Property_array_free(qor_Property_t *block, int count);

/**
 * Releases a block of @p count qor_PGTemplate_t records the library handed out,
 * and all they hold.
 */
void qor_PGTemplate_array_free(qor_PGTemplate_t *block, int count);

/**
 * Releases a block of @p count qor_PropTemplate_t records the library handed out,
 * and all they hold.
 */
void qor_PropTemplate_array_free(qor_PropTemplate_t *block, int count);

/**
 * Releases a block of @p count qor_PropChange_t records the library handed out,
 * and all they hold.
 */
void qor_PropChange_array_free(qor_PropChange_t *block, int count);

/**
 * Releases a block of @p count qor_StructService_t records the library handed out,
 * and all they hold.
 */
void qor_StructService_array_free(qor_StructService_t *block, int count);

/**
 * Releases a block of @p count qor_StructInstance_t records the library handed out,
 * and all they hold.
 */
void qor_StructInstance_array_free(qor_StructInstance_t *block, int count);

#ifdef __cplusplus
}
#endif

#endif /* QOR_CLIENT_H */
