"""The exceptions that kova raises.

A failed launch says which step failed: the launcher's label for its failed
system call (``execvp``, ``posix_openpt``...), the error number and the
system's text, or the launcher's message for a request it rejected. The
classes also derive from the built-in exception that Python code already
catches for the same fault, so ``except FileNotFoundError`` works for a
missing program as it does with :mod:`subprocess`.
"""

from __future__ import annotations

import errno as _errno
import os
from typing import Optional

__all__ = [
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


class KovaError(Exception):
    """Base class of every exception raised by kova."""


class LaunchError(KovaError, OSError):
    """A system call failed while starting the program.

    ``label`` names the failed call (the launcher's own label, such as
    ``posix_openpt``, or ``posix_spawn`` when the launcher itself could not
    be started), ``errno`` and ``strerror`` are the system's number and text,
    and ``filename`` is the program, directory or launcher concerned, if any.
    """

    label: str

    def __init__(self, label: str, errno: int, strerror: str, filename: Optional[str] = None):
        if filename is None:
            super().__init__(errno, strerror)
        else:
            super().__init__(errno, strerror, filename)
        self.label = label

    def __reduce__(self):  # keeps the label through pickling
        return (type(self), (self.label, self.errno, self.strerror, self.filename))

    def __str__(self) -> str:
        text = "%s: %s" % (self.label, self.strerror)
        if self.filename is not None:
            text += ": %r" % (self.filename,)
        return text


class ProgramNotFoundError(LaunchError, FileNotFoundError):
    """The program was not found (the launcher's ``execvp`` failed with
    ``ENOENT`` or ``ENOTDIR``); ``filename`` is ``argv[0]``."""


class LauncherNotFoundError(LaunchError, FileNotFoundError):
    """No launcher was found: none was named (``launcher=``,
    ``KOVA_LAUNCHER``), the package holds none of its own (a package
    imported from its sources rather than installed by pip has none) and
    none is along ``PATH``; ``filename`` is the name looked up."""

    def __str__(self) -> str:
        return ("%s (no launcher named with launcher= or KOVA_LAUNCHER, none in this package at %s,"
                " which installing it with pip builds, and none along PATH)"
                % (super().__str__(), os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "kova")))


class CwdNotFoundError(LaunchError, FileNotFoundError):
    """The working directory does not exist or is not a directory;
    ``filename`` is the ``cwd`` given.

    The launcher reports a missing directory and a missing program under
    the same label; kova tells them apart by looking at the directory once
    the launch has failed.
    """


class ProgramPermissionError(LaunchError, PermissionError):
    """The program may not be run (the launcher's ``execvp`` failed with
    ``EACCES`` or ``EPERM``: not executable, a directory, a working
    directory that may not be entered); ``filename`` is ``argv[0]``."""


class RequestRejectedError(KovaError, ValueError):
    """The launcher rejected the request; ``message`` is its message."""

    message: str

    def __init__(self, message: str):
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        return self.message


class ProtocolError(KovaError, RuntimeError):
    """The launcher did not answer as it must (killed by a signal, an
    unexpected exit status, a malformed outcome line or handoff message):
    usually not kova at the path it was started from."""


class LauncherTimeoutError(KovaError, TimeoutError):
    """The launcher gave no outcome in time; it has been killed."""


class PtyProcessError(KovaError):
    """A process operation that cannot be done, such as a status that
    cannot be had (the name ptyprocess users know)."""


class LauncherKilledError(PtyProcessError):
    """The launcher, which waits for the program and ends with its status,
    was killed on its own while the program still ran: the program's status
    cannot be had. ``signal`` is the signal that killed the launcher."""

    signal: int

    def __init__(self, signal: int):
        super().__init__("the launcher was killed by signal %d while its program ran" % signal)
        self.signal = signal

    def __reduce__(self):
        return (type(self), (self.signal,))


class LauncherExitedError(PtyProcessError):
    """The launcher exited on its own while the program still ran (only a
    failure of its own wait does that): the program's status cannot be
    had. ``code`` is the launcher's exit code."""

    code: int

    def __init__(self, code: int):
        super().__init__("the launcher exited with status %d while its program ran" % code)
        self.code = code

    def __reduce__(self):
        return (type(self), (self.code,))


class StatusGoneError(PtyProcessError, ChildProcessError):
    """The program's status is gone: the launcher's status, which is the
    program's, was collected by other code of this process (a wait for any
    child), or the system discarded it because this process ignores
    SIGCHLD. The message says which. Also a ChildProcessError, what a
    ``waitpid`` raises there."""

    def __init__(self, message: str):
        super().__init__(_errno.ECHILD, message)

    def __str__(self) -> str:
        return self.strerror

    def __reduce__(self):
        return (type(self), (self.strerror,))
