"""PtyProcess and PtyProcessUnicode: a program in a terminal, with the
interface that ptyprocess users know, started through the kova launcher
instead of a fork of this interpreter."""

from __future__ import annotations

import codecs
import errno
import fcntl
import io
import os
import signal
import struct
import sys
import termios
import time
import types
from typing import Any, Callable, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple

from . import _launch
from ._launched import Launched, Slot
from ._request import StrOrBytes
from .errors import PtyProcessError

__all__ = ["PtyProcess", "PtyProcessUnicode"]


class _MasterReader(io.RawIOBase):
    """The master as a raw stream whose end of file is EIO (what Linux
    gives once every copy of the terminal's other side has closed), so that
    buffered reads keep the last partial line."""

    def __init__(self, fd: int):
        super().__init__()
        self._fd = fd

    def readable(self) -> bool:
        return True

    def fileno(self) -> int:
        return self._fd

    def readinto(self, buffer: Any) -> int:
        try:
            data = os.read(self._fd, len(buffer))
        except OSError as e:
            if e.errno == errno.EIO:
                return 0
            raise
        buffer[: len(data)] = data
        return len(data)


def _control_byte(char: str) -> bytes:
    """The control character typed as Ctrl+char: @, A-Z, [, \\, ], ^, _
    (and their lower-case neighbours) give 0 to 31, '?' gives 127."""
    code = ord(char.lower())
    if char == "?":
        return b"\x7f"
    if 0x40 <= code <= 0x7E:
        return bytes([code & 0x1F])
    return b""


class PtyProcess:
    """A program running in a new pseudo-terminal; start one with
    :meth:`spawn`. Reads and writes bytes; see :class:`PtyProcessUnicode`
    for text.

    The program's exit status comes from this process's own child, the
    launcher, which stays the program's parent and ends with its status:
    :meth:`wait` blocks on it. Whether the program runs, and the signals it
    gets, go through its pidfd, whatever became of the launcher. Any of
    these may be called from any thread while another waits. Closing the
    object (or leaving a ``with`` block) hangs up the terminal and ends the
    program.
    """

    string_type: type = bytes
    linesep = os.linesep.encode("ascii")
    crlf = b"\r\n"
    encoding: Optional[str] = None

    argv: Optional[list] = None
    env: Optional[Mapping] = None
    launch_dir: Optional[StrOrBytes] = None

    @staticmethod
    def write_to_stdout(b: bytes) -> int:
        """Writes bytes to this process's standard output (a helper that
        ptyprocess offers for echoing a program's output)."""
        try:
            return sys.stdout.buffer.write(b)
        except AttributeError:  # a replaced sys.stdout without .buffer
            return sys.stdout.write(b.decode("ascii", "replace"))

    def __init__(self, pid: int, fd: int):
        self.pid = pid
        self.fd = fd
        # Made by hand, ptyprocess's way: the program is this process's
        # child. spawn() has put its launch here already.
        if "_launched" not in vars(self):
            self._launched = Launched(fd, pid, -1, pid)
        self.echo = True
        self._reader = io.BufferedReader(_MasterReader(fd))
        self.terminated = False
        self.closed = False
        self.exitstatus: Optional[int] = None
        self.signalstatus: Optional[int] = None
        # The wait status, as os.waitpid gives it.
        self.status: Optional[int] = None
        self.flag_eof = False
        # How long close() and each step of terminate() wait for the
        # program to end, in seconds; they return as soon as it has.
        self.delayafterclose = 0.1
        self.delayafterterminate = 0.1

    @classmethod
    def spawn(
        cls,
        argv: Sequence[StrOrBytes],
        cwd: Optional[StrOrBytes] = None,
        env: Optional[Mapping[StrOrBytes, StrOrBytes]] = None,
        echo: bool = True,
        preexec_fn: Optional[Callable[[], Any]] = None,
        dimensions: Tuple[int, int] = (24, 80),
        pass_fds: Iterable[int] = (),
        *,
        launcher: Optional[StrOrBytes] = None,
        modes: Optional[Mapping[str, Any]] = None,
        spare: bool = True,
        **kwargs: Any,
    ) -> "PtyProcess":
        """Starts ``argv`` in a new terminal and returns the process.

        ``argv[0]`` is looked up along the ``PATH`` of the environment the
        program gets. ``env`` None gives it this process's environment,
        otherwise ``env`` is the whole environment, of any size.
        ``dimensions`` is ``(rows, cols)``. ``pass_fds`` are passed to the
        program under their own numbers (3 and up); every other descriptor
        stays here.

        ``echo=False`` starts the terminal with echo off, before the program
        starts, as ptyprocess's does. ``modes`` (not in ptyprocess) sets
        more of the terminal's modes before the program starts, by stty's
        names: ``{"icanon": False, "intr": 7}``.

        ``preexec_fn`` would run in a fork of this interpreter, and kova
        starts programs without one: two that real clients pass are
        recognised and done another way (terminado's, which sets SIGPIPE to
        its default action, as every program started here has it; pexpect's
        wrapper for ``ignore_sighup=True``, done by starting the program
        through ``env --ignore-signal=HUP``); any other raises ValueError.

        ``launcher`` is the kova launcher to use (see
        :func:`kova.find_launcher`). ``spare=False`` makes this launch cold,
        with a launcher started for it, and starts no spare for the next
        one (see :func:`kova.start_spare`). Other keyword arguments go to
        the constructor (``encoding``, ``codec_errors`` for
        :class:`PtyProcessUnicode`).

        Raises :class:`kova.ProgramNotFoundError` (a FileNotFoundError) for
        a missing program, :class:`kova.ProgramPermissionError` (a
        PermissionError) for one that may not be run,
        :class:`kova.CwdNotFoundError` for a missing directory, ValueError
        for a request the launcher cannot carry or rejects,
        :class:`kova.LaunchError` (an OSError) for other failures. A
        KeyboardInterrupt while it runs leaves nothing started.
        """
        if not isinstance(argv, (list, tuple)):
            raise TypeError("argv must be a list or tuple, not %r" % (argv,))
        command = _through(preexec_fn, argv) + list(argv)
        if env is not None and not isinstance(env, Mapping) and not env:
            env = {}  # terminado passes an empty list for none
        if not echo:
            modes = {**(modes or {}), "echo": False}
        slot = Slot()
        try:
            launched = _launch.launch(
                command, cwd=cwd, env=env, dimensions=dimensions, pass_fds=pass_fds,
                launcher=launcher, modes=modes, slot=slot, spare=spare)
            # The launch is the object's from its first moment: one dropped
            # half-made, by an interrupt or a failing constructor, then
            # closes nothing that the discard below has already closed.
            inst = cls.__new__(cls)
            inst._launched = launched
            inst.__init__(launched.pid, launched.fd, **kwargs)
            inst.echo = not modes or modes.get("echo", True) is not False
            inst.argv = list(argv)
            if env is not None:
                inst.env = env
            if cwd is not None:
                inst.launch_dir = cwd
            return inst
        except BaseException:
            # Whatever was started goes, an interrupt's included.
            slot.discard()
            raise

    def __repr__(self) -> str:
        text = "%s.spawn(%r" % (type(self).__name__, self.argv)
        if self.launch_dir is not None:
            text += ", cwd=%r" % (self.launch_dir,)
        if self.env is not None:
            text += ", env=%r" % (self.env,)
        return text + ")"

    def __enter__(self) -> "PtyProcess":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __iter__(self) -> Iterator[Any]:
        return self

    def __next__(self) -> Any:
        try:
            return self.readline()
        except EOFError:
            raise StopIteration from None

    def __del__(self) -> None:
        # At interpreter shutdown anything may be gone already.
        try:
            if not self.closed:
                self.close()
        except Exception:
            pass

    def fileno(self) -> int:
        """The terminal's master descriptor."""
        return self.fd

    def close(self, force: bool = True) -> None:
        """Closes the master, which hangs up the terminal (the program gets
        SIGHUP), and makes sure that the program ends: if it is still
        running after ``delayafterclose`` seconds, :meth:`terminate` is
        called with ``force`` (SIGKILL as the last resort). Raises
        :class:`PtyProcessError` if it could not be ended. A status that
        cannot be had raises nothing here (see :meth:`wait`). Closing
        twice is harmless."""
        if self.closed:
            return
        if self.fd >= 0:
            self.flush()
            self._reader.close()
            self._launched.close_master()
            self.fd = -1
        if not self._ends_within(self.delayafterclose):
            if not self.terminate(force):
                raise PtyProcessError("Could not terminate the child.")
        self.closed = True
        self._launched.release()

    def flush(self) -> None:
        """Does nothing: writes are not buffered. For file-like use."""

    def isatty(self) -> bool:
        """True while the master is open (it is a terminal device)."""
        return self.fd >= 0 and os.isatty(self.fd)

    def read(self, size: int = 1024) -> Any:
        """Returns at most ``size`` bytes that the program wrote, blocking
        until there are some. Raises EOFError once the terminal has closed
        and everything has been read."""
        data = self._read_with(lambda: self._reader.read1(size))
        return data

    def readline(self) -> Any:
        """Returns one line (ending in ``\\r\\n`` as the terminal writes it,
        or the last one without it), blocking until it is complete. Raises
        EOFError once the terminal has closed and everything has been
        read."""
        return self._read_with(self._reader.readline)

    def _read_with(self, reader: Callable[[], bytes]) -> bytes:
        data = reader()
        if not data:
            self.flag_eof = True
            raise EOFError("End of file: the terminal has closed")
        return data

    def write(self, s: bytes, flush: bool = True) -> int:
        """Writes the bytes ``s`` to the terminal, as if typed; returns the
        number written. ``flush`` is accepted for compatibility. ValueError
        once closed, as for a closed file."""
        if self.fd < 0:
            raise ValueError("I/O operation on closed file")
        view = memoryview(s)
        written = 0
        while written < len(view):
            written += os.write(self.fd, view[written:])
        return written

    def sendcontrol(self, char: str) -> Tuple[int, bytes]:
        """Types Ctrl+``char`` (``sendcontrol('c')`` is Ctrl-C); returns the
        number of bytes written and the byte, or ``(0, b'')`` for a
        character that has no control form."""
        byte = _control_byte(char)
        if not byte:
            return 0, b""
        return self._write_bytes(byte), byte

    def sendeof(self) -> Tuple[int, bytes]:
        """Types the terminal's end-of-file character (usually Ctrl-D):
        at the start of a line, the program's read returns end of file."""
        byte = self._special_char(termios.VEOF, b"\x04")
        return self._write_bytes(byte), byte

    def sendintr(self) -> Tuple[int, bytes]:
        """Types the terminal's interrupt character (usually Ctrl-C): the
        terminal sends SIGINT to the foreground process group."""
        byte = self._special_char(termios.VINTR, b"\x03")
        return self._write_bytes(byte), byte

    def _write_bytes(self, data: bytes) -> int:
        return PtyProcess.write(self, data)

    def _special_char(self, index: int, default: bytes) -> bytes:
        # The terminal's own setting, which the program may have changed.
        try:
            char = termios.tcgetattr(self.fd)[6][index]
        except termios.error:
            return default
        return char if isinstance(char, bytes) else bytes([char])

    def eof(self) -> bool:
        """True once a read has met the end of file."""
        return self.flag_eof

    def getwinsize(self) -> Tuple[int, int]:
        """The terminal's size as ``(rows, cols)``."""
        rows, cols, _, _ = struct.unpack(
            "HHHH", fcntl.ioctl(self.fd, termios.TIOCGWINSZ, bytes(8))
        )
        return rows, cols

    def setwinsize(self, rows: int, cols: int) -> None:
        """Sets the terminal's size; the program's foreground process group
        gets SIGWINCH."""
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def getecho(self) -> bool:
        """True if the terminal echoes what is typed (kept in ``echo``)."""
        self.echo = bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)
        return self.echo

    def setecho(self, state: bool) -> None:
        """Turns the terminal's echo on or off, for what is typed from now
        on (input already in the terminal may have been echoed)."""
        _set_echo(self.fd, state)
        self.echo = state

    def waitnoecho(self, timeout: Optional[float] = None) -> bool:
        """Waits until the program turns echo off (as for a password
        prompt); True when it has, False if ``timeout`` seconds pass first.
        A terminal sends no event for it, so this looks every 50 ms."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.getecho():
            if deadline is not None and time.monotonic() >= deadline:
                return False
            time.sleep(0.05)
        return True

    def _ends_within(self, timeout: Optional[float]) -> bool:
        """True if the program has ended, or does within ``timeout``
        seconds (None: without bound); then its status is in the
        attributes, if it can be had. Never raises."""
        if self.terminated:
            return True
        if not self._launched.ends_within(timeout):
            return False
        exit = self._launched.exit
        if exit is not None:
            self.exitstatus, self.signalstatus, self.status = exit
        self.terminated = True
        return True

    def isalive(self) -> bool:
        """True while the program runs, whatever became of its launcher;
        once it has ended, its status is in ``exitstatus`` or
        ``signalstatus`` (both None when it cannot be had: :meth:`wait`
        says why). Once a read has met the end of file it waits for the
        program's end, as ptyprocess's does (the program ends a moment
        after the terminal closes)."""
        return not self._ends_within(None if self.flag_eof else 0)

    def wait(self, timeout: Optional[float] = None) -> Optional[int]:
        """Waits for the program to end and returns its exit code (None if
        a signal ended it: see ``signalstatus``). Reads nothing: a program
        that fills the terminal with unread output blocks before it ends.
        With ``timeout`` (seconds; not in ptyprocess) it returns None if
        the program still runs then.

        Raises :class:`kova.StatusGoneError` when other code of this
        process took the status, or the system dropped it (SIGCHLD
        ignored), and :class:`kova.LauncherKilledError` (or
        :class:`kova.LauncherExitedError`) when the launcher was killed
        on its own while the program ran, at once."""
        exit = self._launched.wait(timeout)
        if exit is None:
            return None
        self._ends_within(0)
        return self.exitstatus

    def kill(self, sig: int) -> None:
        """Sends signal ``sig`` to the program if it is still running
        (through its pidfd, so never to a recycled pid)."""
        self._launched.signal(sig)

    def terminate(self, force: bool = False) -> bool:
        """Ends the program: SIGHUP, then SIGCONT, then SIGINT, and with
        ``force`` SIGKILL, each followed by up to ``delayafterterminate``
        seconds of waiting for it to end. True if it has ended."""
        if not self.isalive():
            return True
        signals = [signal.SIGHUP, signal.SIGCONT, signal.SIGINT]
        if force:
            signals.append(signal.SIGKILL)
        for sig in signals:
            self.kill(sig)
            if self._ends_within(self.delayafterterminate):
                return True
        return False


class PtyProcessUnicode(PtyProcess):
    """A :class:`PtyProcess` that reads and writes text: reads are decoded
    with ``encoding`` and ``codec_errors`` (a character split across reads
    comes whole with the later one), writes are encoded with ``encoding``."""

    string_type = str
    linesep = os.linesep  # type: ignore[assignment]
    crlf = "\r\n"  # type: ignore[assignment]

    def __init__(self, pid: int, fd: int, encoding: str = "utf-8", codec_errors: str = "strict"):
        # Looked up first: an unknown codec raises before this object holds
        # the terminal, which its end would otherwise close a second time.
        decoder = codecs.getincrementaldecoder(encoding)(errors=codec_errors)
        super().__init__(pid, fd)
        self.encoding: str = encoding
        self.codec_errors = codec_errors
        self.decoder = decoder

    def read(self, size: int = 1024) -> str:
        """Reads at most ``size`` bytes and returns them decoded (possibly
        an empty string while a character is incomplete). Raises EOFError
        once the terminal has closed."""
        return self.decoder.decode(super().read(size), final=False)

    def readline(self) -> str:
        """Reads one line and returns it decoded. Raises EOFError once the
        terminal has closed."""
        return self.decoder.decode(super().readline(), final=False)

    def write(self, s: str, flush: bool = True) -> int:  # type: ignore[override]
        """Writes the text ``s``, encoded; returns the number of bytes."""
        return super().write(s.encode(self.encoding), flush)


def _set_echo(fd: int, state: bool) -> None:
    attr = termios.tcgetattr(fd)
    if state:
        attr[3] |= termios.ECHO
    else:
        attr[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attr)


# Ignores SIGHUP, then execs the rest of its arguments in the same process
# (GNU coreutils).
_IGNORE_SIGHUP = ["/usr/bin/env", "--ignore-signal=HUP", "--"]


def _through(preexec_fn: Optional[Callable[[], Any]], argv: Sequence[Any]) -> List[Any]:
    """What the program is started through to do what ``preexec_fn`` does
    (nothing for none), or ValueError for one that kova cannot honour."""
    if preexec_fn is None or _is_terminados(preexec_fn):
        return []
    inner = _pexpect_wrapped(preexec_fn)
    if inner is not _NOT_PEXPECTS:
        prefix = _through(inner, argv) + _IGNORE_SIGHUP
        if argv and isinstance(os.fspath(argv[0]), bytes):
            return [os.fsencode(a) for a in prefix]
        return prefix
    raise ValueError(
        "preexec_fn is not supported: kova starts programs without a fork of this "
        "process, so no Python code can run in the program before it starts. Use "
        "cwd, env, pass_fds, dimensions and echo, or start the program through a "
        "command that sets the process up and then runs it (env --ignore-signal=HUP, "
        "env --default-signal, prlimit, setpriv, nice)"
    )


def _is_terminados(fn: Callable[[], Any]) -> bool:
    """terminado's module-level preexec_fn: it sets SIGPIPE to its default
    action, which every program started here already has."""
    module = sys.modules.get("terminado.management")
    return module is not None and getattr(module, "preexec_fn", None) is fn


_NOT_PEXPECTS = object()


def _pexpect_wrapped(fn: Callable[[], Any]) -> Any:
    """For pexpect's wrapper of ``ignore_sighup=True`` (it ignores SIGHUP,
    then calls the caller's preexec_fn), the function it wraps (None for
    none); otherwise _NOT_PEXPECTS."""
    module = sys.modules.get("pexpect.pty_spawn")
    code = getattr(fn, "__code__", None)
    if module is None or code is None or code.co_name != "preexec_wrapper":
        return _NOT_PEXPECTS
    spawn_code = getattr(getattr(module.spawn, "_spawn", None), "__code__", None)
    consts = spawn_code.co_consts if spawn_code is not None else ()
    if not any(c is code for c in consts if isinstance(c, types.CodeType)):
        return _NOT_PEXPECTS
    cells = dict(zip(code.co_freevars, fn.__closure__ or ()))
    if set(cells) != {"preexec_fn"}:
        return _NOT_PEXPECTS
    return cells["preexec_fn"].cell_contents
