"""kova.pexpect.spawn: pexpect sessions on a terminal started through kova."""

import importlib
import os
import signal
import sys

import pytest

import kova
import kova.pexpect as pexpect

TIMEOUT = 10
ENV = {"PATH": "/usr/bin:/bin", "PS1": "kova$ ", "LC_ALL": "C.UTF-8"}


def ignored_signals(child):
    """The signals that the program, which printed its SigIgn line, ignores."""
    child.expect(r"SigIgn:\s+([0-9a-f]+)")
    mask = int(child.match.group(1), 16)
    return {sig for sig in range(1, 32) if mask & (1 << (sig - 1))}


@pytest.mark.parametrize("encoding", [None, "utf-8"])
def test_interactive_session(encoding, tmp_path):
    def text(s):
        return s if encoding else s.encode()

    child = pexpect.spawn("sh", ["-i"], env=ENV, cwd=str(tmp_path), encoding=encoding,
                          dimensions=(30, 100), timeout=TIMEOUT)
    assert isinstance(child.ptyproc, kova.PtyProcess)
    child.expect_exact(text("kova$ "))
    child.sendline("stty size; pwd")
    child.expect_exact(text("30 100\r\n%s\r\n" % tmp_path))
    child.expect_exact(text("kova$ "))
    child.setwinsize(40, 120)
    assert child.getwinsize() == (40, 120)
    child.sendline("stty size; echo 'grüße' | tr 'a-z' 'A-Z'")
    child.expect_exact(text("40 120\r\n"))
    child.expect_exact(text("GRüßE\r\n"))
    child.expect_exact(text("kova$ "))
    child.sendline("exit 5")
    child.expect(pexpect.EOF)
    child.close()
    assert (child.exitstatus, child.signalstatus) == (5, None)
    assert not child.isalive()


def test_signal_status_and_terminate():
    child = pexpect.spawn("sh", ["-c", "echo ready; exec sleep 30"], timeout=TIMEOUT)
    child.expect_exact(b"ready")
    assert child.isalive()
    assert child.terminate(force=True)
    child.close()
    assert child.exitstatus is None
    assert child.signalstatus == signal.SIGHUP


@pytest.mark.parametrize("ignore_sighup", [False, True])
def test_ignore_sighup(ignore_sighup):
    child = pexpect.spawn("sh", ["-c", "grep SigIgn /proc/self/status; echo ready; exec sleep 30"],
                          ignore_sighup=ignore_sighup, timeout=TIMEOUT)
    assert ignored_signals(child) == ({signal.SIGHUP} if ignore_sighup else set())
    child.expect_exact(b"ready")
    # close() hangs up, then sends SIGHUP, SIGCONT, SIGINT: the first that is
    # not ignored ends the program.
    child.close(force=True)
    assert child.signalstatus == (signal.SIGINT if ignore_sighup else signal.SIGHUP)


def test_preexec_fn_is_refused_before_anything_starts():
    with pytest.raises(ValueError) as caught:
        pexpect.spawn("true", preexec_fn=lambda: None)
    assert str(caught.value).startswith("preexec_fn is not supported: ")
    with pytest.raises(ValueError):
        pexpect.spawn("true", preexec_fn=lambda: None, ignore_sighup=True)


def test_replwrap_bash_sees_echo_off_from_its_start(monkeypatch):
    # bash reads its modes as it starts: with echo on then, every command
    # would come back echoed in its output. (TERM=dumb: no bracketed paste
    # around each command's output, as with pexpect's own.)
    monkeypatch.setenv("TERM", "dumb")
    bash = pexpect.replwrap.bash()
    assert isinstance(bash.child.ptyproc, kova.PtyProcess)
    assert bash.run_command("echo $((6 * 7))", timeout=TIMEOUT) == "42\r\n"
    # The prompt in env's output must not be taken for the prompt.
    bash.run_command("export PS1", timeout=TIMEOUT)
    assert "PS1=" in bash.run_command("env", timeout=TIMEOUT)
    assert bash.run_command("echo $HOME", timeout=TIMEOUT).startswith("/")
    # A command that takes a while, with output along the way.
    assert bash.run_command("for i in 1 2; do echo $i; sleep 0.2; done",
                            timeout=TIMEOUT).split() == ["1", "2"]
    bash.child.close()


def test_replwrap_python(monkeypatch):
    repl = pexpect.replwrap.python(sys.executable)
    assert isinstance(repl.child.ptyproc, kova.PtyProcess)
    assert repl.run_command("6 * 7", timeout=TIMEOUT) == "42\r\n"
    # After an incomplete command replwrap interrupts the REPL and gives it a
    # fixed second to prompt again, which a loaded machine can take longer.
    expect_prompt = repl._expect_prompt
    monkeypatch.setattr(repl, "_expect_prompt",
                        lambda timeout=-1, async_=False: expect_prompt(TIMEOUT, async_))
    with pytest.raises(ValueError, match="Continuation prompt found"):
        repl.run_command("for a in range(3):", timeout=TIMEOUT)
    # The interrupt reached it: it takes commands again.
    assert repl.run_command("6 * 7", timeout=TIMEOUT) == "42\r\n"
    repl.child.close()


def test_run_and_runu_start_through_kova(monkeypatch):
    started = []
    real = kova.PtyProcess.spawn.__func__
    monkeypatch.setattr(kova.PtyProcess, "spawn",
                        classmethod(lambda cls, *a, **k: started.append(a[0]) or real(cls, *a, **k)))
    assert pexpect.run("sh -c 'echo hi; exit 3'", withexitstatus=True, timeout=TIMEOUT) == (b"hi\r\n", 3)
    assert pexpect.runu("echo grüße", timeout=TIMEOUT) == "grüße\r\n"
    assert [os.fsencode(argv[0]) for argv in started] == [b"/usr/bin/sh", b"/usr/bin/echo"]
    # pexpect's own are left as they were.
    import pexpect as real_pexpect
    assert real_pexpect.run is not pexpect.run and real_pexpect.spawn is not pexpect.spawn


def test_import_without_pexpect(monkeypatch):
    monkeypatch.setitem(sys.modules, "pexpect", None)  # makes `import pexpect` fail
    monkeypatch.delitem(sys.modules, "kova.pexpect")
    with pytest.raises(ImportError) as caught:
        importlib.import_module("kova.pexpect")
    assert str(caught.value) == "kova.pexpect needs the pexpect package (Debian: python3-pexpect)"


def test_status_taken_elsewhere_is_a_pexpect_error():
    child = pexpect.spawn("sh", ["-c", "echo ready; exec sleep 30"], timeout=TIMEOUT)
    child.expect_exact(b"ready")
    child.kill(signal.SIGKILL)
    # Someone else collects the launcher's status, the program's.
    os.waitpid(child.ptyproc._launched.launcher_pid, 0)
    with pytest.raises(pexpect.ExceptionPexpect, match="collected it"):
        child.wait()
