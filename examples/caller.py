#!/usr/bin/env python3
"""Starts a program in a new terminal through kova and prints what it writes.

A model caller outside C++, standard library only:

    caller.py [--kova PATH] [--cwd DIR] [--expect TEXT] -- PROGRAM [ARGS...]

It passes the launcher its end of a socket pair with pass_fds (the socket's
number in KOVA_SOCK_FD, since subprocess keeps descriptor numbers), writes
the request, reads the outcome line, receives the terminal's master side
with socket.recv_fds, reads the program's output until the terminal closes,
and exits with the program's exit status (it becomes a child subreaper, so
the program is its child once the launcher has ended).
"""
import argparse
import ctypes
import errno
import json
import os
import socket
import subprocess
import sys

PR_SET_CHILD_SUBREAPER = 36


def encode_request(argv, cwd=None, env=None, cols=80, rows=24):
    """The request as bytes. ensure_ascii=False keeps characters from U+0080
    up raw (the launcher's \\u escapes stop at 0x7F) while quotes,
    backslashes and control characters are escaped; surrogateescape turns
    arguments that were not UTF-8 back into their own bytes."""
    request = {"argv": argv, "cols": cols, "rows": rows}
    if cwd is not None:
        request["cwd"] = cwd
    if env:
        request["env"] = env
    text = json.dumps(request, ensure_ascii=False, separators=(",", ":"))
    return text.encode("utf-8", "surrogateescape")


def launch(kova, argv, cwd=None, timeout=10):
    """Returns (master descriptor, pid), or raises RuntimeError with the
    launcher's error line."""
    mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    with mine, theirs:
        env = dict(os.environ, KOVA_SOCK_FD=str(theirs.fileno()))
        launcher = subprocess.Popen(
            [kova], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, pass_fds=(theirs.fileno(),), env=env)
        theirs.close()
        # communicate() survives a launcher that stops reading early.
        out, err = launcher.communicate(encode_request(argv, cwd), timeout=timeout)
        if launcher.returncode != 0:
            line = json.loads(err) if err.startswith(b"{") else {"error": err.decode()}
            raise RuntimeError("kova exited %d: %s" % (launcher.returncode, line["error"]))
        pid = json.loads(out)["pid"]
        # The launcher has ended: its message is queued, or never comes.
        mine.setblocking(False)
        msg, fds, _flags, _addr = socket.recv_fds(mine, 16, 16)
        if msg != b"x" or len(fds) != 1:
            for fd in fds:
                os.close(fd)
            raise RuntimeError("bad handoff message %r with %d descriptors" % (msg, len(fds)))
        return fds[0], pid


def read_until_closed(master):
    """Reads the terminal until EIO, a pty master's end of file."""
    chunks = []
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError as e:
            if e.errno == errno.EIO:
                break
            raise
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kova", default="kova")
    parser.add_argument("--cwd")
    parser.add_argument("--expect", help="fail unless the output holds TEXT")
    parser.add_argument("argv", nargs="+")
    args = parser.parse_args()

    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    try:
        master, pid = launch(args.kova, args.argv, args.cwd)
    except RuntimeError as e:
        print("caller.py:", e, file=sys.stderr)
        return 127 if "execvp: No such file" in str(e) else 1
    output = read_until_closed(master)
    os.close(master)
    _, status = os.waitpid(pid, 0)
    sys.stdout.write(output.decode("utf-8", "replace"))
    print("[program %d ended with status %d]" % (pid, os.waitstatus_to_exitcode(status)))
    if args.expect is not None and args.expect not in output.decode("utf-8", "replace"):
        print("caller.py: output lacks %r" % args.expect, file=sys.stderr)
        return 1
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
