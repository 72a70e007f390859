"""pexpect's ``spawn`` with its terminal and program started through kova.

Switch with one import::

    import kova.pexpect as pexpect

    child = pexpect.spawn("sh", ["-i"], encoding="utf-8")
    child.expect(r"\\$ ")
    child.sendline("echo hello")
    child.expect("hello")

:class:`spawn` is a subclass of pexpect's own ``spawn``: everything but the
start of the program (``expect``, ``send``, ``interact``, logging, timeouts,
``wait``, ``close``) is pexpect's code, working on a :class:`kova.PtyProcess`
in place of a ptyprocess one, so the interpreter is never forked. ``EOF``,
``TIMEOUT`` and ``ExceptionPexpect`` are pexpect's own classes, re-exported
so that ``except pexpect.EOF`` keeps working.

Two of pexpect's arguments work differently, since no code of the caller
can run in the started process: ``preexec_fn`` raises the error that
:meth:`kova.PtyProcess.spawn` raises for it, and ``ignore_sighup=True`` starts the
program through ``env --ignore-signal=HUP`` (GNU coreutils), which ignores
SIGHUP and then runs the program in the same process.

Needs pexpect (Debian: python3-pexpect); importing this module without it
raises ``ImportError``.
"""

from __future__ import annotations

import contextlib
import os
from typing import Any, Callable, Iterator, List, Optional, Tuple

try:
    import pexpect as _pexpect  # type: ignore[import]  # pexpect ships no type hints
except ImportError as _error:  # pragma: no cover - depends on the machine
    raise ImportError(
        "kova.pexpect needs the pexpect package (Debian: python3-pexpect)",
        name="pexpect") from _error

from pexpect import EOF, TIMEOUT, ExceptionPexpect

from . import PtyProcess, PtyProcessError

__all__ = ["spawn", "spawnu", "EOF", "TIMEOUT", "ExceptionPexpect"]

# Ignores SIGHUP, then execs the rest of its arguments in the same process.
_IGNORE_SIGHUP = ["/usr/bin/env", "--ignore-signal=HUP", "--"]


class spawn(_pexpect.spawn):
    """pexpect's ``spawn``, taking the same arguments; see the module's text
    for ``preexec_fn`` and ``ignore_sighup``."""

    #: The class of :attr:`ptyproc`, the process object pexpect works on.
    ptyprocess_class = PtyProcess

    def _spawn(self, command: Any, args: List[Any] = [],
               preexec_fn: Optional[Callable[[], Any]] = None,
               dimensions: Optional[Tuple[int, int]] = None) -> None:
        self._preexec_fn = preexec_fn
        super()._spawn(command, args, preexec_fn, dimensions)

    def _spawnpty(self, args: List[Any], **kwargs: Any) -> PtyProcess:
        # For ignore_sighup pexpect wraps preexec_fn in one of its own: hand
        # on the user's alone, which PtyProcess.spawn refuses.
        kwargs["preexec_fn"] = self._preexec_fn
        if self.ignore_sighup:
            if isinstance(args[0], bytes):
                args = [os.fsencode(a) for a in _IGNORE_SIGHUP] + list(args)
            else:
                args = _IGNORE_SIGHUP + list(args)
        return self.ptyprocess_class.spawn(args, **kwargs)

    # pexpect turns ptyprocess's PtyProcessError into ExceptionPexpect; the
    # same for kova's, so that callers catch what they caught before.
    def close(self, force: bool = True) -> None:
        with _as_pexpect_error():
            super().close(force)

    def wait(self) -> Optional[int]:
        with _as_pexpect_error():
            return super().wait()

    def isalive(self) -> bool:
        with _as_pexpect_error():
            return super().isalive()


@contextlib.contextmanager
def _as_pexpect_error() -> Iterator[None]:
    try:
        yield
    except PtyProcessError as e:
        raise ExceptionPexpect(*e.args) from e


def spawnu(*args: Any, **kwargs: Any) -> spawn:
    """:class:`spawn` with ``encoding="utf-8"`` unless given, like pexpect's ``spawnu``."""
    kwargs.setdefault("encoding", "utf-8")
    return spawn(*args, **kwargs)
