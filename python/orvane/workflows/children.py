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
a second worker (or the reconcile) finds the first one's child. A starter
killed after the submission leaves the step pending with its child; the next
decider finds the child and marks the step running. A child that cannot be
submitted fails the step (``fail_workflow_node``).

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
from orvane.exceptions import WorkflowRunClosed
from orvane.task_queue import TaskQueue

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


def child_of(q: Any, run_id: str, step: str) -> Any:
    """The child run started for ``step``, or None."""
    found = [r for r in q.get_child_workflow_runs(run_id) if r.parent_node_name == step]
    found.sort(key=lambda r: r.created_at)
    return found[0] if found else None


def child_result(q: Any, run_id: str, step: str) -> Any:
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


def _submit(q: Any, run_id: str, step: str, document: str) -> str:
    from orvane.workflows import definitions, tracker

    doc = json.loads(document)
    dag = doc["dag"].encode()
    steps = doc["steps"]
    preds, _ = tracker._parse_graph(dag)
    deferred = tracker.waiting_steps(steps, preds)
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
    tracker.start_run(q, handle.run_id)
    return handle.run_id


def launch(q: Any, run_id: str, step: str, document: str) -> bool:
    """Starts the child run of ``step`` (or finds the one started); False
    when the child could not be submitted and the step was failed."""
    from orvane.workflows import tracker

    owner = uuid.uuid4().hex
    lock = _lock_name(run_id, step)
    if not q.acquire_lock(lock, owner, LOCK_TTL_MS):
        return True  # another worker is starting it
    _starting.held = getattr(_starting, "held", frozenset()) | {lock}
    try:
        node = tracker._stored_node(q, run_id, step)
        if node is None or node.status != "pending":
            return True  # started meanwhile, or its child's end settled it
        child = child_of(q, run_id, step)
        if child is None:
            try:
                child_id = _submit(q, run_id, step, document)
            except (ValueError, RuntimeError, KeyError, TypeError) as e:
                text = f"sub-workflow of step '{step}' could not be started: {e}"
                log.warning("[orvane] workflow run %s: %s", run_id, text)
                q.fail_workflow_node(run_id, step, text)
                return False
            # A child that ended inside its own start (nothing in it to run)
            # settled its step on this thread already.
            node = tracker._stored_node(q, run_id, step)
            if node is None or node.status != "pending":
                return True
        else:
            child_id = child.id
        q.set_workflow_node_running(run_id, step)
        # Read after the step reads running: a child that ended before found
        # the lock held and left its step to this starter.
        state = q.get_workflow_run_status(child_id).state
        if state in ENDED:
            settle_step(q, run_id, step, state)
    finally:
        _starting.held = _starting.held - {lock}
        q.release_lock(lock, owner)
    return True


def _hold(q: Any, lock: str, owner: str) -> bool:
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


def settle_step(q: Any, run_id: str, step: str, child_state: str) -> bool:
    """Completes or fails a sub-workflow step for its child's end; whether
    the step changed."""
    nodes = {n.node_name: n for n in q.get_workflow_run_detail(run_id)[1]}
    node = nodes.get(step)
    if node is None or node.status not in ("pending", "running"):
        return False
    try:
        if child_state in COMPLETED:
            q.resolve_workflow_gate(run_id, step, True)
        else:
            q.fail_workflow_node(run_id, step, f"sub-workflow run ended {child_state}")
    except WorkflowRunClosed:
        return False  # the outer run ended meanwhile
    return True


def child_ended(q: Any, child_run: Any) -> None:
    """Settles the step a child run stood for, and moves its run on."""
    from orvane.workflows import tracker

    parent, step = child_run.parent_run_id, child_run.parent_node_name
    if not parent or not step:
        return
    owner = uuid.uuid4().hex
    lock = _lock_name(parent, step)
    held = _hold(q, lock, owner)
    try:
        settled = settle_step(q, parent, step, child_run.state)
    finally:
        if held:
            q.release_lock(lock, owner)
    # A starter that held the lock may have settled the step itself: the
    # outer run still has to move on from it.
    if settled or q.get_workflow_run_status(parent).state not in ENDED:
        tracker.advance(q, parent)


def check_running(q: Any, run_id: str, d: Any, listed: list[Any]) -> bool:
    """The reconcile's look at the run's running sub-workflow steps: settles
    those whose child ended (its end was not handed over); whether any was."""
    steps = [n.node_name for n in listed if n.status == "running" and d.steps.get(n.node_name, {}).get("sub_workflow")]
    if not steps:
        return False
    settled = False
    for step in steps:
        child = child_of(q, run_id, step)
        if child is None:
            continue
        if child.state in ENDED and not tracker_waits(q, child):
            settled = settle_step(q, run_id, step, child.state) or settled
    return settled


def tracker_waits(q: Any, child: Any) -> bool:
    """Whether a child's end is not its last: a failed "continue" run is still
    to be relabelled, a failed saga still to compensate."""
    from orvane.workflows import tracker

    return child.state in tracker.FAILED_RUN_STATES and not tracker.run_has_ended(q, child.id)
