"""kova.aio: processes in a terminal driven by an asyncio event loop."""

import asyncio
import gc
import os
import signal
import threading
import weakref

import pytest

import kova
import kova.aio
from conftest import ENDINGS, ENDS_AS_TOLD, children, end_as_told, open_fds

TIMEOUT = 30


def run(coro):
    """Runs coro in a new event loop, bounded in time."""
    return asyncio.run(asyncio.wait_for(coro, TIMEOUT))


async def read_all(proc):
    chunks = []
    while chunk := await proc.read():
        chunks.append(chunk)
    return b"".join(chunks)


async def read_until(proc, marker):
    data = b""
    while marker not in data:
        chunk = await proc.read()
        assert chunk, "the terminal ended before %r: %r" % (marker, data)
        data += chunk
    return data


def test_write_resize_read_and_wait():
    async def main():
        proc = await kova.aio.spawn(
            ["/bin/sh", "-c", 'echo ready; read line; echo "got $line"; stty size; exit 3'],
            dimensions=(24, 80))
        assert proc.getwinsize() == (24, 80)
        await read_until(proc, b"ready")
        await proc.resize(30, 100)
        assert proc.getwinsize() == (30, 100)
        await proc.write(b"hello\n")
        output = await read_all(proc)
        assert await proc.wait() == 3
        assert (proc.returncode, proc.exitstatus, proc.signalstatus) == (3, 3, None)
        await proc.aclose()
        return output

    output = run(main())
    assert b"got hello\r\n30 100\r\n" in output


def test_write_larger_than_the_terminal_buffer():
    # The terminal takes a few KB of input at a time: write() must wait for
    # room, not fail or drop bytes.
    data = os.urandom(200_000).hex().encode()  # 400 KB

    async def main():
        script = 'stty -echo -icanon min 1; echo ready; head -c %d | wc -c' % len(data)
        proc = await kova.aio.spawn(["/bin/sh", "-c", script])
        await read_until(proc, b"ready")
        reading = asyncio.ensure_future(read_all(proc))
        await proc.write(data)
        output = await reading
        assert await proc.wait() == 0
        await proc.aclose()
        return output

    assert run(main()).split()[-1] == str(len(data)).encode()


def test_kill_then_wait():
    async def main():
        proc = await kova.aio.spawn(["/bin/sh", "-c", "echo ready; exec sleep 30"])
        await read_until(proc, b"ready")
        await proc.kill(signal.SIGTERM)
        assert await proc.wait() == -signal.SIGTERM
        assert (proc.exitstatus, proc.signalstatus) == (None, signal.SIGTERM)
        with pytest.raises(ProcessLookupError):
            await proc.kill()
        await proc.aclose()

    run(main())


@pytest.mark.parametrize("how, kill_launcher, status", ENDINGS)
def test_wait_watching_the_pidfd_tells_the_programs_end_from_its_launchers(how, kill_launcher, status):
    async def main():
        proc = await kova.aio.spawn(ENDS_AS_TOLD)
        await read_until(proc, b"ready")
        waiting = asyncio.ensure_future(proc.wait())
        await asyncio.sleep(0)  # the loop watches the program's pidfd now
        end_as_told(proc._launched, lambda data: os.write(proc.fileno(), data), how, kill_launcher)
        if status is None:
            with pytest.raises(kova.LauncherKilledError, match="signal 9 while"):
                await waiting
            with pytest.raises(kova.LauncherKilledError):
                await proc.aclose()
        else:
            await waiting
            assert (proc.exitstatus, proc.signalstatus) == status
            await proc.aclose()

    run(main())


def test_many_processes_at_once_without_a_thread_each():
    count = 40

    async def one(i):
        # Each program waits for a line, so that all of them run at once.
        proc = await kova.aio.spawn(
            ["/bin/sh", "-c", 'read line; echo "token-$1-$line"; exit $1', "sh", str(i)])
        return proc

    async def main():
        procs = await asyncio.gather(*(one(i) for i in range(count)))
        threads = threading.active_count()
        readers = [asyncio.ensure_future(read_all(p)) for p in procs]
        waiters = [asyncio.ensure_future(p.wait()) for p in procs]
        await asyncio.sleep(0.2)
        assert threading.active_count() == threads  # reading and waiting take no thread
        assert not any(w.done() for w in waiters)
        for i, proc in enumerate(procs):
            await proc.write(b"line%d\n" % i)
        outputs = await asyncio.gather(*readers)
        codes = await asyncio.gather(*waiters)
        for proc in procs:
            await proc.aclose()
        return outputs, codes

    outputs, codes = run(main())
    for i, (output, code) in enumerate(zip(outputs, codes)):
        assert code == i
        assert b"token-%d-line%d\r\n" % (i, i) in output
        assert output.count(b"token-") == 1, output


def test_errors_come_from_the_launch():
    async def main():
        with pytest.raises(FileNotFoundError) as caught:
            await kova.aio.spawn(["/nonexistent/program"])
        return caught.value

    error = run(main())
    assert error.filename == "/nonexistent/program"


@pytest.mark.parametrize("delay", [0, 0.0005, 0.002, 0.01])
def test_cancelled_spawn_leaves_nothing_behind(delay):
    # Cancelled before, during or just after the launch: the caller gets
    # CancelledError and no program, descriptor or zombie stays.
    before_fds = open_fds()
    before_children = children()

    async def main():
        task = asyncio.ensure_future(kova.aio.spawn(["/bin/sh", "-c", "exec sleep 30"]))
        await asyncio.sleep(delay)
        task.cancel()
        try:
            proc = await task
        except asyncio.CancelledError:
            return None
        await proc.aclose(grace=0)  # it was too late to cancel: the launch won
        return proc

    run(main())
    assert children() == before_children
    assert open_fds() == before_fds


def test_cancelled_read_and_wait_can_be_taken_up_again():
    async def main():
        proc = await kova.aio.spawn(["/bin/sh", "-c", "read line; echo \"got $line\"; exit 4"])
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(proc.read(), 0.2)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(proc.wait(), 0.1)
        # Two waiters; cancelling one leaves the other waiting.
        first = asyncio.ensure_future(proc.wait())
        second = asyncio.ensure_future(proc.wait())
        await asyncio.sleep(0.05)
        first.cancel()
        await proc.write(b"x\n")
        output = await read_all(proc)
        assert await second == 4
        assert await proc.wait() == 4
        await proc.aclose()
        return output

    assert b"got x" in run(main())


def test_close_ends_a_read_and_a_write_under_way():
    async def main():
        # The program reads nothing: a large write waits for room.
        proc = await kova.aio.spawn(
            ["/bin/sh", "-c", "stty -echo -icanon; echo ready; exec sleep 30"])
        await read_until(proc, b"ready")
        reading = asyncio.ensure_future(proc.read())
        writing = asyncio.ensure_future(proc.write(b"x" * 1_000_000))
        await asyncio.sleep(0.1)
        assert not reading.done() and not writing.done()
        proc.close()
        assert await asyncio.wait_for(reading, 5) == b""
        with pytest.raises(ValueError):
            await asyncio.wait_for(writing, 5)
        await proc.aclose()

    run(main())


def test_aclose_kills_a_program_that_ignores_the_hangup():
    before_fds = open_fds()

    async def main():
        async with await kova.aio.spawn(
                ["/bin/sh", "-c", "trap '' HUP; echo ready; exec sleep 30"]) as proc:
            await read_until(proc, b"ready")
        # __aexit__ gave it 1 s after the hangup, then SIGKILL.
        return proc

    proc = run(main())
    assert proc.returncode == -signal.SIGKILL
    assert open_fds() == before_fds
    assert proc.pid not in children()


def test_dropped_process_is_ended_with_a_warning():
    before_fds = open_fds()

    async def main():
        proc = await kova.aio.spawn(["/bin/sh", "-c", "trap '' HUP; exec sleep 30"])
        return proc.pid, weakref.ref(proc)

    with pytest.warns(ResourceWarning, match=r"unclosed <kova.aio.Process pid=\d+ running>"):
        pid, ref = run(main())
        gc.collect()
    assert ref() is None
    assert pid not in children()
    assert open_fds() == before_fds
