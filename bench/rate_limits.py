"""How many jobs of a rate-limited task start within one second.

For each backend and rate: 80 no-op jobs of one task are enqueued, then two
worker processes (2 threads each) that both give the task the same
`rate_limit` drain them. Each job writes the wall-clock time of its first
line to a file the workers share; the bench reads the starts and reports,
per drain, how many started in the first second after the first start, the
most that started within any sliding second, and how long the 80 took.
Rounds are interleaved over the cases; the table gives every round's
figures, so the range is seen.

    .venv/bin/python bench/rate_limits.py                       # 3 backends, 10/s and 5/s, 2 rounds
    .venv/bin/python bench/rate_limits.py --rounds 4 --rates 10/s --backends redis

PostgreSQL runs on a schema of its own (dropped at the end) on
ORVANE_BENCH_PG_DSN, by default the test server's database `test`; Redis on
a redis-server of the bench's own (--redis-port).
"""

from __future__ import annotations

import argparse
import bisect
import json
import os
import subprocess
import sys
import textwrap
import time

from fresh_store import fresh_store, scratch

JOBS = 80

WORKER = textwrap.dedent(
    """
    import json, os, sys, time
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    kwargs, rate, starts = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
    q = _orvane.PyQueue(**kwargs)
    TaskQueue(q).register()
    fd = os.open(starts, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def call_partner(*args):
        os.write(fd, f"{time.time()!r}\\n".encode())

    q.run_worker({"call_partner": call_partner}, [_orvane.PyTaskConfig("call_partner", rate_limit=rate)],
                 threads=2, drain_timeout_secs=5)
    """
)


def read_starts(path: str) -> list[float]:
    try:
        with open(path) as f:
            return sorted(float(line) for line in f if line.strip())
    except FileNotFoundError:
        return []


def drain(kwargs: dict, rate: str, workdir: str) -> dict:
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**kwargs)
    TaskQueue(q).register()
    q.enqueue_batch(["call_partner"] * JOBS, [TaskQueue.serialize_payload(())] * JOBS)
    starts_path = os.path.join(workdir, "starts")
    script = os.path.join(workdir, "worker.py")
    with open(script, "w") as f:
        f.write(WORKER)
    workers = [subprocess.Popen([sys.executable, script, json.dumps(kwargs), rate, starts_path]) for _ in range(2)]
    try:
        deadline = time.monotonic() + 120
        while len(read_starts(starts_path)) < JOBS:
            if time.monotonic() > deadline:
                raise SystemExit(f"only {len(read_starts(starts_path))} of {JOBS} jobs started in 120 s")
            if any(w.poll() is not None for w in workers):
                raise SystemExit("a worker exited before the drain ended")
            time.sleep(0.05)
    finally:
        for w in workers:
            w.terminate()
        for w in workers:
            w.wait(60)
    starts = read_starts(starts_path)
    first = starts[0]
    sliding = max(bisect.bisect_left(starts, t + 1.0) - i for i, t in enumerate(starts))
    return {"first_second": bisect.bisect_left(starts, first + 1.0), "sliding_max": sliding,
            "took_s": starts[-1] - first}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--backends", nargs="*", default=["sqlite", "postgres", "redis"])
    ap.add_argument("--rates", nargs="*", default=["10/s", "5/s"])
    ap.add_argument("--redis-port", type=int, default=26396)
    args = ap.parse_args()
    print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
    rows = []
    with scratch(args.backends, args.redis_port) as top:
        for rnd in range(args.rounds):
            for backend in args.backends:
                for rate in args.rates:
                    schema = f"orvane_bench_rl_{os.getpid()}_{rnd}"
                    with fresh_store(backend, top, args.redis_port, schema) as (kwargs, d):
                        out = drain(kwargs, rate, d)
                    rows.append((backend, rate, rnd, out))
                    print(f"round {rnd} {backend:8} {rate:5}: {out['first_second']} in the first second, "
                          f"at most {out['sliding_max']} in one sliding second, {JOBS} in {out['took_s']:.1f} s",
                          flush=True)
    print()
    print("| backend | rate | first second, by round | most in one sliding second, by round | "
          f"{JOBS} jobs took s, by round |")
    print("|---|---|---|---|---|")
    for backend in args.backends:
        for rate in args.rates:
            mine = [r[3] for r in rows if r[0] == backend and r[1] == rate]
            print(f"| {backend} | {rate} | {', '.join(str(m['first_second']) for m in mine)} | "
                  f"{', '.join(str(m['sliding_max']) for m in mine)} | "
                  f"{', '.join('%.1f' % m['took_s'] for m in mine)} |")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
