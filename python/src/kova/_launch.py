"""Starting a program in a new terminal through the kova launcher.

The launcher is started with :func:`os.posix_spawn`, never a fork of this
interpreter, with every signal at its default action and an empty signal
mask, and with only the descriptors it needs: the request on standard
input, the outcome line on standard output or error, its end of the
handoff socket on descriptor 3 (another number, named in ``KOVA_SOCK_FD``,
when the caller passes a descriptor 3 of its own) and the descriptors of
``pass_fds``. Everything here is safe to call from many threads at once.
"""

from __future__ import annotations

import errno
import fcntl
import json
import os
import select
import shutil
import signal
import socket
import struct
import time
from dataclasses import dataclass
from typing import Dict, Iterable, List, Mapping, Optional, Sequence, Tuple, Union

from . import _reaper
from .errors import (
    CwdNotFoundError,
    LaunchError,
    LauncherTimeoutError,
    ProgramNotFoundError,
    ProtocolError,
    RequestRejectedError,
)

__all__ = ["Launched", "launch", "encode_request", "find_launcher"]

StrOrBytes = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The launcher's limits: a request beyond them is refused here, before
# anything starts.
MAX_ARGS = 64
MAX_ENV = 256
MAX_TERMINAL_SIZE = 65535
MAX_REQUEST_BYTES = 65535
# The outcome is one short line; more is a broken launcher.
_MAX_OUTCOME_BYTES = 65536
_TIOCGPTN = 0x80045430
_ALL_SIGNALS = signal.valid_signals()
# What json.dumps(ensure_ascii=False, separators=(",", ":")) makes, without
# building an encoder at each call.
_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))
_INT_SIZE = struct.calcsize("i")
_ANCILLARY_SIZE = socket.CMSG_SPACE(16 * _INT_SIZE)
_PACKAGE_LAUNCHER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bin", "kova")


@dataclass
class Launched:
    """A started program: ``fd`` is the terminal's master (close-on-exec,
    owned by the caller), ``pid`` the program's own pid, ``pidfd`` a pidfd
    for it (owned by the caller; -1 where the system has none)."""

    fd: int
    pid: int
    pidfd: int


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
    env: Optional[Mapping[StrOrBytes, StrOrBytes]] = None,
    cols: int = 80,
    rows: int = 24,
) -> bytes:
    """The request as the launcher reads it, or ValueError for one that it
    cannot carry. Characters from U+0080 up go as raw UTF-8 (the
    launcher's ``\\u`` escapes stop at U+007F); bytes that are not UTF-8
    go back as themselves."""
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
    if env:
        if len(env) > MAX_ENV:
            raise ValueError("env has %d entries, at most %d are allowed" % (len(env), MAX_ENV))
        entries: Dict[str, str] = {}
        for name, value in env.items():
            key = _text(name, "env name")
            if not key:
                raise ValueError("env name is empty")
            if "=" in key:
                raise ValueError("env name holds '=': %s" % key)
            entries[key] = _text(value, "env value of %s" % key)
        request["env"] = entries
    for what, number in (("cols", cols), ("rows", rows)):
        if not isinstance(number, int) or isinstance(number, bool):
            raise TypeError("%s must be an int, not %s" % (what, type(number).__name__))
        if not 1 <= number <= MAX_TERMINAL_SIZE:
            raise ValueError("%s %d is out of 1..%d" % (what, number, MAX_TERMINAL_SIZE))
    request["cols"] = cols
    request["rows"] = rows
    text = _ENCODER.encode(request)
    data = text.encode("utf-8", "surrogateescape")
    if len(data) > MAX_REQUEST_BYTES:
        raise ValueError(
            "request is %d bytes encoded, at most %d are allowed" % (len(data), MAX_REQUEST_BYTES)
        )
    return data


def find_launcher(launcher: Optional[StrOrBytes] = None) -> str:
    """The launcher's path: ``launcher`` if given, else ``KOVA_LAUNCHER``,
    else ``bin/kova`` inside this package when it was installed with one,
    else ``kova`` along ``PATH``. A name without a slash is looked up along
    ``PATH``."""
    if launcher is None:
        launcher = os.environ.get("KOVA_LAUNCHER") or None
    if launcher is None and os.access(_PACKAGE_LAUNCHER, os.X_OK):
        return _PACKAGE_LAUNCHER
    name = os.fsdecode(launcher) if launcher is not None else "kova"
    if "/" in name:
        return name
    found = shutil.which(name)
    if found is None:
        raise LaunchError("posix_spawn", errno.ENOENT, os.strerror(errno.ENOENT), name)
    return found


def _lift(fd: int, floor: int) -> int:
    """``fd`` moved above ``floor`` (the old one closed), so that no dup2
    onto the launcher's descriptors overwrites it before it is placed."""
    if fd > floor:
        return fd
    moved = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, floor + 1)
    os.close(fd)
    return moved


def _stray_descriptors(keep: Iterable[int]) -> List[int]:
    """Descriptors from 3 up without close-on-exec that are not to be
    passed: the spawn closes them, so the program gets only what is asked
    for."""
    keep = set(keep)
    stray = []
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        if fd < 3 or fd in keep:
            continue
        try:
            if os.get_inheritable(fd):
                stray.append(fd)
        except OSError:
            pass  # the listing's own descriptor, or one closed meanwhile
    return stray


def _launcher_environment(env_given: bool, sock_no: int) -> Mapping[bytes, bytes]:
    """The launcher's environment: the program inherits it when the request
    carries none (``env`` not given, or empty)."""
    # os.environ's encoded form, which it keeps in step with the process's
    # environment: posix_spawn takes it as it is, where os.environ itself
    # would decode and encode again every name and value at each launch.
    environ: Mapping[bytes, bytes] = getattr(os.environ, "_data", None) or os.environb
    if env_given:
        result: Dict[bytes, bytes] = {}
    elif b"KOVA_SOCK_FD" in environ:
        result = {k: v for k, v in environ.items() if k != b"KOVA_SOCK_FD"}
    elif sock_no == 3:
        return environ
    else:
        result = dict(environ)
    if sock_no != 3:
        result[b"KOVA_SOCK_FD"] = b"%d" % sock_no
    return result


def _write_request(fd: int, data: memoryview) -> memoryview:
    """Writes what the pipe takes without waiting (all of a request unless
    the pipe is small); returns what is left."""
    while data:
        try:
            data = data[os.write(fd, data) :]
        except BlockingIOError:
            return data
        except BrokenPipeError:
            return data[:0]  # the launcher stopped reading: its outcome says why
    return data


def _finish_request(fd: int, data: memoryview, deadline: float) -> None:
    """Writes the rest of the request now that the launcher reads it, with
    SIGPIPE held back in this thread: a launcher that stops reading must not
    end a process that has set SIGPIPE to its default action."""
    if not data:
        return
    pending = signal.SIGPIPE in signal.sigpending()
    old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGPIPE})
    try:
        waiter = select.poll()
        waiter.register(fd, select.POLLOUT)
        while data:
            left = deadline - time.monotonic()
            if left <= 0 or not waiter.poll(max(1, int(left * 1000))):
                return
            data = _write_request(fd, data)
    finally:
        if not pending and signal.SIGPIPE in signal.sigpending():
            signal.sigtimedwait({signal.SIGPIPE}, 0)
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)


def _read_all(fd: int) -> bytes:
    """What is in a pipe whose writer has ended, without waiting."""
    os.set_blocking(fd, False)
    chunks = []
    size = 0
    while size <= _MAX_OUTCOME_BYTES:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            break
        if not chunk:
            break
        chunks.append(chunk)
        size += len(chunk)
    return b"".join(chunks)


def _wait_launcher(pid: int, out_r: int, err_r: int, deadline: float) -> Tuple[int, bytes, bytes]:
    """The launcher's wait status and its two streams; kills it at the
    deadline."""
    received = {out_r: [b""], err_r: [b""]}
    pidfd = _reaper.open_pidfd(pid)
    try:
        waiter = select.poll()
        if pidfd >= 0:
            waiter.register(pidfd, select.POLLIN)
            open_streams = 1
        else:
            # No pidfd: both streams end once the launcher and its child
            # have let go of them.
            waiter.register(out_r, select.POLLIN)
            waiter.register(err_r, select.POLLIN)
            open_streams = 2
        timed_out = False
        while open_streams:
            left = deadline - time.monotonic()
            ready = waiter.poll(max(1, int(left * 1000))) if left > 0 else []
            if not ready:
                timed_out = True
                break
            if pidfd >= 0:
                break
            for fd, _ in ready:
                chunk = os.read(fd, 65536)
                received[fd].append(chunk)
                if not chunk or sum(map(len, received[fd])) > _MAX_OUTCOME_BYTES:
                    waiter.unregister(fd)
                    open_streams -= 1
        if timed_out:
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    finally:
        if pidfd >= 0:
            os.close(pidfd)
    if timed_out:
        raise LauncherTimeoutError("no outcome from the launcher within the timeout; it was killed")
    # Everything the launcher wrote is in the pipes by now.
    out = b"".join(received[out_r]) + _read_all(out_r)
    err = b"".join(received[err_r]) + _read_all(err_r)
    return status, out, err


def _outcome_line(text: bytes) -> Optional[dict]:
    if not text.endswith(b"\n") or text.count(b"\n") != 1:
        return None
    try:
        line = json.loads(text)
    except ValueError:
        return None
    return line if isinstance(line, dict) else None


def _receive_master(sock: socket.socket) -> Tuple[bytes, List[int], bool]:
    """The handoff message: its bytes, the descriptors it carried (each
    close-on-exec) and whether it was cut short. socket.recv_fds would drop
    the flags (Python 3.11 does not pass them on), so recvmsg it is."""
    size = _INT_SIZE
    try:
        data, ancillary, flags, _ = sock.recvmsg(
            16, _ANCILLARY_SIZE, socket.MSG_DONTWAIT | socket.MSG_CMSG_CLOEXEC
        )
    except BlockingIOError:
        return b"", [], False
    fds: List[int] = []
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            usable = len(payload) - len(payload) % size
            fds += [fd for (fd,) in struct.iter_unpack("i", payload[:usable])]
    return data, fds, bool(flags & (socket.MSG_TRUNC | socket.MSG_CTRUNC))


def _success(out: bytes, err: bytes, data: bytes, fds: List[int], truncated: bool) -> Tuple[int, int]:
    """The master and the pid, or ProtocolError (the caller closes fds)."""
    line = _outcome_line(out)
    if line is None or set(line) != {"ok", "pid"} or line["ok"] is not True:
        raise ProtocolError("launcher exited 0 without a success line")
    pid = line["pid"]
    if type(pid) is not int or not 0 < pid < 1 << 22:
        raise ProtocolError("success line with an impossible pid")
    if err:
        raise ProtocolError("success with output on standard error")
    if not data and not fds:
        raise ProtocolError("success line but no descriptor was handed over")
    if data != b"x" or truncated:
        raise ProtocolError("handoff message is not the single byte 'x'")
    if len(fds) != 1:
        raise ProtocolError("handoff message carries %d descriptors, not one" % len(fds))
    try:
        fcntl.ioctl(fds[0], _TIOCGPTN, struct.pack("I", 0))
    except OSError:
        raise ProtocolError("handed-over descriptor is not a pseudo-terminal master") from None
    return fds[0], pid


def _failure(code: int, out: bytes, err: bytes, argv0: str, cwd: Optional[str]) -> Exception:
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
    return LaunchError(label, number, strerror)


def launch(
    argv: Sequence[StrOrBytes],
    *,
    cwd: Optional[StrOrBytes] = None,
    env: Optional[Mapping[StrOrBytes, StrOrBytes]] = None,
    dimensions: Tuple[int, int] = (24, 80),
    pass_fds: Iterable[int] = (),
    launcher: Optional[StrOrBytes] = None,
    timeout: float = 30.0,
) -> Launched:
    """Starts ``argv`` in a new terminal of ``dimensions`` (rows, cols) and
    returns its master, pid and pidfd.

    ``env`` None gives the program this process's environment; otherwise
    ``env`` is its whole environment (empty included). ``pass_fds`` are
    passed to the program under their own numbers (3 and up). ``timeout``
    bounds the wait for the launcher's outcome. The first call makes this
    process a child subreaper (see :mod:`kova._reaper`).
    """
    rows, cols = dimensions
    request = encode_request(argv, cwd, env, cols, rows)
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
    path = find_launcher(launcher)
    argv0 = os.fsdecode(os.fspath(argv[0]))
    cwd_text = None if cwd is None else os.fsdecode(os.fspath(cwd))
    deadline = time.monotonic() + timeout

    sock_no = 3
    while sock_no in passed:
        sock_no += 1
    keep = {0, 1, 2, sock_no, *passed}
    top = max(keep)
    _reaper.become_subreaper()
    # Orphans are reaped as each launch begins: by its end, a short-lived
    # program of this launch may be a zombie already, and it would make the
    # reaper walk through /proc every time.
    _reaper.reap_orphans()
    # Listed before this launch opens its own descriptors, which are all
    # close-on-exec and so need no look.
    stray = _stray_descriptors(keep)

    opened: List[int] = []
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        in_r, in_w = os.pipe()
        opened += [in_r, in_w]
        out_r, out_w = os.pipe()
        opened += [out_r, out_w]
        err_r, err_w = os.pipe()
        opened += [err_r, err_w]
        sock_fd = theirs.detach()
        opened.append(sock_fd)
        sources = []
        for fd in (in_r, out_w, err_w, sock_fd):
            lifted = _lift(fd, top)
            opened[opened.index(fd)] = lifted
            sources.append(lifted)
        in_r, out_w, err_w, sock_fd = sources
        actions: List[tuple] = [
            (os.POSIX_SPAWN_DUP2, in_r, 0),
            (os.POSIX_SPAWN_DUP2, out_w, 1),
            (os.POSIX_SPAWN_DUP2, err_w, 2),
            (os.POSIX_SPAWN_DUP2, sock_fd, sock_no),
        ]
        # dup2 onto its own number clears close-on-exec: the passed
        # descriptors stay open in the launcher, and so reach the program.
        actions += [(os.POSIX_SPAWN_DUP2, fd, fd) for fd in passed]
        actions += [(os.POSIX_SPAWN_CLOSE, fd) for fd in stray]

        os.set_blocking(in_w, False)
        unsent = _write_request(in_w, memoryview(request))
        _reaper.launch_started()
        program: Optional[int] = None
        try:
            try:
                launcher_pid = _reaper.real_posix_spawn()(
                    path,
                    [path],
                    _launcher_environment(env is not None, sock_no),
                    file_actions=actions,
                    setsigmask=(),
                    setsigdef=_ALL_SIGNALS,
                )
            except OSError as e:
                raise LaunchError("posix_spawn", e.errno, e.strerror, path) from None
            for fd in (in_r, out_w, err_w, sock_fd):
                os.close(fd)
                opened.remove(fd)
            _finish_request(in_w, unsent, deadline)
            os.close(in_w)
            opened.remove(in_w)
            status, out, err = _wait_launcher(launcher_pid, out_r, err_r, deadline)
            data, fds, truncated = _receive_master(mine)
            if os.WIFSIGNALED(status):
                for fd in fds:
                    os.close(fd)
                raise ProtocolError("launcher killed by signal %d" % os.WTERMSIG(status))
            code = os.WEXITSTATUS(status)
            if code != 0:
                for fd in fds:
                    os.close(fd)
                if code not in (1, 2):
                    raise ProtocolError("unexpected exit status %d" % code)
                if fds or data:
                    raise ProtocolError("descriptor handed over by a failing launcher")
                raise _failure(code, out, err, argv0, cwd_text)
            try:
                master, pid = _success(out, err, data, fds, truncated)
            except ProtocolError:
                for fd in fds:
                    os.close(fd)
                raise
            program = pid
        finally:
            _reaper.launch_ended(program)
        try:
            pidfd = _reaper.open_pidfd(pid)
        except OSError:
            os.close(master)
            raise
    finally:
        mine.close()
        theirs.close()
        for fd in opened:
            os.close(fd)
    return Launched(master, pid, pidfd)
