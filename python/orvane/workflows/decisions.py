"""What the tracker decides for the steps that submission left without a job.

A step that waits (after a fan-out, or one whose condition, gate or
sub-workflow is decided at run time, or any step after such a one) is
decided once every one of its predecessors has settled:

- a predecessor that failed, or that was skipped because something before it
  failed, skips the step ("continue" runs; a fail-fast run has ended by then);
- a step all of whose predecessors were skipped is skipped, so a condition's
  "no" reaches everything that only follows it, while a join with at least
  one completed predecessor runs;
- otherwise its condition is asked (in the worker: a predicate registered
  with ``TaskQueue.condition``); false skips the step, a predicate that
  raises, or none registered under the name, fails it;
- then a gate waits for approval (``waiting_approval``), a sub-workflow step
  starts its child run (``orvane.workflows.children``), and any other step
  gets its job.

In a "continue" run the steps that got their jobs at submission and come
after a failed step are skipped too (their jobs were failed by their
dependency, or are cancelled here). A fail-fast run in which a step failed
without a job of its own (a condition that raised, a rejected gate, a failed
child run) skips what has not started, as the cascade of a failed job does.

Every decision is written so that a second decider (another worker, the
reconcile) finds it made: a skipped or waiting node is no longer pending (a
gate is set waiting only while it is pending, so a stale decider cannot put
a decided gate back to waiting), a
created job is refused a second time (``WorkflowNodeHasJob``), and a child run is
started under a lock and looked for first. A condition may be asked twice in
a race between two workers; the two answers agree for a pure predicate.

Thread-safety: as the tracker's; every function may run on any thread.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from typing import Any

from orvane import _orvane, context
from orvane.task_queue import TaskQueue

log = logging.getLogger("orvane.workflows")

# What a predecessor may be in for its successor to be decided: closed.
DECIDABLE = _orvane.WORKFLOW_CLOSED_NODE_STATUSES
# decide()'s answer for a run that has ended: nothing to finalise.
ENDED = -1


class _ConditionFailed(Exception):
    pass


def predicate(name: str) -> Any:
    """The condition registered as ``name`` in this process, or None."""
    tq = context._queue_ref
    conditions = getattr(tq, "conditions", None)
    return conditions.get(name) if isinstance(conditions, Mapping) else None


def step_result(q: Any, run_id: str, d: Any, name: str, node: Any) -> Any:
    """A settled step's result as its successors see it: its job's result,
    the earlier run's for a cache hit, the child run for a sub-workflow, None
    for a skipped step or a gate."""
    from orvane.workflows import caching, children

    if node.status == "cache_hit":
        return caching.cached_result(q, node.result_hash)
    if node.status != "completed":
        return None
    if d.steps.get(name, {}).get("sub_workflow"):
        return children.child_result(q, run_id, name)
    if node.job_id:
        job = q.get_job(node.job_id)
        if job is not None and job.result_bytes is not None:
            return TaskQueue.deserialize_result(job.result_bytes)
    return None


def _ask(q: Any, run_id: str, d: Any, step: str, preds: list[str], nodes: Mapping[str, Any]) -> bool:
    name = d.steps[step]["condition"]
    fn = predicate(name)
    if fn is None:
        raise _ConditionFailed(
            f"condition '{name}' of step '{step}' names no registered predicate: register one with "
            f"@tq.condition({name!r}) on the TaskQueue of every worker that runs this workflow"
        )
    results = {p: step_result(q, run_id, d, p, nodes[p]) for p in preds}
    try:
        return bool(fn(results))
    except Exception as e:
        raise _ConditionFailed(f"condition '{name}' of step '{step}' raised {type(e).__name__}: {e}") from e


def _skip(q: Any, run_id: str, name: str, status: dict[str, str]) -> None:
    q.skip_workflow_node(run_id, name)
    status[name] = "skipped"


def _cascade(q: Any, run_id: str, listed: list[Any]) -> None:
    """Skips what has not started in a fail-fast run that a jobless step
    failed; a waiting gate no longer waits for anything."""
    for n in listed:
        if n.status in ("pending", "waiting_approval"):
            q.skip_workflow_node(run_id, n.node_name)


def decide(q: Any, run_id: str, d: Any, in_worker: bool = True) -> int:
    """Decides every waiting step of the run that can be decided now;
    returns how many were started (a job, a gate waiting, a child run), 0
    when the run is to be finalised, ``ENDED`` when it is over already. ``in_worker`` False (at submission)
    leaves conditions to the workers, which have the predicates."""
    from orvane.workflows import children
    from orvane.workflows import tracker as t

    if not d.deferred and not d.policy.continues:
        return 0
    run, listed = q.get_workflow_run_detail(run_id)
    if run.state not in t.OPEN_RUN_STATES:
        return ENDED
    nodes = {n.node_name: n for n in listed}
    status = {name: n.status for name, n in nodes.items()}
    if not d.policy.continues and any(status.get(s) == "failed" for s in d.steps):
        _cascade(q, run_id, listed)
        return 0
    started = 0
    tainted: set[str] = set()  # failed, or skipped for a failure before it
    for step in sorted(d.steps, key=lambda s: d.order.get(s, 0)):
        st = status.get(step)
        preds = d.preds.get(step, [])
        if st == "failed" or (st == "skipped" and any(p in tainted for p in preds)):
            tainted.add(step)
            continue
        if st != "pending":
            continue
        n = nodes[step]
        if n.job_id:
            if d.policy.continues and any(p in tainted for p in preds):
                _skip(q, run_id, step, status)
                tainted.add(step)
            continue
        if step not in d.deferred or not all(status.get(p) in DECIDABLE for p in preds):
            continue
        if any(p in tainted for p in preds):
            _skip(q, run_id, step, status)
            tainted.add(step)
            continue
        if preds and all(status[p] == "skipped" for p in preds):
            _skip(q, run_id, step, status)
            continue
        meta = d.steps[step]
        if meta.get("condition"):
            if not in_worker:
                continue
            try:
                if not _ask(q, run_id, d, step, preds, nodes):
                    _skip(q, run_id, step, status)
                    continue
            except _ConditionFailed as e:
                log.warning("[orvane] workflow run %s: %s", run_id, e)
                q.fail_workflow_node(run_id, step, str(e))
                status[step] = "failed"
                tainted.add(step)
                if not d.policy.continues:
                    _cascade(q, run_id, q.get_workflow_run_detail(run_id)[1])
                    return 0
                continue
        if meta.get("gate") is not None:
            # Written only while the gate is pending: a decider whose read is
            # stale finds it decided (or waiting) already and leaves it so.
            if q.set_workflow_node_waiting_approval(run_id, step):
                status[step] = "waiting_approval"
                started += 1
        elif meta.get("sub_workflow"):
            if children.launch(q, run_id, step, meta["sub_workflow"]):
                started += 1
            else:
                status[step] = "failed"
                tainted.add(step)
                if not d.policy.continues:
                    _cascade(q, run_id, q.get_workflow_run_detail(run_id)[1])
                    return 0
        else:
            outcome = t.create_step_job(q, run_id, d, step, nodes)
            if outcome is None:
                return started  # the run ended meanwhile
            started += outcome
    return started
