#!/usr/bin/env python3
"""Times kova.PtyProcess.spawn against ptyprocess's PtyProcess.spawn.

    python_spawn_bench.py [--kova PATH] [-n N] [--sizes MB,MB,...] [--program PATH]

Each caller size runs in a process of its own that first touches every page
of a ballast of that many MB (so that a fork has to copy page tables for all
of it), then starts the program N times with each library, interleaved and in
alternating order so that neither library gets the warmer caches. A sample is
the caller's time from the call until spawn returns with a started program;
reading the terminal to its end, waiting and closing come after the clock
stops. The table gives medians and the ratio ptyprocess / kova.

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
TARGETS = {"small": 2.0, 500: 10.0, 2048: 25.0}  # the speed-up wanted at each size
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
    import kova
    import ptyprocess

    if args.kova:
        os.environ["KOVA_LAUNCHER"] = args.kova
    ballast = hold_ballast(args.ballast_mb)
    argv = [args.program]
    libraries = {"kova": kova.PtyProcess, "ptyprocess": ptyprocess.PtyProcess}
    for cls in libraries.values():  # imports, first-use costs, page faults
        for _ in range(args.warmup):
            one_spawn(cls, argv)
    samples = {name: [] for name in libraries}
    names = list(libraries)
    for i in range(args.n):
        for name in names if i % 2 == 0 else reversed(names):
            samples[name].append(one_spawn(libraries[name], argv))
    json.dump({"rss_mb": rss_mb(), "samples": samples}, sys.stdout)
    del ballast


def run_caller(args, mb):
    command = [sys.executable, os.path.abspath(__file__), "--worker", "--ballast-mb", str(mb),
               "-n", str(args.n), "--warmup", str(args.warmup), "--program", args.program]
    if args.kova:
        command += ["--kova", args.kova]
    done = subprocess.run(command, stdout=subprocess.PIPE, check=True, timeout=args.timeout)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kova", help="the launcher (default: KOVA_LAUNCHER, then the package's own search)")
    parser.add_argument("-n", type=int, default=200, help="spawns per library and caller size")
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--sizes", default="0,500,2048", help="ballast of each caller, in MB")
    parser.add_argument("--program", default="/bin/true")
    parser.add_argument("--timeout", type=float, default=600, help="seconds for each caller")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--ballast-mb", type=int, default=0, help=argparse.SUPPRESS)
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
    kova_medians = {}
    for mb in sizes:
        result = run_caller(args, mb)
        kova_ms = statistics.median(result["samples"]["kova"]) * 1000
        pty_ms = statistics.median(result["samples"]["ptyprocess"]) * 1000
        kova_medians[mb] = kova_ms
        label = "small" if mb == 0 else "%d MB" % mb
        target = TARGETS.get("small" if mb == 0 else mb)
        verdict = ""
        if target is not None:
            verdict = ">= %gx: %s" % (target, "met" if pty_ms / kova_ms >= target else "NOT met")
        print("| %s | %.0f MB | %.2f ms | %.2f ms | %.1fx | %s |"
              % (label, result["rss_mb"], kova_ms, pty_ms, pty_ms / kova_ms, verdict))
    if 0 in kova_medians and len(kova_medians) > 1:
        largest = max(kova_medians)
        flat = kova_medians[largest] / kova_medians[0]
        print()
        print("kova at %d MB / kova from the small caller: %.2fx (target <= %gx: %s)"
              % (largest, flat, FLAT_TARGET, "met" if flat <= FLAT_TARGET else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
