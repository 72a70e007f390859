"""Starting the launcher itself: ``posix_spawn`` from the C library, with
every descriptor not named for it closed in the new process.

Python's :func:`os.posix_spawn` can close only the descriptors it is told
of, and a list of them taken beforehand misses one that another thread
opens meanwhile. glibc's ``posix_spawn_file_actions_addclosefrom_np``
closes from a number up in the child itself, so nothing opened at any
moment reaches the launcher; it is called through ctypes. Where the C
library lacks it (glibc before 2.34, musl), :func:`os.posix_spawn` is used
with the descriptors listed just before the spawn.

The launcher starts with every signal at its default action and an empty
signal mask, whatever this process and thread have set.
"""

from __future__ import annotations

import ctypes
import os
import signal
from typing import List, Sequence, Tuple

__all__ = ["spawn", "environ", "ATOMIC_CLOSE"]

_libc = ctypes.CDLL(None, use_errno=True)
_closefrom = getattr(_libc, "posix_spawn_file_actions_addclosefrom_np", None)
#: Whether descriptors are closed in the child itself (see the module's text).
ATOMIC_CLOSE = _closefrom is not None

# Room for glibc's posix_spawn_file_actions_t (80 bytes on 64-bit), its
# posix_spawnattr_t (336) and sigset_t (128), with a margin.
_ACTIONS_SIZE = 256
_ATTR_SIZE = 1024
_SIGSET_SIZE = 256
# glibc's and musl's values of these posix_spawnattr flags.
_SETSIGDEF = 0x04
_SETSIGMASK = 0x08

_int_p = ctypes.c_void_p
for _name, _args in (
    ("posix_spawn", [ctypes.POINTER(ctypes.c_int), ctypes.c_char_p, _int_p, _int_p, _int_p, _int_p]),
    ("posix_spawn_file_actions_init", [_int_p]),
    ("posix_spawn_file_actions_destroy", [_int_p]),
    ("posix_spawn_file_actions_adddup2", [_int_p, ctypes.c_int, ctypes.c_int]),
    ("posix_spawn_file_actions_addclose", [_int_p, ctypes.c_int]),
):
    getattr(_libc, _name).argtypes = _args
    getattr(_libc, _name).restype = ctypes.c_int
if _closefrom is not None:
    _closefrom.argtypes = [_int_p, ctypes.c_int]
    _closefrom.restype = ctypes.c_int


def _make_attributes() -> ctypes.Array:
    """Default actions for every signal, an empty mask; made once and only
    read by each spawn."""
    attr = ctypes.create_string_buffer(_ATTR_SIZE)
    every = ctypes.create_string_buffer(_SIGSET_SIZE)
    none = ctypes.create_string_buffer(_SIGSET_SIZE)
    if (
        _libc.posix_spawnattr_init(attr)
        or _libc.sigfillset(every)
        or _libc.sigemptyset(none)
        or _libc.posix_spawnattr_setsigdefault(attr, every)
        or _libc.posix_spawnattr_setsigmask(attr, none)
        or _libc.posix_spawnattr_setflags(attr, ctypes.c_short(_SETSIGDEF | _SETSIGMASK))
    ):
        raise OSError(ctypes.get_errno(), "posix_spawnattr")
    return attr


_ATTR = _make_attributes() if _closefrom is not None else None
_ALL_SIGNALS = signal.valid_signals()
# The C library's `environ` itself: each index reads its current value.
_environ = ctypes.POINTER(ctypes.c_char_p).in_dll(_libc, "environ")


def environ() -> List[bytes]:
    """This process's environment as the C library holds it (what a fork
    and exec would pass on): os.environ's changes are in it, and so are
    those made with os.putenv or by C code."""
    entries = []
    while True:
        entry = _environ[len(entries)]
        if entry is None:
            return entries
        entries.append(entry)


def spawn(path: bytes, env: Sequence[bytes], placed: Sequence[Tuple[int, int]],
          keep: Sequence[int], pid_out: "ctypes.c_int") -> None:
    """Starts ``path`` with the environment ``env`` (``NAME=value``
    entries), the descriptors ``placed`` (source, target) put in place and
    every other descriptor closed but those of ``keep`` (which all the
    targets are). The launcher's pid lands in ``pid_out`` as the C library
    starts it, so that a caller interrupted right after still knows it.
    Raises OSError when it cannot be started."""
    top = max(keep)
    if _closefrom is None:
        _spawn_listed(path, env, placed, keep, pid_out)
        return
    actions = ctypes.create_string_buffer(_ACTIONS_SIZE)
    if _libc.posix_spawn_file_actions_init(actions):
        raise OSError(ctypes.get_errno(), "posix_spawn_file_actions_init")
    try:
        for source, target in placed:
            # dup2 onto its own number clears close-on-exec.
            if _libc.posix_spawn_file_actions_adddup2(actions, source, target):
                raise OSError(ctypes.get_errno(), "posix_spawn_file_actions_adddup2")
        # Below the highest kept number, each other number is closed
        # whether or not it is open now (a closed one is no error); from it
        # up, the C library closes everything in the child.
        kept = set(keep)
        for fd in range(3, top):
            if fd not in kept and _libc.posix_spawn_file_actions_addclose(actions, fd):
                raise OSError(ctypes.get_errno(), "posix_spawn_file_actions_addclose")
        if _closefrom(actions, top + 1):
            raise OSError(ctypes.get_errno(), "posix_spawn_file_actions_addclosefrom_np")
        argv = (ctypes.c_char_p * 2)(path, None)
        envp = (ctypes.c_char_p * (len(env) + 1))(*env)
        number = _libc.posix_spawn(ctypes.byref(pid_out), path, actions, _ATTR, argv, envp)
        if number:
            raise OSError(number, os.strerror(number))
    finally:
        _libc.posix_spawn_file_actions_destroy(actions)


def _spawn_listed(path: bytes, env: Sequence[bytes], placed: Sequence[Tuple[int, int]],
                  keep: Sequence[int], pid_out: "ctypes.c_int") -> None:
    kept = set(keep)
    sources = {source for source, _ in placed}
    stray: List[int] = []
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        if fd < 3 or fd in kept or fd in sources:
            continue
        try:
            if os.get_inheritable(fd):
                stray.append(fd)
        except OSError:
            pass  # the listing's own descriptor, or one closed meanwhile
    actions: List[tuple] = [(os.POSIX_SPAWN_DUP2, s, t) for s, t in placed]
    actions += [(os.POSIX_SPAWN_CLOSE, fd) for fd in stray]
    environ = dict(entry.split(b"=", 1) for entry in env)
    pid_out.value = os.posix_spawn(path, [path], environ, file_actions=actions,
                                   setsigmask=(), setsigdef=_ALL_SIGNALS)
