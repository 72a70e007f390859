#!/usr/bin/env python3
"""Runs a program in a new terminal through kova, from Python's ctypes alone.

    caller_ctypes.py [--kova PATH] [--cwd DIR] [--] PROGRAM [ARG...]

Loads the C interface from the shared library libkova.so.0 (KOVA_LIBRARY
names another file), starts PROGRAM through the launcher (--kova, else
KOVA_LAUNCHER, else kova along PATH) in an 80x24 terminal, copies what it
writes to standard output until the terminal ends, and exits with the
program's exit status (128+N when signal N ended it). A failed launch prints
one line and exits 127 when the program was not found, 1 otherwise. The
same shapes serve any FFI: JNA, .NET's P/Invoke, LuaJIT's ffi.
"""
import ctypes
import errno
import os
import sys


class Options(ctypes.Structure):
    _fields_ = [
        ("argv", ctypes.POINTER(ctypes.c_char_p)),
        ("argc", ctypes.c_size_t),
        ("cwd", ctypes.c_char_p),
        ("env", ctypes.POINTER(ctypes.c_char_p)),
        ("env_count", ctypes.c_size_t),
        ("cols", ctypes.c_int),
        ("rows", ctypes.c_int),
        ("pass_fds", ctypes.POINTER(ctypes.c_int)),
        ("pass_fds_count", ctypes.c_size_t),
        ("launcher", ctypes.c_char_p),
        ("timeout_ms", ctypes.c_int),
        ("mode_names", ctypes.POINTER(ctypes.c_char_p)),
        ("mode_values", ctypes.POINTER(ctypes.c_int)),
        ("modes_count", ctypes.c_size_t),
        ("cancel_fd", ctypes.c_int),
    ]


class Error(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int),
        ("error_number", ctypes.c_int),
        ("exit_status", ctypes.c_int),
        ("signal", ctypes.c_int),
        ("label", ctypes.c_char * 64),
        ("message", ctypes.c_char * 1024),
    ]


class ExitStatus(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int), ("signal", ctypes.c_int)]


KOVA_ERROR_PROGRAM_NOT_FOUND = 5


def load(path):
    lib = ctypes.CDLL(path, use_errno=True)
    terminal = ctypes.c_void_p
    for name, result, args in [
        ("kova_options_init", None, [ctypes.POINTER(Options)]),
        ("kova_start", ctypes.c_int,
         [ctypes.POINTER(Options), ctypes.POINTER(terminal), ctypes.POINTER(Error)]),
        ("kova_terminal_master", ctypes.c_int, [terminal]),
        ("kova_terminal_wait", ctypes.c_int, [terminal, ctypes.c_int, ctypes.POINTER(ExitStatus)]),
        ("kova_terminal_free", None, [terminal]),
        ("kova_error_describe", ctypes.c_size_t,
         [ctypes.POINTER(Error), ctypes.c_char_p, ctypes.c_size_t]),
    ]:
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = args
    return lib


def usage():
    print("usage: caller_ctypes.py [--kova PATH] [--cwd DIR] [--] PROGRAM [ARG...]", file=sys.stderr)
    sys.exit(2)


def main():
    args = sys.argv[1:]
    launcher = os.environ.get("KOVA_LAUNCHER", "kova")
    cwd = None
    while args and args[0].startswith("--"):
        option = args.pop(0)
        if option == "--":
            break
        if option not in ("--kova", "--cwd") or not args:
            usage()
        value = args.pop(0)
        if option == "--kova":
            launcher = value
        else:
            cwd = value
    if not args:
        usage()

    kova = load(os.environ.get("KOVA_LIBRARY", "libkova.so.0"))
    program = [os.fsencode(arg) for arg in args]
    argv = (ctypes.c_char_p * len(program))(*program)
    options = Options()
    kova.kova_options_init(ctypes.byref(options))
    options.argv = argv
    options.argc = len(program)
    options.launcher = os.fsencode(launcher)
    options.cwd = os.fsencode(cwd) if cwd is not None else None

    terminal = ctypes.c_void_p()
    error = Error()
    if kova.kova_start(ctypes.byref(options), ctypes.byref(terminal), ctypes.byref(error)) != 0:
        text = ctypes.create_string_buffer(2048)
        kova.kova_error_describe(ctypes.byref(error), text, len(text))
        print("caller_ctypes.py: " + os.fsdecode(text.value), file=sys.stderr)
        return 127 if error.kind == KOVA_ERROR_PROGRAM_NOT_FOUND else 1

    # EIO on the master is the terminal's end.
    master = kova.kova_terminal_master(terminal)
    while True:
        try:
            data = os.read(master, 65536)
        except OSError as e:
            if e.errno != errno.EIO:
                print("caller_ctypes.py: reading the terminal: %s" % e, file=sys.stderr)
            break
        if not data:
            break
        sys.stdout.buffer.write(data)
        sys.stdout.flush()

    status = ExitStatus()
    ended = kova.kova_terminal_wait(terminal, 0, ctypes.byref(status))
    kova.kova_terminal_free(terminal)
    if ended != 1:
        print("caller_ctypes.py: the program's status is lost", file=sys.stderr)
        return 1
    return 128 + status.signal if status.signal else status.code


if __name__ == "__main__":
    sys.exit(main())
