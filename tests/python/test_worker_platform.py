"""The Python half of the in-process worker: outcome mapping, retry filters,
task lookup, the job context and the asynchronous executor.

The executor is driven through its real start/submit_job/stop API; the
result sender is a recording stand-in with the same try_report_* answers
the native sender gives (True delivered, False full, None closed).
"""

import asyncio
import logging
import os
import pickle
import threading

import cloudpickle
import pytest

from orvane import context
from orvane.async_support.executor import AsyncTaskExecutor
from orvane.events import EventType
from orvane.exceptions import TaskCancelledError
from orvane.steps.errors import StepSleepSignal
from orvane.task_errors import encode_from_parts, retry_verdict
from orvane.task_queue import TaskQueue, resolve_task


# ---- Retry verdicts -------------------------------------------------------


class Flagged(ValueError):
    def __init__(self, flag):
        super().__init__("flagged")
        self.orvane_should_retry = flag


@pytest.mark.parametrize(
    "exc, entry, expected",
    [
        (ValueError("x"), None, True),
        (ValueError("x"), {"retry_on": []}, True),
        (ValueError("x"), {"retry_on": [KeyError]}, False),
        (KeyError("x"), {"retry_on": [LookupError]}, True),
        (ValueError("x"), {"dont_retry_on": [ValueError]}, False),
        (ValueError("x"), {"dont_retry_on": [ValueError], "retry_on": [ValueError]}, False),
        (ValueError("x"), {"dont_retry_on": (ValueError,)}, True),  # only real lists count
        (ValueError("x"), {"retry_on": ["not a class", ValueError]}, True),
        (ValueError("x"), {"retry_on": ["not a class"]}, False),
        (Flagged(False), {"retry_on": [ValueError]}, False),
        (Flagged(True), {"dont_retry_on": [ValueError]}, True),
        (Flagged(1), {"dont_retry_on": [ValueError]}, False),  # an int is not a verdict
    ],
)
def test_retry_verdict_follows_the_task_filters(exc, entry, expected):
    filters = {} if entry is None else {"t": entry}
    assert retry_verdict(exc, filters, "t") is expected


def test_retry_verdict_retries_when_the_table_or_entry_is_unusable():
    assert retry_verdict(ValueError(), None, "t") is True
    assert retry_verdict(ValueError(), {"t": ["ValueError"]}, "t") is True


def test_error_text_names_the_type_and_carries_the_traceback():
    try:
        raise ValueError("bad input")
    except ValueError as e:
        text = encode_from_parts(type(e), e, e.__traceback__)
    assert text.startswith("ValueError: bad input\n")
    assert "test_error_text_names_the_type" in text
    assert encode_from_parts(KeyError, KeyError(), None) == "KeyError"


# ---- Task lookup ------------------------------------------------------------


def test_main_module_names_match_one_registered_suffix_only():
    a, b = object(), object()
    assert resolve_task({"jobs.send": a}, "__main__.send") is a
    assert resolve_task({"jobs.send": a, 7: b}, "jobs.send") is a
    # Regression: the first of several suffix matches used to be taken.
    with pytest.raises(KeyError, match="ambiguous: 2 registered tasks end with '.send'"):
        resolve_task({"jobs.send": a, "mail.send": b}, "__main__.send")
    with pytest.raises(KeyError) as info:
        resolve_task({"jobs.send": a}, "__main__.other")
    assert info.value.args[0] == (
        "task '__main__.other' not registered: the registry given to run_worker has no such name; "
        "define it with @tq.task('__main__.other') on the TaskQueue whose .registry the worker runs")
    with pytest.raises(TypeError):
        resolve_task([a], "x")


# ---- Payloads -----------------------------------------------------------------


def test_serialize_payload_refuses_a_bare_value_instead_of_splitting_it():
    # Regression: serialize_payload("a@x.org") became seven one-character arguments.
    with pytest.raises(TypeError) as info:
        TaskQueue.serialize_payload("a@x.org")
    assert str(info.value) == (
        "serialize_payload takes the positional arguments as a tuple or list, got str 'a@x.org'; "
        "for one argument write ('a@x.org',)")
    for bare in (b"raw", {"to": "a@x.org"}, 5, None):
        with pytest.raises(TypeError, match="^serialize_payload takes the positional arguments as a tuple or list, "
                                            f"got {type(bare).__name__} "):
            TaskQueue.serialize_payload(bare)
    assert cloudpickle.loads(TaskQueue.serialize_payload(("a@x.org",))) == (("a@x.org",), {})
    assert cloudpickle.loads(TaskQueue.serialize_payload(["a", "b"], {"k": 1})) == (("a", "b"), {"k": 1})
    assert cloudpickle.loads(TaskQueue.serialize_payload()) == ((), {})


# ---- Job context ------------------------------------------------------------


def test_job_context_is_private_to_each_thread():
    seen = {}
    barrier = threading.Barrier(2)

    def attempt(job_id):
        context._set_context(job_id, "t", 0, "default", None, None, None)
        barrier.wait(timeout=10)
        seen[job_id] = context.current_job().job_id
        context._clear_context()

    threads = [threading.Thread(target=attempt, args=(j,)) for j in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert seen == {"a": "a", "b": "b"}
    assert context.current_job() is None


# ---- The asynchronous executor ------------------------------------------------


class Sender:
    """Records reports; `answers` scripts the replies before settling on True."""

    def __init__(self, answers=()):
        self.answers = list(answers)
        self.reports = []
        self.epochs = {}  # job id -> the epoch of its latest offer
        self.cond = threading.Condition()

    def _answer(self, kind, *args, epoch):
        with self.cond:
            self.epochs[args[0]] = epoch
            if self.answers:
                answer = self.answers.pop(0)
                if answer is not False:
                    self.reports.append((kind,) + args)
            else:
                answer = True
                self.reports.append((kind,) + args)
            self.cond.notify_all()
            return answer

    def try_report_success(self, job_id, task_name, result, wall, *, epoch=None):
        return self._answer("success", job_id, result, epoch=epoch)

    def try_report_failure(self, job_id, task_name, error, retry_count, max_retries, wall, should_retry, *,
                           epoch=None):
        return self._answer("failure", job_id, error, should_retry, epoch=epoch)

    def try_report_cancelled(self, job_id, task_name, wall, *, epoch=None):
        return self._answer("cancelled", job_id, epoch=epoch)

    def try_report_slept(self, job_id, task_name, wake_at, wall, *, epoch=None):
        return self._answer("slept", job_id, wake_at, epoch=epoch)

    def wait_for(self, n, timeout=20):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.reports) >= n, timeout), self.reports
            return list(self.reports)


class Permit:
    def __init__(self, epoch=None):
        self.released = 0
        self.epoch = epoch

    def release(self):
        self.released += 1


@pytest.fixture
def queue(registered_queue):
    return registered_queue()


@pytest.fixture
def run(queue):
    executors = []

    def start(sender=None, limit=10):
        sender = sender or Sender()
        ex = AsyncTaskExecutor(sender, queue.registry, queue, limit, None)
        ex.start()
        executors.append(ex)
        return ex, sender

    yield start
    for ex in executors:
        ex.stop(timeout=10)


def submit(ex, job_id, task, *args, permit=None, retry_count=0, **kwargs):
    ex.submit_job(job_id, task, TaskQueue.serialize_payload(args, kwargs), retry_count, 3, "default",
                  permit or Permit(), None)


def test_outcomes_map_to_their_reports(queue, run):
    @queue.task("ok")
    async def ok(a, b=0):
        await asyncio.sleep(0)
        return a + b

    @queue.task("none")
    async def none():
        return None

    @queue.task("boom", retry_on=[KeyError])
    async def boom():
        raise ValueError("no good")

    @queue.task("cancel")
    async def cancel():
        raise TaskCancelledError()

    @queue.task("sleep")
    async def sleep():
        raise StepSleepSignal(1_900_000_000_000)

    @queue.task("bad-sleep")
    async def bad_sleep():
        raise StepSleepSignal("soon")

    ex, sender = run()
    names = ("ok", "none", "boom", "cancel", "sleep", "bad-sleep")
    permits = {name: Permit(epoch=1000 + i) for i, name in enumerate(names)}
    submit(ex, "j-ok", "ok", 2, b=3, permit=permits["ok"])
    for name in ("none", "boom", "cancel", "sleep", "bad-sleep"):
        submit(ex, f"j-{name}", name, permit=permits[name])
    reports = {r[1]: r for r in sender.wait_for(6)}

    assert reports["j-ok"] == ("success", "j-ok", cloudpickle.dumps(5))
    assert reports["j-none"] == ("success", "j-none", None)
    kind, _, error, should_retry = reports["j-boom"]
    assert (kind, should_retry) == ("failure", False)
    assert error.startswith("ValueError: no good\n")
    assert reports["j-cancel"] == ("cancelled", "j-cancel")
    assert reports["j-sleep"] == ("slept", "j-sleep", 1_900_000_000_000)
    assert reports["j-bad-sleep"][0] == "failure"
    assert all(p.released == 1 for p in permits.values())
    # Each report names the dispatch it belongs to: its permit's epoch.
    assert sender.epochs == {f"j-{name}": permits[name].epoch for name in names}


def test_a_payload_is_not_unpickled_without_a_registered_queue(queue, run, tmp_path):
    marker = tmp_path / "ran"

    class Exploit:
        def __reduce__(self):
            return (open, (str(marker), "w"))

    @queue.task("victim")
    async def victim(*args):
        return None

    ex, sender = run()
    context._register_queue(None)
    payload = pickle.dumps(((Exploit(),), {}))
    ex.submit_job("j1", "victim", payload, 0, 3, "default", Permit(), None)
    (kind, job_id, error, should_retry), = sender.wait_for(1)
    assert (kind, job_id) == ("failure", "j1")
    assert error.startswith(
        "RuntimeError: refusing to decode the payload of job j1 (task 'victim'): no queue is registered in this "
        "worker; call .register() on the TaskQueue before run_worker, as in tq = TaskQueue(q).register()\n")
    assert not os.path.exists(marker)


def test_malformed_payloads_fail_the_attempt_with_a_clear_error(queue, run):
    @queue.task("t")
    async def t():
        return 1

    ex, sender = run()
    ex.submit_job("j1", "t", cloudpickle.dumps((1, 2, 3)), 0, 3, "default", Permit(), None)
    ex.submit_job("j2", "missing", cloudpickle.dumps(((), {})), 0, 3, "default", Permit(), None)
    reports = {r[1]: r for r in sender.wait_for(2)}
    assert reports["j1"][2].startswith("ValueError: expected payload to be a 2-tuple (args, kwargs), got 3-tuple")
    assert reports["j2"][2].startswith("KeyError: \"task 'missing' not registered: ")


def test_a_full_channel_is_retried_and_a_closed_one_is_dropped(queue, run, caplog):
    @queue.task("t")
    async def t(n):
        return n

    ex, sender = run(Sender(answers=[False, False, True, None]))
    submit(ex, "j1", "t", 1)
    assert sender.wait_for(1)[0] == ("success", "j1", cloudpickle.dumps(1))
    with caplog.at_level(logging.WARNING, logger="orvane.async_support"):
        submit(ex, "j2", "t", 2)
        reports = sender.wait_for(2)
        ex.stop(timeout=10)
    assert reports[1] == ("success", "j2", cloudpickle.dumps(2))  # the closed answer, recorded once
    assert "result of job j2 dropped: the worker's result channel is closed" in caplog.text


def test_stop_reports_nothing_for_the_jobs_it_cancels_and_frees_their_slots(queue, run):
    # Fault: the stop reported each cancelled attempt as a retryable failure, which charged the job a retry (the run
    # puts the unsettled jobs back to Pending uncharged itself).
    started = threading.Event()

    @queue.task("slow")
    async def slow():
        started.set()
        await asyncio.sleep(3600)

    ex, sender = run(limit=1)
    permits = [Permit(), Permit()]
    submit(ex, "running", "slow", permit=permits[0])
    submit(ex, "waiting", "slow", permit=permits[1])  # blocked on the limit of 1
    assert started.wait(20)
    ex.stop(timeout=10)
    assert [p.released for p in permits] == [1, 1]
    assert sender.reports == []
    with pytest.raises(RuntimeError, match="async executor is not running"):
        submit(ex, "late", "slow")


def test_middleware_wraps_the_task_in_order_and_events_are_emitted(queue, run):
    calls = []

    class Mw:
        def __init__(self, name):
            self.name = name

        def before(self, ctx):
            calls.append(f"before:{self.name}:{ctx.id}")

        def after(self, ctx, result, error):
            calls.append(f"after:{self.name}:{result}")

    events = []
    queue.use(Mw("global"))
    queue.on(EventType.JOB_STARTED, lambda t, p: events.append((t, p["job_id"])))
    queue.on(EventType.JOB_COMPLETED, lambda t, p: events.append((t, p["job_id"])))

    @queue.task("t", middleware=[Mw("own")])
    async def t():
        calls.append("body")
        return 7

    ex, sender = run()
    submit(ex, "j1", "t")
    sender.wait_for(1)
    ex.stop(timeout=10)
    assert calls == ["before:global:j1", "before:own:j1", "body", "after:own:7", "after:global:7"]
    assert events == [(EventType.JOB_STARTED, "j1"), (EventType.JOB_COMPLETED, "j1")]
