"""How soon a workflow step starts once its predecessor settled.

One chain of 10 steps ("s0" -> ... -> "s9", every step a no-op job) is
submitted at a time to an idle worker (4 threads) with the default settings,
N times per backend; for each run the bench takes the time from the
submission call to the run reading completed, and for each step after the
first the gap from its predecessor's completion to its own start as the
store holds them (completed_at and started_at, whole milliseconds).

Two shapes:

- together: the worker runs in the submitting process (a thread calling
  run_worker), as an application that submits and works in one process;
- apart: the worker runs in a process of its own, as a deployment with
  separate workers. The first step's job then comes from another process,
  which a worker in timer mode (SQLite's and PostgreSQL's default) finds by
  its poll; every later step is released by a completion in the worker's
  own process.

Every figure is measured on the build of the interpreter given with
--python (default: this one), so one run can put two builds side by side,
interleaved: `--python /path/to/other/.venv/bin/python --python .venv/bin/python`.
With --celery the same chain runs on Celery with Redis (a `chain` of 10
signatures, worker with 4 threads, acks_late), when Celery is installed in
this interpreter's environment (`pip install celery redis`).

    .venv/bin/python bench/workflow_latency.py                      # 3 backends, both shapes, 30 runs
    .venv/bin/python bench/workflow_latency.py --runs 50 --backends sqlite postgres --shapes apart

PostgreSQL runs on a schema of its own (dropped at the end) on
ORVANE_BENCH_PG_DSN, by default the test server's database `test`; Redis on
a redis-server of the bench's own (--redis-port), so no shared server is
flushed.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

from own_redis import start_redis

PG_DSN = os.environ.get("ORVANE_BENCH_PG_DSN", "postgresql://postgres@127.0.0.1:5432/test")
STEPS = 10

WORKER = textwrap.dedent(
    """
    import json, sys
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**json.loads(sys.argv[1]))
    TaskQueue(q).register()

    def step(*args):
        return None

    q.run_worker({"step": step}, [], threads=4, drain_timeout_secs=5)
    """
)


def queue_kwargs(backend: str, workdir: str, redis_port: int, schema: str) -> dict:
    if backend == "sqlite":
        return {"db_path": os.path.join(workdir, "orvane.db")}
    if backend == "postgres":
        return {"backend": "postgres", "db_url": PG_DSN, "schema": schema}
    return {"backend": "redis", "db_url": f"redis://127.0.0.1:{redis_port}/0"}


def wait(what, check, timeout=60.0, every=0.0005):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(every)
    raise RuntimeError(f"timed out waiting for {what}")


def child(args) -> dict:
    """One backend, one shape, on this interpreter's build."""
    from orvane import _orvane
    from orvane.task_queue import TaskQueue
    from orvane.workflows import submit_workflow

    kwargs = json.loads(args.kwargs)
    q = _orvane.PyQueue(**kwargs)
    TaskQueue(q).register()
    worker = thread = None
    if args.shape == "apart":
        with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
            f.write(WORKER)
        worker = subprocess.Popen([sys.executable, f.name, json.dumps(kwargs)])
    else:
        def step(*a):
            return None

        thread = threading.Thread(target=q.run_worker, args=({"step": step}, []),
                                  kwargs={"threads": 4, "drain_timeout_secs": 5})
        thread.start()
    b = _orvane.PyWorkflowBuilder()
    for i in range(STEPS):
        b.add_step(f"s{i}", "step", after=[f"s{i - 1}"] if i else None)
    payloads = {f"s{i}": TaskQueue.serialize_payload(()) for i in range(STEPS)}
    try:
        wait("the worker", lambda: len(q.list_workers()) == 1)
        chains, gaps, firsts, first_gaps, chain_gaps = [], [], [], [], []
        for r in range(args.runs + 1):
            t0 = time.perf_counter()
            submitted_ms = time.time() * 1000
            run_id = submit_workflow(q, "chain", 1, b, payloads).run_id
            wait("the chain", lambda: q.get_workflow_run_status(run_id).state in ("completed", "failed"))
            took = (time.perf_counter() - t0) * 1000
            if r == 0:
                continue  # warms the definition and the sessions
            nodes = {n.node_name: n for n in q.get_workflow_run_detail(run_id)[1]}
            jobs = [q.get_job(nodes[f"s{i}"].job_id) for i in range(STEPS)]
            chains.append(took)
            gaps += [jobs[i].started_at - jobs[i - 1].completed_at for i in range(1, STEPS)]
            first_gaps.append(jobs[1].started_at - jobs[0].completed_at)
            chain_gaps.append(statistics.mean(gaps[-(STEPS - 1):]))
            # The first step's job is enqueued by the submission: apart, the
            # worker hears of it only at its next poll in timer mode.
            firsts.append(jobs[0].started_at - submitted_ms)
            time.sleep(0.05)  # low load: the worker is idle between chains
        out = {"chain_p50": statistics.median(chains), "gap_p50": statistics.median(gaps),
               "gap_p90": sorted(gaps)[int(len(gaps) * 0.9)],
               "first_gap_p50": statistics.median(first_gaps),
               "later_gap_p50": statistics.median(g for i, g in enumerate(gaps) if i % (STEPS - 1)),
               "first_start_p50": statistics.median(firsts), "first_start_max": max(firsts),
               "chain_gap_min": min(chain_gaps), "chain_gap_max": max(chain_gaps)}
        if args.burst:
            # Many chains at once: submitted one after the other, then
            # waited for, each read until it ends and not again.
            t0 = time.perf_counter()
            runs = [submit_workflow(q, "chain", 1, b, payloads).run_id for _ in range(args.burst)]
            for run_id in runs:
                wait("a chain of the burst", lambda: q.get_workflow_run_status(run_id).state in ("completed", "failed"),
                     timeout=600, every=0.005)
            out["chains_per_s"] = args.burst / (time.perf_counter() - t0)
        return out
    finally:
        if worker is not None:
            worker.terminate()
            worker.wait(30)
        if thread is not None:
            q.request_shutdown()
            thread.join()


CELERY_APP = textwrap.dedent(
    """
    from celery import Celery
    import os
    app = Celery("wl", broker=os.environ["WL_REDIS"], backend=os.environ["WL_REDIS"])
    app.conf.task_acks_late = True
    app.conf.worker_prefetch_multiplier = 1

    import redis, time
    times = redis.Redis.from_url(os.environ["WL_REDIS"])

    @app.task
    def step(i=None):
        # Start and end of the body, for the gap from one step's end to the
        # next one's start (the store's completed_at and started_at for orvane).
        start = time.time()
        if i is not None:
            times.rpush("wl:times", f"{i} {start} {time.time()}")
        return None
    """
)


def celery_child(args) -> dict:
    sys.path.insert(0, args.workdir)
    os.environ["WL_REDIS"] = f"redis://127.0.0.1:{args.redis_port}/1"
    import wl_app
    from celery import chain
    from workflow_fanout import celery_result

    worker = subprocess.Popen([sys.executable, "-m", "celery", "-A", "wl_app", "worker", "--pool", "threads",
                               "-c", "4", "--loglevel", "warning", "--without-gossip", "--without-mingle",
                               "--without-heartbeat"], cwd=args.workdir, env=dict(os.environ))
    try:
        wl_app.step.delay().get(timeout=60)
        chains, gaps = [], []
        for _ in range(args.runs):
            wl_app.times.delete("wl:times")
            t0 = time.perf_counter()
            chain(*[wl_app.step.si(i) for i in range(STEPS)]).apply_async().get(timeout=60)
            chains.append((time.perf_counter() - t0) * 1000)
            marks = sorted(tuple(float(x) for x in m.split()) for m in wl_app.times.lrange("wl:times", 0, -1))
            gaps += [(marks[i][1] - marks[i - 1][2]) * 1000 for i in range(1, len(marks))]
            time.sleep(0.05)
        out = {"chain_p50": statistics.median(chains), "gap_p50": statistics.median(gaps),
               "gap_p90": sorted(gaps)[int(len(gaps) * 0.9)]}
        if args.burst:
            t0 = time.perf_counter()
            results = [chain(*[wl_app.step.si() for _ in range(STEPS)]).apply_async() for _ in range(args.burst)]
            for r in results:
                celery_result(r.id, os.environ["WL_REDIS"], timeout=600)
            out["chains_per_s"] = args.burst / (time.perf_counter() - t0)
        return out
    finally:
        worker.terminate()
        worker.wait(30)


def main() -> int:
    global PG_DSN
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds; the table gives medians")
    ap.add_argument("--backends", nargs="*", default=["sqlite", "postgres", "redis"])
    ap.add_argument("--shapes", nargs="+", default=["together", "apart"])
    ap.add_argument("--python", action="append", help="an interpreter whose build to measure (repeatable)")
    ap.add_argument("--celery", action="store_true")
    ap.add_argument("--json", action="store_true", help="one JSON line of every round's figures instead of the table")
    ap.add_argument("--burst", type=int, default=0,
                    help="after the chains one at a time, this many submitted at once: chains/s")
    ap.add_argument("--redis-port", type=int, default=26395)
    ap.add_argument("--own-postgres", action="store_true",
                    help="run PostgreSQL on a cluster of the bench's own (own_postgres.py) instead of the shared one")
    ap.add_argument("--push-dispatch", choices=["default", "on", "off"], default="default",
                    help="the queue's push_dispatch (default: left unset, as an application leaves it)")
    ap.add_argument("--child", choices=["orvane", "celery"], help=argparse.SUPPRESS)
    ap.add_argument("--kwargs", help=argparse.SUPPRESS)
    ap.add_argument("--shape", help=argparse.SUPPRESS)
    ap.add_argument("--workdir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child == "orvane":
        print(json.dumps(child(args)), flush=True)
        return 0
    if args.child == "celery":
        print(json.dumps(celery_child(args)), flush=True)
        return 0

    pythons = args.python or [sys.executable]
    say = (lambda *a, **k: None) if args.json else print
    say(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
    results: dict[tuple, list[dict]] = {}
    own_pg = None
    if args.own_postgres and "postgres" in args.backends:
        from own_postgres import OwnPostgres

        own_pg = OwnPostgres()
        PG_DSN = own_pg.url
    with tempfile.TemporaryDirectory() as workdir:
        server = start_redis(args.redis_port, workdir)
        try:
            with open(os.path.join(workdir, "wl_app.py"), "w") as f:
                f.write(CELERY_APP)
            for rnd in range(args.rounds):
                for backend in args.backends:
                    for shape in args.shapes:
                        for py in pythons:
                            schema = f"orvane_bench_wl_{os.getpid()}_{rnd}"
                            with tempfile.TemporaryDirectory(dir=workdir) as d:
                                kwargs = queue_kwargs(backend, d, args.redis_port, schema)
                                if args.push_dispatch != "default":
                                    kwargs["push_dispatch"] = args.push_dispatch == "on"
                                if backend == "redis":
                                    subprocess.run(["redis-cli", "-p", str(args.redis_port), "-n", "0", "FLUSHDB"],
                                                   stdout=subprocess.DEVNULL, check=True)
                                out = subprocess.run([py, __file__, "--child", "orvane", "--kwargs", json.dumps(kwargs),
                                                      "--shape", shape, "--runs", str(args.runs),
                                                      "--burst", str(args.burst)],
                                                     capture_output=True, text=True, timeout=1800)
                                if backend == "postgres":
                                    subprocess.run(["psql", PG_DSN, "-qc", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'],
                                                   capture_output=True)
                            if out.returncode != 0:
                                raise SystemExit(f"{backend} {shape} {py} failed:\n{out.stderr[-2000:]}")
                            row = json.loads(out.stdout.strip().splitlines()[-1])
                            results.setdefault((backend, shape, py), []).append(row)
                            say(f"round {rnd} {backend:8} {shape:8} {py}: chain {row['chain_p50']:.1f} ms, "
                                  f"gap {row['gap_p50']:.1f} ms (first {row['first_gap_p50']:.1f}, "
                                  f"later {row['later_gap_p50']:.1f}), first step started "
                                  f"{row['first_start_p50']:.1f} ms after the submission (at most "
                                  f"{row['first_start_max']:.1f}); a chain's mean gap {row['chain_gap_min']:.1f}-"
                                  f"{row['chain_gap_max']:.1f} ms", flush=True)
                if args.celery:
                    out = subprocess.run([sys.executable, __file__, "--child", "celery", "--workdir", workdir,
                                          "--runs", str(args.runs), "--redis-port", str(args.redis_port),
                                          "--burst", str(args.burst)],
                                         capture_output=True, text=True, timeout=1800)
                    if out.returncode != 0:
                        raise SystemExit(f"celery failed:\n{out.stderr[-2000:]}")
                    row = json.loads(out.stdout.strip().splitlines()[-1])
                    results.setdefault(("celery-redis", "apart", "celery"), []).append(row)
                    say(f"round {rnd} celery chain {row['chain_p50']:.1f} ms", flush=True)
        finally:
            server.terminate()
            server.wait()
            if own_pg:
                own_pg.stop()
    if args.json:
        print(json.dumps({" ".join(k): v for k, v in results.items()}), flush=True)
        return 0
    print()
    print(f"| backend | shape | build | 10-step chain p50 ms | step-to-step gap p50 ms | gap p90 ms | "
          f"first gap p50 ms | later gaps p50 ms | a chain's mean gap, range ms | first step's start p50 ms | "
          f"{args.burst} chains at once, chains/s |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for (backend, shape, py), rows in results.items():
        med = {k: statistics.median(r.get(k, float("nan")) for r in rows)
               for k in ("chain_p50", "gap_p50", "gap_p90", "first_gap_p50", "later_gap_p50", "first_start_p50",
                         "chains_per_s")}
        lo = min(r.get("chain_gap_min", float("nan")) for r in rows)
        hi = max(r.get("chain_gap_max", float("nan")) for r in rows)
        print(f"| {backend} | {shape} | {py} | {med['chain_p50']:.1f} | {med['gap_p50']:.1f} | {med['gap_p90']:.1f} | "
              f"{med.get('first_gap_p50', float('nan')):.1f} | {med.get('later_gap_p50', float('nan')):.1f} | "
              f"{lo:.1f}-{hi:.1f} | {med.get('first_start_p50', float('nan')):.1f} | "
              f"{med['chains_per_s']:.1f} |")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
