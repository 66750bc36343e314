"""Results fenced on the epoch they were dispatched under, on each backend's
real store: a timed-out attempt that keeps running never settles the retry that
replaced it, in either in-process pool, and a worker stopped with SIGSTOP
whose job another worker took over cannot settle that job when it resumes.
"""

import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from orvane import _orvane, context
from orvane.task_queue import TaskQueue
from worker_helpers import SETTLED_TIMEOUT, run_until, wait_for


@pytest.fixture
def queue(store):
    # Stage A of the maintenance tick on every cycle: a timed-out attempt is
    # failed soon, whichever pool runs it.
    q = store.queue(workers=2, scheduler_reap_interval=1, scheduler_poll_interval_ms=10)
    previous = context._queue_ref
    tq = TaskQueue(q).register()
    yield q, tq, store
    context._register_queue(previous)


def attempt():
    return context.current_job().retry_count


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_timed_out_attempt_that_returns_late_never_settles_its_running_retry(queue, kind):
    # Fault: in-process results carried no epoch, so the late result of a timed-out attempt completed the job and the live retry's result was dropped as superseded.
    q, tq, store = queue
    release_first, retry_started, release_retry = threading.Event(), threading.Event(), threading.Event()

    if kind == "sync":
        @tq.task("fence.slow")
        def slow():
            if attempt() == 0:
                release_first.wait(SETTLED_TIMEOUT)
                return "late"
            retry_started.set()
            release_retry.wait(SETTLED_TIMEOUT)
            return "live"
    else:
        @tq.task("fence.slow")
        async def slow():
            if attempt() == 0:
                # Deaf to cancellation: the attempt runs on past its deadline.
                while not release_first.is_set():
                    try:
                        await asyncio.sleep(0.01)
                    except asyncio.CancelledError:
                        pass
                return "late"
            retry_started.set()
            while not release_retry.is_set():
                await asyncio.sleep(0.01)
            return "live"

    @tq.task("fence.probe")
    def probe():
        return "probe"

    job = q.enqueue("fence.slow", TaskQueue.serialize_payload(), timeout=1, max_retries=3)
    seen = {}

    def during(q):
        assert retry_started.wait(SETTLED_TIMEOUT)
        # The first attempt returns while its retry runs. The probe's result
        # comes after the late one through the result channel, so once the
        # probe is complete the late result has been handled.
        probe_job = q.enqueue("fence.probe", TaskQueue.serialize_payload())
        release_first.set()
        assert wait_for(lambda: q.get_job(probe_job.id).status == "complete")
        seen["after_late"] = q.get_job(job.id).status
        release_retry.set()

    reached = run_until(q, tq.registry, lambda q: q.get_job(job.id).status == "complete", during=during)
    release_first.set()
    release_retry.set()
    assert reached
    assert seen["after_late"] == "running"  # the retry still holds the job
    done = q.get_job(job.id)
    assert TaskQueue.deserialize_result(done.result_bytes) == "live"
    assert done.retry_count == 1
    errors = [row[0].splitlines()[0] for row in store.rows(
        "SELECT error FROM job_errors WHERE job_id = ? ORDER BY attempt", (job.id,))]
    metrics = store.rows("SELECT succeeded FROM task_metrics WHERE job_id = ?", (job.id,))
    assert errors == ["job timed out after 1000ms"]
    assert sorted(metrics) == [(0,), (1,)]  # the timed-out attempt and the retry, nothing for the late one


# ---- Across worker processes ------------------------------------------------

STOPPED_WORKER = textwrap.dedent(
    """
    import json, os, pathlib, sys, time
    from orvane import _orvane, context
    from orvane.task_queue import TaskQueue

    spec, marks, worker_id, queues = json.loads(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3], sys.argv[4].split(",")
    q = _orvane.PyQueue(**spec, workers=2, scheduler_reap_interval=1, scheduler_poll_interval_ms=10)
    tq = TaskQueue(q).register()

    @tq.task("stop.long")
    def long():
        n = context.current_job().retry_count
        (marks / f"started-{n}").write_text(worker_id)
        while not (marks / f"release-{n}").exists():
            time.sleep(0.02)
        return f"{worker_id}-{n}"

    @tq.task("stop.quick")
    def quick():
        return worker_id

    print("running", flush=True)
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], worker_id=worker_id, queues=queues, drain_timeout_secs=10)
    except KeyboardInterrupt:
        pass
    finally:
        q.end_run()
    """
)


def start_worker(tmp_path, store, marks, worker_id, queues):
    script = tmp_path / "stopped_worker.py"
    script.write_text(STOPPED_WORKER)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    w = subprocess.Popen([sys.executable, str(script), store.spec, str(marks), worker_id, queues], env=env, text=True,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert w.stdout.readline().strip() == "running"
    return w


def stop(w):
    if w.poll() is None:
        w.send_signal(signal.SIGCONT)
        w.send_signal(signal.SIGINT)
    try:
        return w.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        w.kill()
        return w.communicate()


def test_a_worker_resumed_after_sigstop_cannot_settle_its_job_with_the_attempt_it_lost(tmp_path, store):
    # Fault: a resumed worker that took its own job's retry back settled it with the stale attempt's result, fenced only by job id.
    marks = tmp_path / "marks"
    marks.mkdir()
    q = store.queue()
    job = q.enqueue("stop.long", TaskQueue.serialize_payload(), max_retries=3)
    a = start_worker(tmp_path, store, marks, "w-a", "default")
    b = None
    try:
        assert wait_for(lambda: (marks / "started-0").exists())
        a.send_signal(signal.SIGSTOP)
        # As if its heartbeats had stopped a minute ago: another worker's
        # reaper takes the job for orphaned and fails the attempt. That worker
        # serves another queue, so the retry waits for the stopped one.
        store.execute("UPDATE workers SET last_heartbeat = ? WHERE worker_id = 'w-a'",
                      (int(time.time() * 1000) - 60_000,))
        b = start_worker(tmp_path, store, marks, "w-b", "other")
        assert wait_for(lambda: q.get_job(job.id).retry_count == 1)
        stop(b)
        a.send_signal(signal.SIGCONT)
        assert wait_for(lambda: (marks / "started-1").exists())  # w-a runs the retry beside its stale attempt
        probe = q.enqueue("stop.quick", TaskQueue.serialize_payload())
        (marks / "release-0").write_text("")
        assert wait_for(lambda: q.get_job(probe.id).status == "complete")
        assert q.get_job(job.id).status == "running"
        (marks / "release-1").write_text("")
        assert wait_for(lambda: q.get_job(job.id).status == "complete")
        # The worker still takes jobs on both threads: it lost no count.
        quick = [q.enqueue("stop.quick", TaskQueue.serialize_payload()) for _ in range(20)]
        assert wait_for(lambda: all(q.get_job(j.id).status == "complete" for j in quick))
    finally:
        (marks / "release-0").write_text("")
        (marks / "release-1").write_text("")
        for w in (a, b):
            if w is not None:
                stop(w)
    done = q.get_job(job.id)
    assert TaskQueue.deserialize_result(done.result_bytes) == "w-a-1"
    errors = [row[0] for row in store.rows("SELECT error FROM job_errors WHERE job_id = ?", (job.id,))]
    [(successes,)] = store.rows("SELECT COUNT(*) FROM task_metrics WHERE job_id = ? AND succeeded", (job.id,))
    assert errors == ["worker w-a died; recovering in-flight job"]
    assert successes == 1
