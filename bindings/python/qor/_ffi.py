"""The C declarations the package calls, and the loading of libqor_client.

The package talks to ``libqor_client.so.1`` through cffi's ABI mode: nothing
is compiled when the package is built or installed, and the library is found
at import time (see :func:`library_path`). The declarations below restate
the public header's records and functions; ``tests/python/test_layout.py``
compiles the header and compares every record's size and member offsets with
them, so a change to the header that is not made here fails the tests.
"""

from __future__ import annotations

import os

import cffi

DECLARATIONS = """
typedef enum { B_FALSE = 0, B_TRUE = 1 } boolean_t;
typedef enum { NS_GLOB = 0, NS_REGEX = 1 } evx_pattern_scheme_t;
typedef int zc_err_t;
typedef struct evx_name evx_name_t;
typedef struct zc_conn zc_conn_t;
typedef struct zc_instance zc_instance_t;
struct timespec { long tv_sec; long tv_nsec; };
typedef struct zc_opaque { void *zco_data; size_t zco_size; } zc_opaque_t;

/* The runtime and data library beyond the module's own functions. */
zc_err_t zc_connect(const char *address, zc_conn_t **conn);
zc_err_t zc_connect_timeout(const char *address, int timeout_ms, zc_conn_t **conn);
int zc_address_check(const char *address, char *why, size_t size);
void zc_close(zc_conn_t *conn);
void zc_instance_rele(zc_instance_t *handle);
void zc_names_free(evx_name_t **names, int count);
const char *zc_strerror(zc_err_t status);
const char *evx_name_get(const evx_name_t *name, const char *key);
void string_array_free(char **strings, int count);
void free(void *);

typedef int qor_DepGrouping_t;
typedef int qor_DepRestart_t;
typedef int qor_PropertyType_t;
typedef int qor_PropertyVisibility_t;
typedef int qor_ErrorCode_t;
typedef int qor_ErrorTarget_t;
typedef int qor_QORState_t;

typedef struct qor_Dependency { char *sd_name; char **sd_target; int sd_target_count;
  qor_DepGrouping_t sd_grouping; qor_DepRestart_t sd_restartOn; } qor_Dependency_t;
typedef struct qor_Property { char *sp_name; qor_PropertyType_t sp_type; char **sp_values;
  int sp_values_count; } qor_Property_t;
typedef struct qor_Manpage { char *sm_title; char *sm_section; char *sm_path; } qor_Manpage_t;
typedef struct qor_Doclink { char *sd_name; char *sd_uri; } qor_Doclink_t;
typedef struct qor_PropertyGroup { char *spg_name; char *spg_type; unsigned spg_flags; }
  qor_PropertyGroup_t;
typedef struct qor_PGTemplate { char *spgt_pgname; char *spgt_pgtype; boolean_t spgt_required;
  char *spgt_name; char *spgt_description; } qor_PGTemplate_t;
typedef struct qor_PropTemplate { char *spt_propname; qor_PropertyType_t spt_proptype;
  boolean_t spt_required; char *spt_name; char *spt_description; char *spt_units;
  qor_PropertyVisibility_t spt_visibility; unsigned long long spt_cardinality_min;
  unsigned long long spt_cardinality_max; char **spt_separators; int spt_separators_count; }
  qor_PropTemplate_t;
typedef struct qor_PropChange { char *spc_name; qor_PropertyType_t spc_type; char **spc_values;
  int spc_values_count; } qor_PropChange_t;
typedef struct qor_Decoration { char *sd_layer; char *sd_bundle; struct timespec sd_modtime;
  char *sd_type; char **sd_values; int sd_values_count; } qor_Decoration_t;
typedef struct qor_QorError { qor_ErrorCode_t sqe_error; qor_ErrorTarget_t sqe_target;
  char *sqe_aux; char *sqe_message; } qor_QorError_t;
typedef struct qor_ExtendedState { qor_QORState_t ses_state; qor_QORState_t ses_nextState;
  char *ses_auxstate; struct timespec ses_stime; int ses_contractid;
  boolean_t ses_enabled_state; boolean_t ses_enabled_temp; } qor_ExtendedState_t;
typedef struct qor_LogInfo { char *sli_name; int sli_size; struct timespec sli_MTime;
  zc_opaque_t *sli_contents; } qor_LogInfo_t;
typedef struct qor_StructService { char *sss_fmri; evx_name_t *sss_objectName;
  char **sss_instances; int sss_instances_count; } qor_StructService_t;
typedef struct qor_StructInstance { char *ssi_fmri; evx_name_t *ssi_objectName;
  struct timespec ssi_stime; qor_QORState_t ssi_state; } qor_StructInstance_t;
typedef struct qor_StateChange { evx_name_t *ssc_source; qor_QORState_t ssc_state;
  qor_QORState_t ssc_nextState; char *ssc_auxState; struct timespec ssc_stateTime;
  char *ssc_reason; } qor_StateChange_t;
typedef struct qor_Addition { evx_name_t *sa_name; char *sa_frmi;
  qor_StructInstance_t *sa_instance; qor_StructService_t *sa_service; } qor_Addition_t;
typedef struct qor_Removal { char *sr_fmri; } qor_Removal_t;

typedef void (*qor_Master_statechange_cb_f)(zc_instance_t *, qor_StateChange_t *,
                                            struct timespec, void *);
typedef void (*qor_Master_additions_cb_f)(zc_instance_t *, qor_Addition_t *,
                                          struct timespec, void *);
typedef void (*qor_Master_removals_cb_f)(zc_instance_t *, qor_Removal_t *,
                                         struct timespec, void *);

int _zav_get_qor_major_version(void);
int _zav_get_qor_minor_version(void);

zc_err_t qor_Entity__zav_lookup(zc_conn_t *, boolean_t, zc_instance_t **, int, ...);
zc_err_t qor_Service__zav_lookup(zc_conn_t *, boolean_t, zc_instance_t **, int, ...);
zc_err_t qor_Instance__zav_lookup(zc_conn_t *, boolean_t, zc_instance_t **, int, ...);
zc_err_t qor_Master__zav_lookup(zc_conn_t *, boolean_t, zc_instance_t **, int, ...);
zc_err_t qor_Entity__zav_list(zc_conn_t *, boolean_t, evx_pattern_scheme_t, evx_name_t ***,
                              int *, int, ...);
zc_err_t qor_Service__zav_list(zc_conn_t *, boolean_t, evx_pattern_scheme_t, evx_name_t ***,
                               int *, int, ...);
zc_err_t qor_Instance__zav_list(zc_conn_t *, boolean_t, evx_pattern_scheme_t, evx_name_t ***,
                                int *, int, ...);
zc_err_t qor_Master__zav_list(zc_conn_t *, boolean_t, evx_pattern_scheme_t, evx_name_t ***,
                              int *, int, ...);

zc_err_t qor_Entity_get_fmri(zc_instance_t *, char **);
zc_err_t qor_Entity_get_scope(zc_instance_t *, char **);
zc_err_t qor_Entity_get_service(zc_instance_t *, char **);
zc_err_t qor_Entity_get_dependencies(zc_instance_t *, qor_Dependency_t **, int *,
                                     qor_QorError_t **);
zc_err_t qor_Entity_get_manpages(zc_instance_t *, qor_Manpage_t **, int *, qor_QorError_t **);
zc_err_t qor_Entity_get_doclinks(zc_instance_t *, qor_Doclink_t **, int *, qor_QorError_t **);
zc_err_t qor_Entity_get_pgs(zc_instance_t *, qor_PropertyGroup_t **, int *, qor_QorError_t **);
zc_err_t qor_Entity_get_decorations(zc_instance_t *, qor_Decoration_t **, int *,
                                    qor_QorError_t **);
zc_err_t qor_Service_get_instances(zc_instance_t *, char ***, int *, qor_QorError_t **);
zc_err_t qor_Instance_get_instance(zc_instance_t *, char **);
zc_err_t qor_Instance_get_restarter(zc_instance_t *, char **, qor_QorError_t **);
zc_err_t qor_Instance_get_enabled(zc_instance_t *, boolean_t *, qor_QorError_t **);
zc_err_t qor_Instance_get_state(zc_instance_t *, qor_QORState_t *, qor_QorError_t **);
zc_err_t qor_Instance_get_ex_state(zc_instance_t *, qor_ExtendedState_t **, qor_QorError_t **);
zc_err_t qor_Instance_get_snapshots(zc_instance_t *, char ***, int *, qor_QorError_t **);
zc_err_t qor_Master_get_services(zc_instance_t *, qor_StructService_t **, int *,
                                 qor_QorError_t **);
zc_err_t qor_Master_get_instances(zc_instance_t *, qor_StructInstance_t **, int *,
                                  qor_QorError_t **);

zc_err_t qor_Entity_delete(zc_instance_t *, qor_QorError_t **);
zc_err_t qor_Entity_deleteCust(zc_instance_t *, qor_QorError_t **);
zc_err_t qor_Entity_createPG(zc_instance_t *, const char *, const char *, unsigned,
                             qor_QorError_t **);
zc_err_t qor_Entity_deletePG(zc_instance_t *, const char *, qor_QorError_t **);
zc_err_t qor_Entity_readPGDecorations(zc_instance_t *, const char *, qor_Decoration_t **, int *,
                                      qor_QorError_t **);
zc_err_t qor_Entity_deletePGCust(zc_instance_t *, const char *, qor_QorError_t **);
zc_err_t qor_Entity_readProperties(zc_instance_t *, const char **, int, qor_Property_t **, int *,
                                   qor_QorError_t **);
zc_err_t qor_Entity_writeProperties(zc_instance_t *, const qor_PropChange_t *, int,
                                    qor_QorError_t **);
zc_err_t qor_Entity_readProperty(zc_instance_t *, const char *, qor_Property_t **,
                                 qor_QorError_t **);
zc_err_t qor_Entity_writeProperty(zc_instance_t *, const char *, qor_PropertyType_t,
                                  const char **, int, qor_QorError_t **);
zc_err_t qor_Entity_deleteProperty(zc_instance_t *, const char *, qor_QorError_t **);
zc_err_t qor_Entity_readPropertyDecorations(zc_instance_t *, const char *, qor_Decoration_t **,
                                            int *, qor_QorError_t **);
zc_err_t qor_Entity_deletePropertyCust(zc_instance_t *, const char *, qor_QorError_t **);
zc_err_t qor_Entity_getCommonName(zc_instance_t *, const char *, char **, qor_QorError_t **);
zc_err_t qor_Entity_getDescription(zc_instance_t *, const char *, char **, qor_QorError_t **);
zc_err_t qor_Entity_getPGTemplates(zc_instance_t *, const char *, qor_PGTemplate_t **, int *,
                                   qor_QorError_t **);
zc_err_t qor_Entity_getPropTemplates(zc_instance_t *, const char *, const char *, const char *,
                                     qor_PropTemplate_t **, int *, qor_QorError_t **);

zc_err_t qor_Instance_readSnapshotPGs(zc_instance_t *, const char *, qor_PropertyGroup_t **,
                                      int *, qor_QorError_t **);
zc_err_t qor_Instance_readSnapshotProperties(zc_instance_t *, const char **, int, const char *,
                                             qor_Property_t **, int *, qor_QorError_t **);
zc_err_t qor_Instance_readSnapshotProperty(zc_instance_t *, const char *, const char *,
                                           qor_Property_t **, qor_QorError_t **);
zc_err_t qor_Instance_clear(zc_instance_t *, qor_QorError_t **);
zc_err_t qor_Instance_restart(zc_instance_t *, qor_QorError_t **);
zc_err_t qor_Instance_refresh(zc_instance_t *, qor_QorError_t **);
zc_err_t qor_Instance_maintain(zc_instance_t *, boolean_t, boolean_t, qor_QorError_t **);
zc_err_t qor_Instance_enable(zc_instance_t *, boolean_t, qor_QorError_t **);
zc_err_t qor_Instance_disable(zc_instance_t *, boolean_t, qor_QorError_t **);
zc_err_t qor_Instance_getLogInfo(zc_instance_t *, int, qor_LogInfo_t **, qor_QorError_t **);

zc_err_t qor_Master_subscribe_statechange(zc_instance_t *, qor_Master_statechange_cb_f, void *);
zc_err_t qor_Master_unsubscribe_statechange(zc_instance_t *, void **);
zc_err_t qor_Master_subscribe_additions(zc_instance_t *, qor_Master_additions_cb_f, void *);
zc_err_t qor_Master_unsubscribe_additions(zc_instance_t *, void **);
zc_err_t qor_Master_subscribe_removals(zc_instance_t *, qor_Master_removals_cb_f, void *);
zc_err_t qor_Master_unsubscribe_removals(zc_instance_t *, void **);

void qor_Property_free(qor_Property_t *);
void qor_QorError_free(qor_QorError_t *);
void qor_ExtendedState_free(qor_ExtendedState_t *);
void qor_LogInfo_free(qor_LogInfo_t *);
void qor_StateChange_free(qor_StateChange_t *);
void qor_Addition_free(qor_Addition_t *);
void qor_Removal_free(qor_Removal_t *);
void qor_Dependency_array_free(qor_Dependency_t *, int);
void qor_Manpage_array_free(qor_Manpage_t *, int);
void qor_Doclink_array_free(qor_Doclink_t *, int);
void qor_PropertyGroup_array_free(qor_PropertyGroup_t *, int);
void qor_Decoration_array_free(qor_Decoration_t *, int);
void qor_Property_array_free(qor_Property_t *, int);
void qor_PGTemplate_array_free(qor_PGTemplate_t *, int);
void qor_PropTemplate_array_free(qor_PropTemplate_t *, int);
void qor_StructService_array_free(qor_StructService_t *, int);
void qor_StructInstance_array_free(qor_StructInstance_t *, int);
"""

ffi = cffi.FFI()
ffi.cdef(DECLARATIONS)


def library_path() -> str:
    """Where libqor_client.so.1 is loaded from.

    ``$QOR_CLIENT_LIBRARY`` when set; else the copy beside the package's
    installation prefix, recorded by the install step in ``_installed.py``;
    else the soname, found by the dynamic loader's search path.
    """
    chosen = os.environ.get("QOR_CLIENT_LIBRARY")
    if chosen:
        return chosen
    try:
        from ._installed import LIBRARY  # written by the install step
    except ImportError:
        LIBRARY = None
    if LIBRARY and os.path.exists(LIBRARY):
        return LIBRARY
    return "libqor_client.so.1"


def _load():
    path = library_path()
    # The platform libraries installed beside it are loaded first, so that
    # the library finds them by soname also where its run path does not
    # name their directory.
    directory = os.path.dirname(path)
    keep = []
    for soname in ("libevx.so.1", "libzavclient.so.1"):
        beside = os.path.join(directory, soname)
        if directory and os.path.exists(beside):
            keep.append(ffi.dlopen(beside, ffi.RTLD_NOW | ffi.RTLD_GLOBAL))
    try:
        return ffi.dlopen(path, ffi.RTLD_NOW), keep
    except OSError as error:
        raise ImportError(
            f"qor: cannot load {path} ({error}); set QOR_CLIENT_LIBRARY to the library's path"
        ) from error


lib, _platform = _load()
