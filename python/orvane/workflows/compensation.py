"""Compensation: a failed saga undoes its completed steps.

A run that failed (a fail-fast saga, or a "continue" run that asks for it
with ``compensate_on_continue``) and has completed steps naming a
``compensate`` task moves into compensating: each such step gets a
compensation job, called with the step's result, the last completed first,
each waiting for the one before it. The run ends compensated once all have
completed, compensation_failed once one failed (those after it are taken
out with it). A compensation whose predecessor had already ended without
completing when it was to be created, which the store refuses to make wait
for it, is taken out here the way the store's cascade would have taken it
out; one whose predecessor completed and has since been purged runs
without waiting.

A compensation job is created and tied to its node in one store step that
first looks at the node, so a later caller, however stale its view, is given
the job already tied, even one that has ended; a chain an earlier caller left
part way is taken up where it stopped.

Thread-safety: as the tracker's; any thread.
"""

from __future__ import annotations

import functools
import json
from collections.abc import Iterable, Mapping

from orvane import _orvane
from orvane.task_queue import TaskQueue
from orvane.workflows import children
from orvane.workflows.definition import Definition, Unreadable
from orvane.workflows.engine import FAILED_RUN_STATES, FINAL_RUN_STATES, TERMINAL_JOB, Engine, now_ms

# The metadata member that ties a compensation job to the node it undoes:
# the native side's, which reads it back.
COMPENSATES_KEY = _orvane.WORKFLOW_COMPENSATES_KEY

_Node = _orvane.PyWorkflowRunNode

# The store's refusal of a job whose dependency is missing or can no longer
# complete, and the errors its cascade gives the jobs it takes out for a
# dependency's end (followed by ": " and that dependency's id).
_REFUSED = _orvane.DEPENDENCY_REFUSED
_FAILED, _CANCELLED = _orvane.DEPENDENCY_TAKEN_OUT_REASONS


def compensations_due(d: Definition, tasks: Mapping[str, str], run: _orvane.PyWorkflowRun,
                      listed: Iterable[_Node]) -> bool:
    """Whether a run that failed moves on into compensation: it has
    completed steps that name a compensation, and it is a failed saga or a
    "continue" run, relabelled, that asks to be compensated."""
    if d.policy.continues:
        if not d.policy.compensate_on_continue or run.state != "completed_with_failures":
            return False
    elif run.state != "failed":
        return False
    return any(n.node_name in tasks and n.status == "completed" and n.job_id for n in listed)


def run_has_ended(t: Engine, run_id: str) -> bool:
    """Whether the run has ended for good: it is in one of
    ``FINAL_RUN_STATES``, or it failed and has nothing to compensate (a saga
    that failed goes on into compensating, a "continue" run that failed is
    still to be relabelled completed_with_failures)."""
    run, listed = t.q.get_workflow_run_detail(run_id)
    if run.state in FINAL_RUN_STATES:
        return True
    if run.state not in FAILED_RUN_STATES:
        return False
    try:
        d = t.definition(run_id)
    except Unreadable:
        return True  # nothing can compensate it
    if d.policy.continues and run.state == "failed":
        return False
    return not compensations_due(d, d.compensation_tasks(), run, listed)


def _undo_order(q: _orvane.PyQueue, d: Definition, nodes: Iterable[_Node]) -> list[tuple[_Node, _orvane.PyJob | None]]:
    """The steps to undo with their jobs, the last completed first. The
    time is the job's completion as the store holds it: the node's own
    completed_at is when a tracker recorded the outcome, which after a kill
    (the reconcile) or with several workers racing can be well after a
    later step's. The graph's order breaks ties."""
    steps = [(n, q.get_job(n.job_id) if n.job_id else None) for n in nodes]

    def completed(pair: tuple[_Node, _orvane.PyJob | None]) -> tuple[int, int]:
        n, job = pair
        done = job.completed_at if job is not None and job.completed_at is not None else n.completed_at
        return done or 0, d.order.get(n.node_name, 0)

    return sorted(steps, key=completed, reverse=True)


def compensate(t: Engine, run_id: str, d: Definition) -> bool:
    """Undoes the completed steps of a failed saga run (or of a "continue"
    run that asks for it), the last completed first, each compensation
    waiting for the one before it; whether the run went compensating."""
    tasks = d.compensation_tasks()
    if not tasks:
        return False
    run, listed = t.q.get_workflow_run_detail(run_id)
    if not compensations_due(d, tasks, run, listed):
        return False
    if not t.q.set_workflow_run_compensating(run_id):
        return False  # cancelled (or compensated by another worker) since the read
    if enqueue_compensations(t.q, run_id, d, tasks, listed):
        close_compensation(t, run_id)
    return True


def _taken_out_for(q: _orvane.PyQueue, run_id: str, previous: str) -> str | None:
    """Why a compensation that was to wait for the compensation job
    `previous`, which the store no longer lets it wait for, is taken out
    (the error the cascade would have given it); None when `previous`
    completed, so that there is nothing left to wait for."""
    job = q.get_job(previous)
    if job is not None:
        if job.status == "complete":
            return None
        return f"{_CANCELLED if job.status == 'cancelled' else _FAILED}: {previous}"
    # Purged since it ended: its node tells whether it completed.
    _, listed = q.get_workflow_run_detail(run_id)
    if any(n.compensation_job_id == previous and n.status == "compensated" for n in listed):
        return None
    return f"{_FAILED}: {previous}"


def enqueue_compensations(q: _orvane.PyQueue, run_id: str, d: Definition, tasks: Mapping[str, str],
                          listed: Iterable[_Node]) -> bool:
    """Enqueues the compensation of each completed step that has none yet,
    the last completed first, each after the one before it. A chain that an
    earlier call left part way (its worker killed, the store cut off) is
    taken up where it stopped. `listed` can be well behind the store: the
    store checks the node and creates and ties its job in one step, and a
    node another caller tied meanwhile gives that caller's job, however long
    ago it ran and ended.

    The one before can have ended by the time the next is created (a worker
    ran it meanwhile); the store refuses to make a job wait for one that
    failed or was cancelled, so the step's compensation is taken out here,
    as the store's cascade takes out those created in time, and so is each
    after it. Returns whether any was taken out: the run may then be over."""
    steps = [n for n in listed
             if n.node_name in tasks and n.job_id and (n.status == "completed" or n.compensation_job_id)]
    carrier: dict[str, str] | None = None
    previous: str | None = None
    taken_out = False
    for n, job in _undo_order(q, d, steps):
        if n.compensation_job_id:
            previous = n.compensation_job_id
            continue
        if n.status != "completed":
            continue
        if carrier is None:
            carrier = q.get_workflow_trace_carrier(run_id)
        result = TaskQueue.deserialize_result(job.result_bytes) if job is not None else None
        metadata = json.dumps({"workflow_run_id": run_id, COMPENSATES_KEY: n.node_name, **carrier})
        settings = {"queue": job.queue, "max_retries": job.max_retries, "priority": job.priority} if job else {}
        create = functools.partial(
            q.create_workflow_node_compensation_job,
            run_id,
            n.node_name,
            tasks[n.node_name],
            TaskQueue.serialize_payload((result,)),
            unique_key=f"workflow-compensation:{run_id}:{n.node_name}",
            metadata=metadata,
            **settings,  # type: ignore[arg-type]
        )
        try:
            tied = create(started_at=now_ms(), depends_on=previous)
        except RuntimeError as e:
            if previous is None or str(e) != _REFUSED:
                raise
            why = _taken_out_for(q, run_id, previous)
            if why is not None:
                # `previous` stays: those after it are taken out for it too.
                q.set_workflow_node_compensation_failed(run_id, n.node_name, why, now_ms())
                taken_out = True
                continue
            tied = create(started_at=now_ms(), depends_on=None)
        if tied is None:
            # Not completed since the listing (cancelled with its run), or
            # the run no longer compensating: nothing to undo here.
            continue
        previous = tied
    return taken_out


def settle_compensation(t: Engine, run_id: str, node: str, job: _orvane.PyJob, outcome: str,
                        error: str | None) -> bool:
    """Records the outcome of a node's compensation job and closes the run
    once every compensation has ended; False when the job is not the one
    the store holds for the node."""
    n = t.stored_node(run_id, node)
    if n is None or n.compensation_job_id != job.id:
        return False
    if outcome == "completed":
        t.q.set_workflow_node_compensated(run_id, node, now_ms())
    else:
        t.q.set_workflow_node_compensation_failed(run_id, node, error or outcome, now_ms())
    close_compensation(t, run_id)
    return True


def close_compensation(t: Engine, run_id: str) -> None:
    """Ends a compensating run once every compensation has ended. A
    compensation taken out because the one before it failed never reaches the
    worker's result loop, so each job is read here."""
    q = t.q
    run, listed = q.get_workflow_run_detail(run_id)
    if run.state != "compensating":
        return
    d = t.definition(run_id)
    tasks = d.compensation_tasks()
    if any(n.node_name in tasks and n.status == "completed" and n.job_id for n in listed):
        # Steps not yet undone: the compensations were enqueued part way.
        if not enqueue_compensations(q, run_id, d, tasks, listed):
            return
        # Some were taken out for one that had ended: the run may be over.
        run, listed = q.get_workflow_run_detail(run_id)
        if run.state != "compensating" or any(
                n.node_name in tasks and n.status == "completed" and n.job_id for n in listed):
            return
    # The run's error names the first compensation that failed: those after
    # it were taken out for it.
    failure: str | None = None
    waiting = False
    undone = [n for n in listed if n.node_name in tasks and n.job_id and n.compensation_job_id]
    for n, _ in _undo_order(q, d, undone):
        if n.status == "compensating":
            job = q.get_job(n.compensation_job_id) if n.compensation_job_id else None
            if job is not None and job.status not in TERMINAL_JOB:
                waiting = True
                continue
            if job is not None and job.status == "complete":
                q.set_workflow_node_compensated(run_id, n.node_name, job.completed_at or now_ms())
                continue
            # A job purged before its outcome was recorded never settles: how
            # it ended is not known, so the step is not known to be undone.
            text = (job.error or job.status) if job is not None else f"job not found: {n.compensation_job_id}"
            ended = job.completed_at if job is not None else None
            q.set_workflow_node_compensation_failed(run_id, n.node_name, text, ended or now_ms())
            failure = failure or f"compensation of '{n.node_name}' failed: {text}"
        elif n.status == "compensation_failed":
            failure = failure or f"compensation of '{n.node_name}' failed: {n.compensation_error}"
    if waiting:
        return
    if failure is not None:
        q.set_workflow_run_compensation_failed(run_id, now_ms(), failure)
    else:
        q.set_workflow_run_compensated(run_id, now_ms())
    children.run_ended(t, run_id)
