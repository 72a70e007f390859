"""What a failed launch raises: the launcher's label, errno and text, in
the built-in class Python code already catches."""

import errno
import json
import os
import signal
import subprocess
import sys

import pytest

import kova
from conftest import open_fds


def write_program(path, text, mode=0o755):
    path.write_text(text)
    path.chmod(mode)
    return path


@pytest.mark.parametrize(
    "case, cls, builtin, number",
    [
        ("missing program", kova.ProgramNotFoundError, FileNotFoundError, errno.ENOENT),
        ("program under a file", kova.ProgramNotFoundError, FileNotFoundError, errno.ENOTDIR),
        ("missing cwd", kova.CwdNotFoundError, FileNotFoundError, errno.ENOENT),
        ("cwd is a file", kova.CwdNotFoundError, FileNotFoundError, errno.ENOTDIR),
        ("program not executable", kova.ProgramPermissionError, PermissionError, errno.EACCES),
        ("program is a directory", kova.ProgramPermissionError, PermissionError, errno.EACCES),

    ],
)
@pytest.mark.parametrize("sigchld", [signal.SIG_DFL, signal.SIG_IGN], ids=["sigchld-default", "sigchld-ignored"])
def test_launcher_failures(tmp_path, case, cls, builtin, number, sigchld):
    a_file = write_program(tmp_path / "file", "", 0o644)
    argv, cwd, filename = {
        "missing program": (["no-such-program-here"], None, "no-such-program-here"),
        "program under a file": ([str(a_file / "x")], None, str(a_file / "x")),
        "missing cwd": (["true"], str(tmp_path / "gone"), str(tmp_path / "gone")),
        "cwd is a file": (["true"], str(a_file), str(a_file)),
        "program not executable": ([str(a_file)], None, str(a_file)),
        "program is a directory": ([str(tmp_path)], None, str(tmp_path)),
    }[case]
    # With SIGCHLD ignored the system discards the launcher's status: its
    # output alone tells what failed.
    old = signal.signal(signal.SIGCHLD, sigchld)
    fds = open_fds()
    try:
        with pytest.raises(cls) as caught:
            kova.PtyProcess.spawn(argv, cwd=cwd)
    finally:
        signal.signal(signal.SIGCHLD, old)
    assert open_fds() == fds
    e = caught.value
    assert type(e) is cls
    assert isinstance(e, builtin) and isinstance(e, kova.KovaError)
    assert (e.label, e.errno, e.strerror, e.filename) == ("execvp", number, os.strerror(number), filename)
    text = "execvp: %s" % os.strerror(number)
    assert str(e) == (text if filename is None else "%s: %r" % (text, filename))


@pytest.mark.parametrize(
    "script, cls, message",
    [
        ("""printf '{"ok":false,"error":"argv too long","errno":0}\\n' >&2; exit 1""",
         kova.RequestRejectedError, "argv too long"),
        ("""printf '{"ok":false,"error":"unknown key","errno":0}\\n' >&2; exit 1""",
         kova.ProtocolError, "the launcher {fake} is older than this kova package: it does not "
         "know the request's 'wait' and 'modes' members (use the launcher installed with the "
         "package, or a newer one)"),
        ("""printf '{"ok":false,"error":"posix_openpt: No space left on device","errno":28}\\n' >&2; exit 2""",
         kova.LaunchError, "posix_openpt: No space left on device"),
        ("""printf '{"ok":false,"error":"unknown key","errno":5}\\n' >&2; exit 1""",
         kova.ProtocolError, "request error line with a nonzero errno"),
        ("""printf 'garbage\\n' >&2; exit 2""", kova.ProtocolError, "launcher exited 2 without an error line"),
        ("""printf '{"ok":false,"error":"no colon","errno":5}\\n' >&2; exit 2""",
         kova.ProtocolError, "malformed system error line"),
        ("""printf '{"ok":true,"pid":1}\\n'; exit 0""",
         kova.ProtocolError, "success line but no descriptor was handed over"),
        ("""printf 'not json\\n'; exit 0""", kova.ProtocolError, "launcher wrote no success line"),
        ("exit 0", kova.ProtocolError, "launcher exited 0 without a success line"),
        ("""printf '{"ok":true,"pid":-4}\\n'; exit 0""", kova.ProtocolError, "success line with an impossible pid"),
        ("""printf 'x'; exit 2""", kova.ProtocolError, "output on standard output with a failure"),
        ("exit 9", kova.ProtocolError, "unexpected exit status 9"),
        ("kill -KILL $$", kova.ProtocolError, "launcher killed by signal 9"),
        ("cat >/dev/null; exec sleep 30", kova.LauncherTimeoutError,
         "no outcome from the launcher within the timeout; it was killed"),
    ],
)
def test_launcher_answers(tmp_path, script, cls, message):
    fake = write_program(tmp_path / "fake-launcher", "#!/bin/sh\n" + script + "\n")
    with pytest.raises(cls) as caught:
        kova._launch.launch(["true"], launcher=str(fake), timeout=1.0)
    assert type(caught.value) is cls
    assert str(caught.value) == message.format(fake=fake)


def test_rejected_request_carries_the_launchers_message(tmp_path):
    fake = write_program(tmp_path / "fake-launcher",
                         """#!/bin/sh\nprintf '{"ok":false,"error":"argv too long","errno":0}\\n' >&2; exit 1\n""")
    with pytest.raises(ValueError) as caught:
        kova.PtyProcess.spawn(["true"], launcher=str(fake))
    assert isinstance(caught.value, kova.RequestRejectedError)
    assert caught.value.message == "argv too long"


def test_launcher_that_cannot_be_started(tmp_path):
    with pytest.raises(kova.LaunchError) as caught:
        kova.PtyProcess.spawn(["true"], launcher=str(tmp_path / "no-launcher"))
    e = caught.value
    assert not isinstance(e, FileNotFoundError)  # not to be taken for a missing program
    assert (e.label, e.errno, e.filename) == ("posix_spawn", errno.ENOENT, str(tmp_path / "no-launcher"))


def test_error_survives_pickling():
    import pickle

    e = pickle.loads(pickle.dumps(kova.ProgramNotFoundError("execvp", 2, "No such file or directory", "x")))
    assert (type(e), e.label, e.errno, e.filename, str(e)) == (
        kova.ProgramNotFoundError, "execvp", 2, "x", "execvp: No such file or directory: 'x'")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(argv=[5]), "argv[0] must be str, bytes or os.PathLike, not int"),
        (dict(argv=["true"], cwd=5.0), "cwd must be str, bytes or os.PathLike, not float"),
        (dict(argv=["true"], env={"A": 5}), "env value of A must be str, bytes or os.PathLike, not int"),
        (dict(argv=["true"], env={None: "v"}), "env name must be str, bytes or os.PathLike, not NoneType"),
        (dict(argv=["true"], env=[("A", "v")]), "env must be a mapping, not list"),
    ],
)
def test_wrong_types_are_named(kwargs, message):
    argv = kwargs.pop("argv")
    with pytest.raises(TypeError) as caught:
        kova.PtyProcess.spawn(argv, **kwargs)
    assert str(caught.value) == message


# Started with room for `free` more descriptors, a spare ready or not: the
# spawn either works or fails with a kova error, and leaves every
# descriptor but the spare's as it found it.
SHORT_OF_DESCRIPTORS = r"""
import json, os, resource, sys
import kova
from kova import _spare

def descriptors():
    spare = _spare.settle()
    theirs = set() if spare is None else {spare.sock.fileno(), spare.out, spare.err, spare.pidfd}
    listed = [fd for fd in map(int, os.listdir("/proc/self/fd")) if fd not in theirs]
    return sorted(fd for fd in listed if os.path.exists("/proc/self/fd/%d" % fd))

free, spare = int(sys.argv[1]), sys.argv[2] == "spare"
if spare:
    assert kova.start_spare()
fds = descriptors()
resource.setrlimit(resource.RLIMIT_NOFILE, (len(fds) - 1 + free, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
try:
    with kova.PtyProcess.spawn(["true"], spare=spare) as p:
        p.wait()
    outcome = "started"
except Exception as e:
    outcome = [type(e).__name__, isinstance(e, kova.KovaError), getattr(e, "label", None), e.errno]
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
print(json.dumps([outcome, descriptors() == fds]))
"""


@pytest.mark.parametrize("spare", ["cold", "spare"])
def test_a_shortage_of_descriptors_is_a_launch_error(spare):
    outcomes = []
    for free in range(0, 12):
        out = subprocess.run([sys.executable, "-c", SHORT_OF_DESCRIPTORS, str(free), spare],
                             capture_output=True, timeout=30, check=True)
        outcome, unchanged = json.loads(out.stdout)
        assert unchanged, (free, outcome)
        outcomes.append(outcome)
        if outcome == "started":
            break
        name, is_kova, label, number = outcome
        assert (name, is_kova, number) == ("LaunchError", True, errno.EMFILE), (free, outcome)
    assert outcomes[-1] == "started" and len(outcomes) > 2, outcomes


# The handoff meets a process with no descriptor left (another thread took
# the room the launch had kept for it): EMFILE, and the program, which the
# terminal's hangup alone would not end, is not left running.
HANDOFF_WITHOUT_ROOM = r"""
import json, os, resource, sys
import kova
from kova import _launcher
real = _launcher._receive_handoff
fillers = []

def without_room(sock):
    try:
        while True:
            fillers.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    try:
        return real(sock)
    finally:
        while fillers:
            os.close(fillers.pop())

_launcher._receive_handoff = without_room
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
fds = sorted(os.listdir("/proc/self/fd"))
try:
    kova.PtyProcess.spawn(["env", "--ignore-signal=HUP", "sleep", sys.argv[1]], spare=False)
    outcome = None
except kova.LaunchError as e:
    outcome = [e.label, e.errno]
children = open("/proc/self/task/%d/children" % os.getpid()).read().split()
print(json.dumps([outcome, sorted(os.listdir("/proc/self/fd")) == fds, children]))
"""


def test_a_handoff_without_room_for_its_descriptors_ends_the_program():
    marker = "60.%d" % os.getpid()  # sleep's seconds, told apart by the pid
    out = subprocess.run([sys.executable, "-c", HANDOFF_WITHOUT_ROOM, marker],
                         capture_output=True, timeout=30, check=True)
    outcome, unchanged, left = json.loads(out.stdout)
    assert outcome == ["recvmsg", errno.EMFILE]
    assert unchanged and left == []
    running = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if marker.encode() in f.read().split(b"\0"):
                    running.append(pid)
        except OSError:
            pass
    assert running == []
