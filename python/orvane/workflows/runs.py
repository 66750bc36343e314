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
    after it need not read again (``submitted_queue``)."""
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
    another worker), None when the run ended meanwhile. The job runs with
    the step's own settings, as a job made at submission does: a setting the
    step does not give is the queue's default, and a queue it does not name
    the one the run was submitted with (``submitted_queue``)."""
    q = t.q
    step = d.steps[name]
    try:
        payload = _deferred_payload(name, step, nodes)
    except Unreadable as e:
        fail_step(t, run_id, d, name, str(e))
        return None
    queue = step.get("queue")
    try:
        q.create_deferred_job(
            run_id,
            name,
            payload,
            step["task_name"],
            queue if queue is not None else submitted_queue(q, d, nodes, settled),
            step.get("max_retries"),
            step.get("timeout_ms"),
            step.get("priority"),
        )
    except WorkflowRunClosed:
        return None
    except WorkflowNodeHasJob:
        pass  # another worker created it
    return 1


def submitted_queue(q: _orvane.PyQueue, d: Definition, nodes: _Nodes, settled: _orvane.PyJob | None = None) -> str:
    """The queue the run was submitted with (its ``queue_default``), on which
    the steps that name no queue run. The run does not store it, its jobs
    show it: the job made at submission for a step that names no queue is on
    it, and so are the children of such a fan-out step. Found once per run
    (``settled``, when it is such a job, is not read again) and kept with the
    run's definition; "default" for a run none of whose jobs shows it (each
    step given a job at submission names its queue)."""
    known = d.learned.get("queue")
    if known is not None:
        return known
    shown = [job_id for _, job_id in sorted(
        (d.order.get(n.node_name, len(d.order)), n.job_id) for n in nodes.values()
        if n.job_id is not None and _shows_the_run_s_queue(d, n.node_name))]
    if settled is not None and settled.id in shown:
        d.learned["queue"] = settled.queue
        return settled.queue
    for job_id in shown:
        job = q.get_job(job_id)
        if job is not None:  # else gone with the archive's retention
            d.learned["queue"] = job.queue
            return job.queue
    if not shown:  # nor will any be: those jobs were all made at submission
        d.learned["queue"] = "default"
    return "default"


def _shows_the_run_s_queue(d: Definition, node: str) -> bool:
    # The step whose settings the node's job runs with: its own, or for a
    # fan-out child its fan-out step's. Only the steps given their jobs at
    # submission count, with their children (made with the fan-out job's
    # settings by every release): a later step's job may have been made by an
    # earlier release, which gave it the settings of the job before it.
    step = d.fan_out_parent(node) or node
    meta = d.steps.get(step)
    return meta is not None and step not in d.deferred and meta.get("queue") is None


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
