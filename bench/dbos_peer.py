"""DBOS Transact beside orvane's workflow rows: a workflow of 10 no-op steps,
on a SQLite file or a PostgreSQL database of its own, in this process.

    python bench/dbos_peer.py chain --db sqlite --dir DIR --runs 30     # one workflow at a time, p50 ms
    python bench/dbos_peer.py burst --db postgres --dir DIR --n 200     # N workflows at once on a queue

`chain` calls the workflow directly, one after the other with 50 ms
between them (low load, as workflow_latency.py's chains), and gives the
p50 from the call to its return. `burst` enqueues N workflows on a queue
of --workers (8; its worker concurrency) polled every 10 ms and waits for
every result: workflows/s and steps/s (10 a workflow, each recorded). Prints
one JSON line. PostgreSQL is ORVANE_BENCH_PG_URL, where a database of the
bench's own is made and dropped (DBOS keeps its tables in a database it
owns). Install it into the bench's venv first: `pip install dbos`.
"""

from __future__ import annotations

import argparse
import json
import logging
import os
import statistics
import sys
import time

import psycopg

from drains import PG_URL

STEPS = 10


def pg_database_url(name: str) -> str:
    with psycopg.connect(PG_URL, autocommit=True) as db:
        db.execute(f'DROP DATABASE IF EXISTS "{name}"')
        db.execute(f'CREATE DATABASE "{name}"')
    base = PG_URL.rsplit("/", 1)[0].replace("postgresql://", "postgresql+psycopg://")
    return f"{base}/{name}"


def pg_drop_database(name: str) -> None:
    with psycopg.connect(PG_URL, autocommit=True) as db:
        db.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mode", choices=["chain", "burst"])
    ap.add_argument("--db", choices=["sqlite", "postgres"], default="sqlite")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--n", type=int, default=200)
    ap.add_argument("--workers", type=int, default=8, help="the queue's worker concurrency (burst)")
    args = ap.parse_args()
    logging.basicConfig(level=logging.WARNING)

    from dbos import DBOS

    database = f"bench_dbos_{os.getpid()}"
    if args.db == "sqlite":
        url = f"sqlite:///{os.path.join(args.dir, 'dbos.sqlite')}"
    else:
        url = pg_database_url(database)
    DBOS(config={"name": "orvane-bench", "system_database_url": url, "log_level": "WARNING",
                 "sys_db_pool_size": 2 * args.workers})
    @DBOS.step()
    def step(i: int) -> int:
        return i

    @DBOS.workflow()
    def chain() -> int:
        for i in range(STEPS):
            step(i)
        return STEPS

    DBOS.launch()
    queue = DBOS.register_queue("bench", worker_concurrency=args.workers, polling_interval_sec=0.01)
    try:
        chain()  # warms the tables and the sessions
        if args.mode == "chain":
            took = []
            for _ in range(args.runs):
                t0 = time.perf_counter()
                chain()
                took.append((time.perf_counter() - t0) * 1000)
                time.sleep(0.05)
            out = {"chain_p50": statistics.median(took)}
        else:
            t0 = time.perf_counter()
            handles = [queue.enqueue(chain) for _ in range(args.n)]
            for h in handles:
                h.get_result()
            secs = time.perf_counter() - t0
            out = {"chains_per_s": args.n / secs, "steps_per_s": args.n * STEPS / secs}
    finally:
        DBOS.destroy()
        if args.db == "postgres":
            pg_drop_database(database)
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
