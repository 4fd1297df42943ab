"""Python access to the qor service manager, over libqor_client.

    import qor

    with qor.connect() as conn:                      # $QOR_ADDRESS or the local daemon
        for info in conn.master.instances:
            print(info.state.name, info.fmri)
        web = conn.instance("network/web:default")
        web.write_property("httpd/port", 8080)
        web.restart()
        with conn.master.subscribe("statechange") as events:
            for event in events:
                print(event.fmri, event.state)

See the package's README for the whole interface.
"""

from .client import Connection, check_address, connect, default_socket, split_fmri
from .objects import Entity, Instance, Master, Service, default_locale
from .errors import ConnectionLost, Denied, Error, Invalid, NotFound, Status
from .events import Subscription
from .records import (
    Addition,
    Decoration,
    DepGrouping,
    Dependency,
    DepRestart,
    Doclink,
    ErrorCode,
    ErrorTarget,
    Event,
    ExtendedState,
    InstanceInfo,
    LogInfo,
    Manpage,
    PGTemplate,
    PropChange,
    Property,
    PropertyGroup,
    PropertyType,
    PropertyVisibility,
    PropTemplate,
    Removal,
    ServiceInfo,
    State,
    StateChange,
    Value,
    infer_type,
    value_from_text,
    value_to_text,
)

__version__ = "1.0.0"

__all__ = [name for name in dir() if not name.startswith("_")]
