"""The PostgreSQL peers of the bench: PgQueuer and Procrastinate, each on a
schema of its own on the bench's server (dropped afterwards), 8 concurrent
no-op jobs, the same drain as orvane's rows: enqueued first, timed from
just before the worker starts to the last job's run.

Run as a child of throughput.py: `pg_peers.py SYSTEM JOBS` prints one JSON
line: the drain, the enqueue of the first 2,000 jobs one call each (a
tenth of them at most; ORVANE_BENCH_PEER_SINGLE) and of the rest in calls
of 1,000, and what the drain cost per job (pg_counters.py, and the
worker's CPU). Systems: pgqueuer (its default batch of 10), pgqueuer-100
(batch 100), procrastinate. Install them first:
pip install -r bench/requirements-postgres.txt
"""

import asyncio
import json
import os
import sys
import time
from datetime import timedelta

import psycopg

import pg_counters

PG_URL = os.environ.get("ORVANE_BENCH_PG_URL", "postgresql://postgres@127.0.0.1:5432/test")
WORKERS = 8
# PgQueuer's jobs enqueued one call each before the rest go in calls of 1,000.
SINGLE_ENQUEUES = int(os.environ.get("ORVANE_BENCH_PEER_SINGLE", "2000"))


def fresh_schema(name: str) -> str:
    schema = f"peer_{name.replace('-', '_')}_{os.getpid()}"
    with psycopg.connect(PG_URL, autocommit=True) as db:
        db.execute("SET client_min_messages TO warning")
        db.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
        db.execute(f'CREATE SCHEMA "{schema}"')
    return schema


def drop_schema(schema: str) -> None:
    with psycopg.connect(PG_URL, autocommit=True) as db:
        db.execute("SET client_min_messages TO warning")
        db.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


async def pgqueuer_drain(n: int, batch: int, schema: str) -> dict:
    from pgqueuer import PgQueuer
    from pgqueuer.db import PsycopgDriver
    from pgqueuer.queries import Queries

    opts = f"-c search_path={schema}"
    setup = await psycopg.AsyncConnection.connect(PG_URL, autocommit=True, options=opts)
    queries = Queries(PsycopgDriver(setup))
    await queries.install()
    # The first jobs one call each, the rest in calls of 1,000.
    single = min(n // 10, SINGLE_ENQUEUES)
    t0 = time.perf_counter()
    for _ in range(single):
        await queries.enqueue("noop", None, 0)
    single_secs = time.perf_counter() - t0
    t0 = time.perf_counter()
    for start in range(single, n, 1000):
        size = min(1000, n - start)
        await queries.enqueue(["noop"] * size, [None] * size, [0] * size)
    enqueue_secs = time.perf_counter() - t0

    await setup.close()
    pg_counters.settle()
    with psycopg.connect(PG_URL, autocommit=True) as db:
        before = pg_counters.snapshot(db, schema)
    conn = await psycopg.AsyncConnection.connect(PG_URL, autocommit=True, options=opts)
    pgq = PgQueuer(PsycopgDriver(conn))
    done = [0]
    last = [0.0]

    @pgq.entrypoint("noop")
    async def noop(job):
        done[0] += 1
        last[0] = time.time()
        if done[0] >= n:
            pgq.shutdown.set()

    cpu_before = os.times()
    start = time.time()
    await pgq.run(batch_size=batch, dequeue_timeout=timedelta(seconds=1))
    cpu_after = os.times()
    await conn.close()
    pg_counters.settle()
    with psycopg.connect(PG_URL, autocommit=True) as db:
        costs = pg_counters.per_job(before, pg_counters.snapshot(db, schema), n)
    cpu_s = (cpu_after.user - cpu_before.user) + (cpu_after.system - cpu_before.system)
    return {"drain_per_s": n / (last[0] - start), "enqueue_per_s": (n - single) / enqueue_secs if n > single else 0.0,
            "single_enqueue_per_s": single / single_secs if single else 0.0,
            "worker_cpu_us_per_job": cpu_s * 1e6 / n, **costs}


async def procrastinate_drain(n: int, schema: str) -> dict:
    import procrastinate

    app = procrastinate.App(
        connector=procrastinate.PsycopgConnector(conninfo=PG_URL, kwargs={"options": f"-c search_path={schema}"}))
    done = [0]
    last = [0.0]

    @app.task(name="noop")
    async def noop():
        done[0] += 1
        last[0] = time.time()

    async with app.open_async():
        await app.schema_manager.apply_schema_async()
        t0 = time.perf_counter()
        for start in range(0, n, 1000):
            size = min(1000, n - start)
            await noop.batch_defer_async(*([{}] * size))
        enqueue_secs = time.perf_counter() - t0
        start = time.time()
        await app.run_worker_async(concurrency=WORKERS, wait=False, install_signal_handlers=False)
    if done[0] != n:
        raise SystemExit(f"procrastinate ran {done[0]} of {n}")
    return {"drain_per_s": n / (last[0] - start), "enqueue_per_s": n / enqueue_secs}


def main() -> None:
    import logging

    logging.basicConfig(level=logging.WARNING)
    system, n = sys.argv[1], int(sys.argv[2])
    schema = fresh_schema(system)
    try:
        if system == "procrastinate":
            out = asyncio.run(procrastinate_drain(n, schema))
        else:
            out = asyncio.run(pgqueuer_drain(n, 100 if system == "pgqueuer-100" else 10, schema))
    finally:
        drop_schema(schema)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
