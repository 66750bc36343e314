"""Many chains at once, and what a kill -9 in the middle of a fan-out repeats.

Two measures, each on the three backends and on Celery 5 with its Redis
broker and result backend (acks_late), one worker process of 4 threads with
default settings, the submitter in the bench's process:

- chains: `--chains` (200) chains of 10 no-op steps submitted one after the
  other as fast as the submitter can, timed from the first submission to
  the last run read completed (Celery: a `chain` of 10 signatures each,
  `apply_async` for all, then every result's `get`); chains/s is the count
  over that time.
- kill: a fan-out of `--children` (200) no-op children and its fan-in; each
  child's body notes its job id (Celery: its task id) in a file as its
  first line; once half of them have started the worker is killed with
  SIGKILL. A child is run again by the recovery when its body started and
  its result was not stored: orvane's store does not hold it completed
  (the recovery puts every such job back), Celery's broker still holds its
  message unacknowledged (redelivered after the visibility time-out). The
  bench counts those children right after the kill, instead of waiting
  the recovery out, so each kill costs a second or two; `--kills` runs per
  system, each on a fresh store, give the median.

    .venv/bin/python bench/workflow_chains.py --celery                   # both measures, 3 backends and Celery
    .venv/bin/python bench/workflow_chains.py --measure kill --kills 20 --backends postgres

Rounds are interleaved (each round runs every system once) and the table
gives medians. PostgreSQL runs on a schema of its own per run (dropped
afterwards) on ORVANE_BENCH_PG_DSN; Redis on a redis-server of the bench's
own (`--redis-port`; orvane on database 0, Celery on 1).
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

from own_redis import start_redis
from workflow_fanout import wait

PG_DSN = os.environ.get("ORVANE_BENCH_PG_DSN", "postgresql://postgres@127.0.0.1:5432/test")
STEPS = 10
ID_LINE = 37  # a hyphenated UUID and a line feed

WORKER = textwrap.dedent(
    """
    import json, os, sys
    from orvane import _orvane, context
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**json.loads(sys.argv[1]))
    TaskQueue(q).register()
    log = os.open(sys.argv[2], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def step(*args):
        return None

    def split(n):
        return list(range(n))

    def child(x):
        os.write(log, (context.current_job().job_id + "\\n").encode())
        return x

    def gather(ids):
        return len(ids)

    q.run_worker({"step": step, "split": split, "child": child, "gather": gather}, [], threads=4,
                 drain_timeout_secs=5)
    """
)

CELERY_APP = textwrap.dedent(
    """
    import os
    from celery import Celery

    app = Celery("wc", broker=os.environ["WC_REDIS"], backend=os.environ["WC_REDIS"])
    app.conf.update(task_acks_late=True, worker_hijack_root_logger=False, result_expires=600,
                    broker_connection_retry_on_startup=True)
    _log = os.open(os.environ["WC_LOG"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644) if "WC_LOG" in os.environ \\
        else None

    @app.task
    def step(*args):
        return None

    @app.task(bind=True)
    def child(self, x):
        os.write(_log, (self.request.id + "\\n").encode())
        return x

    @app.task
    def gather(results):
        return len(results)
    """
)


def started(log_path: str) -> int:
    try:
        return os.path.getsize(log_path) // ID_LINE
    except FileNotFoundError:
        return 0


def started_ids(log_path: str) -> list[str]:
    with open(log_path) as f:
        return [line.strip() for line in f if len(line.strip()) == ID_LINE - 1]


def orvane_child(args) -> dict:
    from orvane import _orvane
    from orvane.task_queue import TaskQueue
    from orvane.workflows import submit_workflow

    kwargs = json.loads(args.kwargs)
    q = _orvane.PyQueue(**kwargs)
    TaskQueue(q).register()
    script = os.path.join(args.workdir, "chains_worker.py")
    with open(script, "w") as f:
        f.write(WORKER)
    log_path = os.path.join(args.workdir, "started.log")
    worker = subprocess.Popen([sys.executable, script, json.dumps(kwargs), log_path])
    killed = False
    try:
        wait("the worker", lambda: len(q.list_workers()) == 1, 60, 0.01)
        if args.measure == "chains":
            b = _orvane.PyWorkflowBuilder()
            for i in range(STEPS):
                b.add_step(f"s{i}", "step", after=[f"s{i - 1}"] if i else None)
            payloads = {f"s{i}": TaskQueue.serialize_payload(()) for i in range(STEPS)}
            warm = submit_workflow(q, "chain", 1, b, payloads).run_id
            wait("the warm-up chain", lambda: q.get_workflow_run_status(warm).state == "completed", 60)
            t0 = time.perf_counter()
            pending = [submit_workflow(q, "chain", 1, b, payloads).run_id for _ in range(args.chains)]
            submitted = time.perf_counter() - t0
            while pending:
                state = q.get_workflow_run_status(pending[0]).state
                if state == "failed":
                    raise RuntimeError(f"chain {pending[0]} failed")
                if state == "completed":
                    pending.pop(0)
                else:
                    time.sleep(0.005)
            took = time.perf_counter() - t0
            return {"chains_s": args.chains / took, "submit_s": submitted, "took_s": took}
        b = _orvane.PyWorkflowBuilder()
        b.add_step("split", "split", fan_out="child")
        b.add_step("gather", "gather", after=["split"], fan_in="split")
        submit_workflow(q, "fan", 1, b, {"split": TaskQueue.serialize_payload((args.children,))})
        wait("half the children", lambda: started(log_path) >= args.children // 2, 120, 0.0005)
        worker.send_signal(signal.SIGKILL)
        worker.wait()
        killed = True
        ids = started_ids(log_path)
        states = [q.get_job(job_id).status for job_id in set(ids)]
        again = sum(1 for s in states if s != "complete")
        return {"repeats": again, "started": len(ids)}
    finally:
        if not killed:
            worker.terminate()
            worker.wait(60)


def celery_child(args) -> dict:
    log_path = os.path.join(args.workdir, "celery_started.log")
    env = dict(os.environ, WC_REDIS=f"redis://127.0.0.1:{args.redis_port}/1", WC_LOG=log_path,
               PYTHONPATH=args.workdir)
    with open(os.path.join(args.workdir, "wc_app.py"), "w") as f:
        f.write(CELERY_APP)
    os.environ.update(WC_REDIS=env["WC_REDIS"])
    sys.path.insert(0, args.workdir)
    import celery
    import redis
    import wc_app

    worker = subprocess.Popen([sys.executable, "-m", "celery", "-A", "wc_app", "worker", "--pool", "threads", "-c",
                               "4", "--loglevel", "WARNING", "--without-gossip", "--without-mingle",
                               "--without-heartbeat"], env=env, cwd=args.workdir, stdout=subprocess.DEVNULL)
    killed = False
    try:
        wc_app.step.delay().get(timeout=60)
        if args.measure == "chains":
            t0 = time.perf_counter()
            results = [celery.chain(*[wc_app.step.si() for _ in range(STEPS)]).apply_async()
                       for _ in range(args.chains)]
            submitted = time.perf_counter() - t0
            for r in results:
                r.get(timeout=300)
            took = time.perf_counter() - t0
            return {"chains_s": args.chains / took, "submit_s": submitted, "took_s": took}
        celery.chord(wc_app.child.s(x) for x in range(args.children))(wc_app.gather.s())
        wait("half the children", lambda: started(log_path) >= args.children // 2, 120, 0.0005)
        worker.send_signal(signal.SIGKILL)
        worker.wait()
        killed = True
        ids = set(started_ids(log_path))
        conn = redis.Redis(port=args.redis_port, db=1)
        unacked = {json.loads(v)[0]["headers"]["id"] for v in conn.hvals("unacked")}
        return {"repeats": len(ids & unacked), "started": len(ids)}
    finally:
        if not killed:
            worker.terminate()
            worker.wait(60)


def one_run(args, system: str, rnd: int, workdir: str) -> dict:
    with tempfile.TemporaryDirectory(dir=workdir) as d:
        common = ["--measure", args.measure, "--workdir", d, "--chains", str(args.chains), "--children",
                  str(args.children), "--redis-port", str(args.redis_port)]
        subprocess.run(["redis-cli", "-p", str(args.redis_port), "FLUSHALL"], stdout=subprocess.DEVNULL, check=True)
        if system == "celery":
            cmd = [sys.executable, __file__, "--child", "celery", *common]
            schema = None
        else:
            schema = f"orvane_bench_wc_{os.getpid()}_{rnd}"
            if system == "sqlite":
                kwargs = {"db_path": os.path.join(d, "orvane.db")}
            elif system == "postgres":
                kwargs = {"backend": "postgres", "db_url": PG_DSN, "schema": schema}
            else:
                kwargs = {"backend": "redis", "db_url": f"redis://127.0.0.1:{args.redis_port}/0"}
            cmd = [args.python, __file__, "--child", "orvane", "--kwargs", json.dumps(kwargs), *common]
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=1800)
        finally:
            if system == "postgres":
                subprocess.run(["psql", PG_DSN, "-qc", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                               capture_output=True)
    if out.returncode != 0:
        raise SystemExit(f"{system} {args.measure} failed:\n{out.stderr[-3000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--measure", nargs="+", choices=["chains", "kill"], default=["chains", "kill"])
    ap.add_argument("--backends", nargs="+", default=["sqlite", "postgres", "redis"])
    ap.add_argument("--celery", action="store_true")
    ap.add_argument("--chains", type=int, default=200)
    ap.add_argument("--children", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3, help="runs of the chains measure per system")
    ap.add_argument("--kills", type=int, default=20, help="runs of the kill measure per system")
    ap.add_argument("--python", default=sys.executable, help="the interpreter whose orvane build to measure")
    ap.add_argument("--redis-port", type=int, default=26397)
    ap.add_argument("--child", choices=["orvane", "celery"], help=argparse.SUPPRESS)
    ap.add_argument("--kwargs", help=argparse.SUPPRESS)
    ap.add_argument("--workdir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        args.measure = args.measure[0]
        row = orvane_child(args) if args.child == "orvane" else celery_child(args)
        print(json.dumps(row), flush=True)
        return 0

    systems = list(args.backends) + (["celery"] if args.celery else [])
    measures = list(args.measure)
    print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
    results: dict[tuple, list[dict]] = {}
    with tempfile.TemporaryDirectory() as workdir:
        server = start_redis(args.redis_port, workdir)
        try:
            for measure in measures:
                args.measure = measure
                for rnd in range(args.rounds if measure == "chains" else args.kills):
                    for system in systems:
                        row = one_run(args, system, rnd, workdir)
                        results.setdefault((measure, system), []).append(row)
                        print(f"{measure} {rnd} {system:8} {json.dumps(row)} load {os.getloadavg()[0]:.1f}",
                              flush=True)
        finally:
            server.terminate()
            server.wait()
    print()
    print("| system | chains/s p50 | submit s p50 | repeats after a kill p50 | max | started at the kill p50 |")
    print("|---|---|---|---|---|---|")
    for system in systems:
        chains = results.get(("chains", system), [])
        kills = results.get(("kill", system), [])

        def med(rows, key, fmt):
            return format(statistics.median(r[key] for r in rows), fmt) if rows else "-"

        worst = str(max(r["repeats"] for r in kills)) if kills else "-"
        print(f"| {system} | {med(chains, 'chains_s', '.1f')} | {med(chains, 'submit_s', '.2f')} | "
              f"{med(kills, 'repeats', '.0f')} | {worst} | {med(kills, 'started', '.0f')} |")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
