"""Job inspection and control, listings, statistics and run control."""

import sqlite3
import threading
import time

import pytest
from conftest import PG_URL

from orvane._orvane import PyQueue

MISSING = "00000000-0000-7000-8000-000000000000"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "q.db")


@pytest.fixture
def q(path):
    return PyQueue(db_path=path)


def mark_running(path, job_id):
    """Puts a live job into Running, as a worker's claim would."""
    con = sqlite3.connect(path)
    with con:
        con.execute("UPDATE jobs SET status = 1, started_at = created_at WHERE id = ?", (job_id,))
    con.close()


def test_get_job_of_an_unknown_or_malformed_id_is_none(q):
    assert q.get_job(MISSING) is None
    assert q.get_job("not an id") is None


def test_an_id_that_addresses_another_key_names_no_job_and_touches_nothing(store):
    # Fault: on Redis, ids reached key names unchecked, so "<id>:dependents" addressed the job's dependents set and
    # the call failed with a raw WRONGTYPE error.
    q = store.queue()
    parent = q.enqueue("t", b"")
    child = q.enqueue("t", b"", depends_on=[parent.id])
    for suffix in (":dependents", ":depends_on", "\n", ""):
        bad = parent.id + suffix if suffix else parent.id.upper()
        assert q.get_job(bad) is None, suffix
        assert q.cancel_job(bad) is False, suffix
        assert q.request_cancel(bad) is False, suffix
        assert q.is_cancel_requested(bad) is False, suffix
        assert q.get_dependents(bad) == [] and q.get_dependencies(bad) == [], suffix
        assert q.requeue_job(bad) is False, suffix
        with pytest.raises(RuntimeError) as info:
            q.update_progress(bad, 5)
        assert str(info.value) == f"job not found: {bad}"
    assert [q.get_job(j.id).status for j in (parent, child)] == ["pending", "pending"]
    assert q.get_dependents(parent.id) == [child.id]


def test_cancel_only_while_pending_and_it_cascades_to_dependents(q, path):
    parent = q.enqueue("t", b"")
    child = q.enqueue("t", b"", depends_on=[parent.id])
    assert q.cancel_job(parent.id) is True
    assert q.get_job(parent.id).status == "cancelled"
    assert q.get_job(child.id).status == "cancelled"
    assert q.cancel_job(parent.id) is False
    assert q.cancel_job(MISSING) is False
    running = q.enqueue("t", b"")
    mark_running(path, running.id)
    assert q.cancel_job(running.id) is False
    assert q.get_job(running.id).status == "running"


def test_request_cancel_only_while_running(q, path):
    job = q.enqueue("t", b"")
    assert q.request_cancel(job.id) is False
    assert q.is_cancel_requested(job.id) is False
    mark_running(path, job.id)
    assert q.request_cancel(job.id) is True
    assert q.is_cancel_requested(job.id) is True
    assert q.is_cancel_requested(MISSING) is False


def test_update_progress_range_and_missing_job(q):
    job = q.enqueue("t", b"")
    q.update_progress(job.id, 0)
    q.update_progress(job.id, 100)
    assert q.get_job(job.id).progress == 100
    for bad in (-1, 101):
        with pytest.raises(ValueError) as info:
            q.update_progress(job.id, bad)
        assert str(info.value) == "progress must be between 0 and 100"
    with pytest.raises(OverflowError):
        q.update_progress(job.id, 2**31)
    with pytest.raises(RuntimeError) as info:
        q.update_progress(MISSING, 5)
    assert str(info.value) == f"job not found: {MISSING}"


def test_pause_resume_and_listing_by_namespace(path):
    plain = PyQueue(db_path=path)
    scoped = PyQueue(db_path=path, namespace="tenant")
    plain.pause_queue("mail")
    plain.pause_queue("mail")
    scoped.pause_queue("sms")
    assert plain.list_paused_queues() == ["mail"]
    assert scoped.list_paused_queues() == ["sms"]
    plain.resume_queue("never-paused")
    plain.resume_queue("mail")
    assert plain.list_paused_queues() == []


def test_purge_queue_and_revoke_task_cancel_pending_jobs(store):
    q = store.queue()
    work = [q.enqueue(task, b"", queue="work").id for task in ("a", "a", "b")]
    work.append(q.enqueue("a", b"", queue="work", delay_seconds=3600).id)  # a delayed job is pending too
    other = q.enqueue("a", b"", queue="other").id
    assert q.revoke_task("b") == 1
    assert q.purge_queue("work") == 3
    assert q.stats()["pending"] == 1
    assert q.stats()["cancelled"] == 4
    # Cancelled, not deleted: each keeps its reason and stays in the listings.
    assert [(q.get_job(j).status, q.get_job(j).error) for j in work] == [
        ("cancelled", "purged"), ("cancelled", "purged"), ("cancelled", "revoked"), ("cancelled", "purged")]
    assert sorted(j.id for j in q.list_jobs(status="cancelled")) == sorted(work)
    assert q.get_job(other).status == "pending"


@pytest.mark.parametrize("method", ["purge_completed", "archive_old_jobs"])
def test_negative_ages_are_refused(q, method):
    with pytest.raises(ValueError) as info:
        getattr(q, method)(-10)
    assert str(info.value) == "older_than_seconds must be non-negative"


def test_purge_completed_and_archive_old_jobs_count(q):
    assert q.purge_completed(0) == 0
    assert q.archive_old_jobs(0) == 0
    assert q.purge_completed(2**62) == 0  # a saturated cutoff far before 1970


def test_stats_after_a_mix_of_outcomes(q, path):
    assert q.stats() == {"pending": 0, "running": 0, "completed": 0, "failed": 0, "dead": 0, "cancelled": 0}
    assert list(q.stats()) == ["pending", "running", "completed", "failed", "dead", "cancelled"]
    assert q.stats_all_queues() == {}
    a = q.enqueue("t", b"", queue="a")
    q.enqueue("t", b"", queue="a")
    b = q.enqueue("t", b"", queue="b")
    mark_running(path, a.id)
    q.cancel_job(b.id)
    assert q.stats() == {"pending": 1, "running": 1, "completed": 0, "failed": 0, "dead": 0, "cancelled": 1}
    assert q.stats_by_queue("a")["running"] == 1
    assert q.stats_by_queue("nothing") == dict.fromkeys(q.stats(), 0)
    all_queues = q.stats_all_queues()
    assert set(all_queues) == {"a", "b"} and all_queues["b"]["cancelled"] == 1
    assert q.count_pending_by_queue("a") == 1


def test_listing_by_offset_and_status_words(q):
    jobs = [q.enqueue("t", b"", queue="l") for _ in range(3)]
    q.cancel_job(jobs[0].id)
    assert len(q.list_jobs()) == 3
    assert [j.id for j in q.list_jobs(status="cancelled")] == [jobs[0].id]
    assert q.list_jobs(status="completed") == [] and q.list_jobs(status="complete") == []
    assert len(q.list_jobs(limit=1, offset=1)) == 1
    assert all(j.payload_bytes == b"" for j in q.list_jobs())
    for word in ("Complete", "", "done"):
        with pytest.raises(ValueError) as info:
            q.list_jobs(status=word)
        assert str(info.value) == f"Invalid status: {word}. Use: pending, running, complete, failed, dead, cancelled"
    with pytest.raises(ValueError, match="^limit and offset must be non-negative$"):
        q.list_jobs(offset=-1)
    with pytest.raises(ValueError, match="^limit and offset must be non-negative$"):
        q.list_archived(limit=-1)
    assert [j.id for j in q.list_archived()] == [jobs[0].id]


def test_listings_over_more_jobs_than_one_read_list_each_job_once_newest_first(store):
    # More jobs than one read of documents takes (Redis reads them 500 a round trip), live and archived.
    q = store.queue()
    jobs = q.enqueue_batch(["t"] * 1203, [b"payload"] * 1203)
    cancelled = jobs[::2]
    for j in cancelled:
        assert q.cancel_job(j.id)
    pending = jobs[1::2]

    def newest_first(js):
        return [j.id for j in sorted(js, key=lambda j: (j.created_at, j.id), reverse=True)]

    def ids(listed):
        return [j.id for j in listed]

    assert ids(q.list_jobs(status="cancelled", limit=10)) == newest_first(cancelled)[:10]
    assert ids(q.list_jobs(status="pending", limit=7, offset=590)) == newest_first(pending)[590:597]
    everything = q.list_jobs(limit=5000)
    # Live and archived jobs created in the same millisecond come in no fixed order.
    assert sorted(ids(everything)) == sorted(newest_first(jobs))
    assert [j.created_at for j in everything] == sorted((j.created_at for j in jobs), reverse=True)
    assert {j.payload_bytes for j in everything} == {b""}
    walked, after = [], None
    while True:
        page, after = q.list_jobs_filtered_after(status="cancelled", limit=250, after=after)
        walked += ids(page)
        if after is None:
            break
    assert walked == newest_first(cancelled)
    assert q.stats()["pending"] == len(pending) and q.stats()["cancelled"] == len(cancelled)


def test_listing_by_cursor_returns_a_cursor_only_for_full_pages(q):
    for _ in range(3):
        q.enqueue("t", b"")
    page, cursor = q.list_jobs_after(limit=3)
    assert len(page) == 3 and cursor is not None
    assert q.list_jobs_after(limit=3, after=cursor) == ([], None)
    page, cursor = q.list_jobs_after(limit=4)
    assert len(page) == 3 and cursor is None
    first, cursor = q.list_jobs_after(limit=2)
    rest, end = q.list_jobs_after(limit=2, after=cursor)
    assert len(rest) == 1 and end is None
    assert {j.id for j in first}.isdisjoint({j.id for j in rest})
    page, _ = q.list_jobs_filtered_after(task_name="t", limit=10)
    assert len(page) == 3
    assert len(q.list_jobs_filtered(task_name="nope")) == 0


@pytest.mark.parametrize("after", ["nocolon", "-1:abc", "x:abc", "5:", "+:a", "99999999999999999999:a"])
def test_invalid_cursors_are_value_errors_quoting_the_text(q, after):
    for call in (lambda: q.list_jobs_after(after=after), lambda: q.list_archived_after(after=after),
                 lambda: q.list_jobs_filtered_after(after=after)):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == f"invalid cursor: {after}"
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        q.list_jobs_after(limit=-1, after="nocolon")


def test_archived_listing_by_cursor(q):
    jobs = [q.enqueue("t", b"") for _ in range(3)]
    for j in jobs:
        q.cancel_job(j.id)
    first, cursor = q.list_archived_after(limit=2)
    rest, end = q.list_archived_after(limit=2, after=cursor)
    assert len(first) == 2 and len(rest) == 1 and end is None
    assert {j.id for j in first + rest} == {j.id for j in jobs}


def test_jobs_of_other_namespaces_are_invisible_to_a_scoped_queue(path):
    plain = PyQueue(db_path=path)
    job = plain.enqueue("t", b"")
    scoped = PyQueue(db_path=path, namespace="tenant")
    mine = scoped.enqueue("t", b"")
    assert mine.namespace == "tenant"
    assert scoped.get_job(job.id) is None
    assert plain.get_job(mine.id).id == mine.id
    assert scoped.cancel_job(job.id) is False
    assert scoped.stats()["pending"] == 1


def test_run_control_methods_take_no_arguments(q):
    for name in ("begin_run", "end_run", "request_shutdown"):
        assert getattr(q, name)() is None
        with pytest.raises(TypeError):
            getattr(q, name)(1)
    q.end_run()  # without a live run: stays at zero


def test_a_lock_releasing_call_lets_other_threads_run(q, path):
    # Hold the write lock so migrate() blocks inside SQLite's busy wait.
    blocker = sqlite3.connect(path, isolation_level=None)
    blocker.execute("BEGIN IMMEDIATE")
    started = threading.Event()
    result = {}

    def run():
        started.set()
        try:
            result["report"] = q.migrate()
        except RuntimeError as e:
            result["error"] = e

    worker = threading.Thread(target=run)
    worker.start()
    assert started.wait(30)
    # This thread runs Python while migrate() waits; had it kept the
    # interpreter lock, no Python code could run until it gave up.
    ticks = 0
    while worker.is_alive() and ticks < 20:
        ticks += 1
        threading.Event().wait(0.01)
    assert worker.is_alive(), "migrate() finished while the write lock was held"
    blocker.execute("COMMIT")
    blocker.close()
    worker.join(60)
    assert "report" in result, result


# Regression: the listings held the interpreter lock across their store call,
# so one listing over a large store froze every other Python thread of the
# process for as long as it ran.
@pytest.mark.not_on(
    "sqlite",
    "redis",
    reason="only a PostgreSQL read can be held inside its store call by a lock of the test's own and seen waiting",
)
@pytest.mark.parametrize("listing", ["list_jobs", "list_jobs_after", "list_jobs_filtered", "list_jobs_filtered_after"])
def test_a_listing_waiting_on_its_store_lets_other_threads_run(store, listing):
    import psycopg

    q = store.queue()
    q.enqueue("t", b"")
    holder = psycopg.connect(PG_URL)
    # Ends the hold by itself should this thread never run again, so that a
    # listing that keeps the interpreter lock still returns and the test fails.
    holder.execute("SET idle_in_transaction_session_timeout = '10s'")
    holder.execute(f'LOCK TABLE "{store.schema}".jobs IN ACCESS EXCLUSIVE MODE')
    result = {}

    def run():
        try:
            result["page"] = getattr(q, listing)(limit=3)
        except RuntimeError as e:
            result["error"] = e

    worker = threading.Thread(target=run)
    worker.start()
    # The server shows the listing's read waiting for the table: this thread
    # can ask while the listing is inside its store call only if that call
    # let go of the interpreter lock.
    waiting = (
        "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
        "JOIN pg_namespace s ON s.oid = c.relnamespace WHERE NOT l.granted AND c.relname = 'jobs' AND s.nspname = ?"
    )
    seen = False
    deadline = time.monotonic() + 60
    while worker.is_alive() and not seen and time.monotonic() < deadline:
        seen = store.rows(waiting, (store.schema,))[0][0] > 0
        if not seen:
            time.sleep(0.01)
    try:
        holder.rollback()
    except psycopg.Error:
        pass  # the server ended the hold: this thread was held up past its timeout
    holder.close()
    worker.join(60)
    assert seen, "the listing kept the interpreter lock while it waited for its store"
    page = result["page"]
    jobs = page[0] if isinstance(page, tuple) else page
    assert [j.task_name for j in jobs] == ["t"]
