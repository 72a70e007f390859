"""The launch itself: the request as the launcher reads it, the limits
checked before anything starts, where the launcher is found, and what the
program inherits."""

import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

import kova
from kova import _launch
from conftest import WAIT, read_all


@pytest.mark.parametrize(
    "argv, cwd, env, encoded",
    [
        (["sh"], None, None, b'{"argv":["sh"],"cols":80,"rows":24}'),
        (["é", "日本"], None, None, '{"argv":["é","日本"],"cols":80,"rows":24}'.encode()),
        ([b"\xff\x80raw"], b"/t\xffmp", None, b'{"argv":["\xff\x80raw"],"cwd":"/t\xffmp","cols":80,"rows":24}'),
        (['"\\\n\t\x01\x7f'], None, None, b'{"argv":["\\"\\\\\\n\\t\\u0001\x7f"],"cols":80,"rows":24}'),
        (["a"], None, {"K": "v", b"B": b"\xfe"}, b'{"argv":["a"],"env":{"K":"v","B":"\xfe"},"cols":80,"rows":24}'),
        (["a"], None, {}, b'{"argv":["a"],"cols":80,"rows":24}'),
    ],
)
def test_request_encoding(argv, cwd, env, encoded):
    assert _launch.encode_request(argv, cwd, env) == encoded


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
        (dict(argv=["a"], env={"V%d" % i: "" for i in range(257)}), "env has 257 entries, at most 256 are allowed"),
        (dict(argv=["a"], dimensions=(0, 80)), "rows 0 is out of 1..65535"),
        (dict(argv=["a"], dimensions=(24, 65536)), "cols 65536 is out of 1..65535"),
        (dict(argv=["a" * 65520]), "request is 65553 bytes encoded, at most 65535 are allowed"),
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
    """Three directories each holding a launcher named kova (links to the
    real one), and PATH set to the third."""
    real = os.environ["KOVA_LAUNCHER"]
    paths = {}
    for name in ("argument", "environment", "path"):
        (tmp_path / name).mkdir()
        os.symlink(real, tmp_path / name / "kova")
        paths[name] = str(tmp_path / name / "kova")
    monkeypatch.setenv("PATH", "%s:%s" % (tmp_path / "path", os.environ["PATH"]))
    return paths


@pytest.mark.parametrize(
    "argument, environment, found",
    [
        ("argument", "environment", "argument"),
        (None, "environment", "environment"),
        (None, None, "path"),
        ("kova", "environment", "path"),  # a bare name is looked up along PATH
    ],
)
def test_launcher_lookup_order(launchers, monkeypatch, argument, environment, found):
    if environment is None:
        monkeypatch.delenv("KOVA_LAUNCHER")
    else:
        monkeypatch.setenv("KOVA_LAUNCHER", launchers[environment])
    arg = launchers.get(argument, argument)
    expected = launchers[found]
    assert kova.find_launcher(arg) == expected
    with kova.PtyProcess.spawn(["true"], launcher=arg) as p:
        assert p.wait(timeout=WAIT) == 0


def test_launcher_inside_the_package_comes_before_path(tmp_path):
    # A copy of the installed package with a launcher of its own.
    package = os.path.dirname(kova.__file__)
    shutil.copytree(package, tmp_path / "kova")
    (tmp_path / "kova" / "bin").mkdir()
    os.symlink(os.environ["KOVA_LAUNCHER"], tmp_path / "kova" / "bin" / "kova")
    env = {k: v for k, v in os.environ.items() if k != "KOVA_LAUNCHER"}
    env["PYTHONPATH"] = str(tmp_path)
    code = "import kova; print(kova.find_launcher()); p = kova.PtyProcess.spawn(['true']); print(p.wait())"
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=WAIT, check=True)
    assert out.stdout.decode().split() == [str(tmp_path / "kova" / "bin" / "kova"), "0"]


def test_no_launcher_anywhere(monkeypatch, tmp_path):
    monkeypatch.delenv("KOVA_LAUNCHER")
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(kova.LaunchError) as caught:
        kova.find_launcher()
    assert (caught.value.label, caught.value.errno, caught.value.filename) == ("posix_spawn", 2, "kova")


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


def test_launched_record_and_its_pidfd():
    launched = _launch.launch(["sh", "-c", "exit 4"], dimensions=(10, 20))
    try:
        assert launched.pidfd >= 0 and not os.get_inheritable(launched.pidfd)
        result = os.waitid(os.P_PIDFD, launched.pidfd, os.WEXITED)
        assert (result.si_pid, result.si_status) == (launched.pid, 4)
    finally:
        os.close(launched.fd)
        os.close(launched.pidfd)


@pytest.fixture
def small_pipes(monkeypatch):
    """Pipes of one page, as the kernel makes them for a user past its
    pipe-buffer quota: the request no longer fits before the launcher runs."""
    real_pipe = os.pipe

    def small_pipe():
        r, w = real_pipe()
        fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
        return r, w

    monkeypatch.setattr(os, "pipe", small_pipe)


@pytest.mark.parametrize("sigpipe", [signal.SIG_IGN, signal.SIG_DFL])
def test_request_larger_than_the_pipe(small_pipes, sigpipe):
    old = signal.signal(signal.SIGPIPE, sigpipe)
    try:
        arg = "ü" * 30000
        with kova.PtyProcess.spawn(["sh", "-c", 'printf %s "$1" | wc -c', "sh", arg]) as p:
            assert read_all(p).strip() == b"60000"
    finally:
        signal.signal(signal.SIGPIPE, old)


def test_launcher_that_stops_reading_does_not_raise_sigpipe(small_pipes, tmp_path):
    fake = tmp_path / "fake-launcher"
    fake.write_text("""#!/bin/sh\nprintf '{"ok":false,"error":"request too large","errno":0}\\n' >&2; exit 1\n""")
    fake.chmod(0o755)
    old = signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    try:
        with pytest.raises(kova.RequestRejectedError, match="request too large"):
            kova._launch.launch(["x" * 60000], launcher=str(fake))
        assert signal.SIGPIPE not in signal.sigpending()
    finally:
        signal.signal(signal.SIGPIPE, old)
