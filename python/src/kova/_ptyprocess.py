"""PtyProcess and PtyProcessUnicode: a program in a terminal, with the
interface that ptyprocess users know, started through the kova launcher
instead of a fork of this interpreter."""

from __future__ import annotations

import codecs
import errno
import fcntl
import io
import os
import select
import signal
import struct
import sys
import termios
import threading
import time
from typing import Any, Callable, Iterable, Iterator, Mapping, Optional, Sequence, Tuple

from . import _launch, _reaper
from ._launch import StrOrBytes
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

    The program's exit status is collected through a pidfd: :meth:`wait`
    blocks on it and :meth:`isalive` looks at it without blocking. Closing
    the object (or leaving a ``with`` block) hangs up the terminal and ends
    the program.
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
        self._pidfd = -1
        self._reader = io.BufferedReader(_MasterReader(fd))
        self._status_lock = threading.Lock()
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
        **kwargs: Any,
    ) -> "PtyProcess":
        """Starts ``argv`` in a new terminal and returns the process.

        ``argv[0]`` is looked up along the ``PATH`` of the environment the
        program gets. ``env`` None gives it this process's environment,
        otherwise ``env`` is the whole environment. ``dimensions`` is
        ``(rows, cols)``. ``pass_fds`` are passed to the program under their
        own numbers (3 and up); every other descriptor stays here.

        ``echo=False`` turns the terminal's echo off through the master as
        soon as it arrives, before this method returns: nothing written to
        the terminal is echoed, though the program may see echo on in its
        very first instant.

        ``preexec_fn`` cannot be honoured: it would run in a fork of this
        interpreter, and kova starts programs without one.

        ``launcher`` is the kova launcher to use (see
        :func:`kova._launch.find_launcher`); other keyword arguments go to
        the constructor (``encoding``, ``codec_errors`` for
        :class:`PtyProcessUnicode`).

        Raises :class:`kova.ProgramNotFoundError` (a FileNotFoundError) for
        a missing program, :class:`kova.CwdNotFoundError` for a missing
        directory, ValueError for a request the launcher cannot carry or
        rejects, :class:`kova.LaunchError` (an OSError) for other failures.
        """
        if preexec_fn is not None:
            raise ValueError(
                "preexec_fn is not supported: it needs a fork of the calling process, "
                "and kova starts programs without one"
            )
        if not isinstance(argv, (list, tuple)):
            raise TypeError("argv must be a list or tuple, not %r" % (argv,))
        launched = _launch.launch(
            argv, cwd=cwd, env=env, dimensions=dimensions, pass_fds=pass_fds, launcher=launcher
        )
        try:
            if not echo:
                _set_echo(launched.fd, False)
            inst = cls(launched.pid, launched.fd, **kwargs)
        except BaseException:
            _abandon(launched)
            raise
        inst._pidfd = launched.pidfd
        inst.argv = list(argv)
        if env is not None:
            inst.env = env
        if cwd is not None:
            inst.launch_dir = cwd
        return inst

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
        :class:`PtyProcessError` if it could not be ended. Closing twice
        is harmless."""
        if self.closed:
            return
        if self.fd >= 0:
            self.flush()
            self._reader.close()
            os.close(self.fd)
            self.fd = -1
        if not self._ended_within(self.delayafterclose):
            if not self.terminate(force):
                raise PtyProcessError("Could not terminate the child.")
        self.closed = True
        if self._pidfd >= 0:
            os.close(self._pidfd)
            self._pidfd = -1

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
        number written. ``flush`` is accepted for compatibility."""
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
        """True if the terminal echoes what is typed."""
        return bool(termios.tcgetattr(self.fd)[3] & termios.ECHO)

    def setecho(self, state: bool) -> None:
        """Turns the terminal's echo on or off, for what is typed from now
        on (input already in the terminal may have been echoed)."""
        _set_echo(self.fd, state)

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

    def _collect(self) -> bool:
        """Takes the status if the program has ended; True once it has."""
        with self._status_lock:
            if self.terminated:
                return True
            try:
                exit = _reaper.poll_exit(self.pid, self._pidfd)
            except ChildProcessError:
                raise PtyProcessError(
                    "the program's status is gone: it was collected elsewhere "
                    "(a wait for any child in this process?)"
                ) from None
            if exit is None:
                return False
            self.exitstatus, self.signalstatus, self.status = exit
            self.terminated = True
            return True

    def _ended_within(self, timeout: Optional[float]) -> bool:
        """Waits up to ``timeout`` seconds (None: without bound) for the
        program to end; True if it has."""
        if self._pidfd < 0:
            if self._collect():
                return True
            with self._status_lock:
                if not self.terminated:
                    exit = _reaper.wait_exit(self.pid, -1, timeout)
                    if exit is None:
                        return False
                    self.exitstatus, self.signalstatus, self.status = exit
                    self.terminated = True
            return True
        waiter = select.poll()
        waiter.register(self._pidfd, select.POLLIN)
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._collect():
            if deadline is None:
                waiter.poll()
                continue
            left = deadline - time.monotonic()
            if left <= 0 or not waiter.poll(max(1, int(left * 1000))):
                return self._collect()
        return True

    def isalive(self) -> bool:
        """True while the program runs; once it has ended, its status is in
        ``exitstatus`` or ``signalstatus``. Never blocks. Also reaps
        orphans adopted by this process (see :func:`kova.reap_orphans`)."""
        if self.terminated:
            return False
        _reaper.reap_orphans()
        return not self._collect()

    def wait(self, timeout: Optional[float] = None) -> Optional[int]:
        """Waits for the program to end and returns its exit code (None if
        a signal ended it: see ``signalstatus``). Reads nothing: a program
        that fills the terminal with unread output blocks before it ends.
        With ``timeout`` (seconds; not in ptyprocess) it returns None if
        the program still runs then."""
        _reaper.reap_orphans()
        self._ended_within(timeout)
        return self.exitstatus

    def kill(self, sig: int) -> None:
        """Sends signal ``sig`` to the program if it is still running
        (through its pidfd, so never to a recycled pid)."""
        if not self.isalive():
            return
        try:
            if self._pidfd >= 0:
                signal.pidfd_send_signal(self._pidfd, sig)
            else:
                os.kill(self.pid, sig)
        except ProcessLookupError:
            pass  # it ended just now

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
            if self._ended_within(self.delayafterterminate):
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
        super().__init__(pid, fd)
        self.encoding: str = encoding
        self.codec_errors = codec_errors
        self.decoder = codecs.getincrementaldecoder(encoding)(errors=codec_errors)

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


def _abandon(launched: _launch.Launched) -> None:
    """Ends a program that will not be handed to the caller."""
    os.close(launched.fd)
    if launched.pidfd >= 0:
        try:
            signal.pidfd_send_signal(launched.pidfd, signal.SIGKILL)
        except ProcessLookupError:
            pass
    else:
        os.kill(launched.pid, signal.SIGKILL)
    _reaper.wait_exit(launched.pid, launched.pidfd)
    if launched.pidfd >= 0:
        os.close(launched.pidfd)
