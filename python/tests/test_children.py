"""The caller's own children beside launches: each keeps its own status, and
nothing of the caller's process is changed. The program's status comes from
the launcher, the caller's own child, so the package needs no subreaper, no
reaping of other children and no wrapped spawn functions."""

import ctypes
import multiprocessing
import os
import select
import signal
import subprocess
import threading
import time
import types

import _posixsubprocess
import pytest

import kova
from conftest import WAIT, children, read_all

ROUNDS = 20
# Holds the GIL across the call: a child forked while another thread held it
# could never take it back.
_libc_holding_gil = ctypes.PyDLL(None)
_libc = ctypes.CDLL(None, use_errno=True)
_PR_GET_CHILD_SUBREAPER = 37


def exit_through_subprocess(code):
    return subprocess.run(["sh", "-c", "exit %d" % code], timeout=WAIT).returncode


def exit_through_os_system(code):
    return os.waitstatus_to_exitcode(os.system("exit %d" % code))


def exit_through_os_fork(code):
    pid = os.fork()
    if pid == 0:
        os._exit(code)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def exit_through_os_posix_spawn(code):
    pid = os.posix_spawn("/bin/sh", ["sh", "-c", "exit %d" % code], os.environ)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def _exit_with(code):
    os._exit(code)


def exit_through_multiprocessing(method):
    def run(code):
        process = multiprocessing.get_context(method).Process(target=_exit_with, args=(code,))
        process.start()
        process.join(WAIT)
        if process.exitcode is None:  # stuck: ended, so that it shows as a wrong code
            process.kill()
            process.join(WAIT)
            return None
        return process.exitcode
    return run


def exit_through_a_fork_by_c_code(code):
    # libc's own fork, which no Python-level hook sees. The child does
    # nothing but _exit: a forked child of a threaded process may find any
    # lock held.
    pid = _libc_holding_gil.fork()
    if pid == 0:
        os._exit(code)
    pidfd = os.pidfd_open(pid)
    try:
        assert select.select([pidfd], [], [], WAIT)[0], "the forked child does not end"
    finally:
        os.close(pidfd)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


@pytest.mark.parametrize(
    "run",
    [
        exit_through_subprocess,
        exit_through_os_system,
        exit_through_os_fork,
        exit_through_os_posix_spawn,
        exit_through_multiprocessing("fork"),
        exit_through_multiprocessing("spawn"),
        exit_through_a_fork_by_c_code,
    ],
    ids=["subprocess.run", "os.system", "os.fork", "os.posix_spawn", "multiprocessing-fork",
         "multiprocessing-spawn", "fork-by-c"],
)
def test_callers_own_children_keep_their_statuses_beside_launches(run):
    stop = threading.Event()
    failures = []

    def launch_in_a_loop():
        try:
            while not stop.is_set():
                with kova.PtyProcess.spawn(["sh", "-c", "exit 9"]) as p:
                    if p.wait(timeout=WAIT) != 9:
                        failures.append(p.status)
        except BaseException as e:
            failures.append(e)

    launchers = [threading.Thread(target=launch_in_a_loop) for _ in range(2)]
    for thread in launchers:
        thread.start()
    try:
        codes = [run(3 + i % 5) for i in range(ROUNDS)]
    finally:
        stop.set()
        for thread in launchers:
            thread.join(WAIT)
    assert codes == [3 + i % 5 for i in range(ROUNDS)]
    assert failures == []


def test_nothing_of_the_process_is_changed():
    before = children()  # multiprocessing's resource tracker, say
    for _ in range(3):
        with kova.PtyProcess.spawn(["sh", "-c", "exit 2"]) as p:
            assert p.wait(timeout=WAIT) == 2
    flag = ctypes.c_int(-1)
    assert _libc.prctl(_PR_GET_CHILD_SUBREAPER, ctypes.byref(flag), 0, 0, 0) == 0
    assert flag.value == 0
    assert signal.getsignal(signal.SIGCHLD) == signal.SIG_DFL
    for function in (os.fork, os.forkpty, os.posix_spawn, os.posix_spawnp, os.system,
                     _posixsubprocess.fork_exec):
        assert isinstance(function, types.BuiltinFunctionType), function
    assert subprocess._fork_exec is _posixsubprocess.fork_exec
    # The launchers and their programs are gone: no child is left.
    assert children() == before


def test_programs_orphans_are_not_this_processs():
    # A daemon the program leaves behind goes to init or the system's
    # subreaper, as with any fork-based library.
    with kova.PtyProcess.spawn(["sh", "-c", "sleep 5 >/dev/null 2>&1 & echo $!"]) as p:
        orphan = int(read_all(p))
        assert p.wait(timeout=WAIT) == 0
    try:
        assert _parent(orphan) != os.getpid()
        assert orphan not in children()
    finally:
        os.kill(orphan, signal.SIGKILL)


def test_a_forked_child_launches_and_collects_its_own_programs():
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            with kova.PtyProcess.spawn(["sh", "-c", "exit 6"]) as p:
                os.write(write_end, b"%d" % p.wait(timeout=WAIT))
        finally:
            os._exit(0)
    os.close(write_end)
    assert os.read(read_end, 16) == b"6"
    os.close(read_end)
    assert os.waitpid(pid, 0)[1] == 0


def _parent(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rpartition(")")[2].split()[1])


@pytest.fixture
def reaping_sigchld_handler():
    """A SIGCHLD handler that reaps every child, as event loops install; the
    fixture's value is the set of pids it reaped."""
    reaped = set()

    def reap(signum, frame):
        try:
            while True:
                pid = os.waitpid(-1, os.WNOHANG)[0]
                if pid <= 0:
                    break
                reaped.add(pid)
        except ChildProcessError:
            pass

    old = signal.signal(signal.SIGCHLD, reap)
    yield reaped
    signal.signal(signal.SIGCHLD, old)


def test_a_blocking_wait_gets_the_status_before_a_reaping_sigchld_handler(reaping_sigchld_handler):
    # As with a fork and waitpid: the blocking call itself takes the status
    # of a program that ends while it waits (the program lives long enough
    # for the wait to have begun even on a busy machine).
    for _ in range(20):
        with kova.PtyProcess.spawn(["sh", "-c", "sleep 0.2; exit 3"]) as p:
            assert p.wait() == 3


def test_a_status_a_reaping_handler_took_shows_in_wait_alone(reaping_sigchld_handler):
    # The handler gets there first (isalive() looks again only once the
    # handler has reaped the launcher; a look as the launcher ends could take
    # the status itself): the program's end is still seen, and the status is
    # gone, said in wait() and exitstatus.
    p = kova.PtyProcess.spawn(["sh", "-c", "read x; exit 3"])
    assert p.isalive()
    p.write(b"\n")
    deadline = time.monotonic() + WAIT
    while p._launched.launcher_pid not in reaping_sigchld_handler:
        assert time.monotonic() < deadline, "the handler reaped no launcher"
        time.sleep(0.01)
    assert not p.isalive()
    assert (p.exitstatus, p.signalstatus) == (None, None)
    with pytest.raises(kova.StatusGoneError) as caught:
        p.wait()
    assert isinstance(caught.value, kova.PtyProcessError)
    assert isinstance(caught.value, ChildProcessError)
    assert str(caught.value) == (
        "the program's status is gone: other code of this process collected it "
        "(a wait for any child, such as a SIGCHLD handler's waitpid(-1))")
    p.close()  # nothing to raise: the program has ended


def test_with_sigchld_ignored_programs_run_and_their_status_is_said_gone():
    old = signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    try:
        p = kova.PtyProcess.spawn(["sh", "-c", "echo out; exit 3"])
        assert read_all(p) == b"out\r\n"
        with pytest.raises(kova.StatusGoneError) as caught:
            p.wait()
        assert str(caught.value) == (
            "the program's status is gone: this process ignores SIGCHLD, so the system "
            "discards the statuses of its children")
        assert not p.isalive()
        p.close()
    finally:
        signal.signal(signal.SIGCHLD, old)
