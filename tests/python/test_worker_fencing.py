"""Results fenced on the epoch they were dispatched under, on each backend's
real store: a timed-out attempt that keeps running never settles the retry that
replaced it, in either in-process pool, and a worker stopped with SIGSTOP
whose job another worker took over cannot settle that job when it resumes.
"""

import asyncio
import glob
import signal
import sqlite3
import threading
import time

import pytest

from orvane import _orvane, context
from orvane.task_queue import TaskQueue
from worker_helpers import (SETTLED_TIMEOUT, TICK_S, bound, child_program, interrupt, recovery_bound, run_until,
                            socket_ports, start_python, wait_for)


@pytest.fixture
def queue(store, registered_queue):
    # Stage A of the maintenance tick on every cycle: a timed-out attempt is
    # failed soon, whichever pool runs it.
    q = store.queue(workers=2, scheduler_reap_interval=1, scheduler_poll_interval_ms=10)
    return q, registered_queue(q), store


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
    errors = [e["error"].splitlines()[0] for e in q.get_job_errors(job.id)]
    metrics = [m["succeeded"] for m in q.get_metrics() if m["job_id"] == job.id]
    assert errors == ["job timed out after 1000ms"]
    assert sorted(metrics) == [False, True]  # the timed-out attempt and the retry, nothing for the late one


# ---- Across worker processes ------------------------------------------------

DRAIN = 10

STOPPED_WORKER = child_program(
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
        q.run_worker(tq.registry, [], worker_id=worker_id, queues=queues, drain_timeout_secs=DRAIN)
    except KeyboardInterrupt:
        pass
    finally:
        q.end_run()
    """
).replace("DRAIN", str(DRAIN))


def start_worker(tmp_path, store, marks, worker_id, queues):
    script = tmp_path / "stopped_worker.py"
    script.write_text(STOPPED_WORKER)
    w = start_python([script, store.spec, marks, worker_id, queues])
    assert w.stdout.readline().strip() == "running"
    return w


def stop(w):
    """Ctrl-C to the worker; its error output once it has stopped (killed
    past its drain)."""
    try:
        return interrupt(w, bound(DRAIN))[1]
    except Exception as e:
        return f"not stopped by Ctrl-C: {e!r}"


def is_stopped(pid):
    """Whether every thread of the process has stopped (SIGSTOP is delivered
    to each thread on its own, not at once)."""
    states = []
    for stat in glob.glob(f"/proc/{pid}/task/*/stat"):
        try:
            with open(stat) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except FileNotFoundError:
            pass
    return bool(states) and all(state in ("T", "t") for state in states)


def in_a_transaction(pid, store):
    """Whether the stopped process holds a transaction open on the store: a
    PostgreSQL session of its own that is not idle, or SQLite's write lock.
    Stopped there, it would hold the locks its peer's recovery needs. A
    stopped Redis client holds nothing: the server runs a transaction whole."""
    if store.backend == "redis":
        return False
    if store.backend == "postgres":
        ports = socket_ports(pid)
        if not ports:
            return False
        busy = store.rows("SELECT COUNT(*) FROM pg_stat_activity WHERE client_port IN (%s) AND state <> 'idle'"
                          % ",".join(map(str, ports)))
        return busy[0][0] > 0
    db = sqlite3.connect(store.path, timeout=0.5, isolation_level=None)
    try:
        db.execute("BEGIN IMMEDIATE")
        db.execute("ROLLBACK")
        return False
    except sqlite3.OperationalError:
        return True
    finally:
        db.close()


def stop_between_transactions(w, store):
    """SIGSTOP, at a moment when the worker holds no transaction open."""
    for _ in range(50):
        w.send_signal(signal.SIGSTOP)
        assert wait_for(lambda: is_stopped(w.pid))
        if not in_a_transaction(w.pid, store):
            return
        w.send_signal(signal.SIGCONT)
        time.sleep(0.05)
    raise AssertionError("the worker was inside a transaction at each of 50 stops")


def test_a_worker_resumed_after_sigstop_cannot_settle_its_job_with_the_attempt_it_lost(tmp_path, store):
    # Fault: a resumed worker that took its own job's retry back settled it with the stale attempt's result, fenced only by job id.
    marks = tmp_path / "marks"
    marks.mkdir()
    q = store.queue()
    job = q.enqueue("stop.long", TaskQueue.serialize_payload(), max_retries=3)
    a = start_worker(tmp_path, store, marks, "w-a", "default")
    b = None
    logs = {}
    try:
        assert wait_for(lambda: (marks / "started-0").exists())
        stop_between_transactions(a, store)

        # As if its heartbeats had stopped a minute ago: another worker's
        # reaper takes the job for orphaned and fails the attempt. That worker
        # serves another queue, so the retry waits for the stopped one. A beat
        # the worker sent just before it stopped may reach the store after
        # this write, so the write is made again until the job is recovered.
        def stale_heartbeat():
            store.set_worker_heartbeat("w-a", int(time.time() * 1000) - 60_000)

        def recovered():
            stale_heartbeat()
            return q.get_job(job.id).retry_count == 1

        stale_heartbeat()
        b = start_worker(tmp_path, store, marks, "w-b", "other")
        # The peer's reap stage runs on every tick (its reap interval is 1):
        # the heartbeat is already past the dead-worker age.
        assert wait_for(recovered, recovery_bound(since_beat_s=60, reap_interval=1, tick_s=TICK_S), interval=0.2), \
            "the peer did not recover the stopped worker's job"
        logs["w-b"] = stop(b)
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
    except AssertionError as e:
        for name, w in (("w-a", a), ("w-b", b)):
            if w is not None and name not in logs:
                logs[name] = stop(w)
        raise AssertionError(f"{e}\n" + "\n".join(f"--- {n} stderr:\n{t}" for n, t in logs.items())) from None
    finally:
        (marks / "release-0").write_text("")
        (marks / "release-1").write_text("")
        for w in (a, b):
            if w is not None and w.returncode is None:
                stop(w)
    done = q.get_job(job.id)
    assert TaskQueue.deserialize_result(done.result_bytes) == "w-a-1"
    errors = [e["error"] for e in q.get_job_errors(job.id)]
    successes = sum(1 for m in q.get_metrics() if m["job_id"] == job.id and m["succeeded"])
    assert errors == ["worker w-a died; recovering in-flight job"]
    assert successes == 1
