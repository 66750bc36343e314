"""Sub-workflow steps: a child run in place of the step's own job.

Once the step's predecessors have completed, the tracker submits the child
workflow that the step's metadata carries (``sub_workflow``, written by
``orvane.workflows.options``) as a run whose ``parent_run_id`` and
``parent_node_name`` name the step, and marks the step running. The child's
steps take their arguments from their ``args_template`` and
``kwargs_template``. When the child run ends, the step completes (the child
ended completed or completed_with_failures; its result, as its successors'
conditions see it, is {"run_id": ..., "state": ...}) or fails (the child
failed, was cancelled, or compensated), and the outer run goes on.

A child is started at most once per step: the starter holds a lock named
after the step while it looks for a child already there and submits one, so
a second worker (or the reconcile) finds the first one's child, and the
engine gives a second submission under the step the child stored there. A
child belongs to its step from the moment it is stored. A starter killed, or
cut off by its store (``StoreUnavailable``), at any point of the start
leaves the step pending with whatever was stored; the next decider (another
worker, the reconcile) finds the child and marks the step running, or
finishes the child's own start first when that was cut off (a child left
pending), or starts it when none was stored. Only a refusal of the
submission itself fails the step (``fail_workflow_node``), and takes back a
child it left pending.

The child's end settles the step under the same lock. Marking the step
running writes its status whatever it was, so a child that ended (and
settled its step) between the starter's submission and that write would
have its step read running again in a run already over.

Thread-safety: as the tracker's.
"""

from __future__ import annotations

import json
import logging
import threading
import time
import uuid
from typing import Any

from orvane import _orvane
from orvane.exceptions import StoreUnavailable
from orvane.task_queue import TaskQueue
from orvane.workflows import definitions
from orvane.workflows.definition import Definition, Unreadable, read_graph, waiting_steps
from orvane.workflows.engine import FAILED_RUN_STATES, OPEN_RUN_STATES, UNSETTLED, Engine

log = logging.getLogger("orvane.workflows")

LOCK_TTL_MS = 30_000
# A child ended in one of these completes its step; any other end fails it.
COMPLETED = frozenset({"completed", "completed_with_failures"})
ENDED = _orvane.WORKFLOW_TERMINAL_RUN_STATES


# The step locks this thread holds while it starts a child, which a child
# that ends inside its own start must not wait for.
_starting = threading.local()


def _lock_name(run_id: str, step: str) -> str:
    return f"orvane:workflow-child:{run_id}:{step}"


def child_of(q: _orvane.PyQueue, run_id: str, step: str) -> _orvane.PyWorkflowRun | None:
    """The child run started for ``step``, or None."""
    found = [r for r in q.get_child_workflow_runs(run_id) if r.parent_node_name == step]
    found.sort(key=lambda r: r.created_at)
    return found[0] if found else None


def child_result(q: _orvane.PyQueue, run_id: str, step: str) -> dict[str, str] | None:
    child = child_of(q, run_id, step)
    return None if child is None else {"run_id": child.id, "state": child.state}


def _payloads(steps: dict[str, dict[str, Any]], deferred: set[str]) -> dict[str, bytes]:
    out = {}
    for s, m in steps.items():
        if s in deferred:
            continue
        args = json.loads(m["args_template"]) if m.get("args_template") else []
        kwargs = json.loads(m["kwargs_template"]) if m.get("kwargs_template") else {}
        out[s] = TaskQueue.serialize_payload(args, kwargs)
    return out


def _submit(q: _orvane.PyQueue, run_id: str, step: str, document: str) -> str:
    """Submits the child of ``step``, or finishes the start of the one stored
    under it; its run id."""
    doc = json.loads(document)
    dag = doc["dag"].encode()
    steps = doc["steps"]
    preds, _, _ = read_graph(dag)
    deferred = waiting_steps(steps, preds)
    handle = q.submit_workflow(
        doc["name"],
        doc["version"],
        dag,
        definitions.for_child(q, doc["name"], doc["version"], dag, steps),
        _payloads(steps, deferred),
        doc.get("queue_default", "default"),
        None,
        sorted(deferred) or None,
        parent_run_id=run_id,
        parent_node_name=step,
    )
    return handle.run_id


def launch(t: Engine, run_id: str, step: str, document: str) -> bool:
    """Starts the child run of ``step`` (or finds the one started, and
    finishes its start when that was cut off); False when the child's
    submission was refused and the step was failed. A store that stops
    answering part way leaves the step to the next decider."""
    try:
        return _launch(t, run_id, step, document)
    except StoreUnavailable as e:
        log.warning("[orvane] workflow run %s: the start of the sub-workflow of step '%s' was cut off, "
                    "to be taken up again: %s", run_id, step, e)
        return True


def _launch(t: Engine, run_id: str, step: str, document: str) -> bool:
    q = t.q
    owner = uuid.uuid4().hex
    lock = _lock_name(run_id, step)
    if not q.acquire_lock(lock, owner, LOCK_TTL_MS):
        return True  # another worker is starting it
    _starting.held = getattr(_starting, "held", frozenset()) | {lock}
    try:
        node = t.stored_node(run_id, step)
        if node is None or node.status not in UNSETTLED:
            return True  # its child's end settled it
        child = child_of(q, run_id, step)
        if node.status == "running" and (child is None or child.state != "pending"):
            return True  # started meanwhile
        if child is None or child.state == "pending":
            try:
                child_id = _submit(q, run_id, step, document)
            except StoreUnavailable:
                raise
            except (ValueError, RuntimeError, KeyError, TypeError) as e:
                _refused(q, run_id, step, e)
                return False
            t.start_run(child_id)
            # A child that ended inside its own start (nothing in it to run)
            # settled its step on this thread already.
            node = t.stored_node(run_id, step)
            if node is None or node.status not in UNSETTLED:
                return True
        else:
            child_id = child.id
        if node.status == "pending":
            q.set_workflow_node_running(run_id, step)
        # Read after the step reads running: a child that ended before found
        # the lock held and left its step to this starter.
        ended = q.get_workflow_run_detail(child_id)[0]
        if ended.state in ENDED:
            settle_step(q, run_id, step, ended)
    finally:
        _starting.held = _starting.held - {lock}
        q.release_lock(lock, owner)
    return True


def _refused(q: _orvane.PyQueue, run_id: str, step: str, e: Exception) -> None:
    """Fails a step whose child's submission was refused, and cancels the
    child that a refusal part way through its start left pending."""
    text = f"sub-workflow of step '{step}' could not be started: {e}"
    log.warning("[orvane] workflow run %s: %s", run_id, text)
    q.fail_workflow_node(run_id, step, text)
    left = child_of(q, run_id, step)
    if left is not None and left.state == "pending":
        q.cancel_workflow_run(left.id)


def take_up(t: Engine, child: _orvane.PyWorkflowRun) -> bool:
    """The reconcile's look at a child run left pending (its starter killed,
    or cut off by its store, part way through its submission): while its
    parent's step is open the child is the step's, and its start is
    finished here; True then. False when nothing waits for it any more (the
    step settled, the parent ended or is gone)."""
    parent, step = child.parent_run_id, child.parent_node_name
    if parent is None or step is None:
        return False
    try:
        run, listed = t.q.get_workflow_run_detail(parent)
        document = t.definition(parent).steps.get(step, {}).get("sub_workflow")
    except (ValueError, Unreadable):
        return False
    node = next((n for n in listed if n.node_name == step), None)
    if run.state not in OPEN_RUN_STATES or not document or node is None:
        return False
    if node.status not in UNSETTLED:
        return False
    launch(t, parent, step, document)
    return True


def _hold(q: _orvane.PyQueue, lock: str, owner: str) -> bool:
    """Waits for a starter to let go of the step's lock (a submission and
    two writes); False once a starter killed holding it has kept it past its
    time to live, after which the lock stands for nobody."""
    if lock in getattr(_starting, "held", frozenset()):
        return False  # this thread is the starter: its child ended inside its start
    deadline = time.monotonic() + LOCK_TTL_MS / 1000
    while not q.acquire_lock(lock, owner, LOCK_TTL_MS):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


def ended_text(q: _orvane.PyQueue, child: _orvane.PyWorkflowRun) -> str:
    """The error of a step whose child run ended without completing: the
    child's id, how it ended and why (its first failed step, else its own
    error)."""
    failed = [n for n in q.get_workflow_run_detail(child.id)[1] if n.status == "failed"]
    failed.sort(key=lambda n: (n.completed_at or 0, n.node_name))
    if failed:
        cause: str | None = f"step '{failed[0].node_name}' failed: {failed[0].error or 'failed'}"
    else:
        cause = child.error
    text = f"sub-workflow run {child.id} ended {child.state}"
    return f"{text}: {cause}" if cause else text


def settle_step(q: _orvane.PyQueue, run_id: str, step: str, child: _orvane.PyWorkflowRun) -> bool:
    """Completes or fails a sub-workflow step for its child run's end;
    whether the step changed."""
    run, listed = q.get_workflow_run_detail(run_id)
    node = next((n for n in listed if n.node_name == step), None)
    if node is None or node.status not in UNSETTLED:
        return False
    if run.state not in _orvane.WORKFLOW_OPEN_RUN_STATES:
        return False  # the outer run ended meanwhile
    if child.state in COMPLETED:
        # The step holds no job: its completion is recorded by name (a gate's
        # decision is for gates only).
        q.mark_workflow_node_results(run_id, [(step, True, None)], skip_cascade=True)
    else:
        q.fail_workflow_node(run_id, step, ended_text(q, child))
    return True


def run_ended(t: Engine, run_id: str) -> None:
    """What follows the end of a run: a child run's end settles its step in
    the parent."""
    run = t.q.get_workflow_run_detail(run_id)[0]
    if run.parent_run_id and run.state in ENDED:
        child_ended(t, run)


def child_ended(t: Engine, child_run: _orvane.PyWorkflowRun) -> None:
    """Settles the step a child run stood for, and moves its run on."""
    q = t.q
    parent, step = child_run.parent_run_id, child_run.parent_node_name
    if not parent or not step:
        return
    owner = uuid.uuid4().hex
    lock = _lock_name(parent, step)
    held = _hold(q, lock, owner)
    try:
        settled = settle_step(q, parent, step, child_run)
    finally:
        if held:
            q.release_lock(lock, owner)
    # A starter that held the lock may have settled the step itself: the
    # outer run still has to move on from it.
    if settled or q.get_workflow_run_status(parent).state not in ENDED:
        t.advance(parent)


def check_running(t: Engine, run_id: str, d: Definition, listed: list[_orvane.PyWorkflowRunNode]) -> bool:
    """The reconcile's look at the run's running sub-workflow steps: settles
    those whose child ended (its end was not handed over); whether any was."""
    steps = [n.node_name for n in listed if n.status == "running" and d.steps.get(n.node_name, {}).get("sub_workflow")]
    if not steps:
        return False
    q = t.q
    settled = False
    for step in steps:
        child = child_of(q, run_id, step)
        if child is None:
            continue
        if child.state == "pending":
            launch(t, run_id, step, d.steps[step]["sub_workflow"])  # its start was cut off
        elif child.state in ENDED and not tracker_waits(t, child):
            settled = settle_step(q, run_id, step, child) or settled
    return settled


def tracker_waits(t: Engine, child: _orvane.PyWorkflowRun) -> bool:
    """Whether a child's end is not its last: a failed "continue" run is still
    to be relabelled, a failed saga still to compensate."""
    return child.state in FAILED_RUN_STATES and not t.has_ended(child.id)
