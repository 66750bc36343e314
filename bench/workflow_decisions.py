"""How soon a decision taken outside a job moves its workflow run on.

Two shapes, each run N times per backend, with one worker process (4
threads) on the store and this process as the user's application:

- approval: a run `a -> g -> z` whose `g` is a gate. Once `g` reads
  `waiting_approval` this process approves it and times how long until `z`'s
  job started (its `started_at` as the store holds it).
- cache hit: a run `load -> pick? -> g` served from an earlier run's cache
  (`load` is a cache hit, `pick` a condition, `g` a gate); the time from the
  submission's return until `g` reads `waiting_approval`. This process has
  the predicate registered, as an application that submits and works in one
  process has; a submitter without it leaves the condition to a worker's
  reconcile.

    .venv/bin/python bench/workflow_decisions.py                       # all three backends, 40 runs each
    .venv/bin/python bench/workflow_decisions.py --runs 100 --backends sqlite redis

PostgreSQL runs on a schema of its own (dropped at the end) on
ORVANE_BENCH_PG_DSN, by default the test server's database `test`; Redis on
a redis-server of the bench's own (--redis-port), so the shared server is
never flushed. The approval figure is what the tracker does in the
approving call plus the worker's wait for the new job: a worker that is
idle polls SQLite at most every 200 ms, while PostgreSQL and Redis wake it.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

from orvane import _orvane
from orvane.task_queue import TaskQueue
from orvane.workflows import submit_workflow

PG_DSN = os.environ.get("ORVANE_BENCH_PG_DSN", "postgresql://postgres@127.0.0.1:5432/test")

WORKER = textwrap.dedent(
    """
    import json, sys
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**json.loads(sys.argv[1]))
    tq = TaskQueue(q).register()

    @tq.condition("pick")
    def pick(results):
        return True

    def step(*args):
        return "done"

    q.run_worker({"step": step}, [], threads=4, drain_timeout_secs=5)
    """
)


def now_ms():
    return time.time() * 1000


def wait(what, check, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.002)
    raise RuntimeError(f"timed out waiting for {what}")


def node(q, run_id, name):
    return next(n for n in q.get_workflow_run_detail(run_id)[1] if n.node_name == name)


def approvals(q, runs):
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("g", "step", after=["a"])
    b.add_step("z", "step", after=["g"])
    waits = []
    for _ in range(runs):
        run_id = submit_workflow(q, "bench-approval", 1, b, {"a": TaskQueue.serialize_payload(())},
                                 gates={"g": "go"}).run_id
        wait("the gate", lambda: node(q, run_id, "g").status == "waiting_approval")
        start = now_ms()
        q.resolve_workflow_gate(run_id, "g", True)

        def started():
            n = node(q, run_id, "z")
            job = q.get_job(n.job_id) if n.job_id else None
            return job.started_at if job is not None and job.started_at else None

        waits.append(wait("the step after the gate", started) - start)
    return waits


def cache_hits(q, runs):
    b = _orvane.PyWorkflowBuilder()
    b.add_step("load", "step")
    b.add_step("pick", "step", after=["load"], condition="pick")
    b.add_step("g", "step", after=["pick"])
    options = {"cache": {"load": "k"}, "gates": {"g": "go"}}
    base = submit_workflow(q, "bench-cache", 1, b, {"load": TaskQueue.serialize_payload(())}, **options).run_id
    wait("the base run's gate", lambda: node(q, base, "g").status == "waiting_approval", 60)
    waits = []
    for _ in range(runs):
        run_id = submit_workflow(q, "bench-cache", 1, b, {"load": TaskQueue.serialize_payload(())},
                                 base_run_id=base, **options).run_id
        submitted = now_ms()
        wait("the gate after the cache hit", lambda: node(q, run_id, "g").status == "waiting_approval")
        waits.append(now_ms() - submitted)
        assert node(q, run_id, "load").status == "cache_hit", "the cache was not used"
    return waits


class Backend:
    def __init__(self, name, workdir, redis_port):
        self.name, self.server, self.schema = name, None, None
        if name == "sqlite":
            self.kwargs = {"db_path": os.path.join(workdir, "orvane.db")}
        elif name == "postgres":
            self.schema = f"orvane_bench_decisions_{os.getpid()}"
            self.kwargs = {"backend": "postgres", "db_url": PG_DSN, "schema": self.schema, "pool_size": 4}
        else:
            self.server = subprocess.Popen(
                ["redis-server", "--port", str(redis_port), "--save", "", "--appendonly", "no", "--dir", workdir],
                stdout=subprocess.DEVNULL)
            self.kwargs = {"backend": "redis", "db_url": f"redis://127.0.0.1:{redis_port}/0"}
            wait("the bench's redis-server", self._redis_up, 10)

    def _redis_up(self):
        try:
            _orvane.PyQueue(**self.kwargs).stats()
            return True
        except Exception:
            return False

    def close(self):
        if self.server is not None:
            self.server.terminate()
            self.server.wait()
        if self.schema is not None:
            import psycopg

            with psycopg.connect(PG_DSN, autocommit=True) as conn:
                conn.execute(f'DROP SCHEMA IF EXISTS "{self.schema}" CASCADE')


def figures(waits):
    ordered = sorted(waits)
    p99 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]
    return statistics.median(ordered), p99, ordered[-1]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=40)
    ap.add_argument("--backends", nargs="+", default=["sqlite", "postgres", "redis"])
    ap.add_argument("--redis-port", type=int, default=26393)
    args = ap.parse_args()
    print(f"load average at start: {os.getloadavg()[0]:.1f}")
    print(f"{'backend':9} {'shape':10} {'runs':>5} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}")
    for name in args.backends:
        with tempfile.TemporaryDirectory() as workdir:
            backend = Backend(name, workdir, args.redis_port)
            script = os.path.join(workdir, "worker.py")
            with open(script, "w") as f:
                f.write(WORKER)
            worker = None
            try:
                q = _orvane.PyQueue(**backend.kwargs)
                # The submitter has the predicate too, so the step after the
                # cache hit is decided at submission (without it, by a
                # worker's reconcile).
                TaskQueue(q).register().condition("pick")(lambda results: True)
                worker = subprocess.Popen([sys.executable, script, json.dumps(backend.kwargs)])
                for shape, measure in (("approval", approvals), ("cache hit", cache_hits)):
                    p50, p99, top = figures(measure(q, args.runs))
                    print(f"{name:9} {shape:10} {args.runs:>5} {p50:>8.0f} {p99:>8.0f} {top:>8.0f}", flush=True)
            finally:
                if worker is not None:
                    worker.terminate()
                    worker.wait(30)
                del q
                backend.close()
    print(f"load average at end: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())
