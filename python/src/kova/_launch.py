"""Starting a program in a new terminal through the kova launcher.

A launch takes the process's spare launcher (see :mod:`kova._spare`) when
there is one fit for it and the request can name the program's environment
and directory; otherwise it starts a launcher for itself (a cold launch),
which gets the environment as its own. Either way the program gets the
same: see :mod:`kova._launcher` for the exchange and :mod:`kova._launched`
for how its status is collected.

Everything here is safe to call from many threads at once. A launch called
from the main thread runs where no KeyboardInterrupt can land halfway (with
every signal blocked, or in a short-lived thread of its own); an interrupt
of the caller lets it finish, then ends what it started.
"""

from __future__ import annotations

import _signal
import _thread
import ctypes
import errno
import os
import shutil
import signal
import threading
import time
from typing import Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

from . import _launcher, _spare
from ._launched import Exit, Launched, Slot
from ._request import Request, StrOrBytes, encode_request, environment
from .errors import LaunchError, LauncherNotFoundError

__all__ = ["Exit", "Launched", "Slot", "launch", "encode_request", "find_launcher"]

_PACKAGE_LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "kova")
_ALL_SIGNALS = tuple(int(sig) for sig in signal.valid_signals())
# The C function itself: signal.pthread_sigmask turns each signal of the mask
# it returns into an enum member, a quarter of a millisecond per launch.
_sigmask = getattr(_signal, "pthread_sigmask", signal.pthread_sigmask)


# Launchers found along PATH, by name and PATH, so that a spawn does not
# walk PATH each time.
_found: Dict[Tuple[str, Optional[str]], str] = {}


def find_launcher(launcher: Optional[StrOrBytes] = None) -> str:
    """The launcher's path: ``launcher`` if given, else ``KOVA_LAUNCHER``,
    else ``bin/kova`` inside this package (built into it when it was
    installed), else ``kova`` along ``PATH``. A name without a slash is
    looked up along ``PATH``, once for each ``PATH``."""
    if launcher is None:
        launcher = os.environ.get("KOVA_LAUNCHER") or None
    if launcher is None and os.access(_PACKAGE_LAUNCHER, os.X_OK):
        return _PACKAGE_LAUNCHER
    name = os.fsdecode(launcher) if launcher is not None else "kova"
    if "/" in name:
        return name
    key = (name, os.environ.get("PATH"))
    found = _found.get(key)
    if found is None or not os.access(found, os.X_OK):
        found = shutil.which(name)
        if found is None:
            if launcher is None:  # nothing named: say where it was looked for
                raise LauncherNotFoundError("posix_spawn", errno.ENOENT, os.strerror(errno.ENOENT), name)
            raise LaunchError("posix_spawn", errno.ENOENT, os.strerror(errno.ENOENT), name)
        _found[key] = found
    return found


def _launch(
    argv: Sequence[StrOrBytes],
    cwd: Optional[StrOrBytes],
    env: Optional[Mapping[StrOrBytes, StrOrBytes]],
    dimensions: Tuple[int, int],
    pass_fds: Iterable[int],
    launcher: Optional[StrOrBytes],
    timeout: float,
    modes: Optional[Mapping[str, Union[bool, int]]],
    slot: Slot,
    spare: bool,
) -> Launched:
    rows, cols = dimensions
    request = Request(argv, cwd, cols, rows, modes)
    passed = sorted(set(pass_fds))
    for fd in passed:
        if not isinstance(fd, int) or fd < 3:
            raise ValueError(
                "descriptor %r cannot be passed: 0 to 2 are the program's terminal" % (fd,)
            )
        try:
            os.fstat(fd)
        except OSError:
            raise ValueError("descriptor %d to pass is not open" % fd) from None
    entries = environment(env)
    path = find_launcher(launcher)
    argv0 = os.fsdecode(os.fspath(argv[0]))
    cwd_text = None if cwd is None else os.fsdecode(os.fspath(cwd))
    deadline = time.monotonic() + timeout
    # Descriptors to pass need a launcher started with them.
    spare = spare and not passed and _spare.allowed()
    started = None
    # A relative path names the launcher from the directory of the moment.
    spare_path = path if path.startswith("/") else os.path.abspath(path)
    if spare and _spare.expected(spare_path):
        data = request.for_spare(entries)
        if data is not None:
            started = _spare.take(spare_path)
    if started is None:
        data = request.cold()
    else:
        try:
            launched = started.run(data, deadline, argv0, cwd_text)
            slot.fill(launched)
            return launched
        except _launcher.Unread:
            # Killed as it was taken, say: it never had the request.
            data = request.cold()
        finally:
            _spare.refill(spare_path)
    started = _launcher.start(path, entries, passed, ctypes.c_int(0))
    if spare:
        _spare.prepare()
    try:
        launched = started.run(data, deadline, argv0, cwd_text)
    except _launcher.Unread as unread:
        raise unread.__cause__ from None
    finally:
        if spare:
            _spare.refill(spare_path)
    slot.fill(launched)
    return launched


def launch(
    argv: Sequence[StrOrBytes],
    *,
    cwd: Optional[StrOrBytes] = None,
    env: Optional[Mapping[StrOrBytes, StrOrBytes]] = None,
    dimensions: Tuple[int, int] = (24, 80),
    pass_fds: Iterable[int] = (),
    launcher: Optional[StrOrBytes] = None,
    timeout: float = 30.0,
    modes: Optional[Mapping[str, Union[bool, int]]] = None,
    slot: Optional[Slot] = None,
    spare: bool = True,
) -> Launched:
    """Starts ``argv`` in a new terminal of ``dimensions`` (rows, cols) and
    returns it.

    ``env`` None gives the program this process's environment; otherwise
    ``env`` is its whole environment (empty included). ``pass_fds`` are
    passed to the program under their own numbers (3 and up). ``modes``
    are terminal modes set before the program starts (stty's names).
    ``timeout`` bounds the wait for the launcher's outcome. ``spare``
    False makes this launch cold, and it starts no spare. What is started
    is also put in ``slot`` as soon as it exists: a caller interrupted
    after this call began discards it from there.
    """
    if slot is None:
        slot = Slot()
        try:
            return launch(argv, cwd=cwd, env=env, dimensions=dimensions, pass_fds=pass_fds,
                          launcher=launcher, timeout=timeout, modes=modes, slot=slot,
                          spare=spare)
        except BaseException:
            slot.discard()
            raise
    args = (argv, cwd, env, dimensions, tuple(pass_fds), launcher, timeout, modes, slot, spare)
    if threading.current_thread() is not threading.main_thread():
        return _launch(*args)
    # In the main thread a signal handler (SIGINT's: KeyboardInterrupt) may
    # raise between any two steps. The launch runs where none can: with
    # every signal blocked, when this thread is the process's only one, so
    # that no other thread can take a signal meanwhile; else in a thread of
    # its own. An interrupted caller gets its exception once the launch has
    # ended, and what the launch started is ended then. The package's own
    # threads have every signal blocked.
    try:
        alone = len(os.listdir("/proc/self/task")) == 1 + _spare.threads_of_ours()
    except OSError:
        alone = False  # out of descriptors, say: the launch will tell
    if alone:
        return _launch_signals_blocked(args, slot)
    return _launch_in_a_thread(args, slot)


def _launch_signals_blocked(args: tuple, slot: Slot) -> Launched:
    mask = _sigmask(signal.SIG_BLOCK, ())
    try:
        _sigmask(signal.SIG_BLOCK, _ALL_SIGNALS)
        return _launch(*args)
    finally:
        # A signal that came meanwhile is handled as this call returns.
        _sigmask(signal.SIG_SETMASK, mask)


def _launch_in_a_thread(args: tuple, slot: Slot) -> Launched:
    outcome: List[object] = [None, None, False]  # result, error, finished
    done = _thread.allocate_lock()
    done.acquire()

    def run() -> None:
        try:
            outcome[0] = _launch(*args)
        except BaseException as e:
            outcome[1] = e
        finally:
            outcome[2] = True
            done.release()

    try:
        # Nothing in this block can be interrupted before the thread has
        # started: a signal's handler runs only after a call returns.
        _thread.start_new_thread(run, ())
        done.acquire()
    except BaseException as e:
        try:
            # Interrupted in the wait, or just after it ended. A thread that
            # could not be started (RuntimeError) never releases `done`.
            if not outcome[2]:
                done.acquire(timeout=1.0 if isinstance(e, RuntimeError) else -1)
        finally:
            slot.discard()
        raise
    if outcome[1] is not None:
        error = outcome[1]
        outcome[1] = None
        raise error  # type: ignore[misc]
    return outcome[0]  # type: ignore[return-value]
