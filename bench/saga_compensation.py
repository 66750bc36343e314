"""The cost of starting a saga's compensations.

A saga of N steps in a row, every step but the last naming a compensation,
runs until its last step fails, with the compensation held back (as a worker
killed between failing the run and compensating it leaves it). The bench
then moves the run to compensating and times the tracker's enqueue of the
whole chain of compensations (``compensation.enqueue_compensations``), counting
the queue calls it makes; it repeats that over several runs and gives the
median time per compensation.

    .venv/bin/python bench/saga_compensation.py                       # 20 steps, 5 runs, every backend
    .venv/bin/python bench/saga_compensation.py --steps 50 --backends sqlite

PostgreSQL runs on a schema of its own (dropped at the end) on
ORVANE_BENCH_PG_DSN, by default the test server's database `test`; Redis on
ORVANE_BENCH_REDIS_URL, by default database 1 of a server on
127.0.0.1:6395, which each run empties first (FLUSHDB). The script runs unchanged on a build that still makes a
compensation with the separate read, enqueue, read and tie.
"""

from __future__ import annotations

import argparse
import collections
import os
import statistics
import subprocess
import sys
import tempfile
import time

from orvane import _orvane
from orvane.task_queue import TaskQueue
from orvane.workflows import compensation, submit_workflow
from orvane.workflows.tracker import Settings, Tracker
from workflow_reconcile import PG_DSN, Counting, drain, drop_schema
REDIS_URL = os.environ.get("ORVANE_BENCH_REDIS_URL", "redis://127.0.0.1:6395/1")


def step(name):
    return name


def boom(name):
    raise ValueError(f"{name} failed")


def undo(result):
    return result


TASKS = {"step": step, "boom": boom, "undo": undo}


def stage(q, n):
    """A failed saga of n steps whose compensations are not enqueued yet."""
    TaskQueue(q).register()
    names = [f"s{i}" for i in range(n)]
    b = _orvane.PyWorkflowBuilder()
    for i, name in enumerate(names):
        b.add_step(name, "boom" if i == n - 1 else "step", after=[names[i - 1]] if i else None, max_retries=0)
    payloads = {name: TaskQueue.serialize_payload((name,)) for name in names}
    run_id = submit_workflow(q, "saga", 1, b, payloads, compensate={name: "undo" for name in names[:-1]}).run_id

    class HeldCompensation(Tracker):
        def compensate(self, run_id, d):
            return False

    # Reconcile passes this far apart never run while the worker drains.
    with HeldCompensation(q, Settings(reconcile_interval_s=3600)).attached():
        drain(q, lambda q: q.get_workflow_run_status(run_id).state == "failed", tasks=TASKS)
    assert q.set_workflow_run_compensating(run_id)
    return run_id


def measure(q, run_id, n):
    d = Tracker(q).definition(run_id)
    tasks = d.compensation_tasks()
    _, listed = q.get_workflow_run_detail(run_id)
    counting = Counting(q)
    start = time.perf_counter()
    compensation.enqueue_compensations(counting, run_id, d, tasks, listed)
    elapsed = time.perf_counter() - start
    _, nodes = q.get_workflow_run_detail(run_id)
    tied = sum(1 for x in nodes if x.compensation_job_id)
    assert tied == n - 1, tied
    return elapsed, counting.calls


def open_queue(backend, tmp):
    if backend == "sqlite":
        return _orvane.PyQueue(db_path=os.path.join(tmp, "bench.db")), None
    if backend == "redis":
        subprocess.run(["redis-cli", "-u", REDIS_URL, "FLUSHDB"], check=True, capture_output=True)
        return _orvane.PyQueue(backend="redis", db_url=REDIS_URL), None
    schema = f"orvane_bench_{os.getpid()}_{int(time.time() * 1000)}"
    return _orvane.PyQueue(backend="postgres", db_url=PG_DSN, schema=schema, pool_size=8), schema


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--steps", type=int, default=20)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--backends", nargs="+", default=["sqlite", "postgres", "redis"])
    args = ap.parse_args()
    print(f"load average at start: {os.getloadavg()[0]:.1f}")
    print(f"{'backend':9} {'steps':>5} {'runs':>4} {'median ms per compensation':>27} {'queue calls per compensation':>29}")
    for backend in args.backends:
        times, calls = [], collections.Counter()
        for _ in range(args.runs):
            with tempfile.TemporaryDirectory() as tmp:
                q, schema = open_queue(backend, tmp)
                try:
                    run_id = stage(q, args.steps)
                    elapsed, counted = measure(q, run_id, args.steps)
                finally:
                    del q
                    if schema:
                        drop_schema(schema)
            times.append(elapsed * 1000 / (args.steps - 1))
            calls = counted
        per = sum(calls.values()) / (args.steps - 1)
        print(f"{backend:9} {args.steps:>5} {args.runs:>4} {statistics.median(times):>27.2f} {per:>29.1f}"
              f"   {dict(calls)}", flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())
