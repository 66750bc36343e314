"""What a run's definition says, as the tracker reads it.

A definition is two documents the engine stores with the run: the graph
(nodes, edges, and the run's failure policy, ``orvane.workflows.options``)
and the step metadata (a task per step and the tracker's own hints). The
tracker reads them into a ``Definition`` once per run and keeps it: a
definition never changes once registered. What cannot be read (a document
or a template that does not parse) is ``Unreadable``: retrying cannot mend
it, so the node, and with it the run, fails once with that text.

Thread-safety: ``DefinitionCache`` may be shared by any threads; the rest are
pure functions over their arguments.
"""

from __future__ import annotations

import json
import re
import threading
from collections import OrderedDict
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

from orvane import _orvane
from orvane.workflows import options
from orvane.workflows.options import Policy

# A fan-out child's node name: its parent's name and its index.
CHILD = re.compile(r"^(.*)\[(\d+)\]$")

_TEMPLATES = (("args_template", list, "a JSON list"), ("kwargs_template", dict, "a JSON object"))


class Unreadable(Exception):
    """What the tracker cannot go on with: a definition or a template that
    does not read. Retrying cannot mend it, so the node (and the run) fails
    with this text, once."""


@dataclass(frozen=True)
class Definition:
    steps: dict[str, dict[str, Any]]  # the step metadata by step name
    preds: dict[str, list[str]]  # the predecessors of each step
    order: dict[str, int]  # a topological position per step
    deferred: frozenset[str]  # the steps whose jobs the tracker creates
    policy: Policy = Policy()
    # What the run's jobs have shown of its submission that the documents do
    # not hold (the queue it was submitted with, "queue"): found once, kept
    # with the run's definition, never changed.
    learned: dict[str, str] = field(default_factory=dict, compare=False, repr=False)

    def fan_out_parent(self, node_name: str) -> str | None:
        """The fan-out step a child node belongs to, or None."""
        m = CHILD.match(node_name)
        if m is None or not self.steps.get(m.group(1), {}).get("fan_out"):
            return None
        return m.group(1)

    def compensation_tasks(self) -> dict[str, str]:
        """The compensation task of each step that has one."""
        return {s: m["compensate"] for s, m in self.steps.items() if m.get("compensate")}


def child_of(name: str, parent: str) -> bool:
    """Whether ``name`` is a fan-out child of the step ``parent``."""
    m = CHILD.match(name)
    return m is not None and m.group(1) == parent


def read_graph(dag: bytes | str) -> tuple[dict[str, list[str]], dict[str, int], Policy]:
    """The predecessors of each step, each step's topological position and
    the run's failure policy. The steps and their order are the engine's own
    (``_orvane._definition_steps``), which refuses a graph it would not
    submit."""
    raw = dag.encode() if isinstance(dag, str) else dag
    steps = _orvane._definition_steps(raw)
    preds = {name: list(before) for name, before in steps}
    order = {name: i for i, (name, _) in enumerate(steps)}
    doc = json.loads(raw)
    return preds, order, options.read_policy(doc)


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


def template(step: str, meta: Mapping[str, Any], key: str) -> Any:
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


def check_steps(steps: Mapping[str, Mapping[str, Any]], preds: Mapping[str, list[str]]) -> None:
    """Refuses what would leave a run unable to go on once it ran part way:
    a template that does not read, a fan-in that gathers nothing."""
    for step, meta in steps.items():
        for key, _, _ in _TEMPLATES:
            template(step, meta, key)
        source = meta.get("fan_in")
        if not source:
            continue
        if source not in steps:
            raise ValueError(f"step '{step}': fan_in names step '{source}', which the workflow does not have")
        if not steps[source].get("fan_out"):
            raise ValueError(f"step '{step}': fan_in names step '{source}', which is not a fan-out step")
        if step not in deferred_steps(steps, preds, [source]):
            raise ValueError(f"step '{step}': fan_in names step '{source}', which it does not come after")


def read(run_id: str, dag: bytes, metadata: str) -> Definition:
    """The definition of ``run_id`` from its two stored documents; raises
    Unreadable for documents that do not read."""
    try:
        preds, order, policy = read_graph(dag)
        steps = json.loads(metadata)
        if not isinstance(steps, dict) or not all(isinstance(m, dict) for m in steps.values()):
            raise ValueError("the step metadata is not an object of objects")
        deferred = frozenset(waiting_steps(steps, preds))
    except (ValueError, KeyError, TypeError, AttributeError, RuntimeError) as e:
        raise Unreadable(f"the definition of workflow run {run_id} does not read: {type(e).__name__}: {e}") from e
    return Definition(steps, preds, order, deferred, policy)


class DefinitionCache:
    """The definitions read, by run id, the most recently used kept."""

    def __init__(self, kept: int = 1024) -> None:
        self._kept = kept
        self._lock = threading.Lock()
        self._found: OrderedDict[str, Definition] = OrderedDict()  # guarded by _lock

    def get(self, q: _orvane.PyQueue, run_id: str) -> Definition:
        """The definition of ``run_id``, read through ``q`` the first time;
        ValueError for a run that is not there (or not in the queue's
        namespace), Unreadable for one that does not read."""
        with self._lock:
            found = self._found.get(run_id)
            if found is not None:
                self._found.move_to_end(run_id)
                return found
        found = read(run_id, q.get_workflow_definition_dag(run_id), q.get_workflow_step_metadata(run_id))
        with self._lock:
            self._found[run_id] = found
            while len(self._found) > self._kept:
                self._found.popitem(last=False)
        return found
