"""Workers riding out an outage of their store: a private PostgreSQL server
of the test's own (own_servers.own_postgres), stopped with a fast shutdown
while worker processes run jobs, then started again on the same port and
data; no job whose body finished may run again. And an idle worker on every
backend, whose outage costs next to no CPU.

The heartbeat interval and the dead-worker threshold come from the test seams
ORVANE_TEST_HEARTBEAT_INTERVAL_MS and ORVANE_TEST_HEARTBEAT_AGE_MS, so an
outage longer than the threshold takes seconds.
"""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import time
from collections import Counter

import psycopg
import pytest

import own_servers
from orvane import _orvane
from orvane.exceptions import StoreUnavailable
from orvane.task_queue import TaskQueue
from worker_helpers import SETTLED_TIMEOUT, bound, run_until, settled, wait_for

BEAT_MS = 1000
THRESHOLD_MS = 3000
POOL_CHECKOUT_S = 10  # how long a PostgreSQL pool waits for a connection

# The end of a worker script: runs the worker (`q`, `tq`, `run_kwargs`) until
# the file at `stop_path` appears.
RUN_UNTIL_STOPPED = textwrap.dedent(
    """
    def stopper():
        while not os.path.exists(stop_path):
            time.sleep(0.05)
        q.request_shutdown()

    threading.Thread(target=stopper, daemon=True).start()
    print("running", flush=True)
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], drain_timeout_secs=5, **run_kwargs)
    finally:
        q.end_run()
    """
)

WORKER = textwrap.dedent(
    """
    import os, sys, threading, time
    from orvane import _orvane, context
    from orvane.task_queue import TaskQueue

    url, schema, worker_id, queue, threads, log_path, release_path, stop_path = sys.argv[1:9]
    q = _orvane.PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=4, workers=int(threads),
                        scheduler_reap_interval=1)
    tq = TaskQueue(q).register()
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    @tq.task("hold")
    def hold(i):
        job = context.current_job()
        os.write(log, f"start {job.job_id} {worker_id}\\n".encode())
        deadline = time.monotonic() + 120
        while not os.path.exists(release_path) and time.monotonic() < deadline:
            time.sleep(0.02)
        os.write(log, f"end {job.job_id} {worker_id}\\n".encode())
        return i

    run_kwargs = dict(queues=[queue], worker_id=worker_id)
    """
) + RUN_UNTIL_STOPPED


class OutageRun:
    """A private PostgreSQL server, a schema on it and worker processes, each
    logging "start JOB WORKER" and "end JOB WORKER" around every body."""

    def __init__(self, tmp_path):
        self.server = own_servers.own_postgres()
        self.server.start()
        self.url = own_servers.postgres_url(self.server)
        self.schema = "outage"
        self.script = tmp_path / "worker.py"
        self.script.write_text(WORKER)
        self.log = tmp_path / "bodies.log"
        self.release = tmp_path / "release"
        self.stop_file = tmp_path / "stop"
        self.env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
                        ORVANE_TEST_HEARTBEAT_INTERVAL_MS=str(BEAT_MS), ORVANE_TEST_HEARTBEAT_AGE_MS=str(THRESHOLD_MS))
        self.procs = []

    def queue(self):
        return _orvane.PyQueue(backend="postgres", db_url=self.url, schema=self.schema, pool_size=2)

    def rows(self, sql):
        with psycopg.connect(self.url, autocommit=True) as db:
            db.execute(f'SET search_path TO "{self.schema}"')
            return db.execute(sql).fetchall()

    def start_worker(self, worker_id, queue, threads):
        p = subprocess.Popen([sys.executable, str(self.script), self.url, self.schema, worker_id, queue, str(threads),
                              str(self.log), str(self.release), str(self.stop_file)],
                             env=self.env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        assert p.stdout.readline().strip() == "running", p.stderr.read() if p.poll() is not None else ""

    def bodies(self, kind):
        if not self.log.exists():
            return []
        return [line.split()[1:] for line in self.log.read_text().splitlines() if line.startswith(kind + " ")]

    def outage(self, seconds):
        self.server.stop()
        time.sleep(seconds)  # the outage itself, longer than the threshold
        self.server.start()

    def fresh_heartbeats(self, worker_ids):
        try:
            now = self.rows("SELECT (EXTRACT(EPOCH FROM clock_timestamp()) * 1000)::bigint")[0][0]
            beats = dict(self.rows("SELECT worker_id, last_heartbeat FROM workers"))
        except psycopg.Error:
            return False
        return all(w in beats and now - beats[w] < BEAT_MS * 2 for w in worker_ids)

    def finish(self):
        self.stop_file.touch()
        errors = []
        for p in self.procs:
            _, err = p.communicate(timeout=SETTLED_TIMEOUT)
            if p.returncode != 0:
                errors.append(err)
        return errors

    def close(self):
        self.stop_file.touch()
        self.release.touch()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.communicate()
        self.server.close()


@pytest.fixture
def outage_run(tmp_path):
    run = OutageRun(tmp_path)
    yield run
    run.close()


def completed(q):
    try:
        return q.stats()["completed"]
    except RuntimeError:  # the queue's own connections may still be reconnecting
        return -1


def enqueue(q, queue, n):
    return [q.enqueue("hold", TaskQueue.serialize_payload((i,)), queue=queue).id for i in range(n)]


# Regression: after a 45 s outage workers took live peers for dead (nobody
# could write a heartbeat meanwhile) and re-ran jobs whose bodies had finished.
def test_an_outage_longer_than_the_threshold_makes_no_live_peer_look_dead(outage_run):
    q = outage_run.queue()
    ids = enqueue(q, "a", 2) + enqueue(q, "b", 2)
    outage_run.start_worker("w-a", "a", 2)
    outage_run.start_worker("w-b", "b", 2)
    assert wait_for(lambda: len(outage_run.bodies("start")) == 4)

    outage_run.outage(THRESHOLD_MS / 1000 + 2)
    assert wait_for(lambda: outage_run.fresh_heartbeats(["w-a", "w-b"]))
    # Time for a scheduler that judged by stale heartbeats to recover its
    # peer's jobs: many maintenance ticks past the threshold.
    time.sleep(THRESHOLD_MS / 1000 * 2)
    outage_run.release.touch()
    assert wait_for(lambda: completed(q) == 4)
    assert outage_run.finish() == []

    starts = Counter(job_id for job_id, _ in outage_run.bodies("start"))
    assert sorted(starts) == sorted(ids)
    assert [j for j, n in starts.items() if n > 1] == []
    assert outage_run.rows("SELECT job_id, error FROM job_errors") == []


# Regression: a result that could not be written while the store was down was
# logged and thrown away; its job stayed Running until its time-out (300 s by
# default) and then ran again.
def test_results_that_arrive_while_the_store_is_down_are_written_once_it_is_back(outage_run):
    q = outage_run.queue()
    ids = enqueue(q, "a", 4)
    outage_run.start_worker("w-a", "a", 4)
    assert wait_for(lambda: len(outage_run.bodies("start")) == 4)

    outage_run.server.stop()
    outage_run.release.touch()
    assert wait_for(lambda: len(outage_run.bodies("end")) == 4)
    # Down for longer than two waits of the pool for a connection (10 s
    # each): the batch's settle and then the first job's own settle fail
    # rather than wait for the server.
    time.sleep(2 * POOL_CHECKOUT_S + 3)
    outage_run.server.start()
    assert wait_for(lambda: completed(q) == 4)
    assert outage_run.finish() == []

    starts = Counter(job_id for job_id, _ in outage_run.bodies("start"))
    assert sorted(starts) == sorted(ids)
    assert [j for j, n in starts.items() if n > 1] == []
    # Settled once each: one metric per job, no error rows.
    assert outage_run.rows("SELECT COUNT(*), COUNT(DISTINCT job_id) FROM task_metrics WHERE succeeded") == [(4, 4)]
    assert outage_run.rows("SELECT COUNT(*) FROM job_errors") == [(0,)]


# An idle worker of default settings riding out an outage of its store, on
# every backend. SQLite has no server to stop: its outage is the database
# file whose write lock another connection holds, so that no write of the
# worker gets through until that connection lets go.
IDLE_WORKER = textwrap.dedent(
    """
    import sys
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    kwargs = __import__("json").loads(sys.argv[1])
    ran_path = sys.argv[2]
    q = _orvane.PyQueue(**kwargs)
    tq = TaskQueue(q).register()

    @tq.task("mark")
    def mark(text):
        with open(ran_path, "a") as f:
            f.write(text + "\\n")

    print("running", flush=True)
    q.begin_run()
    q.run_worker(tq.registry, [])
    """
)

OUTAGE_S = 15
# What an idle worker may spend over the outage: far above a loop that
# waits between its tries, far below one that retries at once (a core's
# worth of seconds).
OUTAGE_CPU_S = 1.5


class OwnStore:
    """A store of the test's own that it can take away and give back."""

    def __init__(self, backend, tmp_path):
        self.backend = backend
        self.server = None
        self.holder = None
        if backend == "postgres":
            self.server = own_servers.own_postgres()
            self.server.start()
            self.kwargs = dict(backend="postgres", db_url=own_servers.postgres_url(self.server), schema="idle")
        elif backend == "redis":
            self.server = own_servers.own_redis()
            self.server.start()
            self.kwargs = dict(backend="redis", db_url=f"redis://127.0.0.1:{self.server.port}/0")
        else:
            self.path = str(tmp_path / "idle.db")
            self.kwargs = dict(db_path=self.path)

    def take_away(self):
        if self.server is not None:
            self.server.stop()
            return
        # The write lock, held until this connection lets go: every write
        # of the worker (its claims, its heartbeat) waits and fails busy.
        self.holder = sqlite3.connect(self.path, isolation_level=None, timeout=bound(5))
        self.holder.execute("BEGIN IMMEDIATE")

    def give_back(self):
        if self.server is not None:
            self.server.start()
            return
        self.holder.close()
        self.holder = None

    def close(self):
        if self.holder is not None:
            self.holder.close()
        if self.server is not None:
            self.server.close()


def cpu_seconds(pid):
    """User and system time of every thread of the process so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# Regression: with its PostgreSQL server stopped for 33 s, an idle worker of
# default settings used 28.5-29.3 s of CPU: the callers waiting for a pooled
# connection woke each other to connect again at once, without a pause.
@pytest.mark.parametrize("backend", ["sqlite", "postgres", "redis"])
def test_an_idle_worker_rides_out_an_outage_of_its_store_at_next_to_no_cpu(backend, tmp_path):
    store = OwnStore(backend, tmp_path)
    script = tmp_path / "idle_worker.py"
    script.write_text(IDLE_WORKER)
    ran = tmp_path / "ran"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = None
    try:
        q = _orvane.PyQueue(**store.kwargs)  # migrated before the worker starts
        q.enqueue("mark", TaskQueue.serialize_payload(("before",)))
        proc = subprocess.Popen([sys.executable, str(script), json.dumps(store.kwargs), str(ran)], env=env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert proc.stdout.readline().strip() == "running", proc.stderr.read() if proc.poll() is not None else ""
        assert wait_for(lambda: ran.exists() and ran.read_text() == "before\n")
        del q

        before = cpu_seconds(proc.pid)
        store.take_away()
        time.sleep(OUTAGE_S)  # the outage itself
        spent = cpu_seconds(proc.pid) - before
        store.give_back()
        assert spent < OUTAGE_CPU_S, f"{spent:.2f} s of CPU over a {OUTAGE_S} s outage"

        # Work resumes once the store is back.
        q = _orvane.PyQueue(**store.kwargs)
        q.enqueue("mark", TaskQueue.serialize_payload(("after",)))
        assert wait_for(lambda: ran.read_text() == "before\nafter\n", timeout=bound(POOL_CHECKOUT_S))
        assert proc.poll() is None
    finally:
        if proc is not None:
            proc.kill()
            proc.communicate()
        store.close()


def _sqlite_pattern_too_complex(tmp_path):
    q = _orvane.PyQueue(db_path=str(tmp_path / "q.db"))
    q.enqueue("t", b"", metadata="{}")  # a row for the pattern to be tried on
    q.list_jobs_filtered(metadata_like="%" * 100_000)


def _sqlite_not_a_database(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_bytes(b"these are not the pages of a database" * 100)
    _orvane.PyQueue(db_path=str(path))


def _sqlite_missing_directory(tmp_path):
    _orvane.PyQueue(db_path=str(tmp_path / "gone" / "q.db"))


def _sqlite_write_lock_held(tmp_path):
    q = _orvane.PyQueue(db_path=str(tmp_path / "q.db"))
    holder = sqlite3.connect(str(tmp_path / "q.db"), isolation_level=None)
    try:
        holder.execute("BEGIN IMMEDIATE")
        q.enqueue("t", b"")  # waits out the busy timeout, then fails
    finally:
        holder.close()


def _postgres_refused_port(tmp_path):
    _orvane.PyQueue(backend="postgres", db_url=f"postgresql://postgres@127.0.0.1:{own_servers.free_port()}/postgres")


def _postgres_no_such_database(tmp_path):
    _orvane.PyQueue(backend="postgres", db_url="postgresql://postgres@127.0.0.1:5432/orvane_no_such_database")


def _postgres_malformed_url(tmp_path):
    _orvane.PyQueue(backend="postgres", db_url="postgresql://127.0.0.1:5432/test?no_such_option=1")


def _redis_refused_port(tmp_path):
    _orvane.PyQueue(backend="redis", db_url=f"redis://127.0.0.1:{own_servers.free_port()}/0")


def _redis_malformed_url(tmp_path):
    _orvane.PyQueue(backend="redis", db_url="redis://127.0.0.1:notaport/0")


def _redis_wrong_password(tmp_path):
    _orvane.PyQueue(backend="redis", db_url="redis://:not-the-password@127.0.0.1:6379/0")


# Regression: the rule differed by backend. SQLite raised StoreUnavailable for "LIKE or GLOB pattern too complex"
# (a refused input, which a caller would retry for ever), and Redis a plain RuntimeError for a refused port, where
# PostgreSQL raised StoreUnavailable. One rule now: a store that did not answer (a refused or cut connection, a
# time-out, a file that cannot be opened, a lock another connection holds) is StoreUnavailable; a refusal of the
# call or its input (a malformed URL, a wrong password, a missing database, a statement the engine refuses) is not.
@pytest.mark.parametrize(
    "case, unavailable",
    [
        (_sqlite_pattern_too_complex, False),
        (_sqlite_not_a_database, False),
        (_sqlite_missing_directory, True),
        (_sqlite_write_lock_held, True),
        (_postgres_refused_port, True),
        (_postgres_no_such_database, False),
        (_postgres_malformed_url, False),
        (_redis_refused_port, True),
        (_redis_malformed_url, False),
        (_redis_wrong_password, False),
    ],
    ids=lambda v: v.__name__.lstrip("_") if callable(v) else ("unavailable" if v else "refused"),
)
def test_store_unavailable_means_the_store_did_not_answer_on_every_backend(case, unavailable, tmp_path):
    with pytest.raises(RuntimeError) as info:
        case(tmp_path)
    assert isinstance(info.value, StoreUnavailable) == unavailable, f"{type(info.value).__name__}: {info.value}"


# One worker, no process killed: its bodies end inside their time-out just as
# the store goes away, and the store stays away past their deadlines.
KEPT_WORKER = textwrap.dedent(
    """
    import json, logging, os, sys, threading, time
    from orvane import _orvane, context
    from orvane.task_queue import TaskQueue

    kwargs, log_path, release_path, stop_path = json.loads(sys.argv[1]), *sys.argv[2:5]
    logging.basicConfig(level=logging.INFO)
    q = _orvane.PyQueue(**kwargs, workers=4, scheduler_reap_interval=1)
    tq = TaskQueue(q).register()
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    @tq.task("hold")
    def hold(i):
        job = context.current_job()
        started = time.time()
        os.write(log, f"start {job.job_id} {started}\\n".encode())
        while not os.path.exists(release_path):
            time.sleep(0.02)
        os.write(log, f"end {job.job_id} {time.time() - started}\\n".encode())
        return i

    run_kwargs = {}
    """
) + RUN_UNTIL_STOPPED

KEPT_TIMEOUT_S = 5


# Regression: a result kept while the store was down waited out its back-off
# after the store came back; meanwhile a time-out scan (the worker's own, or
# an idle peer's) found the attempt Running past its deadline, failed it for a
# retry and dispatched it again, and the kept result was dropped as stale or
# superseded: 9 of 600 bodies that had ended inside their time-out ran twice
# in one live process.
@pytest.mark.not_on("sqlite", reason="a SQLite store is a file beside the worker, with no server to go away")
@pytest.mark.parametrize("peer", [False, True], ids=["alone", "beside_an_idle_peer"])
def test_a_result_kept_through_an_outage_past_its_time_out_is_written_and_its_body_never_runs_again(
        store, peer, tmp_path):
    own = OwnStore(store.backend, tmp_path)
    script = tmp_path / "kept_worker.py"
    script.write_text(KEPT_WORKER)
    log, release, stop_file = (tmp_path / n for n in ("bodies.log", "release", "stop"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    procs = []

    def start_worker(name):
        with open(tmp_path / f"{name}.log", "w") as err:
            p = subprocess.Popen([sys.executable, str(script), json.dumps(own.kwargs), str(log), str(release),
                                  str(stop_file)], env=env, text=True, stdout=subprocess.PIPE, stderr=err)
        procs.append((name, p))
        assert p.stdout.readline().strip() == "running", (tmp_path / f"{name}.log").read_text()

    def logs():
        return "\n".join((tmp_path / f"{name}.log").read_text() for name, _ in procs)

    def bodies(kind):
        lines = log.read_text().splitlines() if log.exists() else []
        return [line.split()[1:] for line in lines if line.startswith(kind + " ")]

    try:
        q = _orvane.PyQueue(**own.kwargs)  # migrated before the worker starts
        ids = [q.enqueue("hold", TaskQueue.serialize_payload((i,)), timeout=KEPT_TIMEOUT_S, max_retries=3).id
               for i in range(4)]
        start_worker("worker")
        assert wait_for(lambda: len(bodies("start")) == 4)
        if peer:
            start_worker("peer")  # nothing left to claim: it only scans
            assert wait_for(lambda: len(q.list_workers()) == 2)

        own.take_away()
        release.touch()
        assert wait_for(lambda: len(bodies("end")) == 4)
        # Inside their time-out: each attempt's outcome is its own result.
        assert max(float(took) for _, took in bodies("end")) < KEPT_TIMEOUT_S
        assert wait_for(lambda: "kept to write again" in logs(), timeout=bound(3 * POOL_CHECKOUT_S))
        # Down until every attempt is past its deadline, so that a time-out
        # scan finds them all overdue the moment it can read.
        last_start = max(float(at) for _, at in bodies("start"))
        time.sleep(max(0.0, last_start + KEPT_TIMEOUT_S + 1 - time.time()))
        own.give_back()

        q = _orvane.PyQueue(**own.kwargs)
        assert wait_for(lambda: completed(q) == 4, timeout=bound(2 * POOL_CHECKOUT_S))
        stop_file.touch()
        for _, p in procs:
            p.communicate(timeout=SETTLED_TIMEOUT)
            assert p.returncode == 0, logs()

        starts = Counter(job_id for job_id, _ in bodies("start"))
        assert sorted(starts) == sorted(ids)
        assert [j for j, n in starts.items() if n > 1] == [], logs()
        # Settled by the attempt that ran: no retry charged to any job.
        assert [q.get_job(i).retry_count for i in ids] == [0] * 4
        text = logs()
        assert "dispatched again since" not in text and "superseded" not in text, text
    finally:
        release.touch()
        stop_file.touch()
        for _, p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()
        own.close()


# A worker stopped while its store is down, with every slot held by a job
# that outlasts the drain and more jobs claimed ahead of them.
STOPPING_WORKER = textwrap.dedent(
    """
    import json, os, sys, threading, time
    from orvane import _orvane, context
    from orvane.task_queue import TaskQueue

    kwargs, log_path, release_path, drain = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
    q = _orvane.PyQueue(**kwargs, workers=2)
    tq = TaskQueue(q).register()
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    @tq.task("hold")
    def hold(i):
        os.write(log, f"start {context.current_job().job_id}\\n".encode())
        while not os.path.exists(release_path):
            time.sleep(0.02)

    @tq.task("ahead")
    def ahead(i):
        os.write(log, f"start {context.current_job().job_id}\\n".encode())

    def stopper():
        sys.stdin.readline()
        q.request_shutdown()

    threading.Thread(target=stopper, daemon=True).start()
    print("running", flush=True)
    q.begin_run()
    q.run_worker(tq.registry, [], drain_timeout_secs=drain, worker_id="stopping")
    print("stopped", flush=True)
    """
)

STOP_OUTAGE_S = 3
# Past the outage, the server's restart and a heartbeat answered after it.
STOP_DRAIN_S = STOP_OUTAGE_S + 8
STOP_BEAT_MS = 200


# Regression: a worker asked to stop while its store was down took any failed
# store call since the stop as the store being away, although the store had
# answered again within the drain: it left its jobs to the store's recovery,
# which failed each as a crashed worker's, so the jobs claimed ahead and never
# started, and the attempts the stop abandoned, ended dead with no retry
# left.
@pytest.mark.not_on("sqlite", reason="a SQLite store is a file beside the worker, with no server to go away")
def test_a_stop_through_an_outage_that_ends_within_the_drain_gives_its_jobs_back_with_no_retry_spent(
        store, tmp_path):
    own = OwnStore(store.backend, tmp_path)
    script = tmp_path / "stopping_worker.py"
    script.write_text(STOPPING_WORKER)
    log, release, err_path = tmp_path / "bodies.log", tmp_path / "release", tmp_path / "worker.log"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               ORVANE_TEST_HEARTBEAT_INTERVAL_MS=str(STOP_BEAT_MS))
    proc = None

    def started():
        return log.read_text().split()[1::2] if log.exists() else []

    try:
        q = _orvane.PyQueue(**own.kwargs)  # migrated before the worker starts
        held = [q.enqueue("hold", TaskQueue.serialize_payload((i,)), max_retries=0).id for i in range(2)]
        with err_path.open("w") as err:
            proc = subprocess.Popen([sys.executable, str(script), json.dumps(own.kwargs), str(log), str(release),
                                     str(STOP_DRAIN_S)], env=env, text=True, stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, stderr=err)
        assert proc.stdout.readline().strip() == "running", err_path.read_text()
        assert wait_for(lambda: sorted(started()) == sorted(held))
        ahead = [q.enqueue("ahead", TaskQueue.serialize_payload((i,)), max_retries=0).id for i in range(4)]
        assert wait_for(lambda: all(q.get_job(i).status == "running" for i in ahead)), "not all claimed ahead"
        del q

        own.take_away()
        proc.stdin.write("stop\n")
        proc.stdin.flush()
        time.sleep(STOP_OUTAGE_S)  # the outage itself
        own.give_back()
        out, _ = proc.communicate(timeout=bound(STOP_DRAIN_S, 2 * POOL_CHECKOUT_S))
        text = err_path.read_text()
        assert proc.returncode == 0 and out.strip() == "stopped", text

        # Given back by the stop itself, as on a store that never failed.
        q = _orvane.PyQueue(**own.kwargs)
        assert sorted(started()) == sorted(held), "a job claimed ahead started"
        jobs = {i: q.get_job(i) for i in held + ahead}
        assert {i: (j.status, j.retry_count) for i, j in jobs.items()} == {i: ("pending", 0) for i in jobs}, text
        assert "left to the store's recovery" not in text, text
        assert q.list_workers() == []

        release.touch()
        tq = TaskQueue(q).register()
        tq.task("hold")(lambda i: None)
        tq.task("ahead")(lambda i: None)
        assert run_until(q, tq.registry, settled)
        assert {i: (q.get_job(i).status, q.get_job(i).retry_count) for i in jobs} == {i: ("complete", 0) for i in jobs}
    finally:
        release.touch()
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()
        own.close()
