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

``run``, ``runu`` and ``replwrap`` (``replwrap.bash()``,
``replwrap.python()``, ``replwrap.REPLWrapper``) are pexpect's own code too,
bound to this module's :class:`spawn` in place of pexpect's; pexpect itself
is left unchanged.

``preexec_fn`` cannot run in the started program (no code of the caller
can); pexpect's ``ignore_sighup=True`` works: it starts the program through
``env --ignore-signal=HUP`` (GNU coreutils), which ignores SIGHUP and then
runs the program in the same process.

Needs pexpect (Debian: python3-pexpect); importing this module without it
raises ``ImportError``.
"""

from __future__ import annotations

import contextlib
import sys
import types
from typing import Any, Dict, Iterator, List, Optional

try:
    import pexpect as _pexpect  # type: ignore[import]  # pexpect ships no type hints
except ImportError as _error:  # pragma: no cover - depends on the machine
    raise ImportError(
        "kova.pexpect needs the pexpect package (Debian: python3-pexpect)",
        name="pexpect") from _error
import importlib

# pexpect's package names its run function "run", hiding the module.
_pexpect_run = importlib.import_module("pexpect.run")
_pexpect_replwrap = importlib.import_module("pexpect.replwrap")

from pexpect import EOF, TIMEOUT, ExceptionPexpect

from . import PtyProcess, PtyProcessError

__all__ = ["spawn", "spawnu", "run", "runu", "replwrap", "EOF", "TIMEOUT", "ExceptionPexpect"]


class spawn(_pexpect.spawn):
    """pexpect's ``spawn``, taking the same arguments; the program is
    started by :meth:`kova.PtyProcess.spawn`. ``spare=False`` (not in
    pexpect) starts it cold, as for :meth:`kova.PtyProcess.spawn`."""

    #: The class of :attr:`ptyproc`, the process object pexpect works on.
    ptyprocess_class = PtyProcess

    def __init__(self, *args: Any, spare: bool = True, **kwargs: Any) -> None:
        self._kova_spare = spare
        super().__init__(*args, **kwargs)

    def _spawnpty(self, args: List[Any], **kwargs: Any) -> PtyProcess:
        return self.ptyprocess_class.spawn(args, spare=self._kova_spare, **kwargs)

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

    def kill(self, sig: int) -> None:
        # pexpect's sends to the pid; through the program's pidfd, never to
        # a recycled one.
        if self.isalive():
            self.ptyproc.kill(sig)


@contextlib.contextmanager
def _as_pexpect_error() -> Iterator[None]:
    try:
        yield
    except PtyProcessError as e:
        raise ExceptionPexpect(str(e)) from e


def spawnu(*args: Any, **kwargs: Any) -> spawn:
    """:class:`spawn` with ``encoding="utf-8"`` unless given, like pexpect's ``spawnu``."""
    kwargs.setdefault("encoding", "utf-8")
    return spawn(*args, **kwargs)


def _rebound(function: Any, names: Dict[str, Any]) -> Any:
    """``function``'s own code with some of its global names bound to other
    objects: pexpect's helpers then start their programs through kova."""
    copy = types.FunctionType(function.__code__, {**function.__globals__, **names},
                              function.__name__, function.__defaults__, function.__closure__)
    copy.__kwdefaults__ = function.__kwdefaults__
    copy.__doc__ = function.__doc__
    copy.__qualname__ = function.__qualname__
    return copy


run = _rebound(_pexpect_run.run, {"spawn": spawn})
runu = _rebound(_pexpect_run.runu, {"run": run})


def _replwrap_module() -> types.ModuleType:
    module = types.ModuleType(__name__ + ".replwrap", _pexpect_replwrap.__doc__)
    names = {"pexpect": sys.modules[__name__]}
    for name, value in vars(_pexpect_replwrap).items():
        if name.startswith("__"):
            continue
        if isinstance(value, types.FunctionType):
            value = _rebound(value, names)
        elif value is _pexpect_replwrap.REPLWrapper:
            value = type("REPLWrapper", (value,), {
                "__init__": _rebound(value.__init__, names),
                "__module__": module.__name__, "__doc__": value.__doc__})
            names["REPLWrapper"] = value
        setattr(module, name, value)
    return module


replwrap = _replwrap_module()
sys.modules[replwrap.__name__] = replwrap
