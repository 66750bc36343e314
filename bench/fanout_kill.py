"""Children run twice after a kill -9 of the worker in the middle of a fan-out.

Each run: a fresh store, one worker process (4 threads) and a fan-out of N
no-op children with its fan-in (workflow_fanout.py's shape); every child's
body appends its item to a file as it starts. Once half the children
started, the worker is killed with SIGKILL and a new one started under the
same worker id, which takes back its predecessor's jobs at once; the run
must then complete. A child whose item is in the file more than once ran
twice: its body had run and its result was not stored yet when the worker
died.

    .venv/bin/python bench/fanout_kill.py --runs 20                    # 200 children, 3 backends
    .venv/bin/python bench/fanout_kill.py --runs 5 --backends redis --celery --json

With `--celery` the same runs go to a Celery chord on Redis with acks_late
(one worker of 4 threads, prefetch 1, a visibility timeout of 2 s, the new
worker started 3 s after the kill so that its restore at start hands the
dead one's unacknowledged messages out again), in
this interpreter's venv (`pip install "celery[redis]"`). Redis runs on a
redis-server of the bench's own (`--redis-port`, Celery's on the next
port); PostgreSQL on a schema of
its own on ORVANE_BENCH_PG_DSN, dropped afterwards.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import time

from own_redis import start_redis
from workflow_fanout import Backend, celery_result, wait

# How long a run may take after the new worker starts before it counts as
# not completed (a lost child, or a fan-in that is never created).
STUCK_S = 30
# Celery's: how long a message taken by a worker stays unacknowledged before
# it is handed out again.
VISIBILITY_S = 2

WORKER = textwrap.dedent(
    """
    import json, sys
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**json.loads(sys.argv[1]))
    TaskQueue(q).register()
    ran = open(sys.argv[2], "a", buffering=1)

    def split(n):
        return list(range(n))

    def child(x):
        ran.write(f"{x}\\n")
        return x

    def gather(ids):
        return len(ids)

    q.run_worker({"split": split, "child": child, "gather": gather}, [], threads=4, drain_timeout_secs=5,
                 worker_id="bench-fanout-kill")
    """
)

CELERY_APP = textwrap.dedent(
    """
    import os
    from celery import Celery

    app = Celery("kill_app", broker=os.environ["BENCH_REDIS"], backend=os.environ["BENCH_REDIS"])
    app.conf.update(task_acks_late=True, worker_prefetch_multiplier=1, worker_hijack_root_logger=False,
                    broker_transport_options={"visibility_timeout": int(os.environ["BENCH_VISIBILITY"])}, broker_connection_retry_on_startup=True)
    ran = open(os.environ["BENCH_RAN"], "a", buffering=1)

    @app.task
    def child(x):
        ran.write(f"{x}\\n")
        return x

    @app.task
    def gather(results):
        return len(results)
    """
)


def started(path: str) -> list[int]:
    try:
        with open(path) as f:
            return [int(line) for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return []


def twice(path: str) -> int:
    return sum(1 for c in collections.Counter(started(path)).values() if c > 1)


def outcome(ran: str, state: str, t0: float) -> dict:
    return {"twice": twice(ran), "children_ran": len(set(started(ran))), "state": state,
            "recovered_s": time.perf_counter() - t0}


def orvane_run(name: str, workdir: str, redis_port: int, width: int) -> dict:
    from orvane import _orvane
    from orvane.task_queue import TaskQueue
    from orvane.workflows import submit_workflow

    backend = Backend(name, workdir, redis_port)
    script, ran = os.path.join(workdir, "worker.py"), os.path.join(workdir, "ran")
    with open(script, "w") as f:
        f.write(WORKER)
    worker = None
    try:
        q = _orvane.PyQueue(**backend.kwargs)
        TaskQueue(q).register()
        b = _orvane.PyWorkflowBuilder()
        b.add_step("split", "split", fan_out="child")
        b.add_step("gather", "gather", after=["split"], fan_in="split")
        spawn = [sys.executable, script, json.dumps(backend.kwargs), ran]
        worker = subprocess.Popen(spawn)
        run_id = submit_workflow(q, "bench-fanout-kill", 1, b, {"split": TaskQueue.serialize_payload((width,))}).run_id
        wait("half the children", lambda: len(started(ran)) >= width // 2, every=0.001)
        worker.send_signal(signal.SIGKILL)
        worker.wait()
        t0 = time.perf_counter()
        worker = subprocess.Popen(spawn)
        try:
            wait(f"run {run_id}", lambda: q.get_workflow_run_detail(run_id)[0].state in ("completed", "failed"),
                 timeout=STUCK_S, every=0.02)
            state = q.get_workflow_run_detail(run_id)[0].state
        except RuntimeError:
            # Counted, and the run's open nodes kept for a look at the store.
            nodes = q.get_workflow_run_detail(run_id)[1]
            state = "not completed: " + ", ".join(f"{n.node_name} {n.status} job {n.job_id or '-'}" for n in nodes
                                                  if n.status != "completed")[:300]
        return outcome(ran, state, t0)
    finally:
        if worker is not None:
            worker.terminate()
            worker.wait(60)
        backend.close()


def celery_run(workdir: str, redis_port: int, width: int) -> dict:
    ran = os.path.join(workdir, "ran")
    env = dict(os.environ, BENCH_REDIS=f"redis://127.0.0.1:{redis_port}/1", BENCH_RAN=ran, PYTHONPATH=workdir,
               BENCH_VISIBILITY=str(VISIBILITY_S))
    with open(os.path.join(workdir, "kill_app.py"), "w") as f:
        f.write(CELERY_APP)
    spawn = [sys.executable, "-m", "celery", "-A", "kill_app", "worker", "--pool", "threads", "-c", "4",
             "--loglevel", "ERROR", "--without-gossip", "--without-mingle", "--without-heartbeat"]
    subprocess.run(["redis-cli", "-p", str(redis_port), "FLUSHALL"], stdout=subprocess.DEVNULL, check=True)
    worker = None
    try:
        worker = subprocess.Popen(spawn, env=env, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sys.path.insert(0, workdir)
        os.environ.update(BENCH_REDIS=env["BENCH_REDIS"], BENCH_RAN=os.devnull, BENCH_VISIBILITY=str(VISIBILITY_S))
        import celery
        import kill_app

        result = celery.chord(kill_app.child.s(x) for x in range(width))(kill_app.gather.s())
        try:
            wait("half the children", lambda: len(started(ran)) >= width // 2, timeout=STUCK_S, every=0.001)
        except RuntimeError:
            # Now and then its worker here ran none of them: counted, not waited for.
            return outcome(ran, "not started", time.perf_counter())
        worker.send_signal(signal.SIGKILL)
        worker.wait()
        t0 = time.perf_counter()
        # Past the visibility timeout, so that the new worker's restore at
        # its start finds the dead one's messages due.
        time.sleep(VISIBILITY_S + 1)
        worker = subprocess.Popen(spawn, env=env, cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            celery_result(result.id, env["BENCH_REDIS"], timeout=STUCK_S)
            state = "completed"
        except Exception as e:  # a chord whose children were lost or counted twice may never end
            state = f"not completed: {type(e).__name__}"
        return outcome(ran, state, t0)
    finally:
        if worker is not None:
            # Its warm shutdown waits for a chord that may never end.
            worker.kill()
            worker.wait()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=20)
    ap.add_argument("--children", type=int, default=200)
    ap.add_argument("--backends", nargs="*", default=["sqlite", "postgres", "redis"])
    ap.add_argument("--celery", action="store_true")
    ap.add_argument("--redis-port", type=int, default=26397)
    ap.add_argument("--json", action="store_true", help="one JSON line of every run instead of the table")
    args = ap.parse_args()
    systems = list(args.backends) + (["celery"] if args.celery else [])
    got: dict[str, list[dict]] = {s: [] for s in systems}
    with tempfile.TemporaryDirectory() as celery_dir:
        # Celery's one server for every run (its client keeps connections),
        # emptied before each; orvane's a new one per run, on the next port.
        server = start_redis(args.redis_port + 1, celery_dir) if args.celery else None
        try:
            for _ in range(args.runs):
                for name in systems:
                    with tempfile.TemporaryDirectory() as workdir:
                        if name == "celery":
                            got[name].append(celery_run(workdir, args.redis_port + 1, args.children))
                        else:
                            got[name].append(orvane_run(name, workdir, args.redis_port, args.children))
        finally:
            if server is not None:
                server.terminate()
                server.wait()
    if args.json:
        print(json.dumps(got), flush=True)
    else:
        print(f"{'system':10} {'runs':>5} {'children run twice':>19} {'runs with any':>14} {'not completed':>14}")
        for name, runs in got.items():
            print(f"{name:10} {len(runs):>5} {sum(r['twice'] for r in runs):>19} "
                  f"{sum(1 for r in runs if r['twice']):>14} {sum(1 for r in runs if r['state'] != 'completed'):>14}")
    sys.stdout.flush()
    if args.celery:
        # Celery's result client, its server gone, retries its connection for
        # half a minute at the interpreter's exit.
        os._exit(0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
