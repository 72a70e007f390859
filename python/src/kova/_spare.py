"""The process's spare launcher: one started ahead of time, sitting in its
read of the request, so that a launch only writes its request and reads the
outcome.

After a launch, a worker thread of the package's starts the next spare, so
that the call that used the last one pays nothing for it but a wake-up. The
worker has every signal blocked from its start, so that no signal meant for
the process is ever taken there. Nothing starts at import time: the first
launch of a process is cold unless :func:`start_spare` was called.

A spare is this process's child until it is used. It is not used, and is
closed, when it has died, when the process's credentials (real, effective
and saved uid and gid, supplementary groups) or umask have changed since it
started, or when it is another launcher than the launch asks for; in a
process forked since it started it is the parent's, and left alone. The
launch is cold then. Spares are off for a process whose ``KOVA_SPARE`` is
``0``, for a call made with ``spare=False``, and after :func:`close_spare`.
"""

from __future__ import annotations

import _signal
import _thread
import atexit
import ctypes
import os
import signal
import threading
from typing import Optional

from . import _launcher
from ._launcher import Launcher

__all__ = ["start_spare", "close_spare"]

_ALL_SIGNALS = tuple(int(sig) for sig in signal.valid_signals())
# The C function itself: signal.pthread_sigmask makes an enum member of each
# signal of the mask it returns.
_sigmask = getattr(_signal, "pthread_sigmask", signal.pthread_sigmask)
_CLOSE_WAIT = 10.0  # seconds for a spare being started to be ready to close
_TAKE_WAIT = 1.0  # seconds a launch waits for a spare under way


def _state() -> Optional[bytes]:
    """The umask and credentials of the calling thread (the ones a launcher
    it starts gets), or None where they cannot be read: no spare then."""
    try:
        fd = os.open("/proc/thread-self/status", os.O_RDONLY | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        data = os.read(fd, 65536)
    except OSError:
        return None
    finally:
        os.close(fd)
    # Umask comes second, then Uid, Gid, FDSize and Groups.
    umask, uid, fdsize, groups = (data.find(b"\nUmask:"), data.find(b"\nUid:"),
                                  data.find(b"\nFDSize:"), data.find(b"\nGroups:"))
    if min(umask, uid, fdsize, groups) < 0 or not umask < uid < fdsize < groups:
        return None
    return (data[umask:data.index(b"\n", umask + 1)] + data[uid:fdsize]
            + data[groups:data.index(b"\n", groups + 1)])


class _Keeper:
    """The spare, the worker that starts it and the switches."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        # Notified by the worker whenever busy, spare or worker change.
        self.cond = threading.Condition(self.lock)
        # Released to wake the worker: cheaper for the launch than a notify.
        self.wake = _thread.allocate_lock()
        self.wake.acquire()
        self.spare: Optional[Launcher] = None
        self.wanted: Optional[str] = None  # the launcher to start a spare of
        self.busy = False  # the worker is starting one
        self.waiting = False  # a launch waits for it
        self.worker = False  # the worker thread exists
        self.enabled = True  # close_spare() turns this off, start_spare() on
        self.stopping = False  # at exit
        self.exit_hook = False


_keeper = _Keeper()


def allowed() -> bool:
    """Whether this process takes and keeps spares now."""
    return _keeper.enabled and os.environ.get("KOVA_SPARE") != "0"


def threads_of_ours() -> int:
    """The threads of the package's own that run beside the caller's (each
    with every signal blocked)."""
    return 1 if _keeper.worker else 0


def expected(path: str) -> bool:
    """Whether a spare of the launcher at ``path`` is there or under way (a
    first look, without the lock)."""
    keeper = _keeper
    return keeper.busy or (keeper.spare is not None and keeper.spare.path == path)


def take(path: str) -> Optional[Launcher]:
    """The spare, ready for a launch of the launcher at ``path``, or None:
    the launch is cold then."""
    keeper = _keeper
    with keeper.cond:
        if keeper.spare is None and keeper.busy and not keeper.waiting:
            # One launch waits for the spare under way, sooner there than a
            # cold launch; others meanwhile go cold rather than queue.
            keeper.waiting = True
            try:
                keeper.cond.wait_for(lambda: not keeper.busy, timeout=_TAKE_WAIT)
            finally:
                keeper.waiting = False
        spare, keeper.spare = keeper.spare, None
    if spare is None:
        return None
    if spare.owner != os.getpid():
        spare.forget()  # a fork's copy, which the at-fork hook did not see
        return None
    if spare.path != path or spare.state != _state() or not spare.alive():
        spare.close()
        return None
    spare.resume()
    return spare


def prepare() -> None:
    """Starts the worker, if it is not running: called by a cold launch
    while its launcher starts, so that the thread's own start is paid for
    while the call waits anyway, and not after its answer."""
    keeper = _keeper
    if not keeper.worker:
        with keeper.cond:
            if not keeper.worker and not keeper.stopping:
                _start_worker(keeper)


def refill(path: str) -> None:
    """Has the worker start a spare of the launcher at ``path``, unless one
    is there; returns at once."""
    keeper = _keeper
    with keeper.lock:
        if keeper.stopping or (keeper.spare is not None and keeper.spare.path == path):
            return
        if not keeper.worker and not _start_worker(keeper):
            return
        keeper.wanted = path
    _wake(keeper)


def _wake(keeper: _Keeper) -> None:
    try:
        keeper.wake.release()
    except RuntimeError:
        pass  # woken already, and not yet awake


def _start_worker(keeper: _Keeper) -> bool:
    """Starts the worker (the caller holds the lock), with every signal
    blocked in it from its first instant: it inherits this thread's mask.
    False where no thread can be had now (a limit on processes, or on
    memory): there is no spare then, and launches go cold."""
    if not keeper.exit_hook:
        atexit.register(_at_exit)
        keeper.exit_hook = True
    mask = _sigmask(signal.SIG_BLOCK, _ALL_SIGNALS)
    try:
        _thread.start_new_thread(_work, (keeper,))
    except RuntimeError:
        return False
    finally:
        _sigmask(signal.SIG_SETMASK, mask)
    keeper.worker = True
    return True


def _work(keeper: _Keeper) -> None:
    while True:
        keeper.wake.acquire()
        with keeper.cond:
            if keeper.stopping:
                keeper.worker = False
                keeper.cond.notify_all()
                return
            path, keeper.wanted = keeper.wanted, None
            if path is None or not allowed() or (keeper.spare is not None
                                                 and keeper.spare.path == path):
                keeper.cond.notify_all()
                continue
            keeper.busy = True
        spare = _start(path)
        old = None
        with keeper.cond:
            if spare is not None and (keeper.stopping or not keeper.enabled
                                      or spare.owner != os.getpid()):
                old, spare = spare, None
            elif spare is not None:
                old, keeper.spare = keeper.spare, spare  # the spare of another launcher
        # Still busy: nothing of the one it replaces is left once it is not.
        if old is not None:
            old.close()
        with keeper.cond:
            keeper.busy = False
            keeper.cond.notify_all()


def _start(path: str) -> Optional[Launcher]:
    """A spare of the launcher at ``path``, or None where one cannot be
    started now (too few descriptors, say): the next launch is cold."""
    # Taken first: a change after this instant makes the spare stale.
    state = _state()
    if state is None:
        return None
    try:
        spare = _launcher.start(path, (), (), ctypes.c_int(0))
    except Exception:
        return None
    spare.state = state
    return spare


def start_spare(launcher=None) -> bool:
    """Starts the process's spare launcher now, so that the next launch is
    quick too when it is the process's first; True once it is ready. Turns
    spares back on after :func:`close_spare`. Nothing happens when
    ``KOVA_SPARE`` is ``0`` (False). ``launcher`` is the launcher to use,
    as for :meth:`kova.PtyProcess.spawn`."""
    from ._launch import find_launcher

    path = os.path.abspath(find_launcher(launcher))
    keeper = _keeper
    with keeper.cond:
        keeper.enabled = True
    if not allowed():
        return False
    refill(path)
    with keeper.cond:
        keeper.cond.wait_for(lambda: not keeper.busy and keeper.wanted is None,
                             timeout=_CLOSE_WAIT)
        return keeper.spare is not None and keeper.spare.path == path


def close_spare() -> None:
    """Closes the process's spare launcher, if there is one, and starts no
    other until :func:`start_spare` is called: for a caller about to wait
    for all of its children, which would otherwise wait for the spare."""
    keeper = _keeper
    with keeper.cond:
        keeper.enabled = False
        keeper.wanted = None
        keeper.cond.wait_for(lambda: not keeper.busy, timeout=_CLOSE_WAIT)
        spare, keeper.spare = keeper.spare, None
    if spare is not None:
        if spare.owner == os.getpid():
            spare.close()
        else:
            spare.forget()


def settle() -> Optional[Launcher]:
    """Waits until no spare is being started, and gives the spare (for
    tests, which leave it out of what they count)."""
    keeper = _keeper
    with keeper.cond:
        keeper.cond.wait_for(lambda: not keeper.busy and keeper.wanted is None,
                             timeout=_CLOSE_WAIT)
        return keeper.spare


def _at_exit() -> None:
    keeper = _keeper
    with keeper.cond:
        keeper.stopping = True
        if keeper.worker:
            _wake(keeper)
        keeper.cond.wait_for(lambda: not keeper.busy, timeout=_CLOSE_WAIT)
        spare, keeper.spare = keeper.spare, None
    if spare is not None and spare.owner == os.getpid():
        spare.close()


def _after_fork_in_child() -> None:
    # The spare is the parent's child, and the worker stayed in the parent,
    # holding the lock, maybe: a new keeper, with the switches kept.
    global _keeper
    old = _keeper
    _keeper = _Keeper()
    _keeper.enabled = old.enabled
    _keeper.exit_hook = old.exit_hook
    if old.spare is not None:
        old.spare.forget()


os.register_at_fork(after_in_child=_after_fork_in_child)
