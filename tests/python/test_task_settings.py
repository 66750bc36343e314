"""Per-task and per-queue settings of a worker run.

PyTaskConfig as a plain record (defaults, conversions, refusals, setters,
the refused priority);
the set-up errors run_worker raises for bad rate, budget, on_excess and
queue_configs values before anything is registered; the registry
fingerprint stored with the worker row; and, end to end on a real SQLite
file, retry delays, a task rate limit, newest-first dispatch and a circuit
breaker that opens and then holds the task's jobs back; on both SQL
backends, a task's max_retries governing its jobs' retries.
"""

import inspect
import sqlite3
import threading
import time

import pytest

from orvane import _orvane
from orvane.task_queue import TaskQueue

import worker_helpers

PyTaskConfig = _orvane.PyTaskConfig


@pytest.fixture
def queue(tmp_path, registered_queue):
    path = str(tmp_path / "settings.db")
    q = _orvane.PyQueue(path, workers=2)
    return q, registered_queue(q), path


def run_until(q, registry, configs, done, **kwargs):
    return worker_helpers.run_until(q, registry, done, configs, **kwargs)


def start_and_stop(q, registry, configs, **kwargs):
    """A run asked to stop before it starts: it sets up, registers and ends
    at once, so set-up errors surface without a worker left running."""
    q.begin_run()
    q.request_shutdown()
    try:
        q.run_worker(registry, configs, drain_timeout_secs=0, **kwargs)
    finally:
        q.end_run()


def workers_rows(path):
    with sqlite3.connect(path) as db:
        return db.execute("SELECT COUNT(*) FROM workers").fetchone()[0]


def payload(*args):
    return TaskQueue.serialize_payload(args)


# ---- PyTaskConfig as a record ----------------------------------------------

OPTIONAL_ATTRIBUTES = [
    "rate_limit", "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown",
    "retry_delays", "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
    "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget", "on_excess",
]


def test_defaults_signature_and_docs():
    c = PyTaskConfig("t")
    # Unset, a job keeps the retries and time-out it was enqueued with.
    assert (c.name, c.max_retries, c.retry_backoff, c.timeout, c.priority, c.queue) == (
        "t", None, 1.0, None, None, "default")
    assert type(c.retry_backoff) is float
    assert {a: getattr(c, a) for a in OPTIONAL_ATTRIBUTES} == dict.fromkeys(OPTIONAL_ATTRIBUTES)

    assert PyTaskConfig.__doc__ == "Task configuration exposed to Python."
    params = list(inspect.signature(PyTaskConfig).parameters)
    assert params == ["name", "max_retries", "retry_backoff", "timeout", "priority", "rate_limit", "queue",
                      "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown",
                      "retry_delays", "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
                      "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget",
                      "on_excess"]
    assert "rate_limit" in PyTaskConfig.retry_budget.__doc__ and "100/m" in PyTaskConfig.retry_budget.__doc__
    assert "defer" in PyTaskConfig.on_excess.__doc__ and "drop" in PyTaskConfig.on_excess.__doc__


def test_all_arguments_by_position_land_in_their_attributes():
    values = ["n", 5, 2.5, 60, None, "10/s", "q", 4, 30, 90, [0.5, 2.0], 120, 7, 2, 0.5, 9, "5/m", "drop"]
    c = PyTaskConfig(*values)
    names = list(inspect.signature(PyTaskConfig).parameters)
    assert [getattr(c, n) for n in names] == values


@pytest.mark.parametrize(
    "kwargs, attribute, stored",
    [
        ({"retry_backoff": 2}, "retry_backoff", 2.0),
        ({"circuit_breaker_half_open_success_rate": 1}, "circuit_breaker_half_open_success_rate", 1.0),
        ({"retry_delays": (1, 2.5)}, "retry_delays", [1.0, 2.5]),
        ({"retry_delays": []}, "retry_delays", []),
        # No judgement here: the worker run applies the rules.
        ({"max_retries": -1}, "max_retries", -1),
        ({"on_excess": "whenever"}, "on_excess", "whenever"),
        ({"rate_limit": "not a rate"}, "rate_limit", "not a rate"),
        ({"name": ""}, "name", ""),
        ({"max_retries": 2**31 - 1}, "max_retries", 2**31 - 1),
        ({"timeout": 2**63 - 1}, "timeout", 2**63 - 1),
    ],
)
def test_conversions_store_the_python_type_of_the_attribute(kwargs, attribute, stored):
    c = PyTaskConfig("t", **kwargs) if "name" not in kwargs else PyTaskConfig(**kwargs)
    value = getattr(c, attribute)
    assert value == stored and type(value) is type(stored)


@pytest.mark.parametrize(
    "kwargs, error, argument",
    [
        ({"max_retries": 2.5}, TypeError, "max_retries"),
        ({"max_retries": 2**31}, OverflowError, "max_retries"),
        ({"timeout": 2**63}, OverflowError, "timeout"),
        ({"retry_delays": "1,2"}, TypeError, "retry_delays"),
        ({"retry_delays": [1, "2"]}, TypeError, "retry_delays"),
        ({"retry_delays": 5}, TypeError, "retry_delays"),
        ({"rate_limit": 5}, TypeError, "rate_limit"),
        ({"queue": None}, TypeError, "queue"),
        ({"retry_backoff": "1.0"}, TypeError, "retry_backoff"),
        ({"circuit_breaker_window": 1.5}, TypeError, "circuit_breaker_window"),
    ],
)
def test_a_failed_conversion_names_its_argument(kwargs, error, argument):
    with pytest.raises(error) as e:
        PyTaskConfig("t", **kwargs)
    assert f"while processing '{argument}'" in getattr(e.value, "__notes__", [])


def test_binding_errors_of_the_constructor():
    with pytest.raises(TypeError):
        PyTaskConfig()
    with pytest.raises(TypeError):
        PyTaskConfig(None)
    with pytest.raises(TypeError):
        PyTaskConfig("t", bogus=1)
    with pytest.raises(TypeError):
        PyTaskConfig("t", name="u")


def test_setters_convert_like_the_constructor_and_keep_the_old_value_on_error():
    c = PyTaskConfig("t", circuit_breaker_threshold=5)
    c.retry_backoff = 3
    c.retry_delays = (4,)
    c.circuit_breaker_threshold = None
    c.on_excess = "drop"
    c.name = "renamed"
    assert (c.retry_backoff, c.retry_delays, c.circuit_breaker_threshold, c.on_excess, c.name) == (
        3.0, [4.0], None, "drop", "renamed")

    with pytest.raises(OverflowError) as e:
        c.max_retries = 2**31
    assert "while processing 'max_retries'" in e.value.__notes__
    assert c.max_retries is None
    with pytest.raises(TypeError):
        c.retry_delays = "12"
    assert c.retry_delays == [4.0]
    with pytest.raises(TypeError):
        c.name = None
    assert c.name == "renamed"
    with pytest.raises(AttributeError):
        del c.max_retries
    with pytest.raises(AttributeError):
        c.extra = 1


PRIORITY_REFUSAL = (
    "PyTaskConfig takes no priority: a job's priority orders the claims, so it is given when the job is enqueued, "
    "as enqueue(priority=...)"
)


@pytest.mark.parametrize("value", [0, 5, -3])
def test_a_task_priority_is_refused_and_points_to_the_enqueue(value):
    # Fault: PyTaskConfig(priority=) was stored and never acted on; claims are ordered by the job's own priority.
    with pytest.raises(ValueError) as e:
        PyTaskConfig("t", priority=value)
    assert str(e.value) == PRIORITY_REFUSAL
    # Positionally too, where the argument always stood.
    with pytest.raises(ValueError):
        PyTaskConfig("t", 3, 1.0, 300, value)
    c = PyTaskConfig("t", priority=None)
    with pytest.raises(ValueError) as e:
        c.priority = value
    assert str(e.value) == PRIORITY_REFUSAL
    assert c.priority is None


def test_the_returned_list_is_a_copy():
    c = PyTaskConfig("t", retry_delays=[1.0])
    c.retry_delays.append(2.0)
    assert c.retry_delays == [1.0]


# ---- Set-up errors of run_worker -------------------------------------------

TASK_TEMPLATE = 'invalid {} {} for task {}: expected a count of at least 1 over a unit, as in "100/m"'
RESERVED_NAME = (
    'invalid task name {}: names beginning "queue:" or "retry::" are reserved for the queue and retry-budget rate limits'
)


@pytest.mark.parametrize(
    "configs, queue_configs, message",
    [
        ([PyTaskConfig("send_mail", rate_limit="fast")], None, TASK_TEMPLATE.format("rate_limit", '"fast"', "send_mail")),
        ([PyTaskConfig("t", rate_limit="0.5/s")], None, TASK_TEMPLATE.format("rate_limit", '"0.5/s"', "t")),
        ([PyTaskConfig("t", rate_limit="100/d")], None, TASK_TEMPLATE.format("rate_limit", '"100/d"', "t")),
        ([PyTaskConfig("t", rate_limit="100")], None, TASK_TEMPLATE.format("rate_limit", '"100"', "t")),
        ([PyTaskConfig("t", rate_limit='1"/s')], None, TASK_TEMPLATE.format("rate_limit", r'"1\"/s"', "t")),
        ([PyTaskConfig("t", retry_budget="inf/s")], None, TASK_TEMPLATE.format("retry_budget", '"inf/s"', "t")),
        ([PyTaskConfig("t", on_excess="later")], None, 'invalid on_excess "later" for task t: expected "defer" or "drop"'),
        # Regression: such a task drew from the bucket of queue "q" or of a retry budget.
        ([PyTaskConfig("queue:q", rate_limit="1/s")], None, RESERVED_NAME.format('"queue:q"')),
        ([PyTaskConfig("retry::ns::t")], None, RESERVED_NAME.format('"retry::ns::t"')),
        # Tasks are judged in list order, before any queue entry.
        ([PyTaskConfig("ok", rate_limit="1/s"), PyTaskConfig("first", on_excess="x"), PyTaskConfig("second", rate_limit="y")],
         '{"q": {"rate_limit": 5}}', 'invalid on_excess "x" for task first: expected "defer" or "drop"'),
        ([], '{"q": {"rate_limit": 5}}', 'invalid rate_limit 5 for queue q: expected a rate string like "100/m"'),
        ([], '{"q": {"rate_limit": {"n": [1, 2]}}}',
         'invalid rate_limit {"n":[1,2]} for queue q: expected a rate string like "100/m"'),
        ([], '{"q": {"rate_limit": "often"}}',
         'invalid rate_limit "often" for queue q: expected a count of at least 1 over a unit, as in "100/m"'),
    ],
)
def test_bad_settings_fail_the_run_before_registering(queue, configs, queue_configs, message):
    q, tq, path = queue
    with pytest.raises(ValueError) as e:
        start_and_stop(q, tq.registry, configs, queue_configs=queue_configs)
    assert str(e.value) == message
    assert workers_rows(path) == 0


@pytest.mark.parametrize("configs", ["abc", [object()], None, 5])
def test_task_configs_must_be_a_sequence_of_task_configs(queue, configs):
    q, tq, path = queue
    with pytest.raises(TypeError) as e:
        start_and_stop(q, tq.registry, configs)
    assert "while processing 'task_configs'" in e.value.__notes__
    if configs == "abc":
        assert str(e.value) == "Can't extract `str` to `Vec`"
    assert workers_rows(path) == 0


@pytest.mark.parametrize(
    "configs, queue_configs",
    [
        ([PyTaskConfig("t", rate_limit=" 10 / sec ", retry_budget="100/m", on_excess="defer")], None),
        ([PyTaskConfig("t", rate_limit="1/hour", on_excess="drop", retry_delays=[1.5, -2.0, float("inf")],
                       max_retry_delay=2**62, max_in_flight_per_task=0, circuit_breaker_threshold=5)], None),
        ([], "this is not JSON"),
        ([], '[{"rate_limit": 5}]'),
        ([], '{"q": null, "r": [1], "s": {"rate_limit": null, "max_concurrent": 3.5}}'),
        ([], '{"q": {"codel_target_ms": 5, "codel_interval_ms": 0}, "r": {"codel_target_ms": 5},'
             ' "s": {"codel_target_ms": 5.0, "codel_interval_ms": 100}, "t": {"dispatch_order": "LIFO"}}'),
        # A repeated queue counts once, the last entry standing.
        ([], '{"q": {"rate_limit": 5}, "q": {"rate_limit": "5/s"}}'),
    ],
)
def test_accepted_and_ignored_settings_start_a_run(queue, configs, queue_configs):
    q, tq, path = queue
    start_and_stop(q, tq.registry, configs, queue_configs=queue_configs)
    assert workers_rows(path) == 0  # registered, then unregistered by the orderly end


# ---- Registry fingerprint --------------------------------------------------


def fingerprint_of(q, path, registry, task):
    seen = []

    def peek():
        with sqlite3.connect(path) as db:
            seen.extend(r[0] for r in db.execute("SELECT registry_fingerprint FROM workers"))

    registry = {k: (peek if v is None else v) for k, v in registry.items()}
    job = q.enqueue(task, payload())
    assert run_until(q, registry, [], lambda q: q.get_job(job.id).status == "complete")
    assert len(seen) == 1
    return seen[0]


def test_registry_fingerprint_is_stored_with_the_worker(queue):
    q, _, path = queue
    assert fingerprint_of(q, path, {"abc": None}, "abc") == "05fb74c3a27e1d84"
    # Sorted by name, non-str keys skipped: the same as just "a" and "b".
    assert fingerprint_of(q, path, {"b": None, 3: None, "a": None}, "a") == "9dbd0e0e67e641dc"
    assert fingerprint_of(q, path, {"a": None, "b": None}, "b") == "9dbd0e0e67e641dc"
    assert fingerprint_of(q, path, {3: None, "x": None}, "x") != "9dbd0e0e67e641dc"


def test_a_registry_without_names_stores_no_fingerprint(queue):
    q, tq, path = queue
    seen = []

    @tq.task("fp.peek")
    def peek():
        with sqlite3.connect(path) as db:
            seen.extend(r[0] for r in db.execute("SELECT registry_fingerprint FROM workers"))

    # The executor resolves tasks through the registry; a subclass of dict
    # with only a non-str key still finds nothing to fingerprint.
    class Registry(dict):
        def get(self, key, default=None):
            return peek if key == "fp.peek" else default

    job = q.enqueue("fp.peek", payload())
    assert run_until(q, Registry({7: peek}), [], lambda q: q.get_job(job.id).status != "pending")
    assert seen == [None]


# ---- End to end -------------------------------------------------------------


def test_retry_delays_set_the_time_of_each_retry(queue):
    q, tq, path = queue
    attempts = []

    @tq.task("delay.flaky")
    def flaky():
        attempts.append(int(time.time() * 1000))
        if len(attempts) == 1:
            raise ValueError("first attempt fails")
        return "ok"

    job = q.enqueue("delay.flaky", payload(), max_retries=1)
    # The default back-off for a first retry lies within 1 s; 1.5 s can only
    # come from the configured delay.
    configs = [PyTaskConfig("delay.flaky", retry_delays=[1.5], retry_backoff=0.001)]
    assert run_until(q, tq.registry, configs, lambda q: q.get_job(job.id).status == "complete")

    got = q.get_job(job.id)
    assert len(attempts) == 2 and got.retry_count == 1
    with sqlite3.connect(path) as db:
        (failed_at,) = db.execute("SELECT failed_at FROM job_errors WHERE job_id = ?", (job.id,)).fetchone()
    # One settle reads the clock once: the configured delay, to the millisecond.
    assert got.scheduled_at - failed_at == 1500
    assert got.started_at >= got.scheduled_at


@pytest.fixture
def store_queue(store, registered_queue):
    """A queue on the test's store (SQLite file or PostgreSQL schema) with its
    published TaskQueue."""
    q = store.queue(workers=2, scheduler_poll_interval_ms=10)
    return q, registered_queue(q), store


@pytest.mark.parametrize(
    "task_retries, job_retries, runs",
    [
        (0, None, 1),  # the queue's default of 3 would have run it four times
        (2, None, 3),
        (2, 6, 3),  # the task's count governs the job's own as well
        (None, 1, 2),  # unset, the job's own stands
    ],
)
def test_a_task_s_max_retries_governs_how_often_its_jobs_run(store_queue, task_retries, job_retries, runs):
    # Fault: PyTaskConfig("charge", max_retries=0) was ignored and a failing task ran four times.
    q, tq, store = store_queue
    calls = []

    @tq.task("charge")
    def charge():
        calls.append(1)
        raise ValueError("card declined")

    options = {} if job_retries is None else {"max_retries": job_retries}
    job = q.enqueue("charge", payload(), **options)
    configs = [PyTaskConfig("charge", max_retries=task_retries, retry_delays=[0.0] * 8)]
    assert run_until(q, tq.registry, configs, lambda q: q.get_job(job.id).status == "dead")
    assert len(calls) == runs
    [entry] = q.dead_letters()
    assert entry["original_job_id"] == job.id and entry["retry_count"] == runs - 1
    assert entry["error"].startswith("ValueError: card declined")
    assert len(q.get_job_errors(job.id)) == runs


def test_a_task_rate_limit_spreads_the_starts_over_refills(queue):
    q, tq, _ = queue

    @tq.task("rate.limited")
    def limited(i):
        return i

    ids = [q.enqueue("rate.limited", payload(i)).id for i in range(6)]
    configs = [PyTaskConfig("rate.limited", rate_limit="2/s")]
    assert run_until(q, tq.registry, configs, lambda q: all(q.get_job(i).status == "complete" for i in ids))

    starts = sorted(q.get_job(i).started_at for i in ids)
    # A bucket of 2 refilled at 2/s admits 6 starts no faster than 2 s apart
    # end to end; without the limit they all start within a few poll passes.
    assert starts[-1] - starts[0] >= 1500
    assert starts[2] - starts[0] >= 400


@pytest.mark.parametrize("order, newest_first", [("lifo", True), ("LIFO", False), (None, False)])
def test_dispatch_order_lifo_runs_the_newest_job_first(tmp_path, order, newest_first, registered_queue):
    q = _orvane.PyQueue(str(tmp_path / "lifo.db"), workers=1)
    tq = registered_queue(q)
    ran = []

    @tq.task("order.record")
    def record(i):
        ran.append(i)

    ids = []
    for i in range(5):
        ids.append(q.enqueue("order.record", payload(i)).id)
        time.sleep(0.003)  # distinct creation times
    queue_configs = None if order is None else '{"default": {"dispatch_order": "%s"}}' % order
    assert run_until(q, tq.registry, [], lambda q: all(q.get_job(i).status == "complete" for i in ids),
                     queue_configs=queue_configs)
    assert ran == ([4, 3, 2, 1, 0] if newest_first else [0, 1, 2, 3, 4])


def breaker_row(path, task):
    with sqlite3.connect(path) as db:
        db.row_factory = sqlite3.Row
        row = db.execute("SELECT * FROM circuit_breakers WHERE task_name = ?", (task,)).fetchone()
        return dict(row) if row else None


def test_a_circuit_breaker_opens_at_its_threshold_and_holds_jobs_back(queue):
    q, tq, path = queue
    calls = []

    @tq.task("breaker.fails")
    def fails(i):
        calls.append(i)
        raise RuntimeError("down")

    # The later config for the same task stands: it is the one with a breaker.
    configs = [PyTaskConfig("breaker.fails"), PyTaskConfig("breaker.fails", circuit_breaker_threshold=2)]
    for i in range(2):
        q.enqueue("breaker.fails", payload(i), max_retries=0)
    assert run_until(q, tq.registry, configs, lambda q: q.stats()["dead"] == 2)

    row = breaker_row(path, "breaker.fails")
    assert row["state"] == 1 and row["failure_count"] == 2 and row["opened_at"] is not None
    assert (row["threshold"], row["window_ms"], row["cooldown_ms"], row["half_open_max_probes"],
            row["half_open_success_rate"]) == (2, 60000, 300000, 5, 0.8)

    # A new worker keeps the open row and defers the task's jobs instead of running them.
    held = [q.enqueue("breaker.fails", payload(i), max_retries=0) for i in (2, 3)]
    configs = [PyTaskConfig("breaker.fails", circuit_breaker_threshold=9, circuit_breaker_cooldown=600)]
    assert run_until(q, tq.registry, configs,
                     lambda q: all(q.get_job(j.id).scheduled_at >= j.scheduled_at + 4000 for j in held))
    assert sorted(calls) == [0, 1]
    assert [q.get_job(j.id).status for j in held] == ["pending", "pending"]
    assert breaker_row(path, "breaker.fails")["threshold"] == 2

    # Without a threshold the task has no breaker: the open row no longer holds its jobs.
    free = q.enqueue("breaker.fails", payload(4), max_retries=0)
    assert run_until(q, tq.registry, [PyTaskConfig("breaker.fails", circuit_breaker_cooldown=600)],
                     lambda q: q.get_job(free.id).status == "dead")
    assert sorted(calls) == [0, 1, 4]


def test_breaker_attributes_reach_the_stored_row(queue):
    q, tq, path = queue

    @tq.task("breaker.ok")
    def ok():
        return 1

    job = q.enqueue("breaker.ok", payload())
    configs = [PyTaskConfig("breaker.ok", circuit_breaker_threshold=3, circuit_breaker_window=7,
                            circuit_breaker_cooldown=11, circuit_breaker_half_open_probes=2,
                            circuit_breaker_half_open_success_rate=0.5)]
    assert run_until(q, tq.registry, configs, lambda q: q.get_job(job.id).status == "complete")
    row = breaker_row(path, "breaker.ok")
    assert (row["state"], row["threshold"], row["window_ms"], row["cooldown_ms"], row["half_open_max_probes"],
            row["half_open_success_rate"]) == (0, 3, 7000, 11000, 2, 0.5)
    # No threshold, no breaker row, whatever the other attributes say.
    job = q.enqueue("breaker.ok", payload())
    configs = [PyTaskConfig("breaker.none", circuit_breaker_window=7, circuit_breaker_cooldown=11)]
    assert run_until(q, tq.registry, configs, lambda q: q.get_job(job.id).status == "complete")
    assert breaker_row(path, "breaker.none") is None


@pytest.mark.parametrize(
    "max_concurrent, serial",
    [
        ("1", True),
        # Only the low 32 bits of an integer count: 2**32 + 1 caps at 1.
        (str(2**32 + 1), True),
        # Not an integer: ignored, so the two workers overlap.
        ("1.0", False),
    ],
)
def test_queue_max_concurrent_caps_the_running_jobs(queue, max_concurrent, serial):
    q, tq, _ = queue
    lock = threading.Lock()
    state = {"running": 0, "peak": 0}

    @tq.task("cap.slow")
    def slow(i):
        with lock:
            state["running"] += 1
            state["peak"] = max(state["peak"], state["running"])
        time.sleep(0.3)
        with lock:
            state["running"] -= 1

    ids = [q.enqueue("cap.slow", payload(i)).id for i in range(3)]
    queue_configs = '{"default": {"max_concurrent": %s}}' % max_concurrent
    assert run_until(q, tq.registry, [], lambda q: all(q.get_job(i).status == "complete" for i in ids),
                     queue_configs=queue_configs)
    assert (state["peak"] == 1) is serial
