"""Workflow node results (the fail-fast cascade and the run's finish), fan-out
and its completion, deferred jobs, and the single-node state writes, on both
SQL backends. Runs and nodes are written as rows; every job is made by the
methods under test, so each carries the node metadata that leads back to its
node."""

import json
import logging
import threading
import uuid

import pytest

from orvane import _orvane
from orvane.exceptions import (
    FanOutAlreadyExpanded,
    GateAlreadyDecided,
    GateNotWaiting,
    NotAGate,
    WorkflowNodeHasJob,
    WorkflowNodeNotFound,
    WorkflowRefusal,
    WorkflowRunClosed,
)
from test_workflows_tracker import diamond

RUN = "01900000-0000-7000-8000-0000000000aa"
JOB = ("task", "default", 0, 0, 0)  # task_name, queue, max_retries, timeout_ms, priority
NODE_FIELDS = ("status", "job_id", "error", "fan_out_count", "started_at", "completed_at", "result_hash")


@pytest.fixture
def q(store):
    queue = store.queue()
    queue.migrate()
    return queue


def add_run(store, run_id=RUN, state="running"):
    store.add_workflow_row("run", id=run_id, definition_id="def", state=state, created_at=1)


def add_gate_definition(store, *gates):
    """The run's definition "def", whose steps `gates` are gates."""
    steps = ",".join(f'"{g}":{{"task_name":"t","gate":"go"}}' for g in gates)
    store.add_workflow_row("definition", id="def", name="gated", version=1, dag_data=b"{}",
                           step_metadata="{" + steps + "}", created_at=1)


def add_node(store, name, status="pending", run_id=RUN, **fields):
    store.add_workflow_row("node", id=str(uuid.uuid4()), run_id=run_id, node_name=name, status=status, **fields)


def node(store, name, run_id=RUN):
    rows = store.workflow_rows("node", run_id=run_id, node_name=name)
    if not rows:
        return None
    return {f: rows[0].get(f) for f in NODE_FIELDS}


def run_row(store, run_id=RUN):
    [run] = store.workflow_rows("run", id=run_id)
    return tuple(run.get(f) for f in ("state", "error", "completed_at"))


def node_count(store, run_id=RUN):
    return len(store.workflow_rows("node", run_id=run_id))


def job_count(store):
    return sum(store.reader().stats().values())


def with_job(q, store, name, status="pending"):
    """A node with a job made the way the tracker makes one."""
    add_node(store, name, status)
    return q.create_deferred_job(RUN, name, b"p", *JOB)


def not_found(name, run_id=RUN):
    return f"node '{name}' not found in workflow run {run_id}"


# ---- Node results and the fail-fast cascade ---------------------------------------


def test_a_failure_skips_the_pending_nodes_cancels_their_jobs_and_waits_for_running_ones(q, store):
    add_run(store)
    add_gate_definition(store, "e")
    failing = with_job(q, store, "a")
    pending_job = with_job(q, store, "b")
    add_node(store, "c")  # deferred: no job
    running_job = with_job(q, store, "d", status="running")
    add_node(store, "e", status="waiting_approval")

    assert q.mark_workflow_node_result(failing, False, "boom") == (RUN, "a", None)

    assert node(store, "a")["status"] == "failed" and node(store, "a")["error"] == "boom"
    assert node(store, "b")["status"] == "skipped"
    assert q.get_job(pending_job).status == "cancelled"
    assert node(store, "c")["status"] == "skipped"
    assert node(store, "d")["status"] == "running" and q.get_job(running_job).status == "pending"
    assert node(store, "e")["status"] == "waiting_approval"
    assert run_row(store)[0] == "running"

    # The last unfinished nodes succeed: the run fails, with the error that
    # call passed (the first failure's text stays on its node).
    q.resolve_workflow_gate(RUN, "e", True)
    assert q.mark_workflow_node_result(running_job, True, "late") == (RUN, "d", "failed")
    state, error, completed_at = run_row(store)
    assert (state, error) == ("failed", "late") and completed_at == node(store, "d")["completed_at"]


def test_the_cascade_records_a_pending_node_whose_job_already_ended_instead_of_skipping_it(q, store):
    # The outcomes of these jobs were lost (their worker killed, or the store
    # cut off, before the tracker recorded them): the steps ran, and a saga
    # compensates a completed step only when its node says so. Seen in the
    # fault harness on Redis as a completed step left uncompensated.
    add_run(store)
    completed = with_job(q, store, "done")
    died = with_job(q, store, "died")
    waiting = with_job(q, store, "waiting")
    store.set_job(completed, status=2, completed_at=123)
    store.set_job(died, status=4, completed_at=124, error="it broke")
    failing = with_job(q, store, "failing")

    assert q.mark_workflow_node_result(failing, False, "boom") == (RUN, "failing", "failed")

    assert (node(store, "done")["status"], node(store, "done")["completed_at"]) == ("completed", 123)
    assert (node(store, "died")["status"], node(store, "died")["error"]) == ("failed", "it broke")
    assert node(store, "waiting")["status"] == "skipped" and q.get_job(waiting).status == "cancelled"
    assert [q.get_job(j).status for j in (completed, died)] == ["complete", "dead"]


@pytest.mark.parametrize(
    "succeeded, error, skip_cascade, node_status, node_error, final, run_error",
    [
        (True, None, False, "completed", None, "completed", None),
        # An error passed with a success is not written to the node.
        (True, "ignored", False, "completed", None, "completed", None),
        # The node's default text does not become the run's error.
        (False, None, False, "failed", "failed", "failed", None),
        (False, "", False, "failed", "", "failed", ""),
        (False, "boom", True, "failed", "boom", "failed", "boom"),
    ],
)
def test_the_last_node_s_result_finishes_the_run(
    q, store, succeeded, error, skip_cascade, node_status, node_error, final, run_error
):
    add_run(store)
    add_node(store, "done", "completed")
    add_node(store, "hit", "cache_hit")
    job = with_job(q, store, "last", status="running")
    assert q.mark_workflow_node_result(job, succeeded, error, skip_cascade, "h1") == (RUN, "last", final)
    n = node(store, "last")
    assert (n["status"], n["error"]) == (node_status, node_error)
    assert n["result_hash"] == ("h1" if succeeded else None)
    assert run_row(store)[:2] == (final, run_error)


def test_skip_cascade_leaves_the_pending_nodes_and_the_run_alone(q, store):
    add_run(store)
    job = with_job(q, store, "a", status="running")
    other = with_job(q, store, "b")
    assert q.mark_workflow_node_result(job, False, skip_cascade=True) == (RUN, "a", None)
    assert node(store, "b")["status"] == "pending" and q.get_job(other).status == "pending"
    assert run_row(store)[0] == "running"


def test_a_success_after_an_earlier_failure_finishes_the_run_failed(q, store):
    add_run(store)
    add_node(store, "a", "failed")
    job = with_job(q, store, "b", status="running")
    assert q.mark_workflow_node_result(job, True) == (RUN, "b", "failed")
    assert run_row(store)[:2] == ("failed", None)


@pytest.mark.parametrize(
    "results, final, run_error",
    [
        ([("a", True, None), ("b", True, None)], "completed", None),
        # The run's error is the last result's, as if it had been recorded last.
        ([("a", False, "first"), ("b", False, "second")], "failed", "second"),
        ([("a", False, "first"), ("b", True, None)], "failed", None),
        ([("a", False, None), ("b", True, None)], "failed", None),
    ],
)
def test_several_results_of_one_run_are_recorded_as_one_after_the_other(q, store, results, final, run_error):
    add_run(store)
    add_node(store, "done", "completed")
    for name, _, _ in results:
        with_job(q, store, name, status="running")
    assert q.mark_workflow_node_results(RUN, results) == final
    for name, succeeded, error in results:
        n = node(store, name)
        assert (n["status"], n["error"]) == (("completed", None) if succeeded else ("failed", error or "failed"))
    state, stored_error, completed_at = run_row(store)
    assert (state, stored_error) == (final, run_error) and completed_at is not None


def test_several_results_cascade_once_and_leave_an_unfinished_run_open(q, store):
    add_run(store)
    with_job(q, store, "a", status="running")
    with_job(q, store, "b", status="running")
    waiting = with_job(q, store, "waiting")
    add_node(store, "still", status="running")
    assert q.mark_workflow_node_results(RUN, [("a", True, None), ("b", False, "boom")]) is None
    assert node(store, "waiting")["status"] == "skipped" and q.get_job(waiting).status == "cancelled"
    assert node(store, "still")["status"] == "running" and run_row(store)[0] == "running"
    assert q.mark_workflow_node_results(RUN, []) is None
    # skip_cascade leaves the pending nodes alone.
    add_node(store, "later")
    assert q.mark_workflow_node_results(RUN, [("still", False, "x")], skip_cascade=True) is None
    assert node(store, "later")["status"] == "pending"


def test_several_results_in_a_run_that_ended_are_recorded_and_the_run_keeps_its_state(q, store):
    add_run(store)
    with_job(q, store, "a", status="running")
    store.set_workflow_run(RUN, state="cancelled", completed_at=5)
    assert q.mark_workflow_node_results(RUN, [("a", True, None)]) == "cancelled"
    assert node(store, "a")["status"] == "completed" and run_row(store) == ("cancelled", None, 5)


@pytest.mark.parametrize(
    "results, error, text",
    [
        ([("a", True)], ValueError, r"^results must hold \(node_name, succeeded, error\) triples$"),
        ("abc", TypeError, "results"),
        ([(1, True, None)], TypeError, "results"),
        ([("a", True, 5)], TypeError, "results"),
    ],
)
def test_several_results_refuse_what_is_no_list_of_triples(q, store, results, error, text):
    add_run(store)
    add_node(store, "a")
    with pytest.raises(error, match=text):
        q.mark_workflow_node_results(RUN, results)
    assert node(store, "a")["status"] == "pending"


def test_several_results_stop_at_a_missing_node_with_the_earlier_ones_recorded(q, store):
    add_run(store)
    with_job(q, store, "a", status="running")
    with pytest.raises(RuntimeError, match=f"^{not_found('ghost')}$"):
        q.mark_workflow_node_results(RUN, [("a", True, None), ("ghost", True, None)])
    assert node(store, "a")["status"] == "completed" and run_row(store)[0] == "running"


ENDED = ["completed", "completed_with_failures", "failed", "cancelled", "compensated", "compensation_failed"]
NOT_OPEN = ENDED + ["compensating"]


# Regression: a run cancelled while a node's job ran was moved to completed
# (or failed) when that job's result came in after the cancel.
@pytest.mark.parametrize("state", NOT_OPEN)
@pytest.mark.parametrize("succeeded", [True, False])
def test_a_late_result_is_recorded_on_its_node_and_leaves_a_run_that_is_not_open_as_it_was(
    q, store, state, succeeded
):
    add_run(store)
    add_node(store, "done", "completed")
    job = with_job(q, store, "late", status="running")
    store.set_workflow_run(RUN, state=state, error="kept", completed_at=5)
    assert q.mark_workflow_node_result(job, succeeded, "late failure") == (RUN, "late", state)
    assert node(store, "late")["status"] == ("completed" if succeeded else "failed")
    assert run_row(store) == (state, "kept", 5)


@pytest.mark.parametrize(
    "metadata",
    [None, "not json", "[1]", '{"workflow_run_id": "r"}', '{"workflow_run_id": "r", "workflow_node_name": 3}'],
)
def test_a_job_that_is_not_a_node_job_gives_none_and_writes_nothing(q, store, metadata):
    add_run(store)
    add_node(store, "a")
    job = q.enqueue("t", b"", metadata=metadata)
    assert q.mark_workflow_node_result(job.id, False) is None
    assert node(store, "a")["status"] == "pending"


def test_an_unknown_job_is_refused(q):
    missing = "00000000-0000-7000-8000-000000000000"
    with pytest.raises(ValueError, match=f"^job '{missing}' not found$"):
        q.mark_workflow_node_result(missing, True)


def test_a_node_job_whose_node_is_gone_raises_the_node_not_found_text(q, store):
    add_run(store)
    job = with_job(q, store, "a")
    store.delete_workflow_nodes(RUN)
    with pytest.raises(RuntimeError, match=f"^{not_found('a')}$"):
        q.mark_workflow_node_result(job, True)


def test_a_missing_node_is_refused_as_workflow_node_not_found_whose_text_stays_the_store_s(q, store):
    add_run(store)
    job = with_job(q, store, "a")
    store.delete_workflow_nodes(RUN)
    with pytest.raises(WorkflowNodeNotFound, match=f"^{not_found('a')}$"):
        q.mark_workflow_node_result(job, True, job=q.get_job(job), run_id=RUN, node_name="a")


def test_a_held_job_is_recorded_as_given_and_must_be_the_job_named(q, store):
    add_run(store)
    a, b = with_job(q, store, "a"), with_job(q, store, "b")
    with pytest.raises(ValueError, match=f"^job is job '{b}', not job '{a}'$"):
        q.mark_workflow_node_result(a, True, job=q.get_job(b))
    with pytest.raises(TypeError, match="^job must be a PyJob or None$"):
        q.mark_workflow_node_result(a, True, job=a)
    assert q.mark_workflow_node_result(a, True, job=q.get_job(a), run_id=RUN, node_name="a") == (RUN, "a", None)
    assert q.mark_workflow_node_result(b, True, job=q.get_job(b)) == (RUN, "b", "completed")
    assert (node(store, "a")["status"], node(store, "b")["status"]) == ("completed", "completed")


TOGETHER = "run_id and node_name name the node together: give both or neither"

# What a call for job a (the node a's own job; b holds another) marks, by
# the node names it passes: (marked node or None, or the refusal and text).
NAMED_NODES = {
    "no names: the metadata's node": ({}, "a"),
    "the job's own node": ({"run_id": RUN, "node_name": "a"}, "a"),
    "a node the run lacks": ({"run_id": RUN, "node_name": "ghost"}, (WorkflowNodeNotFound, not_found("ghost"))),
    "a run that does not exist": ({"run_id": RUN[:-2] + "bb", "node_name": "a"},
                                  (WorkflowNodeNotFound, not_found("a", RUN[:-2] + "bb"))),
    "another job's node": ({"run_id": RUN, "node_name": "b"}, None),
    "run_id alone": ({"run_id": RUN}, (ValueError, TOGETHER)),
    "node_name alone": ({"node_name": "a"}, (ValueError, TOGETHER)),
}


# Regression: without job=, run_id and node_name were ignored: a call naming
# a node the run lacks (or another job's node) raised nothing and marked the
# job's own node; one name alone fell back on the metadata with job= too.
@pytest.mark.parametrize("held", [False, True], ids=["read", "held"])
@pytest.mark.parametrize("case", NAMED_NODES)
def test_the_named_node_is_the_one_marked_with_or_without_the_held_job(q, store, case, held):
    names, expected = NAMED_NODES[case]
    add_run(store)
    a, b = with_job(q, store, "a"), with_job(q, store, "b")
    call = lambda: q.mark_workflow_node_result(a, True, job=q.get_job(a) if held else None, **names)  # noqa: E731
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as info:
            call()
        assert str(info.value) == expected[1]
    else:
        assert call() == (None if expected is None else (RUN, expected, None))
    marked = {n for n in ("a", "b") if node(store, n)["status"] == "completed"}
    assert marked == ({expected} if isinstance(expected, str) else set())
    assert (q.get_job(a).status, q.get_job(b).status) == ("pending", "pending")


def test_a_job_s_node_is_given_only_for_the_node_s_own_job(q, store):
    add_run(store)
    a = with_job(q, store, "a")
    add_node(store, "b")
    forged = q.enqueue("t", b"", metadata=json.dumps({"workflow_run_id": RUN, "workflow_node_name": "b"}))
    assert q.workflow_node_of_job(q.get_job(a), RUN, "a").job_id == a
    # b holds no job, and neither job was made under b's unique key.
    assert q.workflow_node_of_job(q.get_job(a), RUN, "b") is None
    assert q.workflow_node_of_job(forged, RUN, "b") is None
    assert q.workflow_node_of_job(q.get_job(a), RUN, "ghost") is None


@pytest.mark.parametrize("metadata, tie", [
    ('{"workflow_node_name":"a","workflow_run_id":"r"}', ("r", "a", None)),
    ('{"workflow_run_id":"r","workflow_compensates":"a","traceparent":"x"}', ("r", None, "a")),
    ('{"workflow_run_id":"r","workflow_node_name":1}', ("r", None, None)),
    ('{"workflow_run_id":7,"workflow_node_name":"a"}', None),
    ("not json, though it says workflow_run_id", None),
    (None, None),
])
def test_a_job_s_tie_is_read_by_the_one_reader(metadata, tie):
    assert _orvane._workflow_tie(metadata) == tie
    assert _orvane.WORKFLOW_COMPENSATES_KEY == "workflow_compensates"


def test_a_definition_s_steps_come_in_the_engine_s_topological_order_or_are_refused():
    b, _ = diamond()
    steps = _orvane._definition_steps(b.serialize()[0])
    names = [name for name, _ in steps]
    assert dict(steps) == {"a": [], "b": ["a"], "c": ["a"], "d": ["b", "c"]}
    assert names[0] == "a" and names[-1] == "d"
    cycle = {"nodes": [{"name": "a"}, {"name": "b"}],
             "edges": [{"from": "a", "to": "b", "weight": 1.0}, {"from": "b", "to": "a", "weight": 1.0}]}
    with pytest.raises(RuntimeError, match="^serialization error: failed to build DAG: Cycle detected"):
        _orvane._definition_steps(json.dumps(cycle).encode())


# ---- Refusals ----------------------------------------------------------------------------


def _run_closed(q, store):
    add_run(store, state="cancelled")
    add_node(store, "a")
    create = lambda: q.create_deferred_job(RUN, "a", b"p", *JOB)  # noqa: E731
    return create, f"workflow run {RUN} is cancelled: no further nodes start"


def _already_expanded(q, store):
    add_run(store)
    add_node(store, "p")
    q.expand_fan_out(RUN, "p", ["p[0]"], [b"0"], *JOB)
    expand = lambda: q.expand_fan_out(RUN, "p", ["p[1]"], [b"1"], *JOB)  # noqa: E731
    return expand, f"fan-out node 'p' in workflow run {RUN} was already expanded"


def _node_has_job(q, store):
    add_run(store)
    job = with_job(q, store, "a")
    return lambda: q.create_deferred_job(RUN, "a", b"p", *JOB), f"node 'a' in workflow run {RUN} already has job {job}"


def _node_not_found(q, store):
    add_run(store)
    job = with_job(q, store, "a")
    store.delete_workflow_nodes(RUN)
    mark = lambda: q.mark_workflow_node_result(job, True, job=q.get_job(job), run_id=RUN, node_name="a")  # noqa: E731
    return mark, not_found("a")


def _gate(status, node_name, approved):
    def setup(q, store):
        add_run(store)
        add_gate_definition(store, "g")
        add_node(store, node_name, status)
        return lambda: q.resolve_workflow_gate(RUN, node_name, approved), None

    return setup


def _value(q, store):
    missing = "00000000-0000-7000-8000-000000000000"
    return lambda: q.mark_workflow_node_result(missing, True), f"job '{missing}' not found"


REFUSALS = {
    "run closed": (_run_closed, WorkflowRunClosed, None),
    "already expanded": (_already_expanded, FanOutAlreadyExpanded, None),
    "node has job": (_node_has_job, WorkflowNodeHasJob, None),
    "node not found": (_node_not_found, WorkflowNodeNotFound, None),
    "not a gate": (_gate("waiting_approval", "a", True), NotAGate,
                   f"step 'a' of run {RUN} is not a gate: only a step submitted with a gate is approved or rejected"),
    "gate not waiting": (_gate("pending", "g", True), GateNotWaiting,
                         f"gate 'g' of run {RUN} is pending: it can be decided once it waits for approval"),
    "gate decided": (_gate("completed", "g", False), GateAlreadyDecided,
                     f"gate 'g' of run {RUN} was approved already: the first decision stands"),
    "gate skipped": (_gate("skipped", "g", True), GateAlreadyDecided,
                     f"gate 'g' of run {RUN} is skipped: there is nothing left to decide"),
    "a plain value error": (_value, ValueError, None),
}


@pytest.mark.parametrize("kind", REFUSALS)
def test_every_refusal_is_raised_as_its_own_class_with_its_text(q, store, kind):
    setup, cls, text = REFUSALS[kind]
    call, expected = setup(q, store)
    with pytest.raises(ValueError) as caught:
        call()
    assert type(caught.value) is cls
    assert str(caught.value) == (text or expected)


def test_every_refusal_class_of_the_package_is_one_the_engine_raises():
    raised = {cls for _, cls, _ in REFUSALS.values()}
    assert set(WorkflowRefusal.__subclasses__()) <= raised


# ---- Fan-out ---------------------------------------------------------------------------


@pytest.mark.parametrize("count", [0, 1, 10_000])
def test_an_expansion_writes_one_pending_child_and_one_job_per_child(q, store, count):
    add_run(store)
    add_node(store, "p")
    names = [f"p[{i}]" for i in range(count)]
    payloads = [str(i).encode() for i in range(count)]
    jobs_before = job_count(store)

    ids = q.expand_fan_out(RUN, "p", names, payloads, "child", "fan", 3, 500, 7)

    assert len(ids) == count and len(set(ids)) == count
    assert node_count(store) == 1 + count
    assert job_count(store) == jobs_before + count
    parent = node(store, "p")
    assert parent["fan_out_count"] == count
    assert parent["status"] == ("completed" if count == 0 else "running")
    assert (parent["completed_at"] is not None) == (count == 0)
    if count:
        # Children in the order given, each pointing at its own job.
        for i in {0, count - 1}:
            child = node(store, names[i])
            assert (child["status"], child["job_id"]) == ("pending", ids[i])
            job = q.get_job(ids[i])
            assert (job.task_name, job.queue, job.payload_bytes, job.max_retries, job.timeout_ms, job.priority) == (
                "child",
                "fan",
                payloads[i],
                3,
                500,
                7,
            )
            assert f'"workflow_node_name":"{names[i]}"' in job.metadata.replace(" ", "")


def test_an_expansion_beyond_the_limit_or_with_unpaired_payloads_is_refused_before_the_store(store):
    # A queue whose workflow tables do not exist: reaching the store would
    # raise RuntimeError instead.
    q = store.queue(auto_migrate=False)
    with pytest.raises(ValueError, match="^fan-out of 10001 children exceeds the limit of 10000$"):
        q.expand_fan_out(RUN, "p", ["p[]"] * 10_001, [b""] * 10_001, *JOB)
    with pytest.raises(ValueError, match="^child_names and child_payloads must have the same length$"):
        q.expand_fan_out(RUN, "p", ["p[0]", "p[1]"], [b""], *JOB)


# Regression: a fan-out's expansion wrote its child nodes before the NUL in their queue's name was refused.
@pytest.mark.parametrize("call", [
    lambda q: q.expand_fan_out(RUN, "p", ["p[0]"], [b""], "child", "a\0b", 0, 1000, 0),
    lambda q: q.create_deferred_job(RUN, "a", b"", "t", "a\0b", 0, 1000, 0),
], ids=["expand_fan_out", "create_deferred_job"])
def test_a_node_job_s_queue_name_holding_nul_is_refused_before_the_store(store, call):
    q = store.queue(auto_migrate=False)  # as above: reaching the store would raise another RuntimeError
    with pytest.raises(RuntimeError) as info:
        call(q)
    assert str(info.value) == 'text must not contain NUL (\\0): "a\\0b"'


@pytest.mark.parametrize(
    "earlier",
    [
        pytest.param("expanded", id="a second expansion"),
        pytest.param("count", id="a parent with a count"),
        pytest.param("child", id="a parent with a stored child"),
    ],
)
@pytest.mark.parametrize("count", [0, 2])
def test_a_parent_is_expanded_once(q, store, earlier, count):
    add_run(store)
    if earlier == "expanded":
        add_node(store, "p")
        q.expand_fan_out(RUN, "p", ["p[a]"], [b""], *JOB)
    elif earlier == "count":
        add_node(store, "p", "running", fan_out_count=0)
    else:
        add_node(store, "p")
        add_node(store, "p[x]")
    nodes, jobs = node_count(store), job_count(store)
    with pytest.raises(ValueError, match=f"^fan-out node 'p' in workflow run {RUN} was already expanded$"):
        q.expand_fan_out(RUN, "p", [f"p[{i}]" for i in range(count)], [b""] * count, *JOB)
    assert (node_count(store), job_count(store)) == (nodes, jobs)


def test_a_failing_child_insert_enqueues_no_job(q, store):
    add_run(store)
    add_node(store, "p")
    jobs = job_count(store)
    # Two children of one name: the batch of rows is refused as a whole.
    with pytest.raises(RuntimeError):
        q.expand_fan_out(RUN, "p", ["p[0]", "p[0]"], [b"", b""], *JOB)
    assert job_count(store) == jobs
    assert node_count(store) == 1 and node(store, "p")["fan_out_count"] is None


def test_an_expansion_of_a_missing_run_or_parent_writes_nothing(q, store):
    with pytest.raises(RuntimeError, match=f"^workflow run not found: {RUN}$"):
        q.expand_fan_out(RUN, "p", ["p[0]"], [b""], *JOB)
    add_run(store)
    with pytest.raises(RuntimeError, match=f"^{not_found('p')}$"):
        q.expand_fan_out(RUN, "p", ["p[0]"], [b""], *JOB)
    assert (node_count(store), job_count(store)) == (0, 0)


def test_expand_fan_out_refuses_a_str_where_a_list_is_expected(q):
    with pytest.raises(TypeError):
        q.expand_fan_out(RUN, "p", "p[0]", [b""], *JOB)
    with pytest.raises(TypeError):
        q.expand_fan_out(RUN, "p", ["p[0]"], "x", *JOB)
    with pytest.raises(TypeError):
        q.expand_fan_out(RUN, "p", ["p[0]"], ["x"], *JOB)


@pytest.mark.parametrize(
    "child_statuses, succeeded",
    [
        (["completed", "skipped", "cache_hit"], True),
        (["completed", "failed"], False),
        (["compensated", "compensation_failed"], True),
    ],
)
def test_a_fan_out_finishes_its_parent_exactly_once(q, store, child_statuses, succeeded):
    add_run(store)
    add_node(store, "p")
    ids = q.expand_fan_out(RUN, "p", [f"p[{i}]" for i in range(len(child_statuses))], [b""] * len(child_statuses), *JOB)
    assert q.check_fan_out_completion(RUN, "p") is None  # children still pending
    for i, status in enumerate(child_statuses):
        store.set_workflow_node(RUN, f"p[{i}]", status=status)
    store.set_workflow_node(RUN, "p[0]", job_id=None)

    all_ok, job_ids = q.check_fan_out_completion(RUN, "p")
    assert all_ok is succeeded and sorted(job_ids) == sorted(ids[1:])
    parent = node(store, "p")
    assert parent["status"] == ("completed" if succeeded else "failed")
    assert parent["error"] == (None if succeeded else "fan-out child failed")
    assert q.check_fan_out_completion(RUN, "p") is None


NODE_STATUSES = ["pending", "running", "completed", "failed", "skipped", "waiting_approval", "cache_hit",
                 "compensating", "compensated", "compensation_failed"]
RUN_STATES = ["pending", "running", "paused", "compensating"] + ENDED


# The tracker decides over the sets the module exports: they must be the ones
# the engine's own guards test.
@pytest.mark.parametrize("status", NODE_STATUSES)
def test_a_fan_out_parent_is_finished_only_outside_the_closed_statuses_the_module_exports(q, store, status):
    add_run(store)
    add_node(store, "p")
    q.expand_fan_out(RUN, "p", ["p[0]"], [b""], *JOB)
    store.set_workflow_node(RUN, "p[0]", status="completed")
    store.set_workflow_node(RUN, "p", status=status)
    finished = q.check_fan_out_completion(RUN, "p") is not None
    assert finished == (status not in _orvane.WORKFLOW_CLOSED_NODE_STATUSES)
    assert node(store, "p")["status"] == ("completed" if finished else status)


@pytest.mark.parametrize("state", RUN_STATES)
def test_a_node_starts_only_in_the_open_run_states_the_module_exports(q, store, state):
    add_run(store, state=state)
    add_node(store, "later")
    try:
        q.create_deferred_job(RUN, "later", b"", *JOB)
        started = True
    except WorkflowRunClosed:
        started = False
    assert started == (state in _orvane.WORKFLOW_OPEN_RUN_STATES)
    assert set(ENDED) == _orvane.WORKFLOW_TERMINAL_RUN_STATES


def test_of_racing_finishers_of_one_parent_exactly_one_gets_the_children(q, store):
    add_run(store)
    add_node(store, "p")
    ids = q.expand_fan_out(RUN, "p", ["p[0]", "p[1]"], [b"", b""], *JOB)
    for child in ("p[0]", "p[1]"):
        store.set_workflow_node(RUN, child, status="completed")
    barrier = threading.Barrier(6)
    results = []

    def finish():
        barrier.wait()
        results.append(q.check_fan_out_completion(RUN, "p"))

    threads = [threading.Thread(target=finish) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    winners = [r for r in results if r is not None]
    assert len(results) == 6 and len(winners) == 1
    assert winners[0][0] is True and sorted(winners[0][1]) == sorted(ids)


def test_a_parent_without_children_is_not_finished(q, store):
    add_run(store)
    add_node(store, "p", "running")
    assert q.check_fan_out_completion(RUN, "p") is None
    assert node(store, "p")["status"] == "running"


# ---- Deferred jobs -----------------------------------------------------------------------


def test_a_deferred_job_carries_the_node_and_leaves_its_status(q, store):
    add_run(store)
    add_node(store, "fan_in")
    job_id = q.create_deferred_job(RUN, "fan_in", bytearray(b"xy"), "join", "q2", 2, 1000, 5)
    assert node(store, "fan_in")["job_id"] == job_id and node(store, "fan_in")["status"] == "pending"
    job = q.get_job(job_id)
    assert (job.task_name, job.queue, job.payload_bytes, job.timeout_ms, job.priority) == ("join", "q2", b"xy", 1000, 5)


# A setting left None is the queue's default, as at submission for a step
# that gives none; one given is kept, whatever the others are.
@pytest.mark.parametrize("given, expected", [
    ((None, None, None), (5, 77_000, 2)),
    ((1, None, 8), (1, 77_000, 8)),
    ((None, 1234, None), (5, 1234, 2)),
])
def test_a_deferred_job_s_settings_not_given_are_the_queue_s_defaults(store, given, expected):
    q = store.queue(default_retry=5, default_timeout=77, default_priority=2)
    q.migrate()
    add_run(store)
    add_node(store, "n")
    job = q.get_job(q.create_deferred_job(RUN, "n", b"", "t", "q2", *given))
    assert (job.queue, job.max_retries, job.timeout_ms, job.priority) == ("q2", *expected)


def test_a_deferred_job_for_a_missing_run_or_node_or_a_second_time_enqueues_nothing(q, store):
    with pytest.raises(RuntimeError, match=f"^workflow run not found: {RUN}$"):
        q.create_deferred_job(RUN, "n", b"", *JOB)
    add_run(store)
    with pytest.raises(RuntimeError, match=f"^{not_found('n')}$"):
        q.create_deferred_job(RUN, "n", b"", *JOB)
    assert job_count(store) == 0
    first = with_job(q, store, "n")
    with pytest.raises(ValueError, match=f"^node 'n' in workflow run {RUN} already has job {first}$"):
        q.create_deferred_job(RUN, "n", b"", *JOB)
    assert job_count(store) == 1 and node(store, "n")["job_id"] == first


@pytest.mark.parametrize("state", NOT_OPEN)
def test_no_node_starts_in_a_run_that_is_not_open(q, store, state):
    add_run(store, state=state)
    add_node(store, "later")
    add_node(store, "p")
    refused = f"^workflow run {RUN} is {state}: no further nodes start$"
    with pytest.raises(ValueError, match=refused):
        q.create_deferred_job(RUN, "later", b"", *JOB)
    with pytest.raises(ValueError, match=refused):
        q.expand_fan_out(RUN, "p", ["p[0]", "p[1]"], [b"", b""], *JOB)
    with pytest.raises(ValueError, match=refused):
        q.expand_fan_out(RUN, "p", [], [], *JOB)
    assert job_count(store) == 0 and node_count(store) == 2
    assert node(store, "later")["job_id"] is None and node(store, "p")["status"] == "pending"


# A cancel that lands between the check of the run and the link of the new
# job: the trigger plays it, moving the run to cancelled as the link is
# written, the way a cancel's read of the nodes just before would leave it.
SQLITE_CANCEL_ON_LINK = (
    "CREATE TRIGGER cancel_on_link AFTER UPDATE OF job_id ON workflow_nodes "
    "BEGIN UPDATE workflow_runs SET state = 'cancelled' WHERE id = NEW.run_id; END"
)
POSTGRES_CANCEL_ON_LINK = [
    "CREATE FUNCTION cancel_on_link() RETURNS trigger LANGUAGE plpgsql AS "
    "$$ BEGIN UPDATE workflow_runs SET state = 'cancelled' WHERE id = NEW.run_id; RETURN NEW; END $$",
    "CREATE TRIGGER cancel_on_link AFTER UPDATE OF job_id ON workflow_nodes FOR EACH ROW "
    "EXECUTE FUNCTION cancel_on_link()",
]


@pytest.mark.not_on("redis", reason="cancels the run at the link with a trigger: Redis has no triggers")
def test_jobs_linked_as_their_run_is_cancelled_are_taken_back(q, store):
    add_run(store)
    add_node(store, "later")
    add_node(store, "p")
    for statement in [SQLITE_CANCEL_ON_LINK] if store.backend == "sqlite" else POSTGRES_CANCEL_ON_LINK:
        store.execute(statement)
    refused = f"^workflow run {RUN} is cancelled: no further nodes start$"
    with pytest.raises(ValueError, match=refused):
        q.create_deferred_job(RUN, "later", b"", *JOB)
    later = node(store, "later")
    assert later["status"] == "skipped" and q.get_job(later["job_id"]).status == "cancelled"

    store.execute("UPDATE workflow_runs SET state = 'running'")
    with pytest.raises(ValueError, match=refused):
        q.expand_fan_out(RUN, "p", ["p[0]", "p[1]"], [b"", b""], *JOB)
    for child in ("p[0]", "p[1]"):
        n = node(store, child)
        assert n["status"] == "skipped" and q.get_job(n["job_id"]).status == "cancelled"
    assert q.stats()["pending"] == 0


def test_a_deferred_job_whose_link_was_lost_is_found_again_and_linked_by_its_outcome(q, store):
    # The enqueue landed and the node's link to the job did not (the
    # connection was cut between the two writes): the reconcile's second call
    # must find the job rather than make another, and the job's outcome must
    # leave the node naming it. Seen in the fault harness as a fan-in run
    # twice, or a completed node with no job.
    add_run(store)
    add_node(store, "join")
    first = q.create_deferred_job(RUN, "join", b"p", *JOB)
    store.set_workflow_node(RUN, "join", job_id=None)

    assert q.create_deferred_job(RUN, "join", b"p", *JOB) == first
    assert job_count(store) == 1 and node(store, "join")["job_id"] == first

    store.set_workflow_node(RUN, "join", job_id=None)
    assert q.mark_workflow_node_result(first, True) == (RUN, "join", "completed")
    assert (node(store, "join")["status"], node(store, "join")["job_id"]) == ("completed", first)


def test_create_deferred_job_refuses_a_str_payload(q):
    with pytest.raises(TypeError):
        q.create_deferred_job(RUN, "n", "payload", *JOB)


# ---- Single-node state writes ------------------------------------------------------------


def test_set_running_keeps_the_completion_fields_and_stamps_a_fresh_start(q, store):
    add_run(store)
    add_node(store, "n", "completed", completed_at=5, error="e", result_hash="h", started_at=1)
    q.set_workflow_node_running(RUN, "n")
    n = node(store, "n")
    assert n["status"] == "running" and n["started_at"] > 1
    assert (n["completed_at"], n["error"], n["result_hash"]) == (5, "e", "h")


@pytest.mark.parametrize(
    "call, status, error, completed",
    [
        (lambda q: q.set_workflow_node_fan_out_count(RUN, "n", 0), "running", "old", False),
        (lambda q: q.set_workflow_node_fan_out_count(RUN, "n", -4), "running", "old", False),
        (lambda q: q.fail_workflow_node(RUN, "n", "bad"), "failed", "bad", False),
        (lambda q: q.skip_workflow_node(RUN, "n"), "skipped", "old", False),
    ],
)
def test_node_state_writes_move_a_node_from_any_status(q, store, call, status, error, completed):
    add_run(store)
    add_node(store, "n", "skipped", error="old")
    call(q)
    n = node(store, "n")
    assert (n["status"], n["error"]) == (status, error)
    assert (n["completed_at"] is not None) == completed


@pytest.mark.parametrize(
    "call, status, error, completed",
    [
        (lambda q: q.resolve_workflow_gate(RUN, "n", True, "dropped"), "completed", "old", True),
        (lambda q: q.resolve_workflow_gate(RUN, "n", False), "failed", "rejected", False),
        (lambda q: q.resolve_workflow_gate(RUN, "n", False, "no"), "failed", "no", False),
    ],
)
def test_a_waiting_gates_decision_writes_its_fields(q, store, call, status, error, completed):
    add_run(store)
    add_gate_definition(store, "n")
    add_node(store, "n", "waiting_approval", error="old")
    call(q)
    n = node(store, "n")
    assert (n["status"], n["error"]) == (status, error)
    assert (n["completed_at"] is not None) == completed


@pytest.mark.parametrize("status", ["pending", "running", "completed", "failed", "skipped", "waiting_approval"])
def test_a_node_is_set_waiting_for_approval_only_from_pending(q, store, status):
    # A decider that read the gate pending wrote waiting_approval over the
    # decision a user had made meanwhile.
    add_run(store)
    add_node(store, "n", status, error="old")
    assert q.set_workflow_node_waiting_approval(RUN, "n") is (status == "pending")
    n = node(store, "n")
    assert (n["status"], n["error"]) == ("waiting_approval" if status == "pending" else status, "old")


def test_the_fan_out_count_is_stored_as_given_and_an_oversized_one_is_refused(q, store):
    add_run(store)
    add_node(store, "n")
    q.set_workflow_node_fan_out_count(RUN, "n", -4)
    assert node(store, "n")["fan_out_count"] == -4
    with pytest.raises(OverflowError):
        q.set_workflow_node_fan_out_count(RUN, "n", 2**31)
    assert node(store, "n")["fan_out_count"] == -4


@pytest.mark.parametrize(
    "call",
    [
        lambda q: q.set_workflow_node_running(RUN, "ghost"),
        lambda q: q.set_workflow_node_fan_out_count(RUN, "ghost", 1),
        lambda q: q.fail_workflow_node(RUN, "ghost", "e"),
        lambda q: q.set_workflow_node_waiting_approval(RUN, "ghost"),
        lambda q: q.resolve_workflow_gate(RUN, "ghost", True),
        lambda q: q.resolve_workflow_gate(RUN, "ghost", False),
    ],
)
def test_a_write_to_a_missing_node_raises_the_node_not_found_text(q, store, call):
    add_run(store)
    with pytest.raises(RuntimeError, match=f"^{not_found('ghost')}$"):
        call(q)


def test_skipping_a_missing_node_is_quiet(q, store):
    add_run(store)
    assert q.skip_workflow_node(RUN, "ghost") is None
    assert node_count(store) == 0


def test_skipping_cancels_a_pending_job_and_leaves_a_running_one(q, store):
    add_run(store)
    pending = with_job(q, store, "a")
    running = with_job(q, store, "b")
    store.set_job(running, status=1, started_at=q.get_job(running).created_at)
    q.skip_workflow_node(RUN, "a")
    q.skip_workflow_node(RUN, "b")
    assert q.get_job(pending).status == "cancelled"
    assert q.get_job(running).status == "running"
    assert node(store, "a")["status"] == node(store, "b")["status"] == "skipped"


@pytest.mark.parametrize("status", ["pending", "waiting_approval", "running", "completed", "failed", "skipped",
                                    "cache_hit", "compensating"])
def test_a_fail_fast_skip_moves_only_a_node_that_has_not_started(q, store, status):
    # A fail-fast skipper that read the node pending wrote skipped over what
    # another worker had made of it meanwhile, and cancelled its job.
    add_run(store)
    job = with_job(q, store, "n", status)
    moves = status in ("pending", "waiting_approval")
    assert q.skip_unstarted_workflow_node(RUN, "n") is moves
    assert node(store, "n")["status"] == ("skipped" if moves else status)
    assert q.get_job(job).status == ("cancelled" if moves else "pending")
    assert q.skip_unstarted_workflow_node(RUN, "ghost") is False


def test_a_fail_fast_skip_of_a_pending_node_whose_job_ended_records_the_outcome(q, store):
    # The step ran: its node is completed with its job's outcome, not skipped.
    add_run(store)
    job = with_job(q, store, "n")
    store.set_job(job, status=2, completed_at=7)
    assert q.skip_unstarted_workflow_node(RUN, "n") is False
    assert (node(store, "n")["status"], node(store, "n")["completed_at"]) == ("completed", 7)


class StartsAStepAfterTheRead:
    """The queue as a fail-fast decider sees it: right after its first read
    of the run, another worker starts step `step` (its job and its node)."""

    def __init__(self, q, store, step):
        self._q, self._store, self._step = q, store, step
        self.started = False

    def __getattr__(self, name):
        return getattr(self._q, name)

    def get_workflow_run_detail(self, run_id):
        detail = self._q.get_workflow_run_detail(run_id)
        if not self.started:
            self.started = True
            job = next(n.job_id for n in detail[1] if n.node_name == self._step)
            self._store.set_job(job, status=1, started_at=self._q.get_job(job).created_at)
            self._q.set_workflow_node_running(run_id, self._step)
        return detail


def test_a_fail_fast_cascade_whose_read_went_stale_leaves_a_step_started_meanwhile_running(q, store):
    # The tracker's cascade skipped every node it had read as not started,
    # also one whose job another worker had started since: the step ran on
    # under a skipped node.
    from orvane.workflows import decisions, submit_workflow
    from orvane.workflows.tracker import Tracker

    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "t.a")
    b.add_step("b", "t.b")
    b.add_step("g", "t.g", after=["a"])
    run = submit_workflow(q, "stale-cascade", 1, b, gates={"g": "go"}).run_id
    jobs = {n: node(store, n, run)["job_id"] for n in "ab"}
    q.mark_workflow_node_result(jobs["a"], False, "boom", skip_cascade=True)
    stale = StartsAStepAfterTheRead(q, store, "b")
    decisions.decide(Tracker(stale), run, Tracker(q).definition(run))
    assert stale.started
    assert [node(store, n, run)["status"] for n in "abg"] == ["failed", "running", "skipped"]
    assert q.get_job(jobs["b"]).status == "running"


class Capture(logging.Handler):
    """Collects records; records arrive from the bridge's own thread."""

    def __init__(self):
        super().__init__(level=logging.DEBUG)
        self.records = []
        self.arrived = threading.Event()

    def emit(self, record):
        self.records.append(record)
        self.arrived.set()


@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_a_failed_cancel_is_logged_and_the_node_is_skipped_all_the_same(q, store):
    from orvane import log_config

    log_config.configure()
    handler = Capture()
    logger = logging.getLogger("_orvane.py_queue.workflow_ops.nodes")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    try:
        add_run(store)
        job = with_job(q, store, "a")
        # The jobs table gone, the backend's cancel fails.
        store.execute("ALTER TABLE jobs RENAME TO jobs_away")
        assert q.skip_workflow_node(RUN, "a") is None
        assert node(store, "a")["status"] == "skipped"
        assert handler.arrived.wait(30)
        record = handler.records[0]
        assert record.levelno == logging.WARNING
        prefix = f"[orvane] cancel_job({job}) failed while skipping node 'a' in run {RUN}: "
        assert record.getMessage().startswith(prefix)
    finally:
        logger.removeHandler(handler)


def test_a_namespaced_queue_does_not_see_another_namespace_s_nodes(store):
    store.queue().migrate()
    add_run(store)  # stored without a namespace: outside every scope
    add_node(store, "n")
    q = store.queue(namespace="tenant")
    with pytest.raises(RuntimeError, match=f"^{not_found('n')}$"):
        q.fail_workflow_node(RUN, "n", "e")
    q.skip_workflow_node(RUN, "n")
    assert node(store, "n")["status"] == "pending"


# ---- Through a submitted workflow -------------------------------------------------------


def test_a_failing_middle_step_of_a_submitted_diamond_fails_the_run_fast(q, store):
    from orvane import _orvane

    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "t.a")
    b.add_step("b", "t.b", after=["a"])
    b.add_step("c", "t.c", after=["a"])
    b.add_step("d", "t.d", after=["b", "c"])
    dag, meta = b.serialize()
    run = q.submit_workflow("wf", 1, dag, meta, {n: b"" for n in b.step_names()}).run_id
    jobs = {n: node(store, n, run)["job_id"] for n in "abcd"}

    assert q.mark_workflow_node_result(jobs["a"], True, result_hash="ha") == (run, "a", None)
    assert q.mark_workflow_node_result(jobs["b"], False, "b broke") == (run, "b", "failed")

    assert [node(store, n, run)["status"] for n in "abcd"] == ["completed", "failed", "skipped", "skipped"]
    assert q.get_job(jobs["c"]).status == "cancelled" and q.get_job(jobs["d"]).status == "cancelled"
    assert run_row(store, run)[:2] == ("failed", "b broke")
