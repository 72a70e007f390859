"""Launches from many threads at once, while other threads allocate and hold
locks: each launch must get its own program, output and exit status, and no
descriptor of one launch may reach another's program or stay in the caller."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import kova
from conftest import WAIT, open_fds

LAUNCHERS = 16
ROUNDS = 3
TIMEOUT = 60

# Prints its token and every descriptor it has (number=target), writes the
# token to the descriptor named by its second argument if any, and exits
# with the number in its token.
REPORT = r"""
import os, sys
token = sys.argv[1]
fds = []
for name in os.listdir("/proc/self/fd"):
    try:
        fds.append("%s=%s" % (name, os.readlink("/proc/self/fd/" + name)))
    except OSError:
        pass  # the listing's own descriptor, closed by now
print(token, " ".join(sorted(fds)))
if len(sys.argv) > 2:
    os.write(int(sys.argv[2]), token.encode())
sys.exit(int(token.split("-")[1]))
"""


def run_report(token, pass_fd=None):
    """Starts the report program; returns (its descriptors, its output, its status)."""
    argv = [sys.executable, "-c", REPORT, token]
    if pass_fd is not None:
        argv.append(str(pass_fd))
    proc = kova.PtyProcess.spawn(argv, pass_fds=() if pass_fd is None else (pass_fd,))
    chunks = []
    try:
        while True:
            chunks.append(proc.read(65536))
    except EOFError:
        pass
    status = proc.wait()
    proc.close()
    output = b"".join(chunks).decode()
    lines = [line for line in output.splitlines() if line.startswith(token + " ")]
    fds = dict(item.split("=", 1) for item in lines[0].split()[1:]) if len(lines) == 1 else {}
    return fds, output, status


def shape(fds, pass_fd=None):
    """The terminal's descriptors by number, then the kinds of all others
    (the handoff socket may have any number)."""
    terminal = fds.get("0")
    numbers = sorted(int(n) for n, target in fds.items() if target == terminal)
    others = sorted(target.split(":")[0] for n, target in fds.items()
                    if target != terminal and int(n) != pass_fd)
    return numbers, others


def busy(stop, locks):
    """Allocates, touches and frees memory while holding locks, until stopped."""
    while not stop.is_set():
        with locks[0], locks[1]:
            block = bytearray(1 << 18)
            block[::4096] = b"\x01" * len(range(0, len(block), 4096))
            stop.wait(0.001)
        del block


def test_many_threads_launch_at_once():
    # A launch alone shows what every program should see: the terminal on
    # 0, 1 and 2 and whatever the launch always leaves there.
    solo_fds, solo_output, solo_status = run_report("solo-7")
    assert solo_status == 7, solo_output
    expected = shape(solo_fds)
    assert expected[0] == [0, 1, 2], solo_fds
    assert solo_fds["0"].startswith("/dev/pts/")

    before = open_fds()
    stop = threading.Event()
    shared = threading.Lock()
    busy_threads = [
        threading.Thread(target=busy, args=(stop, (shared, threading.Lock())), daemon=True)
        for _ in range(4)]
    for thread in busy_threads:
        thread.start()
    try:
        for round_ in range(ROUNDS):
            barrier = threading.Barrier(LAUNCHERS, timeout=TIMEOUT)
            results = {}
            pipes = {}

            def launch(i):
                token = "r%dt%d-%d" % (round_, i, i + 1)
                pass_fd = None
                if i % 2:  # half of them hand the program a pipe as well
                    pass_fd = pipes[i][1]
                barrier.wait()
                try:
                    results[i] = (token, pass_fd) + run_report(token, pass_fd)
                except BaseException as e:  # reported below, with the others
                    results[i] = (token, pass_fd, e)

            for i in range(1, LAUNCHERS, 2):
                pipes[i] = os.pipe()
            threads = [threading.Thread(target=launch, args=(i,), daemon=True)
                       for i in range(LAUNCHERS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(TIMEOUT)
            assert not any(thread.is_alive() for thread in threads), "a launch hangs"

            for i in range(LAUNCHERS):
                token, pass_fd, *outcome = results[i]
                assert len(outcome) == 3, "launch %d failed: %r" % (i, outcome)
                fds, output, status = outcome
                assert status == i + 1, (token, output)
                others = [t for t, *_ in results.values() if t != token and t in output]
                assert not others, (token, output)
                assert fds, (token, output)
                assert shape(fds, pass_fd) == expected, (token, fds)
                if pass_fd is not None:
                    assert fds.get(str(pass_fd), "").startswith("pipe:"), (token, fds)
                    read_end, write_end = pipes[i]
                    os.close(write_end)
                    assert os.read(read_end, 100) == token.encode()
                    os.close(read_end)
    finally:
        stop.set()
        for thread in busy_threads:
            thread.join(TIMEOUT)
    assert open_fds() == before


# Lists the program's descriptors above 2 (the listing's own directory is
# the lowest free one, 3) and ends.
LIST_FDS = ["sh", "-c", "cd /proc/self/fd && echo *"]


def test_descriptors_opened_meanwhile_by_other_threads_do_not_reach_programs():
    import ctypes

    libc = ctypes.CDLL(None, use_errno=True)
    stop = threading.Event()
    source = os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC)

    def dup2_in_a_loop():
        # os.dup2 makes its copy inheritable; the numbers are free ones.
        while not stop.is_set():
            for target in range(900, 932):
                os.dup2(source, target)
            for target in range(900, 932):
                os.close(target)

    def c_library_opening_files():
        # As a C library would: no close-on-exec, the lowest free numbers,
        # among the launch's own.
        while not stop.is_set():
            fd = libc.open(b"/dev/null", os.O_RDONLY)
            stop.wait(0.001)
            if fd >= 0:
                libc.close(fd)

    threads = [threading.Thread(target=dup2_in_a_loop), threading.Thread(target=c_library_opening_files)]
    for thread in threads:
        thread.start()
    seen = []
    try:
        for _ in range(300):
            with kova.PtyProcess.spawn(LIST_FDS) as p:
                output = b""
                try:
                    while True:
                        output += p.read(65536)
                except EOFError:
                    pass
                assert p.wait() == 0
            if output.split() != [b"0", b"1", b"2", b"3"]:
                seen.append(output)
    finally:
        stop.set()
        for thread in threads:
            thread.join(TIMEOUT)
        os.close(source)
    assert seen == []


def _pexpect_sleeper():
    pexpect = __import__("pytest").importorskip("kova.pexpect")
    child = pexpect.spawn("sleep", ["60"])
    return child, child.ptyproc


def _ptyprocess_sleeper():
    p = kova.PtyProcess.spawn(["sleep", "60"])
    return p, p


@pytest.mark.parametrize("start", [_ptyprocess_sleeper, _pexpect_sleeper],
                         ids=["PtyProcess", "kova.pexpect"])
@pytest.mark.parametrize(
    "action, answer, ends",
    [("isalive", True, False), ("kill", None, True), ("terminate", True, True)])
def test_a_watchdog_acts_while_another_thread_waits(start, action, answer, ends):
    # A watchdog must be able to look at and stop what another thread waits
    # for; the wait then ends with the program.
    proc, ptyproc = start()
    program = os.dup(ptyproc._launched.pidfd)
    act = {"isalive": lambda: proc.isalive(), "kill": lambda: proc.kill(signal.SIGTERM),
           "terminate": lambda: proc.terminate()}[action]
    waited, acted = [], []
    waiter = threading.Thread(target=lambda: waited.append(proc.wait()), daemon=True)
    try:
        waiter.start()
        time.sleep(0.2)  # into its wait
        watchdog = threading.Thread(target=lambda: acted.append(act()), daemon=True)
        watchdog.start()
        watchdog.join(WAIT)
        assert acted == [answer]
        if not ends:
            proc.kill(signal.SIGKILL)
        waiter.join(WAIT)
        assert waited == [None] and ptyproc.signalstatus is not None
    finally:
        try:
            signal.pidfd_send_signal(program, signal.SIGKILL)
        except ProcessLookupError:
            pass  # ended, as it should have
        os.close(program)
        waiter.join(WAIT)
        proc.close()


def test_kill_racing_close_never_reaches_a_descriptor_reused_meanwhile(monkeypatch):
    # kill() has picked the pidfd and is about to send when another thread
    # closes the process: the number must not be closed, and taken by a
    # pidfd of another process, before the signal goes.
    decoy = subprocess.Popen(["sleep", "60"])
    p = kova.PtyProcess.spawn(["sleep", "60"])
    about_to_send, closed = threading.Event(), threading.Event()
    real_send = signal.pidfd_send_signal

    def slow_send(fd, sig, *args):
        if sig == signal.SIGUSR1:
            about_to_send.set()
            closed.wait(1.0)  # the other thread's close and reuse, if they can happen now
        return real_send(fd, sig, *args)

    monkeypatch.setattr(signal, "pidfd_send_signal", slow_send)
    reused = []
    number = p._launched.pidfd
    try:
        killer = threading.Thread(target=p.kill, args=(signal.SIGUSR1,), daemon=True)
        killer.start()
        assert about_to_send.wait(WAIT)
        closer = threading.Thread(target=p.close, daemon=True)
        closer.start()
        closer.join(0.3)
        if not closer.is_alive():  # closed under the sender: take its number
            while len(reused) < 16 and number not in reused:
                reused.append(os.pidfd_open(decoy.pid))
        closed.set()
        killer.join(WAIT)
        closer.join(WAIT)
        with pytest.raises(subprocess.TimeoutExpired):  # the signal reached another process
            decoy.wait(0.5)
    finally:
        for fd in reused:
            os.close(fd)
        decoy.kill()
        decoy.wait(WAIT)
        p.close()
