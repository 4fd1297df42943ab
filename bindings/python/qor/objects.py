"""The remote objects of the four interfaces: Entity, Service, Instance, Master."""

from __future__ import annotations

import os
import threading
from typing import Iterable, List, Optional, Sequence, Tuple, Union

from . import _calls as call
from . import _convert as cv
from . import records as t
from ._ffi import ffi, lib
from .errors import ConnectionLost, NotFound, Status

NULL = ffi.NULL
_releasing = threading.Lock()


def default_locale() -> str:
    """The locale of names and descriptions: $LC_ALL, $LC_MESSAGES, $LANG, else "C"."""
    for variable in ("LC_ALL", "LC_MESSAGES", "LANG"):
        if os.environ.get(variable):
            return os.environ[variable]
    return "C"


class _Handle:
    """A handle to a remote object, released by close() or with its connection."""

    _close_order = 1

    def __init__(self, connection, handle, label: str) -> None:
        self.connection = connection
        self._handle = handle
        self.label = label

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<qor.{type(self).__name__} {self.label}>"

    def close(self) -> None:
        """Releases the handle now (also done when the object is garbage).

        Calls still running on it in other threads must have returned: like
        the library's handles, one is not released while it is in use.
        """
        with _releasing:  # a handle closed by two threads at once is released once
            handle, self._handle = self._handle, None
        if handle is not None:
            ffi.release(handle)

    @property
    def _h(self):
        handle = self._handle
        if handle is None:
            raise ConnectionLost(Status.CLIENT_CONNERR, f"{self.label}: the handle is closed")
        return handle


class Entity(_Handle):
    """What services and instances have in common: identity, dependencies, properties."""

    # ---- attributes ----------------------------------------------------------

    @property
    def fmri(self) -> str:
        """The entity's FMRI."""
        return call.string(self.label, lib.qor_Entity_get_fmri, self._h, with_error=False)

    @property
    def scope(self) -> str:
        """The name of the entity's scope."""
        return call.string(self.label, lib.qor_Entity_get_scope, self._h, with_error=False)

    @property
    def service(self) -> str:
        """The name of the entity's service."""
        return call.string(self.label, lib.qor_Entity_get_service, self._h, with_error=False)

    @property
    def dependencies(self) -> List[t.Dependency]:
        return call.block(
            self.label, "qor_Dependency_t", cv.dependency, lib.qor_Dependency_array_free,
            lib.qor_Entity_get_dependencies, self._h,
        )

    @property
    def manpages(self) -> List[t.Manpage]:
        return call.block(
            self.label, "qor_Manpage_t", cv.manpage, lib.qor_Manpage_array_free,
            lib.qor_Entity_get_manpages, self._h,
        )

    @property
    def doclinks(self) -> List[t.Doclink]:
        return call.block(
            self.label, "qor_Doclink_t", cv.doclink, lib.qor_Doclink_array_free,
            lib.qor_Entity_get_doclinks, self._h,
        )

    @property
    def pgs(self) -> List[t.PropertyGroup]:
        """The entity's property groups."""
        return call.block(
            self.label, "qor_PropertyGroup_t", cv.property_group,
            lib.qor_PropertyGroup_array_free, lib.qor_Entity_get_pgs, self._h,
        )

    @property
    def decorations(self) -> List[t.Decoration]:
        """Where the entity's settings come from."""
        return call.block(
            self.label, "qor_Decoration_t", cv.decoration, lib.qor_Decoration_array_free,
            lib.qor_Entity_get_decorations, self._h,
        )

    # ---- methods -------------------------------------------------------------

    def _what(self, name: Optional[str], operation: str) -> str:
        return f"{self.label}: {name}: {operation}" if name else f"{self.label}: {operation}"

    def delete(self) -> None:
        """Deletes the entity."""
        call.act(self._what(None, "delete"), lib.qor_Entity_delete, self._h)

    def delete_cust(self) -> None:
        """Removes the administrator's customisations of the entity."""
        call.act(self._what(None, "delete customisations"), lib.qor_Entity_deleteCust, self._h)

    def create_pg(self, name: str, type: str, flags: int = 0) -> None:
        """Creates the property group ``name`` of type ``type``."""
        call.act(
            self._what(name, "create property group"), lib.qor_Entity_createPG, self._h,
            cv.encode(name), cv.encode(type), flags,
        )

    def delete_pg(self, name: str) -> None:
        """Deletes the property group ``name``."""
        call.act(self._what(name, "delete property group"), lib.qor_Entity_deletePG, self._h,
                 cv.encode(name))

    def read_pg_decorations(self, name: str) -> List[t.Decoration]:
        """Where the settings of the property group ``name`` come from."""
        return call.block(
            self._what(name, "read decorations"), "qor_Decoration_t", cv.decoration,
            lib.qor_Decoration_array_free, lib.qor_Entity_readPGDecorations, self._h,
            cv.encode(name),
        )

    def delete_pg_cust(self, name: str) -> None:
        """Removes the customisations of the property group ``name``."""
        call.act(self._what(name, "delete customisations"), lib.qor_Entity_deletePGCust,
                 self._h, cv.encode(name))

    def read_properties(self, pg_names: Optional[Iterable[str]] = None) -> List[t.Property]:
        """The properties of the groups named, or of every group."""
        names = None if pg_names is None else call.StringVector(pg_names)
        return call.block(
            self._what(None, "read properties"), "qor_Property_t", cv.property_,
            lib.qor_Property_array_free, lib.qor_Entity_readProperties, self._h,
            NULL if names is None else names.vector, 0 if names is None else names.count,
        )

    def write_properties(self, changes: Iterable[t.PropChange]) -> None:
        """Writes several properties in one call (all or nothing)."""
        changes = list(changes)
        block = ffi.new("qor_PropChange_t[]", max(1, len(changes)))
        keep = []
        for k, change in enumerate(changes):
            kind = t.PropertyType.parse(change.type)
            vector = call.StringVector(t.value_to_text(kind, v) for v in change.values)
            name = ffi.new("char[]", cv.encode(change.name))
            keep += [vector, name]
            block[k].spc_name = name
            block[k].spc_type = kind.value
            block[k].spc_values = ffi.cast("char **", vector.vector)
            block[k].spc_values_count = vector.count
        call.act(self._what(None, "write properties"), lib.qor_Entity_writeProperties, self._h,
                 block, len(changes))

    def read_property(self, name: str) -> t.Property:
        """The property ``name`` ("group/property")."""
        return call.record(
            self._what(name, "read"), "qor_Property_t", cv.property_, lib.qor_Property_free,
            lib.qor_Entity_readProperty, self._h, cv.encode(name),
        )

    def write_property(
        self,
        name: str,
        values: Union[t.Value, Sequence[t.Value]],
        type: Union[t.PropertyType, str, None] = None,
    ) -> None:
        """Sets the property ``name`` ("group/property") to ``values``.

        ``values`` is one value or a sequence; Python values are written in
        their type's form (see :func:`qor.value_to_text`). Without ``type``
        the property keeps the type it has, and a new one takes the type the
        values suggest (astring for text).
        """
        if isinstance(values, (str, bytes, bool, int)) or not isinstance(values, Sequence):
            values = [values]
        if type is None:
            try:
                kind = self.read_property(name).type
            except NotFound:
                kind = t.infer_type(values)
        else:
            kind = t.PropertyType.parse(type)
        vector = call.StringVector(t.value_to_text(kind, v) for v in values)
        call.act(
            self._what(name, "write"), lib.qor_Entity_writeProperty, self._h, cv.encode(name),
            kind.value, vector.vector, vector.count,
        )

    def delete_property(self, name: str) -> None:
        """Deletes the property ``name``."""
        call.act(self._what(name, "delete"), lib.qor_Entity_deleteProperty, self._h,
                 cv.encode(name))

    def read_property_decorations(self, name: str) -> List[t.Decoration]:
        """Where the setting of the property ``name`` comes from, layer by layer."""
        return call.block(
            self._what(name, "read decorations"), "qor_Decoration_t", cv.decoration,
            lib.qor_Decoration_array_free, lib.qor_Entity_readPropertyDecorations, self._h,
            cv.encode(name),
        )

    def delete_property_cust(self, name: str) -> None:
        """Removes the administrator's customisation of the property ``name``."""
        call.act(self._what(name, "delete customisation"), lib.qor_Entity_deletePropertyCust,
                 self._h, cv.encode(name))

    def get_common_name(self, locale: Optional[str] = None) -> Optional[str]:
        """The entity's name in ``locale`` (default: from the environment, else "C")."""
        return call.string(self._what(None, "common name"), lib.qor_Entity_getCommonName,
                           self._h, cv.encode(locale or default_locale()))

    def get_description(self, locale: Optional[str] = None) -> Optional[str]:
        """The entity's description in ``locale``."""
        return call.string(self._what(None, "description"), lib.qor_Entity_getDescription,
                           self._h, cv.encode(locale or default_locale()))

    def get_pg_templates(self, locale: Optional[str] = None) -> List[t.PGTemplate]:
        """The property-group templates, named and described in ``locale``."""
        return call.block(
            self._what(None, "templates"), "qor_PGTemplate_t", cv.pg_template,
            lib.qor_PGTemplate_array_free, lib.qor_Entity_getPGTemplates, self._h,
            cv.encode(locale or default_locale()),
        )

    def get_prop_templates(
        self, pg_name: str, pg_type: str, locale: Optional[str] = None
    ) -> List[t.PropTemplate]:
        """The property templates of the group ``pg_name`` of type ``pg_type``."""
        return call.block(
            self._what(pg_name, "templates"), "qor_PropTemplate_t", cv.prop_template,
            lib.qor_PropTemplate_array_free, lib.qor_Entity_getPropTemplates, self._h,
            cv.encode(pg_name), cv.encode(pg_type), cv.encode(locale or default_locale()),
        )


class Service(Entity):
    """A service: an Entity with instances."""

    @property
    def instances(self) -> Tuple[str, ...]:
        """The names of the service's instances."""
        return call.strings(self.label, lib.qor_Service_get_instances, self._h)

    def instance(self, name: str) -> "Instance":
        """The instance ``name`` of this service."""
        return self.connection.instance(self.label, name)


class Instance(Entity):
    """An instance of a service: state, restarter, snapshots, and what changes them."""

    @property
    def instance(self) -> str:
        """The instance's own name."""
        return call.string(self.label, lib.qor_Instance_get_instance, self._h, with_error=False)

    @property
    def restarter(self) -> str:
        """The FMRI of the instance's restarter."""
        return call.string(self.label, lib.qor_Instance_get_restarter, self._h)

    @property
    def enabled(self) -> bool:
        return bool(call.scalar(self.label, "boolean_t", lib.qor_Instance_get_enabled, self._h))

    @property
    def state(self) -> t.State:
        return t.State(call.scalar(self.label, "qor_QORState_t", lib.qor_Instance_get_state, self._h))

    @property
    def ex_state(self) -> t.ExtendedState:
        """The full state: state, next state, aux state, time, contract, enabled flags."""
        return call.record(
            self.label, "qor_ExtendedState_t", cv.extended_state, lib.qor_ExtendedState_free,
            lib.qor_Instance_get_ex_state, self._h,
        )

    @property
    def snapshots(self) -> Tuple[str, ...]:
        """The names of the instance's snapshots."""
        return call.strings(self.label, lib.qor_Instance_get_snapshots, self._h)

    def read_snapshot_pgs(self, snapshot: Optional[str] = None) -> List[t.PropertyGroup]:
        """The property groups of ``snapshot`` (default: the running one)."""
        return call.block(
            self._what(snapshot, "snapshot property groups"), "qor_PropertyGroup_t",
            cv.property_group, lib.qor_PropertyGroup_array_free, lib.qor_Instance_readSnapshotPGs,
            self._h, NULL if snapshot is None else cv.encode(snapshot),
        )

    def read_snapshot_properties(
        self, pg_names: Optional[Iterable[str]] = None, snapshot: Optional[str] = None
    ) -> List[t.Property]:
        """The properties of the groups named (default: all) in ``snapshot``."""
        names = None if pg_names is None else call.StringVector(pg_names)
        return call.block(
            self._what(snapshot, "snapshot properties"), "qor_Property_t", cv.property_,
            lib.qor_Property_array_free, lib.qor_Instance_readSnapshotProperties, self._h,
            NULL if names is None else names.vector, 0 if names is None else names.count,
            NULL if snapshot is None else cv.encode(snapshot),
        )

    def read_snapshot_property(self, name: str, snapshot: Optional[str] = None) -> t.Property:
        """The property ``name`` in ``snapshot`` (default: the running one)."""
        return call.record(
            self._what(name, "snapshot read"), "qor_Property_t", cv.property_,
            lib.qor_Property_free, lib.qor_Instance_readSnapshotProperty, self._h,
            cv.encode(name), NULL if snapshot is None else cv.encode(snapshot),
        )

    def clear(self) -> None:
        """Clears the maintenance or degraded state."""
        call.act(self._what(None, "clear"), lib.qor_Instance_clear, self._h)

    def restart(self) -> None:
        call.act(self._what(None, "restart"), lib.qor_Instance_restart, self._h)

    def refresh(self) -> None:
        """Makes the instance reread its configuration."""
        call.act(self._what(None, "refresh"), lib.qor_Instance_refresh, self._h)

    def maintain(self, *, immediate: bool = False, temporary: bool = False) -> None:
        """Puts the instance into maintenance (at once when ``immediate``; until reboot when ``temporary``)."""
        call.act(self._what(None, "maintain"), lib.qor_Instance_maintain, self._h,
                 bool(immediate), bool(temporary))

    def enable(self, *, temporary: bool = False) -> None:
        """Enables the instance (only until the system restarts when ``temporary``)."""
        call.act(self._what(None, "enable"), lib.qor_Instance_enable, self._h, bool(temporary))

    def disable(self, *, temporary: bool = False) -> None:
        """Disables the instance (only until the system restarts when ``temporary``)."""
        call.act(self._what(None, "disable"), lib.qor_Instance_disable, self._h, bool(temporary))

    def get_log_info(self, max_size: int = 0) -> t.LogInfo:
        """The instance's log: name, size, time and its last ``max_size`` bytes (0: all)."""
        return call.record(
            self._what(None, "log"), "qor_LogInfo_t", cv.log_info, lib.qor_LogInfo_free,
            lib.qor_Instance_getLogInfo, self._h, int(max_size),
        )


class Master(_Handle):
    """The master object: every service and instance in one call, and the events."""

    @property
    def services(self) -> List[t.ServiceInfo]:
        return call.block(
            "master object", "qor_StructService_t", cv.service_info,
            lib.qor_StructService_array_free, lib.qor_Master_get_services, self._h,
        )

    @property
    def instances(self) -> List[t.InstanceInfo]:
        """Every instance with its state and the time it entered it."""
        return call.block(
            "master object", "qor_StructInstance_t", cv.instance_info,
            lib.qor_StructInstance_array_free, lib.qor_Master_get_instances, self._h,
        )

    def subscribe(self, *events: str, pattern: Optional[str] = None,
                  liveness: Optional[float] = 5.0):
        """A subscription to the events named (default: "statechange").

        See :class:`qor.Subscription`; ``pattern`` (a glob over FMRIs, e.g.
        ``"network/*"``) keeps only the events of matching objects; a waiting
        reader checks every ``liveness`` seconds that the daemon is there.
        """
        from .events import Subscription

        return Subscription(self.connection, events or ("statechange",), pattern=pattern,
                            liveness=liveness)
