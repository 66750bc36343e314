"""A drain whose jobs wait for a slot, builds side by side on the three
backends, interleaved in rounds.

    python bench/slot_waits.py NAME=PYTHON NAME=PYTHON ... [--rounds 3] [--backends sqlite,postgres,redis]

Each python is a virtual environment with a build of orvane installed (a
worktree's `.venv/bin/python` after `./scripts/setup.sh`); the table gives
each build's figures and their ratio to the first build's. The worker has 64
threads (`workers=64`, so a job channel of 128) and claims 64 jobs at a time
(`scheduler_batch_size=64`); the drain is 20,000 jobs of 10 ms
(`--jobs`, `--job-ms`), enqueued first. A job then waits about 20 ms in the
worker for a thread, longer than the 10 ms within which it starts on what its
claim saw, so the worker looks its cancel flag up in the store before it
starts it. Per drain, in a fresh process: the rate (from just before
`run_worker` to the last completion stored, as throughput.py's drains), the
worker process's CPU time a job (user and system), its peak RSS, its context
switches a job, and the store's reads of the cancel flags (PostgreSQL:
`pg_stat_statements` calls of the flags' statement; Redis: the SISMEMBER and
SMISMEMBER commands, from INFO commandstats, the claim script's own
SMISMEMBER, one a claim, among them).

The stores are the bench's own: a PostgreSQL cluster (own_postgres.py) and
a redis-server on a free port (own_redis.py), both started here and stopped
at the end; SQLite on a fresh file a drain. A line per drain as it ends,
then the medians, their spread and the ratios.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

THREADS = 64
CLAIM = 64
FLAGS_STATEMENT = '%"cancel_requested" !=%'


def child(args) -> None:
    from drains import BenchStore, last_completion_ms
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    store = BenchStore(args.backend, args.dir, "slot-waits")
    if args.backend == "redis":
        store.flush()
    q = _orvane.PyQueue(**store.kwargs, workers=THREADS, scheduler_batch_size=CLAIM)
    tq = TaskQueue(q).register()
    n, job_s = args.jobs, args.job_ms / 1000
    ran = [0]
    lock = threading.Lock()

    @tq.task("bench.sleep")
    def work():
        time.sleep(job_s)
        with lock:
            ran[0] += 1

    payload = TaskQueue.serialize_payload()
    for start in range(0, n, 1000):
        size = min(1000, n - start)
        q.enqueue_batch(["bench.sleep"] * size, [payload] * size)
    reads_before = flag_reads(store)
    finished = threading.Event()

    def stopper():
        while not finished.is_set() and ran[0] < n:
            time.sleep(0.005)
        while not finished.is_set() and store.live_jobs() != 0:
            time.sleep(0.02)
        q.request_shutdown()

    watcher = threading.Thread(target=stopper, daemon=True)
    cpu_before, use_before = os.times(), resource.getrusage(resource.RUSAGE_SELF)
    start_ms = time.time() * 1000
    watcher.start()
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], threads=THREADS, drain_timeout_secs=30)
    finally:
        finished.set()
        q.end_run()
    watcher.join()
    cpu_after, use_after = os.times(), resource.getrusage(resource.RUSAGE_SELF)
    done, last, left = last_completion_ms(store)
    if done != n or left:
        raise SystemExit(f"drain incomplete: {done} of {n} completed, {left} left")
    switches = (use_after.ru_nvcsw - use_before.ru_nvcsw) + (use_after.ru_nivcsw - use_before.ru_nivcsw)
    out = {
        "drain_per_s": n / ((last - start_ms) / 1000),
        "worker_cpu_us_per_job": ((cpu_after.user - cpu_before.user) + (cpu_after.system - cpu_before.system)) * 1e6 / n,
        "rss_mb": use_after.ru_maxrss / 1024,
        "switches_per_job": switches / n,
    }
    out.update({k: v - reads_before.get(k, 0) for k, v in flag_reads(store).items()})
    store.drop()
    print(json.dumps(out))


def flag_reads(store) -> dict:
    """The store's count of reads of the cancel flags so far."""
    if store.backend == "postgres":
        import psycopg
        from drains import PG_URL

        with psycopg.connect(PG_URL, autocommit=True) as db:
            try:
                (calls,) = db.execute("SELECT COALESCE(SUM(calls), 0) FROM public.pg_stat_statements "
                                      "WHERE query LIKE %s", (FLAGS_STATEMENT,)).fetchone()
            except psycopg.errors.UndefinedTable:  # a server without pg_stat_statements
                return {}
        return {"flag_reads": int(calls)}
    if store.backend == "redis":
        import redis

        r = redis.Redis.from_url(store.url)
        try:
            stats = r.info("commandstats")
        finally:
            r.close()
        return {name: stats.get(f"cmdstat_{name}", {}).get("calls", 0) for name in ("sismember", "smismember")}
    return {}


def run_child(python: str, backend: str, args, workdir: str) -> dict:
    with tempfile.TemporaryDirectory(dir=workdir) as d:
        cmd = [python, os.path.abspath(__file__), "--child", "--backend", backend, "--dir", d, "--jobs",
               str(args.jobs), "--job-ms", str(args.job_ms)]
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (HERE, os.environ.get("PYTHONPATH")) if p))
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=1800, env=env)
        if out.returncode != 0:
            raise SystemExit(f"{backend} drain on {python} failed:\n{out.stderr.strip()[-2000:]}")
        return json.loads(out.stdout.strip().splitlines()[-1])


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


FIGURES = [("drain_per_s", "jobs/s", "{:,.0f}"), ("worker_cpu_us_per_job", "CPU us/job", "{:,.1f}"),
           ("rss_mb", "peak RSS MB", "{:,.1f}"), ("switches_per_job", "switches/job", "{:,.2f}"),
           ("flag_reads", "flag reads", "{:,.0f}"), ("sismember", "SISMEMBER", "{:,.0f}"),
           ("smismember", "SMISMEMBER", "{:,.0f}")]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="*", help="NAME=PYTHON, the first one the baseline")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--backends", default="sqlite,postgres,redis")
    parser.add_argument("--jobs", type=int, default=20000)
    parser.add_argument("--job-ms", type=float, default=10.0)
    parser.add_argument("--child", action="store_true")
    parser.add_argument("--backend")
    parser.add_argument("--dir")
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    backends = [b for b in args.backends.split(",") if b]
    builds = dict(b.split("=", 1) for b in args.builds)
    got: dict[tuple[str, str], list[dict]] = {}
    servers = []
    with tempfile.TemporaryDirectory() as workdir:
        try:
            if "postgres" in backends:
                from own_postgres import OwnPostgres

                pg = OwnPostgres()
                servers.append(pg.stop)
                os.environ.update(pg.env())
            if "redis" in backends:
                from own_redis import start_redis

                port = free_port()
                redis_server = start_redis(port, workdir)
                servers.append(lambda: (redis_server.terminate(), redis_server.wait()))
                os.environ["ORVANE_BENCH_REDIS_URL"] = f"redis://127.0.0.1:{port}/0"
            for rnd in range(args.rounds):
                # The order alternates from round to round, so that a drift of
                # the machine's load falls on every build alike.
                order = list(builds.items()) if rnd % 2 == 0 else list(reversed(builds.items()))
                for backend in backends:
                    for name, python in order:
                        r = run_child(python, backend, args, workdir)
                        got.setdefault((backend, name), []).append(r)
                        print(f"# round {rnd + 1} {backend} {name}: {json.dumps(r)}", flush=True)
        finally:
            for stop in reversed(servers):
                stop()
    print(f"\n{args.jobs:,} jobs of {args.job_ms:g} ms, {THREADS} threads, claims of {CLAIM}; "
          f"medians of {args.rounds} rounds (load average {os.getloadavg()[0]:.1f})")
    names = list(builds)
    for backend in backends:
        print(f"\n{backend:<10} {'':>14}" + "".join(f" {n:>10}" for n in names)
              + "".join(f" {n + '/' + names[0]:>14}" for n in names[1:]))
        for key, label, form in FIGURES:
            runs = [got[(backend, n)] for n in names]
            if key not in runs[0][0]:
                continue
            medians = [statistics.median(r[key] for r in rs) for rs in runs]
            ratios = [f"{m / medians[0]:.2f}" if medians[0] else "-" for m in medians[1:]]
            spread = " ".join(f"[{min(r[key] for r in rs):,.4g}-{max(r[key] for r in rs):,.4g}]" for rs in runs)
            print(f"{'':<10} {label:>14}" + "".join(f" {form.format(m):>10}" for m in medians)
                  + "".join(f" {r:>14}" for r in ratios) + f"   {spread}")


if __name__ == "__main__":
    main()
