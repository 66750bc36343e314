"""Enqueue and batch enqueue: defaults, routing, time conversions, refusals."""

import math
import time

import pytest

from orvane._orvane import PyJob, PyQueue, PyWorkflowBuilder


@pytest.fixture
def q(tmp_path):
    return PyQueue(db_path=str(tmp_path / "q.db"))


def now_ms():
    return time.time_ns() // 1_000_000


def test_enqueue_fills_defaults_and_returns_a_pending_job(tmp_path):
    q = PyQueue(db_path=str(tmp_path / "q.db"), default_retry=5, default_priority=2, default_timeout=300)
    before = now_ms()
    job = q.enqueue("send", b"\x00\x01")
    assert isinstance(job, PyJob)
    assert (job.task_name, job.queue, job.status, job.priority) == ("send", "default", "pending", 2)
    assert (job.max_retries, job.retry_count, job.timeout_ms) == (5, 0, 300000)
    assert job.payload_bytes == b"\x00\x01" and job.result_bytes is None
    assert job.started_at is None and job.completed_at is None and job.progress is None
    assert job.namespace is None and job.enqueued_by is None
    assert before <= job.scheduled_at <= job.created_at <= now_ms()
    assert len(job.id) == 36
    assert repr(job) == f"PyJob(id={job.id}, task=send, status=pending, priority=2)"


def test_enqueue_keeps_every_given_option(q):
    job = q.enqueue("t", bytearray(b"ab"), queue="mail", priority=-5, max_retries=0, timeout=7,
                    unique_key="k1", metadata='{"a":1}', notes='{"n":2}', expires=60.0, result_ttl=10)
    got = q.get_job(job.id)
    for j in (job, got):
        assert (j.queue, j.priority, j.max_retries, j.timeout_ms) == ("mail", -5, 0, 7000)
        assert (j.unique_key, j.metadata, j.notes) == ("k1", '{"a":1}', '{"n":2}')
        assert j.payload_bytes == b"ab"
    assert "priority=-5" in repr(job)


def test_payload_may_be_a_sequence_of_byte_values(q):
    assert q.enqueue("t", [0, 255, 7]).payload_bytes == bytes([0, 255, 7])
    with pytest.raises(OverflowError) as info:
        q.enqueue("t", [256])
    assert info.value.__notes__ == ["while processing 'payload'"]


@pytest.mark.parametrize(
    "delay, text",
    [
        (-1.0, "delay_seconds must be a finite non-negative number"),
        (-1e-300, "delay_seconds must be a finite non-negative number"),
        (math.nan, "delay_seconds must be a finite non-negative number"),
        (math.inf, "delay_seconds must be a finite non-negative number"),
        (1e16, "delay_seconds too large"),
        (9223372036854775.0, "delay_seconds too large, would overflow"),
    ],
)
def test_bad_delays_are_refused_and_nothing_is_written(q, delay, text):
    with pytest.raises(ValueError) as info:
        q.enqueue("t", b"", delay_seconds=delay)
    assert str(info.value) == text
    assert q.stats()["pending"] == 0


def test_delay_and_expiry_count_from_one_reading_of_now(q):
    job = q.enqueue("t", b"", delay_seconds=-0.0)
    assert job.scheduled_at - job.created_at <= 5
    job = q.enqueue("t", b"", delay_seconds=60, expires=10)
    assert 59_000 <= job.scheduled_at - job.created_at <= 60_100
    assert q.enqueue("t", b"", delay_seconds=2.9999).scheduled_at - job.scheduled_at < 0


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"expires": -1.0}, "expires must be a finite non-negative number"),
        ({"expires": 1e17}, "expires too large"),
        ({"timeout": 9223372036854776}, "timeout too large, would overflow"),
        ({"result_ttl": 9223372036854776}, "result_ttl too large, would overflow"),
        ({"debounce_key": "k", "debounce_window_ms": 10},
         "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
        ({"debounce_window_ms": 10, "debounce_max_wait_ms": 20},
         "debounce_key, debounce_window_ms and debounce_max_wait_ms must be supplied together"),
        ({"debounce_replace_payload": True},
         "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
         "debounce_max_wait_ms"),
        ({"debounce_max_pending": 3},
         "debounce_replace_payload and debounce_max_pending require debounce_key, debounce_window_ms and "
         "debounce_max_wait_ms"),
    ],
)
def test_enqueue_checks_raise_value_error(q, kwargs, text):
    with pytest.raises(ValueError) as info:
        q.enqueue("t", b"", **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize(
    "kwargs, exc, name",
    [
        ({"payload": "text"}, TypeError, "payload"),
        ({"payload": b"", "depends_on": "abc"}, TypeError, "depends_on"),
        ({"payload": b"", "depends_on": [1]}, TypeError, "depends_on"),
        ({"payload": b"", "priority": 2**31}, OverflowError, "priority"),
        ({"payload": b"", "timeout": 2**63}, OverflowError, "timeout"),
        ({"payload": b"", "delay_seconds": "5"}, TypeError, "delay_seconds"),
        ({"payload": b"", "debounce_replace_payload": 0}, TypeError, "debounce_replace_payload"),
        ({"payload": b"", "queue": None}, TypeError, "queue"),
    ],
)
def test_conversion_errors_name_the_parameter(q, kwargs, exc, name):
    with pytest.raises(exc) as info:
        q.enqueue("t", **kwargs)
    assert info.value.__notes__ == [f"while processing '{name}'"]


def test_negative_timeout_passes_the_conversion(q):
    assert q.enqueue("t", b"", timeout=-5).timeout_ms == -5000


def test_depends_on_accepts_a_tuple_and_records_the_edges(q):
    parent = q.enqueue("t", b"")
    child = q.enqueue("t", b"", depends_on=(parent.id,))
    assert q.get_dependencies(child.id) == [parent.id]
    assert q.get_dependents(parent.id) == [child.id]
    assert q.get_dependents(child.id) == []


def test_a_missing_dependency_is_a_runtime_error_and_writes_nothing(q):
    with pytest.raises(RuntimeError):
        q.enqueue("t", b"", depends_on=["00000000-0000-7000-8000-000000000000"])
    assert q.stats()["pending"] == 0


def test_a_unique_key_returns_the_live_holder(store):
    q = store.queue()
    first = q.enqueue("t", b"1", unique_key="same")
    second = q.enqueue("t", b"2", unique_key="same")
    assert second.id == first.id and second.payload_bytes == b"1"


PROCESS_ENQUEUE = """
import json, sys
from orvane._orvane import PyQueue
q = PyQueue(**json.loads(sys.argv[1]))
ids = set()
for i in range(int(sys.argv[2])):
    ids.add(q.enqueue("t", b"", unique_key="one").id)
    ids.add(q.enqueue("t", b"", debounce_key="burst", debounce_window_ms=600000,
                      debounce_max_wait_ms=6000000).id)
print(json.dumps(sorted(ids)))
"""


def test_processes_racing_on_one_unique_key_and_one_debounce_key_get_one_job_each(store, tmp_path):
    import json
    import subprocess
    import sys

    store.queue()  # created (and migrated) once, before the racers open it
    script = tmp_path / "racer.py"
    script.write_text(PROCESS_ENQUEUE)
    racers = [subprocess.Popen([sys.executable, str(script), store.spec, "25"], stdout=subprocess.PIPE, text=True)
              for _ in range(4)]
    seen = set()
    for p in racers:
        out, _ = p.communicate(timeout=120)
        assert p.returncode == 0
        seen.update(json.loads(out))
    assert len(seen) == 2, "one unique job and one debounced job"
    assert store.queue().stats()["pending"] == 2


def test_a_debounce_key_wins_over_the_unique_key(store):
    q = store.queue()
    a = q.enqueue("t", b"1", unique_key="u", debounce_key="d", debounce_window_ms=1000,
                  debounce_max_wait_ms=5000)
    b = q.enqueue("t", b"2", unique_key="u", debounce_key="d", debounce_window_ms=1000,
                  debounce_max_wait_ms=5000)
    assert a.id == b.id
    assert b.scheduled_at >= a.created_at + 1000


def test_storage_refusals_of_debounce_values_are_runtime_errors(store):
    q = store.queue()
    with pytest.raises(RuntimeError, match="window_ms must be positive"):
        q.enqueue("t", b"", debounce_key="d", debounce_window_ms=0, debounce_max_wait_ms=5)


NUL_QUEUE = "a\0b"


def submit_two_steps(q, step_queue=None, queue_default="default"):
    builder = PyWorkflowBuilder()
    builder.add_step("a", "t.a")
    builder.add_step("b", "t.b", after=["a"], queue=step_queue)
    dag, meta = builder.serialize()
    return q.submit_workflow("wf", 1, dag, meta, {"a": b"", "b": b""}, queue_default)


QUEUE_NAME_CALLS = {
    "enqueue": lambda q: q.enqueue("t", b"", queue=NUL_QUEUE),
    "enqueue unique_key": lambda q: q.enqueue("t", b"", queue=NUL_QUEUE, unique_key="u"),
    "enqueue_batch": lambda q: q.enqueue_batch(["t", "t"], [b"", b""], queues=["ok", NUL_QUEUE]),
    "pause_queue": lambda q: q.pause_queue(NUL_QUEUE),
    "resume_queue": lambda q: q.resume_queue(NUL_QUEUE),
    "purge_queue": lambda q: q.purge_queue(NUL_QUEUE),
    "stats_by_queue": lambda q: q.stats_by_queue(NUL_QUEUE),
    "count_pending_by_queue": lambda q: q.count_pending_by_queue(NUL_QUEUE),
    "list_jobs": lambda q: q.list_jobs(queue=NUL_QUEUE),
    "list_jobs_after": lambda q: q.list_jobs_after(queue=NUL_QUEUE),
    "list_jobs_filtered": lambda q: q.list_jobs_filtered(queue=NUL_QUEUE),
    "list_jobs_filtered_after": lambda q: q.list_jobs_filtered_after(queue=NUL_QUEUE),
    "register_periodic": lambda q: q.register_periodic("p", "t", "* * * * *", None, NUL_QUEUE),
    "register_subscription": lambda q: q.register_subscription("topic", "sub", "t", NUL_QUEUE),
    "submit_workflow queue_default": lambda q: submit_two_steps(q, queue_default=NUL_QUEUE),
    "submit_workflow step queue": lambda q: submit_two_steps(q, step_queue=NUL_QUEUE),
}


# Regression: on Redis a queue name holding NUL was answered by the listings, statistics and purges and stored by
# periodic tasks and subscriptions, where the SQL backends and every enqueue refused it; a workflow given one was
# stored as a run without its node jobs.
@pytest.mark.parametrize("call", QUEUE_NAME_CALLS.values(), ids=QUEUE_NAME_CALLS.keys())
def test_a_queue_name_holding_nul_is_refused_by_every_method_on_every_backend(store, call):
    q = store.queue()
    with pytest.raises(RuntimeError) as info:
        call(q)
    assert type(info.value) is RuntimeError  # a refusal of the input, not an outage to wait out
    assert str(info.value) == 'text must not contain NUL (\\0): "a\\0b"'
    assert (q.list_jobs(), q.list_paused_queues(), q.list_periodic(), q.list_subscriptions()) == ([], [], [], [])
    assert q.list_workflow_runs() == []


def test_enqueue_keyword_signature_is_visible():
    import inspect

    params = inspect.signature(PyQueue.enqueue).parameters
    assert list(params)[:3] == ["self", "task_name", "payload"]
    assert params["queue"].default == "default"
    assert params["debounce_replace_payload"].default is False


def test_binding_errors(q):
    with pytest.raises(TypeError, match=r"missing 1 required argument: 'payload'"):
        q.enqueue("t")
    with pytest.raises(TypeError, match=r"got multiple values for argument 'task_name'"):
        q.enqueue("t", b"", task_name="u")
    with pytest.raises(TypeError):
        q.stats(1)


# ---- enqueue_batch -----------------------------------------------------------


def test_batch_takes_entries_by_position_and_defaults_for_the_rest(q):
    jobs = q.enqueue_batch(["a", "b", "c"], [b"1", b"2", b"3"], queues=["x"], priorities=[None, 9],
                           timeouts=[1, 2, 3, 4], metadata_list=[None, None, '{"m":1}'])
    assert [j.task_name for j in jobs] == ["a", "b", "c"]
    assert [j.queue for j in jobs] == ["x", "default", "default"]
    assert [j.priority for j in jobs] == [0, 9, 0]
    assert [j.timeout_ms for j in jobs] == [1000, 2000, 3000]
    assert [j.metadata for j in jobs] == [None, None, '{"m":1}']
    assert [q.get_job(j.id).task_name for j in jobs] == ["a", "b", "c"]


def test_batch_length_mismatch_is_refused(q):
    with pytest.raises(ValueError) as info:
        q.enqueue_batch(["a", "b"], [b"1"])
    assert str(info.value) == "task_names and payloads must have the same length"


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"delay_seconds_list": [-5.0]}, "delay_seconds must be a finite non-negative number"),
        ({"delay_seconds_list": [math.nan]}, "delay_seconds must be a finite non-negative number"),
        ({"expires_list": [math.inf]}, "expires must be a finite non-negative number"),
        ({"timeouts": [9223372036854776]}, "timeout too large, would overflow"),
    ],
)
def test_batch_refuses_bad_times_and_writes_nothing(q, kwargs, text):
    # A bad delay or expiry used to be taken as absent, running the job at once.
    with pytest.raises(ValueError) as info:
        q.enqueue_batch(["a"], [b""], **kwargs)
    assert str(info.value) == text
    assert q.stats()["pending"] == 0


def test_batch_saturates_huge_delays_and_ttls_instead_of_failing(q):
    (job,) = q.enqueue_batch(["a"], [b""], delay_seconds_list=[1e300], result_ttl_list=[2**62])
    assert job.scheduled_at == 2**63 - 1


def test_batch_with_a_held_unique_key_fails_whole(q):
    q.enqueue("t", b"", unique_key="held")
    with pytest.raises(RuntimeError):
        q.enqueue_batch(["a", "b"], [b"", b""], unique_keys=[None, "held"])
    assert q.stats()["pending"] == 1


def test_batch_conversion_errors_name_the_list(q):
    with pytest.raises(TypeError) as info:
        q.enqueue_batch("ab", [b"", b""])
    assert info.value.__notes__ == ["while processing 'task_names'"]
    with pytest.raises(TypeError) as info:
        q.enqueue_batch(["a"], ["text"])
    assert info.value.__notes__ == ["while processing 'payloads'"]
