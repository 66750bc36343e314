"""What moves a run on, and what it shows while it runs: only the run's own
jobs record outcomes, a saga undoes its steps in the order their jobs
completed, a running step reads running, the end of a fan-out is reached from
every point its expander can stop at, and what the tracker cannot go on with
is refused at submission or fails its run once. Every case runs a real worker
on SQLite, PostgreSQL and Redis.
"""

import json
import logging

import pytest

from orvane import _orvane
from orvane.exceptions import StoreUnavailable
from orvane.task_queue import TaskQueue
from orvane.workflows import FINAL_RUN_STATES, outcomes, run_has_ended, submit_workflow
from orvane.workflows.engine import TERMINAL_JOB
from orvane.workflows.tracker import Settings, Tracker
from test_workflows_tracker import (  # noqa: F401  (app and attach are fixtures)
    NEVER,
    SETTLED_RUN,
    SETTLED_SAGA,
    SOON,
    WORKFLOW_BACKENDS,
    LostOutcomes,
    app,
    attach,
    arg,
    failed_uncompensated,
    job_status,
    nodes_of,
    registry,
    run_workflow,
    saga,
)
from worker_helpers import bound, run_until, wait_for

on_workflow_stores = pytest.mark.parametrize("store", WORKFLOW_BACKENDS, indirect=True)


def set_node_fields(store, run_id, node, **fields):
    """Writes a node's stored fields as a worker stopped part way leaves
    them (None removes a field)."""
    store.set_workflow_node(run_id, node, **fields)


def forge(q, run_id, task, payload, **members):
    """A plain job whose metadata names a node of `run_id`."""
    return q.enqueue(task, payload, max_retries=0, metadata=json.dumps({"workflow_run_id": run_id, **members})).id


# ---- Only a run's own jobs record its outcomes --------------------------------


def forged_cases():
    # (steps, the forged job's task, payload and metadata members, what the
    # run's nodes must still read once it has run)
    step = _orvane.PyWorkflowBuilder()
    step.add_step("only", "step", queue="elsewhere")
    fan = _orvane.PyWorkflowBuilder()
    fan.add_step("split", "split", queue="elsewhere", fan_out="child")
    fan.add_step("gather", "gather", after=["split"], fan_in="split")
    return {
        # It completed the run's only step, which never ran: "completed".
        "completes a step": (step, {"only": arg("only")}, ("step", arg("x"), {"workflow_node_name": "only"}),
                             {"only": "pending"}),
        "fails a step": (step, {"only": arg("only")}, ("boom", arg("x"), {"workflow_node_name": "only"}),
                         {"only": "pending"}),
        "names no node of the run": (step, {"only": arg("only")}, ("step", arg("x"), {"workflow_node_name": "ghost"}),
                                     {"only": "pending"}),
        # It expanded the fan-out with its own result as the items.
        "expands a fan-out": (fan, {"split": arg(2)}, ("split", arg(3), {"workflow_node_name": "split"}),
                              {"split": "pending", "gather": "pending"}),
    }


# Regression: the tracker believed the run and node any job's metadata named:
# a plain job completed a step that never ran (the run ended "completed"),
# failed it, or expanded a fan-out with its own items.
@on_workflow_stores
@pytest.mark.parametrize("case", list(forged_cases()))
def test_a_job_whose_metadata_names_another_run_s_node_changes_nothing(store, app, case):
    q = store.queue()
    builder, payloads, (task, payload, members), expected = forged_cases()[case]
    run_id = submit_workflow(q, "forged", 1, builder, payloads).run_id
    forged = forge(q, run_id, task, payload, **members)
    TaskQueue(q).register()

    assert run_until(q, registry(), lambda q: job_status(q, forged) in TERMINAL_JOB, timeout=bound(30))
    # As the worker's own call would, in case the run stopped before it.
    Tracker(q).on_job_outcome(q.get_job(forged), "completed" if task != "boom" else "dead", None)
    Tracker(q).reconcile_run(run_id)

    assert q.get_workflow_run_status(run_id).state == "running"
    assert {name: n.status for name, n in nodes_of(q, run_id).items()} == expected
    if members["workflow_node_name"] in expected:
        assert q.mark_workflow_node_result(forged, True) is None


# Regression: a plain job naming a node in `workflow_compensates` marked it
# compensated (and could close the run) while its compensation never ran.
@on_workflow_stores
def test_a_job_that_claims_a_compensation_that_is_not_its_own_changes_nothing(store, app, attach):
    q = store.queue()
    run_id = failed_uncompensated(q, attach, *saga(("reserve", "ship")))
    # The run's compensation, waiting where no worker takes it.
    own = q.enqueue("undo", arg("reserve"), queue="elsewhere").id
    assert q.set_workflow_run_compensating(run_id)
    q.set_workflow_node_compensation_job(run_id, "reserve", own, 1)
    forged = forge(q, run_id, "step", arg("x"), workflow_compensates="reserve")

    assert run_until(q, registry(), lambda q: job_status(q, forged) == "complete", timeout=bound(30))
    Tracker(q).on_job_outcome(q.get_job(forged), "completed", None)

    assert q.get_workflow_run_status(run_id).state == "compensating"
    assert nodes_of(q, run_id)["reserve"].status == "compensating"


# ---- Compensation order ---------------------------------------------------------


# Regression: the chain was ordered by the nodes' completed_at, which is when a
# tracker recorded the outcome (late, through the reconcile after a kill, or
# by a slower worker process), so a step was undone before a step that
# completed after it.
@on_workflow_stores
def test_compensations_run_in_the_order_the_steps_jobs_completed_not_the_order_they_were_recorded(
        store, app, attach):
    q = store.queue()
    run_id = failed_uncompensated(q, attach, *saga())
    nodes = nodes_of(q, run_id)
    # reserve's outcome was recorded last, well after charge's.
    assert q.get_job(nodes["reserve"].job_id).completed_at < q.get_job(nodes["charge"].job_id).completed_at
    set_node_fields(store, run_id, "reserve", completed_at=nodes["charge"].completed_at + 60_000)

    attach(Tracker(q, SOON))
    status = run_workflow(q, run_id, "threads", until=SETTLED_SAGA)

    assert status.state == "compensated"
    assert app()[3:] == ["undo:charge", "undo:reserve"]


# ---- Steps a failure took out are skipped ----------------------------------------


def deliver_in(order):
    def deliver(t, run_id, jobs):
        for name in order:
            job = t.q.get_job(jobs[name])
            assert name == "a" or job.error.startswith(("dependency failed", "dependency cancelled"))
            t.on_job_outcome(job, "cancelled" if job.status == "cancelled" else "dead", job.error)

    return deliver


def deliver_by_the_reconcile(t, run_id, jobs):
    t.reconcile_run(run_id)


# Regression: when a step failed for good, the store took out the jobs of
# every step after it at once, and the outcomes of those jobs reach the
# tracker in any order (a worker killed part way leaves the rest to the
# reconcile). A step whose outcome came before its predecessor's skip was
# recorded "failed" for its dependency's failure, though the steps before it
# read skipped.
@on_workflow_stores
@pytest.mark.parametrize("policy", ["fail_fast", "continue"])
@pytest.mark.parametrize("deliver", [deliver_in("dcba"), deliver_in("abcd"), deliver_in("cadb"), deliver_by_the_reconcile],
                         ids=["last-first", "first-first", "mixed", "reconcile"])
def test_the_steps_a_failed_step_took_out_are_skipped_whatever_order_their_outcomes_come_in(
        store, app, attach, policy, deliver):
    q = store.queue()
    b, payloads, _ = saga(steps=("a", "b", "c", "d"), failing="a")
    run_id = submit_workflow(q, "chain", 1, b, payloads, on_failure=policy).run_id
    jobs = {name: n.job_id for name, n in nodes_of(q, run_id).items() if n.job_id}
    attach(LostOutcomes(q, Settings(reconcile_grace_ms=0)))
    TaskQueue(q).register()
    ended = lambda q: all(job_status(q, j) in ("dead", "cancelled") for j in jobs.values())  # noqa: E731
    assert run_until(q, registry(), ended, timeout=bound(30))

    deliver(Tracker(q, Settings(reconcile_grace_ms=0)), run_id, jobs)

    nodes = nodes_of(q, run_id)
    assert {n: nodes[n].status for n in "abcd"} == {"a": "failed", "b": "skipped", "c": "skipped", "d": "skipped"}
    assert q.get_workflow_run_status(run_id).state in FINAL_RUN_STATES | {"failed", "completed_with_failures"}


# ---- A running step reads running -----------------------------------------------


# Regression: a step read pending (no started_at) while its job ran, and a
# cancel then marked it skipped while the job ran on.
@on_workflow_stores
def test_a_step_reads_running_while_its_job_runs_and_a_cancel_leaves_it_so(store, app, tmp_path):
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "held")
    b.add_step("b", "step", after=["a"])
    run_id = submit_workflow(q, "seen", 1, b, {"a": arg("a"), "b": arg("b")}).run_id
    TaskQueue(q).register()
    seen = {}

    def during(q):
        assert wait_for(lambda: "started:a" in app(), bound(10))
        seen["running"] = nodes_of(q, run_id)["a"]
        q.cancel_workflow_run(run_id)
        seen["cancelled"] = nodes_of(q, run_id)["a"]
        (tmp_path / "release").touch()

    assert run_until(q, registry(), lambda q: nodes_of(q, run_id)["a"].status == "completed", during=during,
                     timeout=bound(30), threads=2)

    assert seen["running"].status == "running" and seen["running"].started_at is not None
    assert seen["cancelled"].status == "running"
    nodes = nodes_of(q, run_id)
    assert q.get_workflow_run_status(run_id).state == "cancelled"
    assert nodes["b"].status == "skipped" and "b" not in app()


# ---- The end of a fan-out from every cut --------------------------------------------


def fan_out_cut(store, q, run_id, ids, cut):
    """Leaves the expansion as an expander killed at `cut` leaves it. Its
    writes: the children's rows, their jobs, the rows' job ids, the parent's
    count (an empty fan-out: the count, then the parent's completion)."""
    if cut == "before the parent's completion":
        set_node_fields(store, run_id, "split", status="running", completed_at=None)
        return
    set_node_fields(store, run_id, "split", fan_out_count=None)
    if cut in ("before the jobs", "before the job ids"):
        for i in range(len(ids)):
            set_node_fields(store, run_id, f"split[{i}]", job_id=None)
    if cut == "before the jobs":
        for job_id in ids:
            assert q.cancel_job(job_id)


def fan_out_whose_split_ran(store, attach, name, items):
    """A run of a fan-out and its fan-in whose fan-out step's job has
    completed with no tracker to hear of it (outcomes unheard, the reconcile
    asleep, until a tracker attached later takes over): the expansion is the
    test's to make. The queue, the run and the step's job."""
    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("split", "split", fan_out="child")
    b.add_step("gather", "gather", after=["split"], fan_in="split")
    run_id = submit_workflow(q, name, 1, b, {"split": arg(items)}).run_id
    TaskQueue(q).register()
    attach(LostOutcomes(q, NEVER))
    split_job = nodes_of(q, run_id)["split"].job_id
    assert run_until(q, registry(), lambda q: job_status(q, split_job) == "complete")
    return q, run_id, q.get_job(split_job)


# Regression: an expander killed before its last write (the count) left its
# run running for good, every child complete and no fan-in job; cut earlier,
# the children were waited for though no outcome of theirs could count, and
# then the fan-out failed though none of its children had.
@on_workflow_stores
@pytest.mark.parametrize(
    "cut, items",
    [("before the count", 3), ("before the job ids", 3), ("before the jobs", 3), ("before the parent's completion", 0)],
)
def test_a_fan_out_whose_expander_stopped_part_way_still_completes_its_run(store, app, attach, cut, items):
    q, run_id, job = fan_out_whose_split_ran(store, attach, "cut", items)
    # The expansion the tracker makes, then the cut.
    names = [f"split[{i}]" for i in range(items)]
    ids = q.expand_fan_out(run_id, "split", names, [arg(i) for i in range(items)], "child", job.queue,
                           job.max_retries, job.timeout_ms, job.priority)
    fan_out_cut(store, q, run_id, ids, cut)

    attach(Tracker(q, NEVER))
    if cut == "before the job ids":
        # The children's jobs carry their nodes' unique keys: their outcomes
        # link the nodes, and the reconcile then finds an expansion it can end.
        assert run_until(q, registry(), lambda q: all(job_status(q, i) == "complete" for i in ids))
        kids = [nodes_of(q, run_id)[f"split[{i}]"] for i in range(items)]
        assert [n.job_id for n in kids] == ids
        assert all(n.started_at is not None for n in kids)  # each read running while its job ran
    attach(Tracker(q, SOON))
    assert run_until(q, registry(), lambda q: q.get_workflow_run_status(run_id).state in SETTLED_RUN,
                     timeout=bound(30))

    status = q.get_workflow_run_status(run_id)
    nodes = nodes_of(q, run_id)
    assert status.state == "completed"
    gathered = [line for line in app() if line.startswith("gather:")]
    kids = [nodes[f"split[{i}]"].job_id for i in range(items)]
    assert gathered == ["gather:" + ",".join(kids)]
    assert nodes["split"].fan_out_count == items
    # Each child ran once, under the job its node holds: in place of jobs never
    # stored, the reconcile made new ones.
    assert sorted(line.split(":")[2] for line in app() if line.startswith("child:")) == sorted(kids)
    if cut == "before the jobs":
        assert not set(kids) & set(ids)
    else:
        assert kids == ids


# Regression: a worker killed while its expansion wrote the children's job
# ids, with children already run and their outcomes lost with it, left those
# children running with no job id for good: the reconcile reads only nodes
# that name a job, the take-up of the expansion passed over every child not
# pending, and the fan-in never came though every child's job had completed.
# A child's dispatch now ties the node to its job; a child left untied (by a
# build without the tie, or a store that failed that write) is tied by the
# take-up to the job made under its node's unique key, and never given a
# second one.
@on_workflow_stores
@pytest.mark.parametrize(
    "left, status, jobs_ran",
    [
        ("as the dispatch left them", "running", True),
        ("untied", "running", True),
        ("untied", "pending", True),
        ("untied", "running", False),
    ],
)
def test_children_that_ran_before_their_job_ids_were_written_finish_the_fan_out(store, app, attach, left, status,
                                                                               jobs_ran):
    q, run_id, job = fan_out_whose_split_ran(store, attach, "ran-unlinked", 3)
    names = [f"split[{i}]" for i in range(3)]
    ids = q.expand_fan_out(run_id, "split", names, [arg(i) for i in range(3)], "child", job.queue, job.max_retries,
                           job.timeout_ms, job.priority)
    fan_out_cut(store, q, run_id, ids, "before the job ids")
    if jobs_ran:
        # The children run while the expander is cut off; their outcomes
        # are lost with it (the tracker hears none).
        assert run_until(q, registry(), lambda q: all(job_status(q, i) == "complete" for i in ids))
        kids = [nodes_of(q, run_id)[n] for n in names]
        assert all(n.status == "running" for n in kids)
        assert [n.job_id for n in kids] == ids  # each dispatch tied its node
    for n in names:
        if left == "untied":
            set_node_fields(store, run_id, n, job_id=None, status=status)

    attach(Tracker(q, SOON))
    assert run_until(q, registry(), lambda q: q.get_workflow_run_status(run_id).state in SETTLED_RUN,
                     timeout=bound(30))

    assert q.get_workflow_run_status(run_id).state == "completed"
    nodes = nodes_of(q, run_id)
    assert [nodes[n].job_id for n in names] == ids
    assert all(nodes[n].status == "completed" for n in names)
    assert nodes["split"].fan_out_count == 3
    # Each child ran once, under the job first made for it.
    assert sorted(line.split(":")[2] for line in app() if line.startswith("child:")) == sorted(ids)
    assert [line for line in app() if line.startswith("gather:")] == ["gather:" + ",".join(ids)]


class LostReply:
    """The queue, but its fan-out expansion's reply never comes back: the
    store did all of it, the caller is told the store stopped answering."""

    def __init__(self, q):
        self._q = q

    def __getattr__(self, name):
        return getattr(self._q, name)

    def expand_fan_out(self, *args):
        self._q.expand_fan_out(*args)
        raise StoreUnavailable("Redis connection error: 127.0.0.1:6379: Server closed the connection")


# Regression: an expansion whose store stopped answering part way (a cut
# connection, a server restart) failed the fan-out, though its children were
# stored and went on to run.
@on_workflow_stores
def test_a_fan_out_whose_store_stopped_answering_part_way_completes_its_run(store, app, attach):
    q, run_id, job = fan_out_whose_split_ran(store, attach, "cut-off", 3)

    cut_off = Tracker(LostReply(q))
    outcomes.expand(cut_off, run_id, cut_off.definition(run_id), "split", job)
    assert nodes_of(q, run_id)["split"].status != "failed"

    attach(Tracker(q, SOON))
    assert run_until(q, registry(), lambda q: q.get_workflow_run_status(run_id).state in SETTLED_RUN,
                     timeout=bound(30))
    assert q.get_workflow_run_status(run_id).state == "completed"
    nodes = nodes_of(q, run_id)
    kids = [nodes[f"split[{i}]"].job_id for i in range(3)]
    assert sorted(line.split(":")[2] for line in app() if line.startswith("child:")) == sorted(kids)
    assert [line for line in app() if line.startswith("gather:")] == ["gather:" + ",".join(kids)]


# ---- What the tracker cannot go on with ---------------------------------------------


def refused_steps():
    def steps(**late):
        b = _orvane.PyWorkflowBuilder()
        b.add_step("a", "step")
        b.add_step("split", "split", after=["a"], fan_out="child")
        b.add_step("late", "step", after=["split"], **late)
        return b

    def fan_in_before():
        b = _orvane.PyWorkflowBuilder()
        b.add_step("gather", "gather", fan_in="split")
        b.add_step("split", "split", fan_out="child")
        return b

    return {
        "args not json": (steps(args_template="not json"), "step 'late': args_template is not a JSON list: "),
        "args an object": (steps(args_template='{"x": 1}'),
                           "step 'late': args_template is not a JSON list: it reads as a dict"),
        "kwargs a list": (steps(kwargs_template="[1]"),
                          "step 'late': kwargs_template is not a JSON object: it reads as a list"),
        "fan_in unknown": (steps(fan_in="ghost"),
                           "step 'late': fan_in names step 'ghost', which the workflow does not have"),
        "fan_in not a fan-out": (steps(fan_in="a"), "step 'late': fan_in names step 'a', which is not a fan-out step"),
        "fan_in before its fan-out": (fan_in_before(),
                                      "step 'gather': fan_in names step 'split', which it does not come after"),
    }


# Regression: these were accepted, and the run stayed running for good once it
# reached the step (a template that does not read raised on every reconcile
# pass; a fan-in of no fan-out gathered nothing).
@on_workflow_stores
@pytest.mark.parametrize("case", list(refused_steps()))
def test_submit_refuses_templates_and_fan_ins_the_tracker_cannot_use(store, case):
    q = store.queue()
    builder, text = refused_steps()[case]
    with pytest.raises(ValueError, match="^" + text.replace("(", r"\(").replace(")", r"\)")):
        submit_workflow(q, "refused", 1, builder, {"a": arg("a"), "split": arg(1)})
    assert q.list_workflow_runs() == []


# Regression: a template that does not read, stored by a caller that went
# around the submission's check, left the run running and logged the same
# error on every reconcile pass.
@on_workflow_stores
@pytest.mark.parametrize("found_by", ["its worker", "the reconcile"])
def test_a_step_whose_template_does_not_read_fails_its_run_once_naming_the_step(
        store, app, attach, caplog, found_by):
    class Unchecked(Tracker):
        def check_steps(self, steps, preds):
            pass

    q = store.queue()
    b = _orvane.PyWorkflowBuilder()
    b.add_step("split", "split", fan_out="child")
    b.add_step("late", "step", after=["split"], args_template="not json")
    run_id = Unchecked(q).submit("unreadable", 1, b, {"split": arg(2)}).run_id
    # One of the two moves the run on, so that the text is said once.
    if found_by == "its worker":
        attach(Tracker(q, NEVER))
    else:
        attach(LostOutcomes(q, SOON))

    with caplog.at_level(logging.WARNING, logger="orvane.workflows"):
        status = run_workflow(q, run_id, "threads")
        # More reconcile passes over the ended run: nothing more is said.
        attach(Tracker(q, SOON))
        assert run_until(q, registry(), lambda q: False, timeout=1.5) is False

    nodes = nodes_of(q, run_id)
    assert status.state == "failed" and status.error.startswith("step 'late': args_template is not a JSON list")
    assert (nodes["late"].status, nodes["late"].error) == ("failed", status.error)
    said = [r.getMessage() for r in caplog.records if r.name == "orvane.workflows" and r.levelno >= logging.WARNING]
    assert len(said) == 1 and "node 'late'" in said[0], said


# ---- When a run has ended -------------------------------------------------------------


# Regression: the README's wait loop waited for completed, failed or
# compensated: a saga whose compensation failed never ended it, and "failed"
# stopped it before a saga's compensation had run.
@on_workflow_stores
@pytest.mark.parametrize(
    "failing, compensate, state",
    [
        ("reserve", {"reserve": "undo"}, "failed"),  # nothing completed to undo
        ("ship", {"reserve": "boom"}, "compensation_failed"),
        ("ship", {"reserve": "undo"}, "compensated"),
    ],
)
def test_a_run_has_ended_in_every_final_state_and_not_before_its_compensation(
        store, app, attach, failing, compensate, state):
    q = store.queue()
    builder, payloads, _ = saga(("reserve", "ship"), failing)
    run_id = failed_uncompensated(q, attach, builder, payloads, compensate)
    assert run_has_ended(q, run_id) == (state == "failed")

    attach(Tracker(q, SOON))
    TaskQueue(q).register()
    assert run_until(q, registry(), lambda q: run_has_ended(q, run_id), timeout=bound(30))
    assert q.get_workflow_run_status(run_id).state == state
    assert (state in FINAL_RUN_STATES) == (state != "failed")
