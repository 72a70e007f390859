"""Starting a program in a new terminal through the kova launcher.

The launcher is started with ``posix_spawn`` (see :mod:`kova._spawn`), never
a fork of this interpreter, with every signal at its default action, an empty
signal mask and only the descriptors it needs: the request on standard input
(a memfd, whose end no other process can hold back), the outcome line on
standard output or error, its end of the handoff socket on descriptor 3
(another number, named in ``KOVA_SOCK_FD``, when the caller passes a
descriptor 3 of its own) and the descriptors of ``pass_fds``. The program's
environment is the launcher's own, so it may be of any size.

The request asks the launcher to wait: it stays the program's parent, hands
over the master and the program's pidfd, prints its outcome line and then
ends with the program's own wait status. So the program's status is read
from this process's own child, the launcher, and nothing else of the process
is touched.

Everything here is safe to call from many threads at once. A launch called
from the main thread runs in a short-lived thread of its own, where no
KeyboardInterrupt can land halfway; an interrupt of the caller lets it
finish, then ends what it started.
"""

from __future__ import annotations

import _signal
import _thread
import ctypes
import errno
import fcntl
import json
import os
import select
import shutil
import signal
import socket
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Mapping, NamedTuple, Optional, Sequence, Tuple, Union

from . import _spawn
from .errors import (
    CwdNotFoundError,
    LaunchError,
    LauncherExitedError,
    LauncherNotFoundError,
    LauncherKilledError,
    LauncherTimeoutError,
    ProgramNotFoundError,
    ProgramPermissionError,
    ProtocolError,
    RequestRejectedError,
)

__all__ = ["Exit", "Launched", "Slot", "launch", "encode_request", "find_launcher"]

StrOrBytes = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The launcher's limits: a request beyond them is refused here, before
# anything starts.
MAX_ARGS = 64
MAX_TERMINAL_SIZE = 65535
MAX_REQUEST_BYTES = 65535
# The outcome is one short line; more is a broken launcher.
_MAX_OUTCOME_BYTES = 65536
_TIOCGPTN = 0x80045430
# What json.dumps(ensure_ascii=False, separators=(",", ":")) makes, without
# building an encoder at each call.
_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))
_INT_SIZE = struct.calcsize("i")
_ANCILLARY_SIZE = socket.CMSG_SPACE(16 * _INT_SIZE)
_PACKAGE_LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "kova")
# The members a launcher older than this package rejects as unknown keys.
_NEW_MEMBERS = ("wait", "modes")
_ALL_SIGNALS = signal.valid_signals()
# The C function itself: signal.pthread_sigmask turns each signal of the mask
# it returns into an enum member, a quarter of a millisecond per launch.
_sigmask = getattr(_signal, "pthread_sigmask", signal.pthread_sigmask)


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
    kernel has none); ``launcher_pid`` and ``launcher_pidfd`` are this
    process's child, the launcher, which ends with the program's status.
    Each descriptor is -1 once released."""

    fd: int
    pid: int
    pidfd: int
    launcher_pid: int
    launcher_pidfd: int
    exit: Optional[Exit] = None
    #: How the launcher ended on its own while the program ran, if it did.
    lost: Optional[Exit] = None
    _reaped: bool = field(default=False, repr=False)
    _lock: threading.Lock = field(default_factory=threading.Lock, repr=False)

    def poll(self) -> Optional[Exit]:
        """The program's status once it has ended (the launcher is then
        reaped), else None; never blocks. Raises LauncherKilledError when
        the launcher was killed while the program still ran, and
        LauncherExitedError when it exited on its own then."""
        with self._lock:
            if self.exit is None and self.lost is None:
                result = self._waitid(os.WNOHANG | os.WNOWAIT)
                if result is None:
                    return None
                self._settle(_status_of(result))
            self._reap()
            if self.lost is not None:
                raise _lost_error(self.lost)
            return self.exit

    def _waitid(self, options: int) -> Optional[os.waitid_result]:
        if self.launcher_pidfd >= 0:
            return os.waitid(os.P_PIDFD, self.launcher_pidfd, os.WEXITED | options)
        return os.waitid(os.P_PID, self.launcher_pid, os.WEXITED | options)

    def _settle(self, status: int) -> None:
        """Keeps the launcher's status, not yet reaped, as the program's;
        the caller holds the lock. Kept before the reap, so that an
        exception from a signal handler between the two loses nothing."""
        exit = _exit_of(status)
        # A launcher that ended on its own, killed or through a failure of
        # its own: its program's pidfd is not readable.
        if self.pidfd >= 0 and not _readable(self.pidfd):
            self.lost = exit
        else:
            self.exit = exit

    def _reap(self) -> None:
        if not self._reaped:
            try:
                self._waitid(os.WNOHANG)
            except ChildProcessError:
                pass  # reaped by a call that was interrupted before it could say so
            self._reaped = True

    def wait(self, timeout: Optional[float] = None) -> Optional[Exit]:
        """Waits up to ``timeout`` seconds (None: without bound) for the
        program to end; its status, or None if it still runs."""
        exit = self.poll()
        if exit is not None:
            return exit
        if self.launcher_pidfd < 0:
            if timeout is None:
                with self._lock:
                    if self.exit is None and self.lost is None:
                        self._settle(_status_of(self._waitid(os.WNOWAIT)))
                return self.poll()
            deadline = time.monotonic() + timeout
            while exit is None and time.monotonic() < deadline:
                time.sleep(0.01)
                exit = self.poll()
            return exit
        waiter = select.poll()
        waiter.register(self.launcher_pidfd, select.POLLIN)
        deadline = None if timeout is None else time.monotonic() + timeout
        while exit is None:
            if deadline is None:
                waiter.poll()
            else:
                left = deadline - time.monotonic()
                if left <= 0 or not waiter.poll(max(1, int(left * 1000 + 1))):
                    return self.poll()
            exit = self.poll()
        return exit

    def signal(self, sig: int) -> None:
        """Sends ``sig`` to the program, through its pidfd where there is
        one, so never to a recycled pid; nothing once it has ended."""
        try:
            if self.pidfd >= 0:
                signal.pidfd_send_signal(self.pidfd, sig)
            elif self.exit is None:
                os.kill(self.pid, sig)
        except ProcessLookupError:
            pass  # it has ended

    def close_master(self) -> None:
        fd, self.fd = self.fd, -1
        if fd >= 0:
            os.close(fd)

    def release(self) -> None:
        """Closes the pidfds, once the status has been taken."""
        for name in ("pidfd", "launcher_pidfd"):
            fd = getattr(self, name)
            setattr(self, name, -1)
            if fd >= 0:
                os.close(fd)

    def discard(self) -> None:
        """Ends a program nobody will use and leaves nothing of it: the
        terminal closed, the program killed, the launcher reaped."""
        self.close_master()
        self.signal(signal.SIGKILL)
        try:
            self.wait(10.0)
        except (LauncherKilledError, LauncherExitedError, ChildProcessError):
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


def _lost_error(launcher: Exit) -> Exception:
    if launcher.signal is not None:
        return LauncherKilledError(launcher.signal)
    return LauncherExitedError(launcher.code)


def _readable(fd: int) -> bool:
    waiter = select.poll()
    waiter.register(fd, select.POLLIN)
    return bool(waiter.poll(0))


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


def _text(value: StrOrBytes, what: str, index: Optional[int] = None) -> str:
    """A str that encodes back to the same bytes with surrogateescape:
    bytes that are not UTF-8 travel as lone surrogates. ``what`` (with
    ``index``, as ``what[index]``) names the value in errors."""
    value = os.fspath(value)
    if isinstance(value, bytes):
        text = value.decode("utf-8", "surrogateescape")
    elif isinstance(value, str):
        text = value
        if not text.isascii():
            try:
                text.encode("utf-8", "surrogateescape")
            except UnicodeEncodeError as e:
                raise ValueError(
                    "%s cannot be encoded as UTF-8: %s" % (_name(what, index), e.reason)
                ) from None
    else:
        raise TypeError(
            "%s must be str, bytes or os.PathLike, not %s"
            % (_name(what, index), type(value).__name__)
        )
    if "\0" in text:
        raise ValueError("%s holds a NUL byte" % _name(what, index))
    return text


def _name(what: str, index: Optional[int]) -> str:
    return what if index is None else "%s[%d]" % (what, index)


def encode_request(
    argv: Sequence[StrOrBytes],
    cwd: Optional[StrOrBytes] = None,
    cols: int = 80,
    rows: int = 24,
    modes: Optional[Mapping[str, Union[bool, int]]] = None,
) -> bytes:
    """The request as the launcher reads it, or ValueError for one that it
    cannot carry. Characters from U+0080 up go as raw UTF-8 (the
    launcher's ``\\u`` escapes stop at U+007F); bytes that are not UTF-8
    go back as themselves. The environment is not in it: the program
    inherits the launcher's."""
    if isinstance(argv, (str, bytes)):
        raise TypeError("argv must be a sequence of strings, not a single string")
    args = [_text(arg, "argv", i) for i, arg in enumerate(argv)]
    if not args:
        raise ValueError("argv is empty: a program is required")
    if len(args) > MAX_ARGS:
        raise ValueError("argv has %d strings, at most %d are allowed" % (len(args), MAX_ARGS))
    request: Dict[str, object] = {"argv": args}
    if cwd is not None:
        request["cwd"] = _text(cwd, "cwd")
    for what, number in (("cols", cols), ("rows", rows)):
        if not isinstance(number, int) or isinstance(number, bool):
            raise TypeError("%s must be an int, not %s" % (what, type(number).__name__))
        if not 1 <= number <= MAX_TERMINAL_SIZE:
            raise ValueError("%s %d is out of 1..%d" % (what, number, MAX_TERMINAL_SIZE))
    request["cols"] = cols
    request["rows"] = rows
    request["wait"] = True
    if modes:
        # The launcher ends a name at its first NUL: "echo\0x" would set echo.
        for name in modes:
            if isinstance(name, str) and "\0" in name:
                raise ValueError("mode name %r holds a NUL byte" % name)
        request["modes"] = dict(modes)
    text = _ENCODER.encode(request)
    data = text.encode("utf-8", "surrogateescape")
    if len(data) > MAX_REQUEST_BYTES:
        raise ValueError(
            "request is %d bytes encoded, at most %d are allowed" % (len(data), MAX_REQUEST_BYTES)
        )
    return data


def _environment(env: Optional[Mapping[StrOrBytes, StrOrBytes]], sock_no: int) -> List[bytes]:
    """The launcher's environment as ``NAME=value`` entries: the program
    inherits it. ``env`` None stands for this process's environment."""
    entries: List[bytes] = []
    if env is None:
        # What a fork-based library's program would inherit, entries without
        # a name left out as os.environ leaves them.
        entries = [e for e in _spawn.environ()
                   if e.find(b"=") > 0 and not e.startswith(b"KOVA_SOCK_FD=")]
    else:
        for name, value in env.items():
            key = os.fsencode(_text(name, "env name"))
            if not key:
                raise ValueError("env name is empty")
            if b"=" in key:
                raise ValueError("env name holds '=': %s" % os.fsdecode(key))
            text = os.fsencode(_text(value, "env value of %s" % os.fsdecode(key)))
            # The launcher reads its socket's number from KOVA_SOCK_FD and
            # takes it out of what the program inherits.
            if key != b"KOVA_SOCK_FD":
                entries.append(key + b"=" + text)
    if sock_no != 3:
        entries.append(b"KOVA_SOCK_FD=%d" % sock_no)
    return entries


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


def _lift(fd: int, floor: int) -> int:
    """``fd`` moved above ``floor`` (the old one closed), so that no dup2
    onto the launcher's descriptors overwrites it before it is placed."""
    if fd > floor:
        return fd
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, floor + 1)
    os.close(fd)
    return moved


def _outcome_line(text: bytes) -> Optional[dict]:
    if not text.endswith(b"\n") or text.count(b"\n") != 1:
        return None
    try:
        line = json.loads(text)
    except ValueError:
        return None
    return line if isinstance(line, dict) else None


def _receive_handoff(sock: socket.socket) -> Tuple[bytes, List[int], bool]:
    """The handoff message: its bytes, the descriptors it carried (each
    close-on-exec) and whether it was cut short. socket.recv_fds would drop
    the flags (Python 3.11 does not pass them on), so recvmsg it is."""
    try:
        data, ancillary, flags, _ = sock.recvmsg(
            16, _ANCILLARY_SIZE, socket.MSG_DONTWAIT | socket.MSG_CMSG_CLOEXEC
        )
    except BlockingIOError:
        return b"", [], False
    fds: List[int] = []
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            usable = len(payload) - len(payload) % _INT_SIZE
            fds += [fd for (fd,) in struct.iter_unpack("i", payload[:usable])]
    return data, fds, bool(flags & (socket.MSG_TRUNC | socket.MSG_CTRUNC))


def _success(line: Optional[dict], err: bytes, data: bytes, fds: List[int],
             truncated: bool) -> int:
    """The program's pid, or ProtocolError (the caller closes fds)."""
    if line is None or set(line) != {"ok", "pid"} or line["ok"] is not True:
        raise ProtocolError("launcher wrote no success line")
    pid = line["pid"]
    if type(pid) is not int or not 0 < pid < 1 << 22:
        raise ProtocolError("success line with an impossible pid")
    if err:
        raise ProtocolError("success with output on standard error")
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
) -> Launched:
    rows, cols = dimensions
    request = encode_request(argv, cwd, cols, rows, modes)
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
    sock_no = 3
    while sock_no in passed:
        sock_no += 1
    environment = _environment(env, sock_no)
    path = find_launcher(launcher)
    argv0 = os.fsdecode(os.fspath(argv[0]))
    cwd_text = None if cwd is None else os.fsdecode(os.fspath(cwd))
    deadline = time.monotonic() + timeout
    keep = sorted({0, 1, 2, sock_no, *passed})
    top = keep[-1]

    opened: List[int] = []
    launcher_pid = ctypes.c_int(0)
    launcher_pidfd = -1
    launched: Optional[Launched] = None
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        # The request is complete before the launcher starts, and its end
        # is the file's end: no copy of a descriptor held elsewhere delays
        # it, as a pipe's write end would.
        request_fd = os.memfd_create("kova-request", os.MFD_CLOEXEC)
        opened.append(request_fd)
        os.write(request_fd, request)
        os.lseek(request_fd, 0, os.SEEK_SET)
        out_r, out_w = os.pipe()
        opened += [out_r, out_w]
        err_r, err_w = os.pipe()
        opened += [err_r, err_w]
        sock_fd = theirs.detach()
        opened.append(sock_fd)
        sources = []
        for fd in (request_fd, out_w, err_w, sock_fd):
            lifted = _lift(fd, top)
            opened[opened.index(fd)] = lifted
            sources.append(lifted)
        placed = list(zip(sources, (0, 1, 2, sock_no))) + [(fd, fd) for fd in passed]
        try:
            _spawn.spawn(os.fsencode(path), environment, placed, keep, launcher_pid)
        except OSError as e:
            raise LaunchError("posix_spawn", e.errno, e.strerror, path) from None
        for fd in sources:
            os.close(fd)
            opened.remove(fd)
        try:
            launcher_pidfd = os.pidfd_open(launcher_pid.value)
        except OSError as e:
            if e.errno not in (errno.ENOSYS, errno.EPERM, errno.EINVAL):
                raise
        streams = _Streams(out_r, err_r)
        os.set_blocking(out_r, False)
        os.set_blocking(err_r, False)
        if not _await_outcome(streams, launcher_pidfd, deadline):
            _, status = os.waitpid(launcher_pid.value, 0)
            launcher_pid.value = 0  # reaped
            data, fds, _ = _receive_handoff(mine)
            for fd in fds:
                os.close(fd)
            if os.WIFSIGNALED(status):
                raise ProtocolError("launcher killed by signal %d" % os.WTERMSIG(status))
            code = os.WEXITSTATUS(status)
            if code == 0:
                raise ProtocolError("launcher exited 0 without a success line")
            if code not in (1, 2):
                raise ProtocolError("unexpected exit status %d" % code)
            if fds or data:
                raise ProtocolError("descriptor handed over by a failing launcher")
            raise _failure(code, bytes(streams.out), bytes(streams.err), argv0, cwd_text, path)
        data, fds, truncated = _receive_handoff(mine)
        try:
            pid = _success(_outcome_line(bytes(streams.out)), bytes(streams.err), data, fds,
                           truncated)
        except ProtocolError:
            for fd in fds:
                os.close(fd)
            raise
        launched = Launched(fds[0], pid, fds[1] if len(fds) == 2 else -1,
                            launcher_pid.value, launcher_pidfd)
        slot.fill(launched)
    finally:
        mine.close()
        theirs.close()
        for fd in opened:
            os.close(fd)
        if launched is None and launcher_pid.value:
            # A failed or broken launch: its launcher is not left behind.
            try:
                os.kill(launcher_pid.value, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.waitpid(launcher_pid.value, 0)
        if launched is None and launcher_pidfd >= 0:
            os.close(launcher_pidfd)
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
) -> Launched:
    """Starts ``argv`` in a new terminal of ``dimensions`` (rows, cols) and
    returns it.

    ``env`` None gives the program this process's environment; otherwise
    ``env`` is its whole environment (empty included). ``pass_fds`` are
    passed to the program under their own numbers (3 and up). ``modes``
    are terminal modes set before the program starts (stty's names).
    ``timeout`` bounds the wait for the launcher's outcome. What is started
    is also put in ``slot`` as soon as it exists: a caller interrupted
    after this call began discards it from there.
    """
    if slot is None:
        slot = Slot()
        try:
            return launch(argv, cwd=cwd, env=env, dimensions=dimensions, pass_fds=pass_fds,
                          launcher=launcher, timeout=timeout, modes=modes, slot=slot)
        except BaseException:
            slot.discard()
            raise
    args = (argv, cwd, env, dimensions, tuple(pass_fds), launcher, timeout, modes, slot)
    if threading.current_thread() is not threading.main_thread():
        return _launch(*args)
    # In the main thread a signal handler (SIGINT's: KeyboardInterrupt) may
    # raise between any two steps. The launch runs where none can: with
    # every signal blocked, when this thread is the process's only one, so
    # that no other thread can take a signal meanwhile; else in a thread of
    # its own. An interrupted caller gets its exception once the launch has
    # ended, and what the launch started is ended then.
    if len(os.listdir("/proc/self/task")) == 1:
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
