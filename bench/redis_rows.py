"""The Redis rows of the yardstick: orvane on Redis beside RQ, Dramatiq, arq
and saq, and the server's raw limits from redis-py, in one run.

`python bench/throughput.py --only redis` starts a redis-server of the
benchmark's own on a free loopback port (no persistence, as the shared test
server runs), so other engineers' tests on 127.0.0.1:6379 neither see nor
slow these runs, and stops it at the end. Every system runs on a database
of its own on that server, emptied before each run (it is the benchmark's own
server, so nothing else lives there). The peers come from the package index
(`pip install -r bench/requirements-redis.txt` into the benchmark's venv).

For each system, on the same no-op workload, with 8 workers:
- drain: N jobs (20,000 and 100,000) enqueued first, then drained; timed
  from just before the workers are let go to the last job's run; beside the
  smaller drain, what a job costs the server, its enqueue included: the
  commands it ran per job (INFO commandstats before and after, each command
  inside a script or a transaction counted; the bench's own INFO and FLUSHDB
  left out) and its CPU time per job (used_cpu_user + used_cpu_sys);
- enqueue->start: p50/p99 at a steady 200 jobs/s for 20 s, the producer in
  another process than the workers, from just before the enqueue call to the
  task's first line (both on this machine's wall clock);
- batch enqueue: 20,000 jobs in the system's own many-at-once form (orvane's
  `enqueue_batch`, RQ's `enqueue_many` in one pipeline, Dramatiq's
  `group().run()`, arq's and saq's enqueues gathered 64 at a time);
- single enqueue: 20,000 jobs, one call after the other.

Rounds are interleaved (each round runs every case once, in order) and every
figure is the median of the rounds. Peers' workers are processes of their
own, started and waiting before the clock starts: RQ runs 8 worker
processes (its default `Worker` forks a work-horse per job, `SimpleWorker`
runs jobs in the worker), Dramatiq one worker with 8 threads, arq one worker
with `max_jobs=8`, saq one with `concurrency=8`. Every peer logs at WARNING.
"""

from __future__ import annotations

import argparse
import asyncio
import importlib.util
import json
import multiprocessing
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

import peer_tasks  # noqa: E402

WORKERS = 8
# What the bench itself sends to its server between runs, left out of a
# system's command count.
BENCH_COMMANDS = {"info", "flushdb", "select", "ping", "hello", "client|setinfo", "client|setname"}
GATHER = 64  # concurrent enqueues of the asyncio peers' many-at-once form
RAW_JOBS = 100_000

# Databases of the benchmark's own server: one per system, so no run reads
# another's keys even when a run is killed half-way.
DB = {"raw": 1, "orvane-default": 2, "orvane-tuned": 3, "rq": 4, "rq-simple": 5, "dramatiq": 6, "arq": 7,
      "arq-tuned": 8, "saq": 9, "orvane-timer": 10}

SYSTEMS = [
    # (key, label, kind)
    ("orvane-default", "orvane default (push)", "orvane"),
    ("orvane-tuned", "orvane tuned", "orvane"),
    ("orvane-timer", "orvane timer (no push)", "orvane"),
    ("rq", "RQ Worker, 8 processes", "peer"),
    ("rq-simple", "RQ SimpleWorker, 8 proc.", "peer"),
    ("dramatiq", "Dramatiq, 8 threads", "peer"),
    ("arq", "arq, max_jobs=8", "peer"),
    ("arq-tuned", "arq tuned, poll 1 ms", "peer"),
    ("saq", "saq, concurrency=8", "peer"),
]
# RQ's default worker forks a work-horse per job, about a hundred jobs a
# second here, and arq's default worker sleeps half a second between polls,
# about two hundred: their 100,000-job drains alone would take a quarter of an
# hour and eight minutes a round, so they drain 20,000 only.
MAX_DRAIN = {"rq": 20_000, "arq": 20_000}
BATCH_FORM = {"rq": "enqueue_many", "rq-simple": "enqueue_many", "dramatiq": "group().run()", "arq": "gather 64",
              "arq-tuned": "gather 64", "saq": "gather 64"}


def peak_rss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def flushdb(url: str) -> None:
    import redis

    # Only ever the benchmark's own server (see RedisServer).
    r = redis.Redis.from_url(url)
    r.flushdb()
    r.close()


# ---- the peers: producers and workers ---------------------------------------

async def gather_bounded(make, n: int, width: int = GATHER) -> None:
    async def lane(count):
        for _ in range(count):
            await make()

    await asyncio.gather(*(lane(n // width + (1 if i < n % width else 0)) for i in range(width)))


class Producer:
    """One peer's client: enqueue one job (`one`), many (`many`), or a
    latency job carrying its enqueue time (`lat`)."""

    def __init__(self, peer: str, url: str):
        self.peer, self.url = peer, url
        self.loop = None
        if peer.startswith("rq"):
            from redis import Redis
            from rq import Queue

            self.q = Queue("default", connection=Redis.from_url(url))
        elif peer == "dramatiq":
            from dramatiq.brokers.redis import RedisBroker

            self.broker = RedisBroker(url=url)
            self.d_noop, self.d_lat = peer_tasks.dramatiq_actors(self.broker)
        else:
            self.loop = asyncio.new_event_loop()
            self.loop.run_until_complete(self._connect())

    async def _connect(self):
        if self.peer.startswith("arq"):
            from arq import create_pool
            from arq.connections import RedisSettings

            self.pool = await create_pool(RedisSettings.from_dsn(self.url))
        else:
            from saq import Queue

            self.sq = Queue.from_url(self.url)
            await self.sq.connect()

    async def _one(self, name="noop", **kw):
        if self.peer.startswith("arq"):
            await self.pool.enqueue_job(f"arq_{name}", *kw.values())
        else:
            await self.sq.enqueue(f"saq_{name}", **kw)

    def one(self):
        if self.peer.startswith("rq"):
            self.q.enqueue(peer_tasks.noop)
        elif self.peer == "dramatiq":
            self.d_noop.send()
        else:
            self.loop.run_until_complete(self._one())

    def ones(self, n):
        if self.loop is None:
            for _ in range(n):
                self.one()
            return

        async def run():
            for _ in range(n):
                await self._one()

        self.loop.run_until_complete(run())

    def many(self, n):
        if self.peer.startswith("rq"):
            from rq import Queue

            self.q.enqueue_many([Queue.prepare_data(peer_tasks.noop) for _ in range(n)])
        elif self.peer == "dramatiq":
            import dramatiq

            dramatiq.group(self.d_noop.message() for _ in range(n)).run()
        else:
            self.loop.run_until_complete(gather_bounded(self._one, n))

    def lat(self):
        t = time.time()
        if self.peer.startswith("rq"):
            self.q.enqueue(peer_tasks.lat, t)
        elif self.peer == "dramatiq":
            self.d_lat.send(t)
        else:
            self.loop.run_until_complete(self._one("lat", t=t))


def run_peer_worker(peer: str, url: str) -> None:
    """The body of one worker process: runs until the harness stops it."""
    import logging

    logging.basicConfig(level=logging.WARNING)
    if peer.startswith("rq"):
        from redis import Redis
        from rq import Queue, SimpleWorker, Worker

        r = Redis.from_url(url)
        cls = SimpleWorker if peer == "rq-simple" else Worker
        w = cls([Queue("default", connection=r)], connection=r)
        ready_then_go()
        w.work(burst=False, logging_level="WARNING")
    elif peer == "dramatiq":
        import dramatiq
        from dramatiq.brokers.redis import RedisBroker

        broker = RedisBroker(url=url)
        peer_tasks.dramatiq_actors(broker)
        w = dramatiq.Worker(broker, worker_threads=WORKERS)
        ready_then_go()
        w.start()
        threading.Event().wait()
    elif peer.startswith("arq"):
        from arq.connections import RedisSettings
        from arq.worker import Worker

        tuned = {"poll_delay": 0.001} if peer == "arq-tuned" else {}

        async def main():
            w = Worker(functions=[peer_tasks.arq_noop, peer_tasks.arq_lat], redis_settings=RedisSettings.from_dsn(url),
                       max_jobs=WORKERS, handle_signals=False, **tuned)
            ready_then_go()
            await w.main()

        asyncio.run(main())
    else:
        from saq import Queue, Worker

        async def main():
            q = Queue.from_url(url)
            w = Worker(q, functions=[peer_tasks.saq_noop, peer_tasks.saq_lat], concurrency=WORKERS)
            ready_then_go()
            await w.start()

        asyncio.run(main())


def ready_then_go() -> None:
    """Tells the harness this worker is set up, waits for its go, and leaves
    a thread that ends the process on the harness's stop (or its exit)."""
    print("ready", flush=True)
    sys.stdin.readline()

    def stopper():
        sys.stdin.readline()
        print(json.dumps({"rss_mb": peak_rss_mb()}), flush=True)
        os._exit(0)

    threading.Thread(target=stopper, daemon=True).start()


class PeerWorkers:
    """The worker processes of one peer: started and set up before the clock
    runs, let go together, stopped by the harness."""

    def __init__(self, peer: str, url: str, done_file: str):
        env = dict(os.environ, ORVANE_BENCH_DONE=done_file)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, env.get("PYTHONPATH")) if p)
        count = WORKERS if peer.startswith("rq") else 1
        self.procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker", peer, "--url", url],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
                      for _ in range(count)]
        for p in self.procs:
            if p.stdout.readline().strip() != "ready":
                self.stop()
                raise SystemExit(f"{peer} worker did not start")

    def go(self) -> None:
        for p in self.procs:
            p.stdin.write("go\n")
            p.stdin.flush()

    def stop(self) -> float:
        rss = 0.0
        for p in self.procs:
            try:
                p.stdin.write("stop\n")
                p.stdin.flush()
                out, _ = p.communicate(timeout=20)
                rss = max(rss, json.loads(out.strip().splitlines()[-1])["rss_mb"])
            except Exception:
                p.kill()
                p.wait()
        return rss


def wait_done(done_file: str, n: int, limit_s: float) -> None:
    deadline = time.monotonic() + limit_s
    while peer_tasks.done_count(done_file) < n:
        if time.monotonic() > deadline:
            raise SystemExit(f"only {peer_tasks.done_count(done_file)} of {n} jobs ran in {limit_s:.0f} s")
        time.sleep(0.01)


# ---- children: each prints one JSON line -----------------------------------

def child_peer_enqueue(args) -> dict:
    flushdb(args.url)
    p = Producer(args.peer, args.url)
    n = args.jobs
    t0 = time.perf_counter()
    p.ones(n)
    single = n / (time.perf_counter() - t0)
    flushdb(args.url)
    t0 = time.perf_counter()
    p.many(n)
    batch = n / (time.perf_counter() - t0)
    flushdb(args.url)
    return {"single_per_s": single, "batch_per_s": batch}


def child_peer_drain(args) -> dict:
    flushdb(args.url)
    n = args.jobs
    p = Producer(args.peer, args.url)
    for start in range(0, n, 1000):
        p.many(min(1000, n - start))
    done = os.path.join(args.dir, "done")
    workers = PeerWorkers(args.peer, args.url, done)
    try:
        start = time.time()
        workers.go()
        wait_done(done, n, 1500)
    finally:
        rss = workers.stop()
    marks = peer_tasks.read_marks(done)
    flushdb(args.url)
    return {"drain_per_s": n / (max(marks) - start), "rss_mb": rss}


def child_peer_latency(args) -> dict:
    flushdb(args.url)
    rate, count = args.rate, args.rate * args.secs
    done = os.path.join(args.dir, "done")
    p = Producer(args.peer, args.url)
    workers = PeerWorkers(args.peer, args.url, done)
    try:
        workers.go()
        time.sleep(1.0)  # the workers are waiting on the queue by then
        t0 = time.perf_counter()
        for i in range(count):
            delay = t0 + i / rate - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            p.lat()
        wait_done(done, count, 60)
    finally:
        rss = workers.stop()
    ms = [d * 1000 for d in peer_tasks.read_marks(done)]
    flushdb(args.url)
    return {"p50_ms": percentile(ms, 50), "p99_ms": percentile(ms, 99), "rss_mb": rss}


def child_raw(args) -> dict:
    """The server's raw limits from redis-py: pipelined LPUSH, and 8
    connections each looping BLMOVE (claim onto a processing list of its
    own) and LREM (complete) until the list is empty."""
    import redis

    flushdb(args.url)
    r = redis.Redis.from_url(args.url)
    n = RAW_JOBS
    ids = [f"{i:08x}-0000-7000-8000-{i:012x}" for i in range(n)]
    t0 = time.perf_counter()
    for start in range(0, n, 1000):
        pipe = r.pipeline(transaction=False)
        for i in ids[start:start + 1000]:
            pipe.lpush("raw:queue", i)
        pipe.execute()
    lpush = n / (time.perf_counter() - t0)

    ctx = multiprocessing.get_context("fork")
    go = ctx.Event()
    ends = ctx.Queue()

    def claimer(k):
        c = redis.Redis.from_url(args.url)
        mine, last, count = f"raw:processing:{k}", 0.0, 0
        go.wait()
        while True:
            item = c.blmove("raw:queue", mine, 0.05, "RIGHT", "LEFT")
            if item is None:
                break
            c.lrem(mine, 1, item)
            last, count = time.time(), count + 1
        ends.put((last, count))

    procs = [ctx.Process(target=claimer, args=(k,)) for k in range(WORKERS)]
    for p in procs:
        p.start()
    time.sleep(0.5)  # every claimer connected and waiting on the event
    start = time.time()
    go.set()
    results = [ends.get(timeout=600) for _ in procs]
    for p in procs:
        p.join()
    if sum(c for _, c in results) != n:
        raise SystemExit("raw claim loop lost items")
    info = r.info("server")
    flushdb(args.url)
    return {"lpush_per_s": lpush, "claim_complete_per_s": n / (max(t for t, _ in results) - start),
            "server": info["redis_version"]}


# orvane on Redis, in the style of the SQLite and PostgreSQL runners
# (drains.py's BenchStore and drain): the worker in this process, the
# drain timed from just before run_worker to the last completion stored.

def unavailable(e: Exception) -> dict | None:
    text = str(e)
    if "redis backend" in text and ("not built" in text or "not supported" in text):
        return {"unavailable": text}
    return None


def child_orvane_enqueue(args) -> dict:
    import drains

    try:
        return drains.child_enqueue(args)
    except Exception as e:  # the backend refuses while it is being built
        if (u := unavailable(e)) is None:
            raise
        return u


def child_orvane_drain(args) -> dict:
    import drains

    store = drains.BenchStore("redis", args.dir, "drain")
    try:
        return drains.drain(args, store)
    except Exception as e:
        if (u := unavailable(e)) is None:
            raise
        return u
    finally:
        store.drop()


def child_orvane_latency(args) -> dict:
    """enqueue->start with push dispatch, the producer another process
    (child_orvane_producer) enqueueing through a queue of its own."""
    from orvane.task_queue import TaskQueue

    import drains

    rate, count = args.rate, args.rate * args.secs
    store = drains.BenchStore("redis", args.dir, "latency")
    try:
        try:
            q = store.queue(args.setting)
        except Exception as e:
            if (u := unavailable(e)) is None:
                raise
            return u
        tq = TaskQueue(q).register()
        lat = []
        lock = threading.Lock()
        all_started = threading.Event()

        @tq.task("bench.lat")
        def started(t):
            d = time.time() - t
            with lock:
                lat.append(d)
                if len(lat) >= count:
                    all_started.set()

        def producer():
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "orvane_producer", "--url",
                                  args.url, "--rate", str(rate), "--secs", str(args.secs)],
                                 capture_output=True, text=True, timeout=600)
            if out.returncode != 0:
                print(out.stderr[-2000:], file=sys.stderr)
            all_started.wait(60)
            q.request_shutdown()

        feeder = threading.Thread(target=producer, daemon=True)
        feeder.start()
        q.begin_run()
        try:
            q.run_worker(tq.registry, [], threads=WORKERS, drain_timeout_secs=30)
        finally:
            q.end_run()
        feeder.join()
        if len(lat) != count:
            raise SystemExit(f"latency run incomplete: {len(lat)} of {count} started")
        ms = [d * 1000 for d in lat]
        return {"p50_ms": percentile(ms, 50), "p99_ms": percentile(ms, 99), "max_ms": max(ms), "rss_mb": peak_rss_mb()}
    finally:
        store.drop()


def child_orvane_producer(args) -> dict:
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(backend="redis", db_url=args.url)
    time.sleep(1.0)  # the worker is running by then
    rate = args.rate
    t0 = time.perf_counter()
    for i in range(rate * args.secs):
        delay = t0 + i / rate - time.perf_counter()
        if delay > 0:
            time.sleep(delay)
        q.enqueue("bench.lat", TaskQueue.serialize_payload((time.time(),)))
    return {}


CHILDREN = {"peer_enqueue": child_peer_enqueue, "peer_drain": child_peer_drain, "peer_latency": child_peer_latency,
            "raw": child_raw, "orvane_enqueue": child_orvane_enqueue, "orvane_drain": child_orvane_drain,
            "orvane_latency": child_orvane_latency, "orvane_producer": child_orvane_producer}


# ---- the parent ---------------------------------------------------------------

class RedisServer:
    """A redis-server of the benchmark's own on a free loopback port, with no
    persistence (as the shared test server), in a directory of its own."""

    def __init__(self, workdir: str):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.proc = subprocess.Popen(["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                                      "--appendonly", "no", "--dir", workdir, "--databases", "16",
                                      "--maxclients", "10000"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import redis

        deadline = time.monotonic() + 10
        while True:
            try:
                redis.Redis(port=self.port).ping()
                break
            except redis.ConnectionError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("the benchmark's redis-server did not start")
                time.sleep(0.05)

    def url(self, db: int) -> str:
        return f"redis://127.0.0.1:{self.port}/{db}"

    def costs(self) -> dict:
        """The server's command calls (those of the bench's own reads left
        out) and its CPU seconds so far."""
        import redis

        r = redis.Redis(port=self.port)
        calls = sum(v["calls"] for k, v in r.info("commandstats").items()
                    if k.removeprefix("cmdstat_") not in BENCH_COMMANDS)
        cpu = r.info("cpu")
        return {"calls": calls, "cpu_s": cpu["used_cpu_sys"] + cpu["used_cpu_user"]}

    def commandstats(self) -> dict:
        """Calls so far of each command, by its name."""
        import redis

        r = redis.Redis(port=self.port)
        return {k.removeprefix("cmdstat_"): v["calls"] for k, v in r.info("commandstats").items()}

    def stop(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def server_cost(before: dict, after: dict, jobs: int) -> dict:
    """A drain's server cost per job, its enqueue included: the commands the
    server ran (those inside scripts and transactions each count) and the
    server's CPU time."""
    return {"commands_per_job": (after["calls"] - before["calls"]) / jobs,
            "server_us_per_job": (after["cpu_s"] - before["cpu_s"]) * 1e6 / jobs}


def run_child(kind: str, workdir: str, timeout: float = 1800, python: str = sys.executable, **kw) -> dict:
    """One child run; `python` is the interpreter, and so the build, it runs on."""
    with tempfile.TemporaryDirectory(dir=workdir) as d:
        cmd = [python, os.path.abspath(__file__), "--child", kind, "--dir", d]
        for k, v in kw.items():
            cmd += [f"--{k}", str(v)]
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, env.get("PYTHONPATH")) if p)
        env.setdefault("ORVANE_PYTHON", python)
        # A child killed by a signal leaves no message of its own: the fault
        # handler's stacks and the exit status say what happened.
        env.setdefault("PYTHONFAULTHANDLER", "1")
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
        except subprocess.TimeoutExpired:
            raise SystemExit(f"redis {kind} {kw} failed:\nno result in {timeout:.0f} s")
        if out.returncode != 0:
            raise SystemExit(f"redis {kind} {kw} failed (exit status {out.returncode}):\n"
                             f"{out.stderr.strip()[-2000:]}")
        return json.loads(out.stdout.strip().splitlines()[-1])


def median(runs: list[dict]) -> dict:
    if any("unavailable" in r for r in runs):
        return next(r for r in runs if "unavailable" in r)
    return {k: statistics.median([r[k] for r in runs]) if isinstance(runs[0][k], (int, float)) else runs[0][k]
            for k in runs[0]}


def section(reps: int, sizes: list[int], only_systems: set[str] | None, workdir: str, log=print,
            metrics: set[str] | None = None) -> None:
    """Runs the interleaved rounds and prints the Redis table; `metrics`
    (enqueue, drain, latency; all when empty) picks the cases."""
    metrics = metrics or {"enqueue", "drain", "latency"}
    missing = [m for m in ("redis", "rq", "dramatiq", "arq", "saq") if importlib.util.find_spec(m) is None]
    if missing:
        log(f"\nRedis rows skipped: {', '.join(missing)} not installed "
            "(pip install -r bench/requirements-redis.txt)")
        return
    server = RedisServer(workdir)
    try:
        systems = [s for s in SYSTEMS if not only_systems or s[0] in only_systems]
        # One round: every case once. A case that answered "not available"
        # is not asked again.
        cases = [("raw", None, None)] if not only_systems or "raw" in only_systems else []
        for key, _, kind in systems:
            if "enqueue" in metrics:
                cases.append((key, kind, "enqueue"))
            for n in sizes if "drain" in metrics else []:
                if n <= MAX_DRAIN.get(key, n):
                    cases.append((key, kind, ("drain", n)))
            if "latency" in metrics:
                cases.append((key, kind, "latency"))
        runs: dict = {}
        for rep in range(reps):
            for key, kind, what in cases:
                if any("unavailable" in r for r in runs.get((key, what), [])):
                    continue
                url = server.url(DB["raw" if key == "raw" else key])
                t0 = time.time()
                if key == "raw":
                    r = run_child("raw", workdir, url=url)
                elif kind == "orvane":
                    # While the backend is being built an operation a worker
                    # needs may still answer that it is not supported, and
                    # the worker then never finishes: such a row reads
                    # "not available" with the failure, and the peers' rows
                    # go on.
                    setting = key.split("-")[1]
                    try:
                        if what == "enqueue":
                            r = run_child("orvane_enqueue", workdir, 600, url=url, jobs=sizes[0], backend="redis")
                        elif what == "latency":
                            r = run_child("orvane_latency", workdir, 600, url=url, setting=setting)
                        else:
                            before = server.costs()
                            r = run_child("orvane_drain", workdir, 600, url=url, jobs=what[1], setting=setting,
                                          pool="threads")
                            r.update(server_cost(before, server.costs(), what[1]))
                    except SystemExit as e:
                        lines = str(e).strip().splitlines()
                        r = {"unavailable": f"{what} failed: {lines[0][-120:]} {lines[-1][:300]}"}
                else:
                    if what == "enqueue":
                        r = run_child("peer_enqueue", workdir, url=url, peer=key, jobs=sizes[0])
                    elif what == "latency":
                        r = run_child("peer_latency", workdir, url=url, peer=key)
                    else:
                        before = server.costs()
                        r = run_child("peer_drain", workdir, url=url, peer=key, jobs=what[1])
                        r.update(server_cost(before, server.costs(), what[1]))
                runs.setdefault((key, what), []).append(r)
                print(f"# round {rep + 1}: {key} {what} {time.time() - t0:.0f} s {json.dumps(r)}", file=sys.stderr,
                      flush=True)
    finally:
        server.stop()

    res = {k: median(v) for k, v in runs.items()}
    raw = res.get(("raw", None), {})
    small, big = sizes[0], sizes[-1]
    log(f"\nRedis {raw.get('server', '?')} (the bench's own redis-server on 127.0.0.1, no persistence, a database "
        f"per system), {WORKERS} workers, interleaved rounds")
    if raw:
        log(f"  raw pipelined LPUSH        {raw['lpush_per_s']:>9,.0f}/s  (redis-py, pipelines of 1,000)")
        log(f"  raw BLMOVE + LREM          {raw['claim_complete_per_s']:>9,.0f} jobs/s  "
            f"(8 connections in 8 processes, claim and complete)")
    head = f"  {'system':<27}" + "".join(f"{'drain ' + str(n // 1000) + 'k':>11}" for n in sizes)
    if len(sizes) > 1:
        head += f"{'x ' + str(small // 1000) + 'k':>7}"
    head += f"{'p50 ms':>8}{'p99 ms':>8}{'batch/s':>10}{'single/s':>10}{'RSS MB':>8}{'cmd/job':>8}{'srv us':>7}"
    head += "  batch form"
    log(head)
    best: dict = {}
    for key, label, kind in systems:
        row = {"enqueue": res.get((key, "enqueue"), {}), "latency": res.get((key, "latency"), {})}
        for n in sizes:
            row[n] = res.get((key, ("drain", n)), {})
        gone = next((r["unavailable"] for r in row.values() if "unavailable" in r), None)
        if gone:
            log(f"  {label:<27}not available: {gone}")
            continue
        cells = "".join(f"{row[n]['drain_per_s']:>11,.0f}" if row[n] else f"{'-':>11}" for n in sizes)
        if len(sizes) > 1:
            a, b = row[big].get("drain_per_s"), row[small].get("drain_per_s")
            cells += f"{a / b:>6.2f}x" if a and b else f"{'-':>7}"
        lat, enq = row["latency"], row["enqueue"]
        rss = max([row[n].get("rss_mb", 0) for n in sizes] + [lat.get("rss_mb", 0)])
        cells += (f"{lat['p50_ms']:>8.1f}{lat['p99_ms']:>8.1f}" if lat else f"{'-':>8}{'-':>8}")
        cells += (f"{enq['batch_per_s']:>10,.0f}{enq['single_per_s']:>10,.0f}" if enq else f"{'-':>10}{'-':>10}")
        cells += f"{rss:>8.0f}"
        cost = row[small]
        cells += (f"{cost['commands_per_job']:>8.1f}{cost['server_us_per_job']:>7.0f}" if "commands_per_job" in cost
                  else f"{'-':>8}{'-':>7}")
        log(f"  {label:<27}{cells}  {BATCH_FORM.get(key, 'enqueue_batch')}")
        if kind == "peer":
            for metric, v, better in ((("drain", small), row[small].get("drain_per_s"), max),
                                      (("drain", big), row[big].get("drain_per_s"), max),
                                      ("p50", lat.get("p50_ms"), min), ("batch", enq.get("batch_per_s"), max),
                                      ("single", enq.get("single_per_s"), max)):
                if v:
                    best[metric] = better(best.get(metric, v), v)
    if best:
        log("  fastest peer: " + ", ".join(
            text for metric, text in (((("drain", small)), f"drain {small // 1000}k {{:,.0f}}/s"),
                                      (("drain", big), f"drain {big // 1000}k {{:,.0f}}/s"),
                                      ("p50", "p50 {:.1f} ms"), ("batch", "batch {:,.0f}/s"),
                                      ("single", "single {:,.0f}/s"))
            if metric in best and (metric != ("drain", big) or big != small) for text in [text.format(best[metric])]))
        for key, label, kind in systems:
            if kind != "orvane" or (key, ("drain", small)) not in res or "unavailable" in res[(key, ("drain", small))]:
                continue
            lat, enq = res.get((key, "latency"), {}), res.get((key, "enqueue"), {})

            def times(v, metric):
                return f"{v / best[metric]:.2f}x" if v and best.get(metric) else "-"

            log(f"  {label} beside it: drain {times(res[(key, ('drain', small))]['drain_per_s'], ('drain', small))}"
                f", p50 {times(lat.get('p50_ms'), 'p50')}, batch {times(enq.get('batch_per_s'), 'batch')}, "
                f"single {times(enq.get('single_per_s'), 'single')}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", choices=sorted(CHILDREN))
    parser.add_argument("--worker")
    parser.add_argument("--url")
    parser.add_argument("--dir")
    parser.add_argument("--peer")
    parser.add_argument("--setting", default="default")
    parser.add_argument("--pool", default="threads")
    parser.add_argument("--backend", default="redis")
    parser.add_argument("--rate", type=int, default=200)
    parser.add_argument("--secs", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=20_000)
    args = parser.parse_args()
    if args.worker:
        run_peer_worker(args.worker, args.url)
        return
    if args.child:
        if args.url:
            # drains.BenchStore("redis", ...) opens orvane on this database.
            os.environ["ORVANE_BENCH_REDIS_URL"] = args.url
        print(json.dumps(CHILDREN[args.child](args)), flush=True)
        return
    parser.error("run through throughput.py --only redis")


if __name__ == "__main__":
    main()
