"""A started program and how its status is collected.

The caller keeps two descriptors per live terminal: the master and the
program's pidfd. The launcher, which stays the program's parent and ends
with its status, is this process's own child and is referred to by its pid
alone: its pid cannot be reused before this process collects it.

- A blocking wait is ``waitid`` on the launcher's pid itself (``WNOWAIT``
  first, so that an exception between looking and keeping loses nothing),
  as a fork-based library's ``waitpid`` is: a SIGCHLD handler of the
  caller's that reaps every child runs only after it has returned.
- Whether the program runs is its pidfd's to say (readable once it has
  ended), whatever became of its launcher; once it has ended, the
  launcher's status follows at once and is collected by pid. Where the
  kernel keeps the program's own status with its pidfd (Linux 6.15), the
  launcher's counts only if it is the same.
- Signals go through the program's pidfd, so never to a recycled pid; its
  number is not closed while a signal is being sent through it.
"""

from __future__ import annotations

import fcntl
import os
import select
import signal
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import NamedTuple, Optional

from .errors import LauncherExitedError, LauncherKilledError, StatusGoneError

__all__ = ["Exit", "Launched", "Slot"]

_SIGCHLD_BIT = 1 << (signal.SIGCHLD - 1)

# PIDFD_GET_INFO's record (Linux 6.13): its first version, 64 bytes: mask,
# cgroup id, eleven ids, then the exit status (Linux 6.15).
_PIDFD_INFO = struct.Struct("=QQ11Ii")
# _IOWR(0xFF, 11, 64 bytes): the same number on every architecture.
_PIDFD_GET_INFO = 0xC040FF0B
# Asked for: the exit status, kept for a pidfd open when its process ended
# and given once that process has been reaped.
_PIDFD_INFO_EXIT = 1 << 3


class Exit(NamedTuple):
    """How a program ended: ``code`` is its exit code (``signal`` None), or
    ``signal`` the signal that killed it (``code`` None); ``status`` is the
    wait status as :func:`os.waitpid` gives it."""

    code: Optional[int]
    signal: Optional[int]
    status: int


@dataclass
class Launched:
    """A started program. ``fd`` is the terminal's master (close-on-exec),
    ``pid`` the program's pid and ``pidfd`` a pidfd for it (-1 where the
    kernel has none, and once released); ``launcher_pid`` is this process's
    child, the launcher, which ends with the program's status."""

    fd: int
    pid: int
    pidfd: int
    launcher_pid: int
    exit: Optional[Exit] = None
    #: How the launcher ended on its own while the program ran, if it did.
    lost: Optional[Exit] = None
    #: Why the launcher's status is gone, if other code took it.
    gone: Optional[str] = None
    _ended: bool = field(default=False, repr=False)  # the program, as far as seen
    _reaped: bool = field(default=False, repr=False)
    _released: bool = field(default=False, repr=False)
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False)
    # Held while the pidfd is used or closed, never across a wait.
    _fd_lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    def settled(self) -> bool:
        """True once the launcher's status is known: the program's, lost
        with a launcher that ended first, or gone."""
        return self.exit is not None or self.lost is not None or self.gone is not None

    def collect(self, block: bool) -> bool:
        """Looks for the launcher's end, waiting for it with ``block``;
        True once the status is settled. Never raises for a lost status."""
        if self.settled():
            if not self._reaped:  # an exception came between settling and reaping
                with self._lock:
                    self._reap()
            return True
        options = os.WEXITED | os.WNOWAIT | (0 if block else os.WNOHANG)
        try:
            result = os.waitid(os.P_PID, self.launcher_pid, options)
        except ChildProcessError:
            with self._lock:
                if not self.settled():
                    self.gone = _gone_reason()
                    self._reaped = True
            return True
        if result is None:
            return False
        with self._lock:
            if not self.settled():
                self._settle(_status_of(result))
            self._reap()
        return True

    def _settle(self, status: int) -> None:
        """Keeps the launcher's status, not yet reaped, as the program's;
        kept before the reap, so that an exception from a signal handler
        between the two loses nothing."""
        exit = _exit_of(status)
        with self._fd_lock:
            if self.pidfd < 0:
                passed_on = True  # none, or released once the program ended
            else:
                # The launcher has ended: had it reaped its program, the
                # kernel has the program's status by now, where it keeps it.
                program = _pidfd_exit(self.pidfd)
                if program is _NOT_REAPED:
                    passed_on = False
                elif program is None:
                    # Only a program still running tells.
                    passed_on = _readable(self.pidfd)
                else:
                    passed_on = program[:2] == exit[:2]
                    exit = program
        # A launcher that ended on its own (killed, or a failure of its own)
        # ends otherwise than its program, or leaves it running or unreaped.
        if passed_on:
            self.exit = exit
            self._ended = True
        else:
            self.lost = exit

    def _reap(self) -> None:
        if not self._reaped:
            try:
                os.waitid(os.P_PID, self.launcher_pid, os.WEXITED | os.WNOHANG)
            except ChildProcessError:
                pass  # taken by other code, or by a call cut short before it could say so
            self._reaped = True

    def ends_within(self, timeout: Optional[float]) -> bool:
        """True if the program has ended, or does within ``timeout``
        seconds (0: only look; None: without bound), whatever became of
        its launcher; its launcher's status, which follows at once, is then
        collected. Never raises for a status it cannot have."""
        if self._ended:
            # Its launcher's status follows at once; an exception may have
            # come between seeing the end and collecting it.
            self.collect(block=True)
            return True
        deadline = None if timeout is None else time.monotonic() + timeout
        if self.pidfd >= 0:
            if not _wait_ended(self, deadline):
                return False
            self._ended = True
            self.collect(block=True)
            return True
        # Without a pidfd the launcher's end stands for the program's.
        while not self.collect(block=False):
            if deadline is not None and time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        self._ended = True
        return True

    def result(self) -> Exit:
        """The program's status once settled; LauncherKilledError or
        LauncherExitedError when it was lost with a launcher that ended on
        its own while the program ran, StatusGoneError when other code of
        this process took it."""
        if self.exit is not None:
            return self.exit
        if self.lost is not None:
            if self.lost.signal is not None:
                raise LauncherKilledError(self.lost.signal)
            raise LauncherExitedError(self.lost.code)
        assert self.gone is not None
        raise StatusGoneError(self.gone)

    def poll(self) -> Optional[Exit]:
        """The program's status once it has ended, else None; never
        blocks. Raises as :meth:`result` does for a status it cannot have."""
        return self.result() if self.collect(block=False) else None

    def wait(self, timeout: Optional[float] = None) -> Optional[Exit]:
        """Waits up to ``timeout`` seconds (None: without bound) for the
        launcher's end; the program's status, or None if it still runs.
        Raises as :meth:`result` does. A launcher killed on its own is seen
        at once without a timeout, else once the program ends or the time
        is up."""
        if timeout is None or self.collect(block=False):
            self.collect(block=True)
            return self.result()
        if self.ends_within(timeout) or self.collect(block=False):
            return self.result()
        return None

    def signal(self, sig: int) -> None:
        """Sends ``sig`` to the program, through its pidfd where there is
        one, so never to a recycled pid; nothing once it has ended."""
        with self._fd_lock:
            if self.pidfd >= 0:
                try:
                    signal.pidfd_send_signal(self.pidfd, sig)
                except ProcessLookupError:
                    pass  # it has ended
                return
        # Without a pidfd, by its pid while its parent, the launcher, has not
        # been seen to end: until then the pid is the program's.
        if not self._ended and not self._released and not self.collect(block=False):
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass

    def close_master(self) -> None:
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)

    def release(self) -> None:
        """Closes the program's pidfd; only once the program has ended."""
        with self._fd_lock:
            fd, self.pidfd = self.pidfd, -1
            self._released = True
            if fd >= 0:
                self._ended = True
                os.close(fd)

    def discard(self) -> None:
        """Ends a program nobody will use and leaves nothing of it: the
        terminal closed, the program killed, the launcher reaped."""
        self.close_master()
        self.signal(signal.SIGKILL)
        try:
            self.wait(10.0)
        except (LauncherKilledError, LauncherExitedError, StatusGoneError):
            pass  # the status is gone; nothing of the program is left to end
        self.release()


def _status_of(result: os.waitid_result) -> int:
    if result.si_code == os.CLD_EXITED:
        return (result.si_status & 0xFF) << 8
    return result.si_status | (0x80 if result.si_code == os.CLD_DUMPED else 0)


def _exit_of(status: int) -> Exit:
    if os.WIFEXITED(status):
        return Exit(os.WEXITSTATUS(status), None, status)
    return Exit(None, os.WTERMSIG(status), status)


# What _pidfd_exit says of a process running, or ended and not reaped yet.
_NOT_REAPED = Exit(None, None, -1)


def _pidfd_exit(pidfd: int) -> Optional[Exit]:
    """The status of the pidfd's process once it has been reaped, where the
    kernel keeps it; _NOT_REAPED before that; None where the kernel says
    nothing (before Linux 6.15 once the process is reaped, before 6.13
    at all)."""
    try:
        info = fcntl.ioctl(pidfd, _PIDFD_GET_INFO,
                           _PIDFD_INFO.pack(_PIDFD_INFO_EXIT, 0, *(0,) * 11, 0))
    except OSError:
        return None
    fields = _PIDFD_INFO.unpack(info)
    if fields[0] & _PIDFD_INFO_EXIT:
        return _exit_of(fields[-1])
    return _NOT_REAPED


def _gone_reason() -> str:
    try:
        with open("/proc/self/status", "rb") as status:
            for line in status:
                if line.startswith(b"SigIgn:"):
                    ignored = int(line.split()[1], 16) & _SIGCHLD_BIT
                    break
            else:
                ignored = False
    except (OSError, ValueError):
        ignored = signal.getsignal(signal.SIGCHLD) == signal.SIG_IGN
    if ignored:
        return ("the program's status is gone: this process ignores SIGCHLD, so the system "
                "discards the statuses of its children")
    return ("the program's status is gone: other code of this process collected it "
            "(a wait for any child, such as a SIGCHLD handler's waitpid(-1))")


def _readable(fd: int) -> bool:
    waiter = select.poll()
    waiter.register(fd, select.POLLIN)
    return bool(waiter.poll(0))


def _wait_ended(launched: Launched, deadline: Optional[float]) -> bool:
    """Waits until the program's pidfd is readable (True) or the deadline
    passes (None: no deadline), looking at least once. The wait goes in
    short turns, each on the pidfd as it is then, so that one closed
    meanwhile (by release(), once the program has ended) is never waited
    on under a number that something else has taken since."""
    while True:
        fd = launched.pidfd
        if fd < 0:
            return True  # released: ended
        turn = 50
        if deadline is not None:
            turn = min(turn, max(0, int((deadline - time.monotonic()) * 1000 + 1)))
        waiter = select.poll()
        waiter.register(fd, select.POLLIN)
        if waiter.poll(turn) and launched.pidfd == fd:
            return True
        if deadline is not None and time.monotonic() >= deadline:
            return False


class Slot:
    """Where a launch leaves what it started, as soon as it has started it:
    a caller interrupted at any point after the launch began discards it
    from here."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._launched: Optional[Launched] = None
        self._abandoned = False

    def fill(self, launched: Launched) -> None:
        with self._lock:
            if not self._abandoned:
                self._launched = launched
                return
        launched.discard()

    def discard(self) -> None:
        """Ends what the launch started, now or, for a launch still under
        way in another thread, as soon as it has."""
        with self._lock:
            self._abandoned = True
            launched, self._launched = self._launched, None
        if launched is not None:
            launched.discard()
