"""PtyProcess and PtyProcessUnicode on real programs in real terminals."""

import gc
import json
import os
import select
import signal
import subprocess
import sys

import pytest

import kova
from conftest import (ENDINGS, ENDS_AS_TOLD, WAIT, end_as_told, open_fds, python_program, read_all,
                      read_until)


@pytest.mark.parametrize(
    "argv, output, exitstatus, signalstatus",
    [
        (["sh", "-c", "echo hello; exit 3"], b"hello\r\n", 3, None),
        (["sh", "-c", "printf 'no newline'"], b"no newline", 0, None),
        (["sh", "-c", "kill -TERM $$"], b"", None, signal.SIGTERM),
        (python_program("import os; os.write(1, b'\\xff\\x00raw'); os._exit(200)"), b"\xff\x00raw", 200, None),
    ],
)
def test_output_and_exit_status(argv, output, exitstatus, signalstatus):
    with kova.PtyProcess.spawn(argv) as p:
        assert read_all(p) == output
        assert p.eof()
        assert p.wait(timeout=WAIT) == exitstatus
        assert (p.exitstatus, p.signalstatus) == (exitstatus, signalstatus)
        assert not p.isalive()
        assert p.terminated


ECHO_ARGV = python_program(
    "import os, sys; print(' '.join(os.fsencode(a).hex() for a in sys.argv[1:]))"
)


@pytest.mark.parametrize(
    "arg, raw",
    [
        ("plain", b"plain"),
        ("héllo wörld", "héllo wörld".encode()),
        ("日本語 🐍", "日本語 🐍".encode()),
        ('quote " and \\ backslash', b'quote " and \\ backslash'),
        ("tab\tnewline\ncr\rdel\x7fesc\x1b", b"tab\tnewline\ncr\rdel\x7fesc\x1b"),
        (b"\xff\xfe not utf-8", b"\xff\xfe not utf-8"),
        ("surrogate-escaped \udcff", b"surrogate-escaped \xff"),
        ("", b""),
    ],
)
def test_arguments_reach_the_program_byte_for_byte(arg, raw):
    with kova.PtyProcess.spawn(ECHO_ARGV + [arg, "end"]) as p:
        assert read_all(p) == b"%s %s\r\n" % (raw.hex().encode(), b"end".hex().encode())


# env(1), not Python: an interpreter adds LC_CTYPE to its own environment.
ENV_ARGV = ["/usr/bin/env", "-0"]


def program_environment(p):
    entries = [e.partition(b"=") for e in read_all(p).split(b"\0") if e]
    return sorted((name.hex(), value.hex()) for name, _, value in entries)


@pytest.mark.parametrize(
    "env, expected",
    [
        ({"A": "1", "B": "é"}, {b"A": b"1", b"B": "é".encode()}),
        ({b"RAW": b"\xff\x01"}, {b"RAW": b"\xff\x01"}),
        ({"EMPTY": ""}, {b"EMPTY": b""}),
        ({}, {}),
    ],
)
def test_env_is_the_whole_environment(env, expected):
    with kova.PtyProcess.spawn(ENV_ARGV, env=env) as p:
        got = program_environment(p)
    assert got == sorted((k.hex(), v.hex()) for k, v in expected.items())


def test_env_of_any_size_reaches_the_program():
    # Beyond what a request could carry: the launcher gets it as its own.
    env = {"V%03d" % i: "v" * 300 for i in range(400)}
    env["PATH"] = os.environ["PATH"]
    with kova.PtyProcess.spawn(["sh", "-c", "env | grep -c '^V[0-9]*=v*$'"], env=env) as p:
        assert read_all(p) == b"400\r\n"


def test_no_env_gives_this_process_environment_without_the_socket_variable(monkeypatch):
    monkeypatch.setenv("KOVA_TEST_VAR", "inherited ✓")
    monkeypatch.setenv("KOVA_SOCK_FD", "9")
    # Set in the C library's environment alone, as C code would set it: a
    # forked program inherits it too.
    os.putenv("KOVA_TEST_PUTENV", "from C")
    try:
        with kova.PtyProcess.spawn(ENV_ARGV) as p:
            got = dict(program_environment(p))
    finally:
        os.unsetenv("KOVA_TEST_PUTENV")
    assert got[b"KOVA_TEST_VAR".hex()] == "inherited ✓".encode().hex()
    assert got.get(b"KOVA_TEST_PUTENV".hex()) == b"from C".hex()
    assert b"KOVA_SOCK_FD".hex() not in got


@pytest.mark.parametrize("name", ["plain", "dïr with spaces", b"not utf-8 \xff"])
def test_cwd(tmp_path, name):
    cwd = os.path.join(os.fsencode(tmp_path), os.fsencode(name))
    os.mkdir(cwd)
    if isinstance(name, str):
        cwd = os.fsdecode(cwd)
    with kova.PtyProcess.spawn(python_program("import os; print(os.getcwdb().hex())"), cwd=cwd) as p:
        assert read_all(p) == b"%s\r\n" % os.fsencode(cwd).hex().encode()
        assert p.launch_dir == cwd


def test_terminal_is_the_programs_controlling_terminal():
    code = "import os; print(os.getsid(0) == os.getpid(), os.tcgetpgrp(0) == os.getpid(), os.ttyname(0) == os.ttyname(1) == os.ttyname(2))"
    with kova.PtyProcess.spawn(python_program(code)) as p:
        assert p.isatty()
        assert read_all(p) == b"True True True\r\n"


@pytest.mark.parametrize("rows, cols", [(24, 80), (30, 100), (1, 1), (65535, 65535)])
def test_dimensions_and_window_size(rows, cols):
    with kova.PtyProcess.spawn(["sh", "-c", "stty size; read x; stty size"], dimensions=(rows, cols)) as p:
        assert p.getwinsize() == (rows, cols)
        assert read_until(p, b"\n") == b"%d %d\r\n" % (rows, cols)
        p.setwinsize(7, 9)
        assert p.getwinsize() == (7, 9)
        p.write(b"\n")
        assert read_all(p) == b"\r\n7 9\r\n"


def test_setwinsize_signals_the_foreground_group():
    code = (
        "import signal, sys, termios\n"
        "signal.signal(signal.SIGWINCH, lambda *a: print('winch', termios.tcgetwinsize(0), flush=True) or sys.exit(0))\n"
        "print('ready', flush=True)\n"
        "signal.pause()\n"
    )
    with kova.PtyProcess.spawn(python_program(code)) as p:
        read_until(p, b"ready")
        p.setwinsize(40, 120)
        assert b"winch (40, 120)" in read_all(p)
        assert p.wait(timeout=WAIT) == 0


@pytest.mark.parametrize("echo, expected", [(True, b"typed\r\ntyped\r\n"), (False, b"typed\r\n")])
def test_echo(echo, expected):
    with kova.PtyProcess.spawn(["cat"], echo=echo) as p:
        assert p.echo is echo
        assert p.getecho() is echo
        p.write(b"typed\n")
        assert read_until(p, expected) == expected
        p.sendeof()
        assert read_all(p) == b""
        assert p.wait(timeout=WAIT) == 0


@pytest.mark.parametrize(
    "kwargs, seen",
    [
        (dict(echo=False), [b"-echo", b"intr = ^C;"]),
        (dict(), [b"echo", b"icanon"]),
        (dict(modes={"intr": 7, "icanon": False}), [b"intr = ^G;", b"-icanon", b"echo"]),
        (dict(echo=False, modes={"echo": True, "isig": False}), [b"-echo", b"-isig"]),
    ],
)
def test_modes_are_set_before_the_program_starts(kwargs, seen):
    # stty's first look at the terminal, as the program starts.
    with kova.PtyProcess.spawn(["stty", "-a"], **kwargs) as p:
        text = b" " + read_all(p).replace(b"\r\n", b" ").replace(b";", b"; ") + b" "
    for setting in seen:
        assert b" %s " % setting in text, (setting, text)
    assert p.echo is (b"echo" in seen)


def test_setecho_and_waitnoecho():
    with kova.PtyProcess.spawn(["sh", "-c", "read x; stty -echo; echo off; read y"]) as p:
        assert p.waitnoecho(timeout=0.2) is False
        p.write(b"\n")
        assert p.waitnoecho(timeout=WAIT) is True
        assert p.getecho() is False
        p.setecho(True)
        assert p.echo is True and p.getecho() is True


@pytest.mark.parametrize(
    "char, byte",
    [("a", b"\x01"), ("C", b"\x03"), ("z", b"\x1a"), ("@", b"\x00"), ("[", b"\x1b"),
     ("\\", b"\x1c"), ("]", b"\x1d"), ("^", b"\x1e"), ("~", b"\x1e"), ("_", b"\x1f"),
     ("?", b"\x7f"), ("1", b""), ("é", b"")],
)
def test_sendcontrol_types_the_control_character(char, byte):
    code = "import os, tty; tty.setraw(0); print('ready', flush=True); print(os.read(0, 16).hex(), flush=True)"
    with kova.PtyProcess.spawn(python_program(code)) as p:
        read_until(p, b"ready\n")
        assert p.sendcontrol(char) == (len(byte), byte)
        if not byte:
            p.write(b"x")
        assert read_until(p, b"\n").strip() == (byte or b"x").hex().encode()


def test_sendintr_interrupts_the_foreground_program():
    with kova.PtyProcess.spawn(["sh", "-c", "echo ready; exec sleep 60"]) as p:
        read_until(p, b"ready")
        assert p.sendintr() == (1, b"\x03")
        assert p.wait(timeout=WAIT) is None
        assert p.signalstatus == signal.SIGINT


def test_sendeof_and_sendintr_use_the_terminals_own_characters():
    with kova.PtyProcess.spawn(["sh", "-c", "stty eof ^B intr ^G; echo set; cat"]) as p:
        read_until(p, b"set\r\n")
        assert p.sendeof() == (1, b"\x02")
        assert p.wait(timeout=WAIT) == 0


def test_readline_and_iteration_keep_the_last_partial_line():
    with kova.PtyProcess.spawn(["sh", "-c", "printf 'one\\ntwo\\nlast'"]) as p:
        assert p.readline() == b"one\r\n"
        assert list(p) == [b"two\r\n", b"last"]
        with pytest.raises(EOFError):
            p.read()
        with pytest.raises(EOFError):
            p.readline()
        assert p.eof()


def test_write_returns_the_bytes_written():
    with kova.PtyProcess.spawn(["cat"], echo=False) as p:
        assert p.write(b"abc\n") == 4
        p.flush()
        assert read_until(p, b"abc\r\n") == b"abc\r\n"


@pytest.mark.parametrize(
    "sig, exitstatus, signalstatus",
    [(signal.SIGTERM, None, signal.SIGTERM), (signal.SIGKILL, None, signal.SIGKILL),
     (signal.SIGUSR1, 5, None)],
)
def test_kill(sig, exitstatus, signalstatus):
    code = "import signal, sys, time; signal.signal(signal.SIGUSR1, lambda *a: sys.exit(5)); print('ready', flush=True); time.sleep(60)"
    with kova.PtyProcess.spawn(python_program(code)) as p:
        read_until(p, b"ready")
        assert p.isalive()
        p.kill(sig)
        assert p.wait(timeout=WAIT) == exitstatus
        assert p.signalstatus == signalstatus
        p.kill(signal.SIGTERM)  # ended: nothing to signal, no error


@pytest.mark.parametrize(
    "trap, force, ended, signalstatus",
    [
        ("", False, True, signal.SIGHUP),
        ("trap '' HUP", False, True, signal.SIGINT),
        ("trap '' HUP INT", False, False, None),
        ("trap '' HUP INT", True, True, signal.SIGKILL),
    ],
)
def test_terminate(trap, force, ended, signalstatus):
    with kova.PtyProcess.spawn(["sh", "-c", trap + "\necho ready; while :; do sleep 0.05; done"]) as p:
        read_until(p, b"ready")
        assert p.terminate(force=force) is ended
        assert p.isalive() is not ended
        assert p.signalstatus == signalstatus
        if not ended:
            p.kill(signal.SIGKILL)
            p.wait(timeout=WAIT)


@pytest.mark.parametrize(
    "trap, force, raises, signalstatus",
    [
        ("", True, False, signal.SIGHUP),
        ("trap '' HUP INT", True, False, signal.SIGKILL),
        ("trap '' HUP INT", False, True, None),
    ],
)
def test_close_hangs_up_and_ends_the_program(trap, force, raises, signalstatus):
    p = kova.PtyProcess.spawn(["sh", "-c", trap + "\necho ready; while :; do sleep 0.05; done"])
    read_until(p, b"ready")
    if raises:
        with pytest.raises(kova.PtyProcessError):
            p.close(force=force)
        p.kill(signal.SIGKILL)
        p.wait(timeout=WAIT)
    else:
        p.close(force=force)
        assert p.closed and p.fd == -1
        assert p.signalstatus == signalstatus
        p.close()  # twice is harmless


@pytest.mark.parametrize(
    "use",
    [lambda p: p.write(b"x"), lambda p: p.read(), lambda p: p.readline(),
     lambda p: p.sendcontrol("c"), lambda p: p.sendeof()],
    ids=["write", "read", "readline", "sendcontrol", "sendeof"])
def test_io_after_close_raises_value_error(use):
    # As a closed file does, and ptyprocess's.
    p = kova.PtyProcess.spawn(["cat"])
    p.close()
    with pytest.raises(ValueError):
        use(p)


def test_wait_with_timeout_returns_none_while_running():
    with kova.PtyProcess.spawn(["sleep", "60"]) as p:
        assert p.wait(timeout=0.05) is None
        assert p.isalive()


def test_pass_fds_reach_the_program_and_nothing_else_does():
    r, w = os.pipe()
    stray = os.dup(w)
    os.set_inheritable(stray, True)  # left inheritable by mistake: still not passed
    code = (
        "import os\n"
        "def is_open(fd):\n"
        "    try:\n"
        "        return os.fstat(fd) is not None\n"
        "    except OSError:\n"
        "        return False\n"
        "os.write(%d, b'through')\n"
        "print([fd for fd in range(1024) if is_open(fd)])\n" % w
    )
    try:
        with kova.PtyProcess.spawn(python_program(code), pass_fds=[w]) as p:
            os.close(w)
            os.close(stray)
            listed = eval(read_all(p))
            assert os.read(r, 100) == b"through"
        # 0-2: the terminal, then the passed one: the launcher keeps its
        # handoff socket from the program.
        assert listed == [0, 1, 2, w]
    finally:
        os.close(r)


@pytest.fixture
def descriptor_3():
    """A pipe whose write end is descriptor 3 (whatever 3 was is put back
    afterwards); yields its read end."""
    saved = os.dup(3) if _is_open(3) else None
    r, w = os.pipe()
    os.dup2(w, 3, inheritable=False)
    os.close(w)
    yield r
    os.close(r)
    if saved is None:
        os.close(3)
    else:
        os.dup2(saved, 3, inheritable=os.get_inheritable(saved))
        os.close(saved)


def _is_open(fd):
    try:
        os.fstat(fd)
        return True
    except OSError:
        return False


def test_pass_fds_can_use_descriptor_3(descriptor_3):
    code = "import os; os.write(3, b'on three'); print(os.environ.get('KOVA_SOCK_FD'))"
    with kova.PtyProcess.spawn(python_program(code), pass_fds=[3]) as p:
        # The launcher's socket moves to 4, named in the launcher's
        # environment, which the launcher keeps from the program.
        assert read_all(p) == b"None\r\n"
        assert p.wait(timeout=WAIT) == 0
    assert os.read(descriptor_3, 100) == b"on three"


PREEXEC_REFUSED = (
    "preexec_fn is not supported: kova starts programs without a fork of this "
    "process, so no Python code can run in the program before it starts. Use "
    "cwd, env, pass_fds, dimensions and echo, or start the program through a "
    "command that sets the process up and then runs it (env --ignore-signal=HUP, "
    "env --default-signal, prlimit, setpriv, nice)"
)


def pexpect_wrapper(inner):
    """The preexec_fn that pexpect's spawn makes for ignore_sighup=True."""
    pty_spawn = pytest.importorskip("pexpect.pty_spawn")
    made = {}

    class Catch(pty_spawn.spawn):
        def _spawnpty(self, args, **kwargs):
            made["fn"] = kwargs["preexec_fn"]
            raise RuntimeError("caught")

    with pytest.raises(RuntimeError, match="caught"):
        Catch("true", ignore_sighup=True, preexec_fn=inner)
    return made["fn"]


def terminados():
    return pytest.importorskip("terminado.management").preexec_fn


def lookalike():
    def preexec_fn():  # terminado's name and body, not terminado's function
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    return preexec_fn


@pytest.mark.parametrize(
    "make, ignored_hup",
    [
        (lambda: None, False),
        (terminados, False),
        (lambda: pexpect_wrapper(None), True),
        (lambda: pexpect_wrapper(terminados()), True),
        (lambda: (lambda: None), None),
        (lookalike, None),
        (lambda: pexpect_wrapper(lambda: None), None),
    ],
    ids=["none", "terminado", "pexpect-ignore-sighup", "pexpect-around-terminado",
         "lambda", "terminado-lookalike", "pexpect-around-own"],
)
def test_preexec_fn_recognised_exactly(make, ignored_hup):
    fn = make()
    argv = ["sed", "-n", "s/^SigIgn:\\s*//p", "/proc/self/status"]
    if ignored_hup is None:
        with pytest.raises(ValueError) as caught:
            kova.PtyProcess.spawn(argv, preexec_fn=fn)
        assert str(caught.value) == PREEXEC_REFUSED
        return
    with kova.PtyProcess.spawn(argv, preexec_fn=fn) as p:
        ignored = int(read_all(p), 16)
        assert p.argv == argv
    assert bool(ignored & (1 << (signal.SIGHUP - 1))) is ignored_hup
    assert not ignored & (1 << (signal.SIGPIPE - 1))


def test_argv_must_be_a_list_or_tuple():
    with pytest.raises(TypeError):
        kova.PtyProcess.spawn("true")


def test_unicode_reads_whole_characters_split_across_writes():
    code = "import os, time; os.write(1, b'caf\\xc3'); time.sleep(0.2); os.write(1, b'\\xa9 \\xe2\\x82\\xac\\n')"
    with kova.PtyProcessUnicode.spawn(python_program(code)) as p:
        text = ""
        while True:
            try:
                text += p.read()
            except EOFError:
                break
        assert text == "café €\r\n"
        assert p.encoding == "utf-8"


@pytest.mark.parametrize(
    "encoding, codec_errors, raw, text",
    [
        ("utf-8", "replace", b"bad \\xff byte\\n", "bad \ufffd byte\r\n"),
        ("latin-1", "strict", b"caf\\xe9\\n", "café\r\n"),
    ],
)
def test_unicode_encoding_and_codec_errors(encoding, codec_errors, raw, text):
    code = "import os; os.write(1, b'%s')" % raw.decode()
    with kova.PtyProcessUnicode.spawn(python_program(code), encoding=encoding, codec_errors=codec_errors) as p:
        assert p.readline() == text


def test_unknown_encoding_closes_no_descriptor_of_the_caller():
    with pytest.raises(LookupError) as caught:
        kova.PtyProcessUnicode.spawn(["cat"], encoding="no-such-codec")
    # These take the numbers the failed spawn freed; the object it left
    # half-made must not close them when it goes.
    mine = [os.open(os.devnull, os.O_RDONLY) for _ in range(8)]
    del caught
    gc.collect()
    closed = [fd for fd in mine if not _is_open(fd)]
    for fd in set(mine) - set(closed):
        os.close(fd)
    assert closed == []


def test_unicode_write_encodes():
    with kova.PtyProcessUnicode.spawn(["cat"], echo=False) as p:
        assert p.write("€\n") == 4
        assert p.readline() == "€\r\n"
        assert p.sendeof() == (1, b"\x04")
        assert p.wait(timeout=WAIT) == 0


def test_api_surface_matches_ptyprocess():
    ptyprocess = pytest.importorskip("ptyprocess")
    import inspect

    for theirs, ours in [(ptyprocess.PtyProcess, kova.PtyProcess), (ptyprocess.PtyProcessUnicode, kova.PtyProcessUnicode)]:
        for name in vars(theirs):
            if name.startswith("_"):
                continue
            assert hasattr(ours, name), name
            member = getattr(theirs, name)
            if callable(member) and not isinstance(member, type):
                params = list(inspect.signature(member).parameters)
                mine = list(inspect.signature(getattr(ours, name)).parameters)
                assert mine[: len(params)] == params, name


@pytest.fixture
def no_pidfds(monkeypatch):
    """The package as it runs on a kernel without pidfds (before 5.3): the
    launcher is waited for by its pid."""
    import errno

    def pidfd_open(pid, flags=0):
        raise OSError(errno.ENOSYS, os.strerror(errno.ENOSYS))

    monkeypatch.setattr(os, "pidfd_open", pidfd_open)


@pytest.mark.parametrize(
    "argv, action, exitstatus, signalstatus",
    [
        (["sh", "-c", "echo out; exit 9"], "wait", 9, None),
        (["sh", "-c", "echo out; kill -KILL $$"], "isalive", None, signal.SIGKILL),
        (["sh", "-c", "echo out; exec sleep 60"], "terminate", None, signal.SIGHUP),
        (["sh", "-c", "echo out; exec sleep 60"], "close", None, signal.SIGHUP),
    ],
)
def test_without_pidfds(no_pidfds, argv, action, exitstatus, signalstatus):
    p = kova.PtyProcess.spawn(argv)
    assert read_until(p, b"out\r\n") == b"out\r\n"
    if action == "wait":
        assert p.wait(timeout=WAIT) == exitstatus
    elif action == "isalive":
        read_all(p)
        assert p.wait(timeout=WAIT) is None
        assert not p.isalive()
    elif action == "terminate":
        assert p.wait(timeout=0.05) is None and p.isalive()
        assert p.terminate()
    p.close()
    assert (p.exitstatus, p.signalstatus) == (exitstatus, signalstatus)


def test_launcher_timeout_without_pidfds(no_pidfds, tmp_path):
    fake = tmp_path / "fake-launcher"
    fake.write_text("#!/bin/sh\ncat >/dev/null; exec sleep 30\n")
    fake.chmod(0o755)
    with pytest.raises(kova.LauncherTimeoutError):
        kova._launch.launch(["true"], launcher=str(fake), timeout=0.5)


def test_isalive_after_end_of_file_is_false_once_the_program_has_ended():
    # End of file comes as the program ends; the launcher ends a moment
    # later, and isalive() waits for that, as ptyprocess's waitpid does.
    for _ in range(200):
        p = kova.PtyProcess.spawn(["sh", "-c", "echo x"])
        assert read_all(p) == b"x\r\n"
        assert p.isalive() is False
        assert p.exitstatus == 0
        p.close()


def test_a_file_without_interpreter_line_is_run_by_sh(tmp_path):
    script = tmp_path / "script"
    script.write_text("echo run by sh\nexit 4\n")
    script.chmod(0o755)
    with kova.PtyProcess.spawn([str(script)]) as p:
        assert read_all(p) == b"run by sh\r\n"
        assert p.wait(timeout=WAIT) == 4


# A launcher that hands over the terminal and the program's pidfd as kova
# does, then exits 5 on its own while its program runs: a failure of its own
# wait, never the program's exit status.
LAUNCHER_EXITING_FIRST = """#!%s
import os, socket, sys
sys.stdin.buffer.read()
master, slave = os.openpty()
child = os.fork()
if child == 0:
    os.login_tty(slave)
    os.execv('/bin/sh', ['sh', '-c', 'echo ready; exec sleep 60'])
os.close(slave)
sock = socket.socket(fileno=int(os.environ.get('KOVA_SOCK_FD', '3')))
socket.send_fds(sock, [b'x'], [master, os.pidfd_open(child)])
print('{"ok":true,"pid":%%d}' %% child, flush=True)
os._exit(5)
"""


def killed_launcher(tmp_path):
    p = kova.PtyProcess.spawn(["sh", "-c", "echo ready; exec sleep 60"])
    read_until(p, b"ready")
    os.kill(p._launched.launcher_pid, signal.SIGKILL)
    return p


def launcher_exiting_first(tmp_path):
    fake = tmp_path / "kova"
    fake.write_text(LAUNCHER_EXITING_FIRST % sys.executable)
    fake.chmod(0o755)
    p = kova.PtyProcess.spawn(["ignored"], launcher=str(fake))
    read_until(p, b"ready")
    return p


@pytest.mark.parametrize(
    "start, error, message, attribute",
    [
        (killed_launcher, kova.LauncherKilledError,
         "the launcher was killed by signal 9 while its program ran", ("signal", signal.SIGKILL)),
        (launcher_exiting_first, kova.LauncherExitedError,
         "the launcher exited with status 5 while its program ran", ("code", 5)),
    ],
)
def test_launcher_ending_on_its_own_is_not_the_programs_end(tmp_path, start, error, message, attribute):
    # The program runs on: only wait() says that its status is lost, at
    # once; isalive(), kill() and close() act on the program itself.
    p = start(tmp_path)
    with pytest.raises(error) as caught:
        p.wait()
    assert str(caught.value) == message
    assert getattr(caught.value, attribute[0]) == attribute[1]
    assert isinstance(caught.value, kova.PtyProcessError)
    assert p.isalive() is True
    program_pidfd = os.dup(p._launched.pidfd)
    try:
        p.close()  # ends the program, raising nothing
        assert select.select([program_pidfd], [], [], WAIT)[0] == [program_pidfd]
        assert (p.isalive(), p.exitstatus, p.signalstatus) == (False, None, None)
        with pytest.raises(error):
            p.wait()
    finally:
        os.close(program_pidfd)


@pytest.mark.parametrize("how, kill_launcher, status", ENDINGS)
def test_status_looked_at_only_once_program_and_launcher_have_ended(how, kill_launcher, status):
    # The launcher's own death is not taken for the program's end, nor the
    # program's status for a launcher that never passed it on.
    with kova.PtyProcess.spawn(ENDS_AS_TOLD) as p:
        read_until(p, b"ready")
        end_as_told(p._launched, p.write, how, kill_launcher)
        assert p.isalive() is False
        if status is None:
            assert (p.exitstatus, p.signalstatus) == (None, None)
            with pytest.raises(kova.LauncherKilledError, match="signal 9 while"):
                p.wait()
        else:
            assert (p.exitstatus, p.signalstatus) == status
            assert p.wait() == status[0]


@pytest.mark.parametrize("ending", ["program", "launcher"])
def test_status_taken_elsewhere_shows_in_wait_and_close_still_ends_the_program(ending):
    # A handler elsewhere that reaps any child takes the launcher's status:
    # after the program ended, or after the launcher alone was killed.
    fds = open_fds()
    p = kova.PtyProcess.spawn(["env", "--ignore-signal=HUP", "sh", "-c", "echo ready; exec sleep 60"])
    read_until(p, b"ready")
    program_pidfd = os.dup(p._launched.pidfd)
    try:
        if ending == "program":
            p.kill(signal.SIGTERM)
        else:
            os.kill(p._launched.launcher_pid, signal.SIGKILL)
        os.waitpid(p._launched.launcher_pid, 0)
        p.close()
        assert select.select([program_pidfd], [], [], WAIT)[0] == [program_pidfd]
        assert p.isalive() is False
        with pytest.raises(kova.StatusGoneError, match="collected it"):
            p.wait()
        p.close()
    finally:
        try:
            signal.pidfd_send_signal(program_pidfd, signal.SIGKILL)
        except ProcessLookupError:
            pass  # ended, as it should have
        os.close(program_pidfd)
    assert open_fds() == fds


# Runs in a fresh interpreter with pidfd_open answering ENOSYS for it and
# for the launcher it starts (a seccomp filter, inherited), as on kernels
# before 5.3: the handoff then carries the master alone.
WITHOUT_PIDFDS = r"""
import ctypes, errno, json, os, signal, sys
class F(ctypes.Structure):
    _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]
class P(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(F))]
program = (F * 4)(F(0x20, 0, 0, 0), F(0x15, 0, 1, 434),
                  F(0x06, 0, 0, 0x00050000 | errno.ENOSYS), F(0x06, 0, 0, 0x7FFF0000))
fprog = P(len(program), program)
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
assert libc.prctl(38, 1, None, 0, 0) == 0 and libc.prctl(22, 2, ctypes.addressof(fprog), 0, 0) == 0
import kova
seen = []
p = kova.PtyProcess.spawn(["sh", "-c", "exit 7"])
seen.append([p._launched.pidfd, p.wait()])
p = kova.PtyProcess.spawn(["sh", "-c", "echo ready; exec sleep 60"])
p.readline()
p.kill(signal.SIGTERM)
seen.append([p.wait(timeout=10), p.signalstatus])
p = kova.PtyProcess.spawn(["sleep", "60"])
p.close()
seen.append([p.signalstatus])
print(json.dumps(seen))
"""


def test_without_pidfds_in_the_launcher_either():
    out = subprocess.run([sys.executable, "-c", WITHOUT_PIDFDS], capture_output=True,
                         timeout=WAIT * 3, check=True)
    assert json.loads(out.stdout) == [[-1, 7], [None, signal.SIGTERM], [signal.SIGHUP]]
