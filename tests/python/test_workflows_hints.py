"""What a workflow's steps say, done by the tracker under plain run_worker
processes: conditions (with a join after the optional branch), approval
gates approved and rejected from another process, steps served from an
earlier run's cache, sub-workflows two levels deep, and the "continue"
failure policy, on SQLite, PostgreSQL and Redis; and each of them carried
through a worker SIGKILLed in the middle of the run.

The workers are child processes (one with a thread pool, one prefork, on one
store); the test process submits, approves and cancels, as a user's
application would. Tasks log what they ran, one line each, to a file.
"""

import os
import signal
import sys
import textwrap
import threading

import pytest

from orvane import _orvane
from orvane.exceptions import FanOutAlreadyExpanded, WorkflowNodeHasJob, WorkflowRefusal, WorkflowRunClosed
from orvane.workflows import children, run_has_ended, submit_workflow
from orvane.workflows.tracker import Tracker
from test_workflows_tracker import APP as TRACKER_APP
from test_workflows_tracker import arg, nodes_of
from worker_helpers import bound, child_env, child_program, interrupt_all, recovery_bound, start_python, wait_for

on_workflow_stores = pytest.mark.parametrize("store", ("sqlite", "postgres", "redis"), indirect=True)

# The tracker suite's tasks (step, boom, undo, held, ...) and a few more.
APP = TRACKER_APP + textwrap.dedent(
    """

    def value(name, v):
        note(name)
        return v


    def big(results):
        note(f"asked:big:{sorted(results.items())}")
        return results["a"] > 10


    def refuses(results):
        raise RuntimeError("no answer")


    TASKS["value"] = value
    CONDITIONS = {"big": big, "refuses": refuses}
    """
)

WORKER = child_program(
    """
    import json, sys
    from orvane import _orvane
    from orvane.task_queue import TaskQueue
    import wf_hints_app as app

    q = _orvane.PyQueue(**json.loads(sys.argv[1]), workers=int(sys.argv[3]))
    tq = TaskQueue(q).register()
    for name, fn in app.CONDITIONS.items():
        tq.condition(name)(fn)
    if sys.argv[2] == "prefork":
        q.run_worker({}, [], pool="prefork", app_path="wf_hints_app:TASKS", drain_timeout_secs=5)
    else:
        q.run_worker(app.TASKS, [], threads=4, drain_timeout_secs=5)
    """
)


@pytest.fixture
def app(tmp_path, monkeypatch):
    """The task module for the worker processes; returns a reader of the log."""
    (tmp_path / "wf_hints_app.py").write_text(APP)
    log = tmp_path / "log"
    log.touch()
    monkeypatch.setenv("WF_TEST_LOG", str(log))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]))
    monkeypatch.setenv("ORVANE_PYTHON", sys.executable)
    return lambda: log.read_text().splitlines()


class Workers:
    """Worker processes on the test's store, stopped (SIGINT) at the end."""

    def __init__(self, tmp_path, store):
        self._script = tmp_path / "worker.py"
        self._script.write_text(WORKER)
        self._tmp, self._store = tmp_path, store
        self.procs = []

    def start(self, pool="threads", slots=2):
        p = start_python([self._script, self._store.spec, pool, str(slots)], env=child_env(self._tmp))
        self.procs.append(p)
        return p

    def stop(self):
        return interrupt_all(self.procs, bound(10))


@pytest.fixture
def workers(tmp_path, store, app):
    w = Workers(tmp_path, store)
    yield w
    w.stop()


def two_workers(workers):
    workers.start("threads")
    workers.start("prefork")


def statuses(q, run_id):
    return {name: n.status for name, n in nodes_of(q, run_id).items()}


def wait_ended(q, runs, workers, timeout=None):
    ok = wait_for(lambda: all(run_has_ended(q, r) for r in runs), timeout or bound(60))
    assert ok, ({r: (q.get_workflow_run_status(r).state, statuses(q, r)) for r in runs}, workers.stop())


def wait_status(q, run_id, node, status, workers):
    ok = wait_for(lambda: statuses(q, run_id).get(node) == status, bound(30))
    assert ok, (statuses(q, run_id), workers.stop())


def conditional():
    # a -> big? -> after_big; a -> c; join after big and c.
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "value")
    b.add_step("big", "step", after=["a"], condition="big", args_template='["big"]')
    b.add_step("after_big", "step", after=["big"], args_template='["after_big"]')
    b.add_step("c", "step", after=["a"])
    b.add_step("join", "step", after=["big", "c"], args_template='["join"]')
    return b


@on_workflow_stores
def test_a_condition_runs_or_skips_its_step_and_a_join_after_the_optional_branch_runs(store, workers, app):
    q = store.queue()
    runs = {v: submit_workflow(q, "cond", 1, conditional(), {"a": arg("a", v), "c": arg("c")}).run_id
            for v in (20, 3)}
    failing = {}
    for name in ("refuses", "missing"):
        b = _orvane.PyWorkflowBuilder()
        b.add_step("a", "value")
        b.add_step("big", "step", after=["a"], condition=name, args_template='["big"]')
        b.add_step("join", "step", after=["big"], args_template='["join"]')
        failing[name] = submit_workflow(q, f"cond-{name}", 1, b, {"a": arg("a", 1)}).run_id
    two_workers(workers)

    wait_ended(q, [*runs.values(), *failing.values()], workers)

    assert statuses(q, runs[20]) == dict.fromkeys(["a", "big", "after_big", "c", "join"], "completed")
    assert statuses(q, runs[3]) == {"a": "completed", "big": "skipped", "after_big": "skipped", "c": "completed",
                                    "join": "completed"}
    for run_id in runs.values():
        assert q.get_workflow_run_status(run_id).state == "completed"
    lines = app()
    # The predicate was given the predecessor's result; each step ran once.
    assert "asked:big:[('a', 20)]" in lines and "asked:big:[('a', 3)]" in lines
    assert lines.count("big") == 1 and lines.count("after_big") == 1 and lines.count("join") == 2
    assert not any(n.job_id for name, n in nodes_of(q, runs[3]).items() if name in ("big", "after_big"))

    for name, error in (("refuses", "condition 'refuses' of step 'big' raised RuntimeError: no answer"),
                        ("missing", "condition 'missing' of step 'big' names no registered predicate")):
        nodes = nodes_of(q, failing[name])
        assert q.get_workflow_run_status(failing[name]).state == "failed"
        assert nodes["big"].status == "failed" and nodes["big"].error.startswith(error), nodes["big"].error
        assert nodes["join"].status == "skipped"


def continuing():
    # a -> b (fails) -> c; a -> side -> end; j after c and side.
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("b", "boom", after=["a"], max_retries=0)
    b.add_step("c", "step", after=["b"])
    b.add_step("side", "step", after=["a"])
    b.add_step("end", "step", after=["side"])
    b.add_step("j", "step", after=["c", "side"])
    return b, {n: arg(n) for n in ("a", "b", "c", "side", "end", "j")}


@on_workflow_stores
def test_on_failure_continue_fails_only_the_failed_branch(store, workers, app):
    q = store.queue()
    b, payloads = continuing()
    plain = submit_workflow(q, "cont", 1, b, payloads, on_failure="continue").run_id
    undone = submit_workflow(q, "cont-saga", 1, b, payloads, on_failure="continue", compensate_on_continue=True,
                             compensate={"a": "undo", "side": "undo"}).run_id
    ok = _orvane.PyWorkflowBuilder()
    ok.add_step("a", "step")
    ok.add_step("d", "step", after=["a"])
    clean = submit_workflow(q, "cont-ok", 1, ok, {"a": arg("a"), "d": arg("d")}, on_failure="continue").run_id
    two_workers(workers)

    wait_ended(q, [plain, undone, clean], workers)

    expected = {"a": "completed", "b": "failed", "c": "skipped", "side": "completed", "end": "completed",
                "j": "skipped"}
    assert (q.get_workflow_run_status(plain).state, statuses(q, plain)) == ("completed_with_failures", expected)
    assert q.get_workflow_run_status(undone).state == "compensated"
    assert statuses(q, undone) == {**expected, "a": "compensated", "side": "compensated"}
    assert q.get_workflow_run_status(clean).state == "completed"
    lines = app()
    assert sorted(line for line in lines if line.startswith("undo:")) == ["undo:a", "undo:side"]
    assert lines.count("end") == 2 and "c" not in lines and "j" not in lines


def gated():
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("g", "step", after=["a"])
    b.add_step("z", "step", after=["g"], args_template='["z"]')
    return b


@on_workflow_stores
def test_a_gate_waits_for_approval_from_another_process(store, workers, app):
    q = store.queue()
    approved = submit_workflow(q, "gate", 1, gated(), {"a": arg("a")}, gates={"g": "ship it"}).run_id
    rejected = submit_workflow(q, "gate-saga", 1, gated(), {"a": arg("a")}, gates={"g": "ship it"},
                               compensate={"a": "undo"}).run_id
    cancelled = submit_workflow(q, "gate", 1, gated(), {"a": arg("a")}, gates={"g": "ship it"}).run_id
    two_workers(workers)
    for run_id in (approved, rejected, cancelled):
        wait_status(q, run_id, "g", "waiting_approval", workers)
        # Nothing after the gate can be claimed, and the gate's task never runs.
        assert nodes_of(q, run_id)["z"].job_id is None

    q.resolve_workflow_gate(approved, "g", True)
    q.resolve_workflow_gate(rejected, "g", False, "not today")
    q.cancel_workflow_run(cancelled)
    with pytest.raises(ValueError, match="is cancelled: no further nodes start"):
        q.resolve_workflow_gate(cancelled, "g", True)
    wait_ended(q, [approved, rejected], workers)

    assert (q.get_workflow_run_status(approved).state, statuses(q, approved)) == (
        "completed", dict.fromkeys("agz", "completed"))
    nodes = nodes_of(q, rejected)
    assert q.get_workflow_run_status(rejected).state == "compensated"
    assert (nodes["g"].status, nodes["g"].error, nodes["z"].status) == ("failed", "not today", "skipped")
    assert q.get_workflow_run_status(cancelled).state == "cancelled"
    assert statuses(q, cancelled)["g"] == "waiting_approval"
    lines = app()
    assert "g" not in lines and lines.count("z") == 1 and lines.count("undo:a") == 1


def cached():
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "value")
    b.add_step("check", "step", after=["a"], condition="big", args_template='["check"]')
    b.add_step("b", "step", after=["a"])
    return b


@on_workflow_stores
def test_a_rerun_is_served_from_the_cache_until_its_key_changes(store, workers, app):
    q = store.queue()
    payloads = {"a": arg("a", 20), "b": arg("b")}
    two_workers(workers)
    first = submit_workflow(q, "cached", 1, cached(), payloads, cache={"a": "k1"}).run_id
    wait_ended(q, [first], workers)
    served = submit_workflow(q, "cached", 1, cached(), payloads, cache={"a": "k1"}, base_run_id=first).run_id
    wait_ended(q, [served], workers)
    # Served from a run that was itself served: the result is still found.
    again = submit_workflow(q, "cached", 1, cached(), payloads, cache={"a": "k1"}, base_run_id=served).run_id
    wait_ended(q, [again], workers)
    changed = submit_workflow(q, "cached", 2, cached(), payloads, cache={"a": "k2"}, base_run_id=served).run_id
    wait_ended(q, [changed], workers)

    for run_id in (first, served, again, changed):
        assert q.get_workflow_run_status(run_id).state == "completed"
    assert [statuses(q, r)["a"] for r in (first, served, again, changed)] == [
        "completed", "cache_hit", "cache_hit", "completed"]
    lines = app()
    assert lines.count("a") == 2 and lines.count("b") == 4
    # The step after the served one was given the earlier result.
    assert lines.count("asked:big:[('a', 20)]") >= 4 and lines.count("check") == 4


def sub_workflow_of(task):
    grand = _orvane.PyWorkflowBuilder()
    grand.add_step("y", task, args_template='["y"]')
    child = _orvane.PyWorkflowBuilder()
    child.add_step("x", "step", args_template='["x"]')
    child.add_step("inner", "step", after=["x"])
    parent = _orvane.PyWorkflowBuilder()
    parent.add_step("a", "step")
    parent.add_step("sub", "step", after=["a"])
    parent.add_step("z", "step", after=["sub"], args_template='["z"]')
    return parent, {"sub": (child, f"child-{task}", 1, {"sub_workflows": {"inner": (grand, f"grand-{task}", 1)}})}


def tree(q, run_id):
    """[(depth, state, parent step)] of a run's descendants, depth first."""
    out = []
    for child in q.get_child_workflow_runs(run_id):
        out.append((1, child.state, child.parent_node_name))
        out += [(d + 1, s, p) for d, s, p in tree(q, child.id)]
    return out


@on_workflow_stores
def test_sub_workflows_two_levels_deep_complete_fail_and_cancel_with_their_parent(store, workers, app, tmp_path):
    q = store.queue()
    runs = {}
    for task in ("step", "boom", "held"):
        parent, subs = sub_workflow_of(task)
        runs[task] = submit_workflow(q, f"parent-{task}", 1, parent, {"a": arg("a")}, sub_workflows=subs).run_id
    two_workers(workers)
    assert wait_for(lambda: "started:y" in app(), bound(30)), workers.stop()
    q.cancel_workflow_run(runs["held"])
    (tmp_path / "release").touch()
    wait_ended(q, list(runs.values()), workers)

    assert q.get_workflow_run_status(runs["step"]).state == "completed"
    assert statuses(q, runs["step"]) == dict.fromkeys(["a", "sub", "z"], "completed")
    assert tree(q, runs["step"]) == [(1, "completed", "sub"), (2, "completed", "inner")]

    failed = nodes_of(q, runs["boom"])
    assert q.get_workflow_run_status(runs["boom"]).state == "failed"
    assert (failed["sub"].status, failed["z"].status) == ("failed", "skipped")
    # The step's error follows the failure down to the grandchild's step.
    (child,) = q.get_child_workflow_runs(runs["boom"])
    (grand,) = q.get_child_workflow_runs(child.id)
    assert failed["sub"].error == (f"sub-workflow run {child.id} ended failed: step 'inner' failed: "
                                   f"sub-workflow run {grand.id} ended failed: step 'y' failed: "
                                   f"{nodes_of(q, grand.id)['y'].error}")
    assert tree(q, runs["boom"]) == [(1, "failed", "sub"), (2, "failed", "inner")]

    assert q.get_workflow_run_status(runs["held"]).state == "cancelled"
    assert [s for _, s, _ in tree(q, runs["held"])] == ["cancelled", "cancelled"]
    lines = app()
    assert lines.count("x") == 3 and lines.count("z") == 1


class _ChildEndsBeforeItsStepReadsRunning:
    """The store, but the child run of step `sub` ends (and its end is handed
    over on another thread, as another worker would) just before the starter
    marks the step running."""

    def __init__(self, q, child_state):
        self._q, self._child_state, self.ender = q, child_state, None

    def __getattr__(self, name):
        return getattr(self._q, name)

    def set_workflow_node_running(self, run_id, node_name):
        if node_name == "sub" and self.ender is None:
            (child,) = self._q.get_child_workflow_runs(run_id)
            if self._child_state == "cancelled":
                self._q.cancel_workflow_run(child.id)
            else:
                self._q.resolve_workflow_gate(child.id, "g", True)
                self._q.finalize_run_if_terminal(child.id)
            (ended,) = self._q.get_child_workflow_runs(run_id)
            self.ender = threading.Thread(target=children.child_ended, args=(Tracker(self._q), ended))
            self.ender.start()
            # Long enough for an end that does not wait for the starter to be
            # written first; one that waits is held until the starter lets go.
            self.ender.join(2)
        return self._q.set_workflow_node_running(run_id, node_name)


@on_workflow_stores
@pytest.mark.parametrize("child_state, step_status, run_state", [
    ("completed", "completed", "completed"),
    ("cancelled", "failed", "failed"),
])
def test_a_child_that_ends_while_its_step_is_being_started_settles_the_step_once(store, child_state, step_status,
                                                                                  run_state):
    # Fault: the starter marked the step running after the child's end had
    # settled it and ended the outer run, so the run was over with its step
    # still running.
    q = store.queue()
    child = _orvane.PyWorkflowBuilder()
    child.add_step("g", "step")
    parent = _orvane.PyWorkflowBuilder()
    parent.add_step("sub", "step")
    starter = _ChildEndsBeforeItsStepReadsRunning(q, child_state)
    run_id = submit_workflow(starter, "parent", 1, parent, {}, sub_workflows={"sub": (child, "child", 1, {"gates": {"g": "ok"}})}).run_id
    starter.ender.join()
    assert [c.state for c in q.get_child_workflow_runs(run_id)] == [child_state]
    assert statuses(q, run_id) == {"sub": step_status}
    assert q.get_workflow_run_status(run_id).state == run_state


@on_workflow_stores
def test_submit_refuses_hints_that_can_never_act_and_stores_nothing(store):
    q = store.queue()
    b = gated()
    bad_child = (b, "child", 1, {"on_failure": "sometimes"})
    for options, text in (
        ({"gates": {"nope": "x"}}, "gates names step 'nope'"),
        ({"sub_workflows": {"nope": (b, "child", 1)}}, "sub_workflows names step 'nope'"),
        ({"cache": {"nope": "k"}}, "cache names step 'nope'"),
        ({"on_failure": "sometimes"}, 'on_failure must be "fail_fast" or "continue"'),
        ({"compensate_on_continue": True}, "compensate_on_continue applies only with"),
        ({"gates": {"g": "x"}, "sub_workflows": {"g": (b, "child", 1)}}, "step 'g' is both gate and sub_workflow"),
        ({"gates": {"g": "x"}, "cache": {"g": "k"}}, "step 'g' is gate and cannot be served from the cache"),
        ({"sub_workflows": {"g": bad_child}}, 'on_failure must be "fail_fast" or "continue"'),
        ({"sub_workflows": {"g": (b, "child")}}, "sub_workflows entry of step 'g' must be"),
    ):
        with pytest.raises(ValueError, match=text):
            submit_workflow(q, "gate", 1, b, {"a": arg("a")}, **options)
    both = conditional()
    with pytest.raises(ValueError, match="step 'big' has both a condition and a gate"):
        submit_workflow(q, "cond", 1, both, {"a": arg("a", 1)}, gates={"big": "x"})
    with pytest.raises(ValueError, match="payloads name steps decided as the run goes .*: after_big, big;"):
        submit_workflow(q, "cond", 1, both, {"a": arg("a", 1), "big": arg(), "after_big": arg()})
    assert q.list_workflow_runs() == []


def killed_shapes():
    """{shape: (builder, payloads, submit options, statuses at the end)}: each
    holds its first step while the worker is killed."""
    cond = _orvane.PyWorkflowBuilder()
    cond.add_step("a", "held")
    cond.add_step("big", "step", after=["a"], condition="refuses", args_template='["big"]')
    cond.add_step("small", "step", after=["a"])
    gate = _orvane.PyWorkflowBuilder()
    gate.add_step("a", "held")
    gate.add_step("g", "step", after=["a"])
    gate.add_step("z", "step", after=["g"], args_template='["z"]')
    sub = _orvane.PyWorkflowBuilder()
    sub.add_step("a", "held")
    sub.add_step("sub", "step", after=["a"])
    child = _orvane.PyWorkflowBuilder()
    child.add_step("x", "step", args_template='["x"]')
    cont_held = _orvane.PyWorkflowBuilder()
    cont_held.add_step("a", "held")
    cont_held.add_step("b", "boom", after=["a"], max_retries=0)
    cont_held.add_step("side", "step", after=["a"])
    return {
        "condition": (cond, {"a": arg("a"), "small": arg("small")}, {"on_failure": "continue"},
                      {"a": "completed", "big": "failed", "small": "completed"}),
        "gate": (gate, {"a": arg("a")}, {"gates": {"g": "go"}}, dict.fromkeys("agz", "completed")),
        "sub_workflow": (sub, {"a": arg("a")}, {"sub_workflows": {"sub": (child, "kchild", 1)}},
                         {"a": "completed", "sub": "completed"}),
        "continue": (cont_held, {n: arg(n) for n in ("a", "b", "side")}, {"on_failure": "continue"},
                     {"a": "completed", "b": "failed", "side": "completed"}),
    }


@on_workflow_stores
def test_every_hint_survives_a_worker_killed_in_the_middle_of_its_run(store, workers, app, tmp_path):
    q = store.queue()
    shapes = killed_shapes()
    runs = {shape: submit_workflow(q, f"killed-{shape}", 1, b, payloads, **opts).run_id
            for shape, (b, payloads, opts, _) in shapes.items()}
    first = workers.start("threads", slots=len(runs))
    try:
        assert wait_for(lambda: app().count("started:a") == len(runs), bound(30))
    finally:
        first.send_signal(signal.SIGKILL)
        first.communicate()
    (tmp_path / "release").touch()
    workers.start("threads")
    workers.start("prefork")
    recovered = recovery_bound() + bound(30)
    assert wait_for(lambda: statuses(q, runs["gate"]).get("g") == "waiting_approval", recovered), workers.stop()
    q.resolve_workflow_gate(runs["gate"], "g", True)
    wait_ended(q, list(runs.values()), workers, recovered)

    for shape, (_, _, _, expected) in shapes.items():
        assert statuses(q, runs[shape]) == expected, shape
    assert q.get_workflow_run_status(runs["condition"]).state == "completed_with_failures"
    assert q.get_workflow_run_status(runs["continue"]).state == "completed_with_failures"
    assert q.get_workflow_run_status(runs["gate"]).state == "completed"
    assert [c.state for c in q.get_child_workflow_runs(runs["sub_workflow"])] == ["completed"]
    lines = app()
    assert lines.count("x") == 1 and lines.count("z") == 1 and lines.count("side") == 1


@on_workflow_stores
def test_the_refusals_the_tracker_branches_on_have_classes_of_their_own(store):
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("split", "step", fan_out="step")
    b.add_step("after", "step", after=["split"])
    run_id = submit_workflow(q, "kinds", 1, b, {"split": arg("split")}).run_id
    expand = lambda: q.expand_fan_out(run_id, "split", ["split[0]"], [arg(0)], "step", "default", 0, 1000, 0)  # noqa: E731
    create = lambda: q.create_deferred_job(run_id, "after", arg(), "step", "default", 0, 1000, 0)  # noqa: E731
    expand()
    create()
    for call, kind, text in ((expand, FanOutAlreadyExpanded, "was already expanded"),
                             (create, WorkflowNodeHasJob, "already has job")):
        with pytest.raises(kind, match=text):
            call()
    q.cancel_workflow_run(run_id)
    with pytest.raises(WorkflowRunClosed, match="is cancelled: no further nodes start"):
        q.create_deferred_job(run_id, "split[0]", arg(), "step", "default", 0, 1000, 0)
    assert issubclass(WorkflowRunClosed, WorkflowRefusal) and issubclass(WorkflowRefusal, ValueError)
