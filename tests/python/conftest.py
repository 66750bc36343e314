"""Makes the in-tree package importable when no installed wheel provides it,
and keeps tests marked `serial` off each other under pytest-xdist.

Tests run in parallel worker processes (scripts/test.sh passes -n), so each
owns its temporary directory, database file, schema or key prefix. A test that
needs something fixed (a port, a system-wide name) is marked `serial`: all such
tests go to one worker, in one group, and so never overlap.
"""

import contextlib
import importlib.util
import json
import os
import sqlite3
import sys

import pytest

if importlib.util.find_spec("orvane") is None:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("serial"):
            item.add_marker(pytest.mark.xdist_group("serial"))


# ---- The store a test runs on -------------------------------------------------

PG_URL = os.environ.get("ORVANE_TEST_PG_DSN", "postgresql://postgres@127.0.0.1:5432/test")
REDIS_HOST, REDIS_PORT = "127.0.0.1", 6379
BACKENDS = ("sqlite", "postgres")

# The tests that run on Redis too, by module and name: those whose features
# the Redis backend carries and that read the store through the queue's own
# methods only (Store.rows is SQL). Any other test that takes the `store`
# fixture runs on sqlite and postgres only. Features not on Redis yet: unique
# and debounced enqueue, requeue, cancel, expiry, revoke and purge,
# dead-letter retry and listings, archive listings, steps, topics, periodic
# tasks, task logs, audit, replay history.
ON_REDIS = {
    "test_redis_backend.py": {"*"},
}


def _runs_on_redis(definition):
    names = ON_REDIS.get(definition.path.name, set())
    return "*" in names or definition.originalname in names


def pytest_generate_tests(metafunc):
    if "store" not in metafunc.fixturenames:
        return
    # A test that names its backends itself keeps them.
    for mark in metafunc.definition.iter_markers("parametrize"):
        names = mark.args[0]
        names = [n.strip() for n in names.split(",")] if isinstance(names, str) else list(names)
        if "store" in names:
            return
    backends = BACKENDS + (("redis",) if _runs_on_redis(metafunc.definition) else ())
    metafunc.parametrize("store", backends, indirect=True)


def redis_command(*args, port=REDIS_PORT, db=None):
    """Commands over RESP on one connection (SELECT db first when given);
    returns the last reply. An error reply raises RuntimeError."""
    import socket

    commands = ([("SELECT", db)] if db is not None else []) + [args]
    with socket.create_connection((REDIS_HOST, port), timeout=10) as s:
        out = b""
        for command in commands:
            out += b"*%d\r\n" % len(command)
            for a in command:
                a = a if isinstance(a, bytes) else str(a).encode()
                out += b"$%d\r\n%s\r\n" % (len(a), a)
        s.sendall(out)
        f = s.makefile("rb")

        def read():
            line = f.readline()[:-2]
            kind, rest = line[:1], line[1:]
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
                return None if n < 0 else [read() for _ in range(n)]
            raise RuntimeError(f"unexpected reply {line!r}")

        replies = [read() for _ in commands]
        return replies[-1]


def redis_test_db():
    """This xdist worker's Redis database: 1 to 15, one per worker (database 0
    belongs to the C++ tests, which share it by key prefix). Tests of one
    worker run one after another, so each empties it at its start."""
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    return 1 + int(worker.removeprefix("gw") or 0) % 15
class Store:
    """One test's store: a SQLite file in its temporary directory, a
    PostgreSQL schema of its own on the server at PG_URL (created by the first
    queue that opens it, dropped at the end), or this worker's Redis database,
    emptied first (`redis_test_db`). A missing server fails the test.

    `queue(**options)` opens a PyQueue on it; `kwargs` are the constructor
    arguments that name it, as JSON-able values for a child process
    (`_orvane.PyQueue(**json.loads(arg), ...)`); `rows` and `execute` run
    plain SQL with `?` placeholders on a connection of the test's own, reading
    booleans as 1 or 0 on both SQL backends (a Redis store has no SQL)."""

    _seq = 0

    def __init__(self, backend, tmp_path):
        self.backend = backend
        if backend == "sqlite":
            self.path = str(tmp_path / "orvane.db")
            self.kwargs = {"db_path": self.path}
        elif backend == "redis":
            self.db = redis_test_db()
            redis_command("FLUSHDB", db=self.db)
            self.kwargs = {"backend": "redis", "db_url": f"redis://{REDIS_HOST}:{REDIS_PORT}/{self.db}"}
        else:
            Store._seq += 1
            self.schema = f"orvane_py_{os.getpid()}_{Store._seq}_{os.urandom(3).hex()}"
            # A small pool: many stores share the server at once.
            self.kwargs = {"backend": "postgres", "db_url": PG_URL, "schema": self.schema, "pool_size": 5}
        self._pg = None

    @property
    def spec(self):
        return json.dumps(self.kwargs)

    def queue(self, **options):
        from orvane import _orvane

        return _orvane.PyQueue(**self.kwargs, **options)

    def _connection(self):
        if self.backend == "redis":
            raise AssertionError("a Redis store has no SQL: list only tests that read through the queue in ON_REDIS")
        if self.backend == "sqlite":
            return contextlib.closing(sqlite3.connect(self.path, timeout=30, isolation_level=None))
        import psycopg

        if self._pg is None:
            self._pg = psycopg.connect(PG_URL, autocommit=True)
            self._pg.execute(f'SET search_path TO "{self.schema}"')
        return contextlib.nullcontext(self._pg)

    def rows(self, sql, params=()):
        with self._connection() as db:
            if self.backend == "sqlite":
                return db.execute(sql, params).fetchall()
            # Without parameters the text is sent as it is (a LIKE '%' stays).
            cur = db.execute(sql.replace("?", "%s"), params) if params else db.execute(sql)
            if cur.description is None:
                return []
            return [tuple(int(v) if isinstance(v, bool) else v for v in row) for row in cur.fetchall()]

    def execute(self, sql, params=()):
        self.rows(sql, params)

    def close(self):
        if self.backend != "postgres":
            return
        import psycopg

        if self._pg is not None:
            self._pg.close()
        with psycopg.connect(PG_URL, autocommit=True) as db:
            db.execute("SET client_min_messages TO warning")
            db.execute(f'DROP SCHEMA IF EXISTS "{self.schema}" CASCADE')


@pytest.fixture
def store(request, tmp_path):
    """The test's store, once per backend (sqlite and postgres; redis too for
    the tests of ON_REDIS); a test that only some backends can run narrows it
    with @pytest.mark.parametrize("store", [...], indirect=True)."""
    s = Store(request.param, tmp_path)
    yield s
    s.close()
