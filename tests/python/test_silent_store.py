"""A store connection gone silent: its requests reach the server and no reply,
nor a reset, ever comes back (a dropped NAT or firewall entry, a partition
that drops packets), through a relay of the test's own (silent_relay.py)
while new connections are served normally. A call waiting on such a
connection gives up within the backend's reply bound with StoreUnavailable
and drops the connection; a worker whose connections went silent finds new
ones, runs every job and stops when asked.

The queue runs in a process of its own: it holds the interpreter lock while
it waits, so a call that never returned would freeze the test with it.
"""

import gc
import json
import re
import subprocess
import threading
import time

import psycopg
import pytest

from orvane import _orvane
from orvane.task_queue import TaskQueue
from own_servers import own_postgres, postgres_url
from silent_relay import SilentRelay
from worker_helpers import (START, bound, child_program, finish, recovery_bound, run_until, settled, start_python,
                            wait_for)

# The reply bound of each backend's defaults: Redis's command time-out (the
# URL's `timeout`, 5 s by default), PostgreSQL's wait for each reply.
REPLY_BOUND_S = {"redis": 5.0, "postgres": 10.0}
# PostgreSQL names the wait it gave up: 10000 ms for a statement's reply, what
# was left of the check-out's 10 s for the check of an idle connection.
TIMED_OUT = {"redis": "command timed out after 5000 ms", "postgres": "no reply from the server within "}

CALL = child_program(
    """
    import json, sys, time
    from orvane import _orvane
    from orvane.exceptions import StoreUnavailable

    q = _orvane.PyQueue(**json.loads(sys.argv[1]))
    job = q.enqueue("silent.call", b"[]")
    print("ready", flush=True)
    sys.stdin.readline()  # the relay has turned the connection silent
    start = time.monotonic()
    try:
        q.get_job(job.id)
        raised = None
    except StoreUnavailable as e:
        raised = str(e)
    took = time.monotonic() - start
    # The only connection the pool may hold was dropped: the next call opens
    # a fresh one, which the relay serves.
    again = q.get_job(job.id).id == job.id
    print(json.dumps({"took": took, "raised": raised, "again": again}), flush=True)
    """
)


@pytest.mark.not_on("sqlite", reason="in-process: there is no connection to go silent")
def test_a_call_on_a_silent_connection_is_unavailable_within_the_reply_bound(store):
    relay = SilentRelay(store.kwargs["db_url"])
    try:
        kwargs = dict(store.kwargs, db_url=relay.url(), pool_size=1)
        proc = start_python(["-c", CALL, json.dumps(kwargs)], stdin=subprocess.PIPE)
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read() if proc.poll() is not None else ""
        assert relay.silence_open() >= 1
        proc.stdin.write("go\n")
        proc.stdin.flush()
        try:
            out, err = finish(proc, bound(REPLY_BOUND_S[store.backend]))
        except subprocess.TimeoutExpired:
            pytest.fail(f"get_job on a silent connection had not returned after "
                        f"{bound(REPLY_BOUND_S[store.backend]):.0f} s")
        assert proc.returncode == 0, err
        result = json.loads(out.strip().splitlines()[-1])
    finally:
        relay.close()
    assert result["raised"] is not None, "get_job on a silent connection answered"
    assert TIMED_OUT[store.backend] in result["raised"]
    # Not before the bound (the connection was not taken for gone early), and
    # not much after it on a loaded machine.
    assert REPLY_BOUND_S[store.backend] - 0.1 <= result["took"] <= bound(REPLY_BOUND_S[store.backend])
    assert result["again"], "the silent connection was used again"


ENQUEUE = child_program(
    """
    import json, sys, time
    from orvane import _orvane
    from orvane.exceptions import StoreUnavailable

    kwargs, call = json.loads(sys.argv[1]), sys.argv[2]
    q = _orvane.PyQueue(**kwargs)
    if call != "quota-read":
        q.enqueue("warm", b"[]")  # the quota read and the statements prepared: the call's own write goes first
    print("ready", flush=True)
    sys.stdin.readline()  # the relay silences the connection as the marked request goes out
    start = time.monotonic()
    try:
        if call == "debounced":
            q.enqueue("given-up", b"[]", debounce_key="debounced-key", debounce_window_ms=60000,
                      debounce_max_wait_ms=60000)
        else:
            q.enqueue("given-up", b"[]")
        raised = None
    except StoreUnavailable as e:
        raised = str(e)
    print(json.dumps({"took": time.monotonic() - start, "raised": raised}), flush=True)
    """
)

UNSENT = "no answer before the enqueue's write was sent; no job was stored, and the enqueue is safe to repeat"
UNCOMMITTED = "the enqueue's write was not committed; no job was stored, and the enqueue is safe to repeat"
UNANSWERED = ("no answer to the enqueue of job {}, which may have been stored; look it up by its id before enqueueing "
              "it again (an enqueue with a unique_key is safe to repeat)")
UNASKED = ", and none on a fresh connection to ask whether the statement still runs"


# The call, the bytes of its request the relay silences its connection at (the
# namespace quota's key, the debounce key's look-up, the job's own write with
# its COMMIT), whether the server can be asked about the session (new
# connections silent too), and the ending on each backend.
@pytest.mark.not_on("sqlite", reason="in-process: there is no connection to go silent")
@pytest.mark.parametrize("call, marker, asked, ending", [
    pytest.param("quota-read", "quota:default", True, {"postgres": UNSENT, "redis": UNSENT}, id="quota-read"),
    pytest.param("quota-read", "quota:default", False, {"postgres": UNSENT}, id="quota-read-server-not-asked"),
    pytest.param("debounced", "debounced-key", True, {"postgres": UNCOMMITTED, "redis": UNSENT}, id="debounced"),
    pytest.param("plain", "given-up", False, {"postgres": UNANSWERED}, id="commit-sent-server-not-asked"),
])
def test_an_enqueue_given_up_on_a_silent_connection_says_what_became_of_its_job(store, call, marker, asked, ending):
    """Regression: an enqueue given up on a silent connection before its write (its namespace quota read again) or
    inside its transaction (a debounced one) raised the bare "no reply from the server" or time-out text, saying
    nothing of whether its job was stored."""
    if store.backend not in ending:
        pytest.skip("Redis asks no server about a silent connection: its wait ends at the command time-out")
    relay = SilentRelay(store.kwargs["db_url"])
    try:
        kwargs = dict(store.kwargs, db_url=relay.url(), pool_size=1)
        proc = start_python(["-c", ENQUEUE, json.dumps(kwargs), call], stdin=subprocess.PIPE)
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read() if proc.poll() is not None else ""
        relay.silence_at(marker)
        relay.silence_new(not asked)
        proc.stdin.write("go\n")
        proc.stdin.flush()
        promised = REPLY_BOUND_S[store.backend] + (0 if asked else 3)
        try:
            out, err = finish(proc, bound(promised))
        except subprocess.TimeoutExpired:
            pytest.fail(f"the enqueue on a silent connection had not returned after {bound(promised):.0f} s")
        assert proc.returncode == 0, err
        result = json.loads(out.strip().splitlines()[-1])
    finally:
        relay.close()
    raised = result["raised"]
    assert raised is not None, "the enqueue on a silent connection answered"
    if store.backend == "postgres":
        given_up = f"storage error: no reply from the server within 10000 ms{'' if asked else UNASKED}"
    else:
        given_up = f"redis error: 127.0.0.1:{relay.port}: command timed out after 5000 ms"
    direct = store.queue()
    if ending[store.backend] is UNANSWERED:
        # The relay carried the request on: the server committed the job the error names.
        ids = re.findall(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", raised)
        assert len(ids) == 1, raised
        assert raised == f"{given_up}: {UNANSWERED.format(ids[0])}"
        assert wait_for(lambda: direct.get_job(ids[0]) is not None, bound(1)), "the job the error names is not stored"
    else:
        assert raised == f"{given_up}: {ending[store.backend]}"
        # A session the server was asked about was ended, its transaction with it; one it could not be asked about
        # had written nothing yet.
        assert [j.id for j in direct.list_jobs(task_name="given-up")] == []
    assert result["took"] <= bound(promised)


JOBS = 200
STALL_S = 2.0
# Long enough that no job's time-out passes while its result waits out the
# stall: what a late result meets is not this test's matter.
JOB_TIMEOUT_S = 60
DRAIN_TIMEOUT_S = 5

WORKER = child_program(
    """
    import json, sys, threading, time
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**json.loads(sys.argv[1]), workers=4)
    tq = TaskQueue(q).register()

    @tq.task("silent.work")
    def work(i):
        time.sleep(0.005)

    asked = []

    def stopper():
        sys.stdin.readline()
        asked.append(time.monotonic())
        q.request_shutdown()

    threading.Thread(target=stopper, daemon=True).start()
    print("running", flush=True)
    q.begin_run()
    q.run_worker(tq.registry, [], drain_timeout_secs=int(sys.argv[2]))
    print(json.dumps({"stop_took": time.monotonic() - asked[0]}), flush=True)
    """
)


def start_worker(kwargs, relay, tmp_path, drain_timeout_s):
    """The worker's process on the queue of `kwargs` through the relay,
    running; its error lines go to a file (a full pipe would stop the worker
    through a stall)."""
    log = tmp_path / "worker.log"
    proc = start_python(["-c", WORKER, json.dumps(dict(kwargs, db_url=relay.url())), drain_timeout_s],
                        stdin=subprocess.PIPE, stderr=log.open("w"))
    assert proc.stdout.readline().strip() == "running", log.read_text()
    return proc, log


@pytest.mark.not_on("sqlite", reason="in-process: there is no connection to go silent")
def test_a_worker_whose_connections_went_silent_runs_every_job_and_stops(store, tmp_path):
    direct = store.queue()
    ids = [direct.enqueue("silent.work", TaskQueue.serialize_payload((i,)), max_retries=0,
                          timeout=JOB_TIMEOUT_S).id for i in range(JOBS)]
    relay = SilentRelay(store.kwargs["db_url"])
    proc = None
    try:
        proc, log = start_worker(store.kwargs, relay, tmp_path, DRAIN_TIMEOUT_S)
        assert wait_for(lambda: direct.stats()["completed"] >= 20, bound(1)), "the worker never ran a job"
        # A partition: every connection goes silent, and so does every new
        # one for a while; then new ones are served again, the old stay
        # silent for good.
        assert relay.silence_open() >= 1
        relay.silence_new(True)
        time.sleep(STALL_S)  # the stall itself
        relay.silence_new(False)
        assert wait_for(lambda: settled(direct), bound(REPLY_BOUND_S[store.backend], STALL_S)), (
            f"jobs still pending or running after the stall ended: {direct.stats()}")
        proc.stdin.write("stop\n")
        proc.stdin.flush()
        try:
            finish(proc, bound(REPLY_BOUND_S[store.backend], DRAIN_TIMEOUT_S))
        except subprocess.TimeoutExpired:
            pytest.fail("the worker did not stop after request_shutdown")
        assert proc.returncode == 0, log.read_text()[-3000:]
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()
        relay.close()
    records = [direct.get_job(i) for i in ids]
    not_complete = [(j.id, j.status, j.error) for j in records if j.status != "complete"]
    assert not not_complete, f"{len(not_complete)} job(s) not complete: {not_complete[:5]}"



# The longest one store call of a stopping worker waits on a store that went
# silent: on Redis a fresh connection's SELECT, then the command, each up to
# the URL's `timeout`; on PostgreSQL a check-out (its connection attempt or
# its ping of an idle connection, within 10 s), then the reply, with the
# question about the statement when it has not come.
POOL_CHECKOUT_S = 10.0
PROBE_S = 3.0  # the question's own budget, its connect included
STOP_CALL_S = {"redis": 2 * REPLY_BOUND_S["redis"], "postgres": POOL_CHECKOUT_S + REPLY_BOUND_S["postgres"] + PROBE_S}
STOP_DRAIN_S = 3
JOIN_GRACE_S = 1.0  # the run's grace for its threads after the drain deadline
# Enough that the partition comes while the worker still has jobs to run.
STOP_JOBS = 1000


def stopped_within_bound(proc, log, backend, where):
    """Waits for the worker asked to stop to end within the promised bound;
    its log. The bound: the drain, a settle turn already waiting on the store
    when the stop came and one begun just before the drain deadline, and the
    grace for the run's threads (the store's waits are wall-clock time-outs
    a loaded machine does not stretch; START covers the rest and the
    process's exit)."""
    promised = STOP_DRAIN_S + 2 * STOP_CALL_S[backend] + JOIN_GRACE_S
    try:
        out, _ = finish(proc, promised + START)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the worker had not stopped {promised + START:.0f} s after request_shutdown {where}: "
                    f"{log.read_text()[-3000:]}")
    assert proc.returncode == 0, log.read_text()[-3000:]
    took = json.loads(out.strip().splitlines()[-1])["stop_took"]
    print(f"stopped {took:.1f} s after request_shutdown {where}")
    assert took <= promised + START, f"run_worker returned {took:.1f} s after request_shutdown"
    return log.read_text()


@pytest.mark.not_on("sqlite", reason="in-process: there is no connection to go silent")
def test_a_worker_asked_to_stop_during_a_partition_stops_within_its_bound_and_loses_no_job(store, tmp_path):
    direct = store.queue()
    ids = [direct.enqueue("silent.work", TaskQueue.serialize_payload((i,)), timeout=JOB_TIMEOUT_S).id
           for i in range(STOP_JOBS)]
    relay = SilentRelay(store.kwargs["db_url"])
    proc = None
    try:
        proc, log = start_worker(store.kwargs, relay, tmp_path, STOP_DRAIN_S)
        assert wait_for(lambda: direct.stats()["completed"] >= 20, bound(1)), "the worker never ran a job"
        # A partition that lasts past the stop: every connection, old and
        # new, is silent while the worker stops.
        relay.silence_open()
        relay.silence_new(True)
        proc.stdin.write("stop\n")
        proc.stdin.flush()
        left = stopped_within_bound(proc, log, store.backend, "during a partition")
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()
        relay.close()
    assert "the store did not answer as worker" in left, left[-3000:]

    # The partition is over: a worker on the store takes the stopped one's
    # claims once its heartbeat is old enough, and every job completes.
    q = store.queue(scheduler_reap_interval=1)
    tq = TaskQueue(q).register()

    @tq.task("silent.work")
    def work(i):
        pass

    assert run_until(q, tq.registry, settled, timeout=recovery_bound(reap_interval=1)), (
        f"jobs left pending or running after the partition: {q.stats()}")
    records = [direct.get_job(i) for i in ids]
    not_complete = [(j.id, j.status, j.error) for j in records if j.status != "complete"]
    assert not not_complete, f"{len(not_complete)} job(s) not complete: {not_complete[:5]}"


# Small, so that filling the server's connection slots takes a moment.
FULL_MAX_CONNECTIONS = 20


class Fill:
    """Connections to the server at `url`, opened until it turns one away
    ("too many clients"), and from then on again whenever a slot frees, on a
    thread of its own, so that the server stays full until `release()`."""

    def __init__(self, url):
        self._url = url
        self._held = []
        self._stop = threading.Event()
        self.full = threading.Event()
        self._thread = threading.Thread(target=self._fill, daemon=True)
        self._thread.start()
        assert self.full.wait(bound(1)), "the server never filled"

    def _fill(self):
        while not self._stop.is_set():
            try:
                self._held.append(psycopg.connect(self._url, autocommit=True, connect_timeout=5))
            except psycopg.OperationalError as e:
                assert "too many clients" in str(e), e
                self.full.set()
                self._stop.wait(0.01)

    def release(self):
        self._stop.set()
        self._thread.join(bound(1))
        for c in self._held:
            c.close()
        self._held = []


# Only PostgreSQL asks the server about a statement whose reply has not come
# and waits on while it says so; a Redis call ends at the URL's `timeout`
# whatever the server does, and SQLite has no server.
def test_a_worker_asked_to_stop_while_its_connections_are_silent_and_its_server_full_stops_within_its_bound(
        tmp_path, monkeypatch):
    """Regression: on a full server ("too many clients" to every new connection) the worker took the refusal of its
    question about a silent connection's statement for a busy server and waited on, a bound at a time, so
    request_shutdown() did not end it until a connection slot freed."""
    server = own_postgres(max_connections=FULL_MAX_CONNECTIONS)
    relay = proc = full = None
    try:
        server.start()
        kwargs = {"backend": "postgres", "db_url": postgres_url(server), "schema": "full", "pool_size": 5}
        direct = _orvane.PyQueue(**kwargs)
        ids = [direct.enqueue("silent.work", TaskQueue.serialize_payload((i,)), timeout=JOB_TIMEOUT_S).id
               for i in range(STOP_JOBS)]
        relay = SilentRelay(kwargs["db_url"])
        proc, log = start_worker(kwargs, relay, tmp_path, STOP_DRAIN_S)
        assert wait_for(lambda: direct.stats()["completed"] >= 20, bound(1)), "the worker never ran a job"
        # The test's own sessions end first (a pool's idle ones would free
        # their slots at its sweep).
        del direct
        gc.collect()
        # The server full, then every connection the worker holds silent;
        # the new ones it opens reach the full server and are turned away.
        # One it gives up frees no slot: its goodbye does not reach the
        # server either.
        relay.keep_sessions(True)
        full = Fill(kwargs["db_url"])
        relay.silence_open()
        proc.stdin.write("stop\n")
        proc.stdin.flush()
        left = stopped_within_bound(proc, log, "postgres", "on a full server")
        assert "the store did not answer as worker" in left, left[-3000:]

        # Slots free again: a worker that takes the stopped one for dead
        # soon after its last beat runs what it left, and every job completes.
        relay.close()
        relay = None
        full.release()
        monkeypatch.setenv("ORVANE_TEST_HEARTBEAT_AGE_MS", "2000")
        q = _orvane.PyQueue(**kwargs, scheduler_reap_interval=1)
        tq = TaskQueue(q).register()
        tq.task("silent.work")(lambda i: None)
        assert run_until(q, tq.registry, settled, timeout=recovery_bound(heartbeat_age_s=2, reap_interval=1)), (
            f"jobs left pending or running after the server had room again: {q.stats()}")
        records = [q.get_job(i) for i in ids]
        not_complete = [(j.id, j.status, j.error) for j in records if j.status != "complete"]
        assert not not_complete, f"{len(not_complete)} job(s) not complete: {not_complete[:5]}"
    finally:
        if full is not None:
            full.release()
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()
        if relay is not None:
            relay.close()
        server.close()


# The worker's workflow reconcile makes its first pass this long after the
# run starts (Settings.reconcile_interval_s); on a fresh queue that pass is
# the queue's first workflow call, which builds its workflow store and, with
# auto_migrate, brings the workflow schema up to date: the stall begins as
# that migration reads its ledger. (Not at the ledger's creation: the
# migrators of the whole database take turns for that, and a silent turn
# would hold up every other test's.)
RECONCILE_FIRST_S = 5.0
CORE_LEDGER_READ = 'FROM "schema_migrations"'
CORE_LEDGER_ROW = 'INSERT INTO "schema_migrations"'  # a migration's first statement, in its transaction
WORKFLOW_LEDGER_READ = 'FROM "workflow_schema_migrations"'
STALL_JOBS = 600
STALL_JOB_S = 0.05  # 4 threads take longer than RECONCILE_FIRST_S for them all
# Outlasts the reply bound, so that connections opened to replace the first
# silent ones go silent too.
RECONCILE_STALL_S = 12.0

STALL_WORKER = child_program(
    """
    import json, sys, threading, time
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**json.loads(sys.argv[1]), workers=4)
    tq = TaskQueue(q).register()

    @tq.task("silent.stall")
    def work(i):
        time.sleep(float(sys.argv[2]))

    def stopper():
        sys.stdin.readline()
        q.request_shutdown()

    threading.Thread(target=stopper, daemon=True).start()
    print("running", flush=True)
    q.begin_run()
    q.run_worker(tq.registry, [], drain_timeout_secs=5)
    """
)


@pytest.mark.not_on("sqlite", "redis", reason="only PostgreSQL opens a workflow store with a round trip (its "
                   "migration); SQLite has no connection to go silent")
def test_a_worker_whose_connections_go_silent_across_its_first_reconcile_pass_drains_after_the_stall(store, tmp_path):
    """A workflow store built on a silent connection froze the whole worker: its migration waited for ever with the
    interpreter lock held."""
    direct = store.queue()
    ids = [direct.enqueue("silent.stall", TaskQueue.serialize_payload((i,)), max_retries=0,
                          timeout=JOB_TIMEOUT_S).id for i in range(STALL_JOBS)]
    relay = SilentRelay(store.kwargs["db_url"])
    proc = None
    try:
        relay.stall_at(WORKFLOW_LEDGER_READ)
        log = tmp_path / "worker.log"
        proc = start_python(["-c", STALL_WORKER, json.dumps(dict(store.kwargs, db_url=relay.url())), STALL_JOB_S],
                            stdin=subprocess.PIPE, stderr=log.open("w"))
        assert proc.stdout.readline().strip() == "running", log.read_text()
        assert wait_for(lambda: relay.stalls() == 1, bound(RECONCILE_FIRST_S)), (
            f"the worker's first reconcile pass never migrated: {log.read_text()[-3000:]}")
        stall_from = time.monotonic()
        assert direct.stats()["pending"] > 0, "the worker ran every job before its first reconcile pass"
        time.sleep(RECONCILE_STALL_S)
        relay.silence_new(False)
        stall_end = time.monotonic()
        # The task threads' silent connections given up, then the fresh ones
        # opened while the stall lasted, then the jobs left.
        drained = wait_for(lambda: settled(direct),
                           bound(2 * REPLY_BOUND_S[store.backend], STALL_JOBS * STALL_JOB_S / 4))
        drain_s = time.monotonic() - stall_end
        print(f"drained {drain_s:.1f} s after a {stall_end - stall_from:.1f} s stall")
        assert drained, f"jobs still pending or running {drain_s:.0f} s after the stall ended: {direct.stats()}"
        proc.stdin.write("stop\n")
        proc.stdin.flush()
        try:
            finish(proc, bound(REPLY_BOUND_S[store.backend], 5))
        except subprocess.TimeoutExpired:
            pytest.fail("the worker did not stop after request_shutdown")
        assert proc.returncode == 0, log.read_text()[-3000:]
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()
        relay.close()
    records = [direct.get_job(i) for i in ids]
    not_complete = [(j.id, j.status, j.error) for j in records if j.status != "complete"]
    assert not not_complete, f"{len(not_complete)} job(s) not complete: {not_complete[:5]}"


MIGRATING_CALL = child_program(
    """
    import json, sys, threading, time
    from orvane import _orvane
    from orvane.exceptions import StoreUnavailable

    kwargs, call = json.loads(sys.argv[1]), sys.argv[2]
    ticks = []

    def ticker():
        while True:
            ticks.append(time.monotonic())
            time.sleep(0.01)

    threading.Thread(target=ticker, daemon=True).start()
    q = None if call == "construct" else _orvane.PyQueue(**kwargs)
    print("ready", flush=True)
    sys.stdin.readline()  # the relay silences the statement the call sends
    start = time.monotonic()
    try:
        if call == "construct":
            _orvane.PyQueue(**kwargs)
        elif call == "migrate":
            q.migrate()
        else:
            q.list_workflow_runs()
        raised = None
    except StoreUnavailable as e:
        raised = str(e)
    end = time.monotonic()
    during = [start] + [t for t in ticks if start <= t <= end] + [end]
    stopped = max(b - a for a, b in zip(during, during[1:]))
    print(json.dumps({"took": end - start, "raised": raised, "stopped": stopped}), flush=True)
    """
)


@pytest.mark.parametrize("store", ["postgres"], indirect=True)
# A connection sends a read's text once, then names it: a queue opened with
# auto_migrate has read the core ledger on its connection already, so the
# operator's migrate() of the core schema is that of a queue opened without.
@pytest.mark.parametrize("call, marker, auto_migrate", [
    ("construct", CORE_LEDGER_READ, True),
    ("construct", CORE_LEDGER_ROW, True),
    ("migrate", CORE_LEDGER_READ, False),
    ("migrate", WORKFLOW_LEDGER_READ, True),
    ("first_workflow_call", WORKFLOW_LEDGER_READ, True),
], ids=["construction", "construction-in-a-migration", "migrate-core", "migrate-workflow", "first-workflow-call"])
def test_a_migration_on_a_silent_connection_is_unavailable_within_the_reply_bound(store, call, marker, auto_migrate):
    """A migration waited for ever on a silent connection (and the first workflow call waited with the interpreter
    lock held); only PostgreSQL migrates through a connection."""
    relay = SilentRelay(store.kwargs["db_url"])
    try:
        kwargs = dict(store.kwargs, db_url=relay.url(), auto_migrate=auto_migrate)
        proc = start_python(["-c", MIGRATING_CALL, json.dumps(kwargs), call], stdin=subprocess.PIPE)
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read() if proc.poll() is not None else ""
        relay.silence_at(marker)
        proc.stdin.write("go\n")
        proc.stdin.flush()
        try:
            out, err = finish(proc, bound(REPLY_BOUND_S["postgres"]))
        except subprocess.TimeoutExpired:
            pytest.fail(f"{call} on a silent connection had not returned after "
                        f"{bound(REPLY_BOUND_S['postgres']):.0f} s")
        assert proc.returncode == 0, err
        result = json.loads(out.strip().splitlines()[-1])
    finally:
        relay.close()
    assert result["raised"] is not None, f"{call} on a silent connection answered"
    assert TIMED_OUT["postgres"] in result["raised"]
    assert REPLY_BOUND_S["postgres"] - 0.1 <= result["took"] <= bound(REPLY_BOUND_S["postgres"])
    # The call waited with the interpreter lock released: the process's
    # other threads ran on.
    assert result["stopped"] < REPLY_BOUND_S["postgres"] / 2, (
        f"the other threads stopped for {result['stopped']:.1f} s while {call} waited")
    # The migration given up left nothing half done and holds nothing up (a
    # lock its session took, say): a queue opened on the store brings it up
    # to date, or raises.
    store.queue().migrate()
