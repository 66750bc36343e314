"""Jobs claimed ahead of a free slot (Running in the store, waiting in the
worker's job channel, its thread queue, its held event loop or for a prefork
child) whose cancel is answered True, or whose attempt is timed out, before
their bodies begin: they never begin. A cancelled one ends `cancelled`, a
timed-out one follows its time-out's failure path, whether the cancel came
through the worker's own queue or through another queue object on the store.

The tasks are one module written to tmp_path, imported here for the
in-process pools and by the prefork children. Every body that begins leaves
a mark; the tasks that hold a slot or the event loop hold it until the test
writes the release file, so no wait here is a guessed sleep. Each test ends
with a last job queued behind the others and waits for its mark: the pool
hands jobs on in order, so a body that was still to begin would have left
its mark by then.
"""

import importlib
import json
import os
import sys
import textwrap
import uuid

import pytest

from conftest import REDIS_PORT, redis_command
from orvane.task_queue import TaskQueue
from worker_helpers import SETTLED_TIMEOUT, run_until, wait_for

APP = textwrap.dedent(
    """
    import asyncio, os, pathlib, time

    MARKS = pathlib.Path(os.environ["AHEAD_TEST_MARKS"])
    # Set before a prefork child is started again: it waits here, before its
    # greeting, while the pool holds the job it is to run.
    if (MARKS / "gate").exists():
        (MARKS / f"at-gate-{os.getpid()}").write_text("")
        deadline = time.monotonic() + 60
        while (MARKS / "gate").exists() and time.monotonic() < deadline:
            time.sleep(0.02)


    def released():
        return (MARKS / "release").exists()


    def hold(tag):
        (MARKS / f"held-{tag}").write_text("")
        deadline = time.monotonic() + 60
        while not released() and time.monotonic() < deadline:
            time.sleep(0.01)


    async def spin(tag):
        # Never awaits: the event loop runs nothing else until it returns.
        (MARKS / f"held-{tag}").write_text("")
        deadline = time.monotonic() + 60
        while not released() and time.monotonic() < deadline:
            time.sleep(0.01)


    def crash(tag):
        # Ends its prefork child once released, so the next job waits for a
        # new one.
        (MARKS / f"held-{tag}").write_text("")
        deadline = time.monotonic() + 60
        while not released() and time.monotonic() < deadline:
            time.sleep(0.01)
        os._exit(3)


    def body(tag):
        (MARKS / f"body-{tag}").write_text("")
        time.sleep(0.01)
        return tag


    async def abody(tag):
        (MARKS / f"body-{tag}").write_text("")
        await asyncio.sleep(0.01)
        return tag


    TASKS = {f.__name__: f for f in (hold, spin, crash, body, abody)}
    """
)


@pytest.fixture
def app(tmp_path, monkeypatch):
    (tmp_path / "ahead_app.py").write_text(APP)
    marks = tmp_path / "marks"
    marks.mkdir()
    monkeypatch.setenv("AHEAD_TEST_MARKS", str(marks))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]))
    monkeypatch.setenv("ORVANE_PYTHON", sys.executable)
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module("ahead_app")
    yield module, marks
    sys.modules.pop("ahead_app", None)


@pytest.fixture
def worker(app, store, registered_queue):
    """A queue on the test's store with every task of the module registered."""
    module, marks = app

    def make(workers):
        q = store.queue(workers=workers, scheduler_poll_interval_ms=10)
        tq = registered_queue(q)
        for name, fn in module.TASKS.items():
            tq.task(name)(fn)
        return q, tq

    return make


def arg(tag):
    return TaskQueue.serialize_payload((tag,))


def status(q, job):
    return q.get_job(job.id).status


def cancel_half_each_way(q, store, jobs):
    """request_cancel on each job: the first half through the worker's own
    queue, the rest through another queue object on the same store. Each
    must answer True: the job is Running."""
    other = store.queue()
    for i, job in enumerate(jobs):
        through = q if i < len(jobs) // 2 else other
        assert through.request_cancel(job.id), (i, job.id)


def bodies(marks, tags):
    return sorted(t for t in tags if (marks / f"body-{t}").exists())


def metric_rows(q, jobs):
    """How many task-metric rows each job has: one for every attempt whose
    body began, none for one that never did."""
    ids = [j.id for j in jobs]
    counts = dict.fromkeys(ids, 0)
    for m in q.get_metrics():
        if m["job_id"] in counts:
            counts[m["job_id"]] += 1
    return [counts[i] for i in ids]


@pytest.fixture
def started_events(monkeypatch):
    """An event-sinks document sending every job event to a Redis stream of
    the test's own, and a reader of the job ids its job.started events name."""
    key = f"orvane-test:ahead-events:{uuid.uuid4()}"
    monkeypatch.setenv("ORVANE_TEST_AHEAD_EVENTS", f"redis://127.0.0.1:{REDIS_PORT}")
    sinks = json.dumps({"source": "/tests", "sinks": [{"kind": "redis_streams", "name": "stream",
                                                       "url_env": "ORVANE_TEST_AHEAD_EVENTS", "stream": key,
                                                       "delivery": {"max_batch": 100}}]})

    def started():
        out = []
        for _, fields in redis_command("XRANGE", key, "-", "+") or []:
            event = json.loads(dict(zip(fields[0::2], fields[1::2]))["event"])
            if event["type"] == "org.kelvarin.orvane.job.started":
                out.append(event["subject"])
        return out

    yield sinks, started
    redis_command("DEL", key)


@pytest.mark.parametrize("kind", ["threads", "async"])
def test_a_cancel_answered_for_a_job_claimed_ahead_ends_it_cancelled_before_its_body_starts(app, store, worker,
                                                                                            kind):
    # Fault: a job claimed ahead of a free slot whose cancel was answered True still started once a slot (a thread, or the event loop a coroutine held) freed, and completed.
    # Fault: each of those attempts, whose body never began, still got a metric row (succeeded False, wall 0).
    module, marks = app
    if kind == "threads":
        # Both threads held; the others wait in the channel and the thread queue.
        q, tq = worker(2)
        holds, task, n = ["h0", "h1"], "body", 6
    else:
        # One coroutine holds the loop; the others are submitted and wait on it.
        q, tq = worker(1)
        holds, task, n = ["h0"], "abody", 6
    held = [q.enqueue("hold" if kind == "threads" else "spin", arg(t), timeout=120) for t in holds]
    tags = [f"c{i}" for i in range(n)]
    ahead = []
    last = []

    def during(q):
        try:
            assert wait_for(lambda: all((marks / f"held-{t}").exists() for t in holds))
            ahead.extend(q.enqueue(task, arg(t)) for t in tags)
            assert wait_for(lambda: all(status(q, j) == "running" for j in ahead))
            assert bodies(marks, tags) == []
            cancel_half_each_way(q, store, ahead)
        finally:
            (marks / "release").write_text("")
        last.append(q.enqueue(task, arg("last")))

    def done(q):
        return bool(last) and (marks / "body-last").exists() and all(
            status(q, j) not in ("pending", "running") for j in held + ahead + last)

    assert run_until(q, tq.registry, done, during=during)
    assert [status(q, j) for j in ahead] == ["cancelled"] * n
    assert bodies(marks, tags) == []
    assert [status(q, j) for j in held + last] == ["complete"] * (len(held) + 1)
    for j in ahead:
        got = q.get_job(j.id)
        assert (got.retry_count, got.error) == (0, "cancelled by request"), j.id
    # Only the bodies that began count as runs.
    assert metric_rows(q, ahead) == [0] * n
    assert metric_rows(q, held + last) == [1] * (len(held) + 1)


def test_an_async_job_timed_out_while_the_loop_was_held_never_starts_its_body(app, store, worker):
    # Fault: async jobs claimed while a coroutine held the event loop were timed out and dead-lettered, yet each body started once the loop freed and ran to its end.
    # Fault: each of those attempts, whose body never began, still got a metric row (succeeded False, wall 0).
    module, marks = app
    q, tq = worker(1)
    spin = q.enqueue("spin", arg("h0"), timeout=120)
    tags = [f"t{i}" for i in range(4)]
    ahead = []
    last = []

    def during(q):
        try:
            assert wait_for(lambda: (marks / "held-h0").exists())
            ahead.extend(q.enqueue("abody", arg(t), timeout=2, max_retries=0) for t in tags)
            # Failed at their deadlines while the loop is still held.
            assert wait_for(lambda: all(status(q, j) == "dead" for j in ahead))
            assert bodies(marks, tags) == []
        finally:
            (marks / "release").write_text("")
        last.append(q.enqueue("abody", arg("last")))

    def done(q):
        return bool(last) and (marks / "body-last").exists() and status(q, last[0]) == "complete"

    assert run_until(q, tq.registry, done, during=during)
    assert bodies(marks, tags) == []
    assert status(q, spin) == "complete"
    for j in ahead:
        got = q.get_job(j.id)
        assert got.status == "dead"
        assert [e["error"] for e in q.get_job_errors(j.id)] == ["job timed out after 2000ms"], j.id
    assert metric_rows(q, ahead) == [0] * len(ahead)


def test_a_job_timed_out_by_the_scan_while_it_waited_for_a_thread_never_starts_its_body(app, store, registered_queue,
                                                                                          started_events):
    # Fault: a job waiting for a busy thread, failed at its time-out by the maintenance scan and dead-lettered, still ran its body once the thread freed.
    # Fault: that attempt, whose body never began, still had a job.started event and a metric row (wall 0).
    module, marks = app
    sinks, started = started_events
    # The scan at every cycle, so it meets the deadline while the job waits.
    q = store.queue(workers=1, scheduler_reap_interval=1, scheduler_poll_interval_ms=10, event_sinks=sinks)
    tq = registered_queue(q)
    for name, fn in module.TASKS.items():
        tq.task(name)(fn)
    held = q.enqueue("hold", arg("h0"), timeout=120)
    waiting = []
    last = []

    def during(q):
        try:
            assert wait_for(lambda: (marks / "held-h0").exists())
            waiting.append(q.enqueue("body", arg("w"), timeout=1, max_retries=0))
            assert wait_for(lambda: status(q, waiting[0]) == "dead")
            assert bodies(marks, ["w"]) == []
        finally:
            (marks / "release").write_text("")
        last.append(q.enqueue("body", arg("last")))

    def done(q):
        return bool(last) and status(q, last[0]) == "complete"

    assert run_until(q, tq.registry, done, during=during)
    assert bodies(marks, ["w"]) == []
    assert status(q, held) == "complete"
    assert [e["error"] for e in q.get_job_errors(waiting[0].id)] == ["job timed out after 1000ms"]
    assert metric_rows(q, [held] + waiting + last) == [1, 0, 1]
    # The run's sinks were drained as it ended.
    assert sorted(started()) == sorted([held.id, last[0].id])


def test_a_job_waiting_for_a_prefork_child_is_cancelled_through_another_queue_before_it_starts(app, store, worker):
    # Fault: a job held by the prefork pool while its child was started again, cancelled through another queue object (answered True), ran to complete in the new child.
    # Fault: each of those attempts, whose body never began, still got a metric row (succeeded False, wall 0).
    module, marks = app
    q, tq = worker(1)
    crash = q.enqueue("crash", arg("h0"), max_retries=0)
    waiting = []
    last = []

    def during(q):
        try:
            assert wait_for(lambda: (marks / "held-h0").exists())
            (marks / "gate").write_text("")
            waiting.append(q.enqueue("body", arg("w")))
            (marks / "release").write_text("")  # the child ends; the next one waits at the gate
            assert wait_for(lambda: any(marks.glob("at-gate-*")))
            assert status(q, waiting[0]) == "running"
            assert store.queue().request_cancel(waiting[0].id)
        finally:
            (marks / "gate").unlink(missing_ok=True)
        last.append(q.enqueue("body", arg("last")))

    def done(q):
        return bool(last) and status(q, last[0]) == "complete"

    assert run_until(q, {}, done, during=during, pool="prefork", app_path="ahead_app:TASKS",
                     timeout=SETTLED_TIMEOUT * 2)
    assert status(q, crash) == "dead"
    got = q.get_job(waiting[0].id)
    assert (got.status, got.error) == ("cancelled", "cancelled by request")
    assert bodies(marks, ["w"]) == []
    assert (marks / "body-last").exists()
    assert metric_rows(q, waiting + last) == [0, 1]
