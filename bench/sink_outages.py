"""What a 3 s NATS outage costs a core-publish sink with the default delivery
settings, once it had connected and when the server is unreachable as the
worker starts.

A nats-server of the bench's own runs on a free loopback port. A worker
(SQLite, 4 threads, one NATS sink, `"mode": "core"`, default `delivery`)
runs 10 no-op jobs, 20 events (`job.started`, `job.completed`), all in the
first second of the outage:

- after connect: the worker's sink has delivered a first job's events; the
  server is stopped, the 10 jobs run, and the server starts again 3 s after
  it stopped;
- at start: the server is not running when the worker starts; the 10 jobs
  are enqueued before it, and the server starts 3 s after the worker.

Then the worker runs 5 s more and stops; the table gives the sink's
counters (`event_sink_stats()`), every round.

    .venv/bin/python bench/sink_outages.py              # 3 rounds of both cases
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

OUTAGE_S = 3.0
JOBS = 10


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nats(port: int) -> subprocess.Popen:
    binary = shutil.which("nats-server") or "/usr/sbin/nats-server"
    proc = subprocess.Popen([binary, "-a", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("nats-server did not start")
            time.sleep(0.02)


def stop_nats(proc: subprocess.Popen) -> None:
    proc.terminate()
    proc.wait(30)


def wait(what, check, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.01)


def one(case: str, workdir: str) -> dict:
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    port = free_port()
    os.environ["BENCH_NATS_URL"] = f"nats://127.0.0.1:{port}"
    q = _orvane.PyQueue(db_path=os.path.join(workdir, "orvane.db"), retention={}, event_sinks=json.dumps({"sinks": [{
        "kind": "nats", "name": "bus", "url_env": "BENCH_NATS_URL", "mode": "core", "subject": "bench.{type}",
    }]}))
    TaskQueue(q).register()
    payload = TaskQueue.serialize_payload(())

    def sink():
        return next(s for s in q.event_sink_stats() if s["name"] == "bus")

    def done(n):
        return q.stats()["completed"] >= n

    server = start_nats(port) if case == "after connect" else None
    if case == "at start":
        q.enqueue_batch(["noop"] * JOBS, [payload] * JOBS)
    worker = threading.Thread(target=q.run_worker, args=({"noop": lambda *a: None}, []),
                              kwargs={"threads": 4, "drain_timeout_secs": 5})
    t0 = time.monotonic()
    worker.start()
    try:
        if case == "after connect":
            q.enqueue("noop", payload)
            wait("the first job's events", lambda: sink()["delivered"] >= 2)
            stop_nats(server)
            t0 = time.monotonic()
            q.enqueue_batch(["noop"] * JOBS, [payload] * JOBS)
        wait("the jobs", lambda: done(JOBS + (case == "after connect")))
        time.sleep(max(0.0, OUTAGE_S - (time.monotonic() - t0)))  # the outage's length, not a wait on a state
        server = start_nats(port)
        time.sleep(5.0)  # what the sink delivers within 5 s of the server's return
    finally:
        q.request_shutdown()
        worker.join(60)
        if server:
            stop_nats(server)
    stats = sink()
    if case == "after connect":
        stats["delivered"] -= 2
    return stats


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
    rows = []
    for rnd in range(args.rounds):
        for case in ("after connect", "at start"):
            with tempfile.TemporaryDirectory() as d:
                out = one(case, d)
            rows.append((case, out))
            print(f"round {rnd} {case:13}: {json.dumps(out)}", flush=True)
    print()
    print(f"| outage | delivered of {2 * JOBS}, by round | dropped_failed, by round |")
    print("|---|---|---|")
    for case in ("after connect", "at start"):
        mine = [r[1] for r in rows if r[0] == case]
        print(f"| {case} | {', '.join(str(m['delivered']) for m in mine)} | "
              f"{', '.join(str(m['dropped_failed']) for m in mine)} |")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
