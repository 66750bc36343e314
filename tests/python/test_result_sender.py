"""PyResultSender as the in-process async executor uses it, on a real worker
run over SQLite: the result bytes it accepts, the argument errors that name
their argument and send nothing, False while the result channel is full,
and None once the run is over.

A stand-in for AsyncTaskExecutor records each submission; the test reports
through the run's own sender, the way the package's executor does.
"""

import threading

import pytest

from orvane import _orvane
from orvane.async_support import executor as executor_module
from orvane.events import EventType
from orvane.task_queue import TaskQueue

from worker_helpers import wait_for

WAIT = 30.0


class Recording:
    """Records submissions; the test reports them."""

    instances = []

    def __init__(self, sender, registry, queue_ref, limit, worker_steps):
        self.sender = sender
        self.jobs = {}  # task name -> (job id, permit)
        self.lock = threading.Lock()
        Recording.instances.append(self)

    def start(self):
        pass

    def submit_job(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, metadata):
        with self.lock:
            self.jobs[task_name] = (job_id, permit)

    def stop(self):
        pass


@pytest.fixture
def run(tmp_path, monkeypatch, registered_queue):
    """Starts a worker (N = 1: the result channel holds 2) over async tasks
    t0..t5; yields (queue, TaskQueue, executor, job ids); stops it after."""
    Recording.instances = []
    monkeypatch.setattr(executor_module, "AsyncTaskExecutor", Recording)
    q = _orvane.PyQueue(str(tmp_path / "sender.db"), workers=1)
    tq = registered_queue(q)
    names = [f"t{i}" for i in range(6)]
    for name in names:

        async def task():
            pass

        tq.task(name)(task)
    ids = {name: q.enqueue(name, TaskQueue.serialize_payload()).id for name in names}
    error = []

    def body():
        q.begin_run()
        try:
            # Jobs left unreported are not waited for when the test ends.
            q.run_worker(tq.registry, [], drain_timeout_secs=0, async_concurrency=10)
        except BaseException as e:  # noqa: BLE001 - reported to the test
            error.append(e)
        finally:
            q.end_run()

    worker = threading.Thread(target=body, daemon=True)
    worker.start()
    assert wait_for(lambda: Recording.instances and len(Recording.instances[0].jobs) == len(names))
    state = {"q": q, "tq": tq, "ex": Recording.instances[0], "ids": ids, "worker": worker}
    yield state
    q.request_shutdown()
    worker.join(WAIT)
    assert not worker.is_alive()
    assert not error, error


def stop(state):
    state["q"].request_shutdown()
    state["worker"].join(WAIT)
    assert not state["worker"].is_alive()


def test_result_bytes_none_empty_and_a_list_of_small_integers_stay_distinct(run):
    q, ex, ids = run["q"], run["ex"], run["ids"]
    s = ex.sender
    # The channel holds two: a False is retried, as the executor does.
    assert wait_for(lambda: s.try_report_success(ids["t0"], "t0", None, 5))
    assert wait_for(lambda: s.try_report_success(job_id=ids["t1"], task_name="t1", result=b"", wall_time_ns=5))
    assert wait_for(lambda: s.try_report_success(ids["t2"], "t2", [1, 2, 255], 5))
    assert wait_for(lambda: s.try_report_success(ids["t3"], "t3", bytearray(b"ab"), 5))
    assert wait_for(lambda: all(q.get_job(ids[t]).status == "complete" for t in ("t0", "t1", "t2", "t3")))
    assert [q.get_job(ids[t]).result_bytes for t in ("t0", "t1", "t2", "t3")] == [None, b"", b"\x01\x02\xff", b"ab"]


def test_an_argument_error_names_the_argument_and_sends_nothing(run):
    q, ex, ids = run["q"], run["ex"], run["ids"]
    s = ex.sender
    j, t = ids["t0"], "t0"
    cases = [
        (lambda: s.try_report_success(j, t, "text", 1), TypeError, "result", "Can't extract `str` to `Vec`"),
        (lambda: s.try_report_success(j, t, [1, 256], 1), OverflowError, "result", None),
        (lambda: s.try_report_success(5, t, None, 1), TypeError, "job_id", None),
        (lambda: s.try_report_success(j, b"t0", None, 1), TypeError, "task_name", None),
        (lambda: s.try_report_success(j, t, None, 2**63), OverflowError, "wall_time_ns", None),
        (lambda: s.try_report_success(j, t, None, 1.5), TypeError, "wall_time_ns", None),
        (lambda: s.try_report_failure(j, t, b"boom", 0, 0, 1, True), TypeError, "error", None),
        (lambda: s.try_report_failure(j, t, "boom", 2**31, 0, 1, True), OverflowError, "retry_count", None),
        (lambda: s.try_report_failure(j, t, "boom", 0, -(2**31) - 1, 1, True), OverflowError, "max_retries", None),
        (lambda: s.try_report_failure(j, t, "boom", 0, 0, 1, 1), TypeError, "should_retry", None),
        (lambda: s.try_report_cancelled(j, t, "1"), TypeError, "wall_time_ns", None),
        (lambda: s.try_report_slept(j, t, "soon", 1), TypeError, "wake_at", None),
        (lambda: s.try_report_slept(j, t, 2**63, 1), OverflowError, "wake_at", None),
    ]
    for call, kind, argument, text in cases:
        with pytest.raises(kind) as e:
            call()
        assert f"while processing '{argument}'" in getattr(e.value, "__notes__", []), (argument, e.value)
        if text is not None:
            assert str(e.value) == text
    with pytest.raises(TypeError):
        s.try_report_cancelled(j, t)  # every argument is required
    # Nothing was sent: the first result the job gets is this one.
    assert s.try_report_failure(j, t, "the real one", 0, 0, 1, should_retry=False) is True
    assert wait_for(lambda: q.get_job(j).status == "dead")
    assert q.get_job(j).error == "the real one"


def test_a_full_channel_answers_false_until_the_result_loop_drains(run):
    q, tq, ex, ids = run["q"], run["tq"], run["ex"], run["ids"]
    s = ex.sender
    entered, release = threading.Event(), threading.Event()

    def hold(kind, payload):
        # The first outcome's event parks the result loop, so nothing drains.
        if not entered.is_set():
            entered.set()
            release.wait(WAIT)

    tq.on(EventType.JOB_CANCELLED, hold)
    assert s.try_report_cancelled(ids["t0"], "t0", 1) is True
    assert entered.wait(WAIT)
    # Capacity 2 * N = 2.
    assert s.try_report_success(ids["t1"], "t1", None, 1) is True
    assert s.try_report_success(ids["t2"], "t2", None, 1) is True
    j, t = ids["t3"], "t3"
    assert s.try_report_success(j, t, None, 1) is False
    assert s.try_report_failure(j, t, "boom", 0, 0, 1, True) is False
    assert s.try_report_cancelled(j, t, 1) is False
    assert s.try_report_slept(j, t, 1, 1) is False
    release.set()
    assert wait_for(lambda: s.try_report_success(j, t, None, 1) is True)
    assert wait_for(lambda: all(q.get_job(ids[t]).status == "complete" for t in ("t1", "t2", "t3")))
    assert q.get_job(ids["t0"]).status == "cancelled"


def test_after_the_run_every_report_answers_none_and_reaches_nothing(run):
    q, ex, ids = run["q"], run["ex"], run["ids"]
    s = ex.sender
    stop(run)
    j = ids["t4"]
    # Submitted, never reported: the run's end put it back, uncharged.
    assert (q.get_job(j).status, q.get_job(j).retry_count) == ("pending", 0)
    assert s.try_report_success(j, "t4", b"late", 1) is None
    assert s.try_report_failure(j, "t4", "late", 0, 3, 1, False) is None
    assert s.try_report_cancelled(j, "t4", 1) is None
    assert s.try_report_slept(j, "t4", 1, 1) is None
    job = q.get_job(j)
    assert job.status == "pending" and job.result_bytes is None and job.error is None


def test_the_class_has_no_python_constructor():
    with pytest.raises(TypeError):
        _orvane.PyResultSender()
