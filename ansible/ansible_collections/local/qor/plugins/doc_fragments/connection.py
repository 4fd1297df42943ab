# The connection options every module of the collection takes.
from __future__ import annotations


class ModuleDocFragment:
    DOCUMENTATION = r"""
options:
  address:
    description:
      - The daemon to manage, C(unix:PATH) or C(ssh://[USER@]HOST[:PORT][/SOCKET]).
      - Default C($QOR_ADDRESS) on the managed host, else its local daemon's default socket
        (C(/run/qor/qord.sock) for root, C($XDG_RUNTIME_DIR/qor/qord.sock) for a user).
    type: str
  timeout:
    description: Seconds each call may take (the runtime's default is 30).
    type: float
requirements:
  - The Python package C(qor) and C(libqor_client.so.1) on the managed host
    (C($QOR_CLIENT_LIBRARY) names the library when it is not installed).
notes:
  - A refusal fails the task with the server's message in C(msg) and its status
    (C(status), C(status_code)) and error record (C(error_code), C(target), C(aux)).
"""
