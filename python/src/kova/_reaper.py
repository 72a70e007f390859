"""Exit statuses of started programs, and the reaping of adopted orphans.

The launcher starts the program as its own child and exits at once, so the
program's parent would become init and its status would be lost. On its
first launch kova makes this process a child subreaper
(``PR_SET_CHILD_SUBREAPER``): the program becomes this process's child when
the launcher exits, and its status can be collected here, through a pidfd.

A subreaper adopts every orphaned descendant, not only kova's programs: a
daemon started by a ``subprocess`` child, say. Those must be reaped, or they
stay zombies. The kernel cannot tell an adopted orphan from a child that the
runtime forked itself, and reaping one of the latter steals its status
(``subprocess`` turns the ECHILD it then gets into a return code of 0). So
from the first launch on, kova records the pid returned by each of the
runtime's spawn paths, under a lock that the reaper also takes:

- ``os.fork``, ``os.forkpty``, ``os.posix_spawn``, ``os.posix_spawnp``;
- ``_posixsubprocess.fork_exec`` and the reference ``subprocess`` takes to
  it when imported (``subprocess._fork_exec``; imported later, it takes the
  wrapper), used by ``subprocess`` (and so asyncio) and ``multiprocessing``;
- ``os.system`` forks and waits inside C, so no pid can be recorded: the
  reaper stands aside while one runs.

The children that exist when the process becomes a subreaper are its own
(nothing has been adopted yet) and are recorded too. :func:`reap_orphans`
reaps the zombie children that are neither kova programs nor recorded; it
runs at each launch and in each ``wait()`` and ``isalive()``, and may be
called by the application, e.g. on ``SIGCHLD`` or from a timer. Children
made by C code that forks on its own (other than ``os.system``), or through
a reference to ``os.fork`` taken before the first launch, are not known,
and their statuses may be taken.
"""

from __future__ import annotations

import errno
import math
import os
import select
import sys
import threading
import time
from typing import Callable, Dict, List, NamedTuple, Optional, Set

import _posixsubprocess

__all__ = ["Exit", "poll_exit", "wait_exit", "reap_orphans", "become_subreaper"]

_PR_SET_CHILD_SUBREAPER = 36
# waitid flags that report an ended child without reaping it.
_PEEK = os.WEXITED | os.WNOHANG | os.WNOWAIT

# Taken by the recording wrappers and by the reaper: a pid returned by a
# spawn path is recorded before any reaper can look at the children.
_lock = threading.RLock()
# Children of the runtime's own spawn paths, until they are reaped by their
# owners.
_recorded: Set[int] = set()
# kova's programs whose status has not been collected.
_programs: Set[int] = set()
# Launches between the launcher's spawn and their program's registration
# (the program is already a child but its pid is not known yet), and calls
# of os.system in progress: the reaper does nothing while any is under way.
_busy = 0
_installed = False
# The real spawn functions, as they were before the wrappers.
_real: Dict[str, Callable] = {}


class Exit(NamedTuple):
    """How a program ended: ``code`` is its exit code (``signal`` None), or
    ``signal`` the signal that killed it (``code`` None); ``status`` is the
    wait status as :func:`os.waitpid` gives it."""

    code: Optional[int]
    signal: Optional[int]
    status: int


def _after_fork_in_child() -> None:
    # A forked child is not a subreaper and its children are its own: it
    # starts afresh, with a lock that no other thread can hold.
    global _lock, _busy, _installed
    _lock = threading.RLock()
    _recorded.clear()
    _programs.clear()
    _busy = 0
    _installed = False


os.register_at_fork(after_in_child=_after_fork_in_child)


def _children() -> Set[int]:
    """This process's children, from every thread's list (an adopted orphan
    goes to one thread of the subreaper)."""
    pids: Set[int] = set()
    try:
        tasks = os.listdir("/proc/self/task")
    except OSError:
        return pids
    for tid in tasks:
        try:
            pids.update(int(p) for p in _read("/proc/self/task/%s/children" % tid).split())
        except OSError:
            pass  # the thread has ended
    return pids


def _read(path: str) -> bytes:
    """A small /proc file's contents, without the cost of a file object."""
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        chunks = []
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    finally:
        os.close(fd)


def _stat(pid: int) -> Optional[List[bytes]]:
    """The fields of /proc/PID/stat after the command name, or None."""
    try:
        text = _read("/proc/%d/stat" % pid)
    except OSError:
        return None
    return text[text.rfind(b")") + 2 :].split()


def _record(pid: int) -> None:
    if pid > 0:
        _recorded.add(pid)


def _recording(real: Callable, pid_of: Callable) -> Callable:
    def wrapper(*args, **kwargs):
        lock = _lock
        with lock:
            result = real(*args, **kwargs)
            _record(pid_of(result))
            return result

    wrapper.__name__ = getattr(real, "__name__", "wrapper")
    wrapper.__qualname__ = getattr(real, "__qualname__", wrapper.__name__)
    wrapper.__doc__ = getattr(real, "__doc__", None)
    wrapper.__wrapped__ = real  # type: ignore[attr-defined]
    return wrapper


def _system_wrapper(real: Callable) -> Callable:
    def system(command):
        global _busy
        with _lock:
            _busy += 1
        try:
            return real(command)
        finally:
            with _lock:
                _busy = max(0, _busy - 1)

    system.__name__ = "system"
    system.__doc__ = real.__doc__
    system.__wrapped__ = real  # type: ignore[attr-defined]
    return system


def _install_wrappers() -> None:
    def pid_itself(result):
        return result

    def pid_first(result):
        return result[0]

    targets = [
        (os, "fork", pid_itself),
        (os, "forkpty", pid_first),
        (os, "posix_spawn", pid_itself),
        (os, "posix_spawnp", pid_itself),
        (_posixsubprocess, "fork_exec", pid_itself),
    ]
    for module, name, pid_of in targets:
        real = getattr(module, name, None)
        if real is not None:
            _real[module.__name__ + "." + name] = real
            setattr(module, name, _recording(real, pid_of))
    # subprocess keeps its own reference, taken when it was imported; if it
    # is imported later, it takes the wrapper.
    subprocess = sys.modules.get("subprocess")
    if getattr(subprocess, "_fork_exec", None) is _real.get("_posixsubprocess.fork_exec"):
        subprocess._fork_exec = _posixsubprocess.fork_exec  # type: ignore[union-attr]
    _real["os.system"] = os.system
    os.system = _system_wrapper(os.system)


def real_posix_spawn() -> Callable:
    """os.posix_spawn as it was before any wrapper: the launcher's pid is
    covered by the launch itself, not recorded."""
    return _real.get("os.posix_spawn", os.posix_spawn)


def become_subreaper() -> None:
    """Makes this process a child subreaper, records its present children
    and installs the recording wrappers; once per process, idempotent."""
    global _installed
    if _installed:
        return
    # Imported here, since it costs milliseconds, and outside the lock, which
    # a thread importing a module that spawns may be waiting for.
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    with _lock:
        if _installed:
            return
        # Wrappers first: from here on, every new child is recorded.
        if not _real:
            _install_wrappers()
        if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            number = ctypes.get_errno()
            raise OSError(number, "prctl(PR_SET_CHILD_SUBREAPER): " + os.strerror(number))
        # Nothing has been adopted before this point: every child is ours.
        _recorded.update(_children())
        _installed = True


def launch_started() -> None:
    """Called before the launcher is spawned: the reaper stands aside until
    :func:`launch_ended`."""
    global _busy
    with _lock:
        _busy += 1


def launch_ended(program_pid: Optional[int]) -> None:
    """Registers the started program (None when the launch failed) and lets
    the reaper run again."""
    global _busy
    with _lock:
        if program_pid is not None:
            _programs.add(program_pid)
        _busy = max(0, _busy - 1)


def reap_orphans() -> int:
    """Reaps the zombie children that are neither kova's programs nor
    children of the runtime's own spawn paths; returns how many.

    Never blocks. Does nothing before the first launch (no orphan can have
    been adopted) or while a launch or ``os.system`` call is under way (its
    children are not known yet); a later call catches up.
    """
    with _lock:
        if not _installed or _busy:
            return 0
        # A recorded pid that is no longer a child has been reaped by its
        # owner; forget it before the pid can be used again.
        for pid in list(_recorded):
            try:
                os.waitid(os.P_PID, pid, _PEEK)
            except ChildProcessError:
                _recorded.discard(pid)
        # Most calls find no zombie at all: one look, without taking any
        # status, spares the walk through /proc.
        try:
            if os.waitid(os.P_ALL, 0, _PEEK) is None:
                return 0
        except ChildProcessError:
            return 0  # no children at all
        children = _children()
        reaped = 0
        for pid in children - _recorded - _programs:
            fields = _stat(pid)
            if fields is None or fields[0] != b"Z":
                continue
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    reaped += 1
            except ChildProcessError:
                pass
        return reaped


def _exit_of(result: os.waitid_result) -> Exit:
    if result.si_code == os.CLD_EXITED:
        return Exit(result.si_status, None, (result.si_status & 0xFF) << 8)
    core = 0x80 if result.si_code == os.CLD_DUMPED else 0
    return Exit(None, result.si_status, result.si_status | core)


def poll_exit(pid: int, pidfd: int) -> Optional[Exit]:
    """The program's status if it has ended (it is reaped then), else None;
    never blocks. Raises ChildProcessError when its status has been taken
    by someone else (a ``wait()`` elsewhere in the process)."""
    with _lock:
        if pidfd >= 0:
            result = os.waitid(os.P_PIDFD, pidfd, os.WEXITED | os.WNOHANG)
            if result is None:
                return None
            exit = _exit_of(result)
        else:
            waited, status = os.waitpid(pid, os.WNOHANG)
            if waited == 0:
                return None
            if os.WIFEXITED(status):
                exit = Exit(os.WEXITSTATUS(status), None, status)
            else:
                exit = Exit(None, os.WTERMSIG(status), status)
        _programs.discard(pid)
    return exit


def wait_exit(pid: int, pidfd: int, timeout: Optional[float] = None) -> Optional[Exit]:
    """Waits for the program to end and returns its status, or None when
    ``timeout`` seconds pass first. With a pidfd the wait is a poll on it;
    without one (a kernel before 5.3) a blocking waitpid, or short sleeps
    when a timeout is given."""
    deadline = None if timeout is None else time.monotonic() + timeout
    if pidfd >= 0:
        waiter = select.poll()
        waiter.register(pidfd, select.POLLIN)
        while True:
            exit = poll_exit(pid, pidfd)
            if exit is not None:
                return exit
            if deadline is None:
                waiter.poll()
                continue
            left = deadline - time.monotonic()
            if left <= 0 or not waiter.poll(math.ceil(left * 1000)):
                return poll_exit(pid, pidfd)
    if deadline is None:
        _, status = os.waitpid(pid, 0)
        with _lock:
            _programs.discard(pid)
        if os.WIFEXITED(status):
            return Exit(os.WEXITSTATUS(status), None, status)
        return Exit(None, os.WTERMSIG(status), status)
    while True:
        exit = poll_exit(pid, pidfd)
        if exit is not None or time.monotonic() >= deadline:
            return exit
        time.sleep(0.01)


def open_pidfd(pid: int) -> int:
    """A pidfd for ``pid`` (close-on-exec), or -1 where the system has none."""
    try:
        return os.pidfd_open(pid)
    except (AttributeError, OSError) as e:
        if isinstance(e, OSError) and e.errno not in (errno.ENOSYS, errno.EPERM, errno.EINVAL):
            raise
        return -1
