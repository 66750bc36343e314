"""The scheduler's maintenance through run_worker on each backend's real store: a
task that overruns its timeout is failed by the reaper and its late result is
fenced off; the Running jobs of a worker killed with SIGKILL are recovered by
the next worker once the dead worker's heartbeat is stale; a dead letter is
re-enqueued by the dead-letter auto-retry; a job left waiting on one that
ended without its cascade is cancelled by the cleanup.

Each run reaps on every cycle (scheduler_reap_interval=1) unless a case says
otherwise, and is stopped by a thread that calls request_shutdown once the
awaited state is reached.
"""

import os
import subprocess
import sys
import threading
import time

import pytest

from orvane import _orvane
from orvane.task_queue import TaskQueue
from conftest import redis_command
from worker_helpers import HEARTBEAT_AGE_S, LOAD, SETTLED_TIMEOUT, bound, child_program, recovery_bound, run_until, wait_for

def make_queue(registered_queue, store, reap_interval=1, **options):
    q = store.queue(scheduler_reap_interval=reap_interval, **options)
    return q, registered_queue(q)


def test_a_task_past_its_timeout_is_failed_by_the_reaper_and_its_late_success_is_dropped(store, registered_queue):
    q, tq = make_queue(registered_queue, store, workers=2)
    release = threading.Event()
    returned = threading.Event()

    @tq.task("slow.block")
    def block():
        release.wait(SETTLED_TIMEOUT)
        returned.set()
        return "too late"

    job = q.enqueue("slow.block", TaskQueue.serialize_payload(), max_retries=0, timeout=1)

    def done(q):
        # Let the attempt finish only once the reaper has settled the job.
        if q.get_job(job.id).status == "dead":
            release.set()
        return returned.is_set()

    try:
        reached = run_until(q, tq.registry, done)
    finally:
        release.set()
    assert reached

    got = q.get_job(job.id)
    assert got.status == "dead"
    assert got.error == "job timed out after 1000ms"
    assert got.result_bytes is None
    assert [e["error"] for e in q.dead_letters() if e["original_job_id"] == job.id] == ["job timed out after 1000ms"]
    assert [e["error"] for e in q.get_job_errors(job.id)] == ["job timed out after 1000ms"]


CHILD = child_program(
    """
    import json, sys, time
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**json.loads(sys.argv[1]), workers=1)
    tq = TaskQueue(q).register()

    @tq.task("orphan.work")
    def work():
        print("started", flush=True)
        time.sleep(120)

    q.begin_run()
    q.run_worker(tq.registry, [], worker_id="w-killed", drain_timeout_secs=1)
    """
)


def recover_a_killed_workers_job(registered_queue, tmp_path, store, reap_interval, within):
    """Kills a worker process with SIGKILL while its job runs, ages its
    heartbeat past the dead-worker threshold and runs a rescuer reaping every
    `reap_interval` ticks until the job has run again; the wait is bounded by
    `within`."""
    script = tmp_path / "child_worker.py"
    script.write_text(CHILD)
    q, tq = make_queue(registered_queue, store, reap_interval, workers=1)
    job = q.enqueue("orphan.work", TaskQueue.serialize_payload(), max_retries=1)

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    worker = subprocess.Popen([sys.executable, str(script), store.spec], env=env, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert worker.stdout.readline().strip() == "started"
        assert wait_for(lambda: store.claim_owners() == {"w-killed"})
        worker.kill()
        worker.communicate(timeout=SETTLED_TIMEOUT)
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.communicate()
    assert q.get_job(job.id).status == "running"

    # Age the dead worker's heartbeat past 30 s instead of waiting for it; a
    # beat it sent just before it died may reach the store after this write,
    # so the write is made again until the job is recovered.
    def age_heartbeat():
        store.set_worker_heartbeat("w-killed", int(time.time() * 1000) - 60_000)

    def recovered(q):
        age_heartbeat()
        return q.get_job(job.id).status == "complete"

    age_heartbeat()

    @tq.task("orphan.work")
    def work():
        return "recovered"

    reached = run_until(q, tq.registry, recovered, worker_id="w-rescuer", timeout=within)
    assert reached

    got = q.get_job(job.id)
    assert TaskQueue.deserialize_result(got.result_bytes) == "recovered"
    assert got.retry_count == 1
    assert [(e["attempt"], e["error"]) for e in q.get_job_errors(job.id)] == [
        (0, "worker w-killed died; recovering in-flight job")
    ]


@pytest.mark.parametrize("reap_interval, within", [
    (1, recovery_bound(since_beat_s=60, reap_interval=1)),
    # Fault: a run reaped first on call reap_interval (100 push-mode ticks, 20 s), so under worker churn most workers died before their first reap and the jobs of the dead waited past the documented 50 s.
    (1_000_000, bound(HEARTBEAT_AGE_S / 3)),
], ids=["reaping-every-tick", "first-reap-of-a-long-interval"])
def test_jobs_of_a_worker_killed_mid_run_are_recovered_once_its_heartbeat_is_stale(tmp_path, store, registered_queue,
                                                                                    reap_interval, within):
    # The heartbeat is already past the age: the rescuer recovers the job at
    # its first reap, on its first tick or, however long its interval, a
    # third of the dead-worker threshold into its run.
    recover_a_killed_workers_job(registered_queue, tmp_path, store, reap_interval, within)


BULK_LOCKS = 200_000
# A reap's look at each of them, one script call each, on the shared server
# beside the other suites' clients: 30 s was seen passed there. The fault this
# guards against holds the recovery back for as long as the locks stay, so a
# longer bound still catches it.
LOCK_WALK_S = 60.0
# Made 5,000 a script, so that no script holds the server up for long.
MAKE_LOCKS = """
for i = tonumber(ARGV[1]), tonumber(ARGV[2]) do
  redis.call('HSET', KEYS[1] .. i, 'lock_name', 'bulk:' .. i, 'owner_id', 'elsewhere', 'acquired_at', '0',
             'expires_at', '9007199254740993')
end
return 1
"""


@pytest.mark.not_on("sqlite", "postgres", reason="the lock reaping is one indexed statement there, not a walk of the keys")
def test_a_reap_whose_scans_outlast_the_stall_bound_on_a_store_that_answers_still_recovers_the_dead(tmp_path, store,
                                                                                                   registered_queue):
    # Fault: the reap timed its expiry scan and its lock reaping (a SCAN of every key on Redis) as one store access with its quick steps; on a large store they took longer than the outage gate's 2 s stall bound while the server answered every call, so each reap closed the gate and held the dead workers' jobs back 30 s at a time, for as long as the store stayed that large.
    # Locks held far into the future: each is looked at by every reap and
    # none lapses, so every reap's lock walk takes seconds however fast the
    # machine (a round trip each), while each call is answered at once.
    for first in range(1, BULK_LOCKS + 1, 5000):
        assert redis_command("EVAL", MAKE_LOCKS, 1, "orvane:lock:bulk:", first, first + 4999, db=store.db) == 1
    recover_a_killed_workers_job(registered_queue, tmp_path, store, 1, recovery_bound(since_beat_s=60, reap_interval=1) + LOAD * LOCK_WALK_S)


def test_a_dead_letter_is_re_enqueued_by_the_auto_retry(store, registered_queue):
    # The auto-retry runs every 60th cycle: a fast poll interval and a job
    # that re-enqueues itself keep the cycles coming.
    q, tq = make_queue(registered_queue, store, workers=1, dlq_auto_retry_delay=0, scheduler_poll_interval_ms=1)
    attempts = []

    @tq.task("flaky.once")
    def flaky():
        attempts.append(len(attempts))
        if len(attempts) == 1:
            raise ValueError("first attempt fails")
        return "second time lucky"

    def retried_and_done():
        return len(completed_retries()) == 1

    def completed_retries():
        return [j for j in store.reader().list_archived(limit=1000)
                if j.task_name == "flaky.once" and j.status == "complete"]

    @tq.task("keep.cycling")
    def cycle():
        if not retried_and_done():
            q.enqueue("keep.cycling", TaskQueue.serialize_payload())

    original = q.enqueue("flaky.once", TaskQueue.serialize_payload(), max_retries=0)
    q.enqueue("keep.cycling", TaskQueue.serialize_payload())
    reached = run_until(q, tq.registry, lambda q: retried_and_done())
    assert reached

    assert attempts == [0, 1]
    assert q.get_job(original.id).status == "dead"
    assert q.dead_letters() == []
    [retry] = completed_retries()
    new_id, metadata = retry.id, retry.metadata
    assert new_id != original.id
    assert metadata == '{"__dlq_retry_count":1,"__origin_job_id":"%s"}' % original.id
    assert TaskQueue.deserialize_result(q.get_job(new_id).result_bytes) == "second time lucky"


# Fault: a job waiting on one that a purge of the previous release had
# cancelled without its cascade (cut between the two) stayed pending for good
# in a queue no worker served.
@pytest.mark.not_on("redis", reason="Redis ends such a job at the claim that meets it, not in a sweep")
def test_a_dependent_left_behind_a_job_cancelled_without_its_cascade_is_cancelled_by_any_worker(store, registered_queue):
    q, tq = make_queue(registered_queue, store, workers=1, scheduler_cleanup_interval=1)
    payload = TaskQueue.serialize_payload()
    parent = q.enqueue("noop", payload, queue="bk")
    kid = q.enqueue("noop", payload, queue="kids", depends_on=[parent.id])
    grandkid = q.enqueue("noop", payload, queue="kids", depends_on=[kid.id])
    blocked = q.enqueue("noop", payload, queue="kids", depends_on=[q.enqueue("noop", payload, queue="bk").id])
    # As the cut purge left it: the parent archived, its dependents pending.
    store.execute(
        "INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
        "completed_at, retry_count, max_retries, error, timeout_ms, cancel_requested) SELECT id, queue, task_name, "
        "payload, 5, priority, created_at, scheduled_at, created_at, retry_count, max_retries, 'purged', timeout_ms, 0 "
        "FROM jobs WHERE id = ?", (parent.id,))
    store.execute("DELETE FROM jobs WHERE id = ?", (parent.id,))
    assert q.get_job(kid.id).status == "pending"

    # A worker of another queue: no claim of its own meets them.
    assert run_until(q, tq.registry, lambda q: q.get_job(grandkid.id).status == "cancelled", queues=["elsewhere"])
    assert q.get_job(kid.id).error == f"dependency cancelled: {parent.id}"
    assert q.get_job(grandkid.id).error == f"dependency cancelled: {kid.id}"
    assert q.get_job(blocked.id).status == "pending"


def test_a_cleaner_that_stops_hands_the_retention_lock_on_at_once(store, registered_queue):
    # Fault: a stopped worker kept the cleaner's lock until its 300 s lease
    # ran out, so no worker purged anything for five minutes after it.
    q, tq = make_queue(registered_queue, store, workers=1, scheduler_cleanup_interval=1)

    def cleaner_is(owner):
        return lambda q: (q.get_lock_info("orvane:retention") or {}).get("owner_id") == owner

    assert run_until(q, tq.registry, cleaner_is("w-first"), worker_id="w-first")
    assert q.get_lock_info("orvane:retention") is None
    assert run_until(q, tq.registry, cleaner_is("w-next"), worker_id="w-next")
    assert q.get_lock_info("orvane:retention") is None


@pytest.mark.parametrize(
    "retention, kept",
    [
        # An empty retention dict turns the windows off: old history stays.
        ({}, True),
        # No setting at all: the recommended windows apply (archive: 7 days).
        (None, False),
        ({"archived_jobs": 90 * 86400}, True),
    ],
)
def test_the_cleaner_applies_the_queues_own_retention_setting(store, registered_queue, retention, kept):
    # Regression: the worker once dropped the queue's retention setting, so the
    # cleaner fell back to the default windows and deleted history the queue
    # had asked to keep.
    options = {} if retention is None else {"retention": retention}
    q, tq = make_queue(registered_queue, store, workers=1, scheduler_cleanup_interval=1, **options)

    @tq.task("noop")
    def noop():
        return None

    old = q.enqueue("noop", TaskQueue.serialize_payload())
    # One worker id for both runs: the first run takes the cleaner's lock.
    reached = run_until(q, tq.registry, lambda q: q.get_job(old.id).status == "complete", worker_id="w-cleaner")
    assert reached
    forty_days_ms = 40 * 86400 * 1000
    store.shift_archived_job(old.id, -forty_days_ms)
    for key in q.list_settings():
        if key.startswith("retention:"):
            q.delete_setting(key)

    published = lambda q: len([k for k in q.list_settings() if k.startswith("retention:")]) == 1
    tq2 = registered_queue(q)
    reached = run_until(q, tq2.registry, published, worker_id="w-cleaner")
    assert reached
    remaining = [j.id for j in q.list_archived(limit=1000) if j.id == old.id]
    assert len(remaining) == (1 if kept else 0)
