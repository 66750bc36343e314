"""How a raising blocking task becomes an outcome: cancellation, a sleep
signal without a usable wake time, the retry verdict (the exception's own
flag first, then the task's retry filters) and the stored error text when
the package's encoder or the traceback module is unavailable.

Every case is one job with max_retries=1 run by a real worker on each
backend: a retried failure leaves two job_errors rows, a final one leaves one.
A task whose return value cannot be stored fails once in every pool (threads,
coroutines, prefork children), with a text that names the result.
"""

import importlib
import os
import sys
import textwrap
import threading
import traceback

import pytest

from orvane.exceptions import TaskCancelledError
from orvane.steps.errors import StepSleepSignal
from orvane.task_queue import TaskQueue
from worker_helpers import settled, wait_for

WAIT = 60.0


@pytest.fixture
def queue(store, registered_queue):
    q = store.queue(workers=2)
    return q, registered_queue(q), store


def run_until_settled(q, registry):
    error = []

    def stopper():
        wait_for(lambda: settled(q), WAIT)
        q.request_shutdown()

    t = threading.Thread(target=stopper, daemon=True)
    t.start()
    q.begin_run()
    try:
        q.run_worker(registry, [], drain_timeout_secs=10)
    except BaseException as e:  # noqa: BLE001 - reported to the test
        error.append(e)
    finally:
        t.join(WAIT)
        q.end_run()
    assert not error, error


def errors_of(store, job_id):
    return [r["error"] for r in store.reader().get_job_errors(job_id)]


def flagged(flag):
    e = ValueError("flagged")
    e.orvane_should_retry = flag
    return e


class Cancelled(TaskCancelledError):
    pass


class SleepNoWake(StepSleepSignal):
    def __init__(self):
        BaseException.__init__(self, "no wake")


class SleepBadWake(StepSleepSignal):
    def __init__(self):
        super().__init__("soon")


class CancelledSleep(TaskCancelledError, StepSleepSignal):
    def __init__(self):
        Exception.__init__(self, "both")


# name: (exception to raise, retry-filter entry or None, expected attempts)
RETRY_CASES = {
    "no_entry": (ValueError("x"), None, 2),
    "retry_on_empty": (ValueError("x"), {"retry_on": []}, 2),
    "retry_on_other": (ValueError("x"), {"retry_on": [KeyError]}, 1),
    "retry_on_base": (ValueError("x"), {"retry_on": [Exception]}, 2),
    "in_both_lists": (ValueError("x"), {"retry_on": [ValueError], "dont_retry_on": [ValueError]}, 1),
    "dont_retry_on_later_item": (ValueError("x"), {"dont_retry_on": [KeyError, LookupError, ValueError]}, 1),
    "tuples_are_ignored": (ValueError("x"), {"dont_retry_on": (ValueError,), "retry_on": (KeyError,)}, 2),
    "items_that_are_not_classes": (ValueError("x"), {"dont_retry_on": ["ValueError", 3], "retry_on": []}, 2),
    "entry_not_a_dict": (ValueError("x"), [KeyError], 2),
    "flag_false_beats_retry_on": (flagged(False), {"retry_on": [ValueError]}, 1),
    "flag_true_beats_dont_retry_on": (flagged(True), {"dont_retry_on": [ValueError]}, 2),
    "int_flag_is_no_verdict": (flagged(1), {"dont_retry_on": [ValueError]}, 1),
    "none_flag_is_no_verdict": (flagged(None), None, 2),
}


def test_the_retry_verdict_takes_the_exception_flag_then_the_task_filters(queue):
    q, tq, store = queue
    jobs = {}
    for name, (exc, entry, _) in RETRY_CASES.items():
        task = f"verdict.{name}"

        def fail(exc=exc):
            raise exc

        tq.task(task)(fail)
        if entry is not None:
            tq._task_retry_filters[task] = entry
        jobs[name] = q.enqueue(task, TaskQueue.serialize_payload(), max_retries=1).id
    run_until_settled(q, tq.registry)
    attempts = {name: len(errors_of(store, job_id)) for name, job_id in jobs.items()}
    assert attempts == {name: case[2] for name, case in RETRY_CASES.items()}
    assert {q.get_job(job_id).status for job_id in jobs.values()} == {"dead"}


def test_a_queue_without_retry_filters_retries_every_failure(queue):
    q, tq, store = queue

    @tq.task("verdict.plain", dont_retry_on=[ValueError])
    def plain():
        raise ValueError("x")

    del tq._task_retry_filters  # the run then starts with an empty table
    job = q.enqueue("verdict.plain", TaskQueue.serialize_payload(), max_retries=1)
    run_until_settled(q, tq.registry)
    assert len(errors_of(store, job.id)) == 2


@pytest.mark.parametrize(
    "exc, status, first_line",
    [
        (Cancelled("stop"), "cancelled", None),
        (CancelledSleep(), "cancelled", None),
        (SleepNoWake(), "dead", "SleepNoWake: no wake"),
        (SleepBadWake(), "dead", "SleepBadWake: soon"),
    ],
    ids=["cancelled_subclass", "cancelled_sleep_without_wake_at", "sleep_without_wake_at", "sleep_with_text_wake_at"],
)
def test_cancellation_and_sleep_signals_without_a_wake_time(queue, exc, status, first_line):
    q, tq, store = queue

    @tq.task("signal.task")
    def raises():
        raise exc

    job = q.enqueue("signal.task", TaskQueue.serialize_payload(), max_retries=0)
    run_until_settled(q, tq.registry)
    assert q.get_job(job.id).status == status
    errors = errors_of(store, job.id)
    if first_line is None:
        assert errors == []
    else:
        assert [e.splitlines()[0] for e in errors] == [first_line]


class BadStr(ValueError):
    def __str__(self):
        raise RuntimeError("no text")


def broken_format(*args, **kwargs):
    raise RuntimeError("traceback is broken")


@pytest.mark.parametrize(
    "encoder, formatter, exc, expected",
    [
        ("missing", "real", ValueError("bad input"), "traceback"),
        ("missing", "broken", ValueError("bad input"), "ValueError: bad input"),
        ("missing", "broken", BadStr(), "BadStr: <exception str() failed>"),
        ("returns_bytes", "broken", ValueError("bad input"), "ValueError: bad input"),
    ],
)
def test_the_error_text_falls_back_to_the_traceback_then_to_the_type_and_message(
    queue, monkeypatch, encoder, formatter, exc, expected
):
    q, tq, store = queue
    # The run's executor imports the encoder when it loads: loaded first, it
    # does not fail the run once the encoder goes missing (the test's first
    # run in a fresh process would otherwise fail).
    import orvane.async_support.executor  # noqa: F401
    import orvane.task_errors as task_errors

    if encoder == "missing":
        monkeypatch.setitem(sys.modules, "orvane.task_errors", None)
    else:
        monkeypatch.setattr(task_errors, "encode_from_parts", lambda *a: b"bytes are no text")
    if formatter == "broken":
        monkeypatch.setattr(traceback, "format_exception", broken_format)

    @tq.task("text.task")
    def raises():
        raise exc

    job = q.enqueue("text.task", TaskQueue.serialize_payload(), max_retries=0)
    run_until_settled(q, tq.registry)
    [text] = errors_of(store, job.id)
    if expected == "traceback":
        assert text.startswith("Traceback (most recent call last):\n")
        assert text.endswith("ValueError: bad input\n")
        assert 'raise exc' in text
    else:
        assert text == expected


# ---- Results that cannot be stored --------------------------------------------

UNSTORABLE_APP = textwrap.dedent(
    """
    import os, pathlib, threading

    MARKS = pathlib.Path(os.environ["RESULT_TEST_MARKS"])


    def ran(tag):
        # Counted in files: a prefork child is another process.
        n = len(list(MARKS.glob(f"{tag}-*")))
        (MARKS / f"{tag}-{n}").write_text("")


    def returns_lock():
        ran("returns_lock")
        return threading.Lock()


    def returns_generator():
        ran("returns_generator")
        return (i for i in range(3))


    async def returns_lock_async():
        ran("returns_lock_async")
        return threading.Lock()


    TASKS = {f.__name__: f for f in (returns_lock, returns_generator, returns_lock_async)}
    """
)

UNSTORABLE = {
    "returns_lock": "(a _thread.lock) cannot be stored: TypeError: cannot pickle '_thread.lock' object",
    "returns_generator": "(a generator) cannot be stored: TypeError: cannot pickle 'generator' object",
    "returns_lock_async": "(a _thread.lock) cannot be stored: TypeError: cannot pickle '_thread.lock' object",
}


@pytest.fixture
def unstorable_app(tmp_path, monkeypatch):
    (tmp_path / "unstorable_app.py").write_text(UNSTORABLE_APP)
    marks = tmp_path / "marks"
    marks.mkdir()
    monkeypatch.setenv("RESULT_TEST_MARKS", str(marks))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]))
    monkeypatch.setenv("ORVANE_PYTHON", sys.executable)
    monkeypatch.syspath_prepend(str(tmp_path))
    module = importlib.import_module("unstorable_app")
    yield module, marks
    sys.modules.pop("unstorable_app", None)


@pytest.mark.parametrize(
    "pool, task",
    [("threads", "returns_lock"), ("threads", "returns_generator"), ("async", "returns_lock_async"),
     ("prefork", "returns_lock"), ("prefork", "returns_generator")],
)
def test_a_result_that_cannot_be_stored_fails_the_job_once_and_says_so(unstorable_app, queue, pool, task):
    # Fault: in the thread and async pools the task ran 4 times and died with a pickling error that never named the result.
    module, marks = unstorable_app
    q, tq, store = queue
    for name, fn in module.TASKS.items():
        tq.task(name)(fn)
    job = q.enqueue(task, TaskQueue.serialize_payload(), max_retries=3)
    if pool == "prefork":
        registry, kwargs = {}, {"pool": "prefork", "app_path": "unstorable_app:TASKS"}
    else:
        registry, kwargs = tq.registry, {}
    q.begin_run()
    stopper = threading.Thread(target=lambda: (wait_for(lambda: settled(q), WAIT), q.request_shutdown()), daemon=True)
    stopper.start()
    try:
        q.run_worker(registry, [], drain_timeout_secs=10, **kwargs)
    finally:
        stopper.join(WAIT)
        q.end_run()

    expected = f"serialization error: the result of task '{task}' {UNSTORABLE[task]}"
    assert len(list(marks.glob(f"{task}-*"))) == 1, errors_of(store, job.id)
    [entry] = q.dead_letters()
    assert (entry["original_job_id"], entry["retry_count"], entry["error"]) == (job.id, 0, expected)
    assert errors_of(store, job.id) == [expected]
