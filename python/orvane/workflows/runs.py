"""Moving a run on: the steps decided, the run finished, and what follows
its end.

``advance`` decides the waiting steps that can be decided now
(``orvane.workflows.decisions``) and, with none started, finalises the run
when it is over; ``on_final`` takes a run that just ended on: a failed
"continue" run is relabelled completed_with_failures (and compensated when it
asks to be), a failed saga compensates, and a child run's end settles its
step in the parent. ``finish_fan_out`` ends a fan-out parent once its
children have all finished, and ``create_step_job`` creates the job of a step
that waited for the tracker.

Thread-safety: as the tracker's; any thread.
"""

from __future__ import annotations

import logging
from collections.abc import Mapping
from typing import Any

from orvane import _orvane
from orvane.exceptions import WorkflowNodeHasJob, WorkflowRunClosed
from orvane.task_queue import TaskQueue
from orvane.workflows import children, decisions
from orvane.workflows.definition import CHILD, Definition, Unreadable, template
from orvane.workflows.engine import NOT_STARTED, Engine

log = logging.getLogger("orvane.workflows")

_Nodes = Mapping[str, _orvane.PyWorkflowRunNode]


def advance(t: Engine, run_id: str, d: Definition, in_worker: bool = True,
            settled: _orvane.PyJob | None = None) -> None:
    """Decides the waiting steps that can be decided (their jobs, gates,
    child runs, skips); with none started, finalises the run when it is
    over. ``settled``: the job whose outcome moved the run on, which a step
    after it takes its settings from without reading it again."""
    if decisions.decide(t, run_id, d, in_worker, settled) != 0:
        return
    final = t.q.finalize_run_if_terminal(run_id)
    if final is not None:
        on_final(t, run_id, d, final)


def on_final(t: Engine, run_id: str, d: Definition, final: str) -> None:
    """What follows a run's end: a failed "continue" run is relabelled
    completed_with_failures (and compensated when it asks to be), a failed
    saga compensates, and a child run's end settles its step in the parent."""
    if final == "failed":
        if d.policy.continues:
            t.q.set_workflow_run_completed_with_failures(run_id)
            if d.policy.compensate_on_continue and t.compensate(run_id, d):
                return
        elif t.compensate(run_id, d):
            return
    if final != "compensating":
        children.run_ended(t, run_id)


def fail_step(t: Engine, run_id: str, d: Definition | None, node: str, text: str) -> None:
    """Fails a node the tracker cannot go on with, and with it the run, so
    that the run ends rather than waits (and is retried) for ever."""
    log.warning("[orvane] workflow run %s cannot go on at node '%s': %s", run_id, node, text)
    continues = d is not None and d.policy.continues
    final = t.q.mark_workflow_node_results(run_id, [(node, False, text)], skip_cascade=continues)
    if final is not None and d is not None:
        on_final(t, run_id, d, final)


def finish_fan_out(t: Engine, run_id: str, d: Definition, parent: str, recount: bool = False) -> None:
    """Finishes ``parent`` once its children have all finished (the store's
    number of settled children; ``recount``: counted from the children
    again first)."""
    q = t.q
    done = q.check_fan_out_completion(run_id, parent, recount)
    if done is None:
        return
    if done[0] or d.policy.continues:
        # In a "continue" run a failed fan-out fails only itself: what comes
        # after it is skipped by the decisions, the rest goes on.
        advance(t, run_id, d)
        return
    # A failed child fails the parent; what waited for it will not run. What
    # another worker started or settled since this read keeps what it became.
    _, nodes = q.get_workflow_run_detail(run_id)
    for n in nodes:
        if n.status in NOT_STARTED:
            q.skip_unstarted_workflow_node(run_id, n.node_name)
    final = q.finalize_run_if_terminal(run_id)
    if final is not None:
        on_final(t, run_id, d, final)


def create_step_job(t: Engine, run_id: str, d: Definition, name: str, nodes: _Nodes,
                    settled: _orvane.PyJob | None = None) -> int | None:
    """Creates the job of a waiting step: 1 once it has one (made here or by
    another worker), None when the run ended meanwhile. The job's settings
    come from the step, else from its first predecessor's job (``settled``
    when that is the one, else read)."""
    q = t.q
    step = d.steps[name]
    preds = d.preds.get(name, [])
    try:
        payload = _deferred_payload(name, step, nodes)
    except Unreadable as e:
        fail_step(t, run_id, d, name, str(e))
        return None
    model_id = next((job_id for p in preds if p in nodes and (job_id := nodes[p].job_id)), None)
    if model_id is None:
        model = None
    elif settled is not None and settled.id == model_id:
        model = settled
    else:
        model = q.get_job(model_id)
    try:
        q.create_deferred_job(
            run_id,
            name,
            payload,
            step["task_name"],
            step.get("queue") or (model.queue if model else "default"),
            _setting(step, "max_retries", model, 3),
            _setting(step, "timeout_ms", model, 300_000),
            _setting(step, "priority", model, 0),
        )
    except WorkflowRunClosed:
        return None
    except WorkflowNodeHasJob:
        pass  # another worker created it
    return 1


def _setting(step: Mapping[str, Any], key: str, model: _orvane.PyJob | None, default: int) -> int:
    if step.get(key) is not None:
        return int(step[key])
    return int(getattr(model, key)) if model is not None else default


def _deferred_payload(name: str, step: Mapping[str, Any], nodes: _Nodes) -> bytes:
    # A fan-in step gets the job ids of the children it gathers, in order.
    source = step.get("fan_in")
    if source:
        gathered = []
        for node_name, n in nodes.items():
            m = CHILD.match(node_name)
            if m and m.group(1) == source and n.job_id:
                gathered.append((int(m.group(2)), n.job_id))
        return TaskQueue.serialize_payload(([job_id for _, job_id in sorted(gathered)],))
    try:
        args = template(name, step, "args_template")
        kwargs = template(name, step, "kwargs_template")
    except ValueError as e:
        raise Unreadable(str(e)) from None
    return TaskQueue.serialize_payload(args or [], kwargs or {})
