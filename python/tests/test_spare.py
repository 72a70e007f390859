"""The spare launcher: a launch through it gives the program what a cold
launch would, a stale spare is never used, and nothing of it is left at
the end."""

import _thread
import json
import os
import resource
import select
import signal
import subprocess
import textwrap
import time
import types

import pytest

import kova
from kova import _launch, _launcher, _spare
from conftest import PYTHON, WAIT, children

# Everything of the program's start that a launch decides, as it reports it.
REPORT = r"""
import json, os, sys, termios
def link(fd):
    target = os.readlink("/proc/self/fd/%d" % fd)
    return "pts" if target.startswith("/dev/pts/") else target.split(":")[0]
with open("/proc/self/environ", "rb") as f:
    environ = [e.hex() for e in f.read().split(b"\0") if e]
with open("/proc/self/status") as f:
    status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
fds = sorted(int(fd) for fd in os.listdir("/proc/self/fd"))
pid = os.getpid()
print(json.dumps({
    "argv": [os.fsencode(a).hex() for a in sys.argv[1:]],
    "environ": environ,
    "cwd": os.getcwdb().hex(),
    "size": list(os.get_terminal_size(0)),
    "modes": termios.tcgetattr(0)[:6],
    "chars": [c.hex() if isinstance(c, bytes) else c for c in termios.tcgetattr(0)[6]],
    "fds": [(fd, link(fd)) for fd in fds if os.path.exists("/proc/self/fd/%d" % fd)],
    "signals": [status[k] for k in ("SigBlk", "SigIgn")],
    "creds": [status[k] for k in ("Umask", "Uid", "Gid", "Groups")],
    "session": [os.getsid(0) == pid, os.getpgid(0) == pid, os.tcgetpgrp(0) == pid,
                os.ttyname(0) == os.ttyname(1) == os.ttyname(2)],
}), flush=True)
"""


def report(launched):
    """What the program of `launched` reported, once it has ended."""
    chunks = []
    while True:
        select.select([launched.fd], [], [], WAIT)
        try:
            chunk = os.read(launched.fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        chunks.append(chunk)
    assert launched.wait(WAIT).code == 0
    launched.discard()
    return json.loads(b"".join(chunks))


def spare_pid():
    """The spare's pid once one is ready (started now if none is)."""
    assert kova.start_spare()
    return _spare.settle().pid


def launch_through(way, argv, **kwargs):
    """Launches through the spare or cold, checking that it went that way."""
    if way == "spare":
        pid = spare_pid()
        launched = _launch.launch(argv, **kwargs)
        assert launched.launcher_pid == pid, "the launch did not take the spare"
    else:
        pid = spare_pid()
        launched = _launch.launch(argv, spare=False, **kwargs)
        assert launched.launcher_pid != pid
        assert _spare.settle().pid == pid, "a cold launch took or replaced the spare"
    return launched


@pytest.mark.parametrize(
    "argv, kwargs",
    [
        (["plain"], {}),
        (["é 日本", b"\xff raw", ""], {"env": {"A": "1", "B": "é", b"RAW": b"\xfe"}}),
        (["x"], {"env": {}}),
        (["x"], {"cwd": "/"}),
        (["x"], {"cwd": "relative"}),
        (["x"], {"dimensions": (7, 300), "modes": {"echo": False, "intr": 7, "icanon": False}}),
    ],
    ids=["defaults", "arguments-and-env", "empty-env", "cwd", "relative-cwd", "size-and-modes"],
)
def test_a_spare_launch_gives_the_program_what_a_cold_one_does(tmp_path, monkeypatch, argv, kwargs):
    (tmp_path / "relative").mkdir()
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("KOVA_TEST_VARIABLE", "from os.environ")
    seen = {}
    for way in ("cold", "spare"):
        seen[way] = report(launch_through(way, [PYTHON, "-c", REPORT] + argv, **kwargs))
    assert seen["spare"] == seen["cold"]
    assert seen["cold"]["session"] == [True, True, True, True]
    assert [fd for fd, _ in seen["cold"]["fds"]] == [0, 1, 2]


def _umask():
    old = os.umask(0o077)
    return lambda: os.umask(old)


def _groups():
    old = os.getgroups()
    os.setgroups(old + [4242])
    return lambda: os.setgroups(old)


# The real ids: a program cannot see the saved ones, which its exec sets to
# the effective ones, and the effective uid keeps the test privileged.
def _real_gid():
    old = os.getresgid()
    os.setresgid(4242, old[1], old[2])
    return lambda: os.setresgid(*old)


def _real_uid():
    old = os.getresuid()
    os.setresuid(4242, old[1], old[2])
    return lambda: os.setresuid(*old)


@pytest.mark.skipif(os.geteuid() != 0, reason="changing credentials needs root")
@pytest.mark.parametrize("change", [_umask, _groups, _real_gid, _real_uid],
                         ids=["umask", "setgroups", "setresgid", "setresuid"])
def test_a_spare_older_than_a_change_of_credentials_or_umask_is_not_used(change):
    before = report(launch_through("spare", [PYTHON, "-c", REPORT]))["creds"]
    stale = spare_pid()
    undo = change()
    try:
        launched = _launch.launch([PYTHON, "-c", REPORT])
        assert launched.launcher_pid != stale
        now = report(launched)["creds"]
        # The next spare was started after the change: it is used again.
        assert report(launch_through("spare", [PYTHON, "-c", REPORT]))["creds"] == now
        stale = spare_pid()
    finally:
        undo()
    assert now != before
    # The change undone, the spare started meanwhile is stale in its turn.
    launched = _launch.launch([PYTHON, "-c", REPORT])
    assert launched.launcher_pid != stale
    assert report(launched)["creds"] == before


@pytest.mark.parametrize("when", ["before the launch", "as it is taken"])
def test_a_spare_killed_from_outside_is_not_used_and_is_reaped(monkeypatch, when):
    dead = spare_pid()
    os.kill(dead, signal.SIGKILL)
    if when == "before the launch":
        os.waitid(os.P_PID, dead, os.WEXITED | os.WNOWAIT)  # its pidfd readable
    else:
        # Alive when looked at, dead by the time its request goes: it never
        # reads it, and the launch is made cold.
        monkeypatch.setattr(_launcher.Launcher, "alive", lambda self: True)
    launched = _launch.launch(["sh", "-c", "exit 3"])
    assert launched.launcher_pid != dead
    assert launched.wait(WAIT).code == 3
    launched.discard()
    assert dead not in children() and dead != _spare.settle().pid
    # Reaped: no longer this process's child.
    with pytest.raises(ChildProcessError):
        os.waitpid(dead, os.WNOHANG)


def test_a_spare_stopped_from_outside_is_continued_and_used():
    # The terminal's Ctrl-Z stops its whole foreground group, the spare
    # with it, while a caller that ignores SIGTSTP runs on.
    stopped = spare_pid()
    os.kill(stopped, signal.SIGSTOP)
    os.waitid(os.P_PID, stopped, os.WSTOPPED | os.WNOWAIT)
    launched = _launch.launch(["sh", "-c", "exit 3"], timeout=WAIT)
    assert launched.launcher_pid == stopped
    assert launched.wait(WAIT).code == 3
    launched.discard()


def test_the_directory_and_environment_of_the_moment_are_the_programs(tmp_path, monkeypatch):
    spare_pid()
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("KOVA_TEST_VARIABLE", "changed")
    os.putenv("KOVA_TEST_PUTENV", "set by C")
    try:
        seen = report(launch_through("spare", [PYTHON, "-c", REPORT]))
    finally:
        os.unsetenv("KOVA_TEST_PUTENV")
    environ = {bytes.fromhex(e).partition(b"=")[0]: bytes.fromhex(e).partition(b"=")[2]
               for e in seen["environ"]}
    assert bytes.fromhex(seen["cwd"]) == os.fsencode(tmp_path)
    assert environ[b"KOVA_TEST_VARIABLE"] == b"changed"
    assert environ[b"KOVA_TEST_PUTENV"] == b"set by C"
    assert b"KOVA_SOCK_FD" not in environ


def test_a_fork_takes_neither_spare():
    parents = spare_pid()
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            launched = _launch.launch(["sh", "-c", "exit 6"])
            # The child's own launcher, cold: the parent's spare is not its child.
            answer = [launched.launcher_pid != parents,
                      _parent(launched.launcher_pid) == os.getpid(), launched.wait(WAIT).code]
            launched.discard()
            kova.close_spare()
            os.write(write_end, json.dumps(answer).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as answer:
        assert json.loads(answer.read()) == [True, True, 6]
    assert os.waitpid(pid, 0)[1] == 0
    # The parent's spare is still its own, and used.
    launched = _launch.launch(["true"])
    assert launched.launcher_pid == parents
    launched.wait(WAIT)
    launched.discard()


def test_a_process_holding_copies_of_the_spares_channel_does_not_delay_the_launch():
    spare_pid()
    spare = _spare.settle()
    holder = subprocess.Popen(["sleep", "60"], pass_fds=[spare.sock.fileno(), spare.out, spare.err])
    try:
        launched = _launch.launch(["sh", "-c", "exit 4"], timeout=WAIT)
        assert launched.launcher_pid == spare.pid
        assert launched.wait(WAIT).code == 4
        launched.discard()
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("way", ["pass_fds", "env beyond the request"])
def test_what_a_request_cannot_carry_goes_cold_and_keeps_the_spare(way):
    pid = spare_pid()
    kwargs = {"env": {"V%d" % i: "v" for i in range(300)}}
    if way == "pass_fds":
        r, w = os.pipe()
        kwargs = {"pass_fds": [w]}
    launched = _launch.launch(["true"], **kwargs)
    if way == "pass_fds":
        os.close(r)
        os.close(w)
    assert launched.launcher_pid != pid and _spare.settle().pid == pid
    assert launched.wait(WAIT).code == 0
    launched.discard()


def test_a_relative_launcher_is_the_one_of_the_directory_of_the_moment(tmp_path, monkeypatch):
    from conftest import LAUNCHER

    for name in ("real", "fake"):
        (tmp_path / name).mkdir()
    os.symlink(LAUNCHER, tmp_path / "real" / "kova")
    fake = tmp_path / "fake" / "kova"
    fake.write_text("#!/bin/sh\nprintf '{\"ok\":false,\"error\":\"argv too long\",\"errno\":0}\\n' >&2; exit 1\n")
    fake.chmod(0o755)
    monkeypatch.chdir(tmp_path / "real")
    for _ in range(2):  # the second through the spare of ./kova here
        launched = _launch.launch(["true"], launcher="./kova")
        launched.wait(WAIT)
        launched.discard()
    monkeypatch.chdir(tmp_path / "fake")
    with pytest.raises(kova.RequestRejectedError):
        _launch.launch(["true"], launcher="./kova")


def _through_ptyprocess(spare):
    p = kova.PtyProcess.spawn(["true"], spare=spare)
    p.wait()
    p.close()
    return p._launched.launcher_pid


def _through_aio(spare):
    import asyncio
    import kova.aio

    async def run():
        proc = await kova.aio.spawn(["true"], spare=spare)
        await proc.aclose()
        return proc._launched.launcher_pid

    return asyncio.run(asyncio.wait_for(run(), WAIT))


def _through_pexpect(spare):
    pexpect = pytest.importorskip("kova.pexpect")
    child = pexpect.spawn("true", spare=spare)
    child.expect(pexpect.EOF)
    child.close()
    return child.ptyproc._launched.launcher_pid


@pytest.mark.parametrize("through", [_through_ptyprocess, _through_aio, _through_pexpect],
                         ids=["PtyProcess", "kova.aio", "kova.pexpect"])
def test_each_interface_takes_the_spare_unless_told_not_to(through):
    pid = spare_pid()
    assert through(False) != pid and _spare.settle().pid == pid
    assert through(True) == pid


def test_a_spare_of_another_launcher_is_gone_once_the_next_is_ready(tmp_path, monkeypatch):
    from conftest import LAUNCHER

    other = tmp_path / "kova"
    os.symlink(LAUNCHER, other)
    _launch.launch(["true"], launcher=str(other)).discard()
    replaced = _spare.settle().pid  # the spare of `other`
    real_close = _launcher.Launcher.close

    def slow_close(self):
        time.sleep(0.3)  # as on a busy machine
        real_close(self)

    monkeypatch.setattr(_launcher.Launcher, "close", slow_close)
    launched = _launch.launch(["true"])  # cold: the spare is of another launcher
    launched.wait(WAIT)
    launched.discard()
    assert kova.start_spare()  # ready: the one it replaced is gone
    assert replaced not in _children_with_the_spare()


def test_no_thread_for_the_worker_fails_no_launch(monkeypatch):
    # Out of threads (a limit on processes, or on memory): launches go cold.
    def no_thread(function, args):
        raise RuntimeError("can't start new thread")

    keeper = _spare._Keeper()
    keeper.exit_hook = True
    monkeypatch.setattr(_spare, "_keeper", keeper)
    monkeypatch.setattr(_spare, "_thread", types.SimpleNamespace(
        start_new_thread=no_thread, allocate_lock=_thread.allocate_lock))
    before = children()
    for _ in range(2):
        launched = _launch.launch(["sh", "-c", "exit 3"])
        assert launched.wait(WAIT).code == 3
        launched.discard()
    assert children() == before  # no launcher left behind
    assert kova.start_spare() is False
    assert keeper.spare is None and not keeper.worker


def test_switching_spares_off_and_on(monkeypatch):
    assert spare_pid() in _children_with_the_spare()
    kova.close_spare()
    assert _spare.settle() is None
    launched = _launch.launch(["true"])
    launched.wait(WAIT)
    launched.discard()
    assert _spare.settle() is None  # none started after close_spare()
    monkeypatch.setenv("KOVA_SPARE", "0")
    assert kova.start_spare() is False and _spare.settle() is None
    monkeypatch.delenv("KOVA_SPARE")
    assert kova.start_spare() is True
    assert _spare.settle().pid in _children_with_the_spare()


def _children_with_the_spare():
    pids = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % tid) as f:
                pids.update(int(pid) for pid in f.read().split())
        except FileNotFoundError:
            pass  # a thread that has ended since
    return pids


def _parent(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rpartition(")")[2].split()[1])


# Each script prints the pids to watch on its first line, then ends as
# named; its last line, from the last exit hook to run, lists its children.
EXIT_SCRIPT = r"""
import atexit, os, sys, threading
def last_words():
    pids = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % tid) as f:
                pids += f.read().split()
        except FileNotFoundError:
            pass  # a thread that has ended since
    print("children", sorted(pids), flush=True)
atexit.register(last_words)  # registered first, so it runs last
import kova
from kova import _spare
"""

EXIT_PATHS = {
    "interpreter shutdown": """
p = kova.PtyProcess.spawn(["true"])
p.wait(); p.close()
print(_spare.settle().pid, flush=True)
sys.stdin.readline()
""",
    "worker thread ending": """
def work():
    with kova.PtyProcess.spawn(["true"]) as p:
        p.wait()
worker = threading.Thread(target=work)
worker.start(); worker.join()
spare = _spare.settle().pid
with kova.PtyProcess.spawn(["true"]) as p:
    assert p._launched.launcher_pid == spare
    p.wait()
print(_spare.settle().pid, flush=True)
sys.stdin.readline()
""",
    "PtyProcess never closed": """
p = kova.PtyProcess.spawn(["env", "--ignore-signal=HUP", "sleep", "60"])
print(_spare.settle().pid, p.pid, flush=True)
sys.stdin.readline()
""",
}


@pytest.mark.parametrize("path", list(EXIT_PATHS))
def test_nothing_is_left_at_the_end(path):
    script = subprocess.Popen([PYTHON, "-c", EXIT_SCRIPT + textwrap.dedent(EXIT_PATHS[path])],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    watched = []
    try:
        pids = [int(pid) for pid in script.stdout.readline().split()]
        assert pids, script.stderr.read()
        watched = [os.pidfd_open(pid) for pid in pids]  # the spare, the program
        out, err = script.communicate(b"\n", timeout=WAIT * 3)
    finally:
        script.kill()
        script.wait()
    try:
        assert err == b""
        assert script.returncode == 0
        if path != "PtyProcess never closed":
            assert out.splitlines()[-1] == b"children []"
        for fd in watched:
            assert select.select([fd], [], [], WAIT)[0] == [fd], "left running"
    finally:
        for fd in watched:
            os.close(fd)


# Launches until the process is out of descriptors under Debian's default
# soft limit, then signals and waits for every terminal.
MANY = r"""
import json, os, resource, signal, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
import kova
from kova import _spare

def state():
    spare = _spare.settle()
    theirs = set() if spare is None else {spare.sock.fileno(), spare.out, spare.err, spare.pidfd}
    fds = [fd for fd in map(int, os.listdir("/proc/self/fd")) if fd not in theirs]
    pids = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % tid) as f:
                pids += [int(p) for p in f.read().split() if spare is None or int(p) != spare.pid]
        except FileNotFoundError:
            pass  # a thread that has ended since
    return sorted(fd for fd in fds if os.path.exists("/proc/self/fd/%d" % fd)), sorted(pids)

spare = sys.argv[1] == "spare"
terminals = []
while True:
    before = state()
    try:
        terminals.append(kova.PtyProcess.spawn(["cat"], spare=spare))
    except kova.LaunchError as e:
        failure = [e.errno, state() == before]
        break
signals = [signal.SIGTERM, signal.SIGKILL, signal.SIGHUP, signal.SIGINT, signal.SIGUSR1]
for i, p in enumerate(terminals):
    p.kill(signals[i % len(signals)])
right = sum(p.wait() is None and p.signalstatus == signals[i % len(signals)]
            for i, p in enumerate(terminals))
for p in terminals:
    p.close()
print(json.dumps([len(terminals), right, failure, state()[1]]))
"""


@pytest.mark.parametrize("spare", ["spare", "cold"])
def test_hundreds_of_terminals_under_a_limit_of_1024_descriptors(spare):
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 1024:
        pytest.skip("the hard limit is below 1024")
    out = subprocess.run([PYTHON, "-c", MANY, spare], capture_output=True, timeout=240)
    assert out.returncode == 0 and out.stderr == b"", out.stderr
    count, right, failure, left = json.loads(out.stdout)
    assert count >= 480
    assert right == count
    # Past the last one: EMFILE, and nothing of the failed launch is left.
    assert failure == [24, True]
    assert left == []
