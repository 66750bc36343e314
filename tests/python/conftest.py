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
BACKENDS = ("sqlite", "postgres")


class Store:
    """One test's store: a SQLite file in its temporary directory, or a
    PostgreSQL schema of its own on the server at PG_URL (created by the first
    queue that opens it, dropped at the end). A missing server fails the test.

    `queue(**options)` opens a PyQueue on it; `kwargs` are the constructor
    arguments that name it, as JSON-able values for a child process
    (`_orvane.PyQueue(**json.loads(arg), ...)`); `rows` and `execute` run
    plain SQL with `?` placeholders on a connection of the test's own, reading
    booleans as 1 or 0 on both backends."""

    _seq = 0

    def __init__(self, backend, tmp_path):
        self.backend = backend
        if backend == "sqlite":
            self.path = str(tmp_path / "orvane.db")
            self.kwargs = {"db_path": self.path}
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


@pytest.fixture(params=BACKENDS)
def store(request, tmp_path):
    """The test's store, once per backend; a test that only one backend can
    run narrows it with @pytest.mark.parametrize("store", [...], indirect=True)."""
    s = Store(request.param, tmp_path)
    yield s
    s.close()
