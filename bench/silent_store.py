"""What a silent store connection costs: one whose requests reach the server
and whose replies, and any reset, never come back (a dropped NAT or
firewall entry, a partition that drops packets). A relay of the tests' own
(tests/python/silent_relay.py) sits in front of the server and turns the
connections it carries silent on order.

Three figures per backend, each in a process of its own (killed at its cap,
which the table then shows as "> cap"):

- reply: a `PyQueue(pool_size=1)` warmed with one enqueue, its connection
  turned silent, then `get_job`: the time until it raises, what it raises,
  and how many ticks a thread beside it that ticks every 0.1 s got in
  meanwhile (the call holds the interpreter lock while it waits);
- drain: a worker (4 threads) on 600 jobs of 5 ms; once 50 are done every
  connection of the relay goes silent and so does every new one, for 20 s
  (a partition); then new connections are served again, the silent ones
  stay silent. The time from the end of that stall until nothing is pending
  or running, and the jobs that ended dead;
- stop: then `request_shutdown`: the time until the worker's process ends;
  and, in a run of its own, the same for a stop asked 5 s into a partition
  that does not end (drain_timeout_secs=30).

  .venv/bin/python bench/silent_store.py                     # both backends, about 3 minutes
  .venv/bin/python bench/silent_store.py --backends postgres

PostgreSQL is the server at ORVANE_BENCH_PG_URL (default
postgresql://postgres@127.0.0.1:5432/test), on a schema of its own dropped
afterwards; Redis is ORVANE_BENCH_REDIS_URL (default redis://127.0.0.1:6379/15,
flushed before each run).
"""

import argparse
import contextlib
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
sys.path.insert(0, TESTS)
from silent_relay import SilentRelay  # noqa: E402
PG_URL = os.environ.get("ORVANE_BENCH_PG_URL", "postgresql://postgres@127.0.0.1:5432/test")
REDIS_URL = os.environ.get("ORVANE_BENCH_REDIS_URL", "redis://127.0.0.1:6379/15")
JOBS = 600
STALL_S = 20.0
REPLY_CAP_S = 60.0
DRAIN_CAP_S = 120.0
STOP_CAP_S = 90.0

CHILD = textwrap.dedent(
    """
    import json, os, sys, threading, time
    sys.path.insert(0, sys.argv[3])
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    through, mode = json.loads(sys.argv[1]), sys.argv[2]

    def say(**fields):
        print(json.dumps(fields), flush=True)

    if mode == "reply":
        q = _orvane.PyQueue(**through)
        job = q.enqueue("t", b"[]")

        ticks = []
        threading.Thread(target=lambda: [ticks.append(time.monotonic()) or time.sleep(0.1) for _ in iter(int, 1)],
                         daemon=True).start()
        print("ready", flush=True)
        sys.stdin.readline()
        start = time.monotonic()
        try:
            q.get_job(job.id)
            raised = "nothing"
        except Exception as e:
            raised = f"{type(e).__name__}: {e}"
        took = time.monotonic() - start
        during = sum(1 for t in ticks if start < t < start + took)
        say(took=took, raised=raised, ticks=during, expected_ticks=int(took / 0.1))
        os._exit(0)

    q = _orvane.PyQueue(**through, workers=4)
    tq = TaskQueue(q).register()

    @tq.task("silent.work")
    def work(i):
        time.sleep(0.005)

    def stopper():
        sys.stdin.readline()
        q.request_shutdown()

    threading.Thread(target=stopper, daemon=True).start()
    print("running", flush=True)
    q.begin_run()
    q.run_worker(tq.registry, [], drain_timeout_secs=30)
    """
)


def store_kwargs(backend):
    if backend == "postgres":
        return {"backend": "postgres", "db_url": PG_URL, "schema": "silent_" + uuid.uuid4().hex[:10]}
    return {"backend": "redis", "db_url": REDIS_URL}


def clean(kwargs):
    if kwargs["backend"] == "postgres":
        import psycopg
        with psycopg.connect(PG_URL, autocommit=True) as db:
            db.execute("SET client_min_messages TO warning")
            db.execute(f'DROP SCHEMA IF EXISTS "{kwargs["schema"]}" CASCADE')
    else:
        import socket
        url = kwargs["db_url"].split("//", 1)[1]
        hostport, db = url.split("/", 1)
        host, port = hostport.split(":")
        with socket.create_connection((host, int(port))) as s:
            s.sendall(f"SELECT {db}\r\nFLUSHDB\r\n".encode())
            s.recv(100)


def start_child(kwargs, mode):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(kwargs), mode, TESTS], text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    first = proc.stdout.readline().strip()
    assert first in ("ready", "running"), f"the {mode} child did not start"
    return proc


def order(proc, text="go"):
    proc.stdin.write(text + "\n")
    proc.stdin.flush()


def ended_within(proc, cap):
    try:
        proc.wait(cap)
        return True
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return False


def through(kwargs, relay):
    return dict(kwargs, db_url=relay.url())


def measure_reply(backend, row):
    kwargs = store_kwargs(backend)
    clean(kwargs)
    relay = SilentRelay(kwargs["db_url"])
    try:
        proc = start_child(dict(through(kwargs, relay), **({"pool_size": 1} if backend == "postgres" else {})),
                           "reply")
        relay.silence_open()
        order(proc)
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(json.loads(x) for x in proc.stdout if x[:1] == "{"),
                                  daemon=True)
        reader.start()
        ended_within(proc, REPLY_CAP_S)
        reader.join(5)
        if lines:
            r = lines[0]
            row["reply"] = f"{r['took']:.1f} s"
            row["raised"] = r["raised"][:90]
            row["ticks"] = f"{r['ticks']} of {r['expected_ticks']}"
        else:
            row["reply"], row["raised"], row["ticks"] = f"> {REPLY_CAP_S:.0f} s", "(still waiting)", "0"
    finally:
        relay.close()
        clean(kwargs)


@contextlib.contextmanager
def running_worker(backend):
    """A worker through the relay on JOBS jobs, once 50 are done: (its
    process, the relay, a queue on the server itself)."""
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    kwargs = store_kwargs(backend)
    clean(kwargs)
    direct = _orvane.PyQueue(**kwargs)
    for i in range(JOBS):
        direct.enqueue("silent.work", TaskQueue.serialize_payload((i,)), timeout=10)
    relay = SilentRelay(kwargs["db_url"])
    proc = None
    try:
        proc = start_child(through(kwargs, relay), "drain")
        while direct.stats()["completed"] < 50:
            time.sleep(0.05)
        yield proc, relay, direct
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
        relay.close()
        del direct
        clean(kwargs)


def stop_time(proc):
    asked = time.monotonic()
    order(proc, "stop")
    return f"{time.monotonic() - asked:.1f} s" if ended_within(proc, STOP_CAP_S) else f"> {STOP_CAP_S:.0f} s"


def measure_drain(backend, row):
    with running_worker(backend) as (proc, relay, direct):
        relay.silence_open()
        relay.silence_new(True)
        time.sleep(STALL_S)
        relay.silence_new(False)
        ended = time.monotonic()
        row["drain"] = f"> {DRAIN_CAP_S:.0f} s"
        while time.monotonic() - ended < DRAIN_CAP_S:
            s = direct.stats()
            if s["pending"] == 0 and s["running"] == 0:
                row["drain"] = f"{time.monotonic() - ended:.1f} s"
                break
            time.sleep(0.05)
        s = direct.stats()
        row["left"] = f"{s['pending']} pending, {s['running']} running"
        row["stop"] = stop_time(proc)
        row["dead"] = str(direct.stats()["dead"])


def measure_stop_in_stall(backend, row):
    """A stop asked 5 s into a partition that does not end."""
    with running_worker(backend) as (proc, relay, _):
        relay.silence_open()
        relay.silence_new(True)
        time.sleep(5)
        row["stop_in_stall"] = stop_time(proc)


def measure(backend):
    row = {}
    measure_reply(backend, row)
    measure_drain(backend, row)
    measure_stop_in_stall(backend, row)
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--backends", default="postgres,redis")
    args = parser.parse_args()
    print("| backend | get_job on a silent connection | raised | ticks of a thread beside it | drain after "
          f"a {STALL_S:.0f} s stall | left then | dead | stop after request_shutdown | stop asked 5 s into a stall that lasts |")
    print("|---|---|---|---|---|---|---|---|---|")
    for backend in args.backends.split(","):
        r = measure(backend)
        print(f"| {backend} | {r['reply']} | {r['raised']} | {r['ticks']} | {r['drain']} | {r['left']} | {r['dead']} | {r['stop']} | {r['stop_in_stall']} |",
              flush=True)


if __name__ == "__main__":
    main()
