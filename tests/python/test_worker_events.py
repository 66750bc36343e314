"""Python-side job events and middleware hooks of a worker run.

Retried, dead-lettered and cancelled jobs emit one event each through the
published queue object, with their payload keys in order, and run the
middleware chain's hooks in chain order with their arguments; completed
jobs produce neither. A hook that raises, or is missing, is logged and the
next middleware still runs; a queue object whose event emission fails loses
that outcome's hooks and nothing else.
"""

import logging
import threading
import time
import types

import pytest

from orvane import _orvane, context, log_config
from orvane.events import EventType
from orvane.exceptions import TaskCancelledError
from orvane.task_queue import TaskQueue
from worker_helpers import SETTLED_TIMEOUT, run_until, wait_for

HOOKS = ("on_timeout", "on_retry", "on_dead_letter", "on_cancel")


class Recorder:
    """A middleware that records every hook call as (name, hook, args)."""

    def __init__(self, name, calls, fail_on=()):
        self.name, self.calls, self.fail_on = name, calls, set(fail_on)

    def _hook(hook):
        def call(self, *args):
            self.calls.append((self.name, hook, args))
            if hook in self.fail_on:
                raise ValueError(f"{self.name} broke in {hook}")

        return call

    on_timeout = _hook("on_timeout")
    on_retry = _hook("on_retry")
    on_dead_letter = _hook("on_dead_letter")
    on_cancel = _hook("on_cancel")


def make_queue(store, cls=TaskQueue):
    q = store.queue(workers=2)
    return q, cls(q).register()


# Every test publishes its queue (make_queue); the fixture puts the old one back.
pytestmark = pytest.mark.usefixtures("registered_queue")


def listen(tq):
    events = []
    for kind in EventType:
        tq.on(kind, lambda t, p: events.append((t, p)))
    return events


def no_delay(task):
    """Retries at once, so the hooks of a few attempts arrive quickly."""
    return [_orvane.PyTaskConfig(task, retry_delays=[0.0, 0.0, 0.0])]


def payload(*args):
    return TaskQueue.serialize_payload(args)


def test_retry_then_dead_letter_emit_events_and_run_hooks_in_chain_order(store):
    q, tq = make_queue(store)
    calls = []
    tq.use(Recorder("global", calls))
    events = listen(tq)

    @tq.task("ev.fails", middleware=[Recorder("own", calls)])
    def fails():
        time.sleep(0.03)
        raise ValueError("boom")

    @tq.task("ev.ok", middleware=[Recorder("ok-own", calls)])
    def ok():
        return 1

    job = q.enqueue("ev.fails", payload(), max_retries=1, queue="default")
    done = q.enqueue("ev.ok", payload())
    assert run_until(q, tq.registry, lambda q: q.get_job(job.id).status == "dead"
                     and q.get_job(done.id).status == "complete", no_delay("ev.fails"))
    error = q.get_job(job.id).error
    assert error.startswith("ValueError: boom")

    # Events: one per outcome, keys in the documented order, nothing for the completed job.
    assert [t for t, _ in events] == [EventType.JOB_RETRYING, EventType.JOB_DEAD]
    retrying, dead = events[0][1], events[1][1]
    assert list(retrying) == ["job_id", "task_name", "error", "retry_count", "duration_ms"]
    assert list(dead) == ["job_id", "task_name", "error", "duration_ms"]
    for p in (retrying, dead):
        assert (p["job_id"], p["task_name"]) == (job.id, "ev.fails")
        # Whole milliseconds of the attempt's wall time (not ns, not seconds).
        assert type(p["duration_ms"]) is int and 30 <= p["duration_ms"] < 30000
    assert retrying["retry_count"] == 0
    assert retrying["error"].startswith("ValueError: boom")
    assert dead["error"] == error

    # Hooks: global middleware before the task's own; nothing for ev.ok.
    assert [(name, hook) for name, hook, _ in calls] == [
        ("global", "on_retry"), ("own", "on_retry"), ("global", "on_dead_letter"), ("own", "on_dead_letter")]
    retry_args, dead_args = calls[0][2], calls[2][2]
    assert len(retry_args) == 3 and len(dead_args) == 2
    ctx, err, count = retry_args
    assert isinstance(ctx, types.SimpleNamespace)
    assert vars(ctx) == {"id": job.id, "task_name": "ev.fails", "queue_name": "default", "retry_count": 0}
    assert type(err) is RuntimeError and str(err).startswith("ValueError: boom")
    assert count == retrying["retry_count"]
    # A fresh context per hook run; the error is the outcome's text.
    assert calls[1][2][0] is ctx and dead_args[0] is not ctx
    assert vars(dead_args[0]) == vars(ctx)
    assert str(dead_args[1]) == error


def test_the_context_retry_count_stays_zero_while_the_hook_gets_the_real_count(store):
    q, tq = make_queue(store)
    calls = []
    tq.use(Recorder("mw", calls))

    @tq.task("ev.thrice")
    def fails():
        raise KeyError("k")

    job = q.enqueue("ev.thrice", payload(), max_retries=2, queue="other")
    assert run_until(q, tq.registry, lambda q: q.get_job(job.id).status == "dead", no_delay("ev.thrice"),
                     queues=["other"])
    retries = [args for _, hook, args in calls if hook == "on_retry"]
    assert [a[2] for a in retries] == [0, 1]
    assert {a[0].retry_count for a in retries} == {0}
    assert {a[0].queue_name for a in retries} == {"other"}


def test_a_cancelled_job_is_reported_cancelled_and_runs_only_on_cancel(store):
    q, tq = make_queue(store)
    calls = []
    tq.use(Recorder("a", calls))
    tq.use(Recorder("b", calls))
    events = listen(tq)

    @tq.task("ev.cancel")
    def cancelled():
        raise TaskCancelledError("stop")

    job = q.enqueue("ev.cancel", payload(), max_retries=3)
    assert run_until(q, tq.registry, lambda q: q.get_job(job.id).status == "cancelled")
    assert [t for t, _ in events] == [EventType.JOB_CANCELLED]
    p = events[0][1]
    assert list(p) == ["job_id", "task_name", "duration_ms"]
    assert (p["job_id"], p["task_name"]) == (job.id, "ev.cancel")
    assert [(name, hook) for name, hook, _ in calls] == [("a", "on_cancel"), ("b", "on_cancel")]
    (ctx,) = calls[0][2]
    assert vars(ctx) == {"id": job.id, "task_name": "ev.cancel", "queue_name": "default", "retry_count": 0}


def test_a_raising_or_missing_hook_is_logged_and_the_next_middleware_still_runs(store, caplog):
    q, tq = make_queue(store)
    calls = []
    tq.use(Recorder("first", calls, fail_on={"on_retry"}))
    tq.use(object())  # has none of the hooks
    tq.use(Recorder("last", calls))

    @tq.task("ev.flaky")
    def flaky():
        raise ValueError("x")

    job = q.enqueue("ev.flaky", payload(), max_retries=1)
    with caplog.at_level(logging.WARNING, logger="orvane"):
        assert run_until(q, tq.registry, lambda q: q.get_job(job.id).status == "dead", no_delay("ev.flaky"))

    assert [(name, hook) for name, hook, _ in calls] == [
        ("first", "on_retry"), ("last", "on_retry"), ("first", "on_dead_letter"), ("last", "on_dead_letter")]
    warnings = [r.getMessage() for r in caplog.records if r.name == "orvane" and r.levelno == logging.WARNING]
    assert warnings == [
        "middleware on_retry() error: ValueError: first broke in on_retry",
        "middleware on_retry() error: AttributeError: 'object' object has no attribute 'on_retry'",
        "middleware on_dead_letter() error: AttributeError: 'object' object has no attribute 'on_dead_letter'",
    ]


class LogCapture(logging.Handler):
    """Collects records and signals when one with the given message arrives."""

    def __init__(self, until):
        super().__init__(level=logging.DEBUG)
        self.records, self.until, self.arrived = [], until, threading.Event()

    def emit(self, record):
        self.records.append(record)
        if record.getMessage() == self.until:
            self.arrived.set()


class EmitFails(TaskQueue):
    """A queue object whose retry events cannot be emitted."""

    def _emit_event(self, event_type, payload):
        if event_type is EventType.JOB_RETRYING:
            raise RuntimeError("emitter down")
        super()._emit_event(event_type, payload)


class ChainFails(TaskQueue):
    def _get_middleware_chain(self, task_name):
        if task_name == "ev.nochain":
            return 42  # not iterable
        return super()._get_middleware_chain(task_name)


def test_a_failed_emission_skips_only_that_outcome_s_hooks(store):
    q, tq = make_queue(store, EmitFails)
    calls = []
    tq.use(Recorder("mw", calls))
    events = listen(tq)

    @tq.task("ev.emit")
    def fails():
        raise ValueError("y")

    job = q.enqueue("ev.emit", payload(), max_retries=1)
    assert run_until(q, tq.registry, lambda q: q.get_job(job.id).status == "dead", no_delay("ev.emit"))
    assert [t for t, _ in events] == [EventType.JOB_DEAD]
    assert [hook for _, hook, _ in calls] == ["on_dead_letter"]


def test_a_broken_chain_loses_the_hooks_but_not_the_event_or_the_worker(store):
    q, tq = make_queue(store, ChainFails)
    calls = []
    tq.use(Recorder("mw", calls))
    events = listen(tq)

    @tq.task("ev.nochain")
    def nochain():
        raise ValueError("z")

    @tq.task("ev.chain")
    def chain():
        raise ValueError("w")

    expected = "[orvane] middleware dispatch error: TypeError: 'int' object is not iterable"
    log_config.configure()
    handler = LogCapture(expected)
    logger = logging.getLogger("_orvane.py_queue.worker")
    logger.addHandler(handler)
    try:
        broken = q.enqueue("ev.nochain", payload(), max_retries=0)
        fine = q.enqueue("ev.chain", payload(), max_retries=0)
        assert run_until(q, tq.registry, lambda q: q.stats()["dead"] == 2)
        assert handler.arrived.wait(SETTLED_TIMEOUT)
    finally:
        logger.removeHandler(handler)
    assert [(r.levelno, r.getMessage()) for r in handler.records if "middleware" in r.getMessage()] == [
        (logging.ERROR, expected)]
    assert sorted(p["job_id"] for t, p in events if t is EventType.JOB_DEAD) == sorted([broken.id, fine.id])
    assert [(hook, args[0].id) for _, hook, args in calls] == [("on_dead_letter", fine.id)]


def test_without_a_published_queue_nothing_is_emitted(store):
    q, tq = make_queue(store)
    calls = []
    tq.use(Recorder("mw", calls))
    events = listen(tq)

    @tq.task("ev.unpublished")
    def task():
        return None

    registry = dict(tq.registry)

    def unpublish_then_enqueue(q):
        # Once the run is under way: a run that starts without a queue is refused.
        assert wait_for(lambda: q.list_workers() != [])
        context._register_queue(None)  # the attempt fails: no queue may decode the payload
        q.enqueue("ev.unpublished", payload(), max_retries=0)

    assert run_until(q, registry, lambda q: q.stats()["dead"] == 1, during=unpublish_then_enqueue)
    assert events == [] and calls == []
