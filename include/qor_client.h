/*
 * libqor_client.so.1 -- typed client access to the service-management
 * module "qor": services, instances, their properties and state, and the
 * master object's events.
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
 *    qor_<Type>_free(), record arrays with qor_<Type>_array_free() and their
 *    count, string vectors with string_array_free() and their count. Every
 *    release function accepts null. An empty array result is a non-null
 *    block with count 0, released like any other.
 *  - Arguments are never taken over or modified. Required pointer arguments
 *    are checked by assertions that are on in every build.
 *  - Inherited members are offered once, under Entity: call qor_Entity_*
 *    with the handle of a service or an instance.
 *  - The library keeps no state and takes no locks; stubs may run on several
 *    threads at once. Event callbacks run on the client runtime's delivery
 *    thread.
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

typedef enum qor_DepGrouping {
  SDG_REQUIRE_ALL = 0,
  SDG_REQUIRE_ANY = 1,
  SDG_EXCLUDE_ALL = 2,
  SDG_OPTIONAL_ALL = 3
} qor_DepGrouping_t;

typedef enum qor_DepRestart {
  SDR_ERROR = 0,
  SDR_RESTART = 1,
  SDR_REFRESH = 2,
  SDR_NONE = 3
} qor_DepRestart_t;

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

typedef enum qor_PropertyVisibility {
  SPV_HIDDEN = 0,
  SPV_READONLY = 1,
  SPV_READWRITE = 2
} qor_PropertyVisibility_t;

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

typedef enum qor_ErrorTarget {
  SET_NONE = 0,
  SET_SNAPSHOT = 1,
  SET_PROPERTYGROUP = 2,
  SET_PROPERTY = 3,
  SET_VALUE = 4
} qor_ErrorTarget_t;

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

typedef void (*qor_Master_statechange_cb_f)(zc_instance_t *handle, qor_StateChange_t *event,
                                            struct timespec time, void *arg);
typedef void (*qor_Master_additions_cb_f)(zc_instance_t *handle, qor_Addition_t *event,
                                          struct timespec time, void *arg);
typedef void (*qor_Master_removals_cb_f)(zc_instance_t *handle, qor_Removal_t *event,
                                         struct timespec time, void *arg);

/* ---------------------------------------------------------------------- */
/* Version                                                                */
/* ---------------------------------------------------------------------- */

/** Module version 1.0: returns 1 and 0. */
int _zav_get_qor_major_version(void);
int _zav_get_qor_minor_version(void);

/* ---------------------------------------------------------------------- */
/* Lookup and listing. The variable part is `npairs` pairs of strings, key */
/* then value, after the stub's own "type" pair. Lookup stores a handle in */
/* *handle (release it with zc_instance_rele); listing stores the matching */
/* names (release with zc_names_free). Neither touches its outs itself.    */
/* A negative pair count returns ZCE_CLIENT_NOMEM.                         */
/* ---------------------------------------------------------------------- */

zc_err_t qor_Entity__zav_lookup(zc_conn_t *conn, boolean_t strict, zc_instance_t **handle,
                                int npairs, ...);
zc_err_t qor_Service__zav_lookup(zc_conn_t *conn, boolean_t strict, zc_instance_t **handle,
                                 int npairs, ...);
zc_err_t qor_Instance__zav_lookup(zc_conn_t *conn, boolean_t strict, zc_instance_t **handle,
                                  int npairs, ...);
zc_err_t qor_Master__zav_lookup(zc_conn_t *conn, boolean_t strict, zc_instance_t **handle,
                                int npairs, ...);

zc_err_t qor_Entity__zav_list(zc_conn_t *conn, boolean_t strict, evx_pattern_scheme_t scheme,
                              evx_name_t ***names, int *count, int npairs, ...);
zc_err_t qor_Service__zav_list(zc_conn_t *conn, boolean_t strict, evx_pattern_scheme_t scheme,
                               evx_name_t ***names, int *count, int npairs, ...);
zc_err_t qor_Instance__zav_list(zc_conn_t *conn, boolean_t strict, evx_pattern_scheme_t scheme,
                                evx_name_t ***names, int *count, int npairs, ...);
zc_err_t qor_Master__zav_list(zc_conn_t *conn, boolean_t strict, evx_pattern_scheme_t scheme,
                              evx_name_t ***names, int *count, int npairs, ...);

/* ---------------------------------------------------------------------- */
/* Attribute readers                                                      */
/* ---------------------------------------------------------------------- */

/* Entity (also on Service and Instance handles). */
zc_err_t qor_Entity_get_fmri(zc_instance_t *handle, char **fmri);
zc_err_t qor_Entity_get_scope(zc_instance_t *handle, char **scope);
zc_err_t qor_Entity_get_service(zc_instance_t *handle, char **service);
zc_err_t qor_Entity_get_dependencies(zc_instance_t *handle, qor_Dependency_t **deps,
                                     int *count, qor_QorError_t **error);
zc_err_t qor_Entity_get_manpages(zc_instance_t *handle, qor_Manpage_t **manpages, int *count,
                                 qor_QorError_t **error);
zc_err_t qor_Entity_get_doclinks(zc_instance_t *handle, qor_Doclink_t **doclinks, int *count,
                                 qor_QorError_t **error);
zc_err_t qor_Entity_get_pgs(zc_instance_t *handle, qor_PropertyGroup_t **pgs, int *count,
                            qor_QorError_t **error);
zc_err_t qor_Entity_get_decorations(zc_instance_t *handle, qor_Decoration_t **decorations,
                                    int *count, qor_QorError_t **error);

/* Service. */
zc_err_t qor_Service_get_instances(zc_instance_t *handle, char ***instances, int *count,
                                   qor_QorError_t **error);

/* Instance. */
zc_err_t qor_Instance_get_instance(zc_instance_t *handle, char **instance);
zc_err_t qor_Instance_get_restarter(zc_instance_t *handle, char **restarter,
                                    qor_QorError_t **error);
zc_err_t qor_Instance_get_enabled(zc_instance_t *handle, boolean_t *enabled,
                                  qor_QorError_t **error);
zc_err_t qor_Instance_get_state(zc_instance_t *handle, qor_QORState_t *state,
                                qor_QorError_t **error);
zc_err_t qor_Instance_get_ex_state(zc_instance_t *handle, qor_ExtendedState_t **ex_state,
                                   qor_QorError_t **error);
zc_err_t qor_Instance_get_snapshots(zc_instance_t *handle, char ***snapshots, int *count,
                                    qor_QorError_t **error);

/* Master. */
zc_err_t qor_Master_get_services(zc_instance_t *handle, qor_StructService_t **services,
                                 int *count, qor_QorError_t **error);
zc_err_t qor_Master_get_instances(zc_instance_t *handle, qor_StructInstance_t **instances,
                                  int *count, qor_QorError_t **error);

/* ---------------------------------------------------------------------- */
/* Entity operations (on Entity, Service and Instance handles)            */
/* ---------------------------------------------------------------------- */

zc_err_t qor_Entity_delete(zc_instance_t *handle, qor_QorError_t **error);
zc_err_t qor_Entity_deleteCust(zc_instance_t *handle, qor_QorError_t **error);
/* Asserts "arg0 != NULL && arg1 != NULL". */
zc_err_t qor_Entity_createPG(zc_instance_t *handle, const char *pg_name, const char *pg_type,
                             unsigned pg_flags, qor_QorError_t **error);
/* Asserts "arg0 != NULL". */
zc_err_t qor_Entity_deletePG(zc_instance_t *handle, const char *pg_name, qor_QorError_t **error);
/* Asserts "arg0 != NULL". */
zc_err_t qor_Entity_readPGDecorations(zc_instance_t *handle, const char *pg_name,
                                      qor_Decoration_t **decorations, int *count,
                                      qor_QorError_t **error);
/* Asserts "arg0 != NULL". */
zc_err_t qor_Entity_deletePGCust(zc_instance_t *handle, const char *pg_name,
                                 qor_QorError_t **error);
/* pg_names may be null (all groups; the count is then ignored). */
zc_err_t qor_Entity_readProperties(zc_instance_t *handle, const char **pg_names,
                                   int pg_names_count, qor_Property_t **props, int *count,
                                   qor_QorError_t **error);
/* Asserts "arg0 != NULL"; an empty change list is a non-null pointer with count 0. */
zc_err_t qor_Entity_writeProperties(zc_instance_t *handle, const qor_PropChange_t *props,
                                    int props_count, qor_QorError_t **error);
/* Asserts "arg0 != NULL". */
zc_err_t qor_Entity_readProperty(zc_instance_t *handle, const char *prop_name,
                                 qor_Property_t **prop, qor_QorError_t **error);
/* Asserts "arg0 != NULL && arg2 != NULL". A prop_type outside its table
 * returns ZCE_CLIENT_NOMEM without contacting the server. */
zc_err_t qor_Entity_writeProperty(zc_instance_t *handle, const char *prop_name,
                                  qor_PropertyType_t prop_type, const char **values,
                                  int values_count, qor_QorError_t **error);
/* Asserts "arg0 != NULL". */
zc_err_t qor_Entity_deleteProperty(zc_instance_t *handle, const char *prop_name,
                                   qor_QorError_t **error);
/* Asserts "arg0 != NULL". */
zc_err_t qor_Entity_readPropertyDecorations(zc_instance_t *handle, const char *prop_name,
                                            qor_Decoration_t **decorations, int *count,
                                            qor_QorError_t **error);
/* Asserts "arg0 != NULL". */
zc_err_t qor_Entity_deletePropertyCust(zc_instance_t *handle, const char *prop_name,
                                       qor_QorError_t **error);
/* Asserts "arg0 != NULL". The name may be null (none for that locale). */
zc_err_t qor_Entity_getCommonName(zc_instance_t *handle, const char *locale, char **name,
                                  qor_QorError_t **error);
/* Asserts "arg0 != NULL". The description may be null. */
zc_err_t qor_Entity_getDescription(zc_instance_t *handle, const char *locale,
                                   char **description, qor_QorError_t **error);
/* Asserts "arg0 != NULL". */
zc_err_t qor_Entity_getPGTemplates(zc_instance_t *handle, const char *locale,
                                   qor_PGTemplate_t **templates, int *count,
                                   qor_QorError_t **error);
/* Asserts "arg0 != NULL && arg1 != NULL && arg2 != NULL". */
zc_err_t qor_Entity_getPropTemplates(zc_instance_t *handle, const char *pg_name,
                                     const char *pg_type, const char *locale,
                                     qor_PropTemplate_t **templates, int *count,
                                     qor_QorError_t **error);

/* ---------------------------------------------------------------------- */
/* Instance operations                                                    */
/* ---------------------------------------------------------------------- */

/* snap_name may be null (the running snapshot, as the server decides). */
zc_err_t qor_Instance_readSnapshotPGs(zc_instance_t *handle, const char *snap_name,
                                      qor_PropertyGroup_t **pgs, int *count,
                                      qor_QorError_t **error);
/* pg_names and snap_name may be null. */
zc_err_t qor_Instance_readSnapshotProperties(zc_instance_t *handle, const char **pg_names,
                                             int pg_names_count, const char *snap_name,
                                             qor_Property_t **props, int *count,
                                             qor_QorError_t **error);
/* Asserts "arg0 != NULL"; snap_name may be null. */
zc_err_t qor_Instance_readSnapshotProperty(zc_instance_t *handle, const char *prop_name,
                                           const char *snap_name, qor_Property_t **prop,
                                           qor_QorError_t **error);
zc_err_t qor_Instance_clear(zc_instance_t *handle, qor_QorError_t **error);
zc_err_t qor_Instance_restart(zc_instance_t *handle, qor_QorError_t **error);
zc_err_t qor_Instance_refresh(zc_instance_t *handle, qor_QorError_t **error);
zc_err_t qor_Instance_maintain(zc_instance_t *handle, boolean_t immediate, boolean_t temporary,
                               qor_QorError_t **error);
zc_err_t qor_Instance_enable(zc_instance_t *handle, boolean_t temporary, qor_QorError_t **error);
zc_err_t qor_Instance_disable(zc_instance_t *handle, boolean_t temporary,
                              qor_QorError_t **error);
zc_err_t qor_Instance_getLogInfo(zc_instance_t *handle, int max_size, qor_LogInfo_t **log,
                                 qor_QorError_t **error);

/* ---------------------------------------------------------------------- */
/* Master events. Unsubscribing hands the subscription's argument back in  */
/* *arg (when arg is not null), or null when the runtime had none.        */
/* ---------------------------------------------------------------------- */

zc_err_t qor_Master_subscribe_statechange(zc_instance_t *handle,
                                          qor_Master_statechange_cb_f callback, void *arg);
zc_err_t qor_Master_unsubscribe_statechange(zc_instance_t *handle, void **arg);
zc_err_t qor_Master_subscribe_additions(zc_instance_t *handle, qor_Master_additions_cb_f callback,
                                        void *arg);
zc_err_t qor_Master_unsubscribe_additions(zc_instance_t *handle, void **arg);
zc_err_t qor_Master_subscribe_removals(zc_instance_t *handle, qor_Master_removals_cb_f callback,
                                       void *arg);
zc_err_t qor_Master_unsubscribe_removals(zc_instance_t *handle, void **arg);

/* ---------------------------------------------------------------------- */
/* Release                                                                */
/* ---------------------------------------------------------------------- */

void qor_Dependency_free(qor_Dependency_t *record);
void qor_Property_free(qor_Property_t *record);
void qor_Manpage_free(qor_Manpage_t *record);
void qor_Doclink_free(qor_Doclink_t *record);
void qor_PropertyGroup_free(qor_PropertyGroup_t *record);
void qor_PGTemplate_free(qor_PGTemplate_t *record);
void qor_PropTemplate_free(qor_PropTemplate_t *record);
void qor_PropChange_free(qor_PropChange_t *record);
void qor_Decoration_free(qor_Decoration_t *record);
void qor_QorError_free(qor_QorError_t *record);
void qor_ExtendedState_free(qor_ExtendedState_t *record);
void qor_LogInfo_free(qor_LogInfo_t *record);
void qor_StructService_free(qor_StructService_t *record);
void qor_StructInstance_free(qor_StructInstance_t *record);
void qor_StateChange_free(qor_StateChange_t *record);
void qor_Addition_free(qor_Addition_t *record);
void qor_Removal_free(qor_Removal_t *record);

void qor_Dependency_array_free(qor_Dependency_t *block, int count);
void qor_Manpage_array_free(qor_Manpage_t *block, int count);
void qor_Doclink_array_free(qor_Doclink_t *block, int count);
void qor_PropertyGroup_array_free(qor_PropertyGroup_t *block, int count);
void qor_Decoration_array_free(qor_Decoration_t *block, int count);
void qor_Property_array_free(qor_Property_t *block, int count);
void qor_PGTemplate_array_free(qor_PGTemplate_t *block, int count);
void qor_PropTemplate_array_free(qor_PropTemplate_t *block, int count);
void qor_PropChange_array_free(qor_PropChange_t *block, int count);
void qor_StructService_array_free(qor_StructService_t *block, int count);
void qor_StructInstance_array_free(qor_StructInstance_t *block, int count);

#ifdef __cplusplus
}
#endif

#endif /* QOR_CLIENT_H */
