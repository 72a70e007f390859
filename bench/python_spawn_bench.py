#!/usr/bin/env python3
"""Times kova.PtyProcess.spawn against ptyprocess's PtyProcess.spawn.

    python_spawn_bench.py [--kova PATH] [-n N] [--rounds R] [--sizes MB,MB,...]
                          [--first F] [--warmup W]

Three measures, each from the call: the spawn itself (until spawn returns
with /bin/true started), the first output byte of ``printf x`` (until a read
returns it) and the exit of /bin/true (until wait() returns its status).
Reading the terminal to its end and closing come after the clock stops; a
program that does not end with status 0 ends the run.

kova is timed on two paths: with its spare launcher ready (the steady state
of a process that has launched before: a spare is started after each launch
and the benchmark lets it be ready before the next call, untimed) and cold
(spare=False: a launcher started for the call). The first launch of a
process, cold as well, is timed apart in fresh processes, one per sample.

Each library and path at each caller size is a process of its own that
first touches every page of a ballast of that many MB (so that a fork has to
copy page tables for all of it): a fork marks every page of its caller
copy-on-write, and in a shared process ptyprocess's forks would charge the
faults that follow to whatever runs next. The callers take turns, N samples
of each measure at a turn, in alternating order, for R rounds, so that a
change in the machine's load reaches all of them alike. Timers on three
steps of kova's spawn (the wait for the launcher's line, the taking of the
spare, the wake-up of the worker that starts the next) say where its time
goes; they add a microsecond or two to it. Each figure is the
median of the round medians, with their range; the ratio is ptyprocess /
kova. From large callers only the spawn is timed.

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
# The speed-up wanted over ptyprocess, by measure, on the spare path from a
# small caller.
TARGETS = {"spawn": 3.8, "first byte": 2.6, "exit": 2.6}
MEASURES = ("spawn", "first byte", "exit")
PATHS = ("spare", "cold")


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


def finish(proc, cls):
    try:
        while True:
            proc.read(65536)
    except EOFError:
        pass
    status = proc.wait()
    proc.close()
    if status != 0:
        raise RuntimeError("%s: ended with %r" % (cls.__module__, status))


def sample(cls, measure, ready):
    """Seconds from the call to the measure's end, and the CPU time the
    calling thread spent in the spawn call."""
    ready()
    argv = ["printf", "x"] if measure == "first byte" else ["/bin/true"]
    start = time.perf_counter()
    cpu = time.thread_time()
    proc = cls.spawn(argv)
    spawned = time.perf_counter()
    cpu = time.thread_time() - cpu
    if measure == "first byte":
        proc.read(1)
    elif measure == "exit":
        proc.wait()
    end = time.perf_counter() if measure != "spawn" else spawned
    finish(proc, cls)
    return end - start, cpu


# Seconds in some steps of each timed kova spawn, by step.
steps = {}


def timed(owner, name, step):
    """Has ``owner.name`` add its time to ``steps[step]``."""
    real = getattr(owner, name)

    def run(*args, **kwargs):
        start = time.perf_counter()
        try:
            return real(*args, **kwargs)
        finally:
            steps.setdefault(step, []).append(time.perf_counter() - start)

    setattr(owner, name, run)


def worker(args):
    """Holds its ballast and runs turns of samples when told: each line on
    standard input is a count, answered by one JSON line of samples by
    measure (and the calling thread's CPU time per spawn)."""
    ready = lambda: None  # noqa: E731
    if args.library == "ptyprocess":
        import ptyprocess

        cls = ptyprocess.PtyProcess
    else:
        import kova
        from kova import _launcher, _spare

        if args.kova:
            os.environ["KOVA_LAUNCHER"] = args.kova
        spare = args.library == "kova-spare"

        class cls(kova.PtyProcess):  # noqa: N801
            __module__ = "kova"

            @classmethod
            def spawn(cls, argv, **kwargs):
                return kova.PtyProcess.spawn(argv, spare=spare, **kwargs)

        timed(_launcher, "_await_outcome", "wait")  # for the launcher's line
        if spare:
            ready = _spare.settle  # the spare of the last launch, untimed
            timed(_spare, "take", "take")  # the checks before a spare is used
            # What the call pays for the next spare: waking the worker.
            timed(_spare, "refill", "refill")
    measures = MEASURES if args.ballast_mb == 0 else ("spawn",)
    ballast = hold_ballast(args.ballast_mb)
    for measure in measures * args.warmup:  # imports, first-use costs, page faults
        sample(cls, measure, ready)
    print(json.dumps({"rss_mb": rss_mb()}), flush=True)
    for line in sys.stdin:
        got = {measure: [] for measure in measures}
        got["cpu"] = []
        for _ in range(int(line)):
            for measure in measures:
                steps.clear()
                elapsed, cpu = sample(cls, measure, ready)
                got[measure].append(elapsed)
                if measure == "spawn":
                    got["cpu"].append(cpu)
                    for step, seconds in steps.items():
                        got.setdefault(step, []).append(sum(seconds))
        print(json.dumps(got), flush=True)
    del ballast


FIRST = r"""
import sys, time
if sys.argv[1] == "ptyprocess":
    from ptyprocess import PtyProcess
else:
    from kova import PtyProcess
start = time.perf_counter()
p = PtyProcess.spawn(["/bin/true"])
elapsed = time.perf_counter() - start
p.wait()
p.close()
print(elapsed)
"""


def first_launch(library, kova_path):
    """Seconds of the first spawn of a fresh process (imports done)."""
    env = dict(os.environ)
    if kova_path:
        env["KOVA_LAUNCHER"] = kova_path
    out = subprocess.run([sys.executable, "-c", FIRST, library], env=env, capture_output=True,
                         text=True, check=True)
    return float(out.stdout)


class Caller:
    """A worker process of one library (and path) and ballast size."""

    def __init__(self, args, mb, library):
        command = [sys.executable, os.path.abspath(__file__), "--worker", "--ballast-mb", str(mb),
                   "--warmup", str(args.warmup), "--library", library]
        if args.kova:
            command += ["--kova", args.kova]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        self.rss_mb = self._answer()["rss_mb"]
        self.rounds = []  # per round: {measure: [seconds]}

    def _answer(self):
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError("a caller ended early, status %s" % self.process.wait())
        return json.loads(line)

    def run(self, count):
        self.process.stdin.write("%d\n" % count)
        self.process.stdin.flush()
        self.rounds.append(self._answer())

    def figure(self, measure):
        """The median of the round medians, and their range, in ms."""
        medians = [statistics.median(got[measure]) * 1000 for got in self.rounds]
        return statistics.median(medians), min(medians), max(medians)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def cell(figure):
    median, low, high = figure
    return "%.3f ms (%.3f-%.3f)" % (median, low, high)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kova",
                        help="the launcher (default: KOVA_LAUNCHER, then the package's own search)")
    parser.add_argument("-n", type=int, default=20, help="samples of each measure per turn")
    parser.add_argument("--rounds", type=int, default=10, help="turns of each caller")
    parser.add_argument("--warmup", type=int, default=5)
    parser.add_argument("--sizes", default="0,500,2048", help="ballast of each caller, in MB")
    parser.add_argument("--first", type=int, default=20,
                        help="fresh processes timed for the first launch, per library")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--ballast-mb", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--library", choices=["kova-spare", "kova-cold", "ptyprocess"],
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args)

    sizes = [int(s) for s in args.sizes.split(",")]
    print("kova against ptyprocess: %d rounds of %d samples of each measure per caller, "
          "interleaved; python %s, %d cores, load average %.1f at the start"
          % (args.rounds, args.n, ".".join(map(str, sys.version_info[:3])), os.cpu_count(),
             os.getloadavg()[0]))
    libraries = ["kova-spare", "kova-cold", "ptyprocess"]
    callers = {(mb, name): Caller(args, mb, name) for mb in sizes for name in libraries}
    firsts = {"kova": [], "ptyprocess": []}
    try:
        for turn in range(args.rounds):
            for mb in sizes:
                order = libraries if turn % 2 == 0 else libraries[::-1]
                for name in order:
                    callers[mb, name].run(args.n)
        for i in range(args.first):
            for library in (("kova", "ptyprocess") if i % 2 == 0 else ("ptyprocess", "kova")):
                firsts[library].append(first_launch(library, args.kova) * 1000)
    finally:
        for caller in callers.values():
            caller.close()
    print("load average %.1f at the end" % os.getloadavg()[0])
    print()
    print("| caller | RSS | kova path | measure | kova median (range of rounds) "
          "| ptyprocess median (range) | ptyprocess / kova | target |")
    print("|---|---|---|---|---|---|---|---|")
    for mb in sizes:
        label = "small" if mb == 0 else "%d MB" % mb
        peer = callers[mb, "ptyprocess"]
        for path in PATHS:
            caller = callers[mb, "kova-" + path]
            for measure in (MEASURES if mb == 0 else ("spawn",)):
                mine, theirs = caller.figure(measure), peer.figure(measure)
                ratio = theirs[0] / mine[0]
                target = TARGETS.get(measure) if (mb == 0 and path == "spare") else None
                verdict = "" if target is None else ">= %gx: %s" % (
                    target, "met" if ratio >= target else "NOT met, by %.0f%%"
                    % ((target / ratio - 1) * 100))
                print("| %s | %.0f MB | %s | %s | %s | %s | %.2fx | %s |"
                      % (label, caller.rss_mb, path, measure, cell(mine), cell(theirs), ratio,
                         verdict))
    if args.first:
        mine = statistics.median(firsts["kova"])
        theirs = statistics.median(firsts["ptyprocess"])
        print("| small | - | first of a process (cold) | spawn | %.3f ms (%.3f-%.3f) "
              "| %.3f ms (%.3f-%.3f) | %.2fx | |"
              % (mine, min(firsts["kova"]), max(firsts["kova"]), theirs,
                 min(firsts["ptyprocess"]), max(firsts["ptyprocess"]), theirs / mine))
    print()
    for path in PATHS:
        rounds = callers[sizes[0], "kova-" + path].rounds
        each = {key: statistics.median([statistics.median(got[key]) * 1e6 for got in rounds])
                for key in ("spawn", "cpu", "wait", "take", "refill") if key in rounds[0]}
        print("kova %s spawn, medians: %.0f us in all; %.0f us waiting for the launcher's line"
              % (path, each["spawn"], each["wait"]), end="")
        if path == "spare":
            print("; %.0f us taking the spare (its checks); %.1f us waking the worker that "
                  "starts the next one" % (each["take"], each["refill"]), end="")
        print("; the calling thread's CPU time %.0f us" % each["cpu"])
    if 0 in sizes and len(sizes) > 1:
        largest = max(sizes)
        for path in PATHS:
            flat = (callers[largest, "kova-" + path].figure("spawn")[0]
                    / callers[0, "kova-" + path].figure("spawn")[0])
            print("kova %s spawn at %d MB / from the small caller: %.2fx" % (path, largest, flat))
    return 0


if __name__ == "__main__":
    sys.exit(main())
