"""The launch itself: the request as the launcher reads it, the limits
checked before anything starts, where the launcher is found, and what the
program inherits."""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import kova
from kova import _launch
from conftest import LAUNCHER, WAIT, open_fds, read_all


@pytest.mark.parametrize(
    "argv, cwd, encoded",
    [
        (["sh"], None, b'{"argv":["sh"],"cols":80,"rows":24,"wait":true}'),
        (["é", "日本"], None, '{"argv":["é","日本"],"cols":80,"rows":24,"wait":true}'.encode()),
        ([b"\xff\x80raw"], b"/t\xffmp", b'{"argv":["\xff\x80raw"],"cwd":"/t\xffmp","cols":80,"rows":24,"wait":true}'),
        (['"\\\n\t\x01\x7f'], None, b'{"argv":["\\"\\\\\\n\\t\\u0001\x7f"],"cols":80,"rows":24,"wait":true}'),
    ],
)
def test_request_encoding(argv, cwd, encoded):
    assert _launch.encode_request(argv, cwd) == encoded


def test_request_carries_the_modes():
    assert _launch.encode_request(["sh"], modes={"echo": False, "intr": 7}) == (
        b'{"argv":["sh"],"cols":80,"rows":24,"wait":true,"modes":{"echo":false,"intr":7}}')


def test_request_escapes_only_what_the_launcher_decodes():
    # Every \u escape in the text is below U+0080, the launcher's limit.
    text = "".join(chr(c) for c in range(1, 0x800)) + "\U0001f40d"
    data = _launch.encode_request([text])
    assert json.loads(data)["argv"] == [text]
    for i in range(len(data)):
        if data[i : i + 2] == b"\\u":
            assert int(data[i + 2 : i + 6], 16) < 0x80


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(argv=[]), "argv is empty: a program is required"),
        (dict(argv=["a"] * 65), "argv has 65 strings, at most 64 are allowed"),
        (dict(argv=["a\0b"]), "argv[0] holds a NUL byte"),
        (dict(argv=["a", b"\0"]), "argv[1] holds a NUL byte"),
        (dict(argv=["\ud800"]), "argv[0] cannot be encoded as UTF-8: surrogates not allowed"),
        (dict(argv=["a"], cwd="a\0"), "cwd holds a NUL byte"),
        (dict(argv=["a"], env={"": "v"}), "env name is empty"),
        (dict(argv=["a"], env={"A=B": "v"}), "env name holds '=': A=B"),
        (dict(argv=["a"], env={"A": "v\0"}), "env value of A holds a NUL byte"),
        (dict(argv=["a"], modes={"echo\0x": False}), "mode name 'echo\\x00x' holds a NUL byte"),
        (dict(argv=["a"], dimensions=(0, 80)), "rows 0 is out of 1..65535"),
        (dict(argv=["a"], dimensions=(24, 65536)), "cols 65536 is out of 1..65535"),
        (dict(argv=["a" * 65520]), "request is 65565 bytes encoded, at most 65535 are allowed"),
        (dict(argv=["a"], pass_fds=[1]), "descriptor 1 cannot be passed: 0 to 2 are the program's terminal"),
        (dict(argv=["a"], pass_fds=[1000]), "descriptor 1000 to pass is not open"),
    ],
)
def test_limits_are_checked_before_anything_starts(tmp_path, kwargs, message):
    # A launcher that would leave a mark if it were started.
    mark = tmp_path / "started"
    fake = tmp_path / "fake-launcher"
    fake.write_text("#!/bin/sh\ntouch '%s'\n" % mark)
    fake.chmod(0o755)
    argv = kwargs.pop("argv")
    with pytest.raises(ValueError) as caught:
        kova.PtyProcess.spawn(argv, launcher=str(fake), **kwargs)
    assert str(caught.value) == message
    assert not isinstance(caught.value, kova.KovaError)
    assert not mark.exists()


def test_largest_request_is_accepted():
    argv = ["sh", "-c", 'printf %s "$1" | wc -c', "sh"]
    arg = "a" * (65535 - len(_launch.encode_request(argv + [""])))
    assert len(_launch.encode_request(argv + [arg])) == 65535
    with kova.PtyProcess.spawn(argv + [arg]) as p:
        assert read_all(p).strip() == str(len(arg)).encode()


@pytest.fixture
def launchers(tmp_path, monkeypatch):
    """Four directories each holding a launcher named kova (links to the
    real one): one stands for the package's own, PATH leads to the last."""
    real = LAUNCHER
    paths = {}
    for name in ("argument", "environment", "package", "path"):
        (tmp_path / name).mkdir()
        os.symlink(real, tmp_path / name / "kova")
        paths[name] = str(tmp_path / name / "kova")
    monkeypatch.setenv("PATH", "%s:%s" % (tmp_path / "path", os.environ["PATH"]))
    monkeypatch.setattr(_launch, "_PACKAGE_LAUNCHER", paths["package"])
    return paths


@pytest.mark.parametrize(
    "argument, environment, package, found",
    [
        ("argument", "environment", True, "argument"),
        (None, "environment", True, "environment"),
        (None, None, True, "package"),
        (None, None, False, "path"),
        ("kova", "environment", True, "path"),  # a bare name is looked up along PATH
    ],
)
def test_launcher_lookup_order(launchers, monkeypatch, argument, environment, package, found):
    if not package:
        os.unlink(launchers["package"])
    if environment is None:
        monkeypatch.delenv("KOVA_LAUNCHER", raising=False)
    else:
        monkeypatch.setenv("KOVA_LAUNCHER", launchers[environment])
    arg = launchers.get(argument, argument)
    expected = launchers[found]
    assert kova.find_launcher(arg) == expected
    with kova.PtyProcess.spawn(["true"], launcher=arg) as p:
        assert p.wait(timeout=WAIT) == 0


def test_installed_package_uses_its_own_launcher_with_none_on_path(tmp_path):
    # The launcher built into the package at install time is found first.
    env = {k: v for k, v in os.environ.items() if k != "KOVA_LAUNCHER"}
    env["PATH"] = str(tmp_path)  # no kova anywhere along it
    code = ("import kova, os; print(kova.find_launcher()); "
            "p = kova.PtyProcess.spawn(['/bin/sh', '-c', 'exit 5']); print(p.wait())")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                         timeout=WAIT, check=True, cwd=str(tmp_path))
    package = os.path.dirname(kova.__file__)
    assert out.stdout.decode().split() == [os.path.join(package, "bin", "kova"), "5"]


def test_no_launcher_anywhere(monkeypatch, tmp_path):
    monkeypatch.delenv("KOVA_LAUNCHER", raising=False)
    monkeypatch.setattr(_launch, "_PACKAGE_LAUNCHER", str(tmp_path / "none"))
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(kova.LauncherNotFoundError) as caught:
        kova.find_launcher()
    assert isinstance(caught.value, FileNotFoundError)
    assert (caught.value.label, caught.value.errno, caught.value.filename) == ("posix_spawn", 2, "kova")
    # It says where it looked, the package's own place included.
    package = os.path.join(os.path.dirname(kova.__file__), "bin", "kova")
    assert str(caught.value) == (
        "posix_spawn: No such file or directory: 'kova' (no launcher named with launcher= or KOVA_LAUNCHER,"
        " none in this package at %s, which installing it with pip builds, and none along PATH)" % package)
    # A launcher named but not found is not the package's fault.
    with pytest.raises(kova.LaunchError) as caught:
        kova.find_launcher("kova")
    assert type(caught.value) is kova.LaunchError


# sed, not Python: an interpreter ignores SIGPIPE on its own.
SIGNALS = ["sed", "-n", "s/^Sig\\(Blk\\|Ign\\):\\s*//p", "/proc/self/status"]


def test_program_gets_default_signals_and_an_empty_mask():
    old_mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1, signal.SIGTERM})
    old_int = signal.signal(signal.SIGINT, signal.SIG_IGN)
    old_hup = signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        with kova.PtyProcess.spawn(SIGNALS) as p:
            blocked, ignored = read_all(p).split()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old_mask)
        signal.signal(signal.SIGINT, old_int)
        signal.signal(signal.SIGHUP, old_hup)
    assert int(blocked, 16) == 0
    # glibc's spawn leaves its two internal signals (32, 33) ignored.
    assert int(ignored, 16) & ~(3 << 31) == 0


def test_master_is_not_inherited():
    with kova.PtyProcess.spawn(["cat"]) as p:
        assert not os.get_inheritable(p.fd)
        assert os.isatty(p.fd)


def test_launched_record_holds_the_master_and_the_programs_pidfd():
    before = open_fds()
    launched = _launch.launch(["sh", "-c", "read x; exit 4"], dimensions=(10, 20))
    try:
        # Two descriptors per live terminal, nothing else.
        assert sorted(set(open_fds()) - set(before)) == sorted([launched.fd, launched.pidfd])
        for fd in (launched.fd, launched.pidfd):
            assert not os.get_inheritable(fd)
        # The launcher is this process's child and the program is its child.
        assert os.waitid(os.P_PID, launched.launcher_pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
        with open("/proc/%d/stat" % launched.pid) as stat:
            assert int(stat.read().rpartition(")")[2].split()[1]) == launched.launcher_pid
        assert launched.poll() is None
        os.write(launched.fd, b"\n")
        assert launched.wait(WAIT) == (4, None, 4 << 8)
    finally:
        launched.discard()
    assert (launched.fd, launched.pidfd) == (-1, -1)
    assert open_fds() == before


def test_request_reaches_the_launcher_while_another_thread_forks():
    # A child forked meanwhile holds copies of every descriptor open at that
    # instant; the request's end must reach the launcher all the same.
    stop = threading.Event()

    def fork_in_a_loop():
        while not stop.is_set():
            pid = os.fork()
            if pid == 0:
                time.sleep(0.2)
                os._exit(0)
            os.waitpid(pid, 0)

    forker = threading.Thread(target=fork_in_a_loop)
    forker.start()
    try:
        for _ in range(20):
            with kova.PtyProcess.spawn(["true"]) as p:
                assert p.wait(timeout=WAIT) == 0
    finally:
        stop.set()
        forker.join(WAIT)


def test_launcher_found_along_path_is_looked_up_once(tmp_path, monkeypatch):
    (tmp_path / "bin").mkdir()
    os.symlink(LAUNCHER, tmp_path / "bin" / "kova")
    monkeypatch.delenv("KOVA_LAUNCHER", raising=False)
    monkeypatch.setattr(_launch, "_PACKAGE_LAUNCHER", str(tmp_path / "none"))
    monkeypatch.setenv("PATH", "%s:%s" % (tmp_path / "bin", os.environ["PATH"]))
    lookups = []
    real_which = shutil.which
    monkeypatch.setattr(shutil, "which", lambda *a, **k: lookups.append(a) or real_which(*a, **k))
    for _ in range(3):
        with kova.PtyProcess.spawn(["true"]) as p:
            assert p.wait(timeout=WAIT) == 0
    assert lookups == [("kova",)]
