"""kova: programs in pseudo-terminals for Python, without forking the
interpreter.

Each program is started by the small kova launcher (found from the
``launcher`` argument, ``KOVA_LAUNCHER``, a launcher installed inside this
package, or ``PATH``), which hands the terminal's master back. The first
launch makes this process a child subreaper, so that the program's exit
status comes here; see :func:`reap_orphans`.

    import kova
    with kova.PtyProcessUnicode.spawn(["sh", "-c", "echo hello; exit 3"]) as p:
        print(p.read(), end="")
        print(p.wait())
"""

from ._launch import find_launcher
from ._ptyprocess import PtyProcess, PtyProcessUnicode
from ._reaper import reap_orphans
from .errors import (
    CwdNotFoundError,
    KovaError,
    LaunchError,
    LauncherTimeoutError,
    ProgramNotFoundError,
    ProtocolError,
    PtyProcessError,
    RequestRejectedError,
)

__version__ = "0.1.0"

__all__ = [
    "PtyProcess",
    "PtyProcessUnicode",
    "reap_orphans",
    "find_launcher",
    "KovaError",
    "LaunchError",
    "ProgramNotFoundError",
    "CwdNotFoundError",
    "RequestRejectedError",
    "ProtocolError",
    "LauncherTimeoutError",
    "PtyProcessError",
]
