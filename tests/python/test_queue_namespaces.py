"""A queue bound to a namespace confines its destructive calls to it; a queue
without one acts on every namespace."""

import sqlite3
import time

import pytest

from orvane._orvane import PyQueue

MISSING = "00000000-0000-7000-8000-000000000000"


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "q.db")


def sql(path, statement, args=()):
    con = sqlite3.connect(path)
    with con:
        rows = con.execute(statement, args).fetchall()
    con.close()
    return rows


def place(path, job_id):
    """Where a job is: ("jobs", status), ("archived", status) or None."""
    for table in ("jobs", "archived_jobs"):
        rows = sql(path, f"SELECT status FROM {table} WHERE id = ?", (job_id,))
        if rows:
            return ("jobs" if table == "jobs" else "archived", rows[0][0])
    return None


# Opening a queue archives finished jobs already in the file, so every test
# opens its queues before it finishes jobs behind their back.
@pytest.fixture
def queues(path):
    return {ns: PyQueue(db_path=path, namespace=ns) for ns in ("a", "b", None)}


def seed(queues):
    """One pending job of queue "work", task "t" in namespace "a", in "b" and in none."""
    return {ns: q.enqueue("t", b"", queue="work").id for ns, q in queues.items()}


def finish_long_ago(path, queues=None):
    sql(path, "UPDATE jobs SET status = 2, completed_at = 1")


def archive_long_ago(path, queues):
    finish_long_ago(path)
    assert queues[None].archive_old_jobs(0) == 3


PENDING, RUNNING, COMPLETE, CANCELLED = 0, 1, 2, 5

# method, its argument, how to prepare the seeded jobs, where a job the call
# leaves stays, where a job it takes ends up.
CASES = [
    ("purge_queue", "work", None, ("jobs", PENDING), ("archived", CANCELLED)),
    ("revoke_task", "t", None, ("jobs", PENDING), ("archived", CANCELLED)),
    ("archive_old_jobs", 0, finish_long_ago, ("jobs", COMPLETE), ("archived", COMPLETE)),
    ("purge_completed", 0, archive_long_ago, ("archived", COMPLETE), None),
]


@pytest.mark.parametrize("method, arg, prepare, left, taken", CASES, ids=[c[0] for c in CASES])
def test_a_namespaced_queue_leaves_other_namespaces_alone(path, queues, method, arg, prepare, left, taken):
    ids = seed(queues)
    if prepare:
        prepare(path, queues)
    scoped = queues["a"]
    assert getattr(scoped, method)(arg) == 1
    assert place(path, ids["a"]) == taken
    assert place(path, ids["b"]) == left, "another namespace's job was touched"
    assert place(path, ids[None]) == left, "a job without a namespace was touched"
    assert getattr(scoped, method)(arg) == 0

    assert getattr(queues[None], method)(arg) == 2
    assert place(path, ids["b"]) == taken
    assert place(path, ids[None]) == taken


def test_a_queue_without_namespace_acts_on_every_namespace_at_once(path, queues):
    ids = seed(queues)
    assert queues[None].purge_queue("work") == 3
    assert {place(path, i) for i in ids.values()} == {("archived", CANCELLED)}


def test_purged_and_revoked_jobs_carry_their_reason(path):
    scoped = PyQueue(db_path=path, namespace="a")
    purged = scoped.enqueue("t", b"", queue="work")
    revoked = scoped.enqueue("u", b"", queue="mail")
    kept = scoped.enqueue("v", b"", queue="mail")
    assert scoped.purge_queue("work") == 1
    assert scoped.revoke_task("u") == 1
    assert scoped.get_job(purged.id).error == "purged"
    assert scoped.get_job(revoked.id).error == "revoked"
    assert scoped.get_job(kept.id).status == "pending"


def test_purge_completed_keeps_recent_jobs_of_its_namespace(path):
    scoped = PyQueue(db_path=path, namespace="a")
    old, recent = scoped.enqueue("t", b"").id, scoped.enqueue("t", b"").id
    now = int(time.time() * 1000)
    sql(path, "UPDATE jobs SET status = 2, completed_at = ? WHERE id = ?", (1, old))
    sql(path, "UPDATE jobs SET status = 2, completed_at = ? WHERE id = ?", (now, recent))
    assert scoped.archive_old_jobs(3600) == 1
    assert place(path, recent) == ("jobs", COMPLETE)
    assert scoped.archive_old_jobs(0) == 1
    assert scoped.purge_completed(3600) == 1
    assert place(path, old) is None
    assert place(path, recent) == ("archived", COMPLETE)


def mark_running(path, *job_ids):
    for job_id in job_ids:
        sql(path, "UPDATE jobs SET status = 1, started_at = created_at, cancel_requested = 1 WHERE id = ?",
            (job_id,))


def test_requeue_job_puts_a_running_job_back_and_due(path):
    q = PyQueue(db_path=path)
    job = q.enqueue("t", b"", delay_seconds=3600)
    assert q.requeue_job(job.id) is False, "a Pending job is not requeued"
    mark_running(path, job.id)
    before = int(time.time() * 1000)
    assert q.requeue_job(job.id) is True
    back = q.get_job(job.id)
    assert back.status == "pending"
    assert back.started_at is None
    assert before <= back.scheduled_at <= int(time.time() * 1000)
    assert q.is_cancel_requested(job.id) is False
    assert q.requeue_job(job.id) is False
    assert q.requeue_job(MISSING) is False


def test_requeue_job_refuses_finished_jobs(path):
    q = PyQueue(db_path=path)
    job = q.enqueue("t", b"")
    finish_long_ago(path)
    assert q.requeue_job(job.id) is False
    assert q.get_job(job.id).status == "complete"
    q.archive_old_jobs(0)
    assert q.requeue_job(job.id) is False
    assert place(path, job.id) == ("archived", COMPLETE)


def test_requeue_job_is_confined_to_the_queue_namespace(path, queues):
    ids = seed(queues)
    mark_running(path, *ids.values())
    scoped = queues["a"]
    assert scoped.requeue_job(ids["b"]) is False
    assert scoped.requeue_job(ids[None]) is False
    assert place(path, ids["b"]) == ("jobs", RUNNING)
    assert place(path, ids[None]) == ("jobs", RUNNING)
    assert scoped.requeue_job(ids["a"]) is True
    assert place(path, ids["a"]) == ("jobs", PENDING)

    plain = queues[None]
    assert plain.requeue_job(ids["b"]) is True
    assert plain.requeue_job(ids[None]) is True


@pytest.mark.parametrize("method", ["purge_completed", "archive_old_jobs"])
def test_negative_ages_are_refused_before_touching_storage(path, queues, method):
    ids = seed(queues)
    (archive_long_ago if method == "purge_completed" else finish_long_ago)(path, queues)
    before = {i: place(path, i) for i in ids.values()}
    with pytest.raises(ValueError) as info:
        getattr(queues["a"], method)(-10)
    assert str(info.value) == "older_than_seconds must be non-negative"
    assert {i: place(path, i) for i in ids.values()} == before
