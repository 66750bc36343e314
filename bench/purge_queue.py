"""`purge_queue` of a large backlog whose jobs have dependents.

    python bench/purge_queue.py [--backends postgres,sqlite] [--jobs 1000000] [--every 50] [--rounds 1]

The interpreter is the build measured (a worktree's `.venv/bin/python`);
run it with two interpreters for a before and after. Per round and backend
it fills a fresh store (a PostgreSQL schema of its own on a cluster of the
run's own, `own_postgres.py`, or on ORVANE_BENCH_PG_URL with `--pg-url`; a
SQLite file) with `--jobs` pending jobs in queue `bk` by `enqueue_batch`,
and one pending job in queue `kids` waiting on every `--every`-th of them,
then times one `purge_queue("bk")` and checks that it answered every job
and that no job of `kids` is left pending. A line per case, then the
medians as JSON.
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
from own_postgres import OwnPostgres  # noqa: E402

BATCH = 10_000


def fill(q, jobs: int, every: int) -> int:
    from orvane.task_queue import TaskQueue

    payload = TaskQueue.serialize_payload()
    parents = []
    for start in range(0, jobs, BATCH):
        n = min(BATCH, jobs - start)
        parents += [j.id for j in q.enqueue_batch(["bench.noop"] * n, [payload] * n, queues=["bk"] * n)]
    kids = 0
    for parent in parents[::every]:
        q.enqueue("bench.noop", payload, queue="kids", depends_on=[parent])
        kids += 1
    return kids


def pending_kids(store: BenchStore) -> int:
    db = store.connect()
    try:
        return db.execute("SELECT COUNT(*) FROM jobs WHERE queue = 'kids' AND status = 0").fetchone()[0]
    finally:
        db.close()


def one_round(backend: str, directory: str, name: str, jobs: int, every: int) -> float:
    store = BenchStore(backend, directory, name)
    try:
        q = store.queue()
        kids = fill(q, jobs, every)
        t0 = time.perf_counter()
        purged = q.purge_queue("bk")
        secs = time.perf_counter() - t0
        left = pending_kids(store)
        print(f"{backend}: purge_queue of {purged} jobs ({kids} with a dependent) in {secs:.1f} s; "
              f"{left} dependents left pending", flush=True)
        assert purged == jobs, purged
        assert left == 0, left
        return secs
    finally:
        store.drop()


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--backends", default="postgres")
    ap.add_argument("--jobs", type=int, default=1_000_000)
    ap.add_argument("--every", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--pg-url", action="store_true", help="use ORVANE_BENCH_PG_URL instead of a cluster of our own")
    args = ap.parse_args()
    server = None
    if "postgres" in args.backends.split(",") and not args.pg_url:
        server = OwnPostgres()
        os.environ.update(server.env())
        drains.PG_URL = server.url
    try:
        times: dict[str, list[float]] = {}
        with tempfile.TemporaryDirectory() as directory:
            for r in range(args.rounds):
                for backend in args.backends.split(","):
                    times.setdefault(backend, []).append(
                        one_round(backend, directory, f"purge{r}", args.jobs, args.every))
        print(json.dumps({b: round(statistics.median(t), 1) for b, t in times.items()}))
    finally:
        if server is not None:
            server.stop()


if __name__ == "__main__":
    main()
