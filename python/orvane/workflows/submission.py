"""Submission: a built workflow checked, prepared and stored as a run.

What the tracker could not go on with once the run had started is refused
here (a template that does not read, a fan-in that gathers nothing, payloads
for steps whose jobs the tracker makes), every definition the submission
carries is checked against the others and the store
(``orvane.workflows.definitions``), the steps an earlier run serves are
found (``orvane.workflows.caching``), and a run whose first steps are the
tracker's (a gate, a sub-workflow, a cache hit) is moved on at once.

Thread-safety: any thread.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from typing import Any, TypedDict

from orvane import _orvane
from orvane.workflows import caching, definitions, options
from orvane.workflows.definition import deferred_steps, read_graph, waiting_steps
from orvane.workflows.engine import Engine


class SubmitOptions(TypedDict, total=False):
    """The keywords of ``submit`` after its payloads, for the calls that pass
    them on (``submit_workflow``, ``Tracker.submit``); the checker holds the
    two lists to one another."""

    compensate: Mapping[str, str] | None
    gates: Mapping[str, str] | None
    cache: Mapping[str, str] | None
    base_run_id: str | None
    sub_workflows: Mapping[str, Any] | None
    on_failure: str
    compensate_on_continue: bool
    queue_default: str
    params_json: str | None
    traceparent: str | None
    tracestate: str | None


def submit(
    t: Engine,
    name: str,
    version: int,
    builder: _orvane.PyWorkflowBuilder,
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
) -> _orvane.PyWorkflowHandle:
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
    preds, _, _ = read_graph(dag)
    t.check_steps(steps, preds)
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
    q = t.q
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
        t.start_run(handle.run_id)
    return handle
