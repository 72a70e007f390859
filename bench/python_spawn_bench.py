#!/usr/bin/env python3
"""Times kova.PtyProcess.spawn against ptyprocess's PtyProcess.spawn.

    python_spawn_bench.py [--kova PATH] [-n N] [--sizes MB,MB,...] [--block B] [--program PATH]

Each library at each caller size is a process of its own that first
touches every page of a ballast of that many MB (so that a fork has to copy
page tables for all of it). A library has a process of its own because a
fork marks every page of its caller copy-on-write: the caller's next writes
fault, and in a shared process ptyprocess's forks would charge those faults
to the kova spawn that follows. The callers take turns, B spawns at a turn,
until each has made N: the two libraries in alternating order so that
neither gets the warmer caches, and the sizes interleaved so that a change
in the machine's load reaches all of them. A sample is the caller's time
from the call until spawn returns with a started program; reading the
terminal to its end, waiting and closing come after the clock stops, and a
program that does not end with status 0 ends the run. The table gives
medians and the ratio ptyprocess / kova.

Needs the kova package importable and Debian's python3-ptyprocess.
"""
import argparse
import json
import mmap
import os
import statistics
import subprocess
import sys
import time

PAGE = mmap.PAGESIZE
TARGETS = {"small": 2.5, 500: 21.0, 2048: 48.0}  # the speed-up wanted at each size
FLAT_TARGET = 1.2  # kova at the largest size against kova from the small caller


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def hold_ballast(mb):
    """Maps and touches mb MB; the caller keeps the returned object alive."""
    if mb <= 0:
        return None
    size = mb * 1024 * 1024
    ballast = mmap.mmap(-1, size, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    ballast[::PAGE] = b"\x01" * len(range(0, size, PAGE))
    return ballast


def one_spawn(cls, argv):
    """Seconds until spawn returned; then drains, waits and closes, untimed."""
    start = time.perf_counter()
    proc = cls.spawn(argv)
    elapsed = time.perf_counter() - start
    try:
        while True:
            proc.read(65536)
    except EOFError:
        pass
    status = proc.wait()
    proc.close()
    if status != 0:
        raise RuntimeError("%s: %s ended with %r" % (cls.__module__, argv[0], status))
    return elapsed


def worker(args):
    """Holds its ballast and runs blocks of spawns of its library when told:
    each line on standard input is a block size, answered by one JSON line
    of samples."""
    if args.library == "kova":
        import kova

        if args.kova:
            os.environ["KOVA_LAUNCHER"] = args.kova
        cls = kova.PtyProcess
    else:
        import ptyprocess

        cls = ptyprocess.PtyProcess
    ballast = hold_ballast(args.ballast_mb)
    argv = [args.program]
    for _ in range(args.warmup):  # imports, first-use costs, page faults
        one_spawn(cls, argv)
    print(json.dumps({"rss_mb": rss_mb()}), flush=True)
    for line in sys.stdin:
        print(json.dumps([one_spawn(cls, argv) for _ in range(int(line))]), flush=True)
    del ballast


class Caller:
    """A worker process of one library and ballast size."""

    def __init__(self, args, mb, library):
        command = [sys.executable, os.path.abspath(__file__), "--worker", "--ballast-mb", str(mb),
                   "--warmup", str(args.warmup), "--program", args.program, "--library", library]
        if args.kova:
            command += ["--kova", args.kova]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.rss_mb = self._answer()["rss_mb"]
        self.samples = []

    def _answer(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("a caller ended early, status %s" % self.process.wait())
        return json.loads(line)

    def run(self, count):
        self.process.stdin.write("%d\n" % count)
        self.process.stdin.flush()
        self.samples += self._answer()

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kova",
                        help="the launcher (default: KOVA_LAUNCHER, then the package's own search)")
    parser.add_argument("-n", type=int, default=200, help="spawns per library and caller size")
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--sizes", default="0,500,2048", help="ballast of each caller, in MB")
    parser.add_argument("--program", default="/bin/true")
    parser.add_argument("--block", type=int, default=10, help="spawns per turn of each caller")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--ballast-mb", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--library", choices=["kova", "ptyprocess"], help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args)

    sizes = [int(s) for s in args.sizes.split(",")]
    print("Caller-side time to a started %s, %d interleaved spawns per library and caller, "
          "python %s, %d cores, load average %.1f at the start"
          % (args.program, args.n, ".".join(map(str, sys.version_info[:3])), os.cpu_count(),
             os.getloadavg()[0]))
    print()
    print("| caller | RSS | kova median | ptyprocess median | ptyprocess / kova | target |")
    print("|---|---|---|---|---|---|")
    # The callers take turns in blocks, so that a change in the machine's
    # load reaches every size alike.
    libraries = ["kova", "ptyprocess"]
    callers = {(mb, name): Caller(args, mb, name) for mb in sizes for name in libraries}
    try:
        done = turn = 0
        while done < args.n:
            count = min(args.block, args.n - done)
            for mb in sizes:
                for name in libraries if turn % 2 == 0 else reversed(libraries):
                    callers[mb, name].run(count)
            done += count
            turn += 1
    finally:
        for caller in callers.values():
            caller.close()
    kova_medians = {}
    for mb in sizes:
        caller = callers[mb, "kova"]
        kova_ms = statistics.median(caller.samples) * 1000
        pty_ms = statistics.median(callers[mb, "ptyprocess"].samples) * 1000
        kova_medians[mb] = kova_ms
        label = "small" if mb == 0 else "%d MB" % mb
        target = TARGETS.get("small" if mb == 0 else mb)
        verdict = ""
        if target is not None:
            verdict = ">= %gx: %s" % (target, "met" if pty_ms / kova_ms >= target else "NOT met")
        print("| %s | %.0f MB | %.2f ms | %.2f ms | %.1fx | %s |"
              % (label, caller.rss_mb, kova_ms, pty_ms, pty_ms / kova_ms, verdict))
    if 0 in kova_medians and len(kova_medians) > 1:
        largest = max(kova_medians)
        flat = kova_medians[largest] / kova_medians[0]
        print()
        print("kova at %d MB / kova from the small caller: %.2fx (target <= %gx: %s)"
              % (largest, flat, FLAT_TARGET, "met" if flat <= FLAT_TARGET else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
