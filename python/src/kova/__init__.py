"""kova: programs in pseudo-terminals for Python, without forking the
interpreter.

Each program is started by the small kova launcher (found from the
``launcher`` argument, ``KOVA_LAUNCHER``, the launcher built into this
package, or ``PATH``), which hands the terminal's master back, stays the
program's parent and ends with its status: the program's status comes from
this process's own child, and nothing else of the process is touched.

    import kova
    with kova.PtyProcessUnicode.spawn(["sh", "-c", "echo hello; exit 3"]) as p:
        print(p.read(), end="")
        print(p.wait())
"""

from ._launch import find_launcher
from ._spare import close_spare, start_spare
from ._ptyprocess import PtyProcess, PtyProcessUnicode
from .errors import (
    CwdNotFoundError,
    KovaError,
    LaunchError,
    LauncherExitedError,
    LauncherNotFoundError,
    LauncherKilledError,
    LauncherTimeoutError,
    ProgramNotFoundError,
    ProgramPermissionError,
    ProtocolError,
    PtyProcessError,
    RequestRejectedError,
    StatusGoneError,
)

__version__ = "0.1.0"

__all__ = [
    "PtyProcess",
    "PtyProcessUnicode",
    "find_launcher",
    "start_spare",
    "close_spare",
    "KovaError",
    "LaunchError",
    "ProgramNotFoundError",
    "LauncherNotFoundError",
    "CwdNotFoundError",
    "ProgramPermissionError",
    "RequestRejectedError",
    "ProtocolError",
    "LauncherTimeoutError",
    "PtyProcessError",
    "LauncherKilledError",
    "LauncherExitedError",
    "StatusGoneError",
]
