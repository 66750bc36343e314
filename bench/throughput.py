"""The yardstick: `python bench/throughput.py` prints one table.

Every figure is the median of `--reps` runs (3), each run in a fresh process
on a fresh SQLite file, so a run's peak RSS is its own:

- raw SQLite, from Python's sqlite3 on a queue-shaped table in WAL with
  synchronous=NORMAL: single-row commits/s, rows/s of one `executemany` in one
  transaction, and claim+complete jobs/s (two commits per job, one thread);
- enqueue: `PyQueue.enqueue` one by one and one `enqueue_batch` call, beside
  the raw single-row and batched rates;
- drain: N no-op jobs (20,000 and 100,000) drained by `run_worker` with 8
  workers, for default settings, push mode (`push_dispatch=True`) and tuned
  settings (`scheduler_poll_interval_ms=1`, `scheduler_batch_size=16`), on the
  thread pool, the async path and the prefork pool, beside huey's SqliteHuey
  with 8 threads on the same jobs;
- latency: enqueue->start p50/p99 at a steady offered load of 200 jobs/s for
  20 s, the producer a thread in the worker's process, in timer mode
  (default settings) and push mode;
- postgres: orvane on the PostgreSQL server at ORVANE_BENCH_PG_URL (default
  127.0.0.1:5432, database `test`), each run on a schema of its own:
  `enqueue` one by one, one `enqueue_batch` call, and drains of 2,000 and
  20,000 jobs (`--pg-sizes`) with default and tuned settings and 8 threads;
  beside the server's raw limits measured in the same run with psycopg on a
  queue-shaped table (single-row commits/s, rows/s of one `executemany` in
  one transaction). The default path claims one job per transaction, with
  up to four such claims in flight on a backlog, whose commits share the
  server's log flushes.
- redis: orvane on Redis beside RQ, Dramatiq, arq and saq and the server's
  raw limits from redis-py, on a redis-server of the bench's own (see
  redis_rows.py; `--redis-sizes`, `--redis-systems`); the peers come from
  bench/requirements-redis.txt, and the section is skipped when they are not
  installed.

A drain is timed from just before `run_worker` to the last completion stored
(`archived_jobs.completed_at`), so the harness's own polling does not count.
Enqueue->start is the time from just before the enqueue call to the first
line of the task, both on the wall clock of one process.

`--quick` runs one repetition of the 20,000-job rows only; `--only` picks
sections (raw, enqueue, drain, huey, latency, postgres, redis). The load average before and
after is printed: the machine may be shared.
"""

from __future__ import annotations

import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import drains
from drains import PG_URL, BenchStore, child_enqueue, drain, peak_rss_mb, pg_drop_schema

WORKERS = drains.WORKERS
PG_LATENCY_RATE = 100
HERE = os.path.dirname(os.path.abspath(__file__))
SECTIONS = ("raw", "enqueue", "drain", "huey", "latency", "postgres", "pgpeers", "redis")


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


# ---- children: each prints one JSON line ----------------------------------

# The queue-shaped table of the raw measurements ({blob}: the dialect's bytes
# type), and rows for it.
RAW_TABLE = (
    "CREATE TABLE jobs (id TEXT PRIMARY KEY, queue TEXT NOT NULL, task_name TEXT NOT NULL, payload {blob}, "
    "status INTEGER NOT NULL DEFAULT 0, priority INTEGER NOT NULL DEFAULT 0, scheduled_at BIGINT NOT NULL, "
    "created_at BIGINT NOT NULL, started_at BIGINT, completed_at BIGINT, "
    "retry_count INTEGER NOT NULL DEFAULT 0, max_retries INTEGER NOT NULL DEFAULT 3)")
RAW_INDEX = "CREATE INDEX jobs_claim ON jobs (queue, status, priority DESC, scheduled_at)"
RAW_INSERT = ("INSERT INTO jobs (id, queue, task_name, payload, scheduled_at, created_at) "
              "VALUES (?, 'default', 'bench.noop', ?, ?, ?)")

RAW_JOBS_INSERT = ("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
                   "retry_count, max_retries, timeout_ms, cancel_requested, has_deps) "
                   "VALUES (?, 'default', 'bench.noop', ?, 0, 0, ?, ?, 0, 3, 300000, 0, 0)")


def raw_rows(n):
    payload = b"\x80\x05\x95\x0b\x00\x00\x00\x00\x00\x00\x00)}\x94\x86\x94."
    now = int(time.time() * 1000)
    return [(f"{i:08x}-0000-7000-8000-{i:012x}", payload, now + i, now) for i in range(n)]


def child_raw(args) -> dict:
    """Raw SQLite limits of this machine, from Python's sqlite3."""
    n = args.jobs
    path = os.path.join(args.dir, "raw.db")
    db = sqlite3.connect(path, isolation_level=None)
    db.execute("PRAGMA journal_mode = WAL")
    db.execute("PRAGMA synchronous = NORMAL")
    db.execute(RAW_TABLE.format(blob="BLOB"))
    db.execute(RAW_INDEX)
    insert = RAW_INSERT
    rows = raw_rows(2 * n)

    single = rows[:n]
    t0 = time.perf_counter()
    for r in single:
        db.execute(insert, r)  # autocommit: one transaction per row
    single_secs = time.perf_counter() - t0
    db.execute("DELETE FROM jobs")

    t0 = time.perf_counter()
    db.execute("BEGIN")
    db.executemany(insert, rows[n:])
    db.execute("COMMIT")
    batched_secs = time.perf_counter() - t0

    # The same batched insert into orvane's own `jobs` table (made by its
    # migrations: 28 columns, the primary key and 10 secondary indexes, 5 of
    # them written for a plain job), the 13 values orvane binds for a plain
    # job, ids as random as its UUID version 7 ones: the like-for-like limit
    # of enqueue_batch.
    from orvane import _orvane

    jobs_path = os.path.join(args.dir, "raw-jobs.db")
    _orvane.PyQueue(db_path=jobs_path)  # migrates the file
    jdb = sqlite3.connect(jobs_path, isolation_level=None)
    jdb.execute("PRAGMA journal_mode = WAL")
    jdb.execute("PRAGMA synchronous = NORMAL")
    now = int(time.time() * 1000)
    payload = rows[0][1]
    jrows = []
    for _ in range(n):
        h, r = f"{now:012x}", os.urandom(10).hex()
        jrows.append((f"{h[:8]}-{h[8:]}-7{r[:3]}-{r[3:7]}-{r[7:19]}", payload, now, now))
    t0 = time.perf_counter()
    jdb.execute("BEGIN")
    jdb.executemany(RAW_JOBS_INSERT, jrows)
    jdb.execute("COMMIT")
    jobs_batched_secs = time.perf_counter() - t0
    jdb.close()

    claim = ("UPDATE jobs SET status = 1, started_at = ? WHERE id = (SELECT id FROM jobs WHERE queue = 'default' "
             "AND status = 0 ORDER BY priority DESC, scheduled_at LIMIT 1) RETURNING id")
    complete = "UPDATE jobs SET status = 2, completed_at = ? WHERE id = ?"
    t0 = time.perf_counter()
    for _ in range(n):
        ms = int(time.time() * 1000)
        db.execute("BEGIN IMMEDIATE")
        (job_id,) = db.execute(claim, (ms,)).fetchone()
        db.execute("COMMIT")
        db.execute(complete, (ms, job_id))
    claim_secs = time.perf_counter() - t0
    return {"single_commit_per_s": n / single_secs, "batched_rows_per_s": n / batched_secs,
            "jobs_batched_rows_per_s": n / jobs_batched_secs, "claim_complete_per_s": n / claim_secs,
            "sqlite": sqlite3.sqlite_version}


def child_pg_raw(args) -> dict:
    """Raw limits of the PostgreSQL server, from psycopg, on the same table
    as the SQLite figures: single-row commits, and rows of one executemany
    (sent as a pipeline) in one transaction."""
    import psycopg

    n = args.jobs
    schema = f"orvane_bench_{os.getpid()}_raw"
    try:
        with psycopg.connect(PG_URL, autocommit=True) as db:
            db.execute(f'CREATE SCHEMA "{schema}"')
            db.execute(f'SET search_path TO "{schema}"')
            db.execute(RAW_TABLE.format(blob="BYTEA"))
            db.execute(RAW_INDEX)
            insert = RAW_INSERT.replace("?", "%s")
            rows = raw_rows(2 * n)
            t0 = time.perf_counter()
            for r in rows[:n]:
                db.execute(insert, r)  # autocommit: one transaction per row
            single_secs = time.perf_counter() - t0
            t0 = time.perf_counter()
            with db.transaction():
                db.cursor().executemany(insert, rows[n:])
            batched_secs = time.perf_counter() - t0
            version = db.execute("SHOW server_version").fetchone()[0]
            sync = db.execute("SHOW synchronous_commit").fetchone()[0]
        claim_secs = pg_raw_claim_loop(schema, 2 * n)
    finally:
        pg_drop_schema(schema)
    return {"single_commit_per_s": n / single_secs, "batched_rows_per_s": n / batched_secs,
            "claim_complete_per_s": 2 * n / claim_secs, "server": version, "synchronous_commit": sync}


def pg_raw_claim_loop(schema: str, n: int) -> float:
    """Seconds for WORKERS threads, each on a connection of its own, to claim
    and complete the n rows of the raw table one at a time: the claim takes
    the first Pending row by the claim index with FOR UPDATE SKIP LOCKED and
    commits, the completion deletes the row and commits (two commits a job)."""
    import psycopg

    claim = ("UPDATE jobs SET status = 1, started_at = %s WHERE id = (SELECT id FROM jobs "
             "WHERE queue = 'default' AND status = 0 ORDER BY priority DESC, scheduled_at LIMIT 1 "
             "FOR UPDATE SKIP LOCKED) RETURNING id")

    def loop(db):
        while True:
            row = db.execute(claim, (int(time.time() * 1000),)).fetchone()
            if row is None:
                return
            db.execute("DELETE FROM jobs WHERE id = %s", row)

    conns = []
    for _ in range(WORKERS):
        db = psycopg.connect(PG_URL, autocommit=True)
        db.execute(f'SET search_path TO "{schema}"')
        conns.append(db)
    try:
        threads = [threading.Thread(target=loop, args=(db,)) for db in conns]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        secs = time.perf_counter() - t0
        left = conns[0].execute("SELECT count(*) FROM jobs").fetchone()[0]
        if left:
            raise SystemExit(f"raw claim loop left {left} rows")
        return secs
    finally:
        for db in conns:
            db.close()


def child_drain(args) -> dict:
    store = BenchStore(args.backend, args.dir, f"drain-{args.setting}-{args.pool}")
    try:
        return drain(args, store)
    finally:
        store.drop()


def child_latency(args) -> dict:
    from orvane.task_queue import TaskQueue

    rate, secs = args.rate, args.secs
    count = rate * secs
    store = BenchStore(args.backend, args.dir, f"latency-{args.setting}")
    q = store.queue(args.setting)
    tq = TaskQueue(q).register()
    lat = []
    lock = threading.Lock()
    all_started = threading.Event()

    @tq.task("bench.lat")
    def started(t):
        d = time.time() - t
        with lock:
            lat.append(d)
            if len(lat) >= count:
                all_started.set()

    def producer():
        time.sleep(0.5)  # the worker is running by then
        t0 = time.perf_counter()
        for i in range(count):
            delay = t0 + i / rate - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            q.enqueue("bench.lat", TaskQueue.serialize_payload((time.time(),)))
        all_started.wait(60)
        q.request_shutdown()

    feeder = threading.Thread(target=producer, daemon=True)
    feeder.start()
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], threads=WORKERS, drain_timeout_secs=30)
    finally:
        q.end_run()
    feeder.join()
    store.drop()
    if len(lat) != count:
        raise SystemExit(f"latency run incomplete: {len(lat)} of {count} started")
    ms = [d * 1000 for d in lat]
    return {"p50_ms": percentile(ms, 50), "p99_ms": percentile(ms, 99), "max_ms": max(ms), "rss_mb": peak_rss_mb()}


HUEY_CHILD = r"""
import json, os, resource, sqlite3, sys, threading, time
from huey import SqliteHuey
from huey.consumer import Consumer

n, path = int(sys.argv[1]), sys.argv[2]
huey = SqliteHuey(filename=path)
done = []
lock = threading.Lock()

@huey.task()
def noop():
    with lock:
        done.append(time.time())

t0 = time.perf_counter()
for _ in range(n):
    noop()
enqueue_secs = time.perf_counter() - t0
consumer = Consumer(huey, workers=8, worker_type="thread", periodic=False, initial_delay=0.001, backoff=1.0,
                    max_delay=0.01)
start = time.time()
threading.Thread(target=consumer.run, daemon=True).start()
while True:
    with lock:
        if len(done) >= n:
            break
    time.sleep(0.02)
consumer.stop(graceful=True)
out = {"enqueue_per_s": n / enqueue_secs, "drain_per_s": n / (max(done) - start),
       "rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}
size = lambda p: os.path.getsize(p) if os.path.exists(p) else 0
out.update(db_bytes=size(path), wal_bytes=size(path + "-wal"))
time.sleep(float(os.environ.get("ORVANE_BENCH_REST_SECS", "2.5")))
out["rest_bytes"] = size(path) + size(path + "-wal")
c = sqlite3.connect(path)
c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
c.close()
out["db_bytes_checkpointed"] = size(path) + size(path + "-wal")
from drains import sqlite_pages
out.update(sqlite_pages(path))
print(json.dumps(out))
"""


CHILDREN = {"raw": child_raw, "enqueue": child_enqueue, "drain": child_drain, "latency": child_latency,
            "pg_raw": child_pg_raw}


# ---- the parent: runs children, prints the table ---------------------------

def run_child(kind: str, workdir: str, python: str = sys.executable, **kw) -> dict:
    """One child run; `python` is the interpreter, and so the build, it runs on."""
    with tempfile.TemporaryDirectory(dir=workdir) as d:
        if kind == "huey":
            cmd = [python, "-c", HUEY_CHILD, str(kw["jobs"]), os.path.join(d, "huey.db")]
        else:
            cmd = [python, os.path.abspath(__file__), "--child", kind, "--dir", d]
            for k, v in kw.items():
                cmd += [f"--{k}", str(v)]
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, env.get("PYTHONPATH")) if p)
        if python != sys.executable:
            env["ORVANE_PYTHON"] = python
        env.setdefault("ORVANE_PYTHON", python)
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=1800, env=env)
        if out.returncode != 0:
            raise SystemExit(f"{kind} {kw} failed:\n{out.stderr.strip()[-2000:]}")
        return json.loads(out.stdout.strip().splitlines()[-1])


def run_peer(system: str, n: int) -> dict:
    out = subprocess.run([sys.executable, os.path.join(HERE, "pg_peers.py"), system, str(n)], capture_output=True,
                         text=True, timeout=3600)
    if out.returncode != 0:
        raise SystemExit(f"{system} {n} failed:\n{out.stderr.strip()[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def median_of(reps: int, kind: str, workdir: str, **kw) -> dict:
    runs = [run_child(kind, workdir, **kw) for _ in range(reps)]
    return {k: statistics.median([r[k] for r in runs]) if isinstance(runs[0][k], (int, float)) else runs[0][k]
            for k in runs[0]}


def fmt_rate(v):
    return f"{v:>9,.0f}"


def ratio(a, b):
    return f"{a / b:>6.2f}x" if a and b else "     -"


def pg_section(reps: int, sizes: list[int], workdir: str, with_orvane: bool, with_peers: bool,
               procrastinate_max: int) -> None:
    """orvane on PostgreSQL, the server's raw limits and the peers, in
    interleaved rounds (each round runs every case once, so a change in the
    server's load spreads over all rows alike); every figure is the median of
    the rounds. A line per case as it finishes, then the table."""
    small = sizes[0]
    cases = []
    if with_orvane:
        cases.append(("pg_raw", {"jobs": small}))
        cases.append(("enqueue", {"jobs": small, "backend": "postgres"}))
        for n in sizes:
            for setting in ("default", "tuned"):
                cases.append(("drain", {"jobs": n, "setting": setting, "pool": "threads", "backend": "postgres"}))
        for setting in ("default", "push"):
            cases.append(("latency", {"setting": setting, "backend": "postgres", "rate": PG_LATENCY_RATE}))
    if with_peers:
        for n in sizes:
            for system in ("pgqueuer", "pgqueuer-100", "procrastinate"):
                if system != "procrastinate" or n <= procrastinate_max:
                    cases.append(("peer", {"system": system, "jobs": n}))
    got: dict[str, list[dict]] = {}
    for rnd in range(reps):
        for kind, kw in cases:
            key = kind + " " + " ".join(f"{k}={v}" for k, v in kw.items())
            if kind == "peer":
                r = run_peer(kw["system"], kw["jobs"])
            else:
                r = run_child(kind, workdir, **kw)
            got.setdefault(key, []).append(r)
            shown = ", ".join(f"{k} {v:,.1f}" if isinstance(v, float) else f"{k} {v}" for k, v in r.items())
            print(f"# round {rnd + 1}: {key}: {shown}", flush=True)

    def med(kind: str, **kw) -> dict:
        runs = got.get(kind + " " + " ".join(f"{k}={v}" for k, v in kw.items()))
        if not runs:
            return {}
        return {k: statistics.median([r[k] for r in runs]) if isinstance(runs[0][k], (int, float)) else runs[0][k]
                for k in runs[0]}

    peers = {(s, n): med("peer", system=s, jobs=n) for n in sizes for s in ("pgqueuer", "pgqueuer-100",
                                                                            "procrastinate")}
    if with_orvane:
        pg = med("pg_raw", jobs=small)
        print(f"\nPostgreSQL {pg['server']} at {PG_URL.split('@')[-1]} (synchronous_commit={pg['synchronous_commit']}),"
              f" median of {reps} interleaved rounds")
        print(f"  raw single-row commits  {fmt_rate(pg['single_commit_per_s'])}/s  (psycopg, autocommit)")
        print(f"  raw executemany rows    {fmt_rate(pg['batched_rows_per_s'])}/s  (one transaction, pipelined)")
        print(f"  raw claim+complete      {fmt_rate(pg['claim_complete_per_s'])}/s  ({WORKERS} threads, SKIP LOCKED, "
              "two commits a job)")
        e = med("enqueue", jobs=small, backend="postgres")
        print(f"  orvane ({small:,} jobs)       orvane/s      raw/s   ratio")
        print(f"  enqueue, one by one    {fmt_rate(e['single_per_s'])}  {fmt_rate(pg['single_commit_per_s'])}"
              f"  {ratio(e['single_per_s'], pg['single_commit_per_s'])}")
        print(f"  enqueue_batch, 1 call  {fmt_rate(e['batch_per_s'])}  {fmt_rate(pg['batched_rows_per_s'])}"
              f"  {ratio(e['batch_per_s'], pg['batched_rows_per_s'])}")
        print(f"  drain, {WORKERS} threads      jobs     jobs/s  x raw commits  x raw claim  x {small // 1000}k  "
              f"first 1/5  last 1/5  x PgQueuer   RSS MB")
        for n in sizes:
            for setting, peer in (("default", "pgqueuer"), ("tuned", "pgqueuer-100")):
                d = med("drain", jobs=n, setting=setting, pool="threads", backend="postgres")
                base = med("drain", jobs=small, setting=setting, pool="threads", backend="postgres")
                p = peers[(peer, n)].get("drain_per_s")
                print(f"  {setting:<18}{n:>8,}  {fmt_rate(d['drain_per_s'])}         "
                      f"{ratio(d['drain_per_s'], pg['single_commit_per_s'])}       "
                      f"{ratio(d['drain_per_s'], pg.get('claim_complete_per_s'))}  "
                      f"{ratio(d['drain_per_s'], base['drain_per_s']) if n != small else '     -'}  "
                      f"{fmt_rate(d.get('first_fifth_per_s', 0))} {fmt_rate(d.get('last_fifth_per_s', 0))}"
                      f"   {ratio(d['drain_per_s'], p) if p else '     -'} {'(' + peer + ')':<15}"
                      f"{d['rss_mb']:>5.0f}")
        print(f"  enqueue->start at {PG_LATENCY_RATE} jobs/s for 20 s   p50 ms   p99 ms")
        for setting, label in (("default", "timer mode (default settings)"),
                               ("push", "push mode (push_dispatch=True)")):
            r = med("latency", setting=setting, backend="postgres", rate=PG_LATENCY_RATE)
            print(f"    {label:<34}{r['p50_ms']:>8.1f} {r['p99_ms']:>8.1f}")
    if with_peers:
        print("\nPostgreSQL peers, drain of no-op jobs    jobs   drain/s  enqueue/s")
        for n in sizes:
            for system in ("pgqueuer", "pgqueuer-100", "procrastinate"):
                r = peers[(system, n)]
                if r:
                    print(f"  {system:<36}{n:>8,}  {fmt_rate(r['drain_per_s'])}  {fmt_rate(r['enqueue_per_s'])}")
    sys.stdout.flush()


def main() -> None:
    global WORKERS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", choices=sorted(CHILDREN), help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    parser.add_argument("--setting", default="default", help=argparse.SUPPRESS)
    parser.add_argument("--pool", default="threads", help=argparse.SUPPRESS)
    parser.add_argument("--backend", default="sqlite", help=argparse.SUPPRESS)
    parser.add_argument("--rate", type=int, default=200, help=argparse.SUPPRESS)
    parser.add_argument("--secs", type=int, default=20, help=argparse.SUPPRESS)
    parser.add_argument("--jobs", type=int, default=20_000, help=argparse.SUPPRESS)
    parser.add_argument("--workers", type=int, default=WORKERS, help=argparse.SUPPRESS)
    parser.add_argument("--steps", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--reps", type=int, default=3, help="repetitions per figure (median)")
    parser.add_argument("--sizes", default="20000,100000", help="drain sizes, comma-separated")
    parser.add_argument("--pg-sizes", default="2000,20000", help="PostgreSQL drain sizes, comma-separated")
    parser.add_argument("--procrastinate-max", type=int, default=20_000,
                        help="largest PostgreSQL drain size Procrastinate runs (it drains at tens of jobs/s)")
    parser.add_argument("--redis-sizes", default="20000,100000", help="Redis drain sizes, comma-separated")
    parser.add_argument("--redis-systems", default="",
                        help="Redis rows to run (raw, orvane-default, orvane-tuned, orvane-timer, rq, rq-simple, dramatiq, arq, "
                             "arq-tuned, saq), comma-separated; all when empty")
    parser.add_argument("--redis-metrics", default="", help="Redis cases (enqueue, drain, latency); all when empty")
    parser.add_argument("--only", default=",".join(SECTIONS), help=f"sections: {', '.join(SECTIONS)}")
    parser.add_argument("--quick", action="store_true", help="one repetition, 20,000-job rows only")
    args = parser.parse_args()
    if args.child:
        WORKERS = drains.WORKERS = args.workers
        print(json.dumps(CHILDREN[args.child](args)), flush=True)
        return

    reps = 1 if args.quick else args.reps
    sizes = [20_000] if args.quick else [int(s) for s in args.sizes.split(",") if s]
    small = sizes[0]
    only = {s.strip() for s in args.only.split(",") if s.strip()}
    load_before = os.getloadavg()
    started = time.time()
    print(f"# {os.cpu_count()} cores, {WORKERS} workers, median of {reps}, load average before "
          f"{load_before[0]:.1f} / {load_before[1]:.1f} / {load_before[2]:.1f}", flush=True)

    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as workdir:
        raw = median_of(reps, "raw", workdir, jobs=small) if "raw" in only else {}
        if raw:
            print(f"\nraw SQLite {raw['sqlite']} (Python sqlite3, WAL, synchronous=NORMAL)")
            print(f"  single-row commits      {fmt_rate(raw['single_commit_per_s'])}/s")
            print(f"  executemany rows        {fmt_rate(raw['batched_rows_per_s'])}/s  (one transaction)")
            print(f"  executemany, jobs table {fmt_rate(raw['jobs_batched_rows_per_s'])}/s  "
                  "(one transaction, orvane's own table and indexes)")
            print(f"  claim+complete          {fmt_rate(raw['claim_complete_per_s'])} jobs/s  (two commits a job)",
                  flush=True)

        if "enqueue" in only:
            e = median_of(reps, "enqueue", workdir, jobs=small)
            print(f"\nenqueue ({small:,} jobs)        orvane/s      raw/s   ratio")
            print(f"  enqueue, one by one    {fmt_rate(e['single_per_s'])}  {fmt_rate(raw.get('single_commit_per_s', 0))}"
                  f"  {ratio(e['single_per_s'], raw.get('single_commit_per_s'))}")
            print(f"  enqueue_batch, 1 call  {fmt_rate(e['batch_per_s'])}  {fmt_rate(raw.get('batched_rows_per_s', 0))}"
                  f"  {ratio(e['batch_per_s'], raw.get('batched_rows_per_s'))}")
            print(f"    beside the jobs table {fmt_rate(e['batch_per_s'])}  "
                  f"{fmt_rate(raw.get('jobs_batched_rows_per_s', 0))}"
                  f"  {ratio(e['batch_per_s'], raw.get('jobs_batched_rows_per_s'))}", flush=True)

        huey = {}
        if "huey" in only:
            for n in sizes:
                huey[n] = median_of(reps, "huey", workdir, jobs=n)

        if "drain" in only:
            print(f"\ndrain, jobs/s                 jobs     orvane      huey  x huey  x raw c+c  x tuned  "
                  f"x threads  x {small // 1000}k   RSS MB")
            results = {}
            # Tuned first and threads first, so every row's ratios are known
            # when it is printed.
            plan = [(s, p) for s in ("tuned", "default", "push") for p in ("threads", "async", "prefork")]
            for n in sizes:
                for setting, pool in plan:
                    if n != small and pool != "threads":
                        continue
                    r = median_of(reps, "drain", workdir, jobs=n, setting=setting, pool=pool)
                    results[(n, setting, pool)] = r
                    v = r["drain_per_s"]
                    tuned = results.get((n, "tuned", pool), {}).get("drain_per_s")
                    threads = results.get((n, setting, "threads"), {}).get("drain_per_s")
                    base = results.get((small, setting, pool), {}).get("drain_per_s")
                    h = huey.get(n, {}).get("drain_per_s")
                    print(f"  {setting + ' ' + pool:<26}{n:>8,}  {fmt_rate(v)} {fmt_rate(h or 0)}  {ratio(v, h)}"
                          f"    {ratio(v, raw.get('claim_complete_per_s'))}  "
                          f"{ratio(v, tuned) if setting != 'tuned' else '     -'}  "
                          f"  {ratio(v, threads) if pool != 'threads' else '     -'}  "
                          f"{ratio(v, base) if n != small else '     -'}  {r['rss_mb']:>7.0f}", flush=True)
        if huey:
            for n, h in huey.items():
                print(f"  huey SqliteHuey, 8 threads {n:>8,}  drain {fmt_rate(h['drain_per_s'])}/s  "
                      f"enqueue {fmt_rate(h['enqueue_per_s'])}/s  RSS {h['rss_mb']:.0f} MB")

        if "postgres" in only or "pgpeers" in only:
            pg_section(reps, [int(x) for x in args.pg_sizes.split(",") if x], workdir, "postgres" in only,
                       "pgpeers" in only, args.procrastinate_max)

        if "latency" in only:
            print("\nenqueue->start at 200 jobs/s for 20 s      p50 ms   p99 ms   RSS MB")
            for setting, label in (("default", "timer mode (default settings)"),
                                   ("push", "push mode, producer in the worker")):
                r = median_of(reps, "latency", workdir, setting=setting)
                print(f"  {label:<38}{r['p50_ms']:>8.1f} {r['p99_ms']:>8.1f} {r['rss_mb']:>8.0f}", flush=True)

        if "redis" in only:
            import redis_rows

            redis_sizes = [20_000] if args.quick else [int(s) for s in args.redis_sizes.split(",") if s]
            systems = {s.strip() for s in args.redis_systems.split(",") if s.strip()}
            metrics = {s.strip() for s in args.redis_metrics.split(",") if s.strip()}
            redis_rows.section(reps, redis_sizes, systems, workdir, log=lambda line: print(line, flush=True),
                               metrics=metrics)

    load_after = os.getloadavg()
    print(f"\n# {time.time() - started:.0f} s, load average after {load_after[0]:.1f} / {load_after[1]:.1f} / "
          f"{load_after[2]:.1f}")


if __name__ == "__main__":
    main()
