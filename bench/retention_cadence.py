"""When retention's cleanup first purges, with one worker process or several.

For each backend and number of worker processes: 20 no-op jobs are
enqueued, then the workers start (each a process of its own, 4 threads,
`retention={"archived_jobs": 1}` and `scheduler_cleanup_interval` cycles
between cleanups, default 50: 10 s on an idle loop of 200 ms). Once the
jobs are complete, the bench polls `stats()` and takes the time from the
workers' start to the moment the archive is empty (the first purge). Then
20 more jobs are enqueued, and the time from the first purge to the one
that takes them is the cadence seen from outside. Rounds are interleaved;
the table gives every round's figures.

    .venv/bin/python bench/retention_cadence.py                    # 3 backends, 1 and 3 workers, 3 rounds
    .venv/bin/python bench/retention_cadence.py --backends sqlite --workers 1 3 5

PostgreSQL runs on a schema of its own (dropped at the end) on
ORVANE_BENCH_PG_DSN, by default the test server's database `test`; Redis on
a redis-server of the bench's own (--redis-port).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import threading
import time

from fresh_store import fresh_store, scratch
from workflow_latency import WORKER, wait

JOBS = 20


def one(kwargs: dict, workers: int, workdir: str, stream: float) -> dict:
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**kwargs)
    TaskQueue(q).register()
    payload = TaskQueue.serialize_payload(())

    def batch():
        return [j.id for j in q.enqueue_batch(["step"] * JOBS, [payload] * JOBS)]

    def purged(what, ids):
        wait(what, lambda: all(q.get_job(i) is None for i in ids), timeout=600, every=0.05)
        return time.monotonic()

    def done(ids):
        return all(q.get_job(i).status == "complete" for i in ids)

    ids = batch()
    script = os.path.join(workdir, "worker.py")
    with open(script, "w") as f:
        f.write(WORKER)
    stop = threading.Event()

    def produce():
        # A steady stream of jobs beside the batches: the workers' loops
        # then turn at the pace of polls that find work.
        while not stop.wait(1.0 / stream):
            q.enqueue("step", payload)

    t0 = time.monotonic()
    procs = [subprocess.Popen([sys.executable, script, json.dumps(kwargs)]) for _ in range(workers)]
    producer = threading.Thread(target=produce, daemon=True)
    if stream:
        producer.start()
    try:
        wait("the jobs", lambda: done(ids), every=0.05)
        first = purged("the first purge", ids)
        ids = batch()
        wait("the second batch", lambda: done(ids), every=0.05)
        second = purged("the second purge", ids)
    finally:
        stop.set()
        if stream:
            producer.join()
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait(60)
    return {"first_s": first - t0, "next_s": second - first}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--backends", nargs="*", default=["sqlite", "postgres", "redis"])
    ap.add_argument("--workers", nargs="*", type=int, default=[1, 3])
    ap.add_argument("--cleanup-interval", type=int, default=50)
    ap.add_argument("--redis-port", type=int, default=26397)
    ap.add_argument("--stream", type=float, default=0.0,
                    help="jobs a second enqueued throughout beside the batches (0: the workers are idle)")
    args = ap.parse_args()
    print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
    rows = []
    with scratch(args.backends, args.redis_port) as top:
        for rnd in range(args.rounds):
            for backend in args.backends:
                for n in args.workers:
                    schema = f"orvane_bench_rc_{os.getpid()}_{rnd}"
                    with fresh_store(backend, top, args.redis_port, schema, retention={"archived_jobs": 1},
                                     scheduler_cleanup_interval=args.cleanup_interval) as (kwargs, d):
                        out = one(kwargs, n, d, args.stream)
                    rows.append((backend, n, out))
                    print(f"round {rnd} {backend:8} {n} worker(s): first purge {out['first_s']:.1f} s after "
                          f"the start, the next {out['next_s']:.1f} s later", flush=True)
    print()
    print(f"scheduler_cleanup_interval={args.cleanup_interval}, a stream of {args.stream:g} jobs/s")
    print("| backend | worker processes | first purge after the start, s, by round | next purge after it, s, by round |")
    print("|---|---|---|---|")
    for backend in args.backends:
        for n in args.workers:
            mine = [r[2] for r in rows if r[0] == backend and r[1] == n]
            print(f"| {backend} | {n} | {', '.join('%.1f' % m['first_s'] for m in mine)} | "
                  f"{', '.join('%.1f' % m['next_s'] for m in mine)} |")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
