"""The request as the launcher reads it, and the environment a launch gives
its program.

A request is checked and encoded before anything starts. A launcher
started for this launch (a cold launch) gets the environment as its own,
which the program inherits, so that it may be of any size; a launcher
started ahead of time (a spare) gets it in the request, with the
directory, wherever the request can carry them.
"""

from __future__ import annotations

import json
import os
from typing import Dict, List, Mapping, Optional, Sequence, Union

from . import _spawn

__all__ = ["Request", "encode_request", "environment", "StrOrBytes"]

StrOrBytes = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

# The launcher's limits: a request beyond them is refused here, before
# anything starts.
MAX_ARGS = 64
MAX_ENV = 256
MAX_TERMINAL_SIZE = 65535
MAX_REQUEST_BYTES = 65535
# What json.dumps(ensure_ascii=False, separators=(",", ":")) makes, without
# building an encoder at each call.
_ENCODER = json.JSONEncoder(ensure_ascii=False, separators=(",", ":"))
# The launcher takes its socket's number from this variable and keeps it
# from the program.
_SOCK_FD = b"KOVA_SOCK_FD"


def _text(value: StrOrBytes, what: str, index: Optional[int] = None) -> str:
    """A str that encodes back to the same bytes with surrogateescape:
    bytes that are not UTF-8 travel as lone surrogates. ``what`` (with
    ``index``, as ``what[index]``) names the value in errors."""
    given = value
    try:
        value = os.fspath(value)
    except TypeError:
        pass  # named below
    if isinstance(value, bytes):
        text = value.decode("utf-8", "surrogateescape")
    elif isinstance(value, str):
        text = value
        if not text.isascii():
            try:
                text.encode("utf-8", "surrogateescape")
            except UnicodeEncodeError as e:
                raise ValueError(
                    "%s cannot be encoded as UTF-8: %s" % (_name(what, index), e.reason)
                ) from None
    else:
        raise TypeError(
            "%s must be str, bytes or os.PathLike, not %s"
            % (_name(what, index), type(given).__name__)
        )
    if "\0" in text:
        raise ValueError("%s holds a NUL byte" % _name(what, index))
    return text


def _name(what: str, index: Optional[int]) -> str:
    return what if index is None else "%s[%d]" % (what, index)


class Request:
    """A checked request: ``cold()`` is what a launcher started for it
    reads (ValueError when it is too large), ``for_spare()`` what a spare
    reads, naming the environment and the directory too. Each is made
    before anything starts."""

    __slots__ = ("_members", "_cwd")

    def __init__(
        self,
        argv: Sequence[StrOrBytes],
        cwd: Optional[StrOrBytes] = None,
        cols: int = 80,
        rows: int = 24,
        modes: Optional[Mapping[str, Union[bool, int]]] = None,
    ):
        if isinstance(argv, (str, bytes)):
            raise TypeError("argv must be a sequence of strings, not a single string")
        args = [_text(arg, "argv", i) for i, arg in enumerate(argv)]
        if not args:
            raise ValueError("argv is empty: a program is required")
        if len(args) > MAX_ARGS:
            raise ValueError("argv has %d strings, at most %d are allowed" % (len(args), MAX_ARGS))
        self._cwd = None if cwd is None else _text(cwd, "cwd")
        for what, number in (("cols", cols), ("rows", rows)):
            if not isinstance(number, int) or isinstance(number, bool):
                raise TypeError("%s must be an int, not %s" % (what, type(number).__name__))
            if not 1 <= number <= MAX_TERMINAL_SIZE:
                raise ValueError("%s %d is out of 1..%d" % (what, number, MAX_TERMINAL_SIZE))
        members: Dict[str, object] = {"argv": args, "cols": cols, "rows": rows, "wait": True}
        if modes:
            # The launcher ends a name at its first NUL: "echo\0x" would set echo.
            for name in modes:
                if isinstance(name, str) and "\0" in name:
                    raise ValueError("mode name %r holds a NUL byte" % name)
            members["modes"] = dict(modes)
        self._members = members

    def cold(self) -> bytes:
        members = self._members
        if self._cwd is not None:
            members = {"argv": members["argv"], "cwd": self._cwd, **members}
        return _encode(members, True)

    def for_spare(self, env: List[bytes]) -> Optional[bytes]:
        """The request naming ``env`` (``NAME=value`` entries) and the
        directory (this process's current one when none was given), as a
        spare started earlier, elsewhere, needs them; None where the
        request cannot carry them."""
        variables = _env_member(tuple(env))
        if variables is None:
            return None
        try:
            here = os.getcwdb()
        except OSError:
            return None  # a directory that has gone: only a cold launch starts there
        cwd = here if self._cwd is None else os.path.join(here, os.fsencode(self._cwd))
        members = {"argv": self._members["argv"],
                   "cwd": cwd.decode("utf-8", "surrogateescape"), "env": _ENV_MARK,
                   **self._members}
        # The environment, encoded once for as long as it stays the same, in
        # place of its mark: the first '"env":0' of the text, since no string
        # can hold that (its quote would end it) and env comes before modes.
        head, _, tail = _encode(members, False, False).partition(b'"env":0')
        data = head + b'"env":' + variables + tail
        return data if len(data) <= MAX_REQUEST_BYTES else None


# Stands for the environment in the members until its encoding is put in.
_ENV_MARK = 0
_last_env: List[object] = [None, None]  # the last environment, and its encoding


def _env_member(env: tuple) -> Optional[bytes]:
    """The request's ``env`` object for ``env``, or None where the request
    cannot carry it (too many entries, or a name twice: the launcher would
    keep the last of them, where its own environment keeps them all)."""
    last, encoded = _last_env
    if env == last:
        return encoded  # type: ignore[return-value]
    encoded = None
    if len(env) <= MAX_ENV:
        variables: Dict[str, str] = {}
        for entry in env:
            name, _, value = entry.partition(b"=")
            variables[name.decode("utf-8", "surrogateescape")] = value.decode(
                "utf-8", "surrogateescape")
        if len(variables) == len(env):
            encoded = _ENCODER.encode(variables).encode("utf-8", "surrogateescape")
    _last_env[:] = [env, encoded]
    return encoded


def _encode(members: Dict[str, object], check: bool, limit: bool = True) -> Optional[bytes]:
    data = _ENCODER.encode(members).encode("utf-8", "surrogateescape")
    if not limit or len(data) <= MAX_REQUEST_BYTES:
        return data
    if check:
        raise ValueError(
            "request is %d bytes encoded, at most %d are allowed" % (len(data), MAX_REQUEST_BYTES)
        )
    return None


def encode_request(
    argv: Sequence[StrOrBytes],
    cwd: Optional[StrOrBytes] = None,
    cols: int = 80,
    rows: int = 24,
    modes: Optional[Mapping[str, Union[bool, int]]] = None,
) -> bytes:
    """The request as a launcher started for it reads it, or ValueError
    for one that it cannot carry. Characters from U+0080 up go as raw
    UTF-8 (the launcher's ``\\u`` escapes stop at U+007F); bytes that are
    not UTF-8 go back as themselves. The environment is not in it: the
    program inherits the launcher's."""
    return Request(argv, cwd, cols, rows, modes).cold()


def environment(env: Optional[Mapping[StrOrBytes, StrOrBytes]]) -> List[bytes]:
    """The program's environment as ``NAME=value`` entries, without
    ``KOVA_SOCK_FD``; ``env`` None stands for this process's environment
    as the C library holds it (what a fork would pass on)."""
    if env is None:
        # Entries without a name left out, as os.environ leaves them.
        return [e for e in _spawn.environ()
                if e.find(b"=") > 0 and not e.startswith(b"KOVA_SOCK_FD=")]
    items = getattr(env, "items", None)
    if items is None:
        raise TypeError("env must be a mapping, not %s" % type(env).__name__)
    entries: List[bytes] = []
    for name, value in items():
        key = os.fsencode(_text(name, "env name"))
        if not key:
            raise ValueError("env name is empty")
        if b"=" in key:
            raise ValueError("env name holds '=': %s" % os.fsdecode(key))
        text = os.fsencode(_text(value, "env value of %s" % os.fsdecode(key)))
        if key != _SOCK_FD:
            entries.append(key + b"=" + text)
    return entries
