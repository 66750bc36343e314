"""The in-process pool of run_worker on a real SQLite file: which path each
task takes, the async slot bound and its PyJobPermit, refused submissions,
the blocking attempt's payload rules, and a stop with coroutines in flight.

Tests that need to hold or inspect submissions replace the package's
AsyncTaskExecutor with a recording stand-in (the run looks the class up when
it starts); the others run the real executor.
"""

import asyncio
import sqlite3
import threading
import time

import cloudpickle
import pytest

from orvane import _orvane
from orvane.async_support import executor as executor_module
from orvane.task_queue import TaskQueue

from worker_helpers import settled, wait_for

WAIT = 30.0


@pytest.fixture
def queue(tmp_path, registered_queue):
    path = str(tmp_path / "native.db")
    q = _orvane.PyQueue(path, workers=2)
    return q, registered_queue(q), path


class Worker:
    """run_worker on a background thread, stopped by request_shutdown."""

    def __init__(self, q, registry, **kwargs):
        self.q = q
        self.error = None
        kwargs.setdefault("drain_timeout_secs", 10)

        def body():
            q.begin_run()
            try:
                q.run_worker(registry, [], **kwargs)
            except BaseException as e:  # noqa: BLE001 - reported to the test
                self.error = e
            finally:
                q.end_run()

        self.thread = threading.Thread(target=body, daemon=True)
        self.thread.start()

    def stop(self):
        self.q.request_shutdown()
        self.thread.join(WAIT)
        assert not self.thread.is_alive()
        assert self.error is None, self.error


class RecordingExecutor:
    """Stands in for AsyncTaskExecutor: records each submission with its
    permit and reports nothing until the test says so."""

    instances = []
    fail_first = 0  # submissions to refuse before accepting

    def __init__(self, sender, registry, queue_ref, limit, worker_steps):
        self.sender = sender
        self.limit = limit
        self.submitted = []
        self.lock = threading.Lock()
        self.refused = 0
        RecordingExecutor.instances.append(self)

    def start(self):
        pass

    def submit_job(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, metadata):
        with self.lock:
            if self.refused < RecordingExecutor.fail_first:
                self.refused += 1
                raise RuntimeError("loop is gone")
            self.submitted.append((job_id, task_name, retry_count, permit))

    def count(self):
        with self.lock:
            return len(self.submitted)

    def succeed(self, index):
        job_id, task_name, _, permit = self.submitted[index]
        assert self.sender.try_report_success(job_id, task_name, None, 1)
        permit.release()

    def stop(self):
        pass


@pytest.fixture
def recording(monkeypatch):
    RecordingExecutor.instances = []
    RecordingExecutor.fail_first = 0
    monkeypatch.setattr(executor_module, "AsyncTaskExecutor", RecordingExecutor)
    return RecordingExecutor


def test_sync_and_async_tasks_complete_with_their_results_on_the_shared_loop(queue):
    q, tq, _ = queue
    loops = set()

    @tq.task("mix.sync")
    def add(a, b):
        return a + b

    @tq.task("mix.async")
    async def mul(a, b):
        loops.add(id(asyncio.get_running_loop()))
        await asyncio.sleep(0)
        return a * b

    sync_ids = [q.enqueue("mix.sync", TaskQueue.serialize_payload((i, 1))).id for i in range(10)]
    async_ids = [q.enqueue("mix.async", TaskQueue.serialize_payload((i, 3))).id for i in range(10)]
    w = Worker(q, tq.registry)
    assert wait_for(lambda: settled(q))
    w.stop()
    for i, job_id in enumerate(sync_ids):
        assert TaskQueue.deserialize_result(q.get_job(job_id).result_bytes) == i + 1
    for i, job_id in enumerate(async_ids):
        assert TaskQueue.deserialize_result(q.get_job(job_id).result_bytes) == i * 3
    assert len(loops) == 1  # every coroutine ran on the one executor loop


@pytest.mark.parametrize(
    "flag, submitted",
    [(True, True), (1, False), ("yes", False), (False, False), (None, False)],
    ids=["True", "int 1", "str", "False", "absent"],
)
def test_only_a_true_async_flag_sends_a_task_to_the_async_executor(queue, recording, flag, submitted):
    q, tq, _ = queue
    ran = []

    def task():
        ran.append(True)

    tq.registry["flag.task"] = task
    if flag is not None:
        task._orvane_is_async = flag
    job = q.enqueue("flag.task", TaskQueue.serialize_payload())
    w = Worker(q, tq.registry)
    if submitted:
        assert wait_for(lambda: recording.instances and recording.instances[0].count() == 1)
        recording.instances[0].succeed(0)
    assert wait_for(lambda: settled(q))
    w.stop()
    assert q.get_job(job.id).status == "complete"
    assert ran == ([] if submitted else [True])


def test_one_async_slot_holds_the_next_job_until_its_permit_is_released_once(queue, recording):
    q, tq, _ = queue

    @tq.task("slot.wait")
    async def waiter():
        pass

    ids = [q.enqueue("slot.wait", TaskQueue.serialize_payload()).id for i in range(3)]
    w = Worker(q, tq.registry, async_concurrency=0)  # 0 counts as one slot
    assert wait_for(lambda: recording.instances and recording.instances[0].count() == 1)
    ex = recording.instances[0]
    assert ex.limit == 1
    # The others are claimed and handed to the pool, but wait for the slot.
    assert wait_for(lambda: [q.get_job(i).status for i in ids] == ["running"] * 3)
    time.sleep(0.2)
    assert ex.count() == 1

    first_permit = ex.submitted[0][3]
    first_permit.release()
    first_permit.release()  # idempotent: frees one slot, not two
    assert wait_for(lambda: ex.count() == 2)
    time.sleep(0.2)
    assert ex.count() == 2

    del first_permit
    ex.submitted[1][3].release()
    assert wait_for(lambda: ex.count() == 3)
    for i in range(3):
        job_id, _, _, permit = ex.submitted[i]
        assert ex.sender.try_report_success(job_id, "slot.wait", None, 1)
    assert wait_for(lambda: settled(q))
    w.stop()
    assert sorted(j for j, *_ in ex.submitted) == sorted(ids)
    assert {q.get_job(i).status for i in ids} == {"complete"}


def test_a_refused_submission_is_one_retryable_failure_and_frees_its_slot(queue, recording):
    q, tq, path = queue
    recording.fail_first = 1

    @tq.task("submit.refused")
    async def refused():
        pass

    job = q.enqueue("submit.refused", TaskQueue.serialize_payload(), max_retries=1)
    w = Worker(q, tq.registry, async_concurrency=1)
    # The retry can only be submitted if the refused attempt gave its slot back.
    assert wait_for(lambda: recording.instances and recording.instances[0].count() == 1)
    ex = recording.instances[0]
    assert ex.submitted[0][0] == job.id and ex.submitted[0][2] == 1
    ex.succeed(0)
    assert wait_for(lambda: settled(q))
    w.stop()
    assert q.get_job(job.id).status == "complete"
    with sqlite3.connect(path) as db:
        errors = db.execute("SELECT attempt, error FROM job_errors WHERE job_id = ?", (job.id,)).fetchall()
    assert errors == [(0, "async submit error: RuntimeError: loop is gone")]


@pytest.mark.parametrize(
    "decoded, error",
    [
        ((1, 2, 3), "ValueError: expected payload to be a 2-tuple (args, kwargs), got 3-tuple"),
        (((),), "ValueError: expected payload to be a 2-tuple (args, kwargs), got 1-tuple"),
        ([(), {}], "TypeError: expected payload to be a tuple (args, kwargs), got list"),
        (([1, 2], None), "TypeError: payload args must be a tuple, got list"),
        (((1,), [("b", 2)]), "TypeError: payload kwargs must be a dict or None, got list"),
    ],
    ids=["3-tuple", "1-tuple", "list", "args list", "kwargs list"],
)
def test_a_payload_of_the_wrong_shape_fails_the_attempt_with_its_reason(queue, decoded, error):
    q, tq, _ = queue
    ran = []

    @tq.task("shape.task")
    def task(*args, **kwargs):
        ran.append((args, kwargs))

    job = q.enqueue("shape.task", cloudpickle.dumps(decoded), max_retries=0)
    w = Worker(q, tq.registry)
    assert wait_for(lambda: settled(q))
    w.stop()
    got = q.get_job(job.id)
    assert got.status == "dead"
    assert got.error.splitlines()[0] == error
    assert ran == []


def test_positional_only_payloads_and_none_results(queue, monkeypatch):
    q, tq, _ = queue
    calls = []
    encoded = []

    @tq.task("shape.positional")
    def positional(a, b):
        calls.append((a, b))
        return None

    real = tq._serialize_result
    monkeypatch.setattr(tq, "_serialize_result", lambda name, result: encoded.append(name) or real(name, result))
    job = q.enqueue("shape.positional", cloudpickle.dumps(((1, 2), None)))
    w = Worker(q, tq.registry)
    assert wait_for(lambda: settled(q))
    w.stop()
    got = q.get_job(job.id)
    assert got.status == "complete"
    assert got.result_bytes is None
    assert calls == [(1, 2)]
    assert encoded == []  # a None result is never encoded


@pytest.mark.parametrize(
    "keys, outcome",
    [
        (["jobs.f"], "ran jobs.f"),
        (["f"], "KeyError: \"task '__main__.f' not registered: the registry given to run_worker has no such "
                "name; define it with @tq.task('__main__.f') on the TaskQueue whose .registry the worker runs\""),
        (["a.f", "b.f"], "KeyError: \"task '__main__.f' is ambiguous: 2 registered tasks end with '.f'\""),
    ],
    ids=["one module match", "no dot", "two matches"],
)
def test_a_main_module_task_name_finds_its_one_importable_registration(queue, keys, outcome):
    q, tq, _ = queue
    ran = []
    registry = {}
    for key in keys:
        registry[key] = lambda key=key: ran.append(key)
    job = q.enqueue("__main__.f", TaskQueue.serialize_payload(), max_retries=0)
    w = Worker(q, registry)
    assert wait_for(lambda: settled(q))
    w.stop()
    got = q.get_job(job.id)
    if outcome.startswith("ran "):
        assert got.status == "complete" and ran == [outcome[4:]]
    else:
        assert got.status == "dead" and ran == []
        assert got.error.splitlines()[0] == outcome


def test_an_unmarked_coroutine_function_fails_instead_of_running_in_a_loop_of_its_own(queue):
    q, tq, _ = queue

    async def sneaky():
        return 1

    tq.registry["coro.unmarked"] = sneaky  # registered by hand: no _orvane_is_async
    job = q.enqueue("coro.unmarked", TaskQueue.serialize_payload(), max_retries=0)
    w = Worker(q, tq.registry)
    assert wait_for(lambda: settled(q))
    w.stop()
    assert q.get_job(job.id).error.startswith("TypeError: task 'coro.unmarked' returned a coroutine")


def test_a_stop_with_coroutines_in_flight_leaves_no_job_running(queue):
    q, tq, path = queue
    started = []
    never = {}

    @tq.task("stuck.forever")
    async def forever(i):
        started.append(i)
        never.setdefault("event", asyncio.Event())
        await never["event"].wait()

    @tq.task("stuck.sync")
    def quick(i):
        return i

    ids = [q.enqueue("stuck.forever", TaskQueue.serialize_payload((i,))).id for i in range(4)]
    sync_ids = [q.enqueue("stuck.sync", TaskQueue.serialize_payload((i,))).id for i in range(4)]
    w = Worker(q, tq.registry, async_concurrency=2, drain_timeout_secs=0)
    assert wait_for(lambda: len(started) == 2 and q.stats()["running"] >= 2)
    w.stop()
    statuses = [q.get_job(i).status for i in ids + sync_ids]
    assert "running" not in statuses
    # The interrupted coroutines were handed back for a retry.
    assert all(q.get_job(i).status in ("pending", "complete") for i in ids)
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT COUNT(*) FROM workers").fetchone()[0] == 0
        assert db.execute("SELECT COUNT(*) FROM execution_claims").fetchone()[0] == 0


def test_the_permit_class_cannot_be_built_from_python():
    with pytest.raises(TypeError):
        _orvane.PyJobPermit()
    assert _orvane.PyJobPermit.__doc__.startswith(
        "An async-dispatch slot, held by the Python coroutine that is using it."
    )
    assert (
        "Give the slot back now rather than waiting for the frame to be collected.\n\n"
        "Idempotent; dropping the handle does the same thing."
    ) in _orvane.PyJobPermit.release.__doc__
