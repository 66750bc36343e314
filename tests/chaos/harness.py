"""The chaos driver: K worker processes (thread and prefork pools mixed, each
the README's run_worker) on one store, a producer enqueuing a mix of jobs
and submitting workflows (a diamond, a fan-out gathered by a join, a saga
with compensations, some of each drawn to fail, and one with a condition, a
gate that the harness resolves and a sub-workflow), and a fault schedule drawn
from a seed; then the faults stop, the workers settle (every job finished or
legitimately waiting, every workflow run at its end) and checker.check reads
the whole history, the workers' job events (a Redis stream on a server of
the run's own) and metric rows among it.

    cd tests && ../.venv/bin/python -m chaos.harness --backend sqlite --minutes 5 --seed 7
    cd tests && ../.venv/bin/python -m chaos.harness --backend postgres --recovery
    cd tests && ../.venv/bin/python -m chaos.harness --backend redis --minutes 10

The seed is printed first: the same seed gives the same producer mix and the
same fault schedule (what the faults meet depends on timing). By default the
workers take a peer for dead after 2 s of silence (beats every 250 ms) and
reap every 10 ticks, so that a fault is recovered within seconds; --default-
timing keeps the shipped 5 s beats, 30 s threshold and 100-tick reap.

Faults: "kill" (SIGKILL a worker; it is restarted a moment later, under its
own id or a new one), "stop" (SIGSTOP past the dead-worker threshold, then
SIGCONT), "kill-child" (SIGKILL one prefork child), on PostgreSQL "drop"
(every connection of this run terminated, as a server restart does to its
clients, through pg_terminate_backend on the run's own application_name, so
no other user of the server is touched) and, only with --pg-restart, a real
restart of the server with pg_ctlcluster, alternately "fast" (clients cut off,
a clean shutdown) and "immediate" (a crash: the server recovers from its log).
A restart is felt by every user of the server, so run it on a server of your
own, for instance:

    pg_createcluster 15 chaos --port 5433 -- --auth=trust
    pg_ctlcluster --skip-systemctl-redirect 15 chaos start
    psql -h 127.0.0.1 -p 5433 -U postgres -c "CREATE DATABASE chaos"
    python -m chaos.harness --backend postgres --pg-url postgresql://postgres@127.0.0.1:5433/chaos --pg-restart

--pg-cluster VERSION/NAME names the cluster to restart; by default it is the
one that pg_lsclusters lists on the port of --pg-url.

On Redis (--backend redis) the run starts a redis-server of its own on a free
port (--redis-port names one), bound to 127.0.0.1, append-only with
"appendfsync always" and its files in the run's directory. As only the run
uses it, its schedule always holds "drop" (CLIENT KILL TYPE normal SKIPME
yes) and "redis-restart", a real restart on the same port and files,
alternately by SIGTERM (the server writes out its log) and SIGKILL (a crash:
the log brings the data back). --redis-everysec fsyncs the log once a second
instead, as many deployments do: a crash may then lose the last second of
writes (a SIGKILL of the server only what it had not yet written to its
file; the machine's crash, which no run reproduces, what the file system had
not yet synced), and the run's figures ("enqueued but missing", "timed out
after an ok run") and violations show what the crashes lost.
"""

import argparse
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter
from pathlib import Path

from chaos import checker, history, resp, tasks

TESTS_DIR = Path(__file__).resolve().parent.parent
DEFAULT_PG_URL = os.environ.get("ORVANE_TEST_PG_DSN", "postgresql://postgres@127.0.0.1:5432/test")

FAST_ENV = {"ORVANE_TEST_HEARTBEAT_INTERVAL_MS": "250", "ORVANE_TEST_HEARTBEAT_AGE_MS": "2000"}
FAST_REAP = 10
JOB_TIMEOUT = 30  # seconds; a job left Running is settled by the time-out scan within the settle window


def log(msg):
    print(f"[chaos {time.strftime('%H:%M:%S')}] {msg}", flush=True)


# ---- The store ---------------------------------------------------------------


def make_store(backend, workdir, run_name, pg_url=DEFAULT_PG_URL, redis_port=None):
    """The PyQueue arguments naming a fresh store of the run's own."""
    if backend == "sqlite":
        return {"db_path": str(workdir / "orvane.db")}
    if backend == "redis":
        return {"backend": "redis", "db_url": f"redis://127.0.0.1:{redis_port}/0"}
    schema = f"orvane_chaos_{run_name}"
    sep = "&" if "?" in pg_url else "?"
    return {"backend": "postgres", "db_url": f"{pg_url}{sep}application_name={schema}", "schema": schema,
            "pool_size": 4}


def connect_admin(spec, attempts=1):
    """A plain connection to the run's server; with attempts > 1 it waits
    out a server that is restarting."""
    import psycopg

    for n in range(attempts):
        try:
            return psycopg.connect(spec["db_url"], autocommit=True, connect_timeout=5)
        except psycopg.OperationalError:
            if n + 1 == attempts:
                raise
            time.sleep(0.5)


def drop_store(spec):
    if spec.get("backend") != "postgres":
        return
    with connect_admin(spec, attempts=60) as db:
        db.execute("SET client_min_messages TO warning")
        db.execute(f'DROP SCHEMA IF EXISTS "{spec["schema"]}" CASCADE')


def pg_drop_connections(spec):
    """Terminates every server connection of this run (the workers', the
    producer's), as a server restart does, and no one else's."""
    with connect_admin(spec, attempts=20) as db:
        rows = db.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                          "WHERE application_name = %s AND pid <> pg_backend_pid()", (spec["schema"],)).fetchall()
    return len(rows)


def url_port(url):
    from urllib.parse import urlsplit

    return urlsplit(url).port or 5432


def cluster_on_port(port):
    """The VERSION/NAME of the local cluster that listens on `port`, from
    pg_lsclusters, or None."""
    out = subprocess.run(["pg_lsclusters", "--no-header"], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        cols = line.split()
        if len(cols) >= 3 and cols[2] == str(port):
            return f"{cols[0]}/{cols[1]}"
    return None


def pg_restart(cluster, mode):
    """A real server restart: every user of the server loses its connections
    ("fast": a clean shutdown; "immediate": a crash, recovered from the
    write-ahead log on start). Only on request (--pg-restart)."""
    version, name = cluster.split("/", 1)
    t0 = time.monotonic()
    subprocess.run(["pg_ctlcluster", "--skip-systemctl-redirect", "-m", mode, version, name, "restart"], check=True,
                   capture_output=True, timeout=120)
    return time.monotonic() - t0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RedisServer:
    """The run's own redis-server, on 127.0.0.1:`port` with its files in
    `workdir`/redis: append-only, fsynced before each reply ("always") or
    once a second ("everysec", which a crash may cost the last second of
    writes). Only the run uses it, so its faults touch no one else."""

    def __init__(self, workdir, port, fsync="always"):
        self.dir = workdir / "redis"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.port, self.fsync = port, fsync
        self.proc = None

    def start(self, timeout=60):
        # A server already there would answer the first PING in our own's
        # place, and the run would read and fault another's data.
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=2).close()
            raise RuntimeError(f"port {self.port} is taken: the run's redis-server needs a port of its own")
        except OSError:
            pass
        args = ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--dir", str(self.dir),
                "--appendonly", "yes", "--appendfsync", self.fsync, "--save", "", "--daemonize", "no",
                "--logfile", str(self.dir / "redis.log")]
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"redis-server on port {self.port} exited ({self.proc.returncode}); "
                                   f"see {self.dir / 'redis.log'}")
            try:
                if resp.command(self.port, "PING", timeout=2) == "PONG":
                    return
            except (OSError, RuntimeError):  # not listening yet, or still loading its log ("LOADING")
                if time.monotonic() > deadline:
                    raise
            time.sleep(0.05)

    def restart(self, mode):
        """Stops the server ("term": it writes out its log and exits; "kill":
        SIGKILL, a crash) and starts it again on the same port and files;
        returns how long the store was away."""
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM if mode == "term" else signal.SIGKILL)
        self.proc.wait(timeout=60)
        self.start()
        return time.monotonic() - t0

    def drop_clients(self):
        """Cuts every client connection but the one asking."""
        return resp.command(self.port, "CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes")

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---- Workers -----------------------------------------------------------------


# The workers' job events go to a stream on a redis-server of the run's own
# that no fault touches (not the store's, which the faults cut and restart):
# what the checker reads of them is what the workers sent.
EVENTS_STREAM = "chaos:events"
EVENTS_URL_ENV = "ORVANE_CHAOS_EVENTS_URL"


def events_config():
    return {"source": "/chaos", "sinks": [{
        "kind": "redis_streams", "name": "chaos", "url_env": EVENTS_URL_ENV, "stream": EVENTS_STREAM,
        "max_len": 100_000_000, "delivery": {"buffer": 1_000_000, "max_batch": 500, "max_attempts": 1000}}]}


class Worker:
    def __init__(self, index, pool, threads):
        self.index, self.pool, self.threads = index, pool, threads
        self.proc = None
        self.worker_id = None
        self.generation = 0
        self.stopped_until = None  # monotonic time of the SIGCONT while frozen


class Fleet:
    """The worker processes of one run."""

    def __init__(self, spec, workdir, k, fast, events_port=None):
        self.spec, self.workdir = spec, workdir
        if events_port is not None:
            spec = {**spec, "event_sinks": json.dumps(events_config())}
            self.spec = spec
        self.stop_file = workdir / "stop"
        self.fast = fast
        self.workers = [Worker(i, "prefork" if i % 2 else "thread", 2 if i % 2 else 3) for i in range(k)]
        self.env = dict(os.environ, ORVANE_CHAOS_RUNS=str(workdir / "runs"), ORVANE_PYTHON=sys.executable,
                        PYTHONPATH=os.pathsep.join([str(TESTS_DIR)] + [p for p in sys.path if p]))
        if fast:
            self.env.update(FAST_ENV)
        if events_port is not None:
            self.env[EVENTS_URL_ENV] = f"redis://127.0.0.1:{events_port}/0"
        self.lock = threading.Lock()

    def start(self, w, new_id=True):
        if new_id or w.worker_id is None:
            w.generation += 1
            w.worker_id = f"w{w.index}-{w.pool}-{w.generation}"
        args = [sys.executable, "-m", "chaos.worker", json.dumps(self.spec), w.worker_id, w.pool, str(w.threads),
                str(self.stop_file)]
        if self.fast:
            args.append(str(FAST_REAP))
        errlog = open(self.workdir / f"{w.worker_id}.log", "ab")
        w.proc = subprocess.Popen(args, env=self.env, cwd=TESTS_DIR, stdout=subprocess.PIPE, stderr=errlog,
                                  text=True)
        errlog.close()
        line = w.proc.stdout.readline().strip()
        if line != "running":
            raise RuntimeError(f"worker {w.worker_id} did not start: {line!r}; see {self.workdir}/{w.worker_id}.log")
        w.stopped_until = None

    def alive(self, w):
        return w.proc is not None and w.proc.poll() is None

    def children(self, w):
        """Pids of the prefork children of a worker process."""
        if not self.alive(w):
            return []
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    cmdline = f.read()
            except OSError:
                continue
            if ppid == w.proc.pid and b"orvane.prefork" in cmdline:
                found.append(int(entry))
        return found

    def thaw_all(self):
        for w in self.workers:
            if w.stopped_until is not None and self.alive(w):
                w.proc.send_signal(signal.SIGCONT)
            w.stopped_until = None

    def stop_all(self, timeout=60):
        self.thaw_all()
        self.stop_file.touch()
        deadline = time.monotonic() + timeout
        for w in self.workers:
            if w.proc is None:
                continue
            try:
                w.proc.wait(timeout=max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                log(f"worker {w.worker_id} did not stop within {timeout}s; killing it")
                w.proc.kill()
                w.proc.wait()
            if w.proc.stdout:
                w.proc.stdout.close()


# ---- The producer ------------------------------------------------------------


# The kinds of the load and their weights; the "wf-" kinds are workflows.
MIX = {"plain": 25, "retried": 10, "hopeless": 5, "timeout": 3, "chain": 10, "diamond": 7, "unique": 12,
       "delayed": 12, "steps": 8, "batch": 16, "wf-diamond": 5, "wf-fan-out": 5, "wf-saga": 5, "wf-hints": 5,
       "wf-forged": 2}

SAGA_STEPS = ("s1", "s2", "s3", "s4")


def hints_builders(key, fails, ms):
    """The workflow of run-time hints for the run `key`, with the payload of
    its first step: a -> b (under the condition) -> k; a -> g, a gate the
    harness resolves; a -> s, a sub-workflow x -> y; and j, joining k, g
    and s. Every step but a gets its job from the tracker (the child's from
    the child's submission), called with the arguments of its template,
    which carry the run's key; `fails()` draws how many runs of a step fail,
    `ms()` how long it takes."""
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    def step(b, name, after=None, **kw):
        args = [f"{key}.{name}", fails(), ms()]
        b.add_step(name, "flaky", after=after, max_retries=2, timeout_ms=JOB_TIMEOUT * 1000,
                   args_template=json.dumps(args), **kw)
        return args

    child = _orvane.PyWorkflowBuilder()
    step(child, "x")
    step(child, "y", after=["x"])
    parent = _orvane.PyWorkflowBuilder()
    first = step(parent, "a")
    step(parent, "b", after=["a"], condition=tasks.CONDITION)
    step(parent, "k", after=["b"])
    step(parent, checker.GATE_STEP, after=["a"])
    step(parent, checker.CHILD_STEP, after=["a"])
    step(parent, "j", after=["k", checker.GATE_STEP, checker.CHILD_STEP])
    return parent, child, TaskQueue.serialize_payload(first)


def workflow_builders():
    """The three workflows of the load, {kind: (builder, compensations)}: a
    diamond a -> b, c -> d; a fan-out whose children (coroutines, run on the
    workers' event loops) a join gathers; a saga of four steps in a row, each
    but the last with its compensation."""
    from orvane import _orvane

    timeout_ms = JOB_TIMEOUT * 1000
    diamond = _orvane.PyWorkflowBuilder()
    for name, after in (("a", None), ("b", ["a"]), ("c", ["a"]), ("d", ["b", "c"])):
        diamond.add_step(name, "flaky", after=after, max_retries=2, timeout_ms=timeout_ms)
    fan = _orvane.PyWorkflowBuilder()
    fan.add_step("split", "split", fan_out="fan_child", max_retries=2, timeout_ms=timeout_ms)
    fan.add_step("join", "gather", after=["split"], fan_in="split", max_retries=2, timeout_ms=timeout_ms)
    saga = _orvane.PyWorkflowBuilder()
    previous = None
    for name in SAGA_STEPS:
        saga.add_step(name, "flaky", after=[previous] if previous else None, max_retries=1, timeout_ms=timeout_ms)
        previous = name
    return {"wf-diamond": (diamond, None), "wf-fan-out": (fan, None),
            "wf-saga": (saga, {s: "undo" for s in SAGA_STEPS[:-1]}),
            "wf-hints": (hints_builders("forged", lambda: 0, lambda: 0)[0], None)}


class Producer(threading.Thread):
    """Enqueues the mix from its own PyQueue until told to stop; logs every
    job it was given as {job id: {key, kind, t_ms, due_ms, unique_key}} and
    every workflow run as {run id: {kind, key, t_ms}}."""

    def __init__(self, spec, rng, pace):
        super().__init__(daemon=True, name="chaos-producer")
        from orvane import _orvane

        self.q = _orvane.PyQueue(**spec)
        self.rng = rng
        self.mix = list(MIX)
        self.weights = [MIX[kind] for kind in self.mix]
        self.pace = pace
        self.enqueued = {}
        self.submitted = {}
        self.submitted_ids = []  # the same runs, in a list to draw from
        self.builders = workflow_builders()
        self.kinds = Counter()
        self.errors = Counter()
        self.halt = threading.Event()
        self.seq = 0

    def key(self, kind):
        self.seq += 1
        return f"{kind}-{self.seq}"

    def note(self, job, key, kind, t0, delay=0.0, unique=None):
        if job.id in self.enqueued:
            return  # a unique enqueue that found the key held returns the holder
        self.enqueued[job.id] = {"key": key, "kind": kind, "t_ms": t0, "due_ms": t0 + int(delay * 1000),
                                 "unique_key": unique}
        self.kinds[kind] += 1

    def one(self, task, args, kind, **kw):
        from orvane.task_queue import TaskQueue

        key = self.key(kind)
        t0 = tasks.now_ms()
        kw.setdefault("timeout", JOB_TIMEOUT)
        job = self.q.enqueue(task, TaskQueue.serialize_payload((key,) + args), **kw)
        self.note(job, key, kind, t0, kw.get("delay_seconds") or 0.0, kw.get("unique_key"))
        return job.id

    def round(self):
        from orvane.task_queue import TaskQueue

        r = self.rng
        kind = r.choices(self.mix, self.weights)[0]
        if kind == "plain":
            self.one("plain", (r.randrange(0, 60),), "plain", max_retries=2)
        elif kind == "retried":
            self.one("flaky", (r.randrange(1, 3), r.randrange(0, 30)), "retried", max_retries=3)
        elif kind == "hopeless":
            self.one("flaky", (99, 0), "hopeless", max_retries=1)
        elif kind == "timeout":
            self.one("slow", (2.5,), "timeout", max_retries=1, timeout=1)
        elif kind == "chain":
            # A chain; one in three has a root that never succeeds.
            root = ("flaky", (99, 0)) if r.random() < 0.33 else ("plain", (r.randrange(0, 40),))
            prev = self.one(*root, "chain", max_retries=1)
            for _ in range(r.randrange(1, 4)):
                prev = self.one("plain", (r.randrange(0, 40),), "chain", max_retries=2, depends_on=[prev])
        elif kind == "diamond":
            failing = r.random() < 0.3
            top = self.one("flaky" if failing else "plain", (99, 0) if failing else (10,), "diamond", max_retries=0)
            left = self.one("plain", (20,), "diamond", max_retries=2, depends_on=[top])
            right = self.one("flaky", (1, 10), "diamond", max_retries=2, depends_on=[top])
            self.one("plain", (5,), "diamond", max_retries=2, depends_on=[left, right])
        elif kind == "unique":
            self.one("plain", (r.randrange(50, 300),), "unique", max_retries=2,
                     unique_key=f"chaos-u{r.randrange(4)}")
        elif kind == "delayed":
            delay = 3600.0 if r.random() < 0.03 else round(r.uniform(0.2, 4.0), 3)
            self.one("plain", (r.randrange(0, 30),), "delayed", max_retries=2, delay_seconds=delay)
        elif kind == "wf-forged":
            self.forged()
        elif kind.startswith("wf-"):
            self.workflow(kind)
        elif kind == "steps":
            # Bodies long enough that kills and freezes land inside them.
            self.one("stepped", (r.random() < 0.5, r.randrange(20, 200)), "steps", max_retries=3)
        else:
            n = r.randrange(5, 25)
            keys = [self.key("batch") for _ in range(n)]
            names, payloads = [], []
            for key in keys:
                if r.random() < 0.2:
                    names.append("flaky")
                    payloads.append(TaskQueue.serialize_payload((key, 1, 0)))
                else:
                    names.append("plain")
                    payloads.append(TaskQueue.serialize_payload((key, r.randrange(0, 20))))
            t0 = tasks.now_ms()
            jobs = self.q.enqueue_batch(names, payloads, max_retries_list=[2] * n, timeouts=[JOB_TIMEOUT] * n)
            for job, key in zip(jobs, keys):
                self.note(job, key, "batch", t0)

    def forged(self):
        """A plain job whose metadata names a node, or a compensation, of a
        run submitted earlier: only a run's own jobs may move it, so this
        one must change nothing (it completes a step's node, expands a
        fan-out or closes a compensation if it is believed)."""
        if not self.submitted_ids:
            return
        r = self.rng
        run_id = r.choice(self.submitted_ids)
        builder, compensate = self.builders[self.submitted[run_id]["kind"]]
        members = {"workflow_run_id": run_id, history.FORGED_KEY: True}
        if compensate and r.random() < 0.4:
            members["workflow_compensates"] = r.choice(sorted(compensate))
        else:
            members["workflow_node_name"] = r.choice(builder.step_names())
        self.one("plain", (r.randrange(0, 20),), "wf-forged", max_retries=0, metadata=json.dumps(members))

    def workflow(self, kind):
        """Submits one run of a workflow; its nodes are flaky jobs, most of
        them succeeding at once or after one failure, a few never (99)."""
        from orvane.task_queue import TaskQueue
        from orvane.workflows import submit_workflow

        r = self.rng
        key = self.key(kind)
        ser = TaskQueue.serialize_payload
        if kind == "wf-diamond":
            failing = r.choice("abcd") if r.random() < 0.15 else None
            payloads = {n: ser((f"{key}.{n}", 99 if n == failing else r.choice((0, 0, 1)), r.randrange(0, 40)))
                        for n in "abcd"}
        elif kind == "wf-fan-out":
            n = r.randrange(2, 9)
            failing = r.randrange(n) if r.random() < 0.15 else -1
            payloads = {"split": ser((f"{key}.split", n, failing, r.randrange(0, 30)))}
        elif kind == "wf-hints":
            return self.hints(key)
        else:
            # Half the sagas fail, at a step drawn from all four: the first
            # leaves nothing to compensate.
            failing = r.choice(SAGA_STEPS) if r.random() < 0.5 else None
            payloads = {s: ser((f"{key}.{s}", 99 if s == failing else r.choice((0, 0, 1)), r.randrange(10, 60)))
                        for s in SAGA_STEPS}
        builder, compensate = self.builders[kind]
        t0 = tasks.now_ms()
        handle = submit_workflow(self.q, f"chaos-{kind}", 1, builder, payloads, compensate=compensate)
        self.submitted[handle.run_id] = {"kind": kind, "key": key, "t_ms": t0}
        self.submitted_ids.append(handle.run_id)
        self.kinds[kind] += 1

    def hints(self, key):
        """Submits one run of the workflow of run-time hints, under a version
        of its own (its templates carry its key), its child's too; a few of
        its steps never succeed."""
        from orvane.workflows import submit_workflow

        r = self.rng
        version = self.seq
        parent, child, first = hints_builders(key, lambda: 99 if r.random() < 0.04 else r.choice((0, 0, 1)),
                                              lambda: r.randrange(0, 40))
        t0 = tasks.now_ms()
        handle = submit_workflow(self.q, checker.HINTS_NAME, version, parent, {"a": first},
                                 gates={checker.GATE_STEP: "the harness approves it"},
                                 sub_workflows={checker.CHILD_STEP: (child, checker.HINTS_CHILD_NAME, version)})
        self.submitted[handle.run_id] = {"kind": "wf-hints", "key": key, "t_ms": t0}
        self.submitted_ids.append(handle.run_id)
        self.kinds["wf-hints"] += 1

    def run(self):
        while not self.halt.is_set():
            try:
                self.round()
            except RuntimeError as exc:
                # A store error while a fault holds it (a frozen lock holder, a
                # dropped connection): the enqueue may or may not have been
                # written, and the checker covers both.
                self.errors[str(exc).split(":")[0]] += 1
            self.halt.wait(self.rng.uniform(*self.pace))


# ---- Faults ------------------------------------------------------------------


def fault_schedule(seed, seconds, backend, fast, pg_restart_allowed):
    """[(at seconds, kind, worker index draw, parameter)], from the seed alone."""
    rng = random.Random(f"faults-{seed}")
    kinds = ["kill", "stop", "kill-child", "kill"]
    if backend == "postgres":
        kinds.append("drop")
        if pg_restart_allowed:
            kinds.append("pg-restart")
    elif backend == "redis":
        kinds += ["drop", "redis-restart"]  # the run's own server: no one else feels either
    out, t = [], rng.uniform(2, 4)
    gap = (3.0, 7.0) if fast else (20.0, 40.0)
    stop_for = (3.0, 5.0) if fast else (36.0, 45.0)
    while t < seconds:
        kind = rng.choice(kinds)
        param = round(rng.uniform(*stop_for), 2) if kind == "stop" else round(rng.uniform(0.5, 3.0), 2)
        out.append((round(t, 2), kind, rng.randrange(1 << 16), param))
        t += rng.uniform(*gap)
    return out


class Injector:
    def __init__(self, fleet, spec, rng, pg_cluster=None, redis=None):
        self.fleet, self.spec, self.rng = fleet, spec, rng
        self.pg_cluster, self.redis = pg_cluster, redis
        self.done = Counter()
        self.restarts = []  # (monotonic time, worker, same id)
        self.kills = []  # {worker, t_ms}: a SIGKILLed worker's undelivered events die with it

    def tick(self, now):
        """Thaws the frozen workers whose time is up and restarts the killed
        ones whose moment came."""
        for w in self.fleet.workers:
            if w.stopped_until is not None and now >= w.stopped_until:
                if self.fleet.alive(w):
                    w.proc.send_signal(signal.SIGCONT)
                w.stopped_until = None
        for entry in list(self.restarts):
            at, w, same_id = entry
            if now >= at:
                self.restarts.remove(entry)
                self.fleet.start(w, new_id=not same_id)

    def restart_all_now(self):
        for _, w, same_id in self.restarts:
            self.fleet.start(w, new_id=not same_id)
        self.restarts.clear()
        for w in self.fleet.workers:
            if not self.fleet.alive(w):
                self.fleet.start(w)

    def inject(self, kind, draw, param):
        ws = [w for w in self.fleet.workers if self.fleet.alive(w) and w.stopped_until is None]
        if kind == "kill-child":
            ws = [w for w in ws if w.pool == "prefork"]
        if kind in ("drop", "pg-restart", "redis-restart"):
            if kind == "drop" and self.redis is not None:
                n = self.redis.drop_clients()
                log(f"fault drop: {n} connections cut")
            elif kind == "drop":
                n = pg_drop_connections(self.spec)
                log(f"fault drop: {n} connections terminated")
            elif kind == "redis-restart":
                mode = "kill" if self.done["redis-restart term"] > self.done["redis-restart kill"] else "term"
                took = self.redis.restart(mode)
                log(f"fault redis-restart: server on port {self.redis.port} stopped by SIG{mode.upper()} and "
                    f"back in {took:.1f}s")
                kind = f"redis-restart {mode}"
            else:
                mode = "immediate" if draw % 2 else "fast"
                took = pg_restart(self.pg_cluster, mode)
                log(f"fault pg-restart: cluster {self.pg_cluster} restarted ({mode}) in {took:.1f}s")
                kind = f"pg-restart {mode}"
            self.done[kind] += 1
            return
        if not ws:
            log(f"fault {kind} skipped: no worker to take it")
            self.done[f"{kind} (skipped)"] += 1
            return
        w = ws[draw % len(ws)]
        if kind == "kill":
            w.proc.send_signal(signal.SIGKILL)
            w.proc.wait()
            self.kills.append({"worker": w.worker_id, "t_ms": tasks.now_ms()})
            same_id = draw % 2 == 0
            self.restarts.append((time.monotonic() + param, w, same_id))
            log(f"fault kill: {w.worker_id} (pid {w.proc.pid}); restart in {param}s "
                f"{'under the same id' if same_id else 'under a new id'}")
        elif kind == "stop":
            w.proc.send_signal(signal.SIGSTOP)
            w.stopped_until = time.monotonic() + param
            log(f"fault stop: {w.worker_id} (pid {w.proc.pid}) for {param}s")
        elif kind == "kill-child":
            kids = self.fleet.children(w)
            if not kids:
                log(f"fault kill-child skipped: {w.worker_id} has no child")
                self.done[f"{kind} (skipped)"] += 1
                return
            pid = kids[draw % len(kids)]
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                # Listed a moment ago, ended since (a child the pool retired
                # or replaced): nothing left to kill.
                log(f"fault kill-child skipped: pid {pid} of {w.worker_id} had ended")
                self.done[f"{kind} (skipped)"] += 1
                return
            log(f"fault kill-child: pid {pid} of {w.worker_id}")
        self.done[kind] += 1


class Approver(threading.Thread):
    """Resolves the gates of the load's runs once they wait, from its own
    PyQueue, as an operator in another process would: most are approved, a
    few rejected (checker.gate_approved, from the run's id). It goes on
    through the settle, so that no run waits on a gate nobody answers. Logs
    each decision before it is sent as {run id: [{approved, t_ms, landed}]},
    landed once the resolve returned (one cut off by a fault may or may not
    have landed, and is sent again at the next pass)."""

    def __init__(self, spec):
        super().__init__(daemon=True, name="chaos-approver")
        from orvane import _orvane

        self.q = _orvane.PyQueue(**spec)
        self.resolved = {}
        self.errors = Counter()
        self.halt = threading.Event()

    def one_pass(self):
        from orvane.exceptions import GateAlreadyDecided, WorkflowRunClosed

        for run in self.q.list_workflow_runs(checker.HINTS_NAME, "running", 1000):
            node = self.q.get_workflow_run_status(run.id).node_statuses().get(checker.GATE_STEP)
            if not node or node.get("status") != "waiting_approval":
                continue
            approved = checker.gate_approved(run.id)
            decision = {"approved": approved, "t_ms": tasks.now_ms(), "landed": False}
            self.resolved.setdefault(run.id, []).append(decision)
            try:
                self.q.resolve_workflow_gate(run.id, checker.GATE_STEP, approved,
                                             None if approved else checker.GATE_REJECTED)
            except (WorkflowRunClosed, GateAlreadyDecided):
                continue  # the run ended meanwhile (failed elsewhere), or its gate was skipped
            decision["landed"] = True

    def run(self):
        while not self.halt.is_set():
            try:
                self.one_pass()
            except RuntimeError as exc:  # a store error while a fault holds it; the next pass tries again
                self.errors[str(exc).split(":")[0]] += 1
            self.halt.wait(0.3)


# ---- A run -------------------------------------------------------------------


SETTLE_HORIZON_MS = 30_000


def settled(reader):
    """Whether nothing runs and every job that is not finished legitimately
    waits, and will for a while (a job due within the horizon is waited for,
    so that none falls due while the workers stop); with the read's time and
    the counts for the log."""
    h = history.read_store(reader)
    h["enqueued"], h["runs"], h["integrity"] = {}, [], None
    h["now_ms"] += SETTLE_HORIZON_MS
    counts = Counter(j["status"] for j in h["jobs"].values())
    busy = [j for j, job in h["jobs"].items()
            if job["status"] not in checker.TERMINAL and not checker.waiting(h, j)]
    # A workflow run is moved on by its jobs' outcomes, or by a reconcile pass
    # after an outcome was lost: it is waited for too.
    open_runs = [r for r, run in h["workflows"].items() if checker.run_unsettled(run, h["jobs"])]
    counts.update(f"workflow {run['state']}" for run in h["workflows"].values())
    return not busy and not open_runs, h["now_ms"] - SETTLE_HORIZON_MS, counts


def run_figures(h):
    """What the faults did to the runs: runs cut off (no end row), jobs run
    more than once, runs that ended well but whose result was not the one
    accepted (fenced, or beaten by a newer attempt), step bodies that ran
    again after their run was cut off, and what a lost write would leave:
    enqueued jobs the store lacks, and jobs timed out after a run of them
    had ended well (its completion never landed, or was lost; the "slow"
    kind is left out, as its runs go on past their time-out by design)."""
    by_key = checker.runs_by_key(h)
    accounts = [checker.accounting(h, job_id, job, by_key.get(checker.key_of(h, job_id), []))
                for job_id, job in h["jobs"].items()]
    accepted = {j["result_token"] for j in h["jobs"].values() if j["status"] == "complete"}
    timed_out_after_ok = 0
    for job_id, es in h["errors"].items():
        if h["jobs"].get(job_id, {}).get("task") == "slow":
            continue
        ok_ends = [r["end"] for r in by_key.get(checker.key_of(h, job_id), []) if r["outcome"] == "ok"]
        if any("timed out" in e["error"] and any(t <= e["failed_at"] for t in ok_ends) for e in es):
            timed_out_after_ok += 1
    return {
        "runs cut off": sum(1 for r in h["runs"] if r["end"] is None),
        "jobs run more than once": sum(1 for rs in by_key.values() if len(rs) > 1),
        "ok runs not accepted": sum(1 for r in h["runs"] if r["outcome"] == "ok" and r["token"] not in accepted),
        "recovered from a dead worker": sum(1 for es in h["errors"].values() for e in es if "died" in e["error"]),
        "timed out": sum(1 for es in h["errors"].values() for e in es if "timed out" in e["error"]),
        "step bodies run again": sum(1 for rs in by_key.values()
                                     for step in {s for r in rs for s in r.get("bodies", {})}
                                     if sum(1 for r in rs if step in r.get("bodies", {})) > 1),
        "enqueued but missing": sum(1 for j in h["enqueued"] if j not in h["jobs"]),
        "timed out after an ok run": timed_out_after_ok,
        "jobs with a missing event": sum(1 for a in accounts if a["missing"]),
        "jobs with an extra event": sum(1 for a in accounts if a["extra"]),
        "missing events by kind": dict(Counter(k for a in accounts for k in a["missing"])),
        "extra events by kind": dict(Counter(k for a in accounts for k in a["extra"])),
        "jobs with a missing event excused by a kill": sum(1 for a in accounts if a["excused"]),
        "attempts with a missing metric row": sum(a["metric"]["missing"] for a in accounts),
        "attempts with an extra metric row": sum(a["metric"]["extra"] for a in accounts),
    }


def run(backend, seconds, seed, k=3, fast=True, settle_timeout=240, pg_url=DEFAULT_PG_URL, pg_cluster=None,
        keep=False, redis_port=None, redis_fsync="always", batch_size=None):
    """One chaos run; returns (violations, figures). Prints its seed first.
    With pg_cluster (VERSION/NAME, the cluster serving pg_url) the schedule
    also restarts that server. On Redis the run starts a server of its own
    on `redis_port` (by default $ORVANE_CHAOS_REDIS_PORT, else a free port)
    with `redis_fsync` as its appendfsync policy. With batch_size the
    workers claim in batches of it (scheduler_batch_size)."""
    run_name = f"{os.getpid()}_{seed}_{os.urandom(2).hex()}"
    pg_restart_allowed = backend == "postgres" and pg_cluster is not None
    log(f"seed {seed}, backend {backend}, {seconds:.0f}s of faults, {k} workers, "
        f"{'fast' if fast else 'default'} timing (replay: --seed {seed})"
        + (f", restarting cluster {pg_cluster}" if pg_restart_allowed else "")
        + (f", appendfsync {redis_fsync}" if backend == "redis" else ""))
    workdir = Path(tempfile.mkdtemp(prefix=f"orvane-chaos-{backend}-"))
    (workdir / "runs" / "attempts").mkdir(parents=True)
    redis = None
    if backend == "redis":
        redis_port = redis_port or int(os.environ.get("ORVANE_CHAOS_REDIS_PORT") or free_port())
        redis = RedisServer(workdir, redis_port, redis_fsync)
        redis.start()
    events = RedisServer(workdir / "events", free_port(), "no")
    events.start()
    spec = make_store(backend, workdir, run_name, pg_url, redis_port)
    if backend == "postgres":
        drop_store(spec)
    from orvane import _orvane

    _orvane.PyQueue(**spec).migrate()  # before the workers race to migrate
    reader = history.StoreReader(spec)
    fleet = Fleet(spec if batch_size is None else {**spec, "scheduler_batch_size": batch_size}, workdir, k, fast,
                  events.port)
    rng = random.Random(f"load-{seed}")
    producer = Producer(spec, rng, (0.05, 0.2) if fast else (0.1, 0.4))
    approver = Approver(spec)
    injector = Injector(fleet, spec, rng, pg_cluster, redis)
    schedule = fault_schedule(seed, seconds, backend, fast, pg_restart_allowed)
    log(f"fault schedule: {len(schedule)} faults: " + ", ".join(f"{t}s {kind}" for t, kind, _, _ in schedule))
    violations, figures = [], {}
    try:
        for w in fleet.workers:
            fleet.start(w)
        producer.start()
        approver.start()
        t0 = time.monotonic()
        pending = list(schedule)
        while time.monotonic() - t0 < seconds:
            now = time.monotonic()
            injector.tick(now)
            while pending and now - t0 >= pending[0][0]:
                _, kind, draw, param = pending.pop(0)
                injector.inject(kind, draw, param)
            time.sleep(0.05)
        producer.halt.set()
        producer.join(60)
        log("faults over: thawing and restarting every worker, then settling")
        fleet.thaw_all()
        injector.restart_all_now()
        settle_start = time.monotonic()
        counts = Counter()
        settled_at = tasks.now_ms()
        while time.monotonic() - settle_start < settle_timeout:
            try:
                ok, settled_at, counts = settled(reader)
            except Exception as exc:  # the store may refuse a read under load; look again
                log(f"settle read failed: {exc}")
                ok = False
            if ok:
                break
            time.sleep(1.0)
        settle_s = time.monotonic() - settle_start
        log(f"settled after {settle_s:.1f}s: {dict(counts)}")
        approver.halt.set()
        approver.join(60)
        fleet.stop_all()
        h = history.read_store(reader)
        # Judged as of the moment the workers settled: a job that legitimately
        # waited then was not theirs to run.
        h["now_ms"] = settled_at
        h["runs"] = history.read_runs(workdir / "runs")
        h["enqueued"] = producer.enqueued
        h["submitted"] = producer.submitted
        h["approvals"] = approver.resolved
        h["integrity"] = reader.integrity()
        h["events"] = history.read_events(events.port, EVENTS_STREAM)
        h["kills"] = injector.kills
        violations = checker.check(h)
        figures = {
            **run_figures(h),
            "backend": backend, "seed": seed, "seconds": seconds, "jobs": len(h["jobs"]),
            "workflows": len(h["workflows"]),
            "workflow states": dict(Counter(f"{run['name']} {run['state']}" for run in h["workflows"].values())),
            "enqueued by kind": dict(producer.kinds), "enqueue errors": dict(producer.errors),
            "hint steps": dict(Counter(f"{step} {run['nodes'][step]['status']}" for run in h["workflows"].values()
                                       if run["name"] == checker.HINTS_NAME
                                       for step in ("b", checker.GATE_STEP, checker.CHILD_STEP)
                                       if step in run["nodes"])),
            "gates resolved": sum(len(a) for a in approver.resolved.values()),
            "gate resolve errors": dict(approver.errors),
            "statuses": dict(Counter(j["status"] for j in h["jobs"].values())), "runs": len(h["runs"]),
            "faults": dict(injector.done), "violations": len(violations),
            "violations by invariant": dict(Counter(v.invariant for v in violations)), "settle seconds": round(settle_s, 1),
        }
        for v in violations[:20]:
            log(str(v))
            print(checker.explain_run(h, v.job_id) if v.invariant.startswith("workflow-") else
                  checker.explain(h, v.job_id), flush=True)
        if len(violations) > 20:
            log(f"... and {len(violations) - 20} more")
        log("figures: " + json.dumps(figures))
        return violations, figures
    finally:
        producer.halt.set()
        approver.halt.set()
        for w in fleet.workers:
            if fleet.alive(w):
                if w.stopped_until is not None:
                    w.proc.send_signal(signal.SIGCONT)
                w.proc.kill()
                w.proc.wait()
        if redis is not None:
            redis.stop()
        events.stop()
        if not keep and not violations:
            drop_store(spec)
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            (workdir / "enqueued.json").write_text(json.dumps(producer.enqueued))
            (workdir / "submitted.json").write_text(json.dumps(producer.submitted))
            log(f"kept {workdir}" + (f" and schema {spec['schema']}" if backend == "postgres" else "")
                + (f" (the Redis files in {redis.dir})" if redis is not None else ""))


# ---- Recovery time -----------------------------------------------------------


# The shipped timing that bounds a dead worker's recovery: its peers take it
# for dead once its last beat is HEARTBEAT_AGE_S old, and see that at their
# next reap, every REAP_TICKS maintenance ticks, each at most IDLE_WAIT_S
# apart (an idle scheduler's longest wait). The last beat is at most a beat
# interval before the kill, which only shortens the wait.
HEARTBEAT_AGE_S, REAP_TICKS, IDLE_WAIT_S = 30.0, 100, 0.2
RECOVERY_BOUND_S = HEARTBEAT_AGE_S + REAP_TICKS * IDLE_WAIT_S


def recovery(backend, kills=5, hold_secs=600, pg_url=DEFAULT_PG_URL, seed=0, redis_port=None):
    """With the shipped settings: two thread workers, one killed while it runs
    long jobs; how long each of its jobs waits before it runs again. The kill
    comes 6 to 26 s after the rescuer started, so that it meets the rescuer's
    reap period at a different point each time. On Redis each kill gets a
    redis-server of its own, as a run does."""
    log(f"recovery time on {backend}, default settings, {kills} kills; bound {RECOVERY_BOUND_S:.0f}s "
        f"({HEARTBEAT_AGE_S:.0f}s heartbeat age + {REAP_TICKS} reap ticks of at most {IDLE_WAIT_S}s)")
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    rng = random.Random(f"recovery-{seed}")
    out = []
    for n in range(kills):
        workdir = Path(tempfile.mkdtemp(prefix=f"orvane-chaos-recovery-{backend}-"))
        (workdir / "runs" / "attempts").mkdir(parents=True)
        redis = None
        if backend == "redis":
            redis = RedisServer(workdir, redis_port or free_port())
            redis.start()
        spec = make_store(backend, workdir, f"rec_{os.getpid()}_{n}", pg_url, redis and redis.port)
        drop_store(spec)
        q = _orvane.PyQueue(**spec)
        fleet = Fleet(spec, workdir, 2, fast=False)
        for w in fleet.workers:
            w.pool, w.threads = "thread", 2
        try:
            victim, rescuer = fleet.workers
            fleet.start(victim)
            # Jobs long enough to be held when the victim dies, short once rerun.
            keys = [f"held-{i}" for i in range(2)]
            for key in keys:
                q.enqueue("hold", TaskQueue.serialize_payload((key, hold_secs)), max_retries=3, timeout=hold_secs * 2)
            while len(history.read_runs(workdir / "runs")) < 2:
                time.sleep(0.05)
            fleet.start(rescuer)
            time.sleep(rng.uniform(6.0, 26.0))  # the rescuer is up, beating and idling like a long-lived peer
            victim.proc.send_signal(signal.SIGKILL)
            victim.proc.wait()
            killed = time.time_ns() // 1_000_000
            last_beat = [w["last_heartbeat"] for w in q.list_workers() if w["worker_id"] == victim.worker_id]
            deadline = time.monotonic() + 180
            reruns = {}
            while time.monotonic() < deadline and len(reruns) < len(keys):
                for r in history.read_runs(workdir / "runs"):
                    if r["worker"] == rescuer.worker_id and r["key"] not in reruns:
                        reruns[r["key"]] = r["start"]
                time.sleep(0.1)
            waits = sorted((t - killed) / 1000 for t in reruns.values())
            beat_age = (killed - last_beat[0]) / 1000 if last_beat and last_beat[0] else None
            log(f"kill {n + 1}: reruns after {waits} s (last heartbeat {beat_age}s before the kill)"
                + ("" if len(waits) == len(keys) else f"; {len(keys) - len(waits)} not rerun within 180s"))
            out.append({"waits": waits, "beat_age": beat_age})
        finally:
            fleet.stop_all(timeout=30)
            for w in fleet.workers:
                if fleet.alive(w):
                    w.proc.kill()
            drop_store(spec)
            if redis is not None:
                redis.stop()
            shutil.rmtree(workdir, ignore_errors=True)
    waits = [w for o in out for w in o["waits"]]
    if waits:
        log(f"recovery: {len(waits)} jobs of {len(out)} kills rerun after {min(waits):.1f} to {max(waits):.1f}s "
            f"(mean {sum(waits) / len(waits):.1f}s); bound {RECOVERY_BOUND_S:.0f}s"
            + ("" if max(waits) <= RECOVERY_BOUND_S else ": ABOVE THE BOUND"))
    return out


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--backend", choices=["sqlite", "postgres", "redis"], default="sqlite")
    p.add_argument("--minutes", type=float, default=1.0)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--workers", type=int, default=3)
    p.add_argument("--default-timing", action="store_true")
    p.add_argument("--pg-url", default=DEFAULT_PG_URL, help="the PostgreSQL server and database (default %(default)s)")
    p.add_argument("--pg-restart", action="store_true",
                   help="also restart the server of --pg-url: every user of it feels that, so use a server of your own")
    p.add_argument("--pg-cluster", help="VERSION/NAME of the cluster to restart (default: the one on the port of --pg-url)")
    p.add_argument("--redis-port", type=int, help="the port of the run's own redis-server (default: a free one)")
    p.add_argument("--redis-everysec", action="store_true",
                   help="fsync the server's log once a second instead of before each reply: a server crash may "
                        "then lose the last second of writes, which the run's violations show")
    p.add_argument("--batch-size", type=int, help="the workers' scheduler_batch_size (default: unset, one-job claims "
                   "on SQLite and PostgreSQL)")
    p.add_argument("--keep", action="store_true")
    p.add_argument("--recovery", action="store_true", help="measure recovery time of a killed worker's jobs")
    a = p.parse_args(argv)
    if a.recovery:
        recovery(a.backend, pg_url=a.pg_url, seed=a.seed or 0, redis_port=a.redis_port)
        return 0
    cluster = None
    if a.pg_restart:
        if a.backend != "postgres":
            p.error("--pg-restart needs --backend postgres")
        cluster = a.pg_cluster or cluster_on_port(url_port(a.pg_url))
        if cluster is None:
            p.error(f"no local cluster listens on port {url_port(a.pg_url)}; name one with --pg-cluster VERSION/NAME")
    seed = a.seed if a.seed is not None else random.randrange(1 << 31)
    violations, _ = run(a.backend, a.minutes * 60, seed, k=a.workers, fast=not a.default_timing, pg_url=a.pg_url,
                        pg_cluster=cluster, keep=a.keep, redis_port=a.redis_port,
                        redis_fsync="everysec" if a.redis_everysec else "always", batch_size=a.batch_size)
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main())
