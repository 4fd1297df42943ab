"""C records to Python values, and statuses to exceptions.

Every converter reads a record the library handed out and leaves its release
to the caller, who does it in a ``finally`` so that nothing leaks when a
conversion raises.
"""

from __future__ import annotations

import datetime as _dt
from typing import Optional, Tuple

from . import records as t
from ._ffi import ffi, lib
from .errors import Error, Status, error_class

NULL = ffi.NULL
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)
_string = ffi.string
_STATES = t.State._value2member_map_
_TYPES = t.PropertyType._value2member_map_


def text(pointer) -> str:
    """A C string as str (bytes that are not UTF-8 kept as surrogates)."""
    return _string(pointer).decode("utf-8", "surrogateescape")


def optional_text(pointer) -> Optional[str]:
    return None if pointer == NULL else _string(pointer).decode("utf-8", "surrogateescape")


def strings(vector, count: int) -> Tuple[str, ...]:
    return tuple(_string(vector[k]).decode("utf-8", "surrogateescape") for k in range(count))


def optional_strings(vector, count: int) -> Optional[Tuple[str, ...]]:
    return None if vector == NULL else strings(vector, count)


def when(ts, _epoch=_EPOCH, _delta=_dt.timedelta) -> _dt.datetime:
    """A struct timespec as an aware datetime in UTC (to the microsecond)."""
    # The epoch plus a delta: twice as fast as fromtimestamp with a timezone.
    return _epoch + _delta(seconds=ts.tv_sec, microseconds=ts.tv_nsec // 1000)


def encode(value: str) -> bytes:
    if not isinstance(value, str):
        raise TypeError(f"expected str, got {type(value).__name__}")
    data = value.encode("utf-8", "surrogateescape")
    if b"\0" in data:
        raise ValueError(f"{value!r} holds a NUL character")
    return data


def fmri_of_name(name) -> str:
    """The FMRI of an object name (its "service" and "instance" keys)."""
    service = lib.evx_name_get(name, b"service")
    instance = lib.evx_name_get(name, b"instance")
    fmri = "qor:/" + (text(service) if service != NULL else "")
    return fmri + ":" + text(instance) if instance != NULL else fmri


# ---- records -------------------------------------------------------------------


def dependency(r) -> t.Dependency:
    return t.Dependency(
        text(r.sd_name),
        strings(r.sd_target, r.sd_target_count) if r.sd_target != NULL else (),
        t.DepGrouping(r.sd_grouping),
        t.DepRestart(r.sd_restartOn),
    )


def property_(r) -> t.Property:
    return t.Property(text(r.sp_name), _TYPES[r.sp_type], strings(r.sp_values, r.sp_values_count))


def manpage(r) -> t.Manpage:
    return t.Manpage(text(r.sm_title), text(r.sm_section), optional_text(r.sm_path))


def doclink(r) -> t.Doclink:
    return t.Doclink(text(r.sd_name), text(r.sd_uri))


def property_group(r) -> t.PropertyGroup:
    return t.PropertyGroup(text(r.spg_name), text(r.spg_type), int(r.spg_flags))


def pg_template(r) -> t.PGTemplate:
    return t.PGTemplate(
        text(r.spgt_pgname),
        text(r.spgt_pgtype),
        bool(r.spgt_required),
        optional_text(r.spgt_name),
        optional_text(r.spgt_description),
    )


def prop_template(r) -> t.PropTemplate:
    return t.PropTemplate(
        text(r.spt_propname),
        _TYPES[r.spt_proptype],
        bool(r.spt_required),
        optional_text(r.spt_name),
        optional_text(r.spt_description),
        optional_text(r.spt_units),
        t.PropertyVisibility(r.spt_visibility),
        int(r.spt_cardinality_min),
        int(r.spt_cardinality_max),
        optional_strings(r.spt_separators, r.spt_separators_count),
    )


def decoration(r) -> t.Decoration:
    return t.Decoration(
        text(r.sd_layer),
        optional_text(r.sd_bundle),
        when(r.sd_modtime),
        optional_text(r.sd_type),
        optional_strings(r.sd_values, r.sd_values_count),
    )


def extended_state(r) -> t.ExtendedState:
    return t.ExtendedState(
        _STATES[r.ses_state],
        _STATES[r.ses_nextState],
        optional_text(r.ses_auxstate),
        when(r.ses_stime),
        int(r.ses_contractid),
        bool(r.ses_enabled_state),
        bool(r.ses_enabled_temp),
    )


def log_info(r) -> t.LogInfo:
    contents = b""
    if r.sli_contents != NULL and r.sli_contents.zco_size:
        contents = bytes(ffi.buffer(r.sli_contents.zco_data, r.sli_contents.zco_size))
    return t.LogInfo(text(r.sli_name), int(r.sli_size), when(r.sli_MTime), contents)


def service_info(r) -> t.ServiceInfo:
    return t.ServiceInfo(text(r.sss_fmri), strings(r.sss_instances, r.sss_instances_count))


def instance_info(r, _Info=t.InstanceInfo, _epoch=_EPOCH, _delta=_dt.timedelta) -> t.InstanceInfo:
    # The listing's hot path: the steps of text() and when() written out.
    ts = r.ssi_stime
    return _Info(
        _string(r.ssi_fmri).decode("utf-8", "surrogateescape"),
        _epoch + _delta(seconds=ts.tv_sec, microseconds=ts.tv_nsec // 1000),
        _STATES[r.ssi_state],
    )


def state_change(r, time) -> t.StateChange:
    return t.StateChange(
        fmri_of_name(r.ssc_source),
        _STATES[r.ssc_state],
        _STATES[r.ssc_nextState],
        optional_text(r.ssc_auxState),
        when(r.ssc_stateTime),
        optional_text(r.ssc_reason),
        when(time),
    )


def addition(r, time) -> t.Addition:
    return t.Addition(
        text(r.sa_frmi),
        instance_info(r.sa_instance) if r.sa_instance != NULL else None,
        service_info(r.sa_service) if r.sa_service != NULL else None,
        when(time),
    )


def removal(r, time) -> t.Removal:
    return t.Removal(text(r.sr_fmri), when(time))


# ---- statuses --------------------------------------------------------------------


def failure(status: int, error_out=None, what: Optional[str] = None) -> Error:
    """The exception for a failed call; takes over (and releases) an error record."""
    if status == Status.SERVER_OBJECT and error_out is not None and error_out[0] != NULL:
        record = error_out[0]
        try:
            code = t.ErrorCode(record.sqe_error)
            target = t.ErrorTarget(record.sqe_target)
            aux = optional_text(record.sqe_aux)
            message = optional_text(record.sqe_message)
        finally:
            error_out[0] = NULL
            lib.qor_QorError_free(record)
        return error_class(status, code)(
            status, message, code=code, target=target, aux=aux, what=what
        )
    message = text(lib.zc_strerror(status))
    return error_class(status)(status, message, what=what)
