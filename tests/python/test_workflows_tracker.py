"""Workflows run to their end under a plain run_worker: the tracker records
each node job's outcome, fans out and in, fails fast, compensates a failed
saga, and settles what a killed worker left behind. Every case runs a real
worker (in-process threads and prefork children), on SQLite and PostgreSQL.

Tasks live in a module written to tmp_path (the prefork children import it
by app_path) and log what they ran, one line each, to a file in tmp_path:
the order and the count of the lines are what the cases check.
"""

import json
import os
import signal
import subprocess
import contextlib
import sys
import textwrap
import threading
import time
import urllib.parse

import pytest

from conftest import PG_URL, REDIS_PORT
from orvane import _orvane
from orvane.exceptions import WorkflowNodeHasJob
from orvane.task_queue import TaskQueue
from orvane.workflows import compensation, submit_workflow
from orvane.workflows.engine import TERMINAL_JOB
from orvane.workflows.tracker import Settings, Tracker
from worker_helpers import (
    bound,
    child_env,
    child_program,
    interrupt_all,
    recovery_bound,
    run_until,
    settled,
    start_python,
    wait_for,
)

# The workflow stores these cases run on.
WORKFLOW_BACKENDS = ("sqlite", "postgres", "redis")

# Reconcile passes close together, taking up an outcome as soon as its job
# ended.
SOON = Settings(reconcile_interval_s=0.2, reconcile_grace_ms=0)
# Reconcile passes this far apart never run within a case.
NEVER = Settings(reconcile_interval_s=3600)


class LostOutcomes(Tracker):
    """Hears of no outcome, as a worker killed right after each settle."""

    def on_job_outcome(self, job, outcome, error, tie=None):
        pass


class HeldCompensation(Tracker):
    """Never compensates, as a worker killed between failing a saga and
    compensating it."""

    def compensate(self, run_id, d):
        return False


@pytest.fixture
def attach():
    """attach(tracker): the worker's calls for its queue go to it until the
    case ends, or until a tracker attached later takes over."""
    with contextlib.ExitStack() as stack:
        yield lambda t: stack.enter_context(t.attached())
# The cases that write rows by SQL to stage what a killed worker leaves.
SQL_BACKENDS = ("sqlite", "postgres")
POOLS = ("threads", "prefork")

APP = textwrap.dedent(
    """
    import os
    import pathlib
    import time

    from orvane import context

    LOG = pathlib.Path(os.environ["WF_TEST_LOG"])


    def note(text):
        with open(LOG, "a") as f:
            f.write(text + "\\n")


    def step(name):
        note(name)
        return name


    def boom(name):
        note(name)
        raise RuntimeError(f"{name} broke")


    def split(n):
        note("split")
        return list(range(n))


    def child(x):
        note(f"child:{x}:{context.current_job().job_id}")
        return x * 2


    def picky_child(x):
        # Fails the children whose item is a multiple of 4.
        note(f"child:{x}:{context.current_job().job_id}")
        if x % 4 == 0:
            raise RuntimeError(f"child {x} broke")
        return x


    def gather(ids):
        note("gather:" + ",".join(ids))
        return len(ids)


    def undo(result):
        note(f"undo:{result}")


    def held(name):
        # Waits (bounded) for the test to let it finish: the case kills the
        # worker, or cancels the run, meanwhile.
        note(f"started:{name}")
        release = LOG.with_name("release")
        deadline = time.monotonic() + 300
        while not release.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        note(name)
        return name


    def held_split(n):
        held("split")
        return list(range(n))


    def held_boom(name):
        held(name)
        raise RuntimeError(f"{name} broke")


    async def async_step(name):
        note(str(name))
        return name


    async_step._orvane_is_async = True  # as TaskQueue.task marks it


    TASKS = {
        f.__name__: f
        for f in (step, boom, split, child, picky_child, gather, undo, held, held_split, held_boom, async_step)
    }
    """
)

SETTLED_RUN = {"completed", "failed", "cancelled", "compensated", "compensation_failed"}
# A failed saga goes on to compensate: it has settled only once that ended.
SETTLED_SAGA = {"compensated", "compensation_failed"}


@pytest.fixture
def app(tmp_path, monkeypatch, registered_queue):
    """The task module, importable here and by the children; returns a
    reader of the log lines."""
    (tmp_path / "wf_app.py").write_text(APP)
    log = tmp_path / "log"
    log.touch()
    monkeypatch.setenv("WF_TEST_LOG", str(log))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]))
    monkeypatch.setenv("ORVANE_PYTHON", sys.executable)
    monkeypatch.syspath_prepend(str(tmp_path))
    sys.modules.pop("wf_app", None)
    import wf_app

    return lambda: log.read_text().splitlines()


def registry():
    import wf_app

    return wf_app.TASKS


def run_workflow(q, run_id, pool, until=SETTLED_RUN):
    """Runs a worker of `pool` until the run is in a state of `until`; its status."""
    TaskQueue(q).register()
    options = {"pool": "prefork", "app_path": "wf_app:TASKS"} if pool == "prefork" else {"threads": 4}
    settled = lambda q: q.get_workflow_run_status(run_id).state in until  # noqa: E731
    assert run_until(q, {} if pool == "prefork" else registry(), settled, timeout=bound(30), **options)
    return q.get_workflow_run_status(run_id)


def arg(*args):
    return TaskQueue.serialize_payload(args)


def nodes_of(q, run_id):
    return {n.node_name: n for n in q.get_workflow_run_detail(run_id)[1]}


def job_status(q, job_id):
    return q.get_job(job_id).status


def fan_out_and_in():
    """A fan-out step, "split" (its children run "child"), and its fan-in,
    "gather"; more steps may be added after them."""
    b = _orvane.PyWorkflowBuilder()
    b.add_step("split", "split", fan_out="child")
    b.add_step("gather", "gather", after=["split"], fan_in="split")
    return b


def diamond():
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("b", "step", after=["a"])
    b.add_step("c", "step", after=["a"])
    b.add_step("d", "step", after=["b", "c"])
    return b, {n: arg(n) for n in "abcd"}


def saga(steps=("reserve", "charge", "ship"), failing="ship"):
    """A saga of steps in a row, `failing` failing for good; every step before
    the last has a compensation."""
    b = _orvane.PyWorkflowBuilder()
    for i, name in enumerate(steps):
        b.add_step(name, "boom" if name == failing else "step", after=[steps[i - 1]] if i else None, max_retries=0)
    return b, {n: arg(n) for n in steps}, {n: "undo" for n in steps[:-1]}


def failed_uncompensated(q, attach, builder, payloads, compensate):
    """Runs a saga until it fails, its compensation held back as a worker
    killed between failing the run and compensating it leaves it, until a
    tracker attached later takes over; returns the run id."""
    run_id = submit_workflow(q, "saga", 1, builder, payloads, compensate=compensate).run_id
    attach(HeldCompensation(q))
    assert run_workflow(q, run_id, "threads").state == "failed"
    return run_id


on_workflow_stores = pytest.mark.parametrize("store", WORKFLOW_BACKENDS, indirect=True)
on_sql_stores = pytest.mark.parametrize("store", SQL_BACKENDS, indirect=True)


@on_workflow_stores
@pytest.mark.parametrize("pool", POOLS)
def test_a_diamond_runs_in_order_and_its_run_completes(store, app, pool):
    q = store.queue(workers=2)
    b, payloads = diamond()
    run_id = submit_workflow(q, "diamond", 1, b, payloads).run_id

    status = run_workflow(q, run_id, pool)

    assert (status.state, status.error) == ("completed", None)
    assert {n: s.status for n, s in nodes_of(q, run_id).items()} == dict.fromkeys("abcd", "completed")
    lines = app()
    assert sorted(lines) == ["a", "b", "c", "d"]
    assert lines[0] == "a" and lines[-1] == "d"


# Regression: a timer-mode worker (SQLite's and PostgreSQL's default) heard of
# none of its own process's writes: the first step of a run submitted beside
# it waited for the worker's first poll, and each later step, stored at
# submission and released by its predecessor's completion, for a later one.
@on_workflow_stores
def test_a_chain_submitted_beside_a_worker_runs_through_before_its_first_poll(store, app):
    poll_s = 60
    q = store.queue(scheduler_poll_interval_ms=poll_s * 1000)
    TaskQueue(q).register()
    b = _orvane.PyWorkflowBuilder()
    for i, name in enumerate("abc"):
        b.add_step(name, "step", after=["abc"[i - 1]] if i else None)
    run = {}

    def submit(q):
        assert wait_for(lambda: len(store.reader().list_workers()) == 1)  # the worker is up
        run["id"] = submit_workflow(q, "chain", 1, b, {n: arg(n) for n in "abc"}).run_id

    def settled(q):
        if "id" in run and q.get_workflow_run_status(run["id"]).state in SETTLED_RUN:
            run.setdefault("at", time.monotonic())
        return "at" in run

    # The loop's first poll comes a whole poll interval after it starts, so
    # a run settled within that interval of this reading ran on wake-ups.
    started = time.monotonic()
    assert run_until(q, registry(), settled, during=submit, timeout=poll_s, threads=4)
    assert run["at"] - started < poll_s
    assert q.get_workflow_run_status(run["id"]).state == "completed"
    assert app() == ["a", "b", "c"]


@on_workflow_stores
def test_async_steps_fan_out_and_in_on_the_async_executor(store, app):
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "async_step")
    b.add_step("split", "split", after=["a"], fan_out="async_step")
    b.add_step("gather", "gather", after=["split"], fan_in="split")
    run_id = submit_workflow(q, "async", 1, b, {"a": arg("a"), "split": arg(3)}).run_id

    assert run_workflow(q, run_id, "threads").state == "completed"
    lines = app()
    assert lines[:2] == ["a", "split"] and sorted(lines[2:5]) == ["0", "1", "2"]
    assert lines[5].startswith("gather:") and len(lines) == 6


@on_workflow_stores
@pytest.mark.parametrize("pool", POOLS)
def test_a_failing_middle_step_fails_the_run_and_skips_what_follows_it(store, app, pool):
    q = store.queue(workers=2)
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("b", "boom", after=["a"], max_retries=0)
    b.add_step("c", "step", after=["b"])
    b.add_step("d", "step", after=["c"])
    b.add_step("side", "step", after=["a"])
    run_id = submit_workflow(q, "fails", 1, b, {n: arg(n) for n in ("a", "b", "c", "d", "side")}).run_id

    status = run_workflow(q, run_id, pool)

    assert status.state == "failed"
    nodes = nodes_of(q, run_id)
    assert nodes["b"].status == "failed" and "b broke" in nodes["b"].error
    assert (nodes["c"].status, nodes["d"].status) == ("skipped", "skipped")
    # The downstream jobs never ran and can no longer run.
    assert job_status(q, nodes["c"].job_id) in {"cancelled", "failed", "dead"}
    assert job_status(q, nodes["d"].job_id) in {"cancelled", "failed", "dead"}
    assert "c" not in app() and "d" not in app()


@on_workflow_stores
@pytest.mark.parametrize("pool", POOLS)
def test_a_fan_out_of_fifty_children_fans_in_once_with_every_child_job(store, app, pool):
    q = store.queue(workers=2)
    b = fan_out_and_in()
    b.add_step("after", "step", after=["gather"], args_template='["after"]')
    run_id = submit_workflow(q, "fan", 1, b, {"split": arg(50)}).run_id

    status = run_workflow(q, run_id, pool)

    assert status.state == "completed"
    nodes = nodes_of(q, run_id)
    children = [nodes[f"split[{i}]"] for i in range(50)]
    assert len(nodes) == 53 and all(c.status == "completed" for c in children)
    assert nodes["split"].fan_out_count == 50 and nodes["split"].status == "completed"
    lines = app()
    gathered = [line for line in lines if line.startswith("gather:")]
    assert gathered == ["gather:" + ",".join(c.job_id for c in children)]
    ran = sorted(line.split(":")[2] for line in lines if line.startswith("child:"))
    assert ran == sorted(c.job_id for c in children)
    assert TaskQueue.deserialize_result(q.get_job(nodes["gather"].job_id).result_bytes) == 50
    assert lines[-1] == "after"


@on_workflow_stores
@pytest.mark.parametrize("pool", POOLS)
def test_a_saga_whose_last_step_fails_compensates_the_others_last_first(store, app, pool):
    q = store.queue(workers=2)
    b = _orvane.PyWorkflowBuilder()
    b.add_step("reserve", "step")
    b.add_step("charge", "step", after=["reserve"])
    b.add_step("ship", "boom", after=["charge"], max_retries=0)
    payloads = {n: arg(n) for n in ("reserve", "charge", "ship")}
    run_id = submit_workflow(q, "saga", 1, b, payloads, compensate={"reserve": "undo", "charge": "undo"}).run_id

    status = run_workflow(q, run_id, pool, until=SETTLED_SAGA)

    assert status.state == "compensated"
    assert app() == ["reserve", "charge", "ship", "undo:charge", "undo:reserve"]
    nodes = nodes_of(q, run_id)
    assert (nodes["reserve"].status, nodes["charge"].status, nodes["ship"].status) == (
        "compensated",
        "compensated",
        "failed",
    )
    assert all(job_status(q, nodes[n].compensation_job_id) == "complete" for n in ("reserve", "charge"))


def assert_the_compensation_of_charge_failed(q, run_id, status, app):
    """How a saga whose compensation of "charge" failed ends: the one of
    "reserve", which waited for it, taken out with it. Returns the nodes."""
    assert status.state == "compensation_failed"
    assert status.error.startswith("compensation of 'charge' failed: ") and "charge broke" in status.error
    nodes = nodes_of(q, run_id)
    assert nodes["charge"].status == "compensation_failed"
    assert nodes["reserve"].status == "compensation_failed"
    assert nodes["reserve"].compensation_error == "dependency failed: " + nodes["charge"].compensation_job_id
    assert "undo:reserve" not in app()
    return nodes


@on_workflow_stores
def test_a_failed_compensation_ends_the_run_compensation_failed(store, app):
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("reserve", "step")
    b.add_step("charge", "step", after=["reserve"], max_retries=0)
    b.add_step("ship", "boom", after=["charge"], max_retries=0)
    payloads = {n: arg(n) for n in ("reserve", "charge", "ship")}
    # The compensation of "charge" fails (it runs with charge's settings, no
    # retries): the one of "reserve" waited for it.
    run_id = submit_workflow(q, "saga", 1, b, payloads, compensate={"reserve": "undo", "charge": "boom"}).run_id

    status = run_workflow(q, run_id, "threads", until=SETTLED_SAGA)

    assert_the_compensation_of_charge_failed(q, run_id, status, app)


@on_workflow_stores
def test_submit_refuses_compensations_and_payloads_of_unknown_steps(store, app):
    q = store.queue()
    b, payloads = diamond()
    with pytest.raises(ValueError, match="compensate names step 'x'"):
        submit_workflow(q, "diamond", 1, b, payloads, compensate={"x": "undo"})
    with pytest.raises(ValueError, match="payloads name steps the workflow does not have: y"):
        submit_workflow(q, "diamond", 1, b, {**payloads, "y": b""})
    fan = _orvane.PyWorkflowBuilder()
    fan.add_step("split", "split", fan_out="child")
    fan.add_step("gather", "gather", after=["split"], fan_in="split")
    with pytest.raises(ValueError, match="payloads name steps that run after a fan-out: gather;"):
        submit_workflow(q, "fan", 1, fan, {"split": arg(1), "gather": arg()})
    assert q.list_workflow_runs() == []


@on_workflow_stores
def test_a_fan_out_step_that_returns_no_list_fails_its_run(store, app):
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("split", "step", fan_out="child")  # returns a str, whose characters are no list of items
    b.add_step("gather", "gather", after=["split"], fan_in="split")
    run_id = submit_workflow(q, "fan", 1, b, {"split": arg("items")}).run_id

    status = run_workflow(q, run_id, "threads")

    assert status.state == "failed"
    nodes = nodes_of(q, run_id)
    assert nodes["split"].status == "failed" and "did not return a list" in nodes["split"].error
    assert nodes["gather"].status == "skipped"


@on_workflow_stores
def test_an_empty_fan_out_goes_straight_on_to_its_fan_in(store, app):
    q = store.queue()
    b = fan_out_and_in()
    run_id = submit_workflow(q, "fan", 1, b, {"split": arg(0)}).run_id

    assert run_workflow(q, run_id, "threads").state == "completed"
    assert app() == ["split", "gather:"]


@on_workflow_stores
def test_a_fan_out_whose_children_cannot_be_enqueued_fails_its_parent(store, app):
    # The children's rows are written before their jobs; a batch the quota
    # refuses leaves them without jobs, and the run must not wait for them.
    q = store.queue()
    q.set_setting("quota:default", json.dumps({"max_pending": 5}))
    b = fan_out_and_in()
    run_id = submit_workflow(q, "fan", 1, b, {"split": arg(20)}).run_id

    status = run_workflow(q, run_id, "threads")

    assert status.state == "failed"
    nodes = nodes_of(q, run_id)
    assert nodes["split"].status == "failed"
    assert nodes["split"].error.startswith("fan-out failed: queue 'default' is full")
    children = [n for name, n in nodes.items() if name.startswith("split[")]
    assert len(children) == 20 and all(c.status == "skipped" and c.job_id is None for c in children)
    assert nodes["gather"].status == "skipped"
    assert app() == ["split"]


@on_workflow_stores
def test_a_deferred_step_its_quota_sheds_fails_the_run_with_the_reason_and_never_runs(store, app, attach):
    # A dropping quota sheds the fan-in's job: it is written as a dead letter
    # tied to the node in the step that checks the node, so the node names
    # it and its end fails the step, and the run ends rather than waiting
    # for a job that never runs.
    q = store.queue()
    b = fan_out_and_in()
    run_id = submit_workflow(q, "shed", 1, b, {"split": arg(0)}).run_id
    q.set_setting("quota:default", json.dumps({"max_pending": 0, "on_excess": "drop"}))
    q = store.queue()  # whose quota cache has not seen the queue without its quota
    attach(Tracker(q, SOON))

    status = run_workflow(q, run_id, "threads")

    gather = nodes_of(q, run_id)["gather"]
    reason = "quota: namespace 'default' is at max_pending 0 (0 pending), and its on_excess is drop"
    assert (status.state, gather.status, gather.error) == ("failed", "failed", reason)
    assert q.get_job(gather.job_id).status == "dead"
    assert app() == ["split"]


# The settings a step gives its job: (queue, priority, max_retries, timeout_ms).
A_SET = ("qa", 5, 7, 43_210)
F_SET = ("qf", 9, 2, 15_000)
J_SET = ("qj", 6, 4, 22_222)
U_SET = ("qu", 3, 1, 25_000)
# The queue's own defaults, none of them the constructor's: a step that gives
# no settings runs with these (and the submission's queue_default).
QUEUE_DEFAULTS = {"default_priority": 2, "default_retry": 5, "default_timeout": 77}
D_SET = ("default", 2, 5, 77_000)
BULK_SET = ("bulk", 2, 5, 77_000)
KIDS_SET = ("kids", 2, 5, 77_000)


def add(b, name, task, settings=None, **options):
    if settings is not None:
        queue, priority, max_retries, timeout_ms = settings
        options.update(queue=queue, priority=priority, max_retries=max_retries, timeout_ms=timeout_ms)
    b.add_step(name, task, **options)


def fanned_out(gather=None):
    """a -> split (a fan-out of three) -> gather (its fan-in) -> t -> u -> v;
    `gather` the fan-in's own settings."""
    b = _orvane.PyWorkflowBuilder()
    add(b, "a", "step", A_SET)
    add(b, "split", "split", F_SET, after=["a"], fan_out="child")
    add(b, "gather", "gather", gather, after=["split"], fan_in="split")
    add(b, "t", "step", after=["gather"], args_template='["t"]')
    add(b, "u", "step", U_SET, after=["t"], args_template='["u"]')
    add(b, "v", "step", after=["u"], args_template='["v"]')
    return b, {"a": arg("a"), "split": arg(3)}, {}


def fanned_out_on_the_run_s_queue():
    """A fan-out that gives no settings, in a run submitted with its own
    queue_default: every step after it takes that queue."""
    b = _orvane.PyWorkflowBuilder()
    add(b, "a", "step", A_SET)
    add(b, "split", "split", after=["a"], fan_out="child")
    add(b, "gather", "gather", after=["split"], fan_in="split")
    add(b, "t", "step", after=["gather"], args_template='["t"]')
    return b, {"a": arg("a"), "split": arg(2)}, {"queue_default": "bulk"}


def decided():
    """a -> g (a gate) -> c (a condition) -> d -> e: every job after the
    gate is the tracker's."""
    b = _orvane.PyWorkflowBuilder()
    add(b, "a", "step")
    add(b, "g", "step", F_SET, after=["a"])
    add(b, "c", "step", after=["g"], condition="yes", args_template='["c"]')
    add(b, "d", "step", U_SET, after=["c"], args_template='["d"]')
    add(b, "e", "step", after=["d"], args_template='["e"]')
    return b, {"a": arg("a")}, {"queue_default": "bulk", "gates": {"g": "go"}}


def nested():
    """a -> sub (a child run: x, a fan-out, -> y, its fan-in) -> z."""
    child = _orvane.PyWorkflowBuilder()
    add(child, "x", "split", args_template="[2]", fan_out="child")
    add(child, "y", "gather", after=["x"], fan_in="x")
    b = _orvane.PyWorkflowBuilder()
    add(b, "a", "step", A_SET)
    add(b, "sub", "step", after=["a"])
    add(b, "z", "step", after=["sub"], args_template='["z"]')
    return b, {"a": arg("a")}, {"sub_workflows": {"sub": (child, "kid", 1, {"queue_default": "kids"})}}


# Child nodes are named "sub/<node>" here: the nodes of the child run.
SETTINGS_CASES = {
    "after a fan-out": (fanned_out, {
        "a": A_SET, "split": F_SET, **{f"split[{i}]": F_SET for i in range(3)},
        "gather": D_SET, "t": D_SET, "u": U_SET, "v": D_SET,
    }),
    "after a fan-in with settings": (lambda: fanned_out(gather=J_SET), {
        "a": A_SET, "split": F_SET, **{f"split[{i}]": F_SET for i in range(3)}, "gather": J_SET, "t": D_SET, "u": U_SET, "v": D_SET,
    }),
    "on the run's queue": (fanned_out_on_the_run_s_queue, {
        "a": A_SET, "split": BULK_SET, "split[0]": BULK_SET, "split[1]": BULK_SET, "gather": BULK_SET,
        "t": BULK_SET,
    }),
    "after a gate and a condition": (decided, {"a": BULK_SET, "c": BULK_SET, "d": U_SET, "e": BULK_SET}),
    "around a sub-workflow": (nested, {
        "a": A_SET, "z": D_SET, "sub/x": KIDS_SET, "sub/x[0]": KIDS_SET, "sub/x[1]": KIDS_SET, "sub/y": KIDS_SET,
    }),
}


# Regression: a step after a fan-out took the settings of the job before it
# (the fan-in the fan-out's queue, priority, retries and time limit, and each
# step after it its predecessor's), so a worker not serving the fan-out's
# queue never ran the fan-in. Every node job runs with its own step's
# settings, or the queue's defaults where the step gives none; a fan-out's
# children with the fan-out step's.
@on_workflow_stores
@pytest.mark.parametrize("case", SETTINGS_CASES)
def test_every_node_job_runs_with_its_step_s_settings_or_the_queue_s_defaults(store, app, registered_queue,
                                                                             case):
    build, expected = SETTINGS_CASES[case]
    q = store.queue(**QUEUE_DEFAULTS)
    registered_queue(q).condition("yes")(lambda results: True)
    b, payloads, options = build()
    run_id = submit_workflow(q, "settings", 1, b, payloads, **options).run_id

    def approve(q):
        if "gates" in options:
            assert wait_for(lambda: nodes_of(q, run_id)["g"].status == "waiting_approval", bound(30))
            q.resolve_workflow_gate(run_id, "g", True)

    # The worker serves exactly the queues the jobs should be on.
    queues = sorted({settings[0] for settings in expected.values()})
    ended = lambda q: q.get_workflow_run_status(run_id).state in SETTLED_RUN  # noqa: E731
    assert run_until(q, registry(), ended, during=approve, timeout=bound(30), threads=4, queues=queues), (
        nodes_of(q, run_id))

    assert q.get_workflow_run_status(run_id).state == "completed"
    nodes = nodes_of(q, run_id)
    for child in q.get_child_workflow_runs(run_id):
        nodes.update({f"sub/{name}": n for name, n in nodes_of(q, child.id).items()})
    jobs = {name: q.get_job(nodes[name].job_id) for name in expected}
    got = {name: (j.queue, j.priority, j.max_retries, j.timeout_ms) for name, j in jobs.items()}
    assert got == expected


@on_workflow_stores
def test_only_the_outcomes_of_workflow_jobs_reach_the_tracker(store, app, attach):
    seen = []

    class Spy(Tracker):
        def on_job_outcome(self, job, outcome, error, tie=None):
            seen.append((job.id, outcome))
            super().on_job_outcome(job, outcome, error, tie)

    q = store.queue()
    attach(Spy(q))
    plain = [q.enqueue("step", arg(f"plain{i}")).id for i in range(3)]
    dead = q.enqueue("boom", arg("plain-boom"), max_retries=0).id
    b, payloads = diamond()
    run_id = submit_workflow(q, "diamond", 1, b, payloads).run_id

    assert run_workflow(q, run_id, "threads").state == "completed"
    assert all(q.get_job(j).status in {"complete", "dead", "failed"} for j in plain + [dead])

    nodes = nodes_of(q, run_id)
    assert sorted(seen) == sorted((n.job_id, "completed") for n in nodes.values())


# Regression: the worker moved each workflow job's run on (store round trips
# of the tracker) on its result loop, before it settled the next results: a
# tracker slow to answer held up the results of every other job. The
# outcomes now go to threads of the run's own, and a stopping run waits for
# those handed over.
@on_workflow_stores
def test_a_tracker_slow_to_move_a_run_on_holds_up_no_other_job_s_result(store, app, attach):
    q = store.queue()
    entered, release = threading.Event(), threading.Event()

    class Slow(Tracker):
        def on_job_outcome(self, job, outcome, error, tie=None):
            entered.set()
            release.wait(bound(30))
            super().on_job_outcome(job, outcome, error, tie)

    attach(Slow(q, NEVER))
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("b", "step", after=["a"])
    run_id = submit_workflow(q, "slow", 1, b, {"a": arg("a"), "b": arg("b")}).run_id
    TaskQueue(q).register()
    plain = []

    def plain_jobs_settled_while_the_tracker_waits(q):
        if not entered.is_set():
            return False
        if not plain:
            plain.extend(q.enqueue("step", arg(f"plain{i}")).id for i in range(3))
        if all(q.get_job(j).status == "complete" for j in plain):
            release.set()
            return True
        return False

    try:
        assert run_until(q, registry(), plain_jobs_settled_while_the_tracker_waits, threads=4, timeout=bound(20))
    finally:
        release.set()
    # The outcome held meanwhile was moved on before the run returned.
    assert nodes_of(q, run_id)["a"].status == "completed"
    assert run_workflow(q, run_id, "threads").state == "completed"
    assert app().count("a") == 1 and app().count("b") == 1


@on_workflow_stores
def test_two_expansions_of_one_parent_at_once_give_one_set_of_children(store):
    # The loser of the race must hear "already expanded" (which the tracker
    # passes over), never a store error (which would fail the parent).
    import threading

    queues = [store.queue(), store.queue()]
    b = _orvane.PyWorkflowBuilder()
    b.add_step("split", "split", fan_out="child")
    dag, metadata = b.serialize()
    for round_ in range(8):
        run_id = queues[0].submit_workflow("race", 1, dag, metadata, {"split": b""}).run_id
        barrier = threading.Barrier(2)
        outcomes = []

        def expand(q):
            barrier.wait()
            try:
                outcomes.append(q.expand_fan_out(run_id, "split", ["split[0]", "split[1]"], [b"", b""], "child",
                                                 "default", 0, 1000, 0))
            except ValueError as e:
                outcomes.append(str(e))

        threads = [threading.Thread(target=expand, args=(q,)) for q in queues]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ids = [o for o in outcomes if isinstance(o, list)]
        refused = [o for o in outcomes if isinstance(o, str)]
        assert len(ids) == 1 and len(ids[0]) == 2, outcomes
        assert refused == [f"fan-out node 'split' in workflow run {run_id} was already expanded"], outcomes
        assert sorted(n.job_id for n in nodes_of(queues[0], run_id).values() if n.node_name != "split") == sorted(
            ids[0]
        )


# ---- Several workers, lost outcomes -------------------------------------------

WORKER = child_program(
    """
    import json, sys
    from orvane import _orvane
    from orvane.task_queue import TaskQueue
    import wf_app

    q = _orvane.PyQueue(**json.loads(sys.argv[1]), workers=2)
    TaskQueue(q).register()
    if sys.argv[2] == "prefork":
        q.run_worker({}, [], pool="prefork", app_path="wf_app:TASKS", drain_timeout_secs=5)
    else:
        q.run_worker(wf_app.TASKS, [], threads=4, drain_timeout_secs=5)
    """
)


def start_worker(tmp_path, store, pool):
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    return start_python([script, store.spec, pool], env=child_env(tmp_path))


def stop(q, procs):
    return interrupt_all(procs, bound(10))


@on_workflow_stores
@pytest.mark.parametrize("pool", POOLS)
def test_two_worker_processes_run_one_workflow_with_every_job_once(store, app, tmp_path, pool):
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("split", "split", after=["a"], fan_out="child")
    b.add_step("side", "step", after=["a"])
    b.add_step("gather", "gather", after=["split"], fan_in="split")
    b.add_step("end", "step", after=["gather", "side"], args_template='["end"]')
    payloads = {"a": arg("a"), "split": arg(40), "side": arg("side")}
    run_id = submit_workflow(q, "shared", 1, b, payloads).run_id

    procs = [start_worker(tmp_path, store, pool) for _ in range(2)]
    try:
        assert wait_for(lambda: q.get_workflow_run_status(run_id).state in SETTLED_RUN, bound(30))
    finally:
        outputs = stop(q, procs)

    assert q.get_workflow_run_status(run_id).state == "completed", outputs
    lines = app()
    assert len(lines) == len(set(lines)) == 1 + 1 + 40 + 1 + 1 + 1, lines
    jobs = [q.get_job(n.job_id) for n in nodes_of(q, run_id).values()]
    assert len(jobs) == 45 and all(j.status == "complete" for j in jobs)
    assert all(j.retry_count == 0 for j in jobs)


def cancelled_while_held(app, tmp_path, run_id, held_node):
    """What a worker's stopper thread does: waits until the held step's task
    runs, cancels the run, then lets the task end."""

    def during(q):
        assert wait_for(lambda: f"started:{held_node}" in app(), bound(10))
        q.cancel_workflow_run(run_id)
        (tmp_path / "release").touch()

    return during


def late_workflows():
    # (steps, payloads, compensations, the step whose job is held while the
    # run is cancelled, its node's status once its outcome is recorded)
    plain = _orvane.PyWorkflowBuilder()
    plain.add_step("a", "held")
    plain.add_step("b", "step", after=["a"])
    fan_out = _orvane.PyWorkflowBuilder()
    fan_out.add_step("split", "held_split", fan_out="child")
    fan_out.add_step("gather", "gather", after=["split"], fan_in="split")
    saga = _orvane.PyWorkflowBuilder()
    saga.add_step("reserve", "step")
    saga.add_step("ship", "held_boom", after=["reserve"], max_retries=0)
    return {
        "plain": (plain, {"a": arg("a"), "b": arg("b")}, None, "a", "completed"),
        "fan_out": (fan_out, {"split": arg(3)}, None, "split", "completed"),
        "saga": (saga, {"reserve": arg("reserve"), "ship": arg("ship")}, {"reserve": "undo"}, "ship", "failed"),
    }


# Regression: a run cancelled while a node's job ran was reopened when that
# job ended: the tracker finished it completed, expanded a fan-out into
# children that ran, or failed it and compensated a cancelled saga.
@on_workflow_stores
@pytest.mark.parametrize("pool", POOLS)
@pytest.mark.parametrize("shape", ["plain", "fan_out", "saga"])
def test_a_job_that_ends_after_its_run_was_cancelled_neither_reopens_it_nor_starts_nodes(
    store, app, tmp_path, pool, shape
):
    q = store.queue()
    builder, payloads, compensate, held_node, recorded = late_workflows()[shape]
    run_id = submit_workflow(q, shape, 1, builder, payloads, compensate=compensate).run_id
    TaskQueue(q).register()
    options = {"pool": "prefork", "app_path": "wf_app:TASKS"} if pool == "prefork" else {"threads": 4}
    # The held node's outcome recorded is the last thing the tracker does for
    # that job; the run then drains.
    assert run_until(
        q,
        {} if pool == "prefork" else registry(),
        lambda q: nodes_of(q, run_id)[held_node].status == recorded,
        during=cancelled_while_held(app, tmp_path, run_id, held_node),
        timeout=bound(30),
        **options,
    )

    status = q.get_workflow_run_status(run_id)
    assert status.state == "cancelled"
    nodes = nodes_of(q, run_id)
    assert set(nodes) == set(json.loads(builder.serialize()[1]))  # no children
    assert {n.status for name, n in nodes.items() if name != held_node} <= {"completed", "skipped"}
    assert not [line for line in app() if line.startswith(("child:", "gather", "undo", "b"))]
    assert q.stats()["pending"] == 0


@on_workflow_stores
def test_outcomes_no_worker_handed_over_are_settled_by_the_reconcile(store, app, attach):
    # The first run loses every outcome (as a worker killed right after each
    # settle would); a second run finds the run's jobs ended and finishes it.
    q = store.queue()
    b = fan_out_and_in()
    run_id = submit_workflow(q, "lost", 1, b, {"split": arg(3)}).run_id
    TaskQueue(q).register()
    split_job = nodes_of(q, run_id)["split"].job_id
    with LostOutcomes(q).attached():
        assert run_until(q, registry(), lambda q: job_status(q, split_job) == "complete")
    assert nodes_of(q, run_id)["split"].status == "running"  # it ran; its outcome never came

    attach(Tracker(q, SOON))
    assert run_until(q, registry(), lambda q: q.get_workflow_run_status(run_id).state in SETTLED_RUN)

    assert q.get_workflow_run_status(run_id).state == "completed"
    nodes = nodes_of(q, run_id)
    children = [nodes[f"split[{i}]"].job_id for i in range(3)]
    lines = app()
    assert lines[0] == "split" and lines[-1] == "gather:" + ",".join(children)
    assert sorted(line.split(":")[2] for line in lines[1:-1]) == sorted(children)


class Counting:
    """The queue, counting the calls made on it by name."""

    def __init__(self, q):
        self._q = q
        self.calls = {}

    def __getattr__(self, name):
        attr = getattr(self._q, name)
        if not callable(attr):
            return attr

        def call(*args, **kwargs):
            self.calls[name] = self.calls.get(name, 0) + 1
            return attr(*args, **kwargs)

        return call


# Regression: a reconcile pass recorded each lost outcome on its own, and
# each of those calls read every node of the run again (a fan-out child its
# siblings as well): a fan-out of a few thousand lost children took
# quadratic work. The pass now records them together; the counts below do
# not grow with the fan-out, and the run ends as it did.
@on_workflow_stores
@pytest.mark.parametrize("children, child_task", [(12, "child"), (12, "picky_child"), (40, "picky_child")])
def test_a_reconcile_pass_records_a_fan_out_s_lost_outcomes_together_and_ends_the_run_as_before(
    store, app, attach, children, child_task
):
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("split", "split", fan_out=child_task)
    b.add_step("gather", "gather", after=["split"], fan_in="split")
    run_id = submit_workflow(q, "lost-many", 1, b, {"split": arg(children)}).run_id
    TaskQueue(q).register()

    class OnlyTheParent(Tracker):
        def on_job_outcome(self, job, outcome, error, tie=None):
            if nodes_of(self.q, run_id)["split"].job_id == job.id:
                super().on_job_outcome(job, outcome, error, tie)

    attach(OnlyTheParent(q, NEVER))

    def every_child_ran(q):
        nodes = nodes_of(q, run_id)
        if nodes["split"].fan_out_count != children:  # the expansion ends with the count
            return False
        kids = [n for name, n in nodes.items() if name.startswith("split[")]
        return all(q.get_job(n.job_id).status in TERMINAL_JOB for n in kids)

    assert run_until(q, registry(), every_child_ran)
    assert {n.status for name, n in nodes_of(q, run_id).items() if name.startswith("split[")} == {"running"}

    counting = Counting(q)
    Tracker(counting, SOON).reconcile()

    failing = [i for i in range(children) if child_task == "picky_child" and i % 4 == 0]
    nodes = nodes_of(q, run_id)
    for i in range(children):
        assert nodes[f"split[{i}]"].status == ("failed" if i in failing else "completed"), i
    if failing:
        assert (nodes["split"].status, nodes["split"].error) == ("failed", "fan-out child failed")
        assert nodes["gather"].status == "skipped" and nodes["gather"].job_id is None
        assert q.get_workflow_run_status(run_id).state == "failed"
    else:
        assert nodes["split"].status == "completed" and nodes["gather"].job_id is not None
        assert q.get_workflow_run_status(run_id).state == "running"  # the fan-in's job is still to run
    assert counting.calls.get("mark_workflow_node_result", 0) == 0
    assert counting.calls["mark_workflow_node_results"] == 1
    assert counting.calls["check_fan_out_completion"] == 1
    assert counting.calls["get_workflow_run_detail"] <= 4


class Watched:
    """The queue, recording the tracker's job reads and how it records a
    node's outcome."""

    def __init__(self, q):
        self._q, self.reads, self.marks = q, [], []

    def __getattr__(self, name):
        return getattr(self._q, name)

    def get_job(self, job_id):
        self.reads.append(job_id)
        return self._q.get_job(job_id)

    def mark_workflow_node_result(self, job_id, *args, **kwargs):
        held = kwargs.get("job")
        self.marks.append((job_id, held.id if held else None, kwargs.get("run_id"), kwargs.get("node_name")))
        return self._q.mark_workflow_node_result(job_id, *args, **kwargs)


# One outcome, one read: the worker reads the settled job and parses its tie,
# and hands both over; the tracker reads no job again, the node's write is
# given the job and its tie, and the steps that follow read no job for their
# settings (the run's queue is shown by the job just settled, and kept). (It
# read the job three times and parsed its tie three times, in two languages.)
@on_workflow_stores
def test_an_outcome_hands_the_tracker_its_job_and_tie_and_nothing_reads_them_again(store, app):
    q = store.queue()
    b = fan_out_and_in()
    b.add_step("last", "step", after=["gather"], args_template='["last"]')
    run_id = submit_workflow(q, "once", 1, b, {"split": arg(0)}).run_id
    handed = []

    class Handed(Tracker):
        def on_job_outcome(self, job, outcome, error, tie=None):
            handed.append((job.id, tie))
            super().on_job_outcome(job, outcome, error, tie)

    watched = Watched(q)
    with Handed(watched, NEVER).attached(q):
        assert run_workflow(q, run_id, "threads").state == "completed"

    nodes = nodes_of(q, run_id)
    jobs = {name: nodes[name].job_id for name in ("split", "gather", "last")}
    assert sorted(handed) == sorted((job, (run_id, name, None)) for name, job in jobs.items())
    assert watched.reads == []
    assert watched.marks == [(jobs[name], jobs[name], run_id, name) for name in ("gather", "last")]
    assert app() == ["split", "gather:", "last"]


@on_workflow_stores
def test_a_failed_saga_whose_compensations_were_never_enqueued_is_compensated(store, app, attach):
    # As if the worker that failed the run was killed before it enqueued the
    # compensations: the run is failed, nothing compensating.
    q = store.queue()
    run_id = failed_uncompensated(q, attach, *saga(("reserve", "ship")))
    assert app() == ["reserve", "ship"]

    attach(Tracker(q, SOON))
    assert run_workflow(q, run_id, "threads", until=SETTLED_SAGA).state == "compensated"
    assert app() == ["reserve", "ship", "undo:reserve"]


@on_sql_stores
def test_a_run_left_pending_by_a_submission_cut_off_with_the_store_is_cancelled(store, app, monkeypatch):
    # Seen in the fault harness on Redis: a server restart cut the submission
    # off after the first node's job, and took the write that fails the run
    # with it; the run stayed pending for good, its last node with no job.
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("b", "step", after=["a"])
    run_id = submit_workflow(q, "cut", 1, b, {n: arg(n) for n in "ab"}).run_id
    lost = nodes_of(q, run_id)["b"].job_id
    store.execute("UPDATE workflow_nodes SET job_id = NULL WHERE run_id = ? AND node_name = 'b'", (run_id,))
    store.execute("DELETE FROM job_dependencies WHERE job_id = ?", (lost,))
    store.execute("DELETE FROM jobs WHERE id = ?", (lost,))
    store.execute("UPDATE workflow_runs SET state = 'pending', created_at = 1 WHERE id = ?", (run_id,))

    assert run_workflow(q, run_id, "threads").state == "cancelled"
    assert nodes_of(q, run_id)["b"].status == "skipped"
    assert "b" not in app()


@on_sql_stores
def test_an_expansion_stopped_between_its_rows_and_its_jobs_is_ended_by_the_reconcile(store, app, attach):
    # As if the expanding worker was killed after writing the children's rows:
    # the reconcile must not take them for another worker's expansion at work,
    # and it makes the jobs the expander never stored instead of failing the
    # fan-out.
    q = store.queue()
    b = fan_out_and_in()
    run_id = submit_workflow(q, "stopped", 1, b, {"split": arg(2)}).run_id
    TaskQueue(q).register()
    attach(LostOutcomes(q))
    split_job = nodes_of(q, run_id)["split"].job_id
    assert run_until(q, registry(), lambda q: job_status(q, split_job) == "complete")
    for i in range(2):
        store.execute(
            "INSERT INTO workflow_nodes (id, run_id, node_name, status) VALUES (?, ?, ?, 'pending')",
            (f"child-{i}", run_id, f"split[{i}]"),
        )

    attach(LostOutcomes(q, SOON))
    assert run_until(q, registry(), lambda q: q.get_workflow_run_status(run_id).state in SETTLED_RUN)

    assert q.get_workflow_run_status(run_id).state == "completed"
    nodes = nodes_of(q, run_id)
    kids = [nodes[f"split[{i}]"].job_id for i in range(2)]
    assert sorted(line.split(":")[2] for line in app() if line.startswith("child:")) == sorted(kids)
    assert [line for line in app() if line.startswith("gather:")] == ["gather:" + ",".join(kids)]


@on_sql_stores
def test_children_settled_before_their_expansion_is_written_out_do_not_finish_the_parent(store):
    # A child's job can run and settle between the expander's enqueue and its
    # last writes (the children's job ids, then the count): finishing the
    # parent then started the fan-in with no children's ids to gather.
    q = store.queue()
    b = fan_out_and_in()
    run_id = submit_workflow(q, "early", 1, b, {"split": arg(2)}).run_id
    ids = q.expand_fan_out(run_id, "split", ["split[0]", "split[1]"], [arg(0), arg(1)], "child", "default", 0,
                           60_000, 0)
    store.execute("UPDATE workflow_nodes SET fan_out_count = NULL WHERE run_id = ? AND node_name = 'split'",
                  (run_id,))
    for job_id in ids:
        q.mark_workflow_node_result(job_id, True)

    assert q.check_fan_out_completion(run_id, "split") is None
    assert nodes_of(q, run_id)["split"].status == "running"
    store.execute("UPDATE workflow_nodes SET fan_out_count = 2 WHERE run_id = ? AND node_name = 'split'", (run_id,))
    assert q.check_fan_out_completion(run_id, "split") == (True, ids)
    assert nodes_of(q, run_id)["split"].status == "completed"


@on_workflow_stores
@pytest.mark.parametrize("pool", POOLS)
def test_a_worker_killed_mid_workflow_leaves_the_run_to_another_worker(store, app, tmp_path, pool):
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("b", "held", after=["a"])
    b.add_step("c", "step", after=["b"])
    run_id = submit_workflow(q, "killed", 1, b, {n: arg(n) for n in "abc"}).run_id

    first = start_worker(tmp_path, store, pool)
    try:
        assert wait_for(lambda: "started:b" in app(), bound(10))
    finally:
        first.send_signal(signal.SIGKILL)
        first.communicate()
    (tmp_path / "release").touch()

    second = start_worker(tmp_path, store, pool)
    try:
        assert wait_for(lambda: q.get_workflow_run_status(run_id).state in SETTLED_RUN, recovery_bound() + bound(10))
    finally:
        outputs = stop(q, [second])

    assert q.get_workflow_run_status(run_id).state == "completed", outputs
    assert {n: s.status for n, s in nodes_of(q, run_id).items()} == dict.fromkeys("abc", "completed")
    assert app().count("a") == 1 and app().count("c") == 1


class _CutAfter:
    """The worker's queue, whose connection is cut after `n` compensations
    were created: every later one fails as a store error does."""

    def __init__(self, q, n):
        self._q, self._left = q, n

    def __getattr__(self, name):
        return getattr(self._q, name)

    def create_workflow_node_compensation_job(self, *args, **kwargs):
        if self._left <= 0:
            raise RuntimeError("storage error: server closed the connection unexpectedly")
        self._left -= 1
        return self._q.create_workflow_node_compensation_job(*args, **kwargs)


@on_workflow_stores
def test_a_saga_whose_compensations_were_enqueued_part_way_still_compensates_every_completed_step(
        store, app, attach):
    # Seen in the fault harness on PostgreSQL: the connection was cut after
    # the first compensation was enqueued; that one ran, the run was closed
    # "compensated", and the first step was never undone.
    q = store.queue()
    run_id = failed_uncompensated(q, attach, *saga())
    with pytest.raises(RuntimeError, match="closed the connection"):
        Tracker(_CutAfter(q, 1)).compensate(run_id, Tracker(q).definition(run_id))

    attach(Tracker(q, SOON))
    status = run_workflow(q, run_id, "threads", until=SETTLED_SAGA)

    assert app()[3:] == ["undo:charge", "undo:reserve"]
    assert status.state == "compensated"
    assert {n.node_name: n.status for n in q.get_workflow_run_detail(run_id)[1]} == {
        "reserve": "compensated", "charge": "compensated", "ship": "failed"}


class _Overtaken:
    """A caller's queue on which another caller goes first at the first call
    of `at`: it enqueues the whole chain of compensations, ties the nodes to
    them, and a worker runs them until the run is compensated. A read goes on
    to answer what it saw before the other caller went; a write goes after
    the other caller, and then `then` runs, before the caller goes on."""

    def __init__(self, q, at, overtake, then=None):
        self._q, self._at, self._overtake, self._then = q, at, overtake, then

    def __getattr__(self, name):
        real = getattr(self._q, name)
        if name != self._at or self._overtake is None:
            return real

        def call(*args, **kwargs):
            overtake, self._overtake = self._overtake, None
            if not name.startswith("get_"):
                overtake()
                out = real(*args, **kwargs)
                if self._then is not None:
                    self._then()
                return out
            seen = real(*args, **kwargs)
            overtake()
            return seen

        return call


@on_workflow_stores
@pytest.mark.parametrize("at", ["get_workflow_run_detail", "create_workflow_node_compensation_job"])
def test_a_compensation_taken_up_by_a_second_caller_after_the_first_finished_it_is_not_run_again(
        store, app, attach, at):
    # Seen in the fault harness on Redis: the worker that settled the last
    # step's compensation took up the chain, from a read of the run made
    # before the first caller tied the first step to its compensation; that
    # compensation had ended by then, so its unique key let a second one in,
    # and the step was undone twice. The other caller goes first after the
    # second one's read of the run, or while the second one is frozen just
    # before its store call, every node's check included; a worker then runs
    # whatever that call left, before the caller can look again.
    q = store.queue()
    run_id = failed_uncompensated(q, attach, *saga())
    attach(Tracker(q))
    assert q.set_workflow_run_compensating(run_id)
    d = Tracker(q).definition(run_id)
    ties = {}

    def first_caller():
        _, listed = q.get_workflow_run_detail(run_id)
        compensation.enqueue_compensations(q, run_id, d, d.compensation_tasks(), listed)
        assert run_workflow(q, run_id, "threads", until=SETTLED_SAGA).state == "compensated"
        ties.update((n, s.compensation_job_id) for n, s in nodes_of(q, run_id).items())

    def worker_drains():
        assert run_until(q, registry(), settled, timeout=bound(30), threads=4)

    compensation.close_compensation(Tracker(_Overtaken(q, at, first_caller, then=worker_drains)), run_id)
    assert ties, "the other caller never went"
    assert run_until(q, registry(), settled, timeout=bound(30), threads=4)

    assert app()[3:] == ["undo:charge", "undo:reserve"]
    assert q.get_workflow_run_status(run_id).state == "compensated"
    nodes = nodes_of(q, run_id)
    assert {n: s.compensation_job_id for n, s in nodes.items()} == ties
    assert sorted(j.id for j in q.list_jobs(task_name="undo")) == sorted(t for t in ties.values() if t)
    assert {n: s.status for n, s in nodes.items()} == {
        "reserve": "compensated", "charge": "compensated", "ship": "failed"}


class _EndsBeforeItsNext:
    """A caller's queue on which the compensation a new one is to wait for
    runs to its end (`drain(job_id)`) just before that new one is created,
    once."""

    def __init__(self, q, drain):
        self._q, self._drain = q, drain

    def __getattr__(self, name):
        return getattr(self._q, name)

    def create_workflow_node_compensation_job(self, *args, depends_on=None, **kwargs):
        if depends_on is not None and self._drain is not None:
            drain, self._drain = self._drain, None
            drain(depends_on)
        return self._q.create_workflow_node_compensation_job(*args, depends_on=depends_on, **kwargs)


@on_workflow_stores
@pytest.mark.parametrize("heard", [False, True], ids=["outcome-lost", "outcome-heard"])
def test_a_compensation_whose_predecessor_failed_before_it_was_created_is_taken_out_with_it(
        store, app, attach, heard):
    # Seen under load on PostgreSQL: the compensation of "charge" had failed
    # and been dead-lettered before the one of "reserve", which waits for it,
    # was created; the store refused that one as depending on a dead job,
    # every caller (the reconcile's too) raised, and the run stayed
    # compensating. The first caller either reaches the store before the
    # worker hears of the failure, or after it did.
    q = store.queue()
    b, payloads, _ = saga()
    run_id = failed_uncompensated(q, attach, b, payloads, {"reserve": "undo", "charge": "boom"})
    attach(Tracker(q, NEVER) if heard else LostOutcomes(q, NEVER))

    def drain(job_id):
        ended = lambda q: job_status(q, job_id) in ("dead", "cancelled")  # noqa: E731
        assert run_until(q, registry(), ended, timeout=bound(30), threads=4)

    t = Tracker(_EndsBeforeItsNext(q, drain), NEVER)
    assert t.compensate(run_id, t.definition(run_id))
    attach(Tracker(q, SOON))
    status = run_workflow(q, run_id, "threads", until=SETTLED_SAGA)

    nodes = assert_the_compensation_of_charge_failed(q, run_id, status, app)
    assert nodes["reserve"].compensation_job_id is None


@on_workflow_stores
@pytest.mark.parametrize("recorded", [True, False], ids=["recorded", "never-recorded"])
def test_a_compensation_whose_predecessor_was_purged_before_it_was_created_does_not_hold_the_run(
        store, app, attach, recorded):
    # The compensation of "charge" completed and was purged (retention)
    # before the one of "reserve" was created to wait for it, which the store
    # then refuses as depending on a job it does not have. When the worker
    # had recorded the completion, nothing is left to wait for; when its
    # outcome was lost, nobody can tell whether "charge" was undone, and the
    # run must still end.
    q = store.queue()
    run_id = failed_uncompensated(q, attach, *saga())
    attach(LostOutcomes(q, NEVER))

    def drain(job_id):
        assert run_until(q, registry(), lambda q: job_status(q, job_id) == "complete", timeout=bound(30), threads=4)
        if recorded:
            q.set_workflow_node_compensated(run_id, "charge", int(time.time() * 1000))
        assert wait_for(lambda: q.purge_completed(0) >= 0 and q.get_job(job_id) is None, bound(10))

    t = Tracker(_EndsBeforeItsNext(q, drain), NEVER)
    assert t.compensate(run_id, t.definition(run_id))
    attach(Tracker(q, SOON))
    status = run_workflow(q, run_id, "threads", until=SETTLED_SAGA)

    nodes = nodes_of(q, run_id)
    purged = nodes["charge"].compensation_job_id
    if recorded:
        assert status.state == "compensated"
        assert app()[3:] == ["undo:charge", "undo:reserve"]
        assert nodes["reserve"].status == "compensated"
    else:
        assert status.state == "compensation_failed"
        assert status.error == f"compensation of 'charge' failed: job not found: {purged}"
        assert app()[3:] == ["undo:charge"]
        assert nodes["charge"].status == "compensation_failed"
        assert nodes["reserve"].status == "compensation_failed"
        assert nodes["reserve"].compensation_error == f"dependency failed: {purged}"


# A TCP relay between one queue and its server, in a process of its own (a
# call that holds the interpreter lock while it talks to the server would
# wait on a relay in this one). Given "arm" on its input it holds the first
# request that carries one of its words (a Redis script call, a PostgreSQL
# transaction's begin), says "held", and sends it on at "release": its caller
# is frozen at its store write, every read before it done. It answers "arm"
# with "armed" once armed: a relay that a loaded machine runs late would
# otherwise pass the write on before it took the word.
RELAY = textwrap.dedent(
    """
    import socket
    import sys
    import threading

    upstream, words = int(sys.argv[1]), [w.encode().lower() for w in sys.argv[2:]]
    armed, released = threading.Event(), threading.Event()
    said = threading.Lock()  # one line at a time on stdout


    def say(line):
        with said:
            print(line, flush=True)


    listener = socket.create_server(("127.0.0.1", 0))
    print(listener.getsockname()[1], flush=True)


    def pump(src, dst, requests):
        try:
            while data := src.recv(65536):
                if requests and armed.is_set() and any(w in data.lower() for w in words):
                    armed.clear()
                    say("held")
                    released.wait(600)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


    def accept():
        while True:
            client, _ = listener.accept()
            server = socket.create_connection(("127.0.0.1", upstream))
            threading.Thread(target=pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=pump, args=(server, client, False), daemon=True).start()


    threading.Thread(target=accept, daemon=True).start()
    for line in sys.stdin:
        word = line.strip()
        {"arm": armed, "release": released}[word].set()
        if word == "arm":
            say("armed")
    """
)


class _Relay:
    def __init__(self, upstream, words):
        self._proc = subprocess.Popen([sys.executable, "-c", RELAY, str(upstream), *words], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        self.port = int(self._proc.stdout.readline())
        self.held, self._armed = threading.Event(), threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self._proc.stdout:
            {"held": self.held, "armed": self._armed}[line.strip()].set()

    def _say(self, word):
        self._proc.stdin.write(word + "\n")
        self._proc.stdin.flush()

    def arm(self):
        self._say("arm")
        assert self._armed.wait(bound()), "the relay never said it was armed"

    def release(self):
        self._say("release")

    def close(self):
        self._proc.kill()
        self._proc.wait()


def _relayed_queue(store):
    """A second caller's queue on the store, through a relay that can freeze it."""
    if store.backend == "redis":
        relay = _Relay(REDIS_PORT, ["\r\nEVALSHA\r\n", "\r\nEVAL\r\n"])
        url = f"redis://127.0.0.1:{relay.port}/{store.db}"
    else:
        dsn = urllib.parse.urlsplit(PG_URL)
        relay = _Relay(dsn.port or 5432, ["BEGIN"])
        url = dsn._replace(netloc=f"{dsn.username or ''}@127.0.0.1:{relay.port}").geturl()
    return _orvane.PyQueue(**{**store.kwargs, "db_url": url}), relay


@pytest.mark.parametrize("store", ["postgres", "redis"], indirect=True)
def test_a_deferred_job_taken_up_by_a_second_caller_after_the_first_one_ran_is_not_run_again(store, app):
    # Regression: create_deferred_job read the node, then enqueued under the
    # node's unique key, then linked the node. A caller frozen between its
    # read and its enqueue while the other caller's job ran and ended found
    # the key free, made a second job over the first one's link, and the
    # step ran twice. (SQLite has no wire between a caller and its store to
    # freeze the caller on; the store cases of the C++ suite cover it.)
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("split", "step", fan_out="step")
    b.add_step("after", "step", after=["split"])
    run_id = submit_workflow(q, "late", 1, b, {"split": arg("split")}).run_id
    TaskQueue(q).register()
    late, relay = _relayed_queue(store)
    try:
        # Its workflow store is opened (and its schema checked) before the
        # relay is armed: only the call under test is frozen.
        assert late.get_workflow_run_status(run_id).state == "running"
        relay.arm()
        answer = {}

        def second_caller():
            try:
                answer["job"] = late.create_deferred_job(run_id, "after", arg("second"), "step", "late-q", 0, 1000, 0)
            except Exception as e:  # the refusal is the assertion's to judge
                answer["error"] = e

        caller = threading.Thread(target=second_caller)
        caller.start()
        assert relay.held.wait(bound(30)), "the second caller never reached its store write"
        first = q.create_deferred_job(run_id, "after", arg("first"), "step", "late-q", 0, 1000, 0)
        ran = lambda q: job_status(q, first) == "complete"  # noqa: E731
        assert run_until(q, registry(), ran, timeout=bound(30), queues=["late-q"])
        relay.release()
        caller.join(bound(30))
        assert not caller.is_alive()
        q.cancel_job(nodes_of(q, run_id)["split"].job_id)
        assert run_until(q, registry(), settled, timeout=bound(30), queues=["late-q"])
    finally:
        relay.close()

    assert [line for line in app() if line in ("first", "second")] == ["first"]
    assert nodes_of(q, run_id)["after"].job_id == first
    assert [j.id for j in q.list_jobs(queue="late-q")] == [first]
    assert isinstance(answer.get("error"), WorkflowNodeHasJob), answer
