"""Retention per namespace through run_worker on each backend's real store: two
namespaces with different windows share one store and one elected cleaner;
each namespace's schedulers publish their windows, the cleaner purges every
namespace by the windows it published (never by its own), and each queue's
dry_run_retention counts exactly what the cleaner then deletes.

History is aged by direct SQL; every run cleans on every cycle
(scheduler_cleanup_interval=1).
"""

import json

import pytest

from orvane.task_queue import TaskQueue
from worker_helpers import run_until

DAY_S = 86400
DAY_MS = DAY_S * 1000
TABLES = {
    "archived_jobs": "completed_at",
    "dead_letter": "failed_at",
    "task_logs": "logged_at",
    "task_metrics": "recorded_at",
    "job_errors": "failed_at",
}


def windows(days):
    return {table: days * DAY_S for table in TABLES}


def rows_of(store, ns):
    return {t: store.rows(f"SELECT COUNT(*) FROM {t} WHERE namespace = ?", (ns,))[0][0] for t in TABLES}


def age(store, ns, days):
    for table, column in TABLES.items():
        store.execute(f"UPDATE {table} SET {column} = {column} - ? WHERE namespace = ?", (days * DAY_MS, ns))


def preview(q):
    return json.loads(q.dry_run_retention())["counts"]


def run_once(registered_queue, q, worker_id, done):
    """One worker run of the queue, published by `registered_queue`, until
    `done(q)` holds."""
    tq = registered_queue(q)

    @tq.task("ok")
    def ok():
        return None

    @tq.task("boom")
    def boom():
        raise ValueError("boom")

    return run_until(q, tq.registry, done, worker_id=worker_id)


@pytest.mark.not_on("redis", reason="ages history by days: no call of the queue sets its recorded times")
def test_the_one_cleaner_purges_each_namespace_by_its_own_published_windows(store, registered_queue):
    common = {"scheduler_cleanup_interval": 1, "scheduler_reap_interval": 1, "workers": 1}
    alpha = store.queue(namespace="alpha", retention=windows(1), **common)
    beta = store.queue(namespace="beta", retention=windows(30), **common)

    # History in both namespaces: a completed job, a dead letter with its
    # error, metrics and a log line each.
    for q, worker in ((alpha, "w-alpha"), (beta, "w-beta")):
        done = q.enqueue("ok", TaskQueue.serialize_payload())
        dead = q.enqueue("boom", TaskQueue.serialize_payload(), max_retries=0)
        q.write_task_log(done.id, "ok", "info", "hello")
        settled = lambda q: q.dead_letters(10, 0) and q.get_job(done.id).status == "complete"
        # The first run (alpha's) takes the cleaner's lock and keeps it.
        assert run_once(registered_queue, q, worker, settled)
        assert q.get_job_errors(dead.id)
    assert json.loads(alpha.effective_retention())["windows"]["dead_letter_ttl_ms"] == DAY_MS
    assert json.loads(beta.effective_retention())["windows"]["dead_letter_ttl_ms"] == 30 * DAY_MS
    assert json.loads(beta.effective_retention())["namespace"] == "beta"
    seeded = rows_of(store, "alpha")
    assert seeded == rows_of(store, "beta")
    assert all(seeded[t] >= 1 for t in TABLES), seeded

    # Ten days old: past alpha's windows, within beta's.
    age(store, "alpha", 10)
    age(store, "beta", 10)
    due = preview(alpha)
    assert due == seeded
    assert preview(beta) == {t: 0 for t in TABLES}

    assert run_once(registered_queue, alpha, "w-alpha", lambda q: json.loads(q.dry_run_retention())["total"] == 0)
    assert rows_of(store, "alpha") == {t: seeded[t] - due[t] for t in TABLES}
    assert rows_of(store, "beta") == seeded, "the cleaner's one-day windows reached beta"

    # Forty days old: now past beta's own windows too, and the cleaner (still
    # alpha's worker) purges beta by them.
    age(store, "beta", 30)
    due = preview(beta)
    assert due == seeded
    assert run_once(registered_queue, alpha, "w-alpha", lambda q: json.loads(beta.dry_run_retention())["total"] == 0)
    assert rows_of(store, "beta") == {t: seeded[t] - due[t] for t in TABLES}


def test_effective_retention_is_none_before_any_worker_published(store):
    q = store.queue(namespace="acme")
    assert q.effective_retention() is None
    q.set_setting("retention:effective:acme", '{"enabled": true}')
    assert q.effective_retention() is None
