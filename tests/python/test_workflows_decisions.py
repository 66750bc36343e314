"""Decisions the tracker takes outside a job's outcome, under worker
processes on SQLite, PostgreSQL and Redis: a condition's predicate runs off
the worker's result path under its time limit, an approval (a cache hit, a
sub-workflow's end) moves its run on without waiting for the reconcile, and
a job recovered from a killed worker is not run again once its run was
cancelled.

The workers are child processes; the test process submits, approves and
cancels, as a user's application would. Tasks log what they ran, one line
each, to a file (the tracker suite's tasks, test_workflows_tracker.APP).
"""

import signal
import textwrap
import time

import pytest

from orvane import _orvane
from orvane.task_queue import TaskQueue
from orvane.workflows import run_has_ended, submit_workflow
from test_workflows_hints import Workers as HintWorkers
from test_workflows_hints import statuses
from test_workflows_tracker import APP as TRACKER_APP
from test_workflows_tracker import arg, nodes_of
from worker_helpers import bound, child_env, child_program, start_python, wait_for

on_workflow_stores = pytest.mark.parametrize("store", ("sqlite", "postgres", "redis"), indirect=True)

APP = TRACKER_APP + textwrap.dedent(
    """

    def hang(results):
        # Waits (bounded) for the test to let it answer.
        note("asked:hang")
        unhang = LOG.with_name("unhang")
        deadline = time.monotonic() + 300
        while not unhang.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        return True


    def plain(i):
        note(f"plain:{i}")
        return i


    def yes(results):
        return True


    def flaky(name):
        # Fails its first attempt; the worker retries it after 5 s.
        note(f"try:{name}:{time.time()}")
        failed = LOG.with_name(f"failed-{name}")
        if not failed.exists():
            failed.touch()
            raise RuntimeError("first attempt fails")
        return name


    TASKS["plain"] = plain
    TASKS["flaky"] = flaky
    CONDITIONS = {"hang": hang, "yes": yes}
    """
)

# argv: the store's spec, the hang predicate's time limit in seconds, the
# reconcile interval in seconds, the worker id.
WORKER = child_program(
    """
    import json, sys
    from orvane import _orvane
    from orvane.task_queue import TaskQueue
    from orvane.workflows.tracker import Settings, Tracker
    import wf_decisions_app as app

    q = _orvane.PyQueue(**json.loads(sys.argv[1]), workers=4)
    tq = TaskQueue(q).register()
    tq.condition("hang", timeout=float(sys.argv[2]))(app.hang)
    tq.condition("yes")(app.yes)
    configs = [_orvane.PyTaskConfig("flaky", retry_delays=[5.0])]
    with Tracker(q, Settings(reconcile_interval_s=float(sys.argv[3]))).attached():
        q.run_worker(app.TASKS, configs, threads=4, drain_timeout_secs=5, worker_id=sys.argv[4])
    """
)

# Reconcile passes this far apart never run within a case: what moves a run
# on there is the decision itself.
NO_RECONCILE_S = 3600


@pytest.fixture
def app(tmp_path, monkeypatch):
    """The task module for the worker processes; returns a reader of the log."""
    (tmp_path / "wf_decisions_app.py").write_text(APP)
    log = tmp_path / "log"
    log.touch()
    monkeypatch.setenv("WF_TEST_LOG", str(log))
    return lambda: log.read_text().splitlines()


class Workers(HintWorkers):
    """The hint suite's worker processes, running this suite's program: its
    arguments are the hang predicate's time limit, the reconcile interval
    and the worker id."""

    def __init__(self, tmp_path, store):
        super().__init__(tmp_path, store)
        self._script.write_text(WORKER)

    def start(self, limit_s=300, reconcile_s=5, worker_id="wf-decisions"):
        p = start_python([self._script, self._store.spec, limit_s, reconcile_s, worker_id],
                         env=child_env(self._tmp))
        self.procs.append(p)
        return p


@pytest.fixture
def workers(tmp_path, store, app):
    w = Workers(tmp_path, store)
    yield w
    w.stop()


def kill(proc):
    proc.send_signal(signal.SIGKILL)
    proc.communicate()


def hanging_run(q):
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("c", "step", after=["a"], condition="hang", args_template='["c"]')
    return submit_workflow(q, "hang", 1, b, {"a": arg("a")}).run_id


# Regression: a predicate was called on the worker's result path with no
# time limit, so one that hung held every other job's settle behind it (and a
# worker killed meanwhile had those jobs run again).
@on_workflow_stores
def test_a_hanging_predicate_leaves_the_other_jobs_settling_and_a_killed_worker_reruns_none(
        store, workers, app, tmp_path):
    q = store.queue()
    run_id = hanging_run(q)
    first = workers.start()
    assert wait_for(lambda: "asked:hang" in app(), bound(30)), workers.stop()
    ids = [q.enqueue("plain", TaskQueue.serialize_payload((i,))).id for i in range(40)]
    settled = wait_for(lambda: all(q.get_job(i).status == "complete" for i in ids), bound(30))
    assert settled, ([q.get_job(i).status for i in ids], workers.stop())
    # All of them settled while the predicate still hung.
    assert statuses(q, run_id)["c"] == "pending" and not (tmp_path / "unhang").exists()
    kill(first)
    workers.start()  # its recovery of the killed run's claims is immediate: the same worker id
    (tmp_path / "unhang").touch()
    assert wait_for(lambda: run_has_ended(q, run_id), bound(30)), (statuses(q, run_id), workers.stop())
    assert statuses(q, run_id) == {"a": "completed", "c": "completed"}
    lines = app()
    assert sorted(line for line in lines if line.startswith("plain:")) == sorted(f"plain:{i}" for i in range(40))


@on_workflow_stores
def test_a_predicate_past_its_time_limit_fails_its_step_and_the_run_goes_on(store, workers, app):
    q = store.queue()
    run_id = hanging_run(q)
    workers.start(limit_s=1)
    assert wait_for(lambda: run_has_ended(q, run_id), bound(30)), (statuses(q, run_id), workers.stop())
    assert q.get_workflow_run_status(run_id).state == "failed"
    c = nodes_of(q, run_id)["c"]
    assert (c.status, c.error) == ("failed", "condition 'hang' of step 'c' did not answer within its time limit of 1s")


def gated(q, base_run_id=None):
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("g", "step", after=["a"])
    b.add_step("z", "step", after=["g"], args_template='["z"]')
    return submit_workflow(q, "gated", 1, b, {"a": arg("a")}, gates={"g": "go"}, cache={"a": "k"},
                           base_run_id=base_run_id).run_id


# Regression: an approval, a cache hit and a sub-workflow's end waited for
# the tracker's next reconcile (5 s) to start what came after them.
@on_workflow_stores
def test_a_decision_moves_its_run_on_without_the_reconcile(store, workers, app, registered_queue):
    q = store.queue()
    workers.start(reconcile_s=NO_RECONCILE_S)
    # The approval: the step after the gate runs.
    first = gated(q)
    assert wait_for(lambda: statuses(q, first)["g"] == "waiting_approval", bound(30)), workers.stop()
    q.resolve_workflow_gate(first, "g", True)
    assert wait_for(lambda: run_has_ended(q, first), bound(30)), (statuses(q, first), workers.stop())
    assert statuses(q, first) == dict.fromkeys("agz", "completed")
    # A rejection ends the run.
    rejected = gated(q)
    assert wait_for(lambda: statuses(q, rejected)["g"] == "waiting_approval", bound(30)), workers.stop()
    q.resolve_workflow_gate(rejected, "g", False)
    assert wait_for(lambda: run_has_ended(q, rejected), bound(30)), (statuses(q, rejected), workers.stop())
    assert statuses(q, rejected) == {"a": "completed", "g": "failed", "z": "skipped"}

    # A cache hit followed by a condition: the submitter has the predicate,
    # so the run reaches its gate at submission.
    registered_queue(q).condition("yes")(lambda results: True)
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("c", "step", after=["a"], condition="yes", args_template='["c"]')
    b.add_step("g", "step", after=["c"])
    served = submit_workflow(q, "served", 1, b, {"a": arg("a")}, gates={"g": "go"}, cache={"a": "k"}).run_id
    assert wait_for(lambda: statuses(q, served)["g"] == "waiting_approval", bound(30)), workers.stop()
    again = submit_workflow(q, "served", 1, b, {"a": arg("a")}, gates={"g": "go"}, cache={"a": "k"},
                            base_run_id=served).run_id
    assert wait_for(lambda: statuses(q, again).get("g") == "waiting_approval", bound(30)), (
        statuses(q, again), workers.stop())
    assert statuses(q, again)["a"] == "cache_hit"

    # A sub-workflow's end: the step after it runs.
    parent = _orvane.PyWorkflowBuilder()
    parent.add_step("a", "step")
    parent.add_step("sub", "step", after=["a"])
    parent.add_step("z", "step", after=["sub"], args_template='["after-sub"]')
    child = _orvane.PyWorkflowBuilder()
    child.add_step("x", "step", args_template='["x"]')
    nested = submit_workflow(q, "nested", 1, parent, {"a": arg("a")}, sub_workflows={"sub": (child, "kid", 1)}).run_id
    assert wait_for(lambda: run_has_ended(q, nested), bound(30)), (statuses(q, nested), workers.stop())
    assert statuses(q, nested) == {"a": "completed", "sub": "completed", "z": "completed"}


# Regression: a job claimed as its run was cancelled, whose worker was then
# killed, was recovered as a retry and ran again after the cancel.
@on_workflow_stores
def test_a_job_recovered_from_a_killed_worker_after_its_run_was_cancelled_does_not_run_again(
        store, workers, app, tmp_path):
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "held")
    b.add_step("z", "step", after=["a"])
    run_id = submit_workflow(q, "cancelled", 1, b, {"a": arg("a"), "z": arg("z")}).run_id
    first = workers.start()
    assert wait_for(lambda: "started:a" in app(), bound(30)), workers.stop()
    q.cancel_workflow_run(run_id)
    job_id = nodes_of(q, run_id)["a"].job_id
    assert q.get_job(job_id).status == "running"
    kill(first)
    (tmp_path / "release").touch()
    workers.start()  # recovers the killed run's claim at once: the same worker id
    assert wait_for(lambda: q.get_job(job_id).status == "cancelled", bound(30)), (
        q.get_job(job_id).status, workers.stop())
    # The job never started again: the one start is the one before the cancel.
    workers.stop()
    assert app() == ["started:a"]
    assert q.get_workflow_run_status(run_id).state == "cancelled"
    assert statuses(q, run_id)["z"] == "skipped"


# Regression: a running node's job that waited for its retry when its run was
# cancelled ran that retry after the cancel.
@on_workflow_stores
def test_a_retry_due_after_its_run_was_cancelled_does_not_run(store, workers, app):
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "flaky", max_retries=2)
    b.add_step("z", "step", after=["a"])
    run_id = submit_workflow(q, "retried", 1, b, {"a": arg("a"), "z": arg("z")}).run_id
    job_id = nodes_of(q, run_id)["a"].job_id
    workers.start()
    assert wait_for(lambda: q.get_job(job_id).retry_count == 1 and q.get_job(job_id).status == "pending",
                    bound(30)), workers.stop()
    q.cancel_workflow_run(run_id)
    cancelled_at = time.time()
    assert wait_for(lambda: q.get_job(job_id).status == "cancelled", bound(10)), (q.get_job(job_id).status,
                                                                                  workers.stop())
    tries = [float(line.rsplit(":", 1)[1]) for line in app() if line.startswith("try:a:")]
    assert len(tries) == 1 and tries[0] < cancelled_at
    assert statuses(q, run_id) == {"a": "skipped", "z": "skipped"}


@pytest.mark.parametrize("timeout", [0, -1, True, float("nan"), float("inf"), "10"])
def test_a_condition_time_limit_must_be_a_finite_number_of_seconds_above_zero(timeout):
    tq = TaskQueue()
    with pytest.raises(ValueError, match="a condition's timeout must be a finite number of seconds above 0"):
        tq.condition("c", timeout=timeout)
    tq.condition("c", timeout=2)(lambda results: True)
    assert tq.condition_timeout("c") == 2.0
