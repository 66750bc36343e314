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
import re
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
# A run that must not share the machine's Redis with another suite running at
# the same time (databases 1 to 15 are emptied per test) names a server of its
# own by port.
REDIS_HOST, REDIS_PORT = "127.0.0.1", int(os.environ.get("ORVANE_TEST_REDIS_PORT", "6379"))
BACKENDS = ("sqlite", "postgres", "redis")
SQL_STORES = ("sqlite", "postgres")


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "not_on(*backends, reason): the test cannot apply to these backends of the `store` fixture, for the reason "
        "given; it is reported skipped there",
    )


def pytest_generate_tests(metafunc):
    """Runs a test that takes `store` once per backend. A test that cannot
    apply to one says so with @pytest.mark.not_on("redis", reason="...") and
    is reported skipped there with its reason; one that names its stores
    with @pytest.mark.parametrize("store", [...], indirect=True) keeps them."""
    if "store" not in metafunc.fixturenames:
        return
    for mark in metafunc.definition.iter_markers("parametrize"):
        names = mark.args[0]
        names = [n.strip() for n in names.split(",")] if isinstance(names, str) else list(names)
        if "store" in names:
            return
    reasons = {}
    for mark in metafunc.definition.iter_markers("not_on"):
        reason = mark.kwargs.get("reason")
        if not reason or not mark.args:
            raise pytest.UsageError(f"{metafunc.definition.nodeid}: not_on needs the backends and a reason")
        for backend in mark.args:
            if backend not in BACKENDS:
                raise pytest.UsageError(f"{metafunc.definition.nodeid}: not_on names an unknown backend {backend!r}")
            reasons.setdefault(backend, reason)
    params = [
        pytest.param(b, marks=pytest.mark.skip(reason=f"not on {b}: {reasons[b]}")) if b in reasons else b
        for b in BACKENDS
    ]
    metafunc.parametrize("store", params, indirect=True)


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
        self._reader = None

    @property
    def spec(self):
        return json.dumps(self.kwargs)

    def queue(self, **options):
        from orvane import _orvane

        return _orvane.PyQueue(**self.kwargs, **options)

    def _connection(self):
        if self.backend == "redis":
            raise AssertionError(
                "a Redis store has no SQL: read through the queue, or mark the test "
                '@pytest.mark.not_on("redis", reason=...)'
            )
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

    def committed_steps(self, job_id):
        """How many durable steps of the job are recorded, on every backend
        (on Redis the position fields of its step hash)."""
        if self.backend == "redis":
            fields = redis_command("HKEYS", f"orvane:job_steps:{job_id}", db=self.db) or []
            return sum(1 for f in fields if f.isdigit())
        return self.rows("SELECT COUNT(*) FROM job_steps WHERE job_id = ?", (job_id,))[0][0]

    def reader(self):
        """One queue on the store for the test's own reads, opened once."""
        if self._reader is None:
            self._reader = self.queue()
        return self._reader

    def claim_owners(self):
        """The owners of every execution claim the store holds, on every
        backend (on Redis each claim key's value up to its last ":")."""
        if self.backend == "redis":
            owners, cursor = set(), "0"
            while True:
                cursor, keys = redis_command("SCAN", cursor, "MATCH", "orvane:exec_claim:*", "COUNT", 1000, db=self.db)
                owners |= {(redis_command("GET", k, db=self.db) or "").rpartition(":")[0] for k in keys}
                if cursor == "0":
                    return owners
        return {r[0] for r in self.rows("SELECT DISTINCT worker_id FROM execution_claims")}

    def _redis_keys(self, pattern):
        found, cursor = [], "0"
        while True:
            cursor, keys = redis_command("SCAN", cursor, "MATCH", pattern, "COUNT", 1000, db=self.db)
            found += keys
            if cursor == "0":
                return found

    def _write_hash(self, key, fields):
        """Sets the fields of a Redis hash, deleting those given as None."""
        for name, value in fields.items():
            if value is None:
                redis_command("HDEL", key, name, db=self.db)
            else:
                redis_command("HSET", key, name, value, db=self.db)

    def set_workflow_run(self, run_id, **fields):
        """Overwrites stored fields of a workflow run (None clears one), on
        every backend; on Redis a new created_at re-files the run in each
        listing that holds it."""
        if self.backend != "redis":
            sets = ", ".join(f"{name} = ?" for name in fields)
            self.execute(f"UPDATE workflow_runs SET {sets} WHERE id = ?", (*fields.values(), run_id))
            return
        key = f"orvane:wf:run:{run_id}"
        if "state" in fields:
            old, created = (redis_command("HGET", key, f, db=self.db) for f in ("state", "created_at"))
            redis_command("ZREM", f"orvane:wf:runs:by_state:{old}", run_id, db=self.db)
            redis_command("ZADD", f"orvane:wf:runs:by_state:{fields['state']}", created, run_id, db=self.db)
        self._write_hash(key, fields)
        if "created_at" in fields:
            for index in self._redis_keys("orvane:wf:runs:*"):
                redis_command("ZADD", index, "XX", fields["created_at"], run_id, db=self.db)

    _WF_NUMBERS = {"version", "created_at", "started_at", "completed_at", "fan_out_count", "compensation_started_at",
                   "compensation_completed_at"}

    def add_workflow_row(self, family, **fields):
        """Stores a workflow definition, run or node (`family`) with exactly
        the given fields (None leaves one unset), as the workflow store files
        it on this backend; indexes included on Redis."""
        fields = {k: v for k, v in fields.items() if v is not None}
        if self.backend != "redis":
            table = {"definition": "workflow_definitions", "run": "workflow_runs", "node": "workflow_nodes"}[family]
            marks = ", ".join("?" for _ in fields)
            self.execute(f"INSERT INTO {table} ({', '.join(fields)}) VALUES ({marks})", tuple(fields.values()))
            return
        flat = [x for pair in fields.items() for x in pair]
        if family == "definition":
            redis_command("HSET", f"orvane:wf:def:{fields['id']}", *flat, db=self.db)
            redis_command("ZADD", f"orvane:wf:def:by_name:{fields['name']}", fields["version"], fields["id"], db=self.db)
        elif family == "run":
            run_id, created = fields["id"], fields["created_at"]
            redis_command("HSET", f"orvane:wf:run:{run_id}", *flat, db=self.db)
            indexes = ["all", f"by_state:{fields['state']}", f"by_def:{fields['definition_id']}"]
            name = redis_command("HGET", f"orvane:wf:def:{fields['definition_id']}", "name", db=self.db)
            if name is not None:
                indexes.append(f"by_name:{name}")
            for index in indexes:
                redis_command("ZADD", f"orvane:wf:runs:{index}", created, run_id, db=self.db)
            if "parent_run_id" in fields:
                redis_command("SADD", f"orvane:wf:children:{fields['parent_run_id']}", run_id, db=self.db)
        else:
            run_id, name = fields["run_id"], fields["node_name"]
            redis_command("HSET", f"orvane:wf:node:{run_id}:{name}", *flat, db=self.db)
            redis_command("SADD", f"orvane:wf:run_nodes:{run_id}", name, db=self.db)

    def workflow_rows(self, family, **where):
        """The stored workflow runs or nodes (`family`) whose fields equal
        `where`, each a dict of its set fields (numbers as int), in no order."""
        if self.backend != "redis":
            table = {"run": "workflow_runs", "node": "workflow_nodes"}[family]
            cond = " AND ".join(f"{k} = ?" for k in where) or "1 = 1"
            with self._connection() as db:
                cur = db.execute(f"SELECT * FROM {table} LIMIT 0")
                names = [d[0] for d in cur.description]
            out = [dict(zip(names, row)) for row in self.rows(f"SELECT * FROM {table} WHERE {cond}",
                                                                tuple(where.values()))]
            return [{k: v for k, v in row.items() if v is not None} for row in out]
        pattern = "orvane:wf:run:*" if family == "run" else "orvane:wf:node:*"
        out = []
        for key in self._redis_keys(pattern):
            flat = redis_command("HGETALL", key, db=self.db)
            row = {flat[i]: (int(flat[i + 1]) if flat[i] in self._WF_NUMBERS else flat[i + 1])
                   for i in range(0, len(flat), 2)}
            if all(row.get(k) == v for k, v in where.items()):
                out.append(row)
        return out

    def set_workflow_node(self, run_id, node_name, **fields):
        """Overwrites stored fields of a workflow node (None clears one)."""
        if self.backend != "redis":
            sets = ", ".join(f"{name} = ?" for name in fields)
            self.execute(f"UPDATE workflow_nodes SET {sets} WHERE run_id = ? AND node_name = ?",
                         (*fields.values(), run_id, node_name))
            return
        self._write_hash(f"orvane:wf:node:{run_id}:{node_name}", fields)
        # A fan-out parent's number of settled children is kept by the
        # store's own writes (on SQL by triggers, which a raw UPDATE fires
        # too): a raw status write of a child removes it, and the store
        # counts it again from the children, as for a parent of an older
        # build.
        parent = re.match(r"^(.*)\[\d+\]$", node_name)
        if "status" in fields and parent:
            redis_command("HDEL", f"orvane:wf:node:{run_id}:{parent.group(1)}", "fan_out_settled", db=self.db)

    def delete_workflow_nodes(self, run_id):
        if self.backend != "redis":
            self.execute("DELETE FROM workflow_nodes WHERE run_id = ?", (run_id,))
            return
        for name in redis_command("SMEMBERS", f"orvane:wf:run_nodes:{run_id}", db=self.db):
            redis_command("DEL", f"orvane:wf:node:{run_id}:{name}", db=self.db)
        redis_command("DEL", f"orvane:wf:run_nodes:{run_id}", db=self.db)

    _JOB_STATUSES = ("Pending", "Running", "Complete", "Failed", "Dead", "Cancelled")

    def set_job(self, job_id, **fields):
        """Overwrites stored fields of a job as no call of the queue would (a
        Running job with no claim, a chosen completion time); `status` is the
        stored number. On Redis the job leaves its old status index, and its
        queue's pending list when it was pending."""
        if self.backend != "redis":
            sets = ", ".join(f"{name} = ?" for name in fields)
            self.execute(f"UPDATE jobs SET {sets} WHERE id = ?", (*fields.values(), job_id))
            return
        key = f"orvane:job:{job_id}"
        doc = json.loads(redis_command("GET", key, db=self.db))
        if "status" in fields:
            old = self._JOB_STATUSES.index(doc["status"])
            new = fields.pop("status")
            doc["status"] = self._JOB_STATUSES[new]
            redis_command("SREM", f"orvane:jobs:status:{old}", job_id, db=self.db)
            redis_command("SADD", f"orvane:jobs:status:{new}", job_id, db=self.db)
            if old == 0 and new != 0:
                redis_command("ZREM", f"orvane:queue:{doc['queue']}:pending", job_id, db=self.db)
        doc.update(fields)
        redis_command("SET", key, json.dumps(doc, separators=(",", ":")), db=self.db)

    def move_task_logs(self, when):
        """Sets each task log line's time to `when(message, logged_at)`, as
        no call of the queue would; a line for which it gives None keeps its
        time. On Redis the line's listings follow."""
        if self.backend != "redis":
            for line_id, message, logged_at in self.rows("SELECT id, message, logged_at FROM task_logs"):
                at = when(message, logged_at)
                if at is not None:
                    self.execute("UPDATE task_logs SET logged_at = ? WHERE id = ?", (at, line_id))
            return
        for key in self._redis_keys("orvane:log:*"):
            line = json.loads(redis_command("GET", key, db=self.db))
            at = when(line["message"], line["logged_at"])
            if at is None:
                continue
            line["logged_at"] = at
            redis_command("SET", key, json.dumps(line, separators=(",", ":")), db=self.db)
            for index in ("orvane:logs:all", f"orvane:logs:by_job:{line['job_id']}"):
                redis_command("ZADD", index, "XX", at, line["id"], db=self.db)

    def add_breaker(self, task_name, **fields):
        """Stores a circuit breaker with exactly these fields, in any state
        number (one no breaker moves to included)."""
        fields = {"task_name": task_name, **fields}
        if self.backend != "redis":
            marks = ", ".join("?" for _ in fields)
            self.execute(f"INSERT INTO circuit_breakers ({', '.join(fields)}) VALUES ({marks})", tuple(fields.values()))
            return
        redis_command("SET", f"orvane:cb:{task_name}", json.dumps(fields), db=self.db)
        redis_command("SADD", "orvane:cbs:all", task_name, db=self.db)

    def shift_archived_job(self, job_id, delta_ms):
        """Moves an archived job's completion time by `delta_ms`, as no call
        of the queue would; on Redis its listings follow."""
        if self.backend != "redis":
            self.execute("UPDATE archived_jobs SET completed_at = completed_at + ? WHERE id = ?", (delta_ms, job_id))
            return
        key = f"orvane:archived:{job_id}"
        doc = json.loads(redis_command("GET", key, db=self.db))
        doc["completed_at"] += delta_ms
        redis_command("SET", key, json.dumps(doc, separators=(",", ":")), db=self.db)
        # The by_ns family also holds the backfill's two bookkeeping strings.
        for index in ["orvane:archived:all", *self._redis_keys("orvane:archived:by_ns:*")]:
            if not index.endswith((":backfilled", ":cursor")):
                redis_command("ZADD", index, "XX", doc["completed_at"], job_id, db=self.db)

    def add_worker(self, worker_id, namespace=None, **fields):
        """Registers a worker with exactly these fields, as no live run would
        (a stale heartbeat, a status of its own)."""
        if self.backend != "redis":
            fields = {"worker_id": worker_id, **fields, "namespace": namespace}
            marks = ", ".join("?" for _ in fields)
            self.execute(f"INSERT INTO workers ({', '.join(fields)}) VALUES ({marks})", tuple(fields.values()))
            return
        segment = "-" if namespace is None else f"{len(namespace.encode())}:{namespace}"
        flat = [x for pair in {**fields, "namespace": segment}.items() for x in pair]
        redis_command("HSET", f"orvane:worker:{worker_id}", *flat, db=self.db)
        redis_command("SADD", "orvane:workers:all", worker_id, db=self.db)

    def set_worker_heartbeat(self, worker_id, at):
        """Moves a registered worker's last heartbeat to `at` (ms); one that
        is not registered is left unregistered."""
        if self.backend != "redis":
            self.execute("UPDATE workers SET last_heartbeat = ? WHERE worker_id = ?", (at, worker_id))
            return
        redis_command("EVAL", "if redis.call('SISMEMBER', KEYS[2], ARGV[1]) == 1 then "
                      "redis.call('HSET', KEYS[1], 'last_heartbeat', ARGV[2]) end", 2,
                      f"orvane:worker:{worker_id}", "orvane:workers:all", worker_id, at, db=self.db)

    def delete_worker(self, worker_id):
        """Removes a worker's registration behind its back."""
        if self.backend != "redis":
            self.execute("DELETE FROM workers WHERE worker_id = ?", (worker_id,))
            return
        redis_command("SREM", "orvane:workers:all", worker_id, db=self.db)
        redis_command("DEL", f"orvane:worker:{worker_id}", db=self.db)

    def delete_workflow_definition(self, definition_id):
        if self.backend != "redis":
            self.execute("DELETE FROM workflow_definitions WHERE id = ?", (definition_id,))
            return
        redis_command("DEL", f"orvane:wf:def:{definition_id}", db=self.db)

    def close(self):
        self._reader = None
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
    """The test's store, once per backend (sqlite, postgres and redis); a test
    that cannot apply to one is marked not_on with its reason, and one that
    runs on named stores only narrows it with
    @pytest.mark.parametrize("store", [...], indirect=True)."""
    s = Store(request.param, tmp_path)
    yield s
    s.close()


@pytest.fixture
def registered_queue():
    """Publishes task queues as an application does, and puts the package's
    queue reference (`orvane.context._queue_ref`) back as it was when the
    test ends. `registered_queue(q)` registers `TaskQueue(q)` (or `cls(q)`)
    and returns it; a test whose code registers its own queue (an app module
    it imports) takes the fixture for the restore alone."""
    from orvane import context
    from orvane.task_queue import TaskQueue

    previous = context._queue_ref

    def register(q=None, cls=TaskQueue):
        return cls(q).register()

    yield register
    context._register_queue(previous)
