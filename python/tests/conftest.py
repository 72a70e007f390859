"""Shared helpers. The tests use the installed package, a real launcher
(KOVA_LAUNCHER when set, as CTest sets it to the built one, else the
package's own) and real programs."""

import faulthandler
import os
import select
import sys
import time

import pytest

import kova
from kova import _spare

# The interpreter running the tests: the programs in the terminals use it too.
PYTHON = sys.executable
WAIT = 10.0  # seconds: the bound on every wait for a program
# The launcher the tests run.
LAUNCHER = os.environ.get("KOVA_LAUNCHER") or kova.find_launcher()


@pytest.fixture(autouse=True)
def bounded():
    """Ends the run with a traceback if a test hangs anyway."""
    faulthandler.dump_traceback_later(120, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def read_all(p, timeout=WAIT):
    """Everything the program writes until the terminal closes, as bytes
    (for both classes); fails after `timeout` seconds."""
    chunks = []
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        assert left > 0, "no end of file within %s s; got %r" % (timeout, b"".join(chunks))
        select.select([p.fd], [], [], left)
        try:
            chunk = p.read(65536)
        except EOFError:
            return b"".join(chunks)
        chunks.append(chunk.encode() if isinstance(chunk, str) else chunk)


def read_until(p, needle, timeout=WAIT):
    """What the program writes up to and including `needle` (bytes)."""
    got = b""
    deadline = time.monotonic() + timeout
    while needle not in got:
        left = deadline - time.monotonic()
        assert left > 0, "no %r within %s s; got %r" % (needle, timeout, got)
        if select.select([p.fd], [], [], left)[0]:
            chunk = p.read(65536)
            got += chunk.encode() if isinstance(chunk, str) else chunk
    return got


def python_program(code):
    """argv running `code` in this interpreter."""
    return [PYTHON, "-c", code]


def _spare_now():
    """The spare launcher once none is being started, or None."""
    return _spare.settle()


def open_fds():
    """This process's descriptors, but the spare launcher's (a launch takes
    the spare and starts the next) and the listing's own."""
    spare = _spare_now()
    theirs = set() if spare is None else {spare.sock.fileno(), spare.out, spare.err, spare.pidfd}
    return sorted(fd for fd in map(int, os.listdir("/proc/self/fd"))
                  if fd not in theirs and _is_open(fd))


def _is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


def children():
    """The pids of this process's children, zombies included, but the spare
    launcher's."""
    spare = _spare_now()
    pids = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % tid) as f:
                pids.update(int(pid) for pid in f.read().split())
        except FileNotFoundError:
            pass  # a thread that has ended since
    if spare is not None:
        pids.discard(spare.pid)
    return pids


def kernel_keeps_exit_status():
    """Whether the kernel keeps a reaped process's status with its pidfd
    (PIDFD_INFO_EXIT, Linux 6.15)."""
    release = os.uname().release.split("-")[0].split(".")
    return tuple(int(part) for part in release[:2]) >= (6, 15)


# A program that ends as the line it reads says: "exit" 3, "kill" by SIGKILL.
ENDS_AS_TOLD = ["sh", "-c", 'echo ready; read how; [ "$how" = kill ] && kill -KILL $$; exit 3']

# How the program in ENDS_AS_TOLD ends, and whether its launcher is killed
# with SIGKILL first; then the status that comes out: (code, signal), or
# None where it is lost with the launcher.
ENDINGS = [
    pytest.param("exit", False, (3, None), id="program-exits-3"),
    pytest.param("kill", False, (None, 9), id="program-killed"),
    pytest.param("exit", True, None, id="launcher-killed-then-program-exits-3",
                 marks=pytest.mark.skipif(not kernel_keeps_exit_status(),
                                          reason="the kernel keeps no status with a pidfd")),
]


def end_as_told(launched, write, how, kill_launcher):
    """Ends the program of ENDS_AS_TOLD as `how` says, its launcher killed
    first with `kill_launcher`, and returns once both have ended, neither
    collected."""
    launcher = os.pidfd_open(launched.launcher_pid)
    program = os.dup(launched.pidfd)
    try:
        if kill_launcher:
            os.kill(launched.launcher_pid, 9)
            assert select.select([launcher], [], [], WAIT)[0], "the launcher outlived SIGKILL"
        write(how.encode() + b"\n")
        assert select.select([program], [], [], WAIT)[0], "the program did not end"
        assert select.select([launcher], [], [], WAIT)[0], "the launcher outlived its program"
    finally:
        os.close(launcher)
        os.close(program)
