# Shared by the collection's modules: the qor package on the managed host,
# the connection options, and failures that carry the server's answer.
from __future__ import annotations

import traceback

CONNECTION_ARGS = dict(
    address=dict(type="str"),
    timeout=dict(type="float"),
)


try:
    import qor

    QOR_IMPORT_ERROR = None
except ImportError:  # reported by connect(), with the module's own failure
    qor = None
    QOR_IMPORT_ERROR = traceback.format_exc()


def connect(module):
    """A connection to the daemon the module's options name; fails the module otherwise."""
    if qor is None:
        module.fail_json(
            msg="the Python package qor cannot be imported on the managed host",
            exception=QOR_IMPORT_ERROR,
        )
    try:
        return qor.connect(module.params.get("address"), timeout=module.params.get("timeout"))
    except qor.Error as error:
        fail(module, error)


def error_fields(error) -> dict:
    """What a module reports about a failed call: the status and the error record."""
    return dict(
        status=error.status.name if hasattr(error.status, "name") else str(error.status),
        status_code=int(error.status),
        error_code=error.code.name if error.code is not None else None,
        target=error.target.name if error.target is not None else None,
        aux=error.aux,
        server_message=error.message,
    )


def fail(module, error, **result):
    """Fails the module with the error's text, status and the server's record."""
    module.fail_json(msg=str(error), **error_fields(error), **result)


def run(module, body):
    """Runs body(conn) on a fresh connection; a qor.Error fails the module with its fields."""
    conn = connect(module)
    try:
        with conn:
            result = body(conn)
    except qor.Error as error:
        fail(module, error)
    module.exit_json(**result)
