"""Writes that wait on a lock of the jobs table for longer than PostgreSQL's
reply bound: an operator's transaction holds `LOCK TABLE jobs IN SHARE ROW
EXCLUSIVE MODE` (reads pass, writes wait). The server still works on such a
statement, so the call waits for it and its write lands once, or the call
fails and its write never lands; which, is checked once the lock is gone and
every write queued behind it has ended.

And one job's row locked while its job runs (`SELECT ... FOR UPDATE`): only
that job's completion is held, set aside and written again once the lock is
gone, while the worker settles the rest and stops when asked.

PostgreSQL only: SQLite's writers wait on its busy time-out, and Redis has no
table or row locks.
"""

import logging
import threading
import time

import psycopg
import pytest

from conftest import PG_URL
from locked_table import REPLY_BOUND_S, TableLock, stored_ids, writes_settled
from orvane.exceptions import StoreUnavailable
from orvane.task_queue import TaskQueue
from worker_helpers import bound, drain_bound, recovery_bound, run_until, wait_for

# The lock is held this much longer than the reply bound once a write waits
# on it.
HOLD_S = REPLY_BOUND_S + 3.0
NO_REPLY = "no reply from the server"
# The longest one store call of a stopping worker: a check-out within 10 s,
# then the reply bound and the question about the statement.
STOP_CALL_S = 10.0 + REPLY_BOUND_S + 3.0

pytestmark = pytest.mark.parametrize("store", ["postgres"], indirect=True)


def one(q, task):
    return [q.enqueue(task, b"[]").id]


def batch(n):
    def call(q, task):
        return [j.id for j in q.enqueue_batch([task] * n, [b"[]"] * n)]
    return call


@pytest.mark.parametrize("call, warm", [
    pytest.param(one, True, id="enqueue"),
    # Its INSERT is first prepared on the connection, and preparing it waits
    # on the lock too.
    pytest.param(one, False, id="enqueue-first-on-its-connection"),
    pytest.param(batch(120), True, id="batch-in-one-round-trip"),
    # More statements than one pipeline carries: BEGIN goes with the first
    # group, COMMIT with the last.
    pytest.param(batch(7_000), True, id="batch-over-several-round-trips"),
])
def test_an_enqueue_waiting_on_a_locked_table_is_stored_once_or_says_it_was_not(store, call, warm):
    """Regression: an enqueue given up at the reply bound while its write waited on a table lock was stored after
    its error, or failed without saying whether it was stored."""
    from orvane import _orvane

    q = _orvane.PyQueue(**dict(store.kwargs, pool_size=1))
    if warm:
        call(q, "warm")  # the statements are prepared before the lock
    lock = TableLock(store, HOLD_S)
    start = time.monotonic()
    try:
        ids, raised = call(q, "locked"), None
    except StoreUnavailable as e:
        ids, raised = [], str(e)
    took = time.monotonic() - start
    assert lock.released(), "the lock was never released"
    assert lock.waiter_seen, "the enqueue never waited on the lock"
    writes_settled(store)
    stored = stored_ids(store, "locked")
    if raised is None:
        assert stored == sorted(ids), f"{len(ids)} job(s) enqueued, {len(stored)} stored"
        assert took >= HOLD_S - 0.5, f"the enqueue answered after {took:.1f} s, before the lock was released"
    else:
        assert stored == [], f"the enqueue raised {raised[:300]!r} and {len(stored)} job(s) were stored after it"
        assert "no job was stored" in raised, raised[:300]


def run_locked(store, caplog, body, ready=lambda: True, delay=0.0, locked=lambda: None):
    """Runs a worker of one thread on a store holding one job of `body` (due
    `delay` seconds from now) until that job has ended; the jobs table is
    locked once `ready()` holds, and `locked()` runs then. Returns the job
    as stored and the worker's warnings and errors."""
    q = store.queue(workers=1)
    tq = TaskQueue(q).register()
    tq.task("locked.work")(body)
    job = q.enqueue("locked.work", TaskQueue.serialize_payload(()), max_retries=0, delay_seconds=delay)
    locks = []

    def during(q):
        assert wait_for(ready, bound(1)), "the worker never came to the write the lock should stop"
        locks.append(TableLock(store, HOLD_S))
        locked()

    def ended(q):
        return q.get_job(job.id).status in ("complete", "failed", "dead", "cancelled")

    with caplog.at_level(logging.WARNING, logger="orvane"):
        assert run_until(q, tq.registry, ended, during=during, timeout=bound(REPLY_BOUND_S, HOLD_S)), (
            f"the job never ended: {q.get_job(job.id).status}")
    assert locks and locks[0].released() and locks[0].waiter_seen, "no write of the worker waited on the lock"
    writes_settled(store)
    errors = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    return q.get_job(job.id), errors


def test_a_claim_waiting_on_a_locked_table_is_waited_for_and_runs_its_job_once(store, caplog):
    """Regression: a claim given up at the reply bound while its UPDATE waited on a table lock went on to claim
    its job on the server after the worker had given it up."""
    runs = []
    # The job falls due once the table is locked: its claim meets the lock.
    job, errors = run_locked(store, caplog, lambda: runs.append(1), delay=2.0)
    assert (job.status, job.retry_count, len(runs)) == ("complete", 0, 1), (job.status, job.error, runs)
    assert not [e for e in errors if NO_REPLY in e], errors


def test_a_completion_waiting_on_a_locked_table_is_waited_for_and_lands_once(store, caplog):
    """Regression: a completion given up at the reply bound while its UPDATE waited on a table lock was written
    on the server after the worker had taken it for unanswered."""
    started, proceed, runs = threading.Event(), threading.Event(), []

    def body():
        runs.append(1)
        started.set()
        proceed.wait(bound(REPLY_BOUND_S))
        return "done"

    # The task returns once the table is locked: its completion meets the lock.
    job, errors = run_locked(store, caplog, body, ready=started.is_set, locked=proceed.set)
    assert (job.status, job.retry_count, len(runs)) == ("complete", 0, 1), (job.status, job.error, runs)
    assert not [e for e in errors if NO_REPLY in e], errors


@pytest.mark.parametrize("call", [one, batch(120)], ids=["enqueue", "batch"])
def test_an_enqueue_whose_wait_the_server_ends_says_no_job_was_stored(store, call):
    """Regression: an enqueue whose write the server gave up on its own lock_timeout failed without saying
    whether anything was stored."""
    from orvane import _orvane

    # The cap on a wait for a lock is the server's: here one second.
    q = _orvane.PyQueue(**dict(store.kwargs, db_url=PG_URL + "?options=-c%20lock_timeout%3D1s", pool_size=1))
    call(q, "warm")
    with psycopg.connect(PG_URL) as operator:
        operator.execute(f'LOCK TABLE "{store.schema}".jobs IN SHARE ROW EXCLUSIVE MODE')
        with pytest.raises(StoreUnavailable) as info:
            call(q, "locked")
        operator.rollback()
    assert "lock timeout" in str(info.value), str(info.value)[:300]
    assert str(info.value).endswith("the enqueue's write was not committed; no job was stored, and the enqueue is "
                                    "safe to repeat"), str(info.value)[:300]
    writes_settled(store)
    assert stored_ids(store, "locked") == []
    # Nothing was lost either: the next enqueue on the same queue is stored.
    after = call(q, "after")
    assert stored_ids(store, "after") == sorted(after)


LOCKED_IN_PROCESS = r"""
import sys, threading, time
import psycopg
from orvane import _orvane

url, schema, hold_s = sys.argv[1], sys.argv[2], float(sys.argv[3])
q = _orvane.PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=1)
job = q.enqueue("locked", b"[]", delay_seconds=3600)
q.get_job(job.id)  # the connection is warm: the wait below is the UPDATE's alone
table = f'"{schema}".jobs'
operator = psycopg.connect(url)
operator.execute(f"LOCK TABLE {table} IN SHARE ROW EXCLUSIVE MODE")

def hold():
    with psycopg.connect(url, autocommit=True) as watch:
        while not watch.execute("SELECT count(*) FROM pg_locks WHERE relation = %s::regclass AND NOT granted",
                                (table,)).fetchone()[0]:
            time.sleep(0.1)
    time.sleep(hold_s)
    operator.rollback()

threading.Thread(target=hold, daemon=True).start()
print(q.cancel_job(job.id), q.get_job(job.id).status, flush=True)
"""


def test_a_call_holding_the_interpreter_lock_lets_a_thread_of_its_process_end_the_lock_it_waits_on(store):
    """Regression: a queue method that holds the interpreter lock (cancel_job) and whose write waited on a table
    lock past the reply bound kept the interpreter lock while it waited, so the thread of its own process that held
    the table lock could never release it: the process hung for good."""
    import subprocess
    import sys

    try:
        done = subprocess.run([sys.executable, "-c", LOCKED_IN_PROCESS, PG_URL, store.schema, str(HOLD_S)],
                              capture_output=True, text=True, timeout=bound(REPLY_BOUND_S, HOLD_S, 10))
    except subprocess.TimeoutExpired:
        pytest.fail("the process hung: its call kept the interpreter lock while its write waited on the table lock")
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["True", "cancelled"], done.stdout


SUBMITTED_IN_PROCESS = r"""
import json, sys, threading, time
import psycopg
from orvane import _orvane

url, schema, hold_s = sys.argv[1], sys.argv[2], float(sys.argv[3])
q = _orvane.PyQueue(backend="postgres", db_url=url, schema=schema, pool_size=2)

def submit(name, steps, deferred=None):
    b = _orvane.PyWorkflowBuilder()
    for i, step in enumerate(steps):
        b.add_step(step, "locked." + step, after=steps[i - 1:i] or None)
    dag, meta = b.serialize()
    payloads = {s: b"[]" for s in steps if s not in (deferred or ())}
    return q.submit_workflow(name, 1, dag, meta, payloads, deferred_node_names=deferred)

submit("warm", ["a", "b"])  # the workflow store built, its statements prepared
table = f'"{schema}".jobs'
operator = psycopg.connect(url)
operator.execute(f"LOCK TABLE {table} IN SHARE ROW EXCLUSIVE MODE")
done = {}

def other_submission():
    # Writes no job (its one step waits for the tracker), so nothing of it waits on the table lock.
    submit("deferred", ["later"], deferred=["later"])
    done["other"] = time.monotonic()

def hold():
    with psycopg.connect(url, autocommit=True) as watch:
        while not watch.execute("SELECT count(*) FROM pg_locks WHERE relation = %s::regclass AND NOT granted",
                                (table,)).fetchone()[0]:
            time.sleep(0.1)
    other = threading.Thread(target=other_submission)
    other.start()
    time.sleep(hold_s)
    operator.rollback()
    other.join()

holder = threading.Thread(target=hold)
holder.start()
handle = submit("locked", ["a", "b", "c"])
done["locked"] = time.monotonic()
holder.join()
run, nodes = q.get_workflow_run_detail(handle.run_id)
stored = [q.get_job(n.job_id) for n in nodes if n.job_id]
print(json.dumps({"state": str(run.state), "jobs": sum(1 for j in stored if j is not None),
                  "other_after_locked": done["other"] >= done["locked"]}), flush=True)
"""


def test_a_submission_waiting_on_a_lock_its_own_process_holds_lets_that_thread_release_it(store):
    """Regression: submit_workflow kept the interpreter lock while its step jobs' write waited on a table lock past
    the reply bound, so the thread of its own process that held that lock never ran again: the process hung for
    good."""
    import json
    import subprocess
    import sys

    try:
        done = subprocess.run([sys.executable, "-c", SUBMITTED_IN_PROCESS, PG_URL, store.schema, str(HOLD_S)],
                              capture_output=True, text=True, timeout=bound(REPLY_BOUND_S, HOLD_S, 10))
    except subprocess.TimeoutExpired:
        pytest.fail("the process hung: its submission kept the interpreter lock while its write waited on the table "
                    "lock")
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    # The submission landed whole once the lock was gone, and the process's other submission, free to run meanwhile
    # as far as the store goes, waited for it: one submission of a process at a time.
    assert out == {"state": "running", "jobs": 3, "other_after_locked": True}, out


# A job row an operator locks (`SELECT ... FOR UPDATE`) while its job runs:
# the worker's completion of that job must not wait on it. SQLite's writers
# take the whole file in turn, and Redis has no row locks: only PostgreSQL
# has a lock on one job's row.
ROW_SHORT_JOBS = 200
ROW_SHORT_JOB_S = 0.02
ROW_THREADS = 4
ROW_DRAIN_S = 2
HELD_ROW_LOG = "had their rows locked by another transaction until worker"


class RowLockRun:
    """A worker of ROW_THREADS threads on the main thread, running one job
    (`row.long`) whose row an operator's transaction locks as it runs; the
    job's body returns once the row is locked, and ROW_SHORT_JOBS quick jobs
    are enqueued behind it. The test's steps run on a thread of their own
    (`steps(run)`), which always releases the lock and stops the worker."""

    def __init__(self, store, fails_first=False):
        self.store = store
        self.q = store.queue(workers=ROW_THREADS, scheduler_reap_interval=1)
        self.tq = TaskQueue(self.q).register()
        self.locked = threading.Event()
        self.long_runs = []

        @self.tq.task("row.long")
        def long_job():
            self.long_runs.append(1)
            self.locked.wait(bound(1))
            if fails_first and len(self.long_runs) == 1:
                raise RuntimeError("first attempt fails")
            return "done"

        @self.tq.task("row.short")
        def short_job(i):
            time.sleep(ROW_SHORT_JOB_S)

        self.long_id = self.q.enqueue("row.long", TaskQueue.serialize_payload(()), max_retries=1).id
        self.short_ids = []
        self._operator = None
        self.asked = None  # when request_shutdown() was called
        self.returned = threading.Event()  # run_worker returned

    def lock_row(self):
        assert wait_for(lambda: self.q.get_job(self.long_id).status == "running", bound(1)), "the long job never ran"
        self._operator = psycopg.connect(PG_URL)
        self._operator.execute(f'SELECT 1 FROM "{self.store.schema}".jobs WHERE id = %s FOR UPDATE', (self.long_id,))
        self.locked.set()
        self.short_ids = [j.id for j in self.q.enqueue_batch(
            ["row.short"] * ROW_SHORT_JOBS, [TaskQueue.serialize_payload((i,)) for i in range(ROW_SHORT_JOBS)])]

    def release_row(self):
        if self._operator is not None:
            self._operator.rollback()
            self._operator.close()
            self._operator = None

    def shorts_complete(self):
        return self.store.rows("SELECT count(*) FROM archived_jobs WHERE task_name = 'row.short' AND status = 2")[0][0]

    def run(self, steps):
        failure = []

        def driver():
            try:
                steps(self)
            except BaseException as e:  # the test's assertion, raised again below
                failure.append(e)
            finally:
                self.release_row()
                if self.asked is None:
                    self.stop()

        t = threading.Thread(target=driver, daemon=True)
        t.start()
        self.q.begin_run()
        try:
            self.q.run_worker(self.tq.registry, [], drain_timeout_secs=ROW_DRAIN_S)
        finally:
            returned = time.monotonic()
            self.returned.set()
            self.q.end_run()
            t.join(bound(1))
        if failure:
            raise failure[0]
        return returned

    def stop(self):
        self.asked = time.monotonic()
        self.q.request_shutdown()


def others_settle_while_the_row_is_held(run):
    run.lock_row()
    assert wait_for(lambda: run.shorts_complete() == ROW_SHORT_JOBS,
                    drain_bound(ROW_SHORT_JOBS, ROW_SHORT_JOB_S, ROW_THREADS)), (
        f"{run.shorts_complete()} of {ROW_SHORT_JOBS} jobs completed while one job's row was locked")
    assert run.q.get_job(run.long_id).status == "running"


@pytest.mark.parametrize("fails_first", [False, True], ids=["completion", "failure"])
def test_a_job_whose_row_is_locked_holds_up_only_itself_and_its_outcome_lands_once_the_lock_is_gone(
        store, caplog, fails_first):
    """Regression: a completion (or a failure's retry) that waited on one job's row lock held the worker's result loop
    as long: no job was claimed or completed meanwhile, and nothing was logged."""
    def steps(run):
        others_settle_while_the_row_is_held(run)
        run.release_row()
        assert wait_for(lambda: run.q.get_job(run.long_id).status == "complete", bound(5)), (
            f"the kept outcome was not written once the lock was gone: {run.q.get_job(run.long_id).status}")
        run.stop()

    run = RowLockRun(store, fails_first=fails_first)
    with caplog.at_level(logging.WARNING, logger="orvane"):
        run.run(steps)
    job = run.q.get_job(run.long_id)
    attempts = 2 if fails_first else 1
    assert (job.status, job.retry_count, len(run.long_runs)) == ("complete", attempts - 1, attempts), (
        job.status, job.error)
    # Each attempt settled once: a metric row each, the failed one's error row.
    assert store.rows("SELECT count(*) FROM task_metrics WHERE job_id = ?", (run.long_id,))[0][0] == attempts
    assert store.rows("SELECT count(*) FROM job_errors WHERE job_id = ?", (run.long_id,))[0][0] == attempts - 1
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert any(f"the row of job {run.long_id} is locked by another transaction" in w for w in warnings), warnings


def test_a_stop_while_a_job_row_is_locked_ends_with_its_drain_and_leaves_that_job_to_recovery(store, caplog):
    """Regression: request_shutdown() did not end a worker whose completion waited on a job's row lock until the
    lock ended."""
    ended_locked = []

    def steps(run):
        others_settle_while_the_row_is_held(run)
        run.stop()
        # The kept result holds the drain open to its end; no wait of the
        # run outlasts it by more than a store call.
        ended_locked.append(run.returned.wait(bound(ROW_DRAIN_S, STOP_CALL_S)))

    run = RowLockRun(store)
    with caplog.at_level(logging.WARNING, logger="orvane"):
        returned = run.run(steps)
    took = returned - run.asked
    assert ended_locked == [True], f"run_worker had not returned {took:.1f} s after request_shutdown"
    # Regression: a run whose tasks had ended before its result loop saw the
    # stop left its kept results at once, rather than keep them to the drain's
    # end for the lock (or the store) to go.
    assert took >= ROW_DRAIN_S - 0.1, f"run_worker returned {took:.2f} s after request_shutdown, before its drain ended"
    warnings = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    assert any(HELD_ROW_LOG in w for w in warnings), warnings
    assert not any("the store did not answer as worker" in w for w in warnings), warnings
    # The lock is gone (the run released it): recovery runs the job again.
    q = store.queue(scheduler_reap_interval=1)
    tq = TaskQueue(q).register()
    tq.task("row.long")(lambda: "again")
    assert run_until(q, tq.registry, lambda q: q.get_job(run.long_id).status == "complete",
                     timeout=recovery_bound(heartbeat_age_s=0, reap_interval=1))
    job = q.get_job(run.long_id)
    assert (job.status, job.retry_count) == ("complete", 1), (job.status, job.error)
    assert all(q.get_job(i).status == "complete" for i in run.short_ids)
