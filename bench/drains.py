"""What the bench's drain children share: where a child's queue lives
(`BenchStore`: a SQLite file, a PostgreSQL schema of its own or the bench's
Redis database), the enqueue child, and the drain itself, timed from just
before `run_worker` to the last completion stored, with what the store's
files and counters say after it.

throughput.py runs these as its children; redis_rows.py, pg_claim_explain.py
and the other runners call them on stores of their own. This module imports
no runner, so every runner can import it.
"""

from __future__ import annotations

import os
import resource
import sqlite3
import sys
import threading
import time

import pg_counters

WORKERS = 8
PG_URL = os.environ.get("ORVANE_BENCH_PG_URL", "postgresql://postgres@127.0.0.1:5432/test")
SETTINGS = {
    "default": {},
    "push": {"push_dispatch": True},
    "tuned": {"scheduler_poll_interval_ms": 1, "scheduler_batch_size": 16},
    # A batch larger than the job channel's places, as PgQueuer's batch of
    # 100 beside it: a claim still takes no more than the free places.
    "tuned100": {"scheduler_poll_interval_ms": 1, "scheduler_batch_size": 100},
    # Polling only, for the backends whose default is push dispatch (Redis).
    "timer": {"push_dispatch": False},
}


def setting_kwargs(setting: str) -> dict:
    """`wide` is tuned with a batch as large as the job channel's places
    (twice the workers), for pg_places.py's drains at other worker counts."""
    if setting == "wide":
        return {"scheduler_poll_interval_ms": 1, "scheduler_batch_size": 2 * WORKERS}
    return SETTINGS[setting]


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


class BenchStore:
    """Where a child's queue lives: a SQLite file in its directory, a
    PostgreSQL schema of its own on PG_URL, dropped by `drop`, or the Redis
    database at ORVANE_BENCH_REDIS_URL (the bench's own server, see
    redis_rows.py), emptied when a queue opens on it and by `drop`."""

    def __init__(self, backend: str, directory: str, name: str):
        self.backend = backend
        if backend == "sqlite":
            self.path = os.path.join(directory, name + ".db")
            self.kwargs = {"db_path": self.path}
        elif backend == "redis":
            self.url = os.environ["ORVANE_BENCH_REDIS_URL"]
            self.kwargs = {"backend": "redis", "db_url": self.url}
        else:
            self.schema = f"orvane_bench_{os.getpid()}_{name.replace('-', '_')}"
            self.kwargs = {"backend": "postgres", "db_url": PG_URL, "schema": self.schema}

    def queue(self, setting: str = "default"):
        from orvane import _orvane

        if self.backend == "redis":
            self.flush()
        return _orvane.PyQueue(**self.kwargs, workers=WORKERS, **setting_kwargs(setting))

    def flush(self):
        import redis

        r = redis.Redis.from_url(self.url)
        r.flushdb()
        r.close()

    def connect(self):
        if self.backend == "sqlite":
            return sqlite3.connect(self.path)
        import psycopg

        db = psycopg.connect(PG_URL, autocommit=True)
        db.execute(f'SET search_path TO "{self.schema}"')
        return db

    def live_jobs(self) -> int:
        if self.backend == "redis":
            import redis

            r = redis.Redis.from_url(self.url)
            try:
                return r.zcard("orvane:jobs:all")
            finally:
                r.close()
        db = self.connect()
        try:
            return db.execute("SELECT COUNT(*) FROM jobs").fetchone()[0]
        finally:
            db.close()

    def drop(self):
        if self.backend == "postgres":
            pg_drop_schema(self.schema)
        elif self.backend == "redis":
            self.flush()


def pg_drop_schema(schema: str) -> None:
    import psycopg

    with psycopg.connect(PG_URL, autocommit=True) as db:
        db.execute("SET client_min_messages TO warning")
        db.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def child_enqueue(args) -> dict:
    from orvane.task_queue import TaskQueue

    n = args.jobs
    payload = TaskQueue.serialize_payload()
    single, batch = (BenchStore(args.backend, args.dir, name) for name in ("enqueue-single", "enqueue-batch"))
    try:
        q = single.queue()
        t0 = time.perf_counter()
        for _ in range(n):
            q.enqueue("bench.noop", payload)
        single_secs = time.perf_counter() - t0
        del q
        q = batch.queue()
        names, payloads = ["bench.noop"] * n, [payload] * n
        t0 = time.perf_counter()
        q.enqueue_batch(names, payloads)
        batch_secs = time.perf_counter() - t0
        del q
    finally:
        single.drop()
        batch.drop()
    return {"single_per_s": n / single_secs, "batch_per_s": n / batch_secs}


def last_completion_ms(store: BenchStore) -> tuple[int, int, int]:
    if store.backend == "redis":
        # The archive's index is scored by finish time (completed_at).
        import redis

        r = redis.Redis.from_url(store.url)
        done = r.scard("orvane:archived:status:2")
        last = r.zrange("orvane:archived:all", -1, -1, withscores=True)
        left = r.zcard("orvane:jobs:all")
        r.close()
        return done, int(last[0][1]) if last else 0, left
    c = store.connect()
    try:
        done, last = c.execute("SELECT COUNT(*), MAX(completed_at) FROM archived_jobs WHERE status = 2").fetchone()
        left = c.execute("SELECT COUNT(*) FROM jobs").fetchone()[0]
    finally:
        c.close()
    return done, last or 0, left


def drain(args, store: BenchStore) -> dict:
    from orvane.task_queue import TaskQueue

    n, pool = args.jobs, args.pool
    q = store.queue(args.setting)
    tq = TaskQueue(q).register()
    ran = [0]
    lock = threading.Lock()
    if pool == "async":
        @tq.task("bench.noop")
        async def noop_async():
            with lock:
                ran[0] += 1
    elif getattr(args, "steps", 0):
        # Durable steps, each result recorded before the next runs: what a
        # job of several steps costs beside the no-op.
        from orvane import steps

        names = [f"s{i}" for i in range(args.steps)]

        @tq.task("bench.noop")
        def noop_steps():
            for i, name in enumerate(names):
                steps.run(name, lambda: i)
            with lock:
                ran[0] += 1
    else:
        @tq.task("bench.noop")
        def noop():
            with lock:
                ran[0] += 1

    payload = TaskQueue.serialize_payload()
    for start in range(0, n, 1000):
        size = min(1000, n - start)
        q.enqueue_batch(["bench.noop"] * size, [payload] * size)

    counted = store.backend == "postgres"
    if counted:
        pg_counters.settle()
        c = store.connect()
        before = pg_counters.snapshot(c, store.schema)
        c.close()
    finished = threading.Event()

    def stopper():
        # In-process pools count their runs first, so no table is read while
        # the drain runs; prefork children cannot, so the table is read
        # (sqlite3 releases the interpreter lock while it does).
        if pool != "prefork":
            while not finished.is_set() and ran[0] < n:
                time.sleep(0.005)
        while not finished.is_set() and store.live_jobs() != 0:
            time.sleep(0.02)
        q.request_shutdown()

    extra = {}
    if pool == "prefork":
        extra = {"pool": "prefork", "app_path": "bench_tasks:TASKS"}
    watcher = threading.Thread(target=stopper, daemon=True)
    cpu_before = os.times()
    start_ms = time.time() * 1000
    watcher.start()
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], threads=WORKERS, drain_timeout_secs=30, **extra)
    finally:
        finished.set()
        q.end_run()
    watcher.join()
    cpu_after = os.times()
    # The worker's own process (its prefork children once reaped).
    cpu_s = sum(getattr(cpu_after, f) - getattr(cpu_before, f) for f in ("user", "system", "children_user",
                                                                         "children_system"))
    costs = {"worker_cpu_us_per_job": cpu_s * 1e6 / n}
    if counted:
        # Before the reads below, which scan the tables themselves.
        pg_counters.settle()
        c = store.connect()
        costs.update(pg_counters.per_job(before, pg_counters.snapshot(c, store.schema), n))
        if os.environ.get("ORVANE_BENCH_PG_TABLES"):
            for row in pg_counters.by_table(c, store.schema):
                print("# table", row, file=sys.stderr)
        c.close()
    done, last, left = last_completion_ms(store)
    if done != n or left:
        raise SystemExit(f"drain incomplete: {done} of {n} completed, {left} left")
    out = {"drain_per_s": n / ((last - start_ms) / 1000), "rss_mb": peak_rss_mb()}
    out.update(fifth_rates(store, n, start_ms))
    out.update(costs)
    if store.backend == "sqlite":
        out.update(sqlite_bytes(store.path))
    return out


# How long a drained queue is left idle before its files are measured at rest:
# past the pool's quiet spell after which it empties its log (a second).
REST_SECS = float(os.environ.get("ORVANE_BENCH_REST_SECS", "2.5"))


def sqlite_bytes(path: str) -> dict:
    """The database file and its log as a drain left them (the queue still
    open, as after a worker's run in a process that goes on), then at rest
    (REST_SECS later, the queue still open and idle), then after a
    truncating checkpoint (the file alone: what the data itself takes)."""
    def size(p):
        return os.path.getsize(p) if os.path.exists(p) else 0

    out = {"db_bytes": size(path), "wal_bytes": size(path + "-wal")}
    time.sleep(REST_SECS)
    out["rest_bytes"] = size(path) + size(path + "-wal")
    c = sqlite3.connect(path)
    try:
        c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    finally:
        c.close()
    out["db_bytes_checkpointed"] = size(path) + size(path + "-wal")
    out.update(sqlite_pages(path))
    return out


def sqlite_pages(path: str) -> dict:
    """Bytes by table and index (SQLite's dbstat), and the free pages:
    "pages <name>" keys, in the order of their size, with "payload <name>"
    and "unused <name>" beside them: the bytes of the rows or keys
    themselves, and the bytes of its pages that nothing uses. What is in
    neither is the b-tree's own (cell pointers and sizes, page headers),
    which a small index key pays about three bytes of per entry."""
    c = sqlite3.connect(path)
    try:
        rows = c.execute("SELECT name, SUM(pgsize), SUM(payload), SUM(unused) FROM dbstat GROUP BY name "
                         "ORDER BY 2 DESC").fetchall()
        page_size = c.execute("PRAGMA page_size").fetchone()[0]
        free = c.execute("PRAGMA freelist_count").fetchone()[0]
    except sqlite3.OperationalError:  # a library built without dbstat
        return {}
    finally:
        c.close()
    out = {}
    for name, n, payload, unused in rows:
        out[f"pages {name}"] = float(n)
        out[f"payload {name}"] = float(payload)
        out[f"unused {name}"] = float(unused)
    out["pages (free)"] = float(free * page_size)
    return out


def fifth_rates(store: BenchStore, n: int, start_ms: float) -> dict:
    """Jobs/s over the first and the last fifth of the completions, and over
    each tenth, by completion time: whether a drain slows down as its table
    fills with what earlier claims left behind. SQL stores only."""
    if store.backend != "postgres" or n < 10:
        return {}
    c = store.connect()
    try:
        times = [r[0] for r in c.execute("SELECT completed_at FROM archived_jobs WHERE status = 2 "
                                         "ORDER BY completed_at").fetchall()]
    finally:
        c.close()
    k = n // 5
    first = (times[k - 1] - start_ms) / 1000
    last = (times[-1] - times[-k - 1]) / 1000
    # And per tenth, to see when a drain slows: a step (a plan or a table
    # that changed under it) reads differently from a slope.
    tenth = n // 10
    bounds = [start_ms] + [times[i * tenth - 1] for i in range(1, 11)]
    tenths = [round(tenth / ((b - a) / 1000)) if b > a else 0 for a, b in zip(bounds, bounds[1:])]
    return {"first_fifth_per_s": k / first if first > 0 else 0.0,
            "last_fifth_per_s": k / last if last > 0 else 0.0, "tenths_per_s": tenths}
