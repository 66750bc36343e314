"""A tiny RESP client for the harness's own reads of a Redis store and its
faults: one connection per call, no client library, so the harness sees the
server as it is (the store's own client is the code under test).

Thread-safety: each call is its own connection.
"""

import socket


def _encode(args):
    out = b"*%d\r\n" % len(args)
    for a in args:
        a = a if isinstance(a, bytes) else str(a).encode()
        out += b"$%d\r\n%s\r\n" % (len(a), a)
    return out


def _read(f):
    line = f.readline()
    if not line.endswith(b"\r\n"):
        raise ConnectionError("the server closed the connection")
    kind, rest = line[:1], line[1:-2]
    if kind == b"+":
        return rest.decode()
    if kind == b"-":
        raise RuntimeError(rest.decode())
    if kind == b":":
        return int(rest)
    if kind == b"$":
        n = int(rest)
        return None if n < 0 else f.read(n + 2)[:-2].decode()
    if kind == b"*":
        n = int(rest)
        return None if n < 0 else [_read(f) for _ in range(n)]
    raise RuntimeError(f"unexpected reply {line!r}")


def command(port, *args, db=0, host="127.0.0.1", timeout=30):
    """One command on database `db`; its reply (an error reply raises
    RuntimeError, a server that is not there OSError)."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(_encode(("SELECT", db)) + _encode(args))
        f = s.makefile("rb")
        _read(f)
        return _read(f)
