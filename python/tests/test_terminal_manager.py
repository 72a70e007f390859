"""terminado's TermManager on kova, as Jupyter Server runs it: its shutdown
finishes and leaves no program running, whatever became of the launchers."""

import asyncio
import os
import select
import signal

import pytest

import kova
from conftest import WAIT

management = pytest.importorskip("terminado.management")

SHELLS = [
    ["sh"],
    ["sh", "-c", "echo ready; exec sleep 60"],
    # An interactive shell that ignores the hangup: only SIGKILL ends it.
    ["env", "--ignore-signal=HUP", "sh", "-i"],
]


def test_shutdown_finishes_when_the_launchers_were_killed(monkeypatch):
    monkeypatch.setattr(management, "PtyProcessUnicode", kova.PtyProcessUnicode)

    async def main():
        manager = management.NamedTermManager(shell_command=["sh"])
        terminals = [manager.new_named_terminal(shell_command=argv)[1] for argv in SHELLS]
        programs = []
        for term in terminals:
            launched = term.ptyproc._launched
            programs.append(os.dup(launched.pidfd))
            # A stop of the service: the launchers go, their programs stay.
            os.kill(launched.launcher_pid, signal.SIGTERM)
            os.kill(launched.launcher_pid, signal.SIGKILL)
        await asyncio.sleep(0.1)
        assert all(term.ptyproc.isalive() for term in terminals)
        await asyncio.wait_for(manager.shutdown(), WAIT * 3)
        return programs

    programs = asyncio.run(main())
    try:
        for fd in programs:
            assert select.select([fd], [], [], WAIT)[0] == [fd], "a program is left running"
    finally:
        for fd in programs:
            try:
                signal.pidfd_send_signal(fd, signal.SIGKILL)
            except ProcessLookupError:
                pass
            os.close(fd)
