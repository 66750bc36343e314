"""The window between a job's end and its stored result, in a fan-out.

A workflow fans out N no-op children (and fans in) on a worker of 4 threads
in the bench's process, default settings; each child notes the wall time
its body returns, and the bench compares it with the child's completed_at as
the store holds it (whole milliseconds). Every child whose body ended and
whose result was not stored yet is run again after a kill -9 of the worker,
so this window is what such a kill repeats. Also the fan-out's time from the
submission to the run's completion.

    .venv/bin/python bench/result_window.py                                  # 200 children, 3 backends, 3 rounds
    .venv/bin/python bench/result_window.py --python /path/to/main/.venv/bin/python --python .venv/bin/python

PostgreSQL runs on a schema of its own (dropped at the end) on
ORVANE_BENCH_PG_DSN; Redis on a redis-server of the bench's own
(--redis-port).
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from own_redis import start_redis

PG_DSN = os.environ.get("ORVANE_BENCH_PG_DSN", "postgresql://postgres@127.0.0.1:5432/test")


def child(args) -> dict:
    from orvane import _orvane, context
    from orvane.task_queue import TaskQueue
    from orvane.workflows import submit_workflow

    q = _orvane.PyQueue(**json.loads(args.kwargs))
    TaskQueue(q).register()
    ends: dict[str, float] = {}

    def split(n):
        return list(range(n))

    def fan_child(x):
        ends[context.current_job().job_id] = time.time() * 1000
        return x

    def gather(ids):
        return len(ids)

    b = _orvane.PyWorkflowBuilder()
    b.add_step("split", "split", fan_out="child")
    b.add_step("gather", "gather", after=["split"], fan_in="split")
    worker = threading.Thread(target=q.run_worker, args=({"split": split, "child": fan_child, "gather": gather}, []),
                              kwargs={"threads": 4, "drain_timeout_secs": 5})
    worker.start()
    try:
        deadline = time.monotonic() + 60
        while len(q.list_workers()) != 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        t0 = time.perf_counter()
        run_id = submit_workflow(q, "fan", 1, b, {"split": TaskQueue.serialize_payload((args.children,))}).run_id
        while q.get_workflow_run_status(run_id).state not in ("completed", "failed"):
            time.sleep(0.002)
        took = time.perf_counter() - t0
        window = sorted(q.get_job(job_id).completed_at - end for job_id, end in ends.items())
        return {"fan_out_s": took, "p50": statistics.median(window), "p90": window[int(len(window) * 0.9)],
                "max": window[-1]}
    finally:
        q.request_shutdown()
        worker.join()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--children", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--backends", nargs="+", default=["sqlite", "postgres", "redis"])
    ap.add_argument("--python", action="append", help="an interpreter whose build to measure (repeatable)")
    ap.add_argument("--redis-port", type=int, default=26396)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--kwargs", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(child(args)), flush=True)
        return 0
    pythons = args.python or [sys.executable]
    print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
    results: dict[tuple, list[dict]] = {}
    with tempfile.TemporaryDirectory() as workdir:
        server = start_redis(args.redis_port, workdir)
        try:
            for rnd in range(args.rounds):
                for backend in args.backends:
                    for py in pythons:
                        schema = f"orvane_bench_rw_{os.getpid()}_{rnd}"
                        with tempfile.TemporaryDirectory(dir=workdir) as d:
                            if backend == "sqlite":
                                kwargs = {"db_path": os.path.join(d, "orvane.db")}
                            elif backend == "postgres":
                                kwargs = {"backend": "postgres", "db_url": PG_DSN, "schema": schema}
                            else:
                                subprocess.run(["redis-cli", "-p", str(args.redis_port), "FLUSHDB"],
                                               stdout=subprocess.DEVNULL, check=True)
                                kwargs = {"backend": "redis", "db_url": f"redis://127.0.0.1:{args.redis_port}/0"}
                            out = subprocess.run([py, __file__, "--child", "--kwargs", json.dumps(kwargs),
                                                  "--children", str(args.children)],
                                                 capture_output=True, text=True, timeout=1800)
                            if backend == "postgres":
                                subprocess.run(["psql", PG_DSN, "-qc", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                                               capture_output=True)
                        if out.returncode != 0:
                            raise SystemExit(f"{backend} {py} failed:\n{out.stderr[-2000:]}")
                        row = json.loads(out.stdout.strip().splitlines()[-1])
                        results.setdefault((backend, py), []).append(row)
                        print(f"round {rnd} {backend:8} {py}: window p50 {row['p50']:.1f} ms, max {row['max']:.1f} ms, "
                              f"fan-out {row['fan_out_s']:.2f} s", flush=True)
        finally:
            server.terminate()
            server.wait()
    print()
    print(f"| backend | build | window p50 ms | p90 ms | max ms | fan-out of {args.children} + fan-in s |")
    print("|---|---|---|---|---|---|")
    for (backend, py), rows in results.items():
        med = {k: statistics.median(r[k] for r in rows) for k in ("p50", "p90", "max", "fan_out_s")}
        print(f"| {backend} | {py} | {med['p50']:.1f} | {med['p90']:.1f} | {med['max']:.1f} | {med['fan_out_s']:.2f} |")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
