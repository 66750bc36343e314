"""PostgreSQL as it is often deployed: behind PgBouncer, in session and in
transaction pooling, and under a role the URL sets. Behind a pooler the
process id libpq reports is the pooler's own key, not a server session's,
and in transaction pooling session state (prepared statements, a search
path set on the connection) does not follow a connection from one
transaction to the next; a role the URL sets (`options=-c role=...`) is the
role every fresh connection asks as. The store must still tell a write
that waits on a lock from a reply lost, and never give up blindly on a
statement the server still works on.

The pooler is the Debian package's pgbouncer, started per test on a port of
its own in front of the machine's server; the operator's lock and the
reads of the table go to the server directly.
"""

import contextlib
import logging
import threading
import time
import uuid

import psycopg
import pytest

from conftest import PG_URL
from locked_table import TableLock, stored_ids, writes_settled
from orvane.exceptions import StoreUnavailable
from orvane.task_queue import TaskQueue
from own_servers import own_pgbouncer, pgbouncer_binary, pooled_url
from worker_helpers import bound, run_until, wait_for

pytestmark = [
    pytest.mark.parametrize("store", ["postgres"], indirect=True),
    pytest.mark.skipif(pgbouncer_binary() is None, reason="pgbouncer is not installed (scripts/setup.sh installs it)"),
]



@contextlib.contextmanager
def pooler(mode, pool_size=20):
    server = own_pgbouncer(mode, pool_size=pool_size)
    try:
        server.start()
        yield pooled_url(server)
    finally:
        server.close()


class Neighbour:
    """Another client of the same pooler, asking something every 50 ms for
    as long as it runs; what fails it (a server session ended under it) is
    kept."""

    def __init__(self, url):
        self.failures, self.asked = [], 0
        self._stop = threading.Event()
        self._db = psycopg.connect(url, autocommit=True, prepare_threshold=None)
        self._thread = threading.Thread(target=self._ask, daemon=True)
        self._thread.start()

    def _ask(self):
        while not self._stop.wait(0.05):
            try:
                self._db.execute("SELECT count(*) FROM pg_stat_activity").fetchone()
                self.asked += 1
            except psycopg.Error as e:
                self.failures.append(str(e))
                return

    def close(self):
        self._stop.set()
        self._thread.join(bound(1))
        self._db.close()


def enqueue_under_lock(store, q, hold_s, until=None):
    """Enqueues one job while the table is locked; returns (job id or None,
    the error's text or None, seconds taken), once the lock is gone and
    every write queued behind it has ended."""
    lock = TableLock(store, hold_s, until)
    start = time.monotonic()
    try:
        job_id, raised = q.enqueue("locked", b"[]").id, None
    except StoreUnavailable as e:
        job_id, raised = None, str(e)
    took = time.monotonic() - start
    if until is not None:
        until.set()
    assert lock.released(), "the lock was never released"
    assert lock.waiter_seen, "the enqueue never waited on the lock"
    writes_settled(store)
    return job_id, raised, took


@pytest.mark.parametrize("mode", ["session", "transaction"])
def test_an_enqueue_behind_a_pooler_waiting_on_a_locked_table_is_stored_once_or_never(store, mode):
    """Regression: behind a pooler the question at the reply bound asked about the pooler's key as if it were a
    server process, found no session, and gave a write waiting on a table lock up as a lost reply at 10 s (which
    landed at 15 s, so the advised re-enqueue stored it twice); in transaction pooling the queue's named
    statements and search path did not follow its connection ("prepared statement ... already exists")."""
    from orvane import _orvane

    with pooler(mode) as url:
        neighbour = Neighbour(url)
        try:
            q = _orvane.PyQueue(backend="postgres", db_url=url, schema=store.schema, pool_size=2)
            warm = q.enqueue("warm", b"[]")
            job_id, raised, took = enqueue_under_lock(store, q, hold_s=15.0)
            stored = stored_ids(store, "locked")
            if raised is None:
                assert stored == [job_id], f"one job enqueued, {len(stored)} stored"
                assert took >= 14.5, f"the enqueue answered after {took:.1f} s, before the lock was released"
            else:
                assert stored == [], f"the enqueue raised {raised[:300]!r} and the job was stored after it"
                assert "no job was stored" in raised, raised[:300]
            # The queue's reads work through the pooler, on any server session.
            for _ in range(5):
                assert q.get_job(warm.id).task_name == "warm"
        finally:
            neighbour.close()
        assert neighbour.failures == [], neighbour.failures
        assert neighbour.asked > 0


WORKER_JOBS = 1_500
WORKER_LOCK_S = 25.0


LISTEN_REPLACED = "wake listener: the store is reached through a connection pooler, which does not carry LISTEN"


# Push mode in transaction pooling: its wake listener cannot LISTEN there.
@pytest.mark.parametrize("mode, push", [("session", False), ("transaction", True)], ids=["session", "transaction-push"])
def test_a_worker_behind_a_pooler_drains_its_jobs_through_a_long_table_lock_running_each_once(
        store, caplog, mode, push):
    """Regression: behind a session pooler a worker gave its claims and completions up at the reply bound while
    they waited on a table lock; behind a transaction pooler its named statements collided ("prepared statement
    ... already exists") and its search path was lost between transactions, and it completed almost nothing."""
    with pooler(mode) as url:
        from orvane import _orvane

        q = _orvane.PyQueue(backend="postgres", db_url=url, schema=store.schema, pool_size=5, workers=4,
                            push_dispatch=push)
        tq = TaskQueue(q).register()
        runs, runs_lock = [], threading.Lock()

        @tq.task("pooled.work")
        def work(i):
            with runs_lock:
                runs.append(i)

        q.enqueue_batch(["pooled.work"] * WORKER_JOBS, [TaskQueue.serialize_payload((i,)) for i in range(WORKER_JOBS)])
        locks = []

        def during(q):
            assert wait_for(lambda: len(runs) >= 100, bound(5)), f"{len(runs)} jobs ran before the lock"
            locks.append(TableLock(store, WORKER_LOCK_S))

        def done(q):
            with runs_lock:
                ran = len(runs)
            return ran >= WORKER_JOBS and q.stats()["pending"] == 0 and q.stats()["running"] == 0

        with caplog.at_level(logging.WARNING, logger="orvane"):
            assert run_until(q, tq.registry, done, during=during, timeout=bound(WORKER_LOCK_S, 30)), (
                f"{len(runs)} of {WORKER_JOBS} jobs ran")
        assert locks and locks[0].released() and locks[0].waiter_seen, "no write of the worker waited on the lock"
    writes_settled(store)
    assert sorted(runs) == list(range(WORKER_JOBS)), f"{len(runs)} runs of {len(set(runs))} distinct jobs"
    complete = store.rows("SELECT count(*) FROM archived_jobs WHERE task_name = 'pooled.work' AND status = 2")[0][0]
    complete += store.rows("SELECT count(*) FROM jobs WHERE task_name = 'pooled.work' AND status = 2")[0][0]
    assert complete == WORKER_JOBS
    problems = [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
    replaced = [p for p in problems if p.startswith(LISTEN_REPLACED)]
    assert not [p for p in problems if p not in replaced], problems[:5]
    assert len(replaced) == (1 if push else 0), problems[:5]


@contextlib.contextmanager
def login_and_owner_roles():
    """A login role that is a member of a role owning the schema (which
    cannot log in): the deployment where the URL sets the owner's role."""
    tag = uuid.uuid4().hex[:8]
    login, owner = f"orvane_login_{tag}", f"orvane_owner_{tag}"
    with psycopg.connect(PG_URL, autocommit=True) as admin:
        admin.execute(f"CREATE ROLE {owner} NOLOGIN")
        admin.execute(f"CREATE ROLE {login} LOGIN IN ROLE {owner}")
        admin.execute(f"GRANT CREATE ON DATABASE test TO {owner}")
    try:
        yield login, owner
    finally:
        with psycopg.connect(PG_URL, autocommit=True) as admin:
            admin.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = %s", (login,))
            admin.execute(f"DROP OWNED BY {owner}, {login} CASCADE")
            admin.execute(f"DROP ROLE {login}")
            admin.execute(f"DROP ROLE {owner}")


def test_an_enqueue_under_a_role_the_url_sets_waiting_on_a_locked_table_is_waited_for(store):
    """Regression: with `options=-c role=<owner>` in the URL the question at the reply bound asked as the owner
    role, to which the login role's own session shows no state, took the unreadable row for a session gone and
    gave a write waiting on a table lock up at 10 s; it landed at 15 s."""
    from orvane import _orvane

    with login_and_owner_roles() as (login, owner):
        url = f"postgresql://{login}@127.0.0.1:5432/test?options=-c%20role%3D{owner}"
        q = _orvane.PyQueue(backend="postgres", db_url=url, schema=store.schema, pool_size=2)
        owned = store.rows("SELECT nspowner::regrole::text FROM pg_namespace WHERE nspname = ?", (store.schema,))
        assert owned == [(owner,)]
        q.enqueue("warm", b"[]")
        job_id, raised, took = enqueue_under_lock(store, q, hold_s=15.0)
        assert raised is None, raised[:300]
        assert stored_ids(store, "locked") == [job_id]
        assert took >= 14.5, f"the enqueue answered after {took:.1f} s, before the lock was released"
        del q


def test_a_write_whose_session_cannot_be_named_behind_a_pooler_is_cancelled_rather_than_given_up(store):
    """Regression: behind a pooler with one server session, the question at the reply bound could not get a
    session to ask on, and the write waiting on a table lock was given up blind at 13 s; it landed once the lock
    was gone."""
    from orvane import _orvane

    with pooler("transaction", pool_size=1) as url:
        q = _orvane.PyQueue(backend="postgres", db_url=url, schema=store.schema, pool_size=1)
        q.enqueue("warm", b"[]")
        # Held until the call has ended (a minute at most), so that a write
        # it left behind would land only after it had raised.
        job_id, raised, took = enqueue_under_lock(store, q, hold_s=60.0, until=threading.Event())
        assert job_id is None, f"the enqueue answered after {took:.1f} s while its table was still locked"
        assert "canceling statement due to user request" in raised, raised[:400]
        assert raised.endswith("the enqueue's write was not committed; no job was stored, and the enqueue is safe "
                               "to repeat"), raised[:400]
        assert stored_ids(store, "locked") == []
        # The connection the cancel ended is usable again, or replaced.
        assert q.enqueue("after", b"[]").id in stored_ids(store, "after")
