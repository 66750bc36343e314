"""Whether event sinks slow the scheduler: `python bench/event_sinks.py`.

Drains N no-op jobs (20,000 unless `--jobs`) with `run_worker` and 8 threads
on a fresh SQLite file with tuned settings (`scheduler_poll_interval_ms=1`,
`scheduler_batch_size=16`, so the scheduler, not the poll interval, sets the
pace), once per sink case, each run in a fresh process:

- none: no `event_sinks`;
- redis / nats: a healthy Redis streams sink on 127.0.0.1:6379 / a JetStream
  sink on 127.0.0.1:4222 (`max_batch` 100);
- redis refused / nats refused: the sink's address is a port nobody listens
  on, so every connect is refused at once;
- redis blackhole / nats blackhole: the address is a listener of this
  script's own that accepts connections and never answers, so every attempt
  waits out the sink's own time limit (5 s for Redis, `timeout_ms` 10 s for
  NATS).

The dead sinks keep the default delivery settings (a 10,000-event buffer, 5
attempts, batches of 1): once the buffer is full, emit drops and counts. A
drain is timed from just before `run_worker` to the last completion stored;
the table gives the median jobs/s of `--reps` rounds over all cases (3), the
median CPU seconds of the worker's process, the median time from the last
completion to `run_worker`'s return (the sinks' drain, `event_sinks_drain`
= 1 s) and the counters of the last run.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

WORKERS = 8
TUNED = {"scheduler_poll_interval_ms": 1, "scheduler_batch_size": 16}
CASES = ("none", "redis", "nats", "redis refused", "nats refused", "redis blackhole", "nats blackhole")
COUNTERS = ("delivered", "dropped_buffer_full", "dropped_rejected", "dropped_failed", "dropped_shutdown", "queued")


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Blackhole:
    """Accepts every connection and keeps it open without reading or writing."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            conn, _ = self.server.accept()
            self.held.append(conn)


def sink_for(case: str, ports: dict) -> tuple[list, dict, str | None]:
    """The sinks of a case, the environment they read, and a JetStream stream
    to create first (healthy NATS only)."""
    kind, _, state = case.partition(" ")
    if kind == "none":
        return [], {}, None
    port = {"": None, "refused": ports["refused"], "blackhole": ports["blackhole"]}[state]
    if kind == "redis":
        env = {"ORVANE_BENCH_EVENTS_URL": f"redis://127.0.0.1:{port or 6379}"}
        sink = {"kind": "redis_streams", "name": case, "url_env": "ORVANE_BENCH_EVENTS_URL",
                "stream": f"orvane-bench:events:{uuid.uuid4()}", "max_len": 1000000}
        stream = None
    else:
        env = {"ORVANE_BENCH_EVENTS_URL": f"nats://127.0.0.1:{port or 4222}"}
        stream = f"orvane_bench_{uuid.uuid4().hex}"
        sink = {"kind": "nats", "name": case, "url_env": "ORVANE_BENCH_EVENTS_URL",
                "subject": stream + ".{type}"}
        if state:
            stream = None
    if not state:
        sink["delivery"] = {"max_batch": 100}
    return [sink], env, stream


def nats_stream(name: str, create: bool) -> None:
    import asyncio

    import nats

    async def go():
        nc = await nats.connect("nats://127.0.0.1:4222", connect_timeout=5, max_reconnect_attempts=0)
        try:
            js = nc.jetstream()
            if create:
                await js.add_stream(name=name, subjects=[name + ".>"], storage="memory")
            else:
                await js.delete_stream(name)
        finally:
            await nc.close()

    asyncio.run(go())


def child(args) -> dict:
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    sinks = json.loads(args.sinks)
    path = os.path.join(args.dir, "q.db")
    options = dict(TUNED)
    if sinks:
        options.update(event_sinks=json.dumps({"sinks": sinks}), event_sinks_drain=1.0)
    q = _orvane.PyQueue(db_path=path, workers=WORKERS, **options)
    tq = TaskQueue(q).register()
    ran = [0]
    lock = threading.Lock()

    @tq.task("bench.noop")
    def noop():
        with lock:
            ran[0] += 1

    n = args.jobs
    payload = TaskQueue.serialize_payload()
    for start in range(0, n, 1000):
        size = min(1000, n - start)
        q.enqueue_batch(["bench.noop"] * size, [payload] * size)
    finished = threading.Event()

    def stopper():
        while not finished.is_set() and ran[0] < n:
            time.sleep(0.005)
        db = sqlite3.connect(path)
        while not finished.is_set() and db.execute("SELECT COUNT(*) FROM jobs").fetchone()[0]:
            time.sleep(0.02)
        db.close()
        q.request_shutdown()

    watcher = threading.Thread(target=stopper, daemon=True)
    start_ms = time.time() * 1000
    watcher.start()
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], threads=WORKERS, drain_timeout_secs=30)
    finally:
        finished.set()
        q.end_run()
    returned_ms = time.time() * 1000
    watcher.join()
    db = sqlite3.connect(path)
    done, last = db.execute("SELECT COUNT(*), MAX(completed_at) FROM archived_jobs WHERE status = 2").fetchone()
    db.close()
    if done != n:
        raise SystemExit(f"drain incomplete: {done} of {n} completed")
    stats = q.event_sink_stats()
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return {"per_s": n / ((last - start_ms) / 1000), "stop_s": (returned_ms - last) / 1000,
            "cpu_s": usage.ru_utime + usage.ru_stime,
            "stats": stats[0] if stats else {}}


def run_child(case: str, ports: dict, jobs: int) -> dict:
    sinks, env, stream = sink_for(case, ports)
    if stream:
        nats_stream(stream, create=True)
    try:
        with tempfile.TemporaryDirectory() as d:
            cmd = [sys.executable, os.path.abspath(__file__), "--child", "--dir", d, "--jobs", str(jobs),
                   "--sinks", json.dumps(sinks)]
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=600, env={**os.environ, **env})
            if out.returncode != 0:
                raise SystemExit(f"{case} failed:\n{out.stderr.strip()[-2000:]}")
            return json.loads(out.stdout.strip().splitlines()[-1])
    finally:
        if stream:
            nats_stream(stream, create=False)
        if sinks and sinks[0]["kind"] == "redis_streams" and not case.partition(" ")[2]:
            subprocess.run(["redis-cli", "-h", "127.0.0.1", "DEL", sinks[0]["stream"]], capture_output=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=20000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--only", nargs="*", choices=CASES)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    parser.add_argument("--sinks", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args)))
        return

    blackhole = Blackhole()
    ports = {"refused": closed_port(), "blackhole": blackhole.port}
    n = args.jobs
    print(f"# {n:,} no-op jobs, {WORKERS} threads, tuned settings, median of {args.reps}, "
          f"load average before {' / '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print(f"{'sink':<18}{'jobs/s':>9}{'x none':>8}{'cpu s':>7}{'stop s':>8}  "
          + "".join(f"{c:>20}" for c in COUNTERS))
    # Rounds over every case, so that a change in the machine's load falls on
    # all cases alike.
    cases = args.only or CASES
    runs = {case: [] for case in cases}
    for _ in range(args.reps):
        for case in cases:
            runs[case].append(run_child(case, ports, n))
    base = statistics.median(r["per_s"] for r in runs["none"]) if "none" in runs else None
    for case in cases:
        rate = statistics.median(r["per_s"] for r in runs[case])
        stop = statistics.median(r["stop_s"] for r in runs[case])
        cpu = statistics.median(r["cpu_s"] for r in runs[case])
        last = runs[case][-1]["stats"]
        counters = "".join(f"{last.get(c, 0):>20,}" if last else f"{'-':>20}" for c in COUNTERS)
        vs = f"{rate / base:>7.2f}x" if base else f"{'-':>8}"
        print(f"{case:<18}{rate:>9,.0f}{vs}{cpu:>7.1f}{stop:>8.1f}  {counters}", flush=True)
    print(f"# load average after {' / '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
