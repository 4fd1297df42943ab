"""The module's enumerations and records as Python values.

Enumerations are :class:`enum.Enum` classes whose values are the C
constants; records are dataclasses (with slots); times are timezone-aware
:class:`datetime.datetime` values in UTC; string vectors are tuples.
"""

from __future__ import annotations

import datetime as _dt
import enum
from dataclasses import dataclass
from decimal import Decimal
from typing import Optional, Tuple, Union


class _Named(enum.Enum):
    """An enumeration whose members are also found by their lower-case name."""

    @classmethod
    def parse(cls, text: Union[str, "_Named"]):
        """The member named ``text`` (any case), or the member itself."""
        if isinstance(text, cls):
            return text
        try:
            return cls[str(text).upper()]
        except KeyError:
            known = ", ".join(m.name.lower() for m in cls)
            raise ValueError(f"{text!r} is not a {cls.__name__} (one of {known})") from None

    def __str__(self) -> str:
        return self.name.lower()


class DepGrouping(_Named):
    """How the targets of a dependency must be satisfied."""

    REQUIRE_ALL = 0
    REQUIRE_ANY = 1
    EXCLUDE_ALL = 2
    OPTIONAL_ALL = 3


class DepRestart(_Named):
    """On which events of a dependency the dependent entity restarts."""

    ERROR = 0
    RESTART = 1
    REFRESH = 2
    NONE = 3


class PropertyType(_Named):
    """Type of a property's values (they travel as text)."""

    UNKNOWN = 0
    BOOLEAN = 1
    COUNT = 2
    INTEGER = 3
    TIME = 4
    ASTRING = 5
    OPAQUE = 6
    USTRING = 100
    URI = 200
    FMRI = 201
    HOST = 300
    HOSTNAME = 301
    NET_ADDRESS_V4 = 302
    NET_ADDRESS_V6 = 303
    NET_ADDRESS = 304


class PropertyVisibility(_Named):
    """Who may see and change a property described by a template."""

    HIDDEN = 0
    READONLY = 1
    READWRITE = 2


class ErrorCode(_Named):
    """What went wrong, in the server's error record."""

    INTERNAL = 0
    DENIED = 1
    READONLY = 2
    NOTFOUND = 3
    EXISTS = 4
    BADVALUE = 5
    BADSTATE = 6
    INVALID = 7


class ErrorTarget(_Named):
    """What the server's error record refers to."""

    NONE = 0
    SNAPSHOT = 1
    PROPERTYGROUP = 2
    PROPERTY = 3
    VALUE = 4


class State(_Named):
    """State of an instance."""

    NONE = 0
    UNINIT = 1
    MAINT = 2
    OFFLINE = 3
    DISABLED = 4
    ONLINE = 5
    DEGRADED = 6
    LEGACY = 7


# ---- typed property values ---------------------------------------------------

Value = Union[bool, int, str, bytes, _dt.datetime]
_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


def value_from_text(kind: PropertyType, text: str) -> Value:
    """A property value as the Python value of its type.

    boolean: bool; count and integer: int; time (seconds since the epoch):
    datetime in UTC (to the microsecond); opaque (hexadecimal): bytes;
    every other type: the text itself.
    """
    if kind is PropertyType.BOOLEAN:
        return text == "true"
    if kind in (PropertyType.COUNT, PropertyType.INTEGER):
        return int(text)
    if kind is PropertyType.TIME:
        return _EPOCH + _dt.timedelta(seconds=float(Decimal(text)))
    if kind is PropertyType.OPAQUE:
        return bytes.fromhex(text)
    return text


def value_to_text(kind: PropertyType, value: Value) -> str:
    """The text the server expects for ``value`` as a property of type ``kind``.

    Text passes unchanged (the server checks it); bool, int, bytes and
    datetime become the form their type is written in.
    """
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).hex()
    if isinstance(value, _dt.datetime):
        if value.tzinfo is None:
            raise ValueError("a time value needs a timezone (e.g. datetime.timezone.utc)")
        delta = value - _EPOCH
        seconds = delta.days * 86400 + delta.seconds
        return f"{seconds}.{delta.microseconds:06d}" if delta.microseconds else str(seconds)
    raise TypeError(f"a {type(value).__name__} is no property value of type {kind}")


def infer_type(values) -> PropertyType:
    """The property type a list of Python values suggests (astring for text)."""
    kinds = {type(v) for v in values}
    if kinds == {bool}:
        return PropertyType.BOOLEAN
    if kinds == {int}:
        return PropertyType.COUNT if all(v >= 0 for v in values) else PropertyType.INTEGER
    if kinds and all(issubclass(k, _dt.datetime) for k in kinds):
        return PropertyType.TIME
    if kinds and all(issubclass(k, (bytes, bytearray)) for k in kinds):
        return PropertyType.OPAQUE
    return PropertyType.ASTRING


# ---- records -----------------------------------------------------------------


@dataclass(slots=True)
class Dependency:
    """A dependency of an entity."""

    name: str
    targets: Tuple[str, ...]
    grouping: DepGrouping
    restart_on: DepRestart


@dataclass(slots=True)
class Property:
    """A property with its values as the server sends them (text)."""

    name: str
    type: PropertyType
    values: Tuple[str, ...]

    @property
    def typed_values(self) -> Tuple[Value, ...]:
        """The values as Python values of the property's type (see value_from_text)."""
        return tuple(value_from_text(self.type, v) for v in self.values)

    @property
    def value(self) -> Optional[Value]:
        """The one typed value of a single-valued property; None when it has none."""
        return value_from_text(self.type, self.values[0]) if self.values else None


@dataclass(slots=True)
class PropChange:
    """One property to write with Entity.write_properties."""

    name: str
    type: PropertyType
    values: Tuple[Value, ...]


@dataclass(slots=True)
class Manpage:
    """A manual page; path may be None."""

    title: str
    section: str
    path: Optional[str]


@dataclass(slots=True)
class Doclink:
    """A documentation link."""

    name: str
    uri: str


@dataclass(slots=True)
class PropertyGroup:
    """A property group."""

    name: str
    type: str
    flags: int


@dataclass(slots=True)
class PGTemplate:
    """A property-group template; the localized name and description may be None."""

    pg_name: str
    pg_type: str
    required: bool
    name: Optional[str]
    description: Optional[str]


@dataclass(slots=True)
class PropTemplate:
    """A property template; name, description, units and separators may be None."""

    prop_name: str
    prop_type: PropertyType
    required: bool
    name: Optional[str]
    description: Optional[str]
    units: Optional[str]
    visibility: PropertyVisibility
    cardinality_min: int
    cardinality_max: int
    separators: Optional[Tuple[str, ...]]


@dataclass(slots=True)
class Decoration:
    """Where a setting comes from; bundle, type and values may be None."""

    layer: str
    bundle: Optional[str]
    modified: _dt.datetime
    type: Optional[str]
    values: Optional[Tuple[str, ...]]


@dataclass(slots=True)
class ExtendedState:
    """Full state of an instance; aux_state may be None."""

    state: State
    next_state: State
    aux_state: Optional[str]
    state_time: _dt.datetime
    contract_id: int
    enabled: bool
    enabled_temporarily: bool


@dataclass(slots=True)
class LogInfo:
    """An instance's log: name, size, modification time and (the last) bytes."""

    name: str
    size: int
    modified: _dt.datetime
    contents: bytes


@dataclass(slots=True)
class ServiceInfo:
    """A service as the master object lists it (fmri, instance names)."""

    fmri: str
    instances: Tuple[str, ...]


@dataclass(slots=True)
class InstanceInfo:
    """An instance as the master object lists it (fmri, state and its time)."""

    fmri: str
    state_time: _dt.datetime
    state: State


@dataclass(slots=True)
class StateChange:
    """The "statechange" event: an instance changed state."""

    fmri: str
    state: State
    next_state: State
    aux_state: Optional[str]
    state_time: _dt.datetime
    reason: Optional[str]
    time: _dt.datetime


@dataclass(slots=True)
class Addition:
    """The "additions" event: a service or an instance was added."""

    fmri: str
    instance: Optional[InstanceInfo]
    service: Optional[ServiceInfo]
    time: _dt.datetime


@dataclass(slots=True)
class Removal:
    """The "removals" event: a service or an instance was removed."""

    fmri: str
    time: _dt.datetime


Event = Union[StateChange, Addition, Removal]
