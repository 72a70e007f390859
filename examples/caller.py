#!/usr/bin/env python3
"""Runs a program in a new terminal through kova and copies what it writes.

    caller.py [--kova PATH] [--cwd DIR] [--] PROGRAM [ARG...]

The launcher is --kova, else KOVA_LAUNCHER, else the package's own, else
kova along PATH. The
terminal is 80x24. The exit status is the program's (128+N when signal N
ended it); a failed launch prints one line and exits 127 when the program
was not found, 1 otherwise. Needs the kova package (python/) importable.
"""
import argparse
import sys

import kova


def main() -> int:
    parser = argparse.ArgumentParser(prog="caller.py", description=__doc__.splitlines()[0])
    parser.add_argument("--kova", help="the launcher")
    parser.add_argument("--cwd", help="the directory the program starts in")
    parser.add_argument("program", metavar="PROGRAM")
    parser.add_argument("args", nargs=argparse.REMAINDER, metavar="ARG")
    args = parser.parse_args()
    args.argv = [args.program] + args.args
    try:
        p = kova.PtyProcess.spawn(args.argv, cwd=args.cwd, dimensions=(24, 80), launcher=args.kova)
    except (OSError, ValueError, kova.KovaError) as e:
        print("caller.py: %s" % e, file=sys.stderr)
        return 127 if isinstance(e, kova.ProgramNotFoundError) else 1
    with p:
        while True:
            try:
                sys.stdout.buffer.write(p.read(65536))
            except EOFError:
                break
            sys.stdout.flush()
        p.wait()
    return p.exitstatus if p.signalstatus is None else 128 + p.signalstatus


if __name__ == "__main__":
    sys.exit(main())
