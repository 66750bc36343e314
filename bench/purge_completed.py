"""`purge_completed` on a store whose metrics table is large.

    python bench/purge_completed.py [--backends postgres,sqlite] [--metrics 1000000] [--jobs 5000] [--rounds 3]

The interpreter is the build measured (a worktree's `.venv/bin/python`);
run it with two interpreters for a before and after. Per round and backend
it fills a fresh store (a PostgreSQL schema of its own on
ORVANE_BENCH_PG_URL, or a SQLite file) by SQL, as no drain could in
reasonable time: `--jobs` complete archived jobs finished long ago, each with
one metric row, and metric rows of other jobs up to `--metrics` rows in all,
then ANALYZE. It times one `purge_completed` call that removes every one of
those jobs (500 a batch) and checks that their metric rows went with them
and the others stayed. On PostgreSQL it first times the metrics delete of
one batch under a generic plan (`plan_cache_mode = force_generic_plan`, the
plan a server may settle on after five executions of the prepared
statement), in a transaction rolled back. Where the build's migrations
index the metrics by job, it also times that migration alone on the filled
store (the index dropped and its ledger row deleted, then `migrate()`).
A line per case, then the medians as JSON. `--own-postgres` runs on a
cluster of the run's own (`own_postgres.py`) instead.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drains  # noqa: E402
from drains import BenchStore  # noqa: E402

BATCH = 500
INDEX = "idx_task_metrics_job_id"
INDEX_VERSION = "0035_task_metrics_job_index"


def series(n: int) -> str:
    """1..n as a row source both servers read (SQLite has no generate_series)."""
    return f"WITH RECURSIVE s(g) AS (SELECT 1 UNION ALL SELECT g + 1 FROM s WHERE g < {n})"


def fill(store: BenchStore, jobs: int, metrics: int) -> None:
    """`jobs` archived complete jobs `pj<n>` completed at 1000 ms, copies of
    one cancelled job; a metric row for each and rows for other jobs up to
    `metrics` in all, recorded later."""
    from orvane.task_queue import TaskQueue

    q = store.queue()
    q.migrate()  # the workflow schema too, so that only the index is timed below
    template = q.enqueue("bench.noop", TaskQueue.serialize_payload()).id
    assert q.cancel_job(template)
    db = store.connect()
    try:
        cols = [r[1] for r in db.execute("PRAGMA table_info(archived_jobs)").fetchall()] if store.backend == "sqlite" \
            else [r[0] for r in db.execute(
                "SELECT column_name FROM information_schema.columns WHERE table_schema = %s "
                "AND table_name = 'archived_jobs' ORDER BY ordinal_position", (store.schema,)).fetchall()]
        made = {"id": "'pj' || g", "status": "2", "completed_at": "1000"}
        select = ", ".join(made.get(c, f"t.{c}") for c in cols)
        statements = [
            f"{series(jobs)} INSERT INTO archived_jobs ({', '.join(cols)}) "
            f"SELECT {select} FROM archived_jobs t, s WHERE t.id = '{template}'",
            f"{series(metrics)} INSERT INTO task_metrics (id, task_name, job_id, wall_time_ns, memory_bytes, "
            f"succeeded, recorded_at) SELECT 'm' || g, 'bench.noop', CASE WHEN g <= {jobs} THEN 'pj' || g "
            f"ELSE 'other' || g END, 1000, 0, TRUE, 2000 + g FROM s",
            "ANALYZE",
        ]
        if store.backend == "sqlite":
            db.execute("BEGIN")
            for st in statements[:-1]:
                db.execute(st)
            db.execute("COMMIT")
            db.execute("ANALYZE")
        else:
            for st in statements:
                db.execute(st)
    finally:
        db.close()


def generic_batch_delete_ms(store: BenchStore, jobs: int) -> float:
    """One batch's metrics delete, as the purge sends it, under a generic
    plan; rolled back."""
    db = store.connect()
    try:
        ids = [f"pj{g}" for g in range(1, min(jobs, BATCH) + 1)]
        db.execute("BEGIN")
        db.execute("SET LOCAL plan_cache_mode = force_generic_plan")
        db.execute("PREPARE bench_delete(text[]) AS DELETE FROM task_metrics WHERE task_metrics.job_id = ANY($1)")
        t0 = time.perf_counter()
        # EXECUTE takes no bound values: the ids stand inline, as the
        # server's generic plan does not look at them anyway.
        db.execute("EXECUTE bench_delete(ARRAY[{}])".format(", ".join(f"'{i}'" for i in ids)))
        ms = (time.perf_counter() - t0) * 1000
        db.execute("ROLLBACK")
        db.execute("DEALLOCATE bench_delete")
        return ms
    finally:
        db.close()


def has_index(store: BenchStore) -> bool:
    db = store.connect()
    try:
        if store.backend == "sqlite":
            rows = db.execute("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", (INDEX,)).fetchall()
        else:
            rows = db.execute("SELECT 1 FROM pg_indexes WHERE schemaname = %s AND indexname = %s",
                              (store.schema, INDEX)).fetchall()
        return bool(rows)
    finally:
        db.close()


def index_build_secs(store: BenchStore) -> float:
    """The metrics index's migration alone, on the filled store."""
    db = store.connect()
    try:
        db.execute(f"DROP INDEX {INDEX}")
        db.execute(f"DELETE FROM schema_migrations WHERE version = '{INDEX_VERSION}'")
        if store.backend == "sqlite":
            db.commit()
    finally:
        db.close()
    from orvane import _orvane

    q = _orvane.PyQueue(**store.kwargs, auto_migrate=False)
    t0 = time.perf_counter()
    report = q.migrate()
    secs = time.perf_counter() - t0
    assert report["applied"] == [INDEX_VERSION], report
    return secs


def one_case(backend: str, workdir: str, jobs: int, metrics: int) -> dict:
    store = BenchStore(backend, workdir, f"purge_{os.urandom(3).hex()}")
    try:
        t0 = time.perf_counter()
        fill(store, jobs, metrics)
        out = {"fill_secs": round(time.perf_counter() - t0, 2), "indexed": has_index(store)}
        if backend == "postgres":
            out["generic_batch_delete_ms"] = round(generic_batch_delete_ms(store, jobs), 1)
        q = store.queue()
        t0 = time.perf_counter()
        purged = q.purge_completed(1)
        secs = time.perf_counter() - t0
        assert purged == jobs, purged
        db = store.connect()
        try:
            left = db.execute("SELECT COUNT(*) FROM task_metrics").fetchone()[0]
            theirs = db.execute("SELECT COUNT(*) FROM task_metrics WHERE job_id LIKE 'pj%'").fetchone()[0]
        finally:
            db.close()
        assert (left, theirs) == (metrics - jobs, 0), (left, theirs)
        batches = -(-jobs // BATCH)
        out.update(purge_secs=round(secs, 3), batch_ms=round(secs * 1000 / batches, 1))
        if out["indexed"]:
            out["index_build_secs"] = round(index_build_secs(store), 2)
        return out
    finally:
        store.drop()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--backends", default="postgres,sqlite")
    parser.add_argument("--metrics", type=int, default=1_000_000, help="metric rows in all")
    parser.add_argument("--jobs", type=int, default=5_000, help="complete archived jobs purged, one metric row each")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--own-postgres", action="store_true", help="a cluster of the run's own")
    args = parser.parse_args()
    server = None
    if args.own_postgres:
        from own_postgres import OwnPostgres

        server = OwnPostgres()
        # BenchStore reads the address from the drains module, imported already.
        drains.PG_URL = server.url
    got: dict[str, list[dict]] = {}
    try:
        with tempfile.TemporaryDirectory() as workdir:
            for _ in range(args.rounds):
                for backend in [b for b in args.backends.split(",") if b]:
                    r = one_case(backend, workdir, args.jobs, args.metrics)
                    got.setdefault(backend, []).append(r)
                    print(f"# {backend}: {json.dumps(r)}", flush=True)
    finally:
        if server is not None:
            server.stop()
    medians = {b: {k: statistics.median(r[k] for r in runs) for k in runs[0] if not isinstance(runs[0][k], bool)}
               for b, runs in got.items()}
    print(json.dumps(medians, indent=1))


if __name__ == "__main__":
    main()
