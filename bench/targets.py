"""The targets of the workflow and PostgreSQL performance work, with every
peer in the same runs: one command per machine shape prints the tables.

    .venv/bin/python bench/targets.py --issue all --shape quiet
    .venv/bin/python bench/targets.py --issue all --shape pinned \\
        --python ../before/.venv/bin/python --python .venv/bin/python
    .venv/bin/python bench/targets.py --plan            # the cases and the estimated time, nothing run

Every row comes from the existing benches, run as children (workflow_latency.py,
workflow_fanout.py, fanout_kill.py, throughput.py's drain, enqueue and latency
children, redis_rows.py's drains, pg_peers.py, dbos_peer.py). Each round runs
every case once, orvane's builds and the peers interleaved, and the tables
give the medians of the rounds (the kill runs are summed). A `--python` is an
interpreter with a build of orvane (a checkout's `.venv/bin/python`); the
last one is the build the ratios are taken for. The peers run on this
interpreter, which needs them installed (see bench/README.md).

PostgreSQL is a cluster of the bench's own (own_postgres.py: pg_stat_statements
loaded, commits, log flushes and CPU the bench's alone) unless `--shared-pg`
(ORVANE_BENCH_PG_URL, default the test server); Redis servers of its own from
`--redis-port` up.

Shapes: `quiet` runs where it is started; `pinned` moves this process and so
every child and server it starts to `--cores` (0-3), and, unless
`--load none`, keeps every other core busy with a CPU burner for the whole run
(`--load none` when the test suite runs on the other cores instead, under
`taskset -c 4-N`).

`--quick` takes small sizes and one round: a smoke run, not figures. The raw
rows and the time each case took go to `--out` (JSON).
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
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import redis_rows  # noqa: E402
import throughput  # noqa: E402

# Sizes: (full, quick).
SIZES = {
    "chain_runs": (30, 5), "burst": (200, 20), "fanout_runs": (3, 1), "widths": ((200, 1000), (200,)),
    "kill_runs": (20, 2), "kill_children": (200, 200), "steps_jobs": (500, 50), "drain": (20_000, 2_000),
    "drain_big": (100_000, 10_000), "enqueue": (10_000, 2_000), "latency_secs": (20, 5), "rounds": (1, 1),
}
# Seconds one case takes at full size on a quiet machine (the smoke runs
# scaled), for the estimate printed before a run.
ESTIMATE_S = {
    "latency": 12, "latency-celery": 110, "dbos-chain": 6, "dbos-burst": 35, "fanout": 35, "fanout-celery": 40,
    "kill": 60, "kill-celery": 600, "steps": 25, "dbos-steps": 70, "sqlite-drain": 8, "huey": 15, "redis-drain": 10,
    "dramatiq": 15, "pg-drain": 40, "pg-drain-big": 100, "pgqueuer": 40, "pgqueuer-big": 100, "pg-enqueue": 25,
    "pg-latency": 25,
}


def cpu_list(text: str) -> list[int]:
    cores = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        cores += range(int(a), int(b or a) + 1)
    return cores


def start_burners(cores: list[int]) -> list[subprocess.Popen]:
    code = "import os, sys\nos.sched_setaffinity(0, {int(sys.argv[1])})\nwhile True:\n    pass\n"
    return [subprocess.Popen([sys.executable, "-c", code, str(c)]) for c in cores]


def run_json(cmd: list[str], timeout: float = 3600) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, env.get("PYTHONPATH")) if p)
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env, cwd=HERE)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd[:4])} failed:\n{out.stderr.strip()[-1500:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


class Plan:
    """The cases of one run: (estimate key, system, build, what it runs)."""

    def __init__(self, args, builds: dict[str, str], workdir: str):
        q = 1 if args.quick else 0
        self.size = {k: v[q] for k, v in SIZES.items()}
        if args.rounds:
            self.size["rounds"] = args.rounds
        self.args, self.builds, self.workdir = args, builds, workdir
        self.cases: list[tuple[str, str, str, object]] = []
        if args.issue in ("workflows", "all"):
            self.workflows()
        if args.issue in ("postgres", "all"):
            self.postgres()

    def add(self, est: str, system: str, build: str, fn) -> None:
        self.cases.append((est, system, build, fn))

    def workflows(self) -> None:
        s, port, me = self.size, self.args.redis_port, sys.executable
        lat = ["workflow_latency.py", "--json", "--rounds", "1", "--shapes", "apart", "--runs", str(s["chain_runs"]),
               "--burst", str(s["burst"]), "--redis-port", str(port)]
        fan = ["workflow_fanout.py", "--json", "--runs", str(s["fanout_runs"]), "--redis-port", str(port),
               "--widths", *map(str, s["widths"])]
        # The kill runs are spread over the rounds and summed: kill_runs in all.
        per_round = -(-s["kill_runs"] // s["rounds"])
        # Celery's runs wait for its redelivery (up to 30 s each): half as
        # many with --lean.
        celery_round = -(-(s["kill_runs"] // (2 if self.args.lean else 1)) // s["rounds"])
        kill = ["fanout_kill.py", "--json", "--runs", str(per_round), "--children", str(s["kill_children"]),
                "--redis-port", str(port)]
        for backend in ("sqlite", "postgres", "redis"):
            for build, py in self.builds.items():
                self.add("latency", f"orvane {backend}", build,
                         lambda py=py, b=backend: one(run_json([me, *lat, "--backends", b, "--python", py])))
                self.add("fanout", f"orvane {backend}", build,
                         lambda py=py, b=backend: fanout(run_json([py, *fan, "--backends", b])))
        self.add("latency-celery", "celery redis", "peer", lambda: one(run_json([me, *lat, "--backends", "--celery"])))
        self.add("fanout-celery", "celery redis", "peer",
                 lambda: fanout(run_json([me, *fan, "--backends", "--celery"])))
        for db in ("sqlite", "postgres"):
            d = self.workdir
            self.add("dbos-chain", f"dbos {db}", "peer", lambda db=db: run_json(
                [me, "dbos_peer.py", "chain", "--db", db, "--dir", d, "--runs", str(s["chain_runs"])]))
            self.add("dbos-burst", f"dbos {db}", "peer", lambda db=db: run_json(
                [me, "dbos_peer.py", "burst", "--db", db, "--dir", d, "--n", str(s["burst"]), "--workers", "4"]))
            self.add("dbos-steps", f"dbos {db} steps", "peer", lambda db=db: run_json(
                [me, "dbos_peer.py", "burst", "--db", db, "--dir", d, "--n", str(s["steps_jobs"]), "--workers", "8"]))
            for build, py in self.builds.items():
                self.add("steps", f"orvane {db} steps", build, lambda py=py, db=db: throughput.run_child(
                    "drain", self.workdir, python=py, jobs=s["steps_jobs"], setting="default", pool="threads",
                    backend=db, steps=10))
        for build, py in self.builds.items():
            for backend in ("sqlite", "postgres", "redis"):
                self.add("kill", f"orvane {backend}", build,
                         lambda py=py, b=backend: kill_sum(run_json([py, *kill, "--backends", b])[b]))
            self.add("sqlite-drain", "orvane sqlite", build, lambda py=py: throughput.run_child(
                "drain", self.workdir, python=py, jobs=s["drain"], setting="default", pool="threads"))
            self.add("redis-drain", "orvane redis", build, lambda py=py: self.redis_drain(
                "orvane_drain", "orvane-default", python=py, setting="default", pool="threads"))
        self.add("kill-celery", "celery redis", "peer",
                 lambda: kill_sum(run_json([me, *kill, "--backends", "--celery", "--runs", str(celery_round)])
                                  ["celery"]))
        self.add("huey", "huey sqlite", "peer", lambda: throughput.run_child("huey", self.workdir, jobs=s["drain"]))
        self.add("dramatiq", "dramatiq redis", "peer", lambda: self.redis_drain("peer_drain", "dramatiq",
                                                                                peer="dramatiq"))

    def redis_drain(self, kind: str, db_key: str, **kw) -> dict:
        if not hasattr(self, "redis"):
            self.redis = redis_rows.RedisServer(self.workdir)
        url = self.redis.url(redis_rows.DB[db_key])
        before = self.redis.costs()
        r = redis_rows.run_child(kind, self.workdir, url=url, jobs=self.size["drain"], **kw)
        r.update(redis_rows.server_cost(before, self.redis.costs(), self.size["drain"]))
        return r

    def postgres(self) -> None:
        s = self.size
        for build, py in self.builds.items():
            for setting in ("default", "tuned"):
                for est, n in (("pg-drain", s["drain"]), ("pg-drain-big", s["drain_big"])):
                    if est == "pg-drain-big" and setting == "tuned" and self.args.lean:
                        continue
                    self.add(est, f"orvane {setting} {n}", build, lambda py=py, st=setting, n=n: throughput.run_child(
                        "drain", self.workdir, python=py, jobs=n, setting=st, pool="threads", backend="postgres"))
            self.add("pg-enqueue", "orvane enqueue", build, lambda py=py: throughput.run_child(
                "enqueue", self.workdir, python=py, jobs=s["enqueue"], backend="postgres"))
            self.add("pg-latency", "orvane push latency", build, lambda py=py: throughput.run_child(
                "latency", self.workdir, python=py, setting="push", backend="postgres", rate=100,
                secs=s["latency_secs"]))
        for system in ("pgqueuer", "pgqueuer-100"):
            for est, n in (("pgqueuer", s["drain"]), ("pgqueuer-big", s["drain_big"])):
                if est == "pgqueuer-big" and system == "pgqueuer-100" and self.args.lean:
                    continue
                self.add(est, f"{system} {n}", "peer", lambda sy=system, n=n: throughput.run_peer(sy, n))

    def estimate_s(self) -> float:
        scale = 0.33 if self.args.quick else 1.0
        lean = {"kill-celery": 0.5} if self.args.lean else {}
        return sum(ESTIMATE_S[c[0]] * lean.get(c[0], 1) for c in self.cases) * self.size["rounds"] * scale


def one(rows: dict) -> dict:
    (runs,) = rows.values()
    return runs[0]


def kill_sum(runs: list[dict]) -> dict:
    return {"runs": len(runs), "twice": sum(r["twice"] for r in runs),
            "not_completed": sum(1 for r in runs if r["state"] != "completed"),
            "recovered_s": statistics.median(r["recovered_s"] for r in runs)}


def fanout(rows: dict) -> dict:
    """workflow_fanout.py's runs by width: the p50 seconds of each."""
    return {f"p50_s_{key.rsplit(' ', 1)[1]}": statistics.median(times) for key, times in rows.items()}


# ---- the tables ---------------------------------------------------------------

def med(got: dict, system: str, build: str, field: str):
    runs = [r for r in got.get((system, build), []) if field in r]
    if not runs:
        return None
    values = [r[field] for r in runs]
    if field in ("twice", "runs", "not_completed"):
        return sum(values)
    return statistics.median(values)


def fmt(v, digits=1) -> str:
    if v is None:
        return "-"
    if isinstance(v, float) and v != v:
        return "nan"
    if isinstance(v, float) and digits == 1 and abs(v) < 10:
        digits = 2  # seconds of a fan-out, milliseconds of a gap
    return f"{v:,.{digits}f}" if isinstance(v, float) else f"{v:,}"


def rows_table(title: str, rows: list[tuple], got: dict, builds: list[str]) -> list[str]:
    """rows: (measure, orvane system, field, peer system or None, peer field,
    better 'high'|'low', target ratio or None, note). The ratio is orvane's
    last build against the peer, > 1 when orvane is better."""
    head = f"| measure | system | {' | '.join(builds)} | peer | peer value | ratio | target | met |"
    out = [f"\n### {title}\n", head, "|" + "---|" * (7 + len(builds))]
    for measure, system, field, peer, pfield, better, target, note in rows:
        mine = [med(got, system, b, field) for b in builds]
        theirs = med(got, peer, "peer", pfield) if peer else None
        last = mine[-1]
        ratio = None
        if peer and last is not None and theirs:
            ratio = last / theirs if better == "high" else (theirs / last if last else None)
        met = "-"
        if target is not None and ratio is not None:
            met = "yes" if ratio >= target else "no"
        elif note and last is not None:
            met = note(last)
        shown_ratio = fmt(ratio, 2) + "x" if ratio else "-"
        shown_target = f">= {target}x" if target else "-"
        out.append(f"| {measure} | {system} | {' | '.join(fmt(v) for v in mine)} | {peer or '-'} | {fmt(theirs)} | "
                   f"{shown_ratio} | {shown_target} | {met} |")
    return out


def workflow_rows(size: dict) -> list[tuple]:
    rows = []
    for b in ("sqlite", "postgres", "redis"):
        rows.append(("step-to-step gap p50 ms", f"orvane {b}", "gap_p50", "celery redis", "gap_p50", "low", None,
                     None))
    for b in ("sqlite", "postgres", "redis"):
        rows.append(("10-step chain p50 ms, low load", f"orvane {b}", "chain_p50", "celery redis", "chain_p50", "low",
                     None, None))
        if b != "redis":
            rows.append(("10-step chain p50 ms, low load", f"orvane {b}", "chain_p50", f"dbos {b}", "chain_p50",
                         "low", None, None))
    for b in ("sqlite", "postgres", "redis"):
        rows.append((f"{size['burst']} chains of 10 steps, chains/s", f"orvane {b}", "chains_per_s", "celery redis",
                     "chains_per_s", "high", None, None))
        if b != "redis":
            rows.append((f"{size['burst']} chains of 10 steps, chains/s", f"orvane {b}", "chains_per_s", f"dbos {b}",
                         "chains_per_s", "high", None, None))
    for w in size["widths"]:
        for b in ("sqlite", "postgres", "redis"):
            rows.append((f"fan-out {w} + fan-in p50 s", f"orvane {b}", f"p50_s_{w}", "celery redis", f"p50_s_{w}",
                         "low", None, None))
    for b in ("sqlite", "postgres", "redis"):
        rows.append((f"children run twice after kill -9, {size['kill_children']} children, sum of "
                     f"{size['kill_runs']} runs", f"orvane {b}", "twice", "celery redis", "twice", "low", None, None))
    for b in ("sqlite", "postgres", "redis"):
        rows.append(("runs not completed within 30 s of the new worker", f"orvane {b}", "not_completed",
                     "celery redis", "not_completed", "low", None, None))
    for db in ("sqlite", "postgres"):
        rows.append((f"{size['steps_jobs']} jobs of 10 durable steps, steps/s", f"orvane {db} steps", "steps_per_s",
                     f"dbos {db} steps", "steps_per_s", "high", 5, None))
    rows.append((f"SQLite drain {size['drain']:,}, default, 8 threads, jobs/s", "orvane sqlite", "drain_per_s",
                 "huey sqlite", "drain_per_s", "high", 3, None))
    rows.append((f"Redis drain {size['drain']:,}, default, 8 threads, jobs/s", "orvane redis", "drain_per_s",
                 "dramatiq redis", "drain_per_s", "high", 3, None))
    return rows


def postgres_rows(size: dict) -> list[tuple]:
    n, big = size["drain"], size["drain_big"]
    return [
        (f"drain {n:,}, 8 workers, jobs/s", f"orvane default {n}", "drain_per_s", f"pgqueuer {n}", "drain_per_s",
         "high", 1.2, None),
        (f"drain {n:,}, 8 workers, jobs/s", f"orvane tuned {n}", "drain_per_s", f"pgqueuer-100 {n}", "drain_per_s",
         "high", 1.0, None),
        (f"drain {big:,}, 8 workers, jobs/s", f"orvane default {big}", "drain_per_s", f"pgqueuer {big}",
         "drain_per_s", "high", 1.2, None),
        (f"drain {big:,}, 8 workers, jobs/s", f"orvane tuned {big}", "drain_per_s", f"pgqueuer-100 {big}",
         "drain_per_s", "high", 1.0, None),
        ("single enqueue, jobs/s", "orvane enqueue", "single_per_s", f"pgqueuer {n}", "single_enqueue_per_s", "high",
         1.0, None),
        ("batch enqueue, jobs/s (one call; PgQueuer calls of 1,000)", "orvane enqueue", "batch_per_s", f"pgqueuer {n}",
         "enqueue_per_s", "high", None, None),
        ("push enqueue->start p50 ms at 100/s", "orvane push latency", "p50_ms", None, None, "low", None,
         lambda v: "yes" if v < 5 else "no"),
        ("push enqueue->start p99 ms at 100/s", "orvane push latency", "p99_ms", None, None, "low", None,
         lambda v: "yes" if v < 20 else "no"),
    ]


COST_FIELDS = [("commits", "commits_per_job", 2), ("WAL flushes", "wal_flushes_per_job", 3),
               ("WAL bytes", "wal_bytes_per_job", 0), ("rows ins", "ins_per_job", 2), ("rows upd", "upd_per_job", 2),
               ("rows del", "del_per_job", 2), ("statement us", "statement_us_per_job", 1),
               ("server CPU us", "server_cpu_us_per_job", 1), ("worker CPU us", "worker_cpu_us_per_job", 1)]


def postgres_tables(got: dict, builds: list[str], size: dict) -> list[str]:
    n, big = size["drain"], size["drain_big"]
    out = rows_table("PostgreSQL", postgres_rows(size), got, builds)
    out.append(f"\n| {big:,}-job drain against the {n:,} one | {' | '.join(builds)} | target |")
    out.append("|---|" + "---|" * (len(builds) + 1))
    for setting in ("default", "tuned"):
        ratios = []
        for b in builds:
            a, z = med(got, f"orvane {setting} {big}", b, "drain_per_s"), med(got, f"orvane {setting} {n}", b,
                                                                                "drain_per_s")
            ratios.append(f"{a / z:.2f}x" if a and z else "-")
        out.append(f"| orvane {setting} {big:,} / {n:,} | {' | '.join(ratios)} | >= 0.8x |")
    out.append(f"\n### PostgreSQL, per job, drain of {n:,}\n")
    out.append("| system | build | " + " | ".join(f[0] for f in COST_FIELDS) + " |")
    out.append("|---|---|" + "---|" * len(COST_FIELDS))
    for system, who in ((f"orvane default {n}", builds), (f"orvane tuned {n}", builds), (f"pgqueuer {n}", ["peer"]),
                        (f"pgqueuer-100 {n}", ["peer"])):
        for b in who:
            out.append(f"| {system} | {b} | " + " | ".join(fmt(med(got, system, b, f), d) for _, f, d in COST_FIELDS)
                       + " |")
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--issue", choices=["workflows", "postgres", "all"], default="all")
    ap.add_argument("--shape", choices=["quiet", "pinned"], default="quiet")
    ap.add_argument("--cores", default="0-3", help="the pinned shape's cores for the bench and its servers")
    ap.add_argument("--load", choices=["burn", "none"], default="burn",
                    help="pinned shape: a CPU burner on every other core, or none (you run the load)")
    ap.add_argument("--quick", action="store_true", help="small sizes, one round: a smoke run")
    ap.add_argument("--rounds", type=int, help="interleaved rounds (default 1: a round at full sizes takes "
                    "about 25 minutes a build; --plan estimates)")
    ap.add_argument("--lean", action="store_true",
                    help="leave out the tuned 100,000-job drain and PgQueuer's batch of 100 at that size, and "
                    "half Celery's kill runs")
    ap.add_argument("--python", action="append", help="a build's interpreter (repeatable; the last is the new one)")
    ap.add_argument("--shared-pg", action="store_true", help="use ORVANE_BENCH_PG_URL instead of a cluster of its own")
    ap.add_argument("--redis-port", type=int, default=26400, help="first port of the bench's own redis-servers")
    ap.add_argument("--only", help="estimate keys to run (comma-separated, see --plan), all when empty")
    ap.add_argument("--out", default="targets.json", help="the raw rows, as JSON")
    ap.add_argument("--plan", action="store_true", help="print the cases and the estimate, run nothing")
    args = ap.parse_args()
    pythons = [os.path.abspath(p) for p in (args.python or [sys.executable])]
    builds = {}
    for p in pythons:
        label = os.path.basename(os.path.dirname(os.path.dirname(os.path.dirname(p)))) or p
        builds[label if label not in builds else p] = p
    burners, server = [], None
    started = time.time()
    # A stopped run still stops its burners and its servers (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    with tempfile.TemporaryDirectory(prefix="orvane-targets-") as workdir:
        plan = Plan(args, builds, workdir)
        if args.only:
            keep = set(args.only.split(","))
            plan.cases = [c for c in plan.cases if c[0] in keep]
        est = plan.estimate_s()
        print(f"# {len(plan.cases)} cases x {plan.size['rounds']} rounds, estimated {est / 60:.0f} min "
              f"({'quick' if args.quick else 'full'} sizes, on a quiet machine)", flush=True)
        if args.plan:
            for est_key, system, build, _ in plan.cases:
                print(f"  {est_key:15} {system:28} {build}")
            return 0
        try:
            if args.shape == "pinned":
                cores = cpu_list(args.cores)
                os.sched_setaffinity(0, cores)
                rest = sorted(set(range(os.cpu_count() or 1)) - set(cores))
                if args.load == "burn":
                    burners = start_burners(rest)
                print(f"# pinned to cores {args.cores}; load: {args.load} on {len(rest)} other cores", flush=True)
            if not args.shared_pg and any(c[0].startswith(("pg", "dbos", "steps", "latency", "fanout", "kill"))
                                          for c in plan.cases):
                from own_postgres import OwnPostgres

                server = OwnPostgres()
                os.environ.update(server.env())
                throughput.PG_URL = server.url
            load_before = os.getloadavg()
            got: dict[tuple, list[dict]] = {}
            timings: dict[str, list[float]] = {}
            for rnd in range(plan.size["rounds"]):
                for est_key, system, build, fn in plan.cases:
                    t0 = time.time()
                    try:
                        r = fn()
                    except (RuntimeError, SystemExit, subprocess.TimeoutExpired) as e:
                        r = {"failed": str(e)[-600:]}
                    took = time.time() - t0
                    if "drain_per_s" in r and system.endswith("steps"):
                        r["steps_per_s"] = r["drain_per_s"] * 10
                    r["secs"] = took
                    got.setdefault((system, build), []).append(r)
                    timings.setdefault(est_key, []).append(took)
                    shown = {k: round(v, 3) if isinstance(v, float) else v for k, v in r.items()
                             if not isinstance(v, (list, dict))}
                    print(f"# round {rnd + 1} {took:6.1f} s  {system} [{build}] {json.dumps(shown)[:400]}",
                          flush=True)
        finally:
            for b in burners:
                b.kill()
                b.wait()
            if getattr(plan, "redis", None) is not None:
                plan.redis.stop()
            if server is not None:
                server.stop()
    load_after = os.getloadavg()
    lines = [f"\n## {args.issue}, shape {args.shape}{' (quick sizes)' if args.quick else ''}, median of "
             f"{plan.size['rounds']} interleaved rounds, load average {load_before[0]:.1f} before, "
             f"{load_after[0]:.1f} after, {os.cpu_count()} cores"
             f"{', pinned to ' + args.cores if args.shape == 'pinned' else ''}, "
             f"PostgreSQL {'shared' if args.shared_pg else 'of its own'}"]
    names = list(builds)
    if args.issue in ("workflows", "all"):
        lines += rows_table("Workflows", workflow_rows(plan.size), got, names)
    if args.issue in ("postgres", "all"):
        lines += postgres_tables(got, names, plan.size)
    failed = [(k, r["failed"]) for k, runs in got.items() for r in runs if "failed" in r]
    for (system, build), why in failed:
        lines.append(f"\nfailed: {system} [{build}]: {why.splitlines()[-1] if why else ''}")
    lines.append(f"\n# {time.time() - started:.0f} s; per case: " +
                 ", ".join(f"{k} {sum(v):.0f} s" for k, v in timings.items()))
    print("\n".join(lines))
    with open(args.out, "w") as f:
        json.dump({"args": vars(args), "builds": builds, "sizes": plan.size, "timings": timings,
                   "rows": [{"system": s, "build": b, "runs": runs} for (s, b), runs in got.items()]}, f, indent=1)
    print(f"# raw rows in {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
