"""When a worker starts the jobs it claimed ahead while its store does not
answer, builds side by side.

    python bench/silent_hand_overs.py NAME=PYTHON ... [--backends postgres,redis] [--reps 2]

A worker of 2 threads (so 2 jobs claimed ahead, and more waiting in its
channel) runs 6 jobs of 1.5 s (`--jobs`, `--job-s`); once the first two have
begun and every job is claimed, every connection of the relay in front of
the store (tests/python/silent_relay.py) goes silent, and so does every new
one, for 20 s (`--silence-s`); then new connections are served again, the
silent ones stay silent. Each body logs when it begins and ends; the table
gives, per build and backend, when each body began (seconds from the first)
and the longest a freed thread waited for its next job while the store was
silent. The stores are the bench's own (own_postgres.py, own_redis.py),
started here and stopped at the end; each run in a process of its own on a
fresh schema or database.
"""

from __future__ import annotations

import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from silent_relay import SilentRelay  # noqa: E402

CAP_S = 180.0

WORKER = textwrap.dedent(
    """
    import json, os, sys, threading, time
    from orvane import _orvane, context
    from orvane.task_queue import TaskQueue

    kwargs, log_path, job_s = json.loads(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    q = _orvane.PyQueue(**kwargs, workers=2, scheduler_poll_interval_ms=10)
    tq = TaskQueue(q).register()
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    @tq.task("bench.hold")
    def hold(i):
        job = context.current_job().job_id
        os.write(log, f"start {job} {threading.get_ident()} {time.monotonic()}\\n".encode())
        time.sleep(job_s)
        os.write(log, f"end {job} {threading.get_ident()} {time.monotonic()}\\n".encode())

    def stopper():
        sys.stdin.readline()
        q.request_shutdown()

    threading.Thread(target=stopper, daemon=True).start()
    print("running", flush=True)
    q.begin_run()
    q.run_worker(tq.registry, [], drain_timeout_secs=60)
    """
)


def lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [(w, j, t, float(at)) for w, j, t, at in (line.split() for line in f.read().splitlines())]


def wait_for(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def one_run(python, backend, url, args, workdir):
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    kwargs = {"backend": backend, "db_url": url}
    if backend == "postgres":
        kwargs["schema"] = f"silent_hand_overs_{os.getpid()}_{int(time.time() * 1000)}"
    if backend == "redis":
        import redis

        r = redis.Redis.from_url(url)
        r.flushdb()
        r.close()
    direct = _orvane.PyQueue(**kwargs)
    for i in range(args.jobs):
        direct.enqueue("bench.hold", TaskQueue.serialize_payload((i,)), max_retries=0, timeout=600)
    relay = SilentRelay(url)
    log = os.path.join(workdir, f"bodies-{time.time_ns()}.log")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (HERE, os.environ.get("PYTHONPATH")) if p))
    proc = subprocess.Popen([python, "-c", WORKER, json.dumps(dict(kwargs, db_url=relay.url())), log, str(args.job_s)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env=env)
    try:
        assert proc.stdout.readline().strip() == "running"
        started = lambda: [x for x in lines(log) if x[0] == "start"]  # noqa: E731
        if not wait_for(lambda: len(started()) >= 2 and direct.stats()["running"] == args.jobs, 60):
            raise SystemExit(f"{backend}: the worker never claimed every job: {direct.stats()}")
        relay.silence_open()
        relay.silence_new(True)
        silent_from = time.monotonic()
        time.sleep(args.silence_s)
        relay.silence_new(False)
        silent_to = time.monotonic()
        completed = wait_for(lambda: direct.stats()["completed"] == args.jobs, CAP_S)
        proc.stdin.write("stop\n")
        proc.stdin.flush()
        proc.wait(CAP_S)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        relay.close()
    got = lines(log)
    first = min(at for w, _, _, at in got if w == "start")
    starts = sorted(at - first for w, _, _, at in got if w == "start")
    # How long each freed thread waited for its next job while the store
    # was silent (from a body's end to the same thread's next start).
    ended, waits = {}, []
    for what, _, thread, at in got:
        if what == "end":
            ended[thread] = at
        elif thread in ended:
            end = ended.pop(thread)
            if silent_from <= end <= silent_to:
                waits.append(at - end)
    return {"starts": starts, "silence": [silent_from - first, silent_to - first], "completed": completed,
            "longest_wait": max(waits) if waits else None}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", help="NAME=PYTHON")
    parser.add_argument("--backends", default="postgres,redis")
    parser.add_argument("--reps", type=int, default=2)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--job-s", type=float, default=1.5)
    parser.add_argument("--silence-s", type=float, default=20.0)
    args = parser.parse_args()
    builds = dict(b.split("=", 1) for b in args.builds)
    backends = [b for b in args.backends.split(",") if b]
    stops = []
    urls = {}
    with tempfile.TemporaryDirectory() as workdir:
        try:
            if "postgres" in backends:
                from own_postgres import OwnPostgres

                pg = OwnPostgres()
                stops.append(pg.stop)
                urls["postgres"] = pg.url
            if "redis" in backends:
                from own_redis import start_redis

                port = free_port()
                server = start_redis(port, workdir)
                stops.append(lambda: (server.terminate(), server.wait()))
                urls["redis"] = f"redis://127.0.0.1:{port}/0"
            for rep in range(args.reps):
                for backend in backends:
                    for name, python in builds.items():
                        r = one_run(python, backend, urls[backend], args, workdir)
                        print(f"# {backend} {name} run {rep + 1}: {json.dumps(r)}", flush=True)
                        starts = ", ".join(f"{s:.2f}" for s in r["starts"])
                        wait = f"{r['longest_wait']:.3f}" if r["longest_wait"] is not None else "-"
                        print(f"{backend:<9} {name:<10} began at {starts} s; silent from {r['silence'][0]:.2f} to "
                              f"{r['silence'][1]:.2f} s; longest wait of a freed thread {wait} s"
                              f"{'' if r['completed'] else '; NOT all complete'}", flush=True)
        finally:
            for stop in reversed(stops):
                stop()


if __name__ == "__main__":
    main()
