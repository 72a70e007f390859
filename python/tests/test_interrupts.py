"""A KeyboardInterrupt at any instant of a spawn, as a Jupyter kernel gets
one: the spawn either raises with nothing left (no program, no descriptor,
no child) or completes and raises after it with the terminal closed. And
one at any instant of taking a program's status: the status is kept."""

import collections
import errno
import gc
import os
import random
import signal
import statistics
import sys
import threading
import time

import pytest

import kova
from conftest import WAIT, children, open_fds

LAUNCHES = 300
BOUND = 120.0  # seconds for all of them
# Ignores the hangup, so that only a kill ends it; the marker finds it.
MARKER = "%d.%d" % (os.getpid(), 7919)
PROGRAM = ["/usr/bin/env", "--ignore-signal=HUP", "sleep", MARKER]


def interrupt_inside(function):
    """A signal handler that raises KeyboardInterrupt only while `function`
    runs: the timer may go off after it has returned, and only an
    interrupt of the function itself is what is tested."""
    code = function.__code__

    def handler(signum, frame):
        while frame is not None:
            if frame.f_code is code:
                raise KeyboardInterrupt
            frame = frame.f_back

    return handler


def lately(measure, runs=20):
    """A function answering how long `measure()` takes lately: each call
    times it once more and answers the median of its last `runs` times, so
    that timers set from it follow the machine's load as it changes."""
    times = collections.deque((measure() for _ in range(runs)), maxlen=runs)

    def typical():
        times.append(measure())
        return statistics.median(times)

    return typical


def programs_running():
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if MARKER.encode() in f.read().split(b"\0"):
                        found.append(pid)
            except OSError:
                pass
    return found


@pytest.fixture(params=["alone", "beside-another-thread"])
def threads(request):
    """This thread alone, or with another one that may take the signal."""
    if request.param == "alone":
        yield
        return
    stop = threading.Event()
    other = threading.Thread(target=stop.wait)
    other.start()
    yield
    stop.set()
    other.join()


def test_keyboard_interrupt_at_any_instant_of_spawn(threads):
    def spawn_time():
        started = time.monotonic()
        p = kova.PtyProcess.spawn(PROGRAM)
        took = time.monotonic() - started
        p.kill(signal.SIGKILL)
        assert p.wait(timeout=WAIT) is None
        p.close()
        return took

    typical = lately(spawn_time)
    rng = random.Random(17)
    fds, kids = open_fds(), children()
    old = signal.signal(signal.SIGALRM, interrupt_inside(kova.PtyProcess.spawn.__func__))
    interrupted = completed = 0
    deadline = time.monotonic() + BOUND
    try:
        for i in range(LAUNCHES):
            assert time.monotonic() < deadline, "only %d launches in %s s" % (i, BOUND)
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.000001, typical() * 2))
            try:
                p = kova.PtyProcess.spawn(PROGRAM)
            except KeyboardInterrupt:
                signal.setitimer(signal.ITIMER_REAL, 0)
                interrupted += 1
                assert open_fds() == fds, "launch %d" % i
                assert children() == kids, "launch %d" % i
                assert programs_running() == [], "launch %d" % i
                continue
            signal.setitimer(signal.ITIMER_REAL, 0)
            completed += 1
            assert p.isalive()
            p.kill(signal.SIGKILL)
            assert p.wait(timeout=WAIT) is None and p.signalstatus == signal.SIGKILL
            p.close()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert open_fds() == fds
    assert children() == kids
    assert programs_running() == []
    # Both outcomes were met many times over.
    assert interrupted > LAUNCHES // 20 and completed > LAUNCHES // 20, (interrupted, completed)
    print("interrupted %d, completed %d, typical spawn %.2f ms" % (interrupted, completed, typical() * 1000))


def test_keyboard_interrupt_at_each_line_of_spawn_closes_nothing_of_the_callers():
    # Raised from a trace function at the n-th line that spawn and the
    # constructor run, for every n: the instants a timer seldom meets.
    traced = {kova.PtyProcess.spawn.__func__.__code__, kova.PtyProcess.__init__.__code__}
    fds, kids = open_fds(), children()
    for n in range(1000):
        lines = [0]

        def trace(frame, event, arg):
            if frame.f_code not in traced:
                return None
            if event == "line":
                lines[0] += 1
                if lines[0] > n:
                    raise KeyboardInterrupt
            return trace

        sys.settrace(trace)
        try:
            p = kova.PtyProcess.spawn(PROGRAM)
        except KeyboardInterrupt:
            # These take the numbers the spawn freed; what it left behind
            # must not close them when it goes, with the exception.
            mine = [os.open(os.devnull, os.O_RDONLY) for _ in range(8)]
        else:
            p.kill(signal.SIGKILL)
            p.close()
            break
        finally:
            sys.settrace(None)
        gc.collect()
        closed = [fd for fd in mine if not is_open(fd)]
        for fd in set(mine) - set(closed):
            os.close(fd)
        assert closed == [], "line %d" % n
        assert open_fds() == fds, "line %d" % n
        assert children() == kids, "line %d" % n
        assert programs_running() == [], "line %d" % n
    assert n > 10, "spawn ran only %d lines" % n
    assert open_fds() == fds


def is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


def ended_without_reaping(launcher_pid):
    """Waits for the launcher to end, leaving its status to be taken."""
    deadline = time.monotonic() + WAIT
    while os.waitid(os.P_PID, launcher_pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        assert time.monotonic() < deadline, "the launcher did not end within %s s" % WAIT
        time.sleep(0.001)


@pytest.mark.parametrize("pidfds", [True, False], ids=["pidfd", "pid"])
def test_keyboard_interrupt_at_any_instant_of_taking_the_status(monkeypatch, pidfds):
    if not pidfds:
        def pidfd_open(pid, flags=0):
            raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS))
        monkeypatch.setattr(os, "pidfd_open", pidfd_open)
    def taking_time():
        with kova.PtyProcess.spawn(["true"]) as p:
            ended_without_reaping(p._launched.launcher_pid)
            started = time.monotonic()
            p.isalive()
            return time.monotonic() - started

    typical = lately(taking_time)
    rng = random.Random(23)
    fds, kids = open_fds(), children()
    old = signal.signal(signal.SIGALRM, interrupt_inside(kova.PtyProcess.isalive))
    interrupted = 0
    try:
        for i in range(LAUNCHES):
            p = kova.PtyProcess.spawn(["sh", "-c", "exit 3"])
            ended_without_reaping(p._launched.launcher_pid)
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.000001, typical() * 2))
            try:
                p.isalive()
            except KeyboardInterrupt:
                interrupted += 1
            signal.setitimer(signal.ITIMER_REAL, 0)
            assert (p.isalive(), p.exitstatus) == (False, 3), "launch %d" % i
            p.close()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert open_fds() == fds
    assert children() == kids
    assert interrupted > LAUNCHES // 20, interrupted
