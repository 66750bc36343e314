"""orvane's PostgreSQL enqueue beside PgQueuer's, in interleaved rounds.

    python bench/pg_enqueue_peers.py [--jobs 5000] [--rounds 3] [--cpu 2] [--before PYTHON]

Each round runs, each in a fresh process pinned to one CPU (`--cpu`, through
taskset when it is on PATH): orvane's `enqueue` one call per job and one
`enqueue_batch` call of all the jobs, then PgQueuer's `enqueue` one call per
job and one call with all the jobs, on schemas of their own (dropped
afterwards) on ORVANE_BENCH_PG_URL. One client thread each; PgQueuer on its
own asyncio loop, as it is used. A line per run, then the medians as JSON
and a table. `--strace` also counts each system's socket writes per single
enqueue (strace on PATH): the client's requests, one per round trip.
`--before` adds a row for another build of orvane, run by that interpreter
(a worktree's `.venv/bin/python`) in the same rounds. PgQueuer comes from
requirements-postgres.txt.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import psycopg

PG_URL = os.environ.get("ORVANE_BENCH_PG_URL", "postgresql://postgres@127.0.0.1:5432/test")


def schema_for(system: str) -> str:
    return f"enq_{system}_{os.getpid()}"


def drop_schema(schema: str) -> None:
    with psycopg.connect(PG_URL, autocommit=True) as db:
        db.execute("SET client_min_messages TO warning")
        db.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def child_orvane(n: int, only_single: bool) -> dict:
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    payload = TaskQueue.serialize_payload()
    out = {}
    for kind in ("single", "batch"):
        if kind == "batch" and only_single:
            break
        schema = schema_for("orvane_" + kind)
        try:
            q = _orvane.PyQueue(backend="postgres", db_url=PG_URL, schema=schema)
            q.enqueue("bench.warm", payload)
            t0 = time.perf_counter()
            if kind == "single":
                for _ in range(n):
                    q.enqueue("bench.noop", payload)
            else:
                q.enqueue_batch(["bench.noop"] * n, [payload] * n)
            out[kind + "_per_s"] = n / (time.perf_counter() - t0)
            del q
        finally:
            drop_schema(schema)
    return out


async def pgqueuer_run(n: int, only_single: bool) -> dict:
    from pgqueuer.db import PsycopgDriver
    from pgqueuer.queries import Queries

    out = {}
    for kind in ("single", "batch"):
        if kind == "batch" and only_single:
            break
        schema = schema_for("pgqueuer_" + kind)
        with psycopg.connect(PG_URL, autocommit=True) as db:
            db.execute(f'CREATE SCHEMA "{schema}"')
        try:
            conn = await psycopg.AsyncConnection.connect(PG_URL, autocommit=True, options=f"-c search_path={schema}")
            queries = Queries(PsycopgDriver(conn))
            await queries.install()
            await queries.enqueue("warm", None, 0)
            t0 = time.perf_counter()
            if kind == "single":
                for _ in range(n):
                    await queries.enqueue("noop", None, 0)
            else:
                await queries.enqueue(["noop"] * n, [None] * n, [0] * n)
            out[kind + "_per_s"] = n / (time.perf_counter() - t0)
            await conn.close()
        finally:
            drop_schema(schema)
    return out


def child(system: str, n: int, only_single: bool) -> None:
    if system == "orvane":
        out = child_orvane(n, only_single)
    else:
        out = asyncio.run(pgqueuer_run(n, only_single))
    print(json.dumps(out))


def run(system: str, n: int, cpu: str, only_single: bool = False, prefix: list[str] | None = None,
        python: str = sys.executable) -> dict:
    cmd = [python, os.path.abspath(__file__), "--child", system, "--jobs", str(n)]
    if only_single:
        cmd.append("--single")
    if cpu and shutil.which("taskset"):
        cmd = ["taskset", "-c", cpu] + cmd
    res = subprocess.run((prefix or []) + cmd, capture_output=True, text=True, check=True)
    return json.loads(res.stdout.strip().splitlines()[-1])


def writes_per_enqueue(system: str, cpu: str, python: str) -> float:
    """Socket writes per single enqueue: the difference between a run of
    2,000 and one of 1,000 enqueues, over 1,000, so setup and teardown
    cancel out."""
    counts = []
    for n in (1000, 2000):
        with tempfile.NamedTemporaryFile(suffix=".strace") as f:
            run(system, n, cpu, True, ["strace", "-f", "-qq", "-e", "trace=sendto,write,sendmsg", "-o", f.name],
                python)
            with open(f.name) as log:
                counts.append(sum(1 for line in log if ("sendto(" in line or "sendmsg(" in line)))
    return (counts[1] - counts[0]) / 1000


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=5000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpu", default="2", help="the CPU each child is pinned to; empty: not pinned")
    parser.add_argument("--strace", action="store_true")
    parser.add_argument("--before", default="", help="the python of another orvane build, for a row of its own")
    parser.add_argument("--child", default="")
    parser.add_argument("--single", action="store_true")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.jobs, args.single)
        return
    # A row's name, the child system it runs and its interpreter.
    rows = [("orvane", "orvane", sys.executable), ("pgqueuer", "pgqueuer", sys.executable)]
    if args.before:
        rows.insert(0, ("orvane before", "orvane", args.before))
    got: dict[str, list[dict]] = {name: [] for name, _, _ in rows}
    for rnd in range(args.rounds):
        for name, system, python in rows:
            r = run(system, args.jobs, args.cpu, python=python)
            got[name].append(r)
            print(f"# round {rnd + 1}: {name}: " + ", ".join(f"{k} {v:,.0f}" for k, v in r.items()), flush=True)
    med = {s: {k: statistics.median(r[k] for r in runs) for k in runs[0]} for s, runs in got.items()}
    if args.strace and shutil.which("strace"):
        for name, system, python in rows:
            med[name]["socket_writes_per_enqueue"] = writes_per_enqueue(system, args.cpu, python)
    print(json.dumps(med))
    p = med["pgqueuer"]
    print(f"\n{args.jobs:,} jobs, median of {args.rounds}   single/s   x PgQueuer    batch/s   x PgQueuer"
          + ("   writes/enqueue" if "socket_writes_per_enqueue" in p else ""))
    for name, _, _ in rows:
        r = med[name]
        line = (f"  {name:<22}{r['single_per_s']:>9,.0f}   {r['single_per_s'] / p['single_per_s']:8.2f}x"
                f"  {r['batch_per_s']:>9,.0f}   {r['batch_per_s'] / p['batch_per_s']:8.2f}x")
        if "socket_writes_per_enqueue" in r:
            line += f"   {r['socket_writes_per_enqueue']:>14.2f}"
        print(line)

if __name__ == "__main__":
    main()
