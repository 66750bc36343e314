"""A workflow job's outcome, recorded on its node.

The worker hands every settled outcome of a workflow job (completed, dead,
cancelled) to the tracker. For a node's job the outcome is recorded
(``mark_workflow_node_result``, with the fail-fast cascade), a step whose
metadata names a ``fan_out`` task is expanded into one child per item of its
result, a fan-out parent is finished once its children have finished, and
the run moves on (``orvane.workflows.runs``). A compensation job's outcome
goes to ``orvane.workflows.compensation``.

A job's metadata only claims a node: any job of the namespace may carry the
members that name one. An outcome counts only when its job is the one the
store holds for the node (its job, or its compensation job); the reconcile
reads jobs through the nodes, so it sees only those.

Thread-safety: as the tracker's; any thread.
"""

from __future__ import annotations

import logging

from orvane import _orvane
from orvane.exceptions import (
    FanOutAlreadyExpanded,
    StoreUnavailable,
    WorkflowNodeHasJob,
    WorkflowNodeNotFound,
    WorkflowRunClosed,
)
from orvane.task_queue import TaskQueue
from orvane.workflows import caching, compensation, runs
from orvane.workflows.definition import Definition, Unreadable, child_of
from orvane.workflows.engine import FAILED_OR_SKIPPED, TERMINAL_JOB, UNSETTLED, Engine

log = logging.getLogger("orvane.workflows")

# How the store's error begins for the jobs it takes out because a job they
# depend on failed or was cancelled: such a step never ran, its run's failure
# is its dependency's.
_TAKEN_OUT: tuple[str, ...] = tuple(_orvane.DEPENDENCY_TAKEN_OUT_REASONS)


# A job's tie to its workflow: (run id, node name, compensated node), as the
# native side parses it from the job's metadata (``_orvane._workflow_tie``).
Tie = tuple[str, str | None, str | None]


def on_job_outcome(t: Engine, job: _orvane.PyJob, tie: Tie | None, outcome: str, error: str | None) -> None:
    """A settled workflow job, with its tie: ``outcome`` is "completed",
    "dead" or "cancelled". The worker hands over the job it read and the tie
    it parsed; neither is read again.

    A job's metadata is only its claim to be a node's job: any job of the
    namespace can carry those members. Only the job the store holds for the
    node (its job, or its compensation job) settles it."""
    if tie is None:
        return
    run_id, node, compensated = tie
    if compensated is not None:
        if not compensation.settle_compensation(t, run_id, compensated, job, outcome, error):
            not_its_own(run_id, compensated, job, "compensation job")
    elif node is not None:
        settle_node(t, run_id, node, job, outcome, error, tied=True)


def not_its_own(run_id: str, node: str, job: _orvane.PyJob, what: str = "job") -> None:
    log.debug("[orvane] job %s names node '%s' of workflow run %s, which is not its %s: ignored", job.id, node,
              run_id, what)


def settle_node(t: Engine, run_id: str, node: str, job: _orvane.PyJob, outcome: str, error: str | None,
                stale: bool = False, tied: bool = False) -> None:
    # `stale` outcomes come from the reconcile, which read the job through
    # the node: they are the node's own. `tied`: run_id and node are the
    # job's own tie, which the store need not parse again.
    q = t.q
    try:
        d = t.definition(run_id)
    except Unreadable as e:
        n = t.own_node(run_id, node, job)
        if n is not None and n.status in UNSETTLED:
            runs.fail_step(t, run_id, None, node, str(e))
        return
    except ValueError:  # no such run (in this namespace): not a job of one
        not_its_own(run_id, node, job)
        return
    step = d.steps.get(node, {})
    if outcome == "completed" and step.get("fan_out"):
        if not stale and t.own_node(run_id, node, job) is None:
            not_its_own(run_id, node, job)
            return
        expand(t, run_id, d, node, job, stale)
        return
    succeeded = outcome == "completed"
    if not succeeded and not error:
        error = "cancelled" if outcome == "cancelled" else "failed"
    if not succeeded and _after_a_failure(q, run_id, d, node, job.id, error):
        # Its job was failed for its dependency's failure: that makes it
        # skipped, not failed, whichever of the two outcomes came first.
        q.skip_workflow_node(run_id, node)
        runs.advance(t, run_id, d)
        return
    cached = step.get("cache") if succeeded else None
    try:
        marked = q.mark_workflow_node_result(
            job.id,
            succeeded,
            None if succeeded else error,
            skip_cascade=d.policy.continues,
            result_hash=caching.result_hash(cached, job.id) if cached else None,
            job=job,
            run_id=run_id if tied else None,
            node_name=node if tied else None,
        )
    except WorkflowNodeNotFound:
        not_its_own(run_id, node, job)  # the run has no such node
        return
    if marked is None:
        return
    final = marked[2]
    parent = d.fan_out_parent(node)
    if final is None and parent is not None:
        runs.finish_fan_out(t, run_id, d, parent)
    elif final is None:
        # The write found the run open (it ends a run whose nodes have all
        # settled); with no step to decide, looking again would only read
        # every node once more for the same answer.
        if d.deferred or d.policy.continues:
            runs.advance(t, run_id, d, settled=job)
    else:
        runs.on_final(t, run_id, d, final)


def taken_out_by_a_dependency(error: str | None) -> bool:
    return error is not None and error.startswith(_TAKEN_OUT)


def _after_a_failure(q: _orvane.PyQueue, run_id: str, d: Definition, node: str, job_id: str,
                     error: str | None) -> bool:
    """Whether a step's failed job failed only for a failure before it. A
    job the store took out for its dependency's end is one, though that
    failure may not be recorded yet: the cascade settles a chain of
    dependents at once, and their outcomes reach the tracker in any order.
    In a "continue" run a failed or skipped predecessor makes one too."""
    preds = d.preds.get(node, [])
    if not preds:
        return False
    taken_out = taken_out_by_a_dependency(error)
    if not taken_out and not d.policy.continues:
        return False
    nodes = {n.node_name: n for n in q.get_workflow_run_detail(run_id)[1]}
    # A skipped node stays skipped: its job's outcome can come after the
    # cascade skipped it.
    if node not in nodes or nodes[node].job_id != job_id:
        return False
    if nodes[node].status not in UNSETTLED and nodes[node].status != "skipped":
        return False
    return taken_out or any(p in nodes and nodes[p].status in FAILED_OR_SKIPPED for p in preds)


def _fail_parent(t: Engine, run_id: str, d: Definition, job: _orvane.PyJob, error: str) -> None:
    # Marks the parent failed; the cascade (or, in a "continue" run, the
    # tracker's skips) takes out the children left without jobs and what
    # comes after the parent.
    marked = t.q.mark_workflow_node_result(job.id, False, error, skip_cascade=d.policy.continues, job=job)
    if marked is None:
        return
    if marked[2] is None:
        if d.policy.continues:
            _skip_children(t.q, run_id, marked[1])
            runs.advance(t, run_id, d)
        return
    runs.on_final(t, run_id, d, marked[2])


def _skip_children(q: _orvane.PyQueue, run_id: str, parent: str) -> None:
    for n in q.get_workflow_run_detail(run_id)[1]:
        if n.status == "pending" and child_of(n.node_name, parent):
            q.skip_unstarted_workflow_node(run_id, n.node_name)


def expand(t: Engine, run_id: str, d: Definition, node: str, job: _orvane.PyJob, stale: bool = False) -> None:
    """Expands a completed fan-out step into one child per item of its
    result."""
    q = t.q
    try:
        items = TaskQueue.deserialize_result(job.result_bytes)
    except Exception as e:
        _fail_parent(t, run_id, d, job, f"fan-out step '{node}' result does not read: {type(e).__name__}: {e}")
        return
    # The step's result is the list of its children's arguments.
    if not isinstance(items, (list, tuple)):
        _fail_parent(t, run_id, d, job, f"fan-out step '{node}' did not return a list: {type(items).__name__}")
        return
    names = [f"{node}[{i}]" for i in range(len(items))]
    payloads = [TaskQueue.serialize_payload((item,)) for item in items]
    try:
        ids = q.expand_fan_out(
            run_id, node, names, payloads, d.steps[node]["fan_out"], job.queue, job.max_retries, job.timeout_ms,
            job.priority,
        )
    except WorkflowRunClosed:
        # The run ended (was cancelled) while the step ran: its outcome is
        # recorded, its children never start.
        q.mark_workflow_node_result(job.id, True, job=job)
        return
    except FanOutAlreadyExpanded:
        if stale:
            _take_up_expansion(t, run_id, d, node, job, payloads)
        return  # else another worker, or the reconcile, expanded it
    except ValueError as e:
        _fail_parent(t, run_id, d, job, f"fan-out failed: {e}")
        return
    except StoreUnavailable as e:
        # The store stopped answering part way (a cut connection, a restart):
        # the children's rows may be stored, and their jobs too. Once the
        # expansion is stale the reconcile takes it up and ends it, so that
        # children that ran are not thrown away with a failed parent.
        log.warning("[orvane] fan-out of node '%s' in workflow run %s left to the reconcile: %s", node, run_id, e)
        return
    except RuntimeError as e:
        # The children's rows may be stored without their jobs (a batch the
        # quota refused): the parent fails, so the run does not wait for
        # children that will never run.
        log.warning("[orvane] fan-out of node '%s' in workflow run %s failed: %s", node, run_id, e)
        _fail_parent(t, run_id, d, job, f"fan-out failed: {e}")
        return
    if not ids:  # an empty fan-out completed its parent at once
        runs.advance(t, run_id, d, settled=job)
    else:
        # Children that settled before the expansion was written out could
        # not finish the parent: their outcomes are all in by now.
        runs.finish_fan_out(t, run_id, d, node)


def _take_up_expansion(t: Engine, run_id: str, d: Definition, parent: str, job: _orvane.PyJob,
                       payloads: list[bytes]) -> None:
    """Ends the expansion of a parent whose expander stopped (killed, or its
    store stopped answering) part way, long enough ago that it is not still
    at work.
    Its writes are the children's rows, their jobs, the rows' job ids, and
    last the parent's count: without the count no child can finish the
    parent. A child stored without its job id gets it here, whatever its
    status (its dispatch may have marked it running before the id was
    written): every child's job is made under its node's unique key, so a
    job that was stored and still waits or runs is found and linked, one
    that ended (its outcome lost with the expander's worker) is recorded as
    that outcome would have been, and only one never stored is made now.
    Then the count is written and the parent finished as the expander would
    have. Children that do not match the parent's result (never the case for
    rows this tracker wrote) fail the parent."""
    q = t.q
    _, listed = q.get_workflow_run_detail(run_id)
    nodes = {n.node_name: n for n in listed}
    if nodes[parent].status not in UNSETTLED or nodes[parent].fan_out_count is not None:
        return
    kids = [n for name, n in nodes.items() if child_of(name, parent)]
    if not kids:
        return
    payload_of = {f"{parent}[{i}]": p for i, p in enumerate(payloads)}
    if sorted(n.node_name for n in kids) != sorted(payload_of):
        _fail_parent(t, run_id, d, job, "fan-out failed: its children were stored without jobs")
        return
    untied = [n for n in kids if n.job_id is None and n.status in UNSETTLED]
    wanted = {n.node_name for n in untied}
    ended = _ended_jobs_of(t, run_id, parent, wanted, nodes[parent].started_at or 0) if untied else {}
    for n in untied:
        if n.node_name in ended:
            # Recorded as its lost outcome would have been; the record links
            # the node to it.
            found = ended[n.node_name]
            settle_node(t, run_id, n.node_name, found, outcome_of(found), found.error, tied=True)
            continue
        try:
            q.create_deferred_job(
                run_id, n.node_name, payload_of[n.node_name], d.steps[parent]["fan_out"], job.queue, job.max_retries,
                job.timeout_ms, job.priority,
            )
        except WorkflowRunClosed:
            return
        except WorkflowNodeHasJob:
            pass  # linked meanwhile, by its job's outcome
    q.set_workflow_node_fan_out_count(run_id, parent, len(kids))
    runs.finish_fan_out(t, run_id, d, parent)


def outcome_of(job: _orvane.PyJob) -> str:
    """The outcome a settled job reports: "completed", "cancelled" or "dead"."""
    return {"complete": "completed", "cancelled": "cancelled"}.get(job.status, "dead")


# The ends of a job that ran. A cancelled job never ran (only a pending job
# is cancelled): a child whose job was cancelled before its expansion ended
# gets a new one, as one whose job was never stored does.
_RAN_AND_ENDED = TERMINAL_JOB - {"cancelled"}


def _ended_jobs_of(t: Engine, run_id: str, parent: str, wanted: set[str], since: int) -> dict[str, _orvane.PyJob]:
    """The jobs of ``parent``'s ``wanted`` children that ran and ended, by child: those the store
    takes for the node's own (made under its unique key; any job can name a
    node in its metadata), read from the archive and the dead letters back
    to ``since`` (the parent's start: no child is made before it). A child's
    job that ended has released its unique key, so a new job under the key
    would run the child again; the archive or the dead letters still hold
    it. Read only after a stopped expansion, which is rare enough for a scan
    of what ended since; it stops once every wanted child is found."""
    q = t.q
    found: dict[str, _orvane.PyJob] = {}

    def take(job: _orvane.PyJob | None) -> None:
        tie = _orvane._workflow_tie(job.metadata) if job is not None else None
        if job is None or tie is None or tie[0] != run_id or tie[1] not in wanted or tie[1] in found:
            return
        if child_of(tie[1], parent) and job.status in _RAN_AND_ENDED and t.own_node(run_id, tie[1], job) is not None:
            found[tie[1]] = job

    after = None
    while True:
        page, after = q.list_archived_after(limit=500, after=after)
        for j in page:
            take(j)
        if len(found) == len(wanted):
            return found
        if after is None or not page or (page[-1].completed_at or 0) < since:
            break
    after = None
    while True:
        dead, after = q.dead_letters_after(limit=500, after=after)
        for letter in dead:
            if _orvane._workflow_tie(letter["metadata"]) is not None:
                take(q.get_job(letter["original_job_id"]))
        if len(found) == len(wanted):
            return found
        if after is None or not dead or dead[-1]["failed_at"] < since:
            return found
