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


def test_purged_and_revoked_jobs_carry_their_reason(store):
    scoped = store.queue(namespace="a")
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


# ---- Locks, topics and pending counts of two namespaces on one store ---------
#
# Regression: locks, topics and count_pending_by_queue ignored the queue's
# namespace: a queue of namespace "b" read and released namespace "a"'s lock,
# read and acked "a"'s topic messages and unsubscribed its subscription.


def populate(a):
    """Namespace a's lock, topic (a log and a fan-out subscription, two
    publishes, the first message leased, the second free to lease) and two
    pending jobs of queue "work"; returns the leased message's id."""
    assert a.acquire_lock("job-lock", "owner-a", 60_000)
    a.register_subscription("orders", "audit", "unused", mode="log")
    a.register_subscription("orders", "mail", "send_mail")
    assert len(a.publish("orders", b"order-1")) == 1
    (message_id, *_), = a.lease_topic_messages("orders", "audit", 10, 60_000)
    assert len(a.publish("orders", b"order-2")) == 1
    a.enqueue("t", b"", queue="work")
    a.enqueue("t", b"", queue="work")
    return message_id


def state_of(a):
    lock = a.get_lock_info("job-lock")
    return (
        lock and (lock["lock_name"], lock["owner_id"]),
        [m[:2] for m in a.read_topic_messages("orders", "audit", 10)],
        sorted(a.list_subscriptions()),
        a.count_pending_by_queue("work"),
    )


# What queue "b" tries, and what it must get: never anything of a's.
CROSS_NAMESPACE = [
    ("get_lock_info", lambda b, m: b.get_lock_info("job-lock"), None),
    ("release_lock", lambda b, m: b.release_lock("job-lock", "owner-a"), False),
    ("extend_lock", lambda b, m: b.extend_lock("job-lock", "owner-a", 60_000), False),
    ("acquire_lock", lambda b, m: b.acquire_lock("job-lock", "owner-b", 60_000), True),
    ("read_topic_messages", lambda b, m: b.read_topic_messages("orders", "audit", 10), []),
    ("lease_topic_messages", lambda b, m: b.lease_topic_messages("orders", "audit", 10, 60_000), []),
    ("ack_topic_cursor", lambda b, m: b.ack_topic_cursor("orders", "audit", m), False),
    ("ack_message", lambda b, m: b.ack_message("orders", "audit", m), False),
    ("nack_message", lambda b, m: b.nack_message("orders", "audit", m), False),
    ("unsubscribe", lambda b, m: b.unsubscribe("orders", "mail"), False),
    ("set_subscription_active", lambda b, m: b.set_subscription_active("orders", "audit", False), False),
    ("list_subscriptions", lambda b, m: b.list_subscriptions(), []),
    ("list_subscriptions of the topic", lambda b, m: b.list_subscriptions("orders"), []),
    ("topic_log_stats", lambda b, m: b.topic_log_stats(), []),
    ("topic_backlog_stats", lambda b, m: b.topic_backlog_stats(), []),
    ("publish", lambda b, m: b.publish("orders", b"order-b"), []),
    ("count_pending_by_queue", lambda b, m: b.count_pending_by_queue("work"), 0),
]


@pytest.mark.parametrize("call, expected", [(c[1], c[2]) for c in CROSS_NAMESPACE],
                         ids=[c[0] for c in CROSS_NAMESPACE])
def test_locks_topics_and_pending_counts_of_one_namespace_are_invisible_to_another(store, call, expected):
    a, b = store.queue(namespace="a"), store.queue(namespace="b")
    message_id = populate(a)
    before = state_of(a)
    assert call(b, message_id) == expected
    assert state_of(a) == before, "queue b changed namespace a's state"
    assert a.ack_message("orders", "audit", message_id) is True, "a's lease was settled by b"


def test_a_queue_without_namespace_counts_every_namespace_and_sees_their_names_as_stored(store):
    a, b, plain = store.queue(namespace="a"), store.queue(namespace="b"), store.queue()
    populate(a)
    b.enqueue("t", b"", queue="work")
    plain.enqueue("t", b"", queue="work")
    assert plain.count_pending_by_queue("work") == 4
    assert a.count_pending_by_queue("work") == 2
    assert b.count_pending_by_queue("work") == 1

    # A namespace's lock and topics are stored under "ns:<length>:<namespace>:<name>".
    assert plain.get_lock_info("job-lock") is None
    assert plain.get_lock_info("ns:1:a:job-lock")["owner_id"] == "owner-a"
    assert plain.acquire_lock("job-lock", "owner-plain", 60_000) is True
    assert a.get_lock_info("job-lock")["owner_id"] == "owner-a"
    assert {s[0] for s in plain.list_subscriptions()} == {"ns:1:a:orders"}
    assert plain.read_topic_messages("orders", "audit", 10) == []
    assert a.list_subscriptions("orders")[0][0] == "orders"


def test_job_listings_take_their_namespace_from_their_argument_and_list_every_one_without_it(store):
    # Pins what the README once stated wrongly: a namespaced queue's listings without `namespace=` are store-wide,
    # while its lookups and counts keep to its namespace.
    a, b = store.queue(namespace="a"), store.queue(namespace="b")
    ja, jb = a.enqueue("t", b""), b.enqueue("t", b"")
    both = {ja.id, jb.id}
    assert {j.id for j in a.list_jobs()} == both
    assert {j.id for j in a.list_jobs_filtered()} == both
    assert {j.id for j in a.list_jobs_after()[0]} == both
    assert [j.id for j in a.list_jobs(namespace="b")] == [jb.id]
    assert [j.id for j in a.list_jobs_filtered_after(namespace="a")[0]] == [ja.id]
    assert a.get_job(jb.id) is None and a.stats()["pending"] == 1
