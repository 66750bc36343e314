"""What a fan-out and its fan-in cost, end to end, as the width grows.

A run `split -> child x N -> gather`: `split` returns N items, the tracker
expands it into N children (one job each), and once every child settled
`gather` gets their job ids. Each run is timed from just before its
submission to its end (the run reads completed), with one worker process
of 4 threads on a fresh store per backend and width; each width runs
`--runs` times (the median is printed) after one run to warm up. The
per-child figure is the run's time over N: flat across the widths when a
child costs the same however many siblings it has.

    .venv/bin/python bench/workflow_fanout.py                             # 100, 200, 1,000; all three backends
    .venv/bin/python bench/workflow_fanout.py --widths 200 --backends redis --runs 5
    .venv/bin/python bench/workflow_fanout.py --celery                    # adds a Celery chord on Redis

With `--celery` the same shape runs as a Celery chord (`group` of N
`child` tasks with `gather` as its callback) on Celery's Redis broker and
result backend, one worker of 4 threads (`--pool threads`), in the bench's
own venv: `.venv/bin/pip install celery[redis]`; neither the tests nor CI
need it.

PostgreSQL runs on a schema of its own (dropped at the end) on
ORVANE_BENCH_PG_DSN, by default the test server's database `test`; Redis on
a redis-server of the bench's own (`--redis-port`), so no shared server is
flushed. The machine is shared, so single figures move from run to run:
compare the widths within one run, and the load average printed with them.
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

from own_redis import start_redis

PG_DSN = os.environ.get("ORVANE_BENCH_PG_DSN", "postgresql://postgres@127.0.0.1:5432/test")

WORKER = textwrap.dedent(
    """
    import json, signal, sys
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    signal.signal(signal.SIGINT, signal.SIG_DFL)
    q = _orvane.PyQueue(**json.loads(sys.argv[1]))
    TaskQueue(q).register()

    def split(n):
        return list(range(n))

    def child(x):
        return x

    def gather(ids):
        return len(ids)

    q.run_worker({"split": split, "child": child, "gather": gather}, [], threads=4, drain_timeout_secs=5)
    """
)

CELERY_APP = textwrap.dedent(
    """
    import os
    from celery import Celery

    app = Celery("fanout", broker=os.environ["BENCH_REDIS"], backend=os.environ["BENCH_REDIS"])
    app.conf.update(worker_hijack_root_logger=False, result_expires=600, broker_connection_retry_on_startup=True)

    @app.task
    def child(x):
        return x

    @app.task
    def gather(results):
        return len(results)
    """
)


def wait(what, check, timeout=300.0, every=0.002):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(every)
    raise RuntimeError(f"timed out waiting for {what}")


class Backend:
    def __init__(self, name, workdir, redis_port):
        self.name, self.server, self.schema = name, None, None
        if name == "sqlite":
            self.kwargs = {"db_path": os.path.join(workdir, "orvane.db")}
        elif name == "postgres":
            self.schema = f"orvane_bench_fanout_{os.getpid()}_{int(time.time() * 1000)}"
            self.kwargs = {"backend": "postgres", "db_url": PG_DSN, "schema": self.schema, "pool_size": 8}
        else:
            self.server = start_redis(redis_port, workdir)
            self.kwargs = {"backend": "redis", "db_url": f"redis://127.0.0.1:{redis_port}/0"}

    def close(self):
        if self.server is not None:
            self.server.terminate()
            self.server.wait()
        if self.schema is not None:
            import psycopg

            with psycopg.connect(PG_DSN, autocommit=True) as conn:
                conn.execute(f'DROP SCHEMA IF EXISTS "{self.schema}" CASCADE')


def orvane_runs(backend, workdir, width, runs):
    # Imported here: the Celery runs (and the runners that borrow this
    # module's helpers for them) go in a venv that may have no orvane.
    from orvane import _orvane
    from orvane.task_queue import TaskQueue
    from orvane.workflows import submit_workflow

    q = _orvane.PyQueue(**backend.kwargs)
    TaskQueue(q).register()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("split", "split", fan_out="child")
    b.add_step("gather", "gather", after=["split"], fan_in="split")
    script = os.path.join(workdir, "worker.py")
    with open(script, "w") as f:
        f.write(WORKER)
    worker = subprocess.Popen([sys.executable, script, json.dumps(backend.kwargs)])
    times = []
    try:
        for i in range(runs + 1):
            start = time.perf_counter()
            run_id = submit_workflow(q, "bench-fanout", 1, b, {"split": TaskQueue.serialize_payload((width,))}).run_id

            def ended():
                state = q.get_workflow_run_detail(run_id)[0].state
                if state in ("failed", "cancelled"):
                    raise RuntimeError(f"run {run_id} ended {state}")
                return state == "completed"

            wait(f"run {run_id}", ended, every=0.02)
            if i > 0:  # the first run warms up
                times.append(time.perf_counter() - start)
    finally:
        worker.terminate()
        worker.wait(60)
        del q
    return times


def celery_result(task_id, url, timeout=300.0):
    """The task's stored result, read from the result backend's key itself:
    the client's own wait (a subscription) now and then missed a result
    stored already and waited forever."""
    import redis

    r = redis.Redis.from_url(url)
    try:
        key = f"celery-task-meta-{task_id}"
        meta = wait(f"celery task {task_id}", lambda: r.get(key), timeout)
        meta = json.loads(meta)
        if meta["status"] != "SUCCESS":
            raise RuntimeError(f"celery task {task_id} ended {meta['status']}")
        return meta["result"]
    finally:
        r.close()


def celery_runs(redis_port, workdir, width, runs):
    env = dict(os.environ, BENCH_REDIS=f"redis://127.0.0.1:{redis_port}/1", PYTHONPATH=workdir)
    with open(os.path.join(workdir, "fanout_app.py"), "w") as f:
        f.write(CELERY_APP)
    worker = subprocess.Popen(
        [sys.executable, "-m", "celery", "-A", "fanout_app", "worker", "--pool", "threads", "-c", "4",
         "--loglevel", "WARNING", "--without-gossip", "--without-mingle", "--without-heartbeat"],
        env=env, cwd=workdir, stdout=subprocess.DEVNULL)
    sys.path.insert(0, workdir)
    os.environ["BENCH_REDIS"] = env["BENCH_REDIS"]
    try:
        import celery
        import fanout_app

        times = []
        for i in range(runs + 1):
            start = time.perf_counter()
            result = celery.chord(fanout_app.child.s(x) for x in range(width))(fanout_app.gather.s())
            assert celery_result(result.id, env["BENCH_REDIS"]) == width
            if i > 0:
                times.append(time.perf_counter() - start)
        return times
    finally:
        worker.terminate()
        worker.wait(60)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--widths", type=int, nargs="+", default=[100, 200, 1000])
    ap.add_argument("--backends", nargs="*", default=["sqlite", "postgres", "redis"])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--redis-port", type=int, default=26396)
    ap.add_argument("--celery", action="store_true", help="add a Celery chord on Redis (the bench's venv)")
    ap.add_argument("--json", action="store_true", help="one JSON line of every run's seconds instead of the table")
    args = ap.parse_args()
    say = (lambda *a, **k: None) if args.json else print
    got = {}
    say(f"load average at start: {os.getloadavg()[0]:.1f}")
    say(f"{'system':16} {'children':>8} {'runs':>5} {'p50 s':>8} {'min s':>8} {'max s':>8} {'p50 ms/child':>12}")
    systems = list(args.backends) + (["celery"] if args.celery else [])
    for name in systems:
        for width in args.widths:
            with tempfile.TemporaryDirectory() as workdir:
                if name == "celery":
                    server = start_redis(args.redis_port, workdir)
                    try:
                        times = celery_runs(args.redis_port, workdir, width, args.runs)
                    finally:
                        server.terminate()
                        server.wait()
                    label = "celery (redis)"
                else:
                    backend = Backend(name, workdir, args.redis_port)
                    try:
                        times = orvane_runs(backend, workdir, width, args.runs)
                    finally:
                        backend.close()
                    label = f"orvane {name}"
            p50 = statistics.median(times)
            got[f"{label} {width}"] = times
            say(f"{label:16} {width:>8} {len(times):>5} {p50:>8.2f} {min(times):>8.2f} {max(times):>8.2f} "
                f"{1000 * p50 / width:>12.2f}", flush=True)
    say(f"load average at end: {os.getloadavg()[0]:.1f}")
    if args.json:
        print(json.dumps(got), flush=True)


if __name__ == "__main__":
    sys.exit(main())
