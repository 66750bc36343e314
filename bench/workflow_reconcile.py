"""The cost of reconciling a fan-out whose children's outcomes were lost.

A run fans out into N children; a worker runs every job but hands none of
the children's outcomes to the tracker (as a worker killed after each settle
would), so every child node is left unsettled over a finished job. The bench
then times the reconcile passes (``Tracker.reconcile``, with
no grace period) that settle those children, finish the parent and create
the fan-in's job, and counts the workflow calls the passes make on the
queue.

    .venv/bin/python bench/workflow_reconcile.py                    # 1,000 and 5,000, SQLite and PostgreSQL
    .venv/bin/python bench/workflow_reconcile.py --children 1000 --backends sqlite

PostgreSQL runs on a schema of its own (dropped at the end) on
ORVANE_BENCH_PG_DSN, by default the test server's database `test`. The
machine is shared, so single figures move from run to run; the ratio between
N and 5 N within one run is what shows the growth.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import sys
import tempfile
import threading
import time

from orvane import _orvane
from orvane.task_queue import TaskQueue
from orvane.workflows import submit_workflow
from orvane.workflows.tracker import Settings, Tracker

PG_DSN = os.environ.get("ORVANE_BENCH_PG_DSN", "postgresql://postgres@127.0.0.1:5432/test")
MAX_PASSES = 50


def split(n):
    return list(range(n))


def child(x):
    return x


def gather(ids):
    return len(ids)


TASKS = {"split": split, "child": child, "gather": gather}


class Counting:
    """The queue, counting the calls made on it by name."""

    def __init__(self, q):
        self._q = q
        self.calls = collections.Counter()

    def __getattr__(self, name):
        attr = getattr(self._q, name)
        if not callable(attr):
            return attr

        def call(*args, **kwargs):
            self.calls[name] += 1
            return attr(*args, **kwargs)

        return call


def drain(q, done, timeout=600, tasks=None):
    """Runs a worker of `tasks` (this bench's by default) until done(q) holds."""
    stop = threading.Event()

    def stopper():
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not done(q):
            time.sleep(0.05)
        q.request_shutdown()
        stop.set()

    t = threading.Thread(target=stopper, daemon=True)
    t.start()
    q.begin_run()
    try:
        q.run_worker(tasks or TASKS, [], threads=8, drain_timeout_secs=10)
    finally:
        q.end_run()
        t.join()
    if not done(q):
        raise RuntimeError("the worker did not get there in time")


def stage(q, n):
    """A run whose N children all ran with no outcome recorded."""
    TaskQueue(q).register()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("split", "split", fan_out="child")
    b.add_step("gather", "gather", after=["split"], fan_in="split")
    run_id = submit_workflow(q, "bench", 1, b, {"split": TaskQueue.serialize_payload((n,))}).run_id

    class OnlyTheParent(Tracker):
        def on_job_outcome(self, job, outcome, error, tie=None):
            if json.loads(job.metadata).get("workflow_node_name") == "split":
                super().on_job_outcome(job, outcome, error, tie)

    # Reconcile passes this far apart never run while the worker drains.
    with OnlyTheParent(q, Settings(reconcile_interval_s=3600)).attached():
        drain(q, lambda q: q.stats()["completed"] >= n + 1)
    _, nodes = q.get_workflow_run_detail(run_id)
    # Each child reads running (its job started it) with its outcome unheard.
    unsettled = sum(1 for x in nodes if x.node_name.startswith("split[") and x.status in ("pending", "running"))
    assert unsettled == n, unsettled
    return run_id


def measure(q, run_id):
    counting = Counting(q)
    t = Tracker(counting, Settings(reconcile_grace_ms=0))
    passes = []
    for _ in range(MAX_PASSES):
        start = time.perf_counter()
        t.reconcile()
        passes.append(time.perf_counter() - start)
        _, nodes = q.get_workflow_run_detail(run_id)
        if any(x.node_name == "gather" and x.job_id for x in nodes):
            break
    else:
        raise RuntimeError("the fan-out was not finished by the reconcile")
    _, nodes = q.get_workflow_run_detail(run_id)
    by_status = collections.Counter(x.status for x in nodes)
    return passes, counting.calls, by_status


def open_queue(backend, tmp):
    if backend == "sqlite":
        return _orvane.PyQueue(db_path=os.path.join(tmp, "bench.db")), None
    schema = f"orvane_bench_{os.getpid()}_{int(time.time() * 1000)}"
    return _orvane.PyQueue(backend="postgres", db_url=PG_DSN, schema=schema, pool_size=8), schema


def drop_schema(schema):
    import psycopg

    with psycopg.connect(PG_DSN, autocommit=True) as conn:
        conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--children", type=int, nargs="+", default=[1000, 5000])
    ap.add_argument("--backends", nargs="+", default=["sqlite", "postgres"])
    args = ap.parse_args()
    print(f"load average at start: {os.getloadavg()[0]:.1f}")
    print(f"{'backend':9} {'children':>8} {'passes':>6} {'reconcile s':>11} {'slowest pass s':>14} "
          f"{'detail reads':>12} {'node results':>12} {'fan-out checks':>14}")
    for backend in args.backends:
        for n in args.children:
            with tempfile.TemporaryDirectory() as tmp:
                q, schema = open_queue(backend, tmp)
                try:
                    run_id = stage(q, n)
                    passes, calls, by_status = measure(q, run_id)
                finally:
                    del q
                    if schema:
                        drop_schema(schema)
            results = calls["mark_workflow_node_result"] + calls["mark_workflow_node_results"]
            print(f"{backend:9} {n:>8} {len(passes):>6} {sum(passes):>11.2f} {max(passes):>14.2f} "
                  f"{calls['get_workflow_run_detail']:>12} {results:>12} {calls['check_fan_out_completion']:>14}"
                  f"   {dict(by_status)}", flush=True)
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())
