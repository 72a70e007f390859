"""Programs in a terminal for asyncio, started through kova.

    proc = await kova.aio.spawn(["/bin/sh", "-c", "echo hi; exit 3"])
    print(await proc.read())          # b'hi\\r\\n'
    print(await proc.wait())          # 3

The event loop drives each process: a reader on the terminal's master for
``read``, a writer for ``write`` when the terminal's input queue is full,
and a reader on the program's pidfd for ``wait``; once the program has
ended, its launcher's status (the program's), which follows at once, is
collected by its pid without blocking. No thread is kept per process and no
SIGCHLD handler is installed.

The launch runs in the loop's default executor: it lasts as long as the
launcher does (a few milliseconds: its start, the request, the handoff of the
master), and doing it in a worker keeps that off the loop without a second
implementation of the launch protocol. A cancelled ``spawn`` lets a launch
already under way finish, then kills and reaps the program and closes its
descriptors before the cancellation reaches the caller.
"""

from __future__ import annotations

import asyncio
import errno
import fcntl
import os
import signal
import struct
import termios
import warnings
from typing import Iterable, Mapping, Optional, Sequence, Set, Tuple, Union

from . import _launch
from .errors import PtyProcessError

__all__ = ["Process", "spawn"]

_Arg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# Where the system has no pidfd, ``wait`` looks for the status at this interval.
_POLL_INTERVAL = 0.05
# Once the program has ended, the first look for its launcher's end; each
# next one waits twice as long, up to _POLL_INTERVAL.
_FIRST_LOOK = 0.0005


async def spawn(
    argv: Sequence[_Arg],
    *,
    cwd: Optional[_Arg] = None,
    env: Optional[Mapping[_Arg, _Arg]] = None,
    dimensions: Tuple[int, int] = (24, 80),
    pass_fds: Iterable[int] = (),
    launcher: Optional[_Arg] = None,
    modes: Optional[Mapping[str, Union[bool, int]]] = None,
    spare: bool = True,
) -> "Process":
    """Starts ``argv`` in a new terminal of ``dimensions`` (rows, cols).

    Takes the arguments of :meth:`kova.PtyProcess.spawn` (without ``echo``
    and ``preexec_fn``: ``modes={"echo": False}`` does what ``echo=False``
    does), and raises the same errors.
    """
    loop = asyncio.get_running_loop()
    pass_fds = tuple(pass_fds)
    launching = loop.run_in_executor(
        None,
        lambda: _launch.launch(argv, cwd=cwd, env=env, dimensions=dimensions,
                               pass_fds=pass_fds, launcher=launcher, modes=modes,
                               spare=spare))
    try:
        launched = await asyncio.shield(launching)
    except asyncio.CancelledError:
        # A launch cannot be stopped halfway: wait for its end and take down
        # whatever it started. A second cancellation ends this wait, not the
        # cleanup.
        cleaned = loop.create_future()
        launching.add_done_callback(lambda done: _discard_when_done(loop, done, cleaned))
        await asyncio.shield(cleaned)
        raise
    return Process(launched, loop)


def _discard_when_done(loop: asyncio.AbstractEventLoop, launching: asyncio.Future,
                       cleaned: asyncio.Future) -> None:
    if launching.cancelled() or launching.exception() is not None:
        cleaned.set_result(None)
        return
    discarding = loop.run_in_executor(None, launching.result().discard)
    discarding.add_done_callback(lambda _: cleaned.set_result(None))


class Process:
    """A program running in a terminal, driven by an asyncio event loop.

    Made by :func:`spawn`. The terminal's master is non-blocking; use the
    process from the loop it was started on. ``async with`` closes it.
    """

    def __init__(self, launched: "_launch.Launched", loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self._launched = launched
        self._fd = launched.fd
        # The program's: readable once it has ended.
        self._pidfd = launched.pidfd
        #: The program's process id.
        self.pid: int = launched.pid
        #: None while the program runs; its exit code, or -N when signal N ended it.
        self.returncode: Optional[int] = None
        #: The exit code, or None when a signal ended the program.
        self.exitstatus: Optional[int] = None
        #: The signal that ended the program, or None.
        self.signalstatus: Optional[int] = None
        self._reading = False
        # What read() and write() wait on, each resolved when the master is
        # ready for it, or closed.
        self._waiting: Set[asyncio.Future] = set()
        self._exited: Optional[asyncio.Future] = None
        self._waiters = 0
        self._poll_handle: Optional[asyncio.TimerHandle] = None
        self._reading_pidfd = False
        self._released = False  # by aclose(): nothing of the program is left
        os.set_blocking(self._fd, False)

    def __repr__(self) -> str:
        state = "running" if self.returncode is None else "returncode=%d" % self.returncode
        return "<kova.aio.Process pid=%d %s>" % (self.pid, state)

    def fileno(self) -> int:
        """The terminal's master, or -1 once closed."""
        return self._fd

    async def read(self, size: int = 65536) -> bytes:
        """Up to ``size`` bytes of what the program wrote, as soon as there are
        any; ``b""`` once the terminal has ended (every copy of its other side
        closed) or after :meth:`close`."""
        if size <= 0:
            raise ValueError("size must be positive, not %d" % size)
        if self._reading:
            raise RuntimeError("read() called while another coroutine is already reading")
        self._reading = True
        try:
            while True:
                if self._fd < 0:
                    return b""
                try:
                    return os.read(self._fd, size)
                except BlockingIOError:
                    pass
                except OSError as e:
                    # EIO is how a terminal's master reports end of file.
                    if e.errno == errno.EIO:
                        return b""
                    raise
                await self._ready(self._loop.add_reader, self._loop.remove_reader)
        finally:
            self._reading = False

    async def write(self, data: bytes) -> None:
        """Types ``data`` into the terminal, waiting while its input queue is
        full; ValueError once :meth:`close` has closed it."""
        view = memoryview(data).cast("B")
        while view:
            if self._fd < 0:
                raise ValueError("I/O operation on closed terminal")
            try:
                view = view[os.write(self._fd, view):]
                continue
            except BlockingIOError:
                pass
            await self._ready(self._loop.add_writer, self._loop.remove_writer)

    async def _ready(self, add, remove) -> None:
        fd = self._fd
        ready = self._loop.create_future()

        def wake() -> None:
            if not ready.done():
                ready.set_result(None)

        add(fd, wake)
        self._waiting.add(ready)
        try:
            await ready
        finally:
            self._waiting.discard(ready)
            # close() may have taken the descriptor away meanwhile.
            if self._fd == fd:
                remove(fd)

    async def resize(self, rows: int, cols: int) -> None:
        """Sets the terminal's size; the program's foreground group gets SIGWINCH."""
        fcntl.ioctl(self._fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    def getwinsize(self) -> Tuple[int, int]:
        """The terminal's size as (rows, cols)."""
        size = fcntl.ioctl(self._fd, termios.TIOCGWINSZ, bytes(8))
        rows, cols, _, _ = struct.unpack("HHHH", size)
        return rows, cols

    async def kill(self, sig: int = signal.SIGKILL) -> None:
        """Sends ``sig`` to the program; ``ProcessLookupError`` once it has been waited for."""
        if self.returncode is not None:
            raise ProcessLookupError(errno.ESRCH, os.strerror(errno.ESRCH))
        self._launched.signal(sig)

    async def wait(self) -> int:
        """Waits for the program's end and returns :attr:`returncode`.

        Several coroutines may wait at once; cancelling one leaves the others
        waiting, and the last one takes the loop's watch on the pidfd away.
        """
        if self.returncode is not None:
            return self.returncode
        if self._try_collect():
            return self._collected()
        if self._exited is None:
            self._exited = self._loop.create_future()
            self._watch()
        self._waiters += 1
        try:
            await asyncio.shield(self._exited)
        finally:
            self._waiters -= 1
            if self._waiters == 0 and self.returncode is None:
                self._unwatch()
                self._exited = None
        return self._collected()

    def _collected(self) -> int:
        """:attr:`returncode`, once the status has been taken."""
        assert self.returncode is not None
        return self.returncode

    def _watch(self) -> None:
        if self._pidfd >= 0:
            self._loop.add_reader(self._pidfd, self._on_exit)
            self._reading_pidfd = True
        else:
            self._poll_handle = self._loop.call_later(_POLL_INTERVAL, self._on_poll,
                                                      _POLL_INTERVAL)

    def _unwatch(self) -> None:
        if self._reading_pidfd:
            self._loop.remove_reader(self._pidfd)
            self._reading_pidfd = False
        if self._poll_handle is not None:
            self._poll_handle.cancel()
            self._poll_handle = None

    def _on_exit(self) -> None:
        # The program has ended: its launcher ends a moment later.
        self._unwatch()
        self._on_poll(_FIRST_LOOK)

    def _on_poll(self, delay: float) -> None:
        self._poll_handle = None
        try:
            ended = self._try_collect()
        except PtyProcessError as e:
            self._unwatch()
            if self._exited is not None and not self._exited.done():
                self._exited.set_exception(e)
            return
        if not ended:
            self._poll_handle = self._loop.call_later(delay, self._on_poll,
                                                      min(delay * 2, _POLL_INTERVAL))

    def _try_collect(self) -> bool:
        """Takes the program's status if it has ended; never blocks. Raises
        the PtyProcessError of a status that cannot be had."""
        exit = self._launched.poll()
        if exit is None:
            return False
        self.exitstatus, self.signalstatus = exit.code, exit.signal
        self.returncode = exit.code if exit.signal is None else -exit.signal
        if self._exited is not None and not self._exited.done():
            self._exited.set_result(self.returncode)
        return True

    def close(self) -> None:
        """Closes the terminal's master: the terminal hangs up and the program
        gets SIGHUP. A read under way returns ``b""``, a write under way
        raises ValueError. The status can still be had with :meth:`wait`."""
        if self._fd >= 0:
            fd, self._fd = self._fd, -1
            self._loop.remove_reader(fd)
            self._loop.remove_writer(fd)
            self._launched.close_master()
            # The loop's watch went with the descriptor: nothing else wakes
            # a read or a write waiting on it.
            for ready in self._waiting:
                if not ready.done():
                    ready.set_result(None)

    async def aclose(self, grace: float = 1.0) -> int:
        """Closes the terminal, gives the program ``grace`` seconds to end
        and kills it after that; returns :attr:`returncode`. Nothing of the
        program is left afterwards: it is reaped and every descriptor closed.
        A status that cannot be had raises as :meth:`wait` does, once the
        program has ended."""
        self.close()
        try:
            if self.returncode is None:
                try:
                    await asyncio.wait_for(self.wait(), grace)
                except asyncio.TimeoutError:
                    await self.kill(signal.SIGKILL)
                    await self.wait()
        finally:
            self._unwatch()
            self._launched.release()
            self._pidfd = -1
            self._released = True
        return self._collected()

    def __del__(self) -> None:
        # Dropped without aclose(): warn as asyncio's transports do, and end
        # the program rather than leave it running or a zombie.
        try:
            if self._released:
                return
            warnings.warn("unclosed %r" % self, ResourceWarning, source=self)
            self._fd = -1
            if self.returncode is None:
                self._launched.discard()
            self._launched.close_master()
            self._launched.release()
            self._pidfd = -1
        except Exception:
            pass  # at interpreter shutdown anything may be gone already

    async def __aenter__(self) -> "Process":
        return self

    async def __aexit__(self, *exc_info) -> None:
        await self.aclose()
