"""PyQueue.run_worker end to end on each backend's real store: sync and async outcomes recorded,
retries into the dead letters with their error history, the registry row of
a running worker, payload refusal without a published queue, and shutdown
from another thread leaving no job Running.

Each run is stopped by a thread that polls the queue's stats and calls
request_shutdown once the jobs are settled, the way an application would.
"""

import asyncio
import json
import logging
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from orvane import _orvane, context
from orvane.task_queue import TaskQueue
from worker_helpers import SETTLED_TIMEOUT, bound, child_program, drain_bound, run_until, settled, wait_for


@pytest.fixture
def queue(store, registered_queue):
    q = store.queue(workers=3)
    return q, registered_queue(q), store


def test_sync_and_async_tasks_complete_with_results_and_dependencies_wait(queue):
    q, tq, _ = queue
    order = []
    lock = threading.Lock()

    @tq.task("math.add")
    def add(a, b, scale=1):
        return (a + b) * scale

    @tq.task("math.none")
    def nothing():
        return None

    @tq.task("math.async_mul")
    async def async_mul(a, b):
        await asyncio.sleep(0)
        return {"product": a * b}

    @tq.task("math.async_fail")
    async def async_fail():
        await asyncio.sleep(0)
        raise LookupError("async broke")

    @tq.task("math.record")
    def record(tag):
        with lock:
            order.append(tag)
        return tag

    jobs = [q.enqueue("math.add", TaskQueue.serialize_payload((i, 2), {"scale": 3})) for i in range(40)]
    empty = q.enqueue("math.none", TaskQueue.serialize_payload())
    products = [q.enqueue("math.async_mul", TaskQueue.serialize_payload((i, 5))) for i in range(10)]
    async_failed = q.enqueue("math.async_fail", TaskQueue.serialize_payload(), max_retries=0)
    parent = q.enqueue("math.record", TaskQueue.serialize_payload(("parent",)))
    child = q.enqueue("math.record", TaskQueue.serialize_payload(("child",)), depends_on=[parent.id])

    reached = run_until(q, tq.registry, settled)
    assert reached

    for i, job in enumerate(jobs):
        got = q.get_job(job.id)
        assert got.status == "complete"
        assert TaskQueue.deserialize_result(got.result_bytes) == (i + 2) * 3
    assert q.get_job(empty.id).status == "complete"
    assert q.get_job(empty.id).result_bytes is None
    for i, job in enumerate(products):
        got = q.get_job(job.id)
        assert got.status == "complete"
        assert TaskQueue.deserialize_result(got.result_bytes) == {"product": i * 5}
    assert q.get_job(async_failed.id).status == "dead"
    assert q.get_job(async_failed.id).error.startswith("LookupError: async broke")
    assert q.get_job(child.id).status == "complete"
    assert order == ["parent", "child"]


def test_failing_task_retries_into_dead_letters_with_its_history(queue):
    q, tq, store = queue
    attempts = []

    @tq.task("flaky.always")
    def always_fails(n):
        attempts.append(n)
        raise ValueError(f"broken {len(attempts)}")

    @tq.task("flaky.filtered", dont_retry_on=[KeyError])
    def not_retried():
        raise KeyError("missing")

    failing = q.enqueue("flaky.always", TaskQueue.serialize_payload((7,)), max_retries=2)
    filtered = q.enqueue("flaky.filtered", TaskQueue.serialize_payload(), max_retries=5)

    reached = run_until(q, tq.registry, lambda q: q.stats()["dead"] == 2)
    assert reached

    assert attempts == [7, 7, 7]  # the first attempt and two retries
    job = q.get_job(failing.id)
    assert job.status == "dead"
    assert job.error.startswith("ValueError: broken 3")

    dead = {entry["original_job_id"]: entry["error"] for entry in q.dead_letters(limit=100)}
    history = [row["error"] for row in q.get_job_errors(failing.id)]
    filtered_errors = len(q.get_job_errors(filtered.id))
    assert dead[failing.id].startswith("ValueError: broken 3")
    assert dead[filtered.id].startswith("KeyError: 'missing'")
    assert [h.splitlines()[0] for h in history] == ["ValueError: broken 1", "ValueError: broken 2", "ValueError: broken 3"]
    # dont_retry_on: dead after its first attempt despite max_retries=5
    assert filtered_errors == 1
    assert q.get_job(filtered.id).retry_count == 0


def test_worker_row_exists_while_running_and_is_removed_after(queue):
    q, tq, store = queue
    seen = []

    @tq.task("registry.peek")
    def peek():
        seen.extend(tuple(w[k] for k in ("worker_id", "queues", "sdk", "tags", "resources", "threads", "status"))
                    for w in store.reader().list_workers())

    q.enqueue("registry.peek", TaskQueue.serialize_payload(), queue="alpha")
    reached = run_until(
        q, tq.registry, settled, queues=["alpha", "beta"], worker_id="w-peek", tags="gpu", resources='{"gpu": 1}', threads=4
    )
    assert reached
    assert seen == [("w-peek", "alpha,beta", "python", "gpu", '{"gpu": 1}', 4, "active")]
    assert registered_workers(store) == 0


def test_a_registry_whose_queue_was_never_registered_is_refused_before_any_job_is_claimed(queue):
    # Regression: the run started and every job died after its retries, each
    # with the advice to call .register().
    q, tq, _ = queue
    ran = []

    @tq.task("unsafe.decode")
    def decode():
        ran.append(True)

    jobs = [q.enqueue("unsafe.decode", TaskQueue.serialize_payload(), max_retries=2) for _ in range(3)]
    registry = dict(tq.registry)
    context._register_queue(None)
    with pytest.raises(ValueError) as info:
        run_until(q, registry, lambda q: False)
    assert str(info.value) == (
        "run_worker cannot decode any job: no queue is registered in this worker; call .register() on the "
        "TaskQueue before run_worker, as in tq = TaskQueue(q).register()")
    assert ran == []
    assert all(q.get_job(j.id).status == "pending" and q.get_job(j.id).retry_count == 0 for j in jobs)
    assert q.list_workers() == []


def test_unknown_task_is_failed_not_run(queue):
    # Regression: the text named the task but not how to register it.
    q, tq, _ = queue
    job = q.enqueue("nowhere.task", TaskQueue.serialize_payload(), max_retries=0)
    reached = run_until(q, tq.registry, lambda q: q.stats()["dead"] == 1)
    assert reached
    assert q.get_job(job.id).error.startswith(
        "KeyError: \"task 'nowhere.task' not registered: the registry given to run_worker has no such name; "
        "define it with @tq.task('nowhere.task') on the TaskQueue whose .registry the worker runs\"\n"
    )


def test_request_shutdown_from_another_thread_stops_mid_run_with_nothing_running(queue):
    q, tq, _ = queue
    started = threading.Event()

    @tq.task("slow.sleep")
    def slow(i):
        started.set()
        time.sleep(0.2)
        return i

    ids = [q.enqueue("slow.sleep", TaskQueue.serialize_payload((i,))).id for i in range(60)]
    # Stop as soon as the first attempt has started: most jobs are still pending.
    reached = run_until(q, tq.registry, lambda q: started.is_set(), drain_timeout_secs=20)
    assert reached

    statuses = [q.get_job(i).status for i in ids]
    assert "running" not in statuses
    assert statuses.count("pending") > 0
    for i, job_id in enumerate(ids):
        job = q.get_job(job_id)
        if job.status == "complete":
            assert TaskQueue.deserialize_result(job.result_bytes) == i

    # A second run of the same queue picks up the rest.
    reached = run_until(q, tq.registry, settled)
    assert reached
    assert {q.get_job(i).status for i in ids} == {"complete"}


# ---- Heartbeats and drain -------------------------------------------------


def test_heartbeat_re_registers_a_deleted_row_and_a_drain_stops_the_run(queue):
    q, tq, store = queue
    seen = {}
    drained = threading.Event()

    @tq.task("beat.check")
    def check():
        store.delete_worker("w-beat")
        seen["reaped"] = q.worker_heartbeat("w-beat", '{"gpu": "ok"}')
        seen["row"] = [tuple(w[k] for k in ("worker_id", "queues", "sdk", "resource_health", "status"))
                       for w in store.reader().list_workers()]
        # An operator's drain, read back by the next beat, stops this run alone.
        q.set_worker_status("w-beat", "draining")
        q.worker_heartbeat("w-beat")
        drained.set()

    q.enqueue("beat.check", TaskQueue.serialize_payload())
    # The stopper never fires before the deadline: only the drain ends this run.
    reached = run_until(q, tq.registry, lambda q: False, worker_id="w-beat")
    assert not reached and drained.is_set()
    assert seen["reaped"] == []
    assert seen["row"] == [("w-beat", "default", "python", '{"gpu": "ok"}', "active")]
    assert registered_workers(store) == 0


def test_heartbeat_of_a_worker_this_process_never_ran_writes_no_row(queue):
    q, _, store = queue
    assert q.worker_heartbeat("stranger") == []
    assert [w["worker_id"] for w in q.list_workers()] == []

def test_only_the_holder_of_the_reaper_lock_reaps_and_a_draining_row_without_a_run_waits(queue):
    q, _, store = queue

    def add_row(worker_id, last_heartbeat, status="active"):
        store.add_worker(worker_id, last_heartbeat=last_heartbeat, status=status)

    add_row("ghost-1", 0)
    assert q.worker_heartbeat("leader") == ["ghost-1"]
    add_row("ghost-2", 0)
    assert q.worker_heartbeat("follower") == []  # another worker holds the lock
    assert q.worker_heartbeat("follower") == []
    assert q.worker_heartbeat("leader") == ["ghost-2"]

    # A drain read back while no run of this id is live is kept: the run that
    # comes later stops at its first turn, and still registers and leaves.
    add_row("w-later", int(time.time() * 1000), status="draining")
    assert q.worker_heartbeat("w-later") == []
    started = time.monotonic()
    q.begin_run()
    try:
        assert q.run_worker({}, [], worker_id="w-later", drain_timeout_secs=30) is None
    finally:
        q.end_run()
    assert time.monotonic() - started < 20  # not the 30 s drain: nothing was in flight
    assert registered_workers(store) == 0


@pytest.mark.parametrize("status", ["paused", "Draining", "ACTIVE", "", "draining "])
def test_only_the_two_exact_statuses_are_accepted(queue, status):
    q, _, _ = queue
    with pytest.raises(ValueError) as e:
        q.set_worker_status("stranger", status)
    assert str(e.value) == f"unknown worker status '{status}' (expected 'active' or 'draining')"
    assert q.set_worker_status("stranger", "draining") is None
    assert q.set_worker_status("stranger", "active") is None


DRAIN_LOG = child_program(
    """
    import json, logging, sys, threading
    from orvane import _orvane, log_config
    from orvane.task_queue import TaskQueue

    log_config.configure()
    seen, marker = [], threading.Event()
    class H(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())
            if record.getMessage() == "marker":
                marker.set()
    logger = logging.getLogger("_orvane.py_queue.worker")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(H())

    q = _orvane.PyQueue(**json.loads(sys.argv[1]), workers=1)
    tq = TaskQueue(q).register()

    @tq.task("beat")
    def beat():
        q.set_worker_status("w-log", "draining")
        q.worker_heartbeat("w-log")
        q.worker_heartbeat("w-log")

    q.enqueue("beat", TaskQueue.serialize_payload())
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], worker_id="w-log", drain_timeout_secs=10)
    finally:
        q.end_run()
    _orvane._emit_log_record("error", "_orvane::py_queue::worker", "marker")
    assert marker.wait(30)
    print(sum(m == "[orvane] drain requested: finishing running tasks, then stopping" for m in seen))
    """
)


def test_two_draining_heartbeats_log_the_drain_once_and_the_drain_ends_the_run(tmp_path, store):
    script = tmp_path / "drain_log.py"
    script.write_text(DRAIN_LOG)
    worker = child(store, script)
    out, err = worker.communicate(timeout=120)
    assert worker.returncode == 0, err
    assert out.strip() == "1"


def start_and_stop(q, registry, configs=(), **kwargs):
    """A run asked to stop before it starts: set-up errors surface, and a
    run that gets through set-up registers and ends at once."""
    q.begin_run()
    q.request_shutdown()
    try:
        return q.run_worker(registry, list(configs) if not isinstance(configs, str) else configs, **kwargs)
    finally:
        q.end_run()


LEFT_OVER_STOP = (
    "[orvane] this run starts with the stop request of an earlier run still set, so it stops at once: call "
    "end_run() after each run_worker returns (try: q.run_worker(...) finally: q.end_run()) to clear it"
)


class Records(logging.Handler):
    """The native records that reach Python logging, collected as they come."""

    def __init__(self):
        super().__init__(level=logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append((record.levelname, record.getMessage()))

    def count(self, message):
        return sum(1 for _, m in self.messages if m == message)


def test_a_run_that_starts_with_the_stop_request_of_an_earlier_run_warns_and_end_run_clears_it(queue):
    # Fault: a second run_worker without end_run after the first returned at once without a word.
    q, tq, _ = queue
    records = Records()
    logging.getLogger("orvane").addHandler(records)
    try:
        # Asked to stop before it starts, as a caller may: no earlier run, no warning.
        q.begin_run()
        q.request_shutdown()
        q.run_worker(tq.registry, [], drain_timeout_secs=0)
        # The end_run left out: the next run stops at once, and says why.
        q.begin_run()
        q.run_worker(tq.registry, [], drain_timeout_secs=0)
        assert wait_for(lambda: records.count(LEFT_OVER_STOP) == 1)
        assert ("WARNING", LEFT_OVER_STOP) in records.messages
        q.end_run()
        q.end_run()

        # Bracketed by begin_run and end_run, runs go on as usual.
        @tq.task("after.stop")
        def after_stop(n):
            return n

        for n in range(2):
            job = q.enqueue("after.stop", TaskQueue.serialize_payload((n,)))
            assert run_until(q, tq.registry, lambda q: q.get_job(job.id).status == "complete")
        assert records.count(LEFT_OVER_STOP) == 1
    finally:
        logging.getLogger("orvane").removeHandler(records)


@pytest.mark.parametrize(
    "kwargs, error, argument, text",
    [
        ({"queues": "default"}, TypeError, "queues", "Can't extract `str` to `Vec`"),
        ({"queues": ["a", 1]}, TypeError, "queues", None),
        ({"drain_timeout_secs": -1}, OverflowError, "drain_timeout_secs", None),
        ({"drain_timeout_secs": 1.5}, TypeError, "drain_timeout_secs", None),
        ({"threads": "1"}, TypeError, "threads", None),
        ({"threads": 2**31}, OverflowError, "threads", None),
        ({"async_concurrency": None}, TypeError, "async_concurrency", None),
        ({"worker_id": 7}, TypeError, "worker_id", None),
        ({"tags": b"x"}, TypeError, "tags", None),
        ({"pool": 1}, TypeError, "pool", None),
        ({"mesh_config": 1}, TypeError, "mesh_config", None),
    ],
)
def test_argument_errors_name_the_argument_and_register_nothing(queue, kwargs, error, argument, text):
    q, tq, store = queue
    with pytest.raises(error) as e:
        start_and_stop(q, tq.registry, **kwargs)
    assert f"while processing '{argument}'" in e.value.__notes__
    if text is not None:
        assert str(e.value) == text
    assert registered_workers(store) == 0


# Regression: a queue name holding NUL, in `queues` or as a `queue_configs` key, had the run retry its registration as a
# store outage for 7 s before raising; a registration refused for its input (here its tags) was retried alike.
@pytest.mark.parametrize(
    "kwargs",
    [{"queues": ["default", "a\0b"]}, {"queue_configs": json.dumps({"a\0b": {"max_concurrent": 1}})}, {"tags": "a\0b"}],
    ids=["queues", "queue_configs", "tags"],
)
def test_a_text_the_store_cannot_keep_ends_the_run_at_once_and_is_not_waited_out(queue, kwargs):
    q, tq, store = queue
    records = Records()
    logging.getLogger().addHandler(records)
    # A run that got through its set-up is stopped rather than left running.
    stopper = threading.Timer(SETTLED_TIMEOUT, q.request_shutdown)
    stopper.start()
    try:
        with pytest.raises(RuntimeError) as info:
            q.run_worker(tq.registry, [], drain_timeout_secs=0, **kwargs)
        _orvane._emit_log_record("warn", "_orvane::py_queue::worker", "marker")
        assert wait_for(lambda: records.count("marker") == 1)
    finally:
        stopper.cancel()
        logging.getLogger().removeHandler(records)
    assert type(info.value) is RuntimeError
    assert str(info.value) == 'text must not contain NUL (\\0): "a\\0b"'
    assert [m for _, m in records.messages if "registration failed" in m] == []
    assert registered_workers(store) == 0


def test_the_retry_filters_are_read_before_the_task_settings_are_judged(queue):
    q, tq, store = queue
    bad = [_orvane.PyTaskConfig("t", rate_limit="fast")]
    tq._task_retry_filters = ["not", "a", "dict"]
    with pytest.raises(TypeError):
        start_and_stop(q, tq.registry, bad)
    # A prefork run reads them too, though it never uses them.
    with pytest.raises(TypeError):
        start_and_stop(q, tq.registry, [], pool="prefork")
    assert registered_workers(store) == 0
    # Without a published queue the table is empty and the settings speak.
    context._register_queue(None)
    with pytest.raises(ValueError, match="^invalid rate_limit"):
        start_and_stop(q, tq.registry, bad)


@pytest.mark.parametrize(
    "kwargs, queue_name, row",
    [
        ({}, "default", ("default", None, None, 1, None)),
        ({"queues": ["a", "b"], "tags": "t1", "resources": '{"gpu":1}', "threads": 4},
         "b", ("a,b", "t1", '{"gpu":1}', 4, None)),
        # Not exactly "prefork": the in-process pool runs, the text is kept.
        ({"pool": "Prefork", "async_concurrency": 0}, "default", ("default", None, None, 1, "Prefork")),
        ({"pool": "prefork ", "async_concurrency": -5}, "default", ("default", None, None, 1, "prefork ")),
    ],
)
def test_the_registration_row_carries_the_run_arguments(queue, kwargs, queue_name, row):
    q, tq, store = queue
    seen = []

    @tq.task("reg.peek")
    def peek():
        fields = ("queues", "tags", "resources", "threads", "pool_type", "sdk", "sdk_version", "pid", "hostname")
        seen.extend(tuple(w[k] for k in fields) for w in store.reader().list_workers() if w["worker_id"] == "w-reg")

    job = q.enqueue("reg.peek", TaskQueue.serialize_payload(), queue=queue_name)
    reached = run_until(q, tq.registry, lambda q: q.get_job(job.id).status == "complete", worker_id="w-reg", **kwargs)
    assert reached
    [got] = seen
    assert got[:5] == row
    assert got[5:8] == ("python", "2.1.0", os.getpid())
    assert got[8]


# ---- Signals in a worker process -------------------------------------------

SLOW_S, THREADS, DRAIN = 0.3, 2, 10

CHILD = child_program(
    """
    import json, sys, time
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**json.loads(sys.argv[1]), workers=THREADS)
    tq = TaskQueue(q).register()

    @tq.task("child.slow")
    def slow(i):
        time.sleep(SLOW_S)
        return i

    print("running", flush=True)
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], drain_timeout_secs=DRAIN)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
    finally:
        q.end_run()
    """
).replace("SLOW_S", str(SLOW_S)).replace("DRAIN", str(DRAIN)).replace("THREADS", str(THREADS))


def child(store, script):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, str(script), store.spec], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def interrupt(worker, q, ready, jobs):
    """Waits for `ready(q)` while the child runs (`jobs` of them at most),
    then sends SIGINT and returns the child's output once its drain is over;
    kills it if anything goes wrong."""
    try:
        assert worker.stdout.readline().strip() == "running"
        assert wait_for(lambda: ready(q), drain_bound(jobs, SLOW_S, THREADS))
        worker.send_signal(signal.SIGINT)
        out, err = worker.communicate(timeout=bound(DRAIN))
        return out, err, worker.returncode
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.communicate()


def registered_workers(store):
    return len(store.reader().list_workers())


def test_sigint_ends_a_worker_process_cleanly_and_a_new_worker_runs_the_rest(tmp_path, store):
    script = tmp_path / "child_worker.py"
    script.write_text(CHILD)
    q = store.queue()
    ids = [q.enqueue("child.slow", TaskQueue.serialize_payload((i,))).id for i in range(40)]

    def statuses():
        return [q.get_job(i).status for i in ids]

    # Interrupt once jobs are in hand: some complete, most still pending.
    out, err, rc = interrupt(child(store, script), q, lambda q: statuses().count("complete") >= 2, 2)
    assert (out.strip(), rc) == ("interrupted", 3), err
    after = statuses()
    assert "running" not in after
    assert after.count("pending") > 0
    assert registered_workers(store) == 0  # unregistered before the interrupt propagated

    # A fresh worker in another process settles the rest, each with its result.
    interrupt(child(store, script), q, lambda q: set(statuses()) == {"complete"}, len(ids))
    for i, job_id in enumerate(ids):
        assert TaskQueue.deserialize_result(q.get_job(job_id).result_bytes) == i
    assert registered_workers(store) == 0


def test_sigkill_mid_run_corrupts_nothing_and_a_new_worker_runs_the_rest(tmp_path, store):
    script = tmp_path / "child_worker.py"
    script.write_text(CHILD)
    q = store.queue()
    ids = [q.enqueue("child.slow", TaskQueue.serialize_payload((i,))).id for i in range(30)]

    def statuses():
        return [q.get_job(i).status for i in ids]

    worker = child(store, script)
    try:
        assert worker.stdout.readline().strip() == "running"
        assert wait_for(lambda: statuses().count("complete") >= 2 and "running" in statuses())
        worker.kill()
        worker.communicate(timeout=SETTLED_TIMEOUT)
    finally:
        if worker.poll() is None:
            worker.kill()
    if store.backend == "sqlite":
        assert store.rows("PRAGMA integrity_check") == [("ok",)]
    # Orphan recovery is not this worker's job: put the killed claims back by hand.
    stuck = [i for i, status in zip(ids, statuses()) if status == "running"]
    assert stuck and all(q.requeue_job(i) for i in stuck)

    out, err, rc = interrupt(child(store, script), q, lambda q: set(statuses()) == {"complete"}, len(ids))
    assert rc == 3, err
    for i, job_id in enumerate(ids):
        assert TaskQueue.deserialize_result(q.get_job(job_id).result_bytes) == i


def test_main_prefixed_names_run_only_a_unique_suffix_match(queue):
    q, tq, _ = queue
    calls = []

    def make(tag):
        def fn():
            calls.append(tag)
            return tag
        return fn

    registry = {"app.jobs.resize": make("resize"), "app.a.dup": make("a"), "app.b.dup": make("b")}
    unique = q.enqueue("__main__.resize", TaskQueue.serialize_payload(), max_retries=0)
    ambiguous = q.enqueue("__main__.dup", TaskQueue.serialize_payload(), max_retries=0)
    reached = run_until(q, registry, settled)
    assert reached
    assert calls == ["resize"]
    assert TaskQueue.deserialize_result(q.get_job(unique.id).result_bytes) == "resize"
    got = q.get_job(ambiguous.id)
    assert got.status == "dead"
    assert got.error.startswith(
        "KeyError: \"task '__main__.dup' is ambiguous: 2 registered tasks end with '.dup'\""
    )


@pytest.mark.parametrize("push", [True, False])
def test_push_dispatch_runs_jobs_enqueued_in_the_workers_process_and_released_dependents(store, registered_queue,
                                                                                        push):
    q = store.queue(workers=2, push_dispatch=push)
    tq = registered_queue(q)
    order = []

    @tq.task("chain.link")
    def link(i):
        order.append(i)

    def registered():
        return registered_workers(store) == 1

    def enqueue_chain(q):
        assert wait_for(registered)  # the run is up and waiting
        parent = None
        for i in range(10):
            job = q.enqueue("chain.link", TaskQueue.serialize_payload((i,)),
                            depends_on=[parent.id] if parent else None)
            parent = job

    assert run_until(q, tq.registry, lambda q: len(order) == 10, during=enqueue_chain)
    assert order == list(range(10))
