"""Throughput benchmark: `python bench/throughput.py [--jobs N]`.

N no-op jobs (default 20,000) are enqueued one by one and with
`enqueue_batch`, then drained by `run_worker` with 8 threads, once with plain
tasks and once with async tasks. Reports enqueue/s, drain/s and the p50/p99
latency from enqueue to start. When huey is installed (`pip install huey`),
the same workload runs on huey's SQLite storage with 8 worker threads, in a
child process, and the ratio is printed.

Each phase uses a fresh SQLite file in a temporary directory. Single-threaded
apart from the workers and the thread that stops them.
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

THREADS = 8


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def orvane_phase(n: int, batch: bool, use_async: bool, workdir: str, batch_size=None) -> dict:
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    path = os.path.join(workdir, f"orvane-{'batch' if batch else 'single'}-{'async' if use_async else 'sync'}.db")
    q = _orvane.PyQueue(path, workers=THREADS, scheduler_batch_size=batch_size)
    tq = TaskQueue(q).register()

    if use_async:

        @tq.task("bench.noop")
        async def noop_async():
            return None

    else:

        @tq.task("bench.noop")
        def noop():
            return None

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
        while not finished.is_set():
            s = q.stats()
            if s["pending"] == 0 and s["running"] == 0:
                break
            time.sleep(0.02)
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
    args = parser.parse_args()
    n, bs = args.jobs, args.scheduler_batch_size
    print(f"{n} no-op jobs, {THREADS} worker threads, SQLite synchronous=NORMAL (WAL), "
          f"scheduler_batch_size={bs}")
    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as workdir:
        rows = [
            ("single enqueue, sync", orvane_phase(n, False, False, workdir, bs)),
            ("enqueue_batch, sync", orvane_phase(n, True, False, workdir, bs)),
            ("single enqueue, async", orvane_phase(n, False, True, workdir, bs)),
            ("enqueue_batch, async", orvane_phase(n, True, True, workdir, bs)),
        ]
        for name, r in rows:
            print(f"orvane {name:<22} enqueue {r['enqueue_per_s']:>10,.0f}/s  drain {r['drain_per_s']:>9,.0f}/s  "
                  f"enqueue->start p50 {r['p50_ms']:.0f} ms  p99 {r['p99_ms']:.0f} ms")
        h = huey_phase(n, workdir)
        if h is None:
            print("huey: not installed or failed; no comparison")
            return
        print(f"huey   single enqueue, sync   enqueue {h['enqueue_per_s']:>10,.0f}/s  drain {h['drain_per_s']:>9,.0f}/s")
        ours = rows[0][1]
        print(f"ratio orvane/huey: enqueue {ours['enqueue_per_s'] / h['enqueue_per_s']:.2f}x, "
              f"drain {ours['drain_per_s'] / h['drain_per_s']:.2f}x")


if __name__ == "__main__":
    main()
