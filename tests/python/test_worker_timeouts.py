"""Time-outs at their deadline in every pool, on a real SQLite file: an attempt
that runs past its time-out is failed as timed out right then and retried by
its policy, and its late return never completes the job; one well inside its
time-out completes; a job without a time-out (0) is never timed out. A thread
pool whose threads all hang starts no new job on another thread, and its run
still stops within its drain timeout with nothing left Running.

The tasks are one module (written to tmp_path) that the prefork children
import and this process registers for the in-process pools. Each task notes
when each of its attempts started, so the time-out is measured from there.
"""

import asyncio
import importlib
import os
import sys
import textwrap
import threading
import time

import pytest

from orvane import _orvane, context
from orvane.task_queue import TaskQueue
from worker_helpers import LOAD, REAP_INTERVAL, SETTLED_TIMEOUT, TICK_S, run_until, wait_for

TIMEOUT_S = 1
# From the attempt's start to its failure being recorded: the time-out and
# what reporting at the deadline may take on a loaded machine (half a second
# on an idle one). Still far short of the time-out scan's pace (a run's first
# reap stage 10 s into it, then one every 100 idle ticks, about 20 s), which
# is what a missed deadline falls back to.
REPORTED_WITHIN_MS = TIMEOUT_S * 1000 + LOAD * 500
assert REPORTED_WITHIN_MS < REAP_INTERVAL * TICK_S * 1000 / 2

APP = textwrap.dedent(
    """
    import asyncio, os, pathlib, time

    MARKS = pathlib.Path(os.environ["TIMEOUT_TEST_MARKS"])


    def started(tag):
        # The attempt number from the marks: the prefork child has no job context.
        n = 0
        while (MARKS / f"{tag}-{n}").exists():
            n += 1
        (MARKS / f"{tag}-{n}").write_text(str(int(time.time() * 1000)))
        return n


    def overrun(tag):
        if started(tag) == 0:
            time.sleep(2.5)  # well past the time-out
            (MARKS / f"{tag}-late").write_text("")
            return "late"
        return "retried"


    async def overrun_async(tag):
        if started(tag) == 0:
            await asyncio.sleep(2.5)
            (MARKS / f"{tag}-late").write_text("")
            return "late"
        return "retried"


    def inside(tag):
        started(tag)
        time.sleep(0.1)
        return "ok"


    async def inside_async(tag):
        started(tag)
        await asyncio.sleep(0.1)
        return "ok"


    def unbounded(tag):
        started(tag)
        time.sleep(2)  # longer than a reap cycle: the scan sees it running
        return "ok"


    async def unbounded_async(tag):
        started(tag)
        await asyncio.sleep(2)
        return "ok"


    TASKS = {f.__name__: f for f in (overrun, overrun_async, inside, inside_async, unbounded, unbounded_async)}
    """
)

POOLS = ["threads", "async", "prefork"]
# case -> (task base name, time-out in seconds)
CASES = {"overrun": ("overrun", TIMEOUT_S), "inside": ("inside", 5), "none": ("unbounded", 0)}


@pytest.fixture
def app(tmp_path, monkeypatch):
    (tmp_path / "timeout_app.py").write_text(APP)
    marks = tmp_path / "marks"
    marks.mkdir()
    monkeypatch.setenv("TIMEOUT_TEST_MARKS", str(marks))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]))
    monkeypatch.setenv("ORVANE_PYTHON", sys.executable)
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module("timeout_app")
    yield module, marks
    sys.modules.pop("timeout_app", None)


@pytest.fixture
def queue(store, registered_queue):
    """A queue of one worker thread; `reap_interval` sets how often the
    maintenance tick's time-out scan runs (100 cycles, about 20 s when idle,
    unless given)."""

    def make(reap_interval=100):
        q = store.queue(workers=1, scheduler_reap_interval=reap_interval, scheduler_poll_interval_ms=10)
        return q, registered_queue(q), store

    return make


def assert_failed_at_deadline(job, failed_at, started_at):
    """The attempt failed at its deadline: not before it (the deadline counts
    from the dispatch, which comes after the enqueue and before the task
    notes its start; on a loaded machine a prefork child may note it long
    after), and within reporting reach of it."""
    assert failed_at - job.created_at >= TIMEOUT_S * 1000, (failed_at, job.created_at)
    assert failed_at - started_at <= REPORTED_WITHIN_MS, (failed_at, started_at)


def task_for(pool, base):
    return f"{base}_async" if pool == "async" else base


def history(store, job_id):
    q = store.reader()
    errors = [(e["error"], e["failed_at"]) for e in q.get_job_errors(job_id)]
    successes = sum(1 for m in q.get_metrics() if m["job_id"] == job_id and m["succeeded"])
    return errors, successes


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("pool", POOLS)
def test_each_pool_times_an_attempt_out_at_its_deadline(app, queue, pool, case):
    # Fault: with the thread pool an overrun attempt completed the job, and a hung one was failed only by the maintenance scan long after its deadline.
    module, marks = app
    # The scan on every cycle where it must leave a job alone; where the
    # deadline must be met, at its default pace, far too slow to meet it.
    q, tq, store = queue(reap_interval=1 if case == "none" else 100)
    base, timeout = CASES[case]
    name = task_for(pool, base)
    for fn_name, fn in module.TASKS.items():
        tq.task(fn_name)(fn)
    job = q.enqueue(name, TaskQueue.serialize_payload((case,)), timeout=timeout, max_retries=1)

    kwargs = {"pool": "prefork", "app_path": "timeout_app:TASKS"} if pool == "prefork" else {}
    registry = {} if pool == "prefork" else tq.registry
    assert run_until(q, registry, lambda q: q.get_job(job.id).status in ("complete", "dead"), **kwargs)

    done = q.get_job(job.id)
    errors, successes = history(store, job.id)
    assert done.status == "complete", done.error
    assert successes == 1
    if case != "overrun":
        assert TaskQueue.deserialize_result(done.result_bytes) == "ok"
        assert errors == [] and done.retry_count == 0
        return
    # Failed as timed out within its deadline's reach of its start, retried once.
    assert TaskQueue.deserialize_result(done.result_bytes) == "retried"
    assert done.retry_count == 1
    [(error, failed_at)] = errors
    assert error == "job timed out after 1000ms"
    started_at = int((marks / f"{case}-0").read_text())
    assert_failed_at_deadline(done, failed_at, started_at)
    if pool == "threads":
        # One thread: the retry ran only once the overrun attempt had returned,
        # so its late "late" was already discarded.
        assert (marks / f"{case}-late").exists()
    else:
        # The coroutine was cancelled, the child killed: no late return at all.
        assert not (marks / f"{case}-late").exists()


def test_a_pool_whose_threads_all_hang_starts_nothing_on_another_and_still_stops_in_time(store, registered_queue):
    q = store.queue(workers=2, scheduler_poll_interval_ms=10)
    tq = registered_queue(q)
    release = threading.Event()
    running = []  # job ids whose task is running now
    lock = threading.Lock()
    probes_started = []
    started = {}  # job id -> when its first attempt started (ms)

    @tq.task("hangs")
    def hangs():
        me = context.current_job().job_id
        with lock:
            running.append(me)
            started.setdefault(me, int(time.time() * 1000))
        try:
            release.wait(SETTLED_TIMEOUT)
        finally:
            with lock:
                running.remove(me)

    @tq.task("probe")
    def probe():
        probes_started.append(context.current_job().job_id)

    hung = [q.enqueue("hangs", TaskQueue.serialize_payload(), timeout=TIMEOUT_S, max_retries=1) for _ in range(2)]
    seen = {}

    def during(q):
        # Both threads hang, past their time-out: both attempts are failed and
        # retried, but their threads stay busy.
        assert wait_for(lambda: all(q.get_job(j.id).retry_count == 1 for j in hung))
        for i in range(3):
            q.enqueue("probe", TaskQueue.serialize_payload())
        # The retries and the probes are claimed and wait for a thread.
        assert wait_for(lambda: q.stats()["running"] == 5)
        seen["hanging"] = len(running)
        seen["stop_asked"] = time.monotonic()

    drain = 2
    try:
        run_until(q, tq.registry, lambda q: "stop_asked" in seen, during=during, drain_timeout_secs=drain)
        returned = time.monotonic()
    finally:
        release.set()
    assert seen["hanging"] == 2
    assert probes_started == []  # no third thread took one
    # The drain timeout and its short grace bound the stop; generously here.
    assert returned - seen["stop_asked"] < drain + 10
    stats = q.stats()
    assert stats["running"] == 0
    assert stats["pending"] == 5  # the retries and the probes, put back unrun
    for j in hung:
        [(error, failed_at)] = history(store, j.id)[0]
        assert error == "job timed out after 1000ms"
        assert failed_at - started[j.id] <= REPORTED_WITHIN_MS  # at the deadline, although the thread hangs on


@pytest.mark.parametrize("pool", POOLS)
def test_a_task_s_timeout_governs_its_jobs_attempts(app, queue, pool):
    # Fault: PyTaskConfig(timeout=) was ignored: the attempt ran on under the job's own 300 s.
    module, marks = app
    q, tq, store = queue()
    name = task_for(pool, "overrun")
    for fn_name, fn in module.TASKS.items():
        tq.task(fn_name)(fn)
    job = q.enqueue(name, TaskQueue.serialize_payload(("task",)), max_retries=1)  # the queue's 300 s time-out
    configs = [_orvane.PyTaskConfig(name, timeout=TIMEOUT_S, retry_delays=[0.0])]
    kwargs = {"pool": "prefork", "app_path": "timeout_app:TASKS"} if pool == "prefork" else {}
    registry = {} if pool == "prefork" else tq.registry
    assert run_until(q, registry, lambda q: q.get_job(job.id).status in ("complete", "dead"), configs, **kwargs)

    done = q.get_job(job.id)
    assert done.status == "complete", done.error
    assert TaskQueue.deserialize_result(done.result_bytes) == "retried" and done.retry_count == 1
    [(error, failed_at)] = history(store, job.id)[0]
    assert error == "job timed out after 1000ms"
    started_at = int((marks / "task-0").read_text())
    assert_failed_at_deadline(done, failed_at, started_at)


def test_a_task_without_a_timeout_is_not_timed_out_by_the_scan_at_the_job_s_own(app, queue):
    # Fault: the time-out scan applied the job's own time-out to a task whose settings have none.
    module, marks = app
    q, tq, store = queue(reap_interval=1)  # the scan on every cycle
    for fn_name, fn in module.TASKS.items():
        tq.task(fn_name)(fn)
    job = q.enqueue("unbounded", TaskQueue.serialize_payload(("none",)), timeout=TIMEOUT_S, max_retries=1)
    configs = [_orvane.PyTaskConfig("unbounded", timeout=0)]
    assert run_until(q, tq.registry, lambda q: q.get_job(job.id).status in ("complete", "dead"), configs)
    done = q.get_job(job.id)
    assert done.status == "complete" and done.retry_count == 0, done.error
    assert history(store, job.id) == ([], 1)
