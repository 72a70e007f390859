"""The child subreaper's side effects: adopted orphans are reaped, and the
runtime's own children keep their statuses."""

import multiprocessing
import os
import pty
import subprocess
import sys
import threading
import time

import pytest

import kova
from conftest import WAIT


@pytest.fixture(scope="module", autouse=True)
def subreaper():
    """This process as the package makes it on its first launch."""
    with kova.PtyProcess.spawn(["true"]) as p:
        p.wait(timeout=WAIT)


def state(pid):
    """The process's state letter, or None once it is gone (reaped)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return f.read().rpartition(b")")[2].split()[0].decode()
    except FileNotFoundError:
        return None


def orphan_zombie():
    """The pid of a process that a subprocess child left behind (as a
    daemon is), adopted by this process and ended, not yet reaped."""
    out = subprocess.run(["sh", "-c", "sleep 0.05 & echo $!"], capture_output=True, timeout=WAIT, check=True)
    pid = int(out.stdout)
    deadline = time.monotonic() + WAIT
    while state(pid) != "Z":
        assert time.monotonic() < deadline, "the orphan never became a zombie"
        time.sleep(0.01)
    assert int(open("/proc/%d/stat" % pid).read().rpartition(")")[2].split()[1]) == os.getpid()
    return pid


@pytest.mark.parametrize("trigger", ["reap_orphans", "isalive", "wait", "launch"])
def test_adopted_orphans_are_reaped(trigger):
    with kova.PtyProcess.spawn(["cat"]) as running:
        pid = orphan_zombie()
        if trigger == "reap_orphans":
            assert kova.reap_orphans() >= 1
        elif trigger == "isalive":
            assert running.isalive()
        elif trigger == "wait":
            assert running.wait(timeout=0.01) is None
        else:
            with kova.PtyProcess.spawn(["true"]) as other:
                other.wait(timeout=WAIT)
        assert state(pid) is None


def exit_through_subprocess(code):
    return subprocess.run(["sh", "-c", "exit %d" % code], timeout=WAIT).returncode


def exit_through_posix_spawn_in_subprocess(code):
    # close_fds=False lets subprocess use os.posix_spawn.
    return subprocess.run(["/bin/sh", "-c", "exit %d" % code], close_fds=False, timeout=WAIT).returncode


def exit_through_popen_poll(code):
    child = subprocess.Popen(["sh", "-c", "exit %d" % code])
    deadline = time.monotonic() + WAIT
    while child.poll() is None:
        assert time.monotonic() < deadline
        time.sleep(0.005)
    return child.returncode


def exit_through_os_system(code):
    return os.waitstatus_to_exitcode(os.system("exit %d" % code))


def exit_through_os_fork(code):
    pid = os.fork()
    if pid == 0:
        os._exit(code)
    time.sleep(0.01)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def exit_through_os_posix_spawn(code):
    pid = os.posix_spawn("/bin/sh", ["sh", "-c", "exit %d" % code], os.environ)
    time.sleep(0.01)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def exit_through_pty_fork(code):
    pid, fd = pty.fork()
    if pid == 0:
        os._exit(code)
    time.sleep(0.01)
    status = os.waitpid(pid, 0)[1]
    os.close(fd)
    return os.waitstatus_to_exitcode(status)


def _exit_with(code):
    sys.exit(code)


def exit_through_multiprocessing(code):
    process = multiprocessing.get_context("fork").Process(target=_exit_with, args=(code,))
    process.start()
    process.join(WAIT)
    return process.exitcode


@pytest.mark.parametrize(
    "run",
    [exit_through_subprocess, exit_through_posix_spawn_in_subprocess, exit_through_popen_poll,
     exit_through_os_system, exit_through_os_fork, exit_through_os_posix_spawn,
     exit_through_pty_fork, exit_through_multiprocessing],
)
def test_runtime_children_keep_their_statuses_while_the_reaper_runs(run):
    stop = threading.Event()

    def reap_continually():
        while not stop.is_set():
            kova.reap_orphans()

    reapers = [threading.Thread(target=reap_continually) for _ in range(2)]
    for t in reapers:
        t.start()
    try:
        codes = [run(code) for code in (3, 0, 7, 42, 1, 255) * 3]
    finally:
        stop.set()
        for t in reapers:
            t.join(WAIT)
    assert codes == [3, 0, 7, 42, 1, 255] * 3


@pytest.mark.parametrize(
    "code",
    [
        pytest.param(
            "import subprocess, time, kova\n"
            "child = subprocess.Popen(['sh', '-c', 'exit 5'])\n"
            "time.sleep(0.2)\n"  # a zombie by now, unknown to kova
            "with kova.PtyProcess.spawn(['true']) as p:\n"
            "    p.wait(timeout=10)\n"
            "kova.reap_orphans()\n"
            "print(child.wait(timeout=10))\n",
            id="child started before the first launch",
        ),
        pytest.param(
            "import sys, time, kova\n"
            "with kova.PtyProcess.spawn(['true']) as p:\n"
            "    p.wait(timeout=10)\n"
            "assert 'subprocess' not in sys.modules\n"
            "import subprocess\n"
            "child = subprocess.Popen(['sh', '-c', 'exit 5'])\n"
            "time.sleep(0.2)\n"
            "kova.reap_orphans()\n"
            "print(child.wait(timeout=10))\n",
            id="subprocess imported after the first launch",
        ),
    ],
)
def test_fresh_interpreter_children_keep_their_statuses(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=WAIT)
    assert (out.returncode, out.stdout, out.stderr) == (0, b"5\n", b"")


def test_reap_orphans_before_any_launch_does_nothing():
    code = (
        "import os, time, kova\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os._exit(0)\n"
        "time.sleep(0.1)\n"
        "print(kova.reap_orphans(), os.waitpid(pid, 0)[0] == pid)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=WAIT, check=True)
    assert out.stdout == b"0 True\n"


def test_a_forked_child_can_launch_and_collect_its_own_programs():
    pid = os.fork()
    if pid == 0:
        try:
            with kova.PtyProcess.spawn(["sh", "-c", "exit 6"]) as p:
                code = p.wait(timeout=WAIT)
        finally:
            os._exit(code if "code" in dir() else 99)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 6


def test_children_reaped_by_their_owners_are_forgotten_and_the_others_kept():
    # A pid left recorded after its owner reaped it would shield an orphan
    # that is given the same pid later: that orphan would never be reaped.
    from kova import _reaper

    done = subprocess.Popen(["true"])
    done.wait(timeout=WAIT)
    running = subprocess.Popen(["sleep", "30"])
    ended = subprocess.Popen(["true"])  # a zombie until its owner waits
    try:
        deadline = time.monotonic() + WAIT
        while state(ended.pid) != "Z":
            assert time.monotonic() < deadline, "the child never ended"
            time.sleep(0.01)
        kova.reap_orphans()
        with _reaper._lock:
            assert done.pid not in _reaper._recorded
            assert {running.pid, ended.pid} <= _reaper._recorded
        assert state(ended.pid) == "Z"
    finally:
        running.kill()
        running.wait(timeout=WAIT)
        ended.wait(timeout=WAIT)
    assert ended.returncode == 0
    kova.reap_orphans()
    with _reaper._lock:
        assert not {running.pid, ended.pid} & _reaper._recorded
