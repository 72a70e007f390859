"""A kova launcher process and the exchange with it.

The launcher is started with ``posix_spawn`` (see :mod:`kova._spawn`), never
a fork of this interpreter, with every signal at its default action, an
empty signal mask and only the descriptors it needs: one end of a connected
Unix-domain stream socket on standard input, named in ``KOVA_SOCK_FD=0`` as
its handoff socket too, pipes on standard output and error for its outcome
line, and the descriptors of ``pass_fds``.

A started launcher reads its request to end of file. The request goes over
the socket, ended with ``shutdown(SHUT_WR)``: a process forked meanwhile that
holds a copy of this end cannot keep the launcher from seeing the end, as it
would by holding a pipe's write end. The request asks the launcher to wait:
it hands over the master and the program's pidfd, prints its outcome line
and then stays the program's parent, ending with its status.
"""

from __future__ import annotations

import ctypes
import errno
import fcntl
import json
import os
import select
import signal
import socket
import struct
import time
from typing import List, Optional, Sequence, Tuple

from . import _spawn
from ._launched import Launched
from .errors import (
    CwdNotFoundError,
    LaunchError,
    LauncherTimeoutError,
    ProgramNotFoundError,
    ProgramPermissionError,
    ProtocolError,
    RequestRejectedError,
)

__all__ = ["Launcher", "start"]

# The outcome is one short line; more is a broken launcher.
_MAX_OUTCOME_BYTES = 65536
_TIOCGPTN = 0x80045430
_INT_SIZE = struct.calcsize("i")
_ANCILLARY_SIZE = socket.CMSG_SPACE(16 * _INT_SIZE)
# The members a launcher older than this package rejects as unknown keys.
_NEW_MEMBERS = ("wait", "modes")
_SOCK_ON_STDIN = b"KOVA_SOCK_FD=0"
_NO_PIDFD = (errno.ENOSYS, errno.EPERM, errno.EINVAL)


def _local(label: str, e: OSError) -> LaunchError:
    """A failed call of this process's own, as the launch error it is."""
    return LaunchError(label, e.errno, e.strerror)


class Launcher:
    """A started launcher waiting for its request: its pid, a pidfd for it
    (-1 where the kernel has none), this end of its socket and the read
    ends of its standard output and error. ``owner`` is the pid of the
    process that started it, whose child it is."""

    __slots__ = ("path", "pid", "pidfd", "sock", "out", "err", "owner", "state")

    def __init__(self, path: str, pid: int, pidfd: int, sock: socket.socket, out: int, err: int):
        self.path = path
        self.pid = pid
        self.pidfd = pidfd
        self.sock = sock
        self.out = out
        self.err = err
        self.owner = os.getpid()
        self.state: Optional[bytes] = None  # for the spare's keeper

    def alive(self) -> bool:
        """False once it has ended: its pidfd readable, or, without one, its
        status there (it is unreaped, so its pid is still its own)."""
        if self.pidfd >= 0:
            waiter = select.poll()
            waiter.register(self.pidfd, select.POLLIN)
            return not waiter.poll(0)
        try:
            return os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
        except ChildProcessError:
            return False

    def resume(self) -> None:
        """Continues it if a stop of this process's group (the terminal's
        Ctrl-Z, which a caller ignoring SIGTSTP survives) has stopped it: it
        would never read its request. A running one is not affected."""
        try:
            if self.pidfd >= 0:
                signal.pidfd_send_signal(self.pidfd, signal.SIGCONT)
            else:
                os.kill(self.pid, signal.SIGCONT)  # unreaped, so still ours
        except ProcessLookupError:
            pass  # ended: its outcome says so

    def _close_descriptors(self, pidfd: bool = True) -> None:
        self.sock.close()
        for name in ("out", "err", "pidfd") if pidfd else ("out", "err"):
            fd = getattr(self, name)
            setattr(self, name, -1)
            if fd >= 0:
                os.close(fd)

    def forget(self) -> None:
        """Closes this process's copies of its descriptors and leaves the
        launcher alone: for a copy inherited by a fork, whose launcher is
        the parent's child."""
        self._close_descriptors()

    def close(self) -> None:
        """Kills it (it has started nothing) and reaps it, quietly: its
        output goes nowhere but these pipes."""
        if self.pidfd >= 0:
            try:
                signal.pidfd_send_signal(self.pidfd, signal.SIGKILL)
            except ProcessLookupError:
                pass
        else:
            try:
                os.kill(self.pid, signal.SIGKILL)  # unreaped, so still ours
            except ProcessLookupError:
                pass
        self._close_descriptors(pidfd=False)
        self.reap()

    def reap(self) -> Optional[int]:
        """Waits for it to end and collects it, then closes its pidfd; its
        wait status, or None where it is gone (SIGCHLD ignored, taken by
        other code). Through the pidfd where there is one, which no other
        process can come to stand for."""
        try:
            if self.pidfd >= 0:
                return _wait_status(os.waitid(os.P_PIDFD, self.pidfd, os.WEXITED))
            return os.waitpid(self.pid, 0)[1]
        except ChildProcessError:
            return None
        finally:
            fd, self.pidfd = self.pidfd, -1
            if fd >= 0:
                os.close(fd)

    def run(self, request: bytes, deadline: float, argv0: str, cwd: Optional[str]) -> Launched:
        """Sends ``request`` and takes the outcome: the started program,
        or the launch error; Unread for a launcher that ended, saying
        nothing, before it had read the whole request (it has started
        nothing). The launcher's descriptors here are closed either way; a
        failed launcher is reaped, a working one goes on waiting for its
        program."""
        launched = None
        reserved: List[int] = []
        try:
            # Room for the two descriptors of the handoff, taken before the
            # request goes: a caller short of descriptors gets EMFILE here,
            # with nothing started, rather than a handoff cut short.
            sock_fd = self.sock.fileno()
            try:
                reserved.append(os.dup(sock_fd))
                reserved.append(os.dup(sock_fd))
            except OSError as e:
                raise _local("dup", e) from None
            streams = _Streams(self.out, self.err)
            sent = _send_request(self.sock, request, self.pidfd, deadline)
            ended = not _await_outcome(streams, self.pidfd, deadline)
            for fd in reserved:
                os.close(fd)
            reserved.clear()
            data, fds, truncated, cut, reset = _receive_handoff(self.sock)
            if ended:
                for fd in fds:
                    os.close(fd)
                error = self._ended_without_success(streams, data, fds, argv0, cwd)
                # Its end left part of the request unread (the socket was
                # reset), or came before the request could be sent: it never
                # read the request to its end, before which it starts nothing.
                if (not sent or reset) and not (streams.out or streams.err or data or fds):
                    raise Unread() from error
                raise error
            try:
                pid = _success(_outcome_line(bytes(streams.out)), bytes(streams.err), data, fds,
                               truncated, cut)
            except BaseException:
                for fd in fds:
                    os.close(fd)
                raise
            launched = Launched(fds[0], pid, fds[1] if len(fds) == 2 else -1, self.pid)
            return launched
        except _Truncated as e:
            # Another thread took the room meanwhile, and the kernel dropped
            # the descriptors: the program runs on, its terminal hung up.
            self._close_descriptors(pidfd=False)
            _end_program(self, e.pid)
            raise LaunchError("recvmsg", errno.EMFILE, os.strerror(errno.EMFILE)) from None
        finally:
            for fd in reserved:
                os.close(fd)
            if launched is None and self.sock.fileno() >= 0:
                # A failed or broken launch: its launcher is not left behind.
                self.close()
            else:
                self._close_descriptors()

    def _ended_without_success(self, streams: "_Streams", data: bytes, fds: List[int],
                               argv0: str, cwd: Optional[str]) -> Exception:
        """The error of a launcher that ended without a success line, which
        is reaped here. Where its status is gone (this process ignores
        SIGCHLD, or other code took it), its output tells how it ended."""
        status = self.reap()
        self._close_descriptors()  # reaped: no later close() may signal it
        if status is None:
            status = _implied_status(streams)
            if status is None:
                return ProtocolError("launcher ended without an outcome line")
        if os.WIFSIGNALED(status):
            return ProtocolError("launcher killed by signal %d" % os.WTERMSIG(status))
        code = os.WEXITSTATUS(status)
        if code == 0:
            return ProtocolError("launcher exited 0 without a success line")
        if code not in (1, 2):
            return ProtocolError("unexpected exit status %d" % code)
        if fds or data:
            return ProtocolError("descriptor handed over by a failing launcher")
        return _failure(code, bytes(streams.out), bytes(streams.err), argv0, cwd, self.path)


class Unread(Exception):
    """The launcher ended before it had read the whole request: it started
    nothing."""


class _Truncated(Exception):
    """The handoff came without its descriptors, for lack of room."""

    def __init__(self, pid: int):
        super().__init__(pid)
        self.pid = pid


def start(path: str, env: Sequence[bytes], pass_fds: Sequence[int],
          pid_out: "ctypes.c_int") -> Launcher:
    """Starts the launcher at ``path`` with the environment ``env``
    (``NAME=value`` entries) and the descriptors ``pass_fds`` under their
    own numbers. Its pid lands in ``pid_out`` as soon as it exists, so that
    a caller interrupted right after still knows it. LaunchError when it
    cannot be started, for the caller's own failed calls included."""
    keep = sorted({0, 1, 2, *pass_fds})
    top = keep[-1]
    opened: List[int] = []
    mine = None
    pidfd = -1
    try:
        try:
            mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
            opened.append(theirs.detach())
            mine.setblocking(False)
        except OSError as e:
            raise _local("socketpair", e) from None
        try:
            out_r, out_w = os.pipe()
            opened += [out_r, out_w]
            err_r, err_w = os.pipe()
            opened += [err_r, err_w]
        except OSError as e:
            raise _local("pipe", e) from None
        sources = []
        for fd in (opened[0], out_w, err_w):
            try:
                lifted = _lift(fd, top)
            except OSError as e:
                raise _local("fcntl(F_DUPFD_CLOEXEC)", e) from None
            opened[opened.index(fd)] = lifted
            sources.append(lifted)
        placed = list(zip(sources, (0, 1, 2))) + [(fd, fd) for fd in pass_fds]
        try:
            _spawn.spawn(os.fsencode(path), list(env) + [_SOCK_ON_STDIN], placed, keep, pid_out)
        except OSError as e:
            raise LaunchError("posix_spawn", e.errno, e.strerror, path) from None
        for fd in sources:
            opened.remove(fd)
            os.close(fd)
        try:
            pidfd = os.pidfd_open(pid_out.value)
        except OSError as e:
            if e.errno not in _NO_PIDFD:
                raise _local("pidfd_open", e) from None
        os.set_blocking(out_r, False)
        os.set_blocking(err_r, False)
        launcher = Launcher(path, pid_out.value, pidfd, mine, out_r, err_r)
        opened.clear()
        mine, pidfd = None, -1
        pid_out.value = 0  # the Launcher's now
        return launcher
    finally:
        for fd in opened:
            os.close(fd)
        if mine is not None:
            mine.close()
        if pid_out.value:
            # Started, then a failure of ours: it has read nothing yet.
            if pidfd >= 0:
                os.close(pidfd)
            os.kill(pid_out.value, signal.SIGKILL)
            try:
                os.waitpid(pid_out.value, 0)
            except ChildProcessError:
                pass
            pid_out.value = 0


def _wait_status(result: os.waitid_result) -> int:
    if result.si_code == os.CLD_EXITED:
        return (result.si_status & 0xFF) << 8
    return result.si_status | (0x80 if result.si_code == os.CLD_DUMPED else 0)


def _lift(fd: int, floor: int) -> int:
    """``fd`` moved above ``floor`` (the old one closed), so that no dup2
    onto the launcher's descriptors overwrites it before it is placed."""
    if fd > floor:
        return fd
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, floor + 1)
    os.close(fd)
    return moved


def _send_request(sock: socket.socket, request: bytes, pidfd: int, deadline: float) -> bool:
    """Writes the request and ends it; False if the launcher ended before
    it had all of it."""
    view = memoryview(request)
    waiter = None
    while view:
        try:
            view = view[sock.send(view, socket.MSG_NOSIGNAL):]
            continue
        except BlockingIOError:
            pass
        except (BrokenPipeError, ConnectionResetError):
            return False
        if waiter is None:
            waiter = select.poll()
            waiter.register(sock.fileno(), select.POLLOUT)
            if pidfd >= 0:
                waiter.register(pidfd, select.POLLIN)
        left = deadline - time.monotonic()
        ready = waiter.poll(max(1, int(left * 1000 + 1))) if left > 0 else []
        if not ready:
            raise LauncherTimeoutError("no outcome from the launcher within the timeout; it was killed")
        if any(fd == pidfd for fd, _ in ready):
            return False
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        return False  # gone already: its outcome says why
    return True


def _outcome_line(text: bytes) -> Optional[dict]:
    if not text.endswith(b"\n") or text.count(b"\n") != 1:
        return None
    try:
        line = json.loads(text)
    except ValueError:
        return None
    return line if isinstance(line, dict) else None


def _receive_handoff(sock: socket.socket) -> Tuple[bytes, List[int], bool, bool, bool]:
    """The handoff message: its bytes, the descriptors it carried (each
    close-on-exec), whether it was cut short, whether descriptors were left
    out of it, and whether the launcher's end was closed with part of the
    request unread (the kernel then resets this end). socket.recv_fds would
    drop the flags (Python 3.11 does not pass them on), so recvmsg it is."""
    try:
        data, ancillary, flags, _ = sock.recvmsg(
            16, _ANCILLARY_SIZE, socket.MSG_DONTWAIT | socket.MSG_CMSG_CLOEXEC
        )
    except BlockingIOError:
        return b"", [], False, False, False
    except ConnectionResetError:
        return b"", [], False, False, True
    fds: List[int] = []
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            usable = len(payload) - len(payload) % _INT_SIZE
            fds += [fd for (fd,) in struct.iter_unpack("i", payload[:usable])]
    return (data, fds, bool(flags & (socket.MSG_TRUNC | socket.MSG_CTRUNC)),
            bool(flags & socket.MSG_CTRUNC), False)


def _success(line: Optional[dict], err: bytes, data: bytes, fds: List[int],
             truncated: bool, cut: bool) -> int:
    """The program's pid, or ProtocolError (the caller closes fds)."""
    if line is None or set(line) != {"ok", "pid"} or line["ok"] is not True:
        raise ProtocolError("launcher wrote no success line")
    pid = line["pid"]
    if type(pid) is not int or not 0 < pid < 1 << 22:
        raise ProtocolError("success line with an impossible pid")
    if err:
        raise ProtocolError("success with output on standard error")
    if data == b"x" and cut and len(fds) < 2:
        raise _Truncated(pid)  # the descriptors did not fit in this process
    if not data and not fds:
        raise ProtocolError("success line but no descriptor was handed over")
    if data != b"x" or truncated:
        raise ProtocolError("handoff message is not the single byte 'x'")
    if len(fds) not in (1, 2):
        raise ProtocolError("handoff message carries %d descriptors, not one or two" % len(fds))
    try:
        fcntl.ioctl(fds[0], _TIOCGPTN, struct.pack("I", 0))
    except OSError:
        raise ProtocolError("handed-over descriptor is not a pseudo-terminal master") from None
    return pid


def _end_program(launcher: Launcher, pid: int) -> None:
    """Ends the program ``pid`` of a launch whose handoff was lost, and
    reaps its launcher. The pid is taken for the program only while its
    parent is the launcher, this process's child, which has not reaped it."""
    launcher_pid = launcher.pid
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        pidfd = -1
    if pidfd >= 0:
        try:
            with open("/proc/%d/stat" % pid, "rb") as stat:
                parent = int(stat.read().rpartition(b")")[2].split()[1])
            if parent == launcher_pid:
                signal.pidfd_send_signal(pidfd, signal.SIGKILL)
        except (OSError, ValueError, IndexError):
            pass  # ended already
        finally:
            os.close(pidfd)
    else:
        os.kill(launcher_pid, signal.SIGKILL)  # the last resort: the terminal has hung up
    launcher.reap()


def _implied_status(streams: "_Streams") -> Optional[int]:
    """The wait status that the launcher's output stands for, when its own
    is gone: exit 0 after a line on standard output, 1 or 2 by the errno of
    its error line (0 for a rejected request); None when it says neither."""
    if streams.out:
        return 0
    line = _outcome_line(bytes(streams.err))
    if line is None or type(line.get("errno")) is not int:
        return None
    return (1 if line["errno"] == 0 else 2) << 8


def _failure(code: int, out: bytes, err: bytes, argv0: str, cwd: Optional[str],
             path: str) -> Exception:
    if out:
        return ProtocolError("output on standard output with a failure")
    line = _outcome_line(err)
    if (
        line is None
        or set(line) != {"ok", "error", "errno"}
        or line["ok"] is not False
        or not isinstance(line["error"], str)
        or type(line["errno"]) is not int
    ):
        return ProtocolError("launcher exited %d without an error line" % code)
    text, number = line["error"], line["errno"]
    if code == 1:
        if number != 0:
            return ProtocolError("request error line with a nonzero errno")
        if text == "unknown key":
            return ProtocolError(
                "the launcher %s is older than this kova package: it does not know the "
                "request's %s members (use the launcher installed with the package, or "
                "a newer one)" % (path, " and ".join(repr(m) for m in _NEW_MEMBERS)))
        return RequestRejectedError(text)
    label, colon, strerror = text.partition(": ")
    if not colon or not 0 < number < 4096:
        return ProtocolError("malformed system error line")
    # The launcher reports a failed chdir and a failed exec under one label;
    # the directory, looked at after the fact, tells them apart.
    if label == "execvp" and number in (errno.ENOENT, errno.ENOTDIR):
        if cwd is not None and not os.path.isdir(cwd):
            return CwdNotFoundError(label, number, strerror, cwd)
        return ProgramNotFoundError(label, number, strerror, argv0)
    if label == "execvp" and number in (errno.EACCES, errno.EPERM):
        return ProgramPermissionError(label, number, strerror, argv0)
    return LaunchError(label, number, strerror)


class _Streams:
    """The launcher's standard output and error as they arrive."""

    def __init__(self, out_r: int, err_r: int):
        self.fds = {out_r: bytearray(), err_r: bytearray()}
        self.out, self.err = self.fds[out_r], self.fds[err_r]
        self.open = {out_r, err_r}

    def take(self, fd: int) -> None:
        """Reads what is there without waiting."""
        while fd in self.open:
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                return
            if not chunk:
                self.open.discard(fd)
                return
            self.fds[fd] += chunk
            if len(self.fds[fd]) > _MAX_OUTCOME_BYTES:
                self.open.discard(fd)


def _await_outcome(streams: _Streams, launcher_pidfd: int, deadline: float) -> bool:
    """Waits until the launcher has written a whole line on standard output
    (True: it has handed the terminal over, and may have ended since if its
    program was quick) or has ended without one (False). Never relies on end
    of file alone: a process forked elsewhere meanwhile may hold a copy of a
    pipe's write end."""
    waiter = select.poll()
    for fd in streams.fds:
        waiter.register(fd, select.POLLIN)
    if launcher_pidfd >= 0:
        waiter.register(launcher_pidfd, select.POLLIN)
    ended = False
    while b"\n" not in streams.out and not ended:
        left = deadline - time.monotonic()
        ready = waiter.poll(max(1, int(left * 1000 + 1))) if left > 0 else []
        if not ready:
            raise LauncherTimeoutError("no outcome from the launcher within the timeout; it was killed")
        for fd, _ in ready:
            if fd == launcher_pidfd:
                ended = True
            else:
                streams.take(fd)
                if fd not in streams.open:
                    waiter.unregister(fd)
        # Without a pidfd, both streams ending is the launcher's end.
        ended = ended or (launcher_pidfd < 0 and not streams.open)
        if ended:
            for fd in list(streams.open):
                streams.take(fd)
    return b"\n" in streams.out
