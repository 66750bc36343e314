"""Throughput benchmark: `python bench/throughput.py [--jobs N]`.

N no-op jobs (default 20,000) are enqueued one by one and with
`enqueue_batch`, then drained by `run_worker` with 8 threads, once with plain
tasks and once with async tasks. Reports enqueue/s, drain/s and the p50/p99
latency from enqueue to start. When huey is installed (`pip install huey`),
the same workload runs on huey's SQLite storage with 8 worker threads, in a
child process, and the ratio is printed.

Each phase uses a fresh SQLite file in a temporary directory. Single-threaded
apart from the workers and the thread that stops them. The stopper counts the
tasks that ran (as the huey child does) and only then asks `stats()` whether
every job has settled, so the harness does not hold the interpreter lock for a
table count every few milliseconds while the drain is measured.

`--phases` picks a subset (single-sync, batch-sync, single-async, batch-async,
huey); `--scheduler-batch-size` and `--scheduler-poll-interval-ms` pass the
queue options of the same names.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

THREADS = 8
PHASES = ("single-sync", "batch-sync", "single-async", "batch-async", "huey")


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def orvane_phase(n: int, batch: bool, use_async: bool, workdir: str, batch_size=None, poll_ms=None) -> dict:
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    path = os.path.join(workdir, f"orvane-{'batch' if batch else 'single'}-{'async' if use_async else 'sync'}.db")
    options = {"scheduler_batch_size": batch_size}
    if poll_ms is not None:
        options["scheduler_poll_interval_ms"] = poll_ms
    q = _orvane.PyQueue(path, workers=THREADS, **options)
    tq = TaskQueue(q).register()
    ran = [0]
    ran_lock = threading.Lock()

    if use_async:

        @tq.task("bench.noop")
        async def noop_async():
            with ran_lock:
                ran[0] += 1

    else:

        @tq.task("bench.noop")
        def noop():
            with ran_lock:
                ran[0] += 1

    payload = TaskQueue.serialize_payload()
    t0 = time.perf_counter()
    if batch:
        jobs = []
        for start in range(0, n, 5000):
            size = min(5000, n - start)
            jobs.extend(q.enqueue_batch(["bench.noop"] * size, [payload] * size))
    else:
        jobs = [q.enqueue("bench.noop", payload) for _ in range(n)]
    enqueue_secs = time.perf_counter() - t0

    finished = threading.Event()

    def stopper():
        while not finished.is_set() and ran[0] < n:
            time.sleep(0.005)
        while not finished.is_set():
            s = q.stats()
            if s["pending"] == 0 and s["running"] == 0:
                break
            time.sleep(0.005)
        q.request_shutdown()

    t1 = time.perf_counter()
    watcher = threading.Thread(target=stopper, daemon=True)
    watcher.start()
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], threads=THREADS, drain_timeout_secs=30)
    finally:
        finished.set()
        q.end_run()
    drain_secs = time.perf_counter() - t1
    watcher.join()

    sample = jobs[:: max(1, n // 2000)]
    lat = []
    for job in sample:
        got = q.get_job(job.id)
        if got.started_at is not None:
            lat.append(got.started_at - got.created_at)
    return {
        "enqueue_per_s": n / enqueue_secs,
        "drain_per_s": n / drain_secs,
        "p50_ms": percentile(lat, 50),
        "p99_ms": percentile(lat, 99),
    }


HUEY_CHILD = r"""
import json, sys, threading, time
from huey import SqliteHuey
from huey.consumer import Consumer

n, path = int(sys.argv[1]), sys.argv[2]
huey = SqliteHuey(filename=path)
done = []
lock = threading.Lock()

@huey.task()
def noop():
    with lock:
        done.append(time.time())

t0 = time.perf_counter()
for _ in range(n):
    noop()
enqueue_secs = time.perf_counter() - t0
consumer = Consumer(huey, workers=8, worker_type="thread", periodic=False, initial_delay=0.001, backoff=1.0,
                    max_delay=0.01)
t1 = time.perf_counter()
threading.Thread(target=consumer.run, daemon=True).start()
while True:
    with lock:
        if len(done) >= n:
            break
    time.sleep(0.02)
drain_secs = time.perf_counter() - t1
consumer.stop(graceful=True)
print(json.dumps({"enqueue_per_s": n / enqueue_secs, "drain_per_s": n / drain_secs}))
"""


def huey_phase(n: int, workdir: str):
    try:
        import huey  # noqa: F401
    except ImportError:
        return None
    out = subprocess.run(
        [sys.executable, "-c", HUEY_CHILD, str(n), os.path.join(workdir, "huey.db")],
        capture_output=True, text=True, timeout=1800,
    )
    if out.returncode != 0:
        print(f"huey run failed: {out.stderr.strip()[-500:]}", file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=20_000)
    parser.add_argument("--scheduler-batch-size", type=int, default=None,
                        help="claims per scheduler pass (default: the queue's default)")
    parser.add_argument("--scheduler-poll-interval-ms", type=int, default=None,
                        help="run-loop delay after a busy cycle (default: the queue's default)")
    parser.add_argument("--phases", default=",".join(PHASES),
                        help=f"comma-separated subset of {', '.join(PHASES)}")
    args = parser.parse_args()
    n, bs, poll = args.jobs, args.scheduler_batch_size, args.scheduler_poll_interval_ms
    phases = [p.strip() for p in args.phases.split(",") if p.strip()]
    unknown = sorted(set(phases) - set(PHASES))
    if unknown:
        parser.error(f"unknown phases: {', '.join(unknown)}")
    # Every pooled connection runs PRAGMA synchronous = NORMAL with WAL; the
    # journal mode is read back from the first database file below.
    print(f"{n} no-op jobs, {THREADS} worker threads, {os.cpu_count()} cores, SQLite synchronous=NORMAL, "
          f"scheduler_batch_size={bs}, scheduler_poll_interval_ms={poll if poll is not None else 'default'}",
          flush=True)
    plan = [
        ("single-sync", "single enqueue, sync", False, False),
        ("batch-sync", "enqueue_batch, sync", True, False),
        ("single-async", "single enqueue, async", False, True),
        ("batch-async", "enqueue_batch, async", True, True),
    ]
    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as workdir:
        rows = []
        for key, name, batch, use_async in plan:
            if key not in phases:
                continue
            r = orvane_phase(n, batch, use_async, workdir, bs, poll)
            rows.append((name, r))
            print(f"orvane {name:<22} enqueue {r['enqueue_per_s']:>10,.0f}/s  drain {r['drain_per_s']:>9,.0f}/s  "
                  f"enqueue->start p50 {r['p50_ms']:.0f} ms  p99 {r['p99_ms']:.0f} ms", flush=True)
        if rows:
            import sqlite3

            first = next(f for f in sorted(os.listdir(workdir)) if f.endswith(".db"))
            with sqlite3.connect(os.path.join(workdir, first)) as c:
                print(f"journal_mode of {first}: {c.execute('PRAGMA journal_mode').fetchone()[0]}")
        if "huey" not in phases:
            return
        h = huey_phase(n, workdir)
        if h is None:
            print("huey: not installed or failed; no comparison")
            return
        print(f"huey   single enqueue, sync   enqueue {h['enqueue_per_s']:>10,.0f}/s  drain {h['drain_per_s']:>9,.0f}/s")
        if rows and rows[0][0] == "single enqueue, sync":
            ours = rows[0][1]
            print(f"ratio orvane/huey: enqueue {ours['enqueue_per_s'] / h['enqueue_per_s']:.2f}x, "
                  f"drain {ours['drain_per_s'] / h['drain_per_s']:.2f}x")


if __name__ == "__main__":
    main()
