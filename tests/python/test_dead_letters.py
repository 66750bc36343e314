"""Dead letters, replays and the history beside the jobs, from Python, on
each backend: a failing task's road into the dead letters and back out, the
listings with their dict keys and cursors, deletes and purges, replays with
their history, job errors, task metrics and the task log."""

import json
import logging
import threading
import time

import pytest

from orvane import log_config
from orvane.task_queue import TaskQueue
from conftest import redis_command
from worker_helpers import Until, run_until, settled

WAIT = 60.0
DEAD_KEYS = ["id", "original_job_id", "queue", "task_name", "error", "retry_count", "failed_at", "metadata",
             "dlq_retry_count"]


@pytest.fixture
def queue(store, registered_queue):
    q = store.queue(workers=2)
    return q, registered_queue(q), store


def run_until_settled(q, registry):
    assert run_until(q, registry, settled)


def dead_entry(store, q, task="t", failed_at=None, ns=None):
    """A dead letter of a fresh job; returns its id."""
    job = q.enqueue(task, b"")
    failed_at = failed_at if failed_at is not None else int(time.time() * 1000)
    if store.backend == "redis":
        # The document and its two indices, as a move into the dead letters
        # writes them (the job itself stays pending: no test here runs it).
        entry = {"id": "d-" + job.id, "original_job_id": job.id, "queue": "default", "task_name": task,
                 "payload": [], "error": "boom", "retry_count": 1, "failed_at": failed_at, "metadata": None,
                 "notes": None, "priority": 0, "max_retries": 3, "timeout_ms": 1000, "result_ttl_ms": None,
                 "namespace": ns, "dlq_retry_count": 0, "shed": False, "origin_job_id": job.id,
                 "job_metadata": None, "enqueued_by": None}
        seg = "-" if ns is None else f"{len(ns.encode())}:{ns}"
        redis_command("SET", "orvane:dlq:" + entry["id"], json.dumps(entry, separators=(",", ":")), db=store.db)
        for index in ("orvane:dlq:all", "orvane:dlq:by_ns:" + seg):
            redis_command("ZADD", index, failed_at, entry["id"], db=store.db)
        return entry["id"]
    store.execute("UPDATE jobs SET status = 4, completed_at = created_at, error = 'boom' WHERE id = ?", (job.id,))
    store.execute(
        "INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at, "
        "priority, max_retries, timeout_ms, dlq_retry_count, shed, origin_job_id, namespace) "
        "VALUES (?, ?, 'default', ?, ?, 'boom', 1, ?, 0, 3, 1000, 0, ?, ?, ?)",
        ("d-" + job.id, job.id, task, b"", failed_at, False, job.id, ns),
    )
    return "d-" + job.id


def test_a_failing_task_dies_with_its_error_history_and_a_retry_runs_it_to_completion(queue):
    q, tq, store = queue
    state = {"fail": True}

    @tq.task("flaky")
    def flaky():
        if state["fail"]:
            raise ValueError("not yet")
        return "done"

    job = q.enqueue("flaky", TaskQueue.serialize_payload(), max_retries=1)
    run_until_settled(q, tq.registry)
    assert q.get_job(job.id).status == "dead"

    [entry] = q.dead_letters()
    assert list(entry) == DEAD_KEYS
    assert (entry["original_job_id"], entry["task_name"], entry["retry_count"], entry["dlq_retry_count"]) == (
        job.id, "flaky", 1, 0)
    assert "not yet" in entry["error"]
    errors = q.get_job_errors(job.id)
    assert [list(e) for e in errors] == [["id", "job_id", "attempt", "error", "failed_at"]] * 2
    assert [e["attempt"] for e in errors] == [0, 1]
    assert all("not yet" in e["error"] for e in errors)

    state["fail"] = False
    new_id = q.retry_dead(entry["id"])
    assert new_id not in (entry["id"], job.id)
    assert q.dead_letters() == []
    run_until_settled(q, tq.registry)
    retried = q.get_job(new_id)
    assert retried.status == "complete"
    assert json.loads(retried.metadata) == {"__dlq_retry_count": 1, "__origin_job_id": job.id}

    metrics = q.get_metrics()
    assert [m["job_id"] for m in metrics if m["succeeded"]] == [new_id]
    assert list(metrics[0]) == ["id", "task_name", "job_id", "wall_time_ns", "memory_bytes", "succeeded",
                                "recorded_at"]
    assert q.get_metrics(task_name="other") == []

    with pytest.raises(RuntimeError, match=f"^job not found: {entry['id']}$"):
        q.retry_dead(entry["id"])


def test_dead_jobs_are_listed_in_the_archive_by_offset_and_cursor_and_nothing_is_due_yet(queue):
    q, tq, _ = queue

    @tq.task("doomed")
    def doomed():
        raise ValueError("no")

    jobs = [q.enqueue("doomed", TaskQueue.serialize_payload(), max_retries=0) for _ in range(3)]
    run_until_settled(q, tq.registry)
    listed = q.list_archived(limit=10)
    assert sorted(j.id for j in listed) == sorted(j.id for j in jobs)
    assert {j.status for j in listed} == {"dead"}
    assert [j.id for j in q.list_archived(limit=1, offset=2)] == [listed[2].id]
    first, cursor = q.list_archived_after(limit=2)
    rest, end = q.list_archived_after(limit=2, after=cursor)
    assert [j.id for j in first + rest] == [j.id for j in listed]
    assert cursor is not None and end is None
    report = json.loads(q.dry_run_retention({"dead_letter": 86_400, "archived_jobs": 86_400}))
    assert (report["counts"]["archived_jobs"], report["counts"]["dead_letter"]) == (0, 0)
    assert len(q.dead_letters()) == 3


def test_the_listings_page_newest_first_and_the_cursor_walks_every_entry_once(queue):
    q, _, store = queue
    ids = [dead_entry(store, q, failed_at=at) for at in (5_000, 4_000, 4_000, 4_000, 3_000)]
    expected = [ids[0]] + sorted(ids[1:4], reverse=True) + [ids[4]]
    assert [e["id"] for e in q.dead_letters(limit=10)] == expected
    assert [e["id"] for e in q.dead_letters(limit=1, offset=4)] == [ids[4]]
    assert q.dead_letters(limit=0) == []

    seen, cursor = [], None
    while True:
        page, cursor = q.dead_letters_after(limit=2, after=cursor)
        seen += [e["id"] for e in page]
        if cursor is None:
            break
        assert cursor == f"{page[-1]['failed_at']}:{page[-1]['id']}"
    assert seen == expected
    assert q.dead_letters_after(limit=0) == ([], None)

    other = dead_entry(store, q, task="other", failed_at=6_000)
    assert [e["id"] for e in q.dead_letters_by_task("other")] == [other]
    assert q.dead_letters_by_task("t", limit=0) == []


@pytest.mark.parametrize("call", ["dead_letters", "dead_letters_by_task"])
@pytest.mark.parametrize("limit, offset", [(-1, 0), (0, -1)])
def test_negative_pages_are_refused(queue, call, limit, offset):
    q, _, _ = queue
    args = ("t",) if call == "dead_letters_by_task" else ()
    with pytest.raises(ValueError, match="^limit and offset must be non-negative$"):
        getattr(q, call)(*args, limit=limit, offset=offset)


@pytest.mark.parametrize("cursor", ["12", ":x", "+:x", "-1:x", "9223372036854775808:x", "12:", "1a:x"])
def test_a_cursor_that_does_not_parse_is_refused_after_the_limit(queue, cursor):
    q, _, _ = queue
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        q.dead_letters_after(limit=-1, after=cursor)
    with pytest.raises(ValueError, match=f"^invalid cursor: {cursor.replace('+', '[+]')}$"):
        q.dead_letters_after(after=cursor)


def test_deletes_and_purges(queue):
    q, _, store = queue
    now = int(time.time() * 1000)
    old = dead_entry(store, q, failed_at=now - 10_000)
    fresh = dead_entry(store, q, failed_at=now + 60_000)
    gone = dead_entry(store, q, task="gone")
    assert q.delete_dead(old) is True
    assert q.delete_dead(old) is False
    assert q.purge_dead_by_task("gone") == 1
    assert q.purge_dead_by_task("gone") == 0
    assert gone not in [e["id"] for e in q.dead_letters()]

    again = dead_entry(store, q, failed_at=now - 10_000)
    with pytest.raises(ValueError, match="^older_than_seconds must be non-negative$"):
        q.purge_dead(-1)
    assert q.purge_dead(2**62) == 0
    assert q.purge_dead(5) == 1
    assert [e["id"] for e in q.dead_letters()] == [fresh]
    assert again not in [e["id"] for e in q.dead_letters()]


def test_a_queue_with_a_namespace_sees_and_touches_only_its_own_dead_letters(store):
    plain = store.queue()
    scoped = store.queue(namespace="acme")
    mine = dead_entry(store, plain, ns="acme")
    theirs = dead_entry(store, plain)
    assert [e["id"] for e in scoped.dead_letters()] == [mine]
    assert {e["id"] for e in plain.dead_letters()} == {mine, theirs}
    assert scoped.delete_dead(theirs) is False
    with pytest.raises(RuntimeError, match=f"^job not found: {theirs}$"):
        scoped.retry_dead(theirs)
    assert plain.get_job(scoped.retry_dead(mine)).namespace == "acme"


def test_replay_copies_the_job_records_its_history_and_keeps_to_the_namespace(store):
    q = store.queue()
    source = store.queue(namespace="acme").enqueue("t", b"payload", priority=3, max_retries=7, notes="n",
                                                   metadata='{"x":1}')
    store.set_job(source.id, status=2, completed_at=source.created_at - 1, error="old")
    q.archive_old_jobs(0)
    replay_id = q.replay_job(source.id)
    replay = q.get_job(replay_id)
    assert (replay.queue, replay.task_name, replay.payload_bytes, replay.priority, replay.max_retries, replay.notes,
            replay.namespace, replay.status) == ("default", "t", b"payload", 3, 7, "n", "acme", "pending")
    assert replay.metadata == json.dumps({"replayed_from": source.id}, separators=(",", ":"))
    [entry] = q.get_replay_history(source.id)
    assert list(entry) == ["id", "original_job_id", "replay_job_id", "replayed_at", "original_error", "replay_error"]
    assert (entry["original_job_id"], entry["replay_job_id"], entry["original_error"], entry["replay_error"]) == (
        source.id, replay_id, "old", None)
    assert q.get_replay_history(replay_id) == []

    with pytest.raises(ValueError, match="^Job not found: nope$"):
        q.replay_job("nope")
    with pytest.raises(ValueError, match=f"^Job not found: {source.id}$"):
        store.queue(namespace="other").replay_job(source.id)


@pytest.mark.not_on("redis", reason="fails the replay-history write by dropping its table: Redis has no table to drop")
def test_a_replay_whose_history_cannot_be_written_is_enqueued_and_warned_about(store):
    # Regression: the failure of the history write was dropped without a trace.
    q = store.queue()
    source = q.enqueue("t", b"")
    store.execute("DROP TABLE replay_history")
    log_config.configure()
    handler = Until("replay of job " + source.id)
    logger = logging.getLogger("_orvane.py_queue")
    logger.addHandler(handler)
    try:
        replay_id = q.replay_job(source.id)
        assert handler.arrived.wait(WAIT)
    finally:
        logger.removeHandler(handler)
    assert q.get_job(replay_id).status == "pending"
    [record] = handler.records
    assert record.levelno == logging.WARNING
    assert record.getMessage().startswith(f"replay of job {source.id} as {replay_id} was not recorded")


def test_task_log_lines_read_back_oldest_first_and_search_newest_first(store):
    q = store.queue()
    q.write_task_log("j1", "t", "INFO", "first", extra='{"k":1}')
    q.write_task_log("j1", "t", "info", "second")
    q.write_task_log("j2", "u", "error", "other job")
    earlier = {"first": 2000, "second": 1000}
    store.move_task_logs(lambda message, at: at - earlier[message] if message in earlier else None)
    lines = q.get_task_logs("j1")
    assert [line["message"] for line in lines] == ["first", "second"]
    assert list(lines[0]) == ["id", "job_id", "task_name", "level", "message", "extra", "logged_at"]
    assert (lines[0]["extra"], lines[1]["extra"]) == ('{"k":1}', None)
    assert [line["message"] for line in q.query_task_logs()] == ["other job", "second", "first"]
    assert [line["message"] for line in q.query_task_logs(level="info")] == ["second"]
    assert [line["message"] for line in q.query_task_logs(task_name="t", limit=1)] == ["second"]
    assert q.query_task_logs(limit=0) == []
    assert q.query_task_logs(since_seconds=-60) == []
    assert len(q.query_task_logs(since_seconds=2**62)) == 3
    with pytest.raises(ValueError, match="^limit must be non-negative$"):
        q.query_task_logs(limit=-1)
    assert store.queue(namespace="acme").get_task_logs("j1") == []


def test_task_logs_and_replays_read_back_through_the_queue(store):
    q, acme = store.queue(), store.queue(namespace="acme")
    q.write_task_log("j1", "t", "INFO", "first", extra='{"k":1}')
    acme.write_task_log("j1", "t", "info", "scoped")
    [line] = acme.get_task_logs("j1")
    assert (line["message"], line["level"], line["extra"]) == ("scoped", "info", None)
    assert sorted(line["message"] for line in q.get_task_logs("j1")) == ["first", "scoped"]
    assert [line["message"] for line in acme.query_task_logs(task_name="t")] == ["scoped"]
    assert [line["message"] for line in q.query_task_logs(level="INFO")] == ["first"]
    assert q.query_task_logs(limit=0) == []

    source = q.enqueue("t", b"payload")
    first, second = q.replay_job(source.id), q.replay_job(source.id)
    assert q.get_job(first).payload_bytes == b"payload"
    history = q.get_replay_history(source.id)
    assert {e["replay_job_id"] for e in history} == {first, second}
    assert history[0]["replayed_at"] >= history[1]["replayed_at"]
    assert all(e["original_job_id"] == source.id and e["original_error"] is None for e in history)
    assert q.get_replay_history(first) == []


def test_the_retention_dry_run_counts_what_the_purges_then_delete(store):
    q = store.queue()
    now = int(time.time() * 1000)
    day = 86_400_000
    for at in (now - 3 * day, now - 3 * day, now):
        dead_entry(store, q, failed_at=at)
    done = [q.enqueue("t", b"").id for _ in range(3)]
    for job_id, at in zip(done, (now - 3 * day, now - 3 * day, now - 3 * day)):
        store.set_job(job_id, status=2, completed_at=at)
    q.archive_old_jobs(0)
    # dead_entry's jobs are archived as Dead just now: neither window takes them.
    q.write_task_log("j", "t", "info", "old")
    store.move_task_logs(lambda message, at: now - 3 * day)

    report = json.loads(q.dry_run_retention({"dead_letter": 86_400, "archived_jobs": 86_400, "task_logs": 86_400}))
    assert list(report) == ["enabled", "defaulted", "namespace", "reference_time", "windows", "counts", "total"]
    assert (report["enabled"], report["defaulted"], report["namespace"]) == (True, False, "default")
    assert report["windows"] == {"archived_jobs_ttl_ms": 86_400_000, "dead_letter_ttl_ms": 86_400_000,
                                 "task_logs_ttl_ms": 86_400_000, "task_metrics_ttl_ms": None,
                                 "job_errors_ttl_ms": None}
    assert report["counts"] == {"archived_jobs": 3, "dead_letter": 2, "task_logs": 1, "task_metrics": 0,
                                "job_errors": 0}
    assert report["total"] == 6
    assert q.purge_dead(86_400) == report["counts"]["dead_letter"]
    assert q.purge_completed(86_400) == report["counts"]["archived_jobs"]
    after = json.loads(q.dry_run_retention({"dead_letter": 86_400, "archived_jobs": 86_400}))
    assert after["total"] == 0

    disabled = json.loads(q.dry_run_retention({}))
    assert (disabled["enabled"], disabled["total"]) == (False, 0)
    assert json.loads(q.dry_run_retention())["defaulted"] is True
    with pytest.raises(ValueError, match="^unknown retention table 'jobs'$"):
        q.dry_run_retention({"jobs": 1})
    with pytest.raises(ValueError, match="^retention windows must be non-negative$"):
        q.dry_run_retention({"dead_letter": -1})
