"""How soon an idle worker starts a job, by backend and dispatch mode.

For each case a worker (4 threads, default settings but `push_dispatch`)
runs in a process of its own on a fresh store. The bench enqueues one no-op
job at a time, N times, and takes each job's start latency: its started_at
as the store holds it minus the wall-clock time just before the enqueue
call, both whole wall milliseconds of this machine's clock (truncated, as
the store truncates), so a figure is within 1 ms of the true one. A job is enqueued either
through another `PyQueue` handle, the bench's own in its process ("other"),
or through the worker's own handle, by a thread of the worker's process
that enqueues when the bench asks it to ("own").

Before each enqueue the worker is left idle for a random 1 to 3 s after the
previous job completed. An idle timer-mode loop doubles its delay after
each empty poll, 50, 100, then 200 ms, so 1 s is well past the 350 ms it
takes to reach the ceiling even on a loaded machine; the random 2 s on top
is as long as the slowest poll period (push mode's 2 s backstop), so the
enqueues fall at every phase of the poll cycle instead of at one fixed
offset from the poll that found the previous job. Rounds are interleaved
over the cases, each round on fresh stores and workers; the table gives the
median and the largest start of all rounds, and every round's.

    .venv/bin/python bench/start_latency.py                          # the seven cases, 15 starts, 3 rounds
    .venv/bin/python bench/start_latency.py --cases sqlite-push sqlite-timer-own --starts 30 --rounds 1

A case is BACKEND-MODE or BACKEND-MODE-own, MODE `timer` or `push`; a mode
that is the backend's default (timer on SQLite and PostgreSQL, push on
Redis) leaves `push_dispatch` unset, as an application does. PostgreSQL
runs on a schema of its own (dropped at the end) on ORVANE_BENCH_PG_DSN, by
default the test server's database `test`; Redis on a redis-server of the
bench's own (--redis-port).
"""

from __future__ import annotations

import argparse
import json
import os
import random
import select
import statistics
import subprocess
import sys
import time

from fresh_store import fresh_store, scratch
from workflow_latency import WORKER, wait

DEFAULT_CASES = ["sqlite-timer", "sqlite-push", "sqlite-push-own", "postgres-timer", "postgres-push",
                 "redis-push", "redis-timer"]
PUSH_BY_DEFAULT = {"sqlite": False, "postgres": False, "redis": True}
IDLE_S = (1.0, 3.0)

# Put before WORKER: its thread reads the queue `q` only once asked, by
# which time the worker is registered and `q` is the handle it runs on.
# It ends the worker when the bench closes its stdin, so that no thread
# holds the handle while the interpreter exits.
OWN_HANDLE = """
import json, sys, threading, time
from orvane.task_queue import TaskQueue

def enqueue_when_asked():
    payload = TaskQueue.serialize_payload(())
    for _ in sys.stdin:
        enqueued_ms = time.time_ns() // 1_000_000
        print(json.dumps([q.enqueue("step", payload).id, enqueued_ms]), flush=True)
    # The bench closed stdin: the worker stops as after a signal.
    q.request_shutdown()

threading.Thread(target=enqueue_when_asked).start()
"""


def parse_case(name: str) -> tuple[str, bool, str]:
    """(backend, push, via) of a case name; SystemExit on a bad one."""
    parts = name.split("-")
    if len(parts) not in (2, 3) or parts[0] not in PUSH_BY_DEFAULT or parts[1] not in ("timer", "push") or (
            len(parts) == 3 and parts[2] != "own"):
        raise SystemExit(f"unknown case {name!r}: BACKEND-timer or BACKEND-push, optionally -own")
    return parts[0], parts[1] == "push", "own" if len(parts) == 3 else "other"


def describe(backend: str, push: bool, via: str) -> str:
    if push == PUSH_BY_DEFAULT[backend]:
        mode = ("push" if push else "timer") + " (default)"
    else:
        mode = f"push, push_dispatch={push}" if push else f"timer, push_dispatch={push}"
    return mode + (", enqueued through the worker's own handle" if via == "own" else "")


def starts(kwargs: dict, via: str, count: int, rng: random.Random, workdir: str) -> list[int]:
    """The start latencies in ms of `count` jobs, one at a time, on an idle worker."""
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**kwargs)
    TaskQueue(q).register()
    payload = TaskQueue.serialize_payload(())
    script = os.path.join(workdir, "worker.py")
    with open(script, "w") as f:
        f.write((OWN_HANDLE if via == "own" else "") + WORKER)
    worker = subprocess.Popen([sys.executable, script, json.dumps(kwargs)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)

    def alive(check):
        def probe():
            if worker.poll() is not None:
                raise SystemExit(f"the worker exited with status {worker.returncode}")
            return check()
        return probe

    def enqueue() -> tuple[str, int]:
        if via == "other":
            enqueued_ms = time.time_ns() // 1_000_000
            return q.enqueue("step", payload).id, enqueued_ms
        worker.stdin.write("\n")
        worker.stdin.flush()
        if not select.select([worker.stdout], [], [], 60)[0]:
            raise SystemExit("the worker's thread did not enqueue within 60 s")
        job_id, enqueued_ms = json.loads(worker.stdout.readline())
        return job_id, enqueued_ms

    def run_one() -> int:
        job_id, enqueued_ms = enqueue()
        job = wait("the job", alive(lambda: (j := q.get_job(job_id)) and j.status == "complete" and j), every=0.01)
        return job.started_at - enqueued_ms

    try:
        wait("the worker", alive(lambda: len(q.list_workers()) == 1), every=0.01)
        run_one()  # warms the worker's connections and the bench's own
        out = []
        for _ in range(count):
            time.sleep(rng.uniform(*IDLE_S))
            out.append(run_one())
        return out
    finally:
        worker.stdin.close()
        if via == "other":
            worker.terminate()
        try:
            worker.wait(30)
        except subprocess.TimeoutExpired:
            worker.terminate()
            worker.wait(30)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--starts", type=int, default=15, help="jobs a case starts, one at a time, per round")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds over the cases")
    ap.add_argument("--cases", nargs="+", default=DEFAULT_CASES)
    ap.add_argument("--seed", type=int, default=1, help="of the idle waits (each round and case its own draw)")
    ap.add_argument("--redis-port", type=int, default=26397)
    args = ap.parse_args()
    cases = [parse_case(c) for c in args.cases]
    print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
    results: dict[int, list[list[int]]] = {i: [] for i in range(len(cases))}
    with scratch([c[0] for c in cases], args.redis_port) as top:
        for rnd in range(args.rounds):
            for i, (backend, push, via) in enumerate(cases):
                options = {} if push == PUSH_BY_DEFAULT[backend] else {"push_dispatch": push}
                schema = f"orvane_bench_sl_{os.getpid()}_{rnd}_{i}"
                rng = random.Random(args.seed * 1000 + rnd * 100 + i)
                with fresh_store(backend, top, args.redis_port, schema, **options) as (kwargs, d):
                    got = starts(kwargs, via, args.starts, rng, d)
                results[i].append(got)
                print(f"round {rnd} {backend:8} {describe(backend, push, via)}: median {statistics.median(got):.0f} ms, "
                      f"at most {max(got):.0f} ms", flush=True)
    print()
    print(f"# {args.starts} starts a round, {args.rounds} rounds")
    print("| backend | mode | median ms | largest ms | median by round | largest by round |")
    print("|---|---|---|---|---|---|")
    for i, (backend, push, via) in enumerate(cases):
        rounds = results[i]
        every = [x for r in rounds for x in r]
        print(f"| {backend} | {describe(backend, push, via)} | {statistics.median(every):.0f} | {max(every):.0f} | "
              f"{', '.join('%.0f' % statistics.median(r) for r in rounds)} | "
              f"{', '.join('%.0f' % max(r) for r in rounds)} |")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
