"""A gate is decided once, and only while it waits, on SQLite, PostgreSQL and
Redis: opposite decisions from two processes at once (one winner, one
refusal, the run following the winner), a decider whose read went stale
before its write, every refused decision with its class and text, the run's
error after a rejection, and the listing of the gates that wait.

No worker runs: a gate that comes first waits as soon as its run is
submitted, and the tests move runs on with the tracker's own calls.
"""

import multiprocessing
import threading

import pytest

from orvane import _orvane
from orvane.exceptions import GateAlreadyDecided, GateNotWaiting, NotAGate, WorkflowRunClosed
from orvane.workflows import decisions, gate_text, submit_workflow, waiting_gates
from orvane.workflows.tracker import Tracker
from worker_helpers import bound

on_workflow_stores = pytest.mark.parametrize("store", ("sqlite", "postgres", "redis"), indirect=True)


def gate_first():
    """g (a gate) -> z: the gate waits at submission."""
    b = _orvane.PyWorkflowBuilder()
    b.add_step("g", "step")
    b.add_step("z", "step", after=["g"], args_template='["z"]')
    return b


def gate_after_a_step():
    """a -> g (a gate) -> z: the gate is pending while a's job waits."""
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "step")
    b.add_step("g", "step", after=["a"])
    b.add_step("z", "step", after=["g"], args_template='["z"]')
    return b


def nodes(q, run_id):
    return {n.node_name: n for n in q.get_workflow_run_detail(run_id)[1]}


def status(q, run_id, step):
    return nodes(q, run_id)[step].status


def complete_step(q, run_id, step):
    """Records step's job as completed, as the tracker does for its outcome."""
    q.mark_workflow_node_result(nodes(q, run_id)[step].job_id, True)


# ---- Two deciders at once ------------------------------------------------------


def _decide_all(kwargs, run_ids, approve, barrier, out):
    q = _orvane.PyQueue(**kwargs)
    outcomes = []
    for run_id in run_ids:
        barrier.wait()
        try:
            q.resolve_workflow_gate(run_id, "g", approve, None if approve else "no")
            outcomes.append("won")
        except GateAlreadyDecided:
            outcomes.append("refused")
        except Exception as e:  # reported to the test, which fails on it
            outcomes.append(f"{type(e).__name__}: {e}")
    out.put((approve, outcomes))


@on_workflow_stores
def test_of_two_opposite_decisions_at_once_one_wins_the_other_is_refused_and_the_run_follows(store):
    # Both decisions were accepted for 100 of 100 gates and the last write
    # won, so an acknowledged rejection could still run the gated step.
    q = store.queue()
    runs = [submit_workflow(q, "race", 1, gate_first(), gates={"g": "go"}).run_id for _ in range(100)]
    assert all(status(q, r, "g") == "waiting_approval" for r in runs)

    ctx = multiprocessing.get_context("spawn")
    barrier, out = ctx.Barrier(2, timeout=bound(10)), ctx.Queue()
    deciders = [ctx.Process(target=_decide_all, args=(store.kwargs, runs, approve, barrier, out))
                for approve in (True, False)]
    for p in deciders:
        p.start()
    results = dict(out.get(timeout=bound(60)) for _ in deciders)
    for p in deciders:
        p.join(bound(10))

    for i, run_id in enumerate(runs):
        pair = (results[True][i], results[False][i])
        assert sorted(pair) == ["refused", "won"], (run_id, pair)
        approved = pair[0] == "won"
        assert status(q, run_id, "g") == ("completed" if approved else "failed")
        Tracker(q).advance(run_id)
        run = q.get_workflow_run_status(run_id)
        if approved:
            assert run.state == "running" and nodes(q, run_id)["z"].job_id is not None
        else:
            assert (run.state, run.error) == ("failed", "gate 'g' was rejected: no")
            assert status(q, run_id, "z") == "skipped" and nodes(q, run_id)["z"].job_id is None


# ---- A stale decider ---------------------------------------------------------------


class HeldBeforeTheGateWrite:
    """The queue as one decider sees it: it stops before writing its gate
    waiting until the test lets it go on."""

    def __init__(self, q):
        self._q = q
        self.reached, self.go_on = threading.Event(), threading.Event()

    def __getattr__(self, name):
        return getattr(self._q, name)

    def set_workflow_node_waiting_approval(self, run_id, node_name):
        self.reached.set()
        assert self.go_on.wait(bound(10))
        return self._q.set_workflow_node_waiting_approval(run_id, node_name)


@on_workflow_stores
@pytest.mark.parametrize("approve", [True, False], ids=["approved", "rejected"])
def test_a_decider_that_read_the_gate_pending_cannot_put_a_decided_gate_back_to_waiting(store, approve):
    # The tracker read the run while the gate was pending and wrote
    # waiting_approval unconditionally after the user's decision: the gate
    # read waiting_approval again and the run hung.
    q = store.queue()
    run_id = submit_workflow(q, "stale", 1, gate_after_a_step(), gates={"g": "go"}).run_id
    complete_step(q, run_id, "a")
    d = Tracker(q).definition(run_id)
    held = HeldBeforeTheGateWrite(q)
    stale = threading.Thread(target=decisions.decide, args=(Tracker(held), run_id, d))
    stale.start()
    try:
        assert held.reached.wait(bound(10))
        decisions.decide(Tracker(q), run_id, d)  # another worker, or the reconcile
        assert status(q, run_id, "g") == "waiting_approval"
        q.resolve_workflow_gate(run_id, "g", approve)
    finally:
        held.go_on.set()
        stale.join(bound(10))
    assert status(q, run_id, "g") == ("completed" if approve else "failed")
    Tracker(q).advance(run_id)
    if approve:
        assert nodes(q, run_id)["z"].job_id is not None
    else:
        assert q.get_workflow_run_status(run_id).state == "failed"


# ---- Refused decisions ---------------------------------------------------------------


@on_workflow_stores
def test_every_misplaced_decision_is_refused_with_its_class_and_text_and_changes_nothing(store):
    # A decision before the gate waited completed it at once (the step after
    # it ran before its predecessor ended), a decision of a step that is no
    # gate was accepted, and a later opposite answer overturned the first.
    q = store.queue()
    early = submit_workflow(q, "refusals", 1, gate_after_a_step(), gates={"g": "go"}).run_id
    approved = submit_workflow(q, "refusals", 1, gate_after_a_step(), gates={"g": "go"}).run_id
    rejected = submit_workflow(q, "refusals", 1, gate_after_a_step(), gates={"g": "go"}).run_id
    for run_id in (approved, rejected):
        complete_step(q, run_id, "a")
        Tracker(q).advance(run_id)
        assert status(q, run_id, "g") == "waiting_approval"
    q.resolve_workflow_gate(approved, "g", True)
    q.resolve_workflow_gate(rejected, "g", False, "not today")

    cases = [
        (early, "g", True, GateNotWaiting,
         f"gate 'g' of run {early} is pending: it can be decided once it waits for approval"),
        (early, "g", False, GateNotWaiting,
         f"gate 'g' of run {early} is pending: it can be decided once it waits for approval"),
        (early, "a", True, NotAGate,
         f"step 'a' of run {early} is not a gate: only a step submitted with a gate is approved or rejected"),
        (approved, "a", False, NotAGate,
         f"step 'a' of run {approved} is not a gate: only a step submitted with a gate is approved or rejected"),
        (approved, "g", False, GateAlreadyDecided,
         f"gate 'g' of run {approved} was approved already: the first decision stands"),
        (rejected, "g", True, GateAlreadyDecided,
         f"gate 'g' of run {rejected} was rejected already: the first decision stands"),
    ]
    before = {r: {n: (x.status, x.error, x.completed_at) for n, x in nodes(q, r).items()}
              for r in (early, approved, rejected)}
    for run_id, step, approve, refusal, text in cases:
        with pytest.raises(refusal) as caught:
            q.resolve_workflow_gate(run_id, step, approve)
        assert str(caught.value) == text
        assert isinstance(caught.value, ValueError)
    # The same answer again is quiet.
    q.resolve_workflow_gate(approved, "g", True)
    q.resolve_workflow_gate(rejected, "g", False, "again")
    after = {r: {n: (x.status, x.error, x.completed_at) for n, x in nodes(q, r).items()}
             for r in (early, approved, rejected)}
    assert after == before
    assert before[rejected]["g"][:2] == ("failed", "not today")


@on_workflow_stores
def test_a_cancelled_runs_gate_keeps_waiting_and_refuses_a_decision_and_a_skipped_gate_has_nothing_to_decide(store):
    q = store.queue()
    cancelled = submit_workflow(q, "cancelled", 1, gate_first(), gates={"g": "go"}).run_id
    q.cancel_workflow_run(cancelled)
    with pytest.raises(WorkflowRunClosed, match=f"^workflow run {cancelled} is cancelled: no further nodes start$"):
        q.resolve_workflow_gate(cancelled, "g", True)
    assert status(q, cancelled, "g") == "waiting_approval"

    skipped = submit_workflow(q, "skipped", 1, gate_after_a_step(), gates={"g": "go"}).run_id
    q.mark_workflow_node_result(nodes(q, skipped)["a"].job_id, False, "boom")
    assert status(q, skipped, "g") == "skipped"
    with pytest.raises(GateAlreadyDecided) as caught:
        q.resolve_workflow_gate(skipped, "g", True)
    assert str(caught.value) == f"gate 'g' of run {skipped} is skipped: there is nothing left to decide"


# ---- Texts and listings ------------------------------------------------------------------


@on_workflow_stores
def test_a_rejected_gate_fails_its_run_with_an_error_naming_the_gate_and_its_reason(store):
    # The run's error read "fan-out child failed" in a workflow with no fan-out.
    q = store.queue()
    given = submit_workflow(q, "reasons", 1, gate_first(), gates={"g": "go"}).run_id
    bare = submit_workflow(q, "reasons", 1, gate_first(), gates={"g": "go"}).run_id
    q.resolve_workflow_gate(given, "g", False, "not today")
    q.resolve_workflow_gate(bare, "g", False)
    for run_id in (given, bare):
        Tracker(q).advance(run_id)
    assert nodes(q, given)["g"].error == "not today" and nodes(q, bare)["g"].error == "rejected"
    run = q.get_workflow_run_status(given)
    assert (run.state, run.error) == ("failed", "gate 'g' was rejected: not today")
    run = q.get_workflow_run_status(bare)
    assert (run.state, run.error) == ("failed", "gate 'g' was rejected")


@on_workflow_stores
def test_the_gates_that_wait_are_listed_with_their_texts(store):
    q = store.queue()
    first = submit_workflow(q, "listed", 1, gate_first(), gates={"g": "ship 1.4"}).run_id
    second = submit_workflow(q, "listed", 1, gate_first(), gates={"g": "ship 1.4"}).run_id
    pending = submit_workflow(q, "later", 1, gate_after_a_step(), gates={"g": "ship 1.5"}).run_id
    other = submit_workflow(q, "other", 1, gate_first(), gates={"g": "other"}).run_id
    q.resolve_workflow_gate(first, "g", True)

    listed = list(waiting_gates(q, "listed"))
    assert [(w.run_id, w.step, w.text) for w in listed] == [(second, "g", "ship 1.4")]
    assert {w.run_id for w in waiting_gates(q)} == {second, other}  # "later" waits for its first step
    assert gate_text(q, pending, "g") == "ship 1.5"
    assert gate_text(q, pending, "a") is None
