"""The workflow tracker: moves a submitted run on as its jobs finish.

The worker hands every settled outcome of a workflow job (completed, dead,
cancelled) to ``_on_job_outcome`` with the queue that ran it; jobs of plain
queues never come here. For a node's job the tracker records the outcome
(``mark_workflow_node_result``, with the fail-fast cascade), expands a step
whose metadata names a ``fan_out`` task into one child per item of the
step's result, finishes the fan-out parent once its children have finished
and then creates the jobs of the steps that waited for it (the fan-in and
what follows it), finalises the run, and for a failed run whose steps name
``compensate`` tasks enqueues the compensations of the completed steps, the
last completed first, and closes the run once they have finished.

Outcomes can be lost: a worker killed between the settle and its tracker
call. While a worker runs, ``Reconciler`` passes over the running and
compensating runs every few seconds and settles what a lost outcome left
behind (nodes whose jobs ended, fan-outs whose children all finished, steps
whose predecessors completed), so that a run never stays running after its
jobs ended.

A job's metadata only claims a node: any job of the namespace may carry
the members that name one. An outcome counts only when its job is the one
the store holds for the node (its job, or its compensation job); the
reconcile reads jobs through the nodes, so it sees only those.

Several workers may share one store, so every step is safe to take twice:
a second expansion of a parent is refused, ``check_fan_out_completion``
answers one caller only, ``create_deferred_job`` refuses a node that has a
job, and a compensation job is created and tied to its node in one store
step that first looks at the node, so a later caller, however stale its
view, is given the job already tied, even one that has ended. The
reconcile leaves a job that ended less than ``RECONCILE_GRACE_MS`` ago to
the worker that settled it.

A run that ended stays ended: the store refuses to move it out of
completed, cancelled, compensated or compensation_failed (and failed only
into its saga), and no node starts in a run that is not open. An outcome
that arrives after its run was cancelled is recorded on its node and
nothing more: ``mark_workflow_node_result`` answers with the run's own
state, and the expansion or deferred job it would have led to is refused
with ``WorkflowRunClosed``. The tracker tells the engine's refusals apart by
their classes (``orvane.exceptions``), never by their wording.

Thread-safety: every function may run on any thread; the worker calls in
from its result loop and the reconciler from a thread of its own.
"""

from __future__ import annotations

import json
import logging
import random
import re
import threading
import time
from collections import OrderedDict
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Any

from orvane import _orvane
from orvane.exceptions import FanOutAlreadyExpanded, StoreUnavailable, WorkflowNodeHasJob, WorkflowRunClosed
from orvane.task_queue import TaskQueue
from orvane.workflows import caching, children, decisions, definitions, options
from orvane.workflows.options import Policy

log = logging.getLogger("orvane.workflows")

# The metadata member that ties a compensation job to the node it undoes.
COMPENSATES_KEY = "workflow_compensates"

RECONCILE_INTERVAL_S = 5.0
# A job that ended this recently is still its own worker's to report.
RECONCILE_GRACE_MS = 3000
# Runs looked at per state and pass; a larger backlog is walked a page per
# pass.
RECONCILE_RUNS = 100
# How long a stopping run waits for a reconcile pass under way.
STOP_WAIT_S = 2.0
# Jobs read per pass at most, over all runs.
RECONCILE_JOB_READS = 2000
# A run still pending this long after it was created was left by a
# submission cut off with the store: its own "failed" write was lost with
# it, and nothing else moves a pending run on. A sub-workflow's child run is
# its parent step's instead: its start is finished while the step is open.
SUBMISSION_GRACE_MS = 60_000


# The status sets are the engine's own (``orvane._orvane``), so that the
# tracker and the engine judge a run alike.
#
# The states a run never leaves. A run that failed (failed,
# completed_with_failures) has ended too unless it compensates: a saga
# moves on into compensating and ends compensated or compensation_failed
# (``run_has_ended`` tells the two apart).
FAILED_RUN_STATES = frozenset({"failed", "completed_with_failures"})
FINAL_RUN_STATES = _orvane.WORKFLOW_TERMINAL_RUN_STATES - FAILED_RUN_STATES
# The states in which a run starts nodes.
OPEN_RUN_STATES = _orvane.WORKFLOW_OPEN_RUN_STATES

_TERMINAL_JOB = {"complete", "failed", "dead", "cancelled"}
# How the store's error begins for the jobs it takes out because a job they
# depend on failed or was cancelled: such a step never ran, its run's failure
# is its dependency's.
_TAKEN_OUT: tuple[str, ...] = tuple(_orvane.DEPENDENCY_TAKEN_OUT_REASONS)
_CHILD = re.compile(r"^(.*)\[(\d+)\]$")


def _now_ms() -> int:
    return int(time.time() * 1000)


# ---- What a run's definition says ------------------------------------------


@dataclass(frozen=True)
class _Definition:
    steps: dict[str, dict[str, Any]]  # the step metadata by step name
    preds: dict[str, list[str]]  # the predecessors of each step
    order: dict[str, int]  # a topological position per step
    deferred: frozenset[str]  # the steps whose jobs the tracker creates
    policy: Policy = Policy()

    def fan_out_parent(self, node_name: str) -> str | None:
        """The fan-out step a child node belongs to, or None."""
        m = _CHILD.match(node_name)
        if m is None or not self.steps.get(m.group(1), {}).get("fan_out"):
            return None
        return m.group(1)


def _parse_graph(dag: bytes | str) -> tuple[dict[str, list[str]], dict[str, int]]:
    preds, order, _ = _read_graph(dag)
    return preds, order


def _read_graph(dag: bytes | str) -> tuple[dict[str, list[str]], dict[str, int], Policy]:
    doc = json.loads(dag)
    names = [n["name"] for n in doc.get("nodes", [])]
    preds: dict[str, list[str]] = {n: [] for n in names}
    for e in doc.get("edges", []):
        preds.setdefault(e["to"], []).append(e["from"])
    order: dict[str, int] = {}
    remaining = dict(preds)
    while remaining:
        ready = sorted(n for n, p in remaining.items() if all(x in order for x in p))
        if not ready:  # not a DAG: the engine refuses those, keep going anyway
            ready = sorted(remaining)
        for n in ready:
            order[n] = len(order)
            del remaining[n]
    return preds, order, options.read_policy(doc)


# Definitions never change once registered: kept per run, bounded.
_definitions: OrderedDict[str, _Definition] = OrderedDict()
_definitions_lock = threading.Lock()
_DEFINITIONS_KEPT = 1024


class _Unreadable(Exception):
    """What the tracker cannot go on with: a definition or a template that
    does not read. Retrying cannot mend it, so the node (and the run) fails
    with this text, once."""


def _definition(q: Any, run_id: str) -> _Definition:
    with _definitions_lock:
        found = _definitions.get(run_id)
        if found is not None:
            _definitions.move_to_end(run_id)
            return found
    dag, metadata = q.get_workflow_definition_dag(run_id), q.get_workflow_step_metadata(run_id)
    try:
        preds, order, policy = _read_graph(dag)
        steps = json.loads(metadata)
        if not isinstance(steps, dict) or not all(isinstance(m, dict) for m in steps.values()):
            raise ValueError("the step metadata is not an object of objects")
        deferred = frozenset(waiting_steps(steps, preds))
    except (ValueError, KeyError, TypeError, AttributeError) as e:
        raise _Unreadable(f"the definition of workflow run {run_id} does not read: {type(e).__name__}: {e}") from e
    found = _Definition(steps, preds, order, deferred, policy)
    with _definitions_lock:
        _definitions[run_id] = found
        while len(_definitions) > _DEFINITIONS_KEPT:
            _definitions.popitem(last=False)
    return found


# ---- Submission --------------------------------------------------------------


def deferred_steps(steps: Iterable[str], preds: Mapping[str, list[str]], fan_out: Iterable[str]) -> set[str]:
    """The steps downstream of a fan-out step: their jobs wait for the
    children, so they are created by the tracker rather than at submission."""
    return options.downstream(options.successors(steps, preds), fan_out)


def waiting_steps(steps: Mapping[str, Mapping[str, Any]], preds: Mapping[str, list[str]]) -> set[str]:
    """The steps that get their jobs from the tracker: those after a fan-out,
    and those decided at run time (a condition, a gate, a sub-workflow) with
    every step after them."""
    fan_out = [s for s, m in steps.items() if m.get("fan_out")]
    return deferred_steps(steps, preds, fan_out) | options.late_steps(steps, preds)


_TEMPLATES = (("args_template", list, "a JSON list"), ("kwargs_template", dict, "a JSON object"))


def _template(step: str, meta: Mapping[str, Any], key: str) -> Any:
    """The step's template ``key`` read, or None when it has none; raises
    ValueError naming the step when it is not the JSON it must be."""
    kind, shape = next((k, sh) for name, k, sh in _TEMPLATES if name == key)
    text = meta.get(key)
    if not text:
        return None
    try:
        value = json.loads(text)
    except (ValueError, TypeError) as e:
        raise ValueError(f"step '{step}': {key} is not {shape}: {e}") from None
    if not isinstance(value, kind):
        raise ValueError(f"step '{step}': {key} is not {shape}: it reads as a {type(value).__name__}")
    return value


def _check_steps(steps: Mapping[str, Mapping[str, Any]], preds: Mapping[str, list[str]]) -> None:
    """Refuses what would leave a run unable to go on once it ran part way:
    a template that does not read, a fan-in that gathers nothing."""
    for step, meta in steps.items():
        for key, _, _ in _TEMPLATES:
            _template(step, meta, key)
        source = meta.get("fan_in")
        if not source:
            continue
        if source not in steps:
            raise ValueError(f"step '{step}': fan_in names step '{source}', which the workflow does not have")
        if not steps[source].get("fan_out"):
            raise ValueError(f"step '{step}': fan_in names step '{source}', which is not a fan-out step")
        if step not in deferred_steps(steps, preds, [source]):
            raise ValueError(f"step '{step}': fan_in names step '{source}', which it does not come after")


def submit_workflow(
    q: Any,
    name: str,
    version: int,
    builder: Any,
    payloads: Mapping[str, bytes] | None = None,
    *,
    compensate: Mapping[str, str] | None = None,
    gates: Mapping[str, str] | None = None,
    cache: Mapping[str, str] | None = None,
    base_run_id: str | None = None,
    sub_workflows: Mapping[str, Any] | None = None,
    on_failure: str = options.FAIL_FAST,
    compensate_on_continue: bool = False,
    queue_default: str = "default",
    params_json: str | None = None,
    traceparent: str | None = None,
    tracestate: str | None = None,
) -> Any:
    """Submits the workflow ``builder`` describes and returns its handle.

    ``payloads`` maps a step to its job's payload (``TaskQueue.serialize_payload``);
    a step left out is called with no arguments. A step with ``fan_out`` (a
    task name) returns a list, and each item becomes one child job of that
    task, called with the item; a step with ``fan_in`` (the fan-out step's
    name) is called with the list of the children's job ids once they have
    all finished. The steps after a fan-out are created by the tracker when
    their predecessors have completed, with the arguments of their
    ``args_template`` (a JSON list) and ``kwargs_template`` (a JSON object).
    ``compensate`` maps a step to the task that undoes it, called with the
    step's result, when a later step fails the run. ``params_json`` (JSON
    text) is this run's own data; a step's task reads it, and any step's
    result, with ``orvane.workflows.read_run``.

    A step built with ``condition="name"`` runs only when the predicate
    registered with ``@tq.condition("name")`` says so, given its
    predecessors' results. ``gates`` maps a step to what its approval
    approves: the step waits (``waiting_approval``) for
    ``q.resolve_workflow_gate(run_id, step, approved)`` instead of running a
    job. ``cache`` maps a step to a key: with ``base_run_id``, a step that
    run completed under the same key is served from it (``cache_hit``).
    ``sub_workflows`` maps a step to ``(builder, name, version)`` (or with a
    fourth element, a dict of these keywords for the child): the step runs
    that workflow as a child run (nested at most ``options.MAX_DEPTH``
    levels; every definition the tree carries is checked against the others
    and the store first). ``on_failure="continue"`` fails only the
    failed step and skips what depends on it, and the run ends
    ``completed_with_failures``; ``compensate_on_continue`` then compensates
    its completed steps as a failed saga does.
    """
    dag, steps = options.apply(
        *builder.serialize(),
        compensate=compensate,
        gates=gates,
        cache=cache,
        sub_workflows=sub_workflows,
        on_failure=on_failure,
        compensate_on_continue=compensate_on_continue,
    )
    preds, _ = _parse_graph(dag)
    _check_steps(steps, preds)
    deferred = waiting_steps(steps, preds)
    after_fan_out = deferred_steps(steps, preds, [s for s, m in steps.items() if m.get("fan_out")])
    given = dict(payloads or {})
    unknown = sorted(set(given) - set(steps))
    if unknown:
        raise ValueError(f"payloads name steps the workflow does not have: {', '.join(unknown)}")
    decided = sorted((set(given) & deferred) - after_fan_out)
    if decided:
        raise ValueError(
            f"payloads name steps decided as the run goes (a condition, a gate, a sub-workflow, or after "
            f"one): {', '.join(decided)}; their jobs are created once their predecessors have settled, so give "
            "their arguments as args_template (a JSON list) and kwargs_template (a JSON object) of add_step"
        )
    late = sorted(set(given) & deferred)
    if late:
        raise ValueError(
            f"payloads name steps that run after a fan-out: {', '.join(late)}; their jobs are created once the "
            "fan-out has finished, so give their arguments as args_template (a JSON list) and kwargs_template "
            "(a JSON object) of add_step"
        )
    if params_json is not None:
        try:
            json.loads(params_json)
        except (ValueError, TypeError) as e:
            raise ValueError(f"params_json is not JSON text: {e}") from None
    metadata = definitions.prepare(q, name, version, dag, steps)
    hits = caching.hits(q, base_run_id, steps, deferred) if base_run_id is not None else {}
    node_payloads = {s: given.get(s, b"") for s in steps if s not in deferred and s not in hits}
    handle = q.submit_workflow(
        name,
        version,
        dag,
        metadata,
        node_payloads,
        queue_default,
        params_json,
        sorted(deferred) or None,
        cache_hit_nodes=hits or None,
        traceparent=traceparent,
        tracestate=tracestate,
    )
    if hits or any(not preds.get(s) for s in deferred):
        start_run(q, handle.run_id)
    return handle


def start_run(q: Any, run_id: str) -> None:
    """Moves a run just submitted on as far as the submitter can: its first
    gates wait and its first sub-workflows start, and a run all of whose
    steps were served from the cache ends. Conditions are the workers'."""
    _advance(q, run_id, _definition(q, run_id), in_worker=False)


# ---- Outcomes --------------------------------------------------------------


def _job_tie(job: Any) -> tuple[str, str | None, str | None] | None:
    """(run id, node name, compensated node) from a job's metadata."""
    if job is None or not job.metadata:
        return None
    try:
        md = json.loads(job.metadata)
    except ValueError:
        return None
    if not isinstance(md, dict) or not isinstance(md.get("workflow_run_id"), str):
        return None
    node = md.get("workflow_node_name")
    comp = md.get(COMPENSATES_KEY)
    return md["workflow_run_id"], node if isinstance(node, str) else None, comp if isinstance(comp, str) else None


def _on_job_outcome(q: Any, job_id: str, outcome: str, error: str | None) -> None:
    """The worker's call for a settled workflow job: ``outcome`` is
    "completed", "dead" or "cancelled".

    A job's metadata is only its claim to be a node's job: any job of the
    namespace can carry those members. Only the job the store holds for the
    node (its job, or its compensation job) settles it."""
    job = q.get_job(job_id)
    tie = _job_tie(job)
    if tie is None:
        return
    run_id, node, compensated = tie
    if compensated is not None:
        _settle_compensation(q, run_id, compensated, job, outcome, error)
    elif node is not None:
        _settle_node(q, run_id, node, job, outcome, error)


def _stored_node(q: Any, run_id: str, node: str) -> Any:
    """The node as the store holds it, or None (also for a run that is not
    there or not in the queue's namespace)."""
    try:
        _, listed = q.get_workflow_run_detail(run_id)
    except ValueError:
        return None
    return next((n for n in listed if n.node_name == node), None)


def _not_its_own(run_id: str, node: str, job: Any, what: str = "job") -> None:
    log.debug("[orvane] job %s names node '%s' of workflow run %s, which is not its %s: ignored", job.id, node,
              run_id, what)


def _fail_step(q: Any, run_id: str, d: _Definition | None, node: str, text: str) -> None:
    """Fails a node the tracker cannot go on with, and with it the run, so
    that the run ends rather than waits (and is retried) for ever."""
    log.warning("[orvane] workflow run %s cannot go on at node '%s': %s", run_id, node, text)
    continues = d is not None and d.policy.continues
    final = q.mark_workflow_node_results(run_id, [(node, False, text)], skip_cascade=continues)
    if final is not None and d is not None:
        _on_final(q, run_id, d, final)


def _settle_node(
    q: Any, run_id: str, node: str, job: Any, outcome: str, error: str | None, stale: bool = False
) -> None:
    # `stale` outcomes come from the reconcile, which read the job through
    # the node: they are the node's own.
    try:
        d = _definition(q, run_id)
    except _Unreadable as e:
        n = _stored_node(q, run_id, node)
        if n is not None and n.job_id == job.id and n.status in ("pending", "running"):
            _fail_step(q, run_id, None, node, str(e))
        return
    except ValueError:  # no such run (in this namespace): not a job of one
        _not_its_own(run_id, node, job)
        return
    step = d.steps.get(node, {})
    if outcome == "completed" and step.get("fan_out"):
        n = None if stale else _stored_node(q, run_id, node)
        if not stale and (n is None or n.job_id != job.id):
            _not_its_own(run_id, node, job)
            return
        _expand(q, run_id, d, node, job, stale)
        return
    succeeded = outcome == "completed"
    if not succeeded and not error:
        error = "cancelled" if outcome == "cancelled" else "failed"
    if not succeeded and _after_a_failure(q, run_id, d, node, job.id, error):
        # Its job was failed for its dependency's failure: that makes it
        # skipped, not failed, whichever of the two outcomes came first.
        q.skip_workflow_node(run_id, node)
        _advance(q, run_id, d)
        return
    cached = step.get("cache") if succeeded else None
    try:
        marked = q.mark_workflow_node_result(
            job.id,
            succeeded,
            None if succeeded else error,
            skip_cascade=d.policy.continues,
            result_hash=caching.result_hash(cached, job.id) if cached else None,
        )
    except RuntimeError as e:
        if f"node '{node}' not found in workflow run" not in str(e):
            raise
        _not_its_own(run_id, node, job)  # the run has no such node
        return
    if marked is None:
        return
    final = marked[2]
    parent = d.fan_out_parent(node)
    if final is None and parent is not None:
        _finish_fan_out(q, run_id, d, parent)
    elif final is None:
        _advance(q, run_id, d)
    else:
        _on_final(q, run_id, d, final)


def _taken_out_by_a_dependency(error: str | None) -> bool:
    return error is not None and error.startswith(_TAKEN_OUT)


def _after_a_failure(q: Any, run_id: str, d: _Definition, node: str, job_id: str, error: str | None) -> bool:
    """Whether a step's failed job failed only for a failure before it. A
    job the store took out for its dependency's end is one, though that
    failure may not be recorded yet: the cascade settles a chain of
    dependents at once, and their outcomes reach the tracker in any order.
    In a "continue" run a failed or skipped predecessor makes one too."""
    preds = d.preds.get(node, [])
    if not preds:
        return False
    taken_out = _taken_out_by_a_dependency(error)
    if not taken_out and not d.policy.continues:
        return False
    nodes = {n.node_name: n for n in q.get_workflow_run_detail(run_id)[1]}
    # A skipped node stays skipped: its job's outcome can come after the
    # cascade skipped it.
    if node not in nodes or nodes[node].job_id != job_id or nodes[node].status not in ("pending", "running", "skipped"):
        return False
    return taken_out or any(p in nodes and nodes[p].status in ("failed", "skipped") for p in preds)


def _fail_parent(q: Any, run_id: str, d: _Definition, job: Any, error: str) -> None:
    # Marks the parent failed; the cascade (or, in a "continue" run, the
    # tracker's skips) takes out the children left without jobs and what
    # comes after the parent.
    marked = q.mark_workflow_node_result(job.id, False, error, skip_cascade=d.policy.continues)
    if marked is None:
        return
    if marked[2] is None:
        if d.policy.continues:
            _skip_children(q, run_id, marked[1])
            _advance(q, run_id, d)
        return
    _on_final(q, run_id, d, marked[2])


def _skip_children(q: Any, run_id: str, parent: str) -> None:
    for n in q.get_workflow_run_detail(run_id)[1]:
        if n.status == "pending" and _child_of(n.node_name, parent):
            q.skip_workflow_node(run_id, n.node_name)


def _expand(q: Any, run_id: str, d: _Definition, node: str, job: Any, stale: bool = False) -> None:
    try:
        items = TaskQueue.deserialize_result(job.result_bytes)
    except Exception as e:
        _fail_parent(q, run_id, d, job, f"fan-out step '{node}' result does not read: {type(e).__name__}: {e}")
        return
    # The step's result is the list of its children's arguments.
    if not isinstance(items, (list, tuple)):
        _fail_parent(q, run_id, d, job, f"fan-out step '{node}' did not return a list: {type(items).__name__}")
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
        q.mark_workflow_node_result(job.id, True)
        return
    except FanOutAlreadyExpanded:
        if stale:
            _take_up_expansion(q, run_id, d, node, job, payloads)
        return  # else another worker, or the reconcile, expanded it
    except ValueError as e:
        _fail_parent(q, run_id, d, job, f"fan-out failed: {e}")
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
        _fail_parent(q, run_id, d, job, f"fan-out failed: {e}")
        return
    if not ids:  # an empty fan-out completed its parent at once
        _advance(q, run_id, d)
    else:
        # Children that settled before the expansion was written out could
        # not finish the parent: their outcomes are all in by now.
        _finish_fan_out(q, run_id, d, node)


def _take_up_expansion(q: Any, run_id: str, d: _Definition, parent: str, job: Any, payloads: list[bytes]) -> None:
    """Ends the expansion of a parent whose expander stopped (killed, or its
    store stopped answering) part way, long enough ago that it is not still
    at work.
    Its writes are the children's rows, their jobs, the rows' job ids, and
    last the parent's count: without the count no child can finish the
    parent. A child stored without its job id gets it here: every child's
    job is made under its node's unique key, so a job that was stored and
    still waits or runs is found and linked, and one never stored is made
    now. Then the count is written and the parent finished as the expander
    would have. Children that do not match the parent's result (never the
    case for rows this tracker wrote) fail the parent."""
    _, listed = q.get_workflow_run_detail(run_id)
    nodes = {n.node_name: n for n in listed}
    if nodes[parent].status not in ("pending", "running") or nodes[parent].fan_out_count is not None:
        return
    children = [n for name, n in nodes.items() if _child_of(name, parent)]
    if not children:
        return
    payload_of = {f"{parent}[{i}]": p for i, p in enumerate(payloads)}
    if sorted(n.node_name for n in children) != sorted(payload_of):
        _fail_parent(q, run_id, d, job, "fan-out failed: its children were stored without jobs")
        return
    for n in children:
        if n.job_id is not None or n.status != "pending":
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
    q.set_workflow_node_fan_out_count(run_id, parent, len(children))
    _finish_fan_out(q, run_id, d, parent)


def _child_of(name: str, parent: str) -> bool:
    m = _CHILD.match(name)
    return m is not None and m.group(1) == parent


def _finish_fan_out(q: Any, run_id: str, d: _Definition, parent: str) -> None:
    done = q.check_fan_out_completion(run_id, parent)
    if done is None:
        return
    if done[0] or d.policy.continues:
        # In a "continue" run a failed fan-out fails only itself: what comes
        # after it is skipped by the decisions, the rest goes on.
        _advance(q, run_id, d)
        return
    # A failed child fails the parent; what waited for it will not run.
    _, nodes = q.get_workflow_run_detail(run_id)
    for n in nodes:
        if n.status in ("pending", "waiting_approval"):
            q.skip_workflow_node(run_id, n.node_name)
    final = q.finalize_run_if_terminal(run_id)
    if final is not None:
        _on_final(q, run_id, d, final)


def advance(q: Any, run_id: str, in_worker: bool | None = None) -> None:
    """Moves a run on after a change made outside its jobs' outcomes: a
    decision (a gate resolved), its sub-workflow step's child ended, a
    condition answered on its own thread. ``in_worker`` None: whether a
    worker runs in this process (see ``decisions.decide``)."""
    if in_worker is None:
        in_worker = _worker_runs_here()
    _advance(q, run_id, _definition(q, run_id), in_worker)


def _decided(q: Any, run_id: str) -> None:
    """The engine's call once it accepted a decision on a run (a gate
    approved or rejected): the run moves on in the same call instead of at
    the next reconcile, which stays the safety net. A failure is logged: the
    decision stands.

    A thread that is starting a sub-workflow step holds that step's lock: a
    run it ended here must not settle the step before the starter has
    written it running, so its move on goes to a thread of its own, which
    waits for the starter as any other would."""
    if getattr(children._starting, "held", None):
        threading.Thread(target=_move_on, args=(q, run_id), name="orvane-workflow-decided", daemon=True).start()
    else:
        _move_on(q, run_id)


def _move_on(q: Any, run_id: str) -> None:
    try:
        advance(q, run_id)
    except Exception:
        log.exception("[orvane] workflow run %s: moving on after a decision failed; the reconcile takes it up", run_id)


def _advance(q: Any, run_id: str, d: _Definition, in_worker: bool = True) -> None:
    """Decides the waiting steps that can be decided (their jobs, gates,
    child runs, skips); with none started, finalises the run when it is
    over."""
    if decisions.decide(q, run_id, d, in_worker) != 0:
        return
    final = q.finalize_run_if_terminal(run_id)
    if final is not None:
        _on_final(q, run_id, d, final)


def _on_final(q: Any, run_id: str, d: _Definition, final: str) -> None:
    """What follows a run's end: a failed "continue" run is relabelled
    completed_with_failures (and compensated when it asks to be), a failed
    saga compensates, and a child run's end settles its step in the parent."""
    if final == "failed":
        if d.policy.continues:
            q.set_workflow_run_completed_with_failures(run_id)
            if d.policy.compensate_on_continue and _compensate(q, run_id, d):
                return
        elif _compensate(q, run_id, d):
            return
    if final != "compensating":
        _ended(q, run_id)


def _ended(q: Any, run_id: str) -> None:
    run = q.get_workflow_run_detail(run_id)[0]
    if run.parent_run_id and run.state in children.ENDED:
        children.child_ended(q, run)


def create_step_job(q: Any, run_id: str, d: _Definition, name: str, nodes: Mapping[str, Any]) -> int | None:
    """Creates the job of a waiting step: 1 once it has one (made here or by
    another worker), None when the run ended meanwhile."""
    step = d.steps[name]
    preds = d.preds.get(name, [])
    try:
        payload = _deferred_payload(q, name, step, nodes)
    except _Unreadable as e:
        _fail_step(q, run_id, d, name, str(e))
        return None
    model = next((q.get_job(nodes[p].job_id) for p in preds if p in nodes and nodes[p].job_id), None)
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


def _setting(step: Mapping[str, Any], key: str, model: Any, default: int) -> int:
    if step.get(key) is not None:
        return int(step[key])
    return int(getattr(model, key)) if model is not None else default


def _deferred_payload(q: Any, name: str, step: Mapping[str, Any], nodes: Mapping[str, Any]) -> bytes:
    # A fan-in step gets the job ids of the children it gathers, in order.
    source = step.get("fan_in")
    if source:
        children = []
        for name, n in nodes.items():
            m = _CHILD.match(name)
            if m and m.group(1) == source and n.job_id:
                children.append((int(m.group(2)), n.job_id))
        return TaskQueue.serialize_payload(([job_id for _, job_id in sorted(children)],))
    try:
        args = _template(name, step, "args_template")
        kwargs = _template(name, step, "kwargs_template")
    except ValueError as e:
        raise _Unreadable(str(e)) from None
    return TaskQueue.serialize_payload(args or [], kwargs or {})


# ---- Compensation -------------------------------------------------------------


def _compensation_tasks(d: _Definition) -> dict[str, str]:
    """The compensation task of each step that has one."""
    return {s: m["compensate"] for s, m in d.steps.items() if m.get("compensate")}


def _compensations_due(d: _Definition, tasks: Mapping[str, str], run: Any, listed: Iterable[Any]) -> bool:
    """Whether a run that failed moves on into compensation: it has
    completed steps that name a compensation, and it is a failed saga or a
    "continue" run, relabelled, that asks to be compensated."""
    if d.policy.continues:
        if not d.policy.compensate_on_continue or run.state != "completed_with_failures":
            return False
    elif run.state != "failed":
        return False
    return any(n.node_name in tasks and n.status == "completed" and n.job_id for n in listed)


def run_has_ended(q: Any, run_id: str) -> bool:
    """Whether the run has ended for good: it is in one of
    ``FINAL_RUN_STATES``, or it failed and has nothing to compensate (a saga
    that failed goes on into compensating, a "continue" run that failed is
    still to be relabelled completed_with_failures)."""
    run, listed = q.get_workflow_run_detail(run_id)
    if run.state in FINAL_RUN_STATES:
        return True
    if run.state not in FAILED_RUN_STATES:
        return False
    try:
        d = _definition(q, run_id)
    except _Unreadable:
        return True  # nothing can compensate it
    if d.policy.continues and run.state == "failed":
        return False
    return not _compensations_due(d, _compensation_tasks(d), run, listed)

def _undo_order(q: Any, d: _Definition, nodes: Iterable[Any]) -> list[tuple[Any, Any]]:
    """The steps to undo with their jobs, the last completed first. The
    time is the job's completion as the store holds it: the node's own
    completed_at is when a tracker recorded the outcome, which after a kill
    (the reconcile) or with several workers racing can be well after a
    later step's. The graph's order breaks ties."""
    steps = [(n, q.get_job(n.job_id)) for n in nodes]

    def completed(pair: tuple[Any, Any]) -> tuple[int, int]:
        n, job = pair
        done = job.completed_at if job is not None and job.completed_at is not None else n.completed_at
        return done or 0, d.order.get(n.node_name, 0)

    return sorted(steps, key=completed, reverse=True)


def _compensate(q: Any, run_id: str, d: _Definition) -> bool:
    """Undoes the completed steps of a failed saga run (or of a "continue"
    run that asks for it), the last completed first, each compensation
    waiting for the one before it; whether the run went compensating."""
    tasks = _compensation_tasks(d)
    if not tasks:
        return False
    run, listed = q.get_workflow_run_detail(run_id)
    if not _compensations_due(d, tasks, run, listed):
        return False
    if not q.set_workflow_run_compensating(run_id):
        return False  # cancelled (or compensated by another worker) since the read
    _enqueue_compensations(q, run_id, d, tasks, listed)
    return True


def _enqueue_compensations(q: Any, run_id: str, d: _Definition, tasks: Mapping[str, str], listed: Iterable[Any]) -> None:
    """Enqueues the compensation of each completed step that has none yet,
    the last completed first, each after the one before it. A chain that an
    earlier call left part way (its worker killed, the store cut off) is
    taken up where it stopped. `listed` can be well behind the store: the
    store checks the node and creates and ties its job in one step, and a
    node another caller tied meanwhile gives that caller's job, however long
    ago it ran and ended."""
    steps = [n for n in listed if n.node_name in tasks and n.job_id and (n.status == "completed" or n.compensation_job_id)]
    carrier: dict[str, str] | None = None
    previous: str | None = None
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
        tied = q.create_workflow_node_compensation_job(
            run_id,
            n.node_name,
            tasks[n.node_name],
            TaskQueue.serialize_payload((result,)),
            unique_key=f"workflow-compensation:{run_id}:{n.node_name}",
            metadata=metadata,
            started_at=_now_ms(),
            depends_on=previous,
            **settings,
        )
        if tied is None:
            # Not completed since the listing (cancelled with its run), or
            # the run no longer compensating: nothing to undo here.
            continue
        previous = tied


def _settle_compensation(q: Any, run_id: str, node: str, job: Any, outcome: str, error: str | None) -> None:
    n = _stored_node(q, run_id, node)
    if n is None or n.compensation_job_id != job.id:
        _not_its_own(run_id, node, job, "compensation job")
        return
    if outcome == "completed":
        q.set_workflow_node_compensated(run_id, node, _now_ms())
    else:
        q.set_workflow_node_compensation_failed(run_id, node, error or outcome, _now_ms())
    _close_compensation(q, run_id)


def _close_compensation(q: Any, run_id: str) -> None:
    """Ends a compensating run once every compensation has ended. A
    compensation taken out because the one before it failed never reaches the
    worker's result loop, so each job is read here."""
    run, listed = q.get_workflow_run_detail(run_id)
    if run.state != "compensating":
        return
    d = _definition(q, run_id)
    tasks = _compensation_tasks(d)
    if any(n.node_name in tasks and n.status == "completed" and n.job_id for n in listed):
        # Steps not yet undone: the compensations were enqueued part way.
        _enqueue_compensations(q, run_id, d, tasks, listed)
        return
    # The run's error names the first compensation that failed: those after
    # it were taken out for it.
    failure: str | None = None
    waiting = False
    undone = [n for n in listed if n.node_name in tasks and n.job_id and n.compensation_job_id]
    for n, _ in _undo_order(q, d, undone):
        if n.status == "compensating":
            job = q.get_job(n.compensation_job_id) if n.compensation_job_id else None
            if job is None or job.status not in _TERMINAL_JOB:
                waiting = True
                continue
            if job.status == "complete":
                q.set_workflow_node_compensated(run_id, n.node_name, job.completed_at or _now_ms())
                continue
            text = job.error or job.status
            q.set_workflow_node_compensation_failed(run_id, n.node_name, text, job.completed_at or _now_ms())
            failure = failure or f"compensation of '{n.node_name}' failed: {text}"
        elif n.status == "compensation_failed":
            failure = failure or f"compensation of '{n.node_name}' failed: {n.compensation_error}"
    if waiting:
        return
    if failure is not None:
        q.set_workflow_run_compensation_failed(run_id, _now_ms(), failure)
    else:
        q.set_workflow_run_compensated(run_id, _now_ms())
    _ended(q, run_id)


# ---- Reconcile ---------------------------------------------------------------


def _outcome_of(job: Any) -> str:
    return {"complete": "completed", "cancelled": "cancelled"}.get(job.status, "dead")


def reconcile_run(q: Any, run_id: str, budget: list[int] | None = None) -> None:
    """Settles what lost outcomes left of one run. ``budget`` holds how many
    more jobs this pass may read; a run with more unfinished nodes than that
    has a random share of them read, the rest in later passes.

    The outcomes found are recorded together (``mark_workflow_node_results``),
    which reads the run's nodes once for all of them: recorded one by one,
    each outcome read every node again (and a fan-out child its siblings
    too), so a pass over a fan-out of N lost children did O(N^2) work. What
    follows a recorded outcome (finishing fan-outs, creating the jobs that
    waited, compensating a failed run) is done once, after the whole list;
    the run ends as it would have after the same outcomes one by one."""
    now = _now_ms()
    run, listed = q.get_workflow_run_detail(run_id)
    if run.state == "compensating":
        _close_compensation(q, run_id)
        return
    if run.state not in ("pending", "running"):
        return
    try:
        d = _definition(q, run_id)
    except _Unreadable as e:
        stuck = sorted(n.node_name for n in listed if n.status in ("pending", "running"))
        if stuck:
            _fail_step(q, run_id, None, stuck[0], str(e))
        return
    open_nodes = [n for n in listed if n.status in ("pending", "running") and n.job_id]
    if budget is not None:
        if len(open_nodes) > budget[0]:
            start = random.randrange(len(open_nodes))
            open_nodes = (open_nodes[start:] + open_nodes[:start])[: budget[0]]
        budget[0] -= len(open_nodes)
    results: list[tuple[str, bool, str | None]] = []
    for n in open_nodes:
        job = q.get_job(n.job_id)
        if job is None or job.status not in _TERMINAL_JOB:
            continue
        if (job.completed_at or 0) > now - RECONCILE_GRACE_MS:
            continue
        fan_out = d.steps.get(n.node_name, {}).get("fan_out")
        if fan_out and n.fan_out_count is not None:
            if n.fan_out_count == 0 and _outcome_of(job) == "completed":
                # An empty expansion stopped between its count and the
                # parent's completion: nothing else completes it.
                results.append((n.node_name, True, None))
            continue  # an expanded parent: finished by its children below
        outcome = _outcome_of(job)
        if outcome == "completed" and (fan_out or d.steps.get(n.node_name, {}).get("cache")):
            # Expands it, or records the cache key with the result.
            _settle_node(q, run_id, n.node_name, job, outcome, job.error, stale=True)
            continue
        if outcome == "completed":
            results.append((n.node_name, True, None))
        else:
            results.append((n.node_name, False, job.error or ("cancelled" if outcome == "cancelled" else "failed")))
    results = _skip_after_failures(q, run_id, d, listed, results)
    if results:
        final = q.mark_workflow_node_results(run_id, results, skip_cascade=d.policy.continues)
        if final is not None:
            _on_final(q, run_id, d, final)
    children.check_running(q, run_id, d, listed)
    for name, step in d.steps.items():
        if step.get("fan_out"):
            _finish_fan_out(q, run_id, d, name)
    _advance(q, run_id, d)


def _skip_after_failures(
    q: Any, run_id: str, d: _Definition, listed: list[Any], results: list[tuple[str, bool, str | None]]
) -> list[tuple[str, bool, str | None]]:
    """The failures found of jobs that a failed dependency took out are
    skips: those are recorded here, the rest returned. In a "continue" run
    so is a failure after a failed or skipped predecessor."""
    bad = {n.node_name for n in listed if n.status in ("failed", "skipped")}
    bad |= {name for name, ok, _ in results if not ok}
    kept = []
    for name, ok, error in results:
        after = _taken_out_by_a_dependency(error) or (
            d.policy.continues and any(p in bad for p in d.preds.get(name, [])))
        if not ok and after and d.preds.get(name):
            q.skip_workflow_node(run_id, name)
        else:
            kept.append((name, ok, error))
    return kept


def reconcile(q: Any, offset: int = 0) -> int:
    """One pass over the running and compensating runs, a page of
    ``RECONCILE_RUNS`` per state from ``offset``; returns the offset of the
    next pass (0 once the last page was read)."""
    more = False
    budget = [RECONCILE_JOB_READS]
    for state in ("running", "compensating"):
        runs = q.list_workflow_runs(state=state, limit=RECONCILE_RUNS, offset=offset)
        more = more or len(runs) == RECONCILE_RUNS
        random.shuffle(runs)  # a page larger than the budget is covered over passes
        for run in runs:
            if budget[0] <= 0:
                break
            try:
                reconcile_run(q, run.id, budget)
            except Exception:
                log.exception("[orvane] reconciling workflow run %s failed", run.id)
    now = _now_ms()
    for run in q.list_workflow_runs(state="pending", limit=RECONCILE_RUNS):
        if (run.created_at or 0) > now - SUBMISSION_GRACE_MS:
            continue
        try:
            if run.parent_run_id and children.take_up(q, run):
                continue  # its parent's step's, whose start it finishes
            log.warning("[orvane] workflow run %s was left pending by a submission that did not finish; cancelling it",
                        run.id)
            q.cancel_workflow_run(run.id)
        except Exception:
            log.exception("[orvane] reconciling workflow run %s failed", run.id)
    # A worker killed between failing a run and what follows (relabelling a
    # "continue" run, compensating a saga, settling a child's step in its
    # parent) left it failed: the newest failed runs are looked at, and the
    # newest completed_with_failures ones that still owe a compensation.
    for state in ("failed", "completed_with_failures"):
        for run in q.list_workflow_runs(state=state, limit=RECONCILE_RUNS):
            if (run.completed_at or 0) > now - RECONCILE_GRACE_MS:
                continue
            try:
                d = _definition(q, run.id)
                if state == "failed" and (d.policy.continues or _compensation_tasks(d) or run.parent_run_id):
                    _on_final(q, run.id, d, "failed")
                elif d.policy.compensate_on_continue:
                    _compensate(q, run.id, d)
            except _Unreadable:
                continue  # failed for it once already: nothing compensates it
            except Exception:
                log.exception("[orvane] reconciling workflow run %s failed", run.id)
    return offset + RECONCILE_RUNS if more else 0


# The worker runs of this process: while one lasts, a decision taken here
# asks every condition (a worker has its predicates registered).
_worker_runs = 0
_worker_runs_lock = threading.Lock()


def _worker_runs_here() -> bool:
    with _worker_runs_lock:
        return _worker_runs > 0


class Reconciler:
    """The reconcile passes of one worker run, on a daemon thread."""

    def __init__(self, q: Any, interval_s: float | None = None) -> None:
        global _worker_runs
        with _worker_runs_lock:
            _worker_runs += 1
        self._counted = True
        self._q = q
        # Read at each start, so that a changed setting applies to later runs.
        self._interval = RECONCILE_INTERVAL_S if interval_s is None else interval_s
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, name="orvane-workflow-reconcile", daemon=True)
        self._thread.start()

    def _loop(self) -> None:
        offset = 0
        while not self._stop.wait(self._interval):
            try:
                offset = reconcile(self._q, offset)
            except Exception as e:  # no workflow store here (yet): nothing to reconcile
                log.debug("[orvane] workflow reconcile pass failed: %s", e)
                offset = 0

    def stop(self) -> None:
        # A pass under way ends on its own (its store calls are bounded); the
        # run does not wait long for it, which matters when the store is down.
        global _worker_runs
        self._stop.set()
        with _worker_runs_lock:
            if self._counted:
                self._counted = False
                _worker_runs -= 1
        self._thread.join(STOP_WAIT_S)


def _start_reconciler(q: Any) -> Reconciler:
    """The worker's call as a run starts; it calls ``stop()`` as it ends."""
    return Reconciler(q)
