"""What ``submit_workflow`` makes of its options before the engine sees them.

The engine stores a definition as two documents and reads five fields of each
step; everything else is the tracker's, and has to be written where every
worker can read it back from the run alone:

- the run's failure policy goes into the graph document as two members of its
  own ("on_failure", "compensate_on_continue"), which the engine's reader
  passes over; a run under the default policy keeps the builder's bytes as
  they are, so definitions registered before stay the same;
- gates, cache keys and sub-workflows go into the step metadata, as
  compensations do. The child workflow of a sub-workflow step is carried
  whole (its graph and metadata, prepared the same way), because the worker
  that starts it may be another process than the one that submitted. It is
  built here as a JSON value, its own children inside it as values too, and
  written as text once, where the engine takes the step's metadata
  (``orvane.workflows.definitions``): carried as text inside text, each level
  escaped everything below it again and a document doubled per level.
  Nesting is bounded (``MAX_DEPTH`` levels, ``MAX_DEFINITION_BYTES`` with
  every child), and a child that contains itself is refused, so a mistake is
  refused at submission rather than running out of memory.

Since both documents make the definition, a changed key, gate or child is a
new version of the workflow.

Thread-safety: pure functions over their arguments.
"""

from __future__ import annotations

import json
from collections.abc import Iterable, Mapping
from dataclasses import dataclass
from typing import Any

FAIL_FAST = "fail_fast"
CONTINUE = "continue"
POLICIES = (FAIL_FAST, CONTINUE)

# The keywords a sub-workflow's options may hold: those of submit_workflow
# that shape a definition.
CHILD_OPTIONS = frozenset({"compensate", "gates", "sub_workflows", "on_failure", "compensate_on_continue",
                           "queue_default"})

# How deep sub-workflows may nest below the submitted workflow, and how large
# a definition's two documents may be with every sub-workflow it carries.
MAX_DEPTH = 32
MAX_DEFINITION_BYTES = 16 * 1024 * 1024


@dataclass(frozen=True)
class Policy:
    on_failure: str = FAIL_FAST
    compensate_on_continue: bool = False

    @property
    def continues(self) -> bool:
        return self.on_failure == CONTINUE


def read_policy(doc: Mapping[str, Any]) -> Policy:
    """The policy a graph document carries (the default when it has none)."""
    on_failure = doc.get("on_failure")
    return Policy(on_failure if on_failure in POLICIES else FAIL_FAST, bool(doc.get("compensate_on_continue")))


def successors(steps: Iterable[str], preds: Mapping[str, list[str]]) -> dict[str, list[str]]:
    succ: dict[str, list[str]] = {s: [] for s in steps}
    for step, ps in preds.items():
        for p in ps:
            succ.setdefault(p, []).append(step)
    return succ


def downstream(succ: Mapping[str, list[str]], roots: Iterable[str], include_roots: bool = False) -> set[str]:
    out: set[str] = set(roots) if include_roots else set()
    stack = [s for r in roots for s in succ.get(r, [])]
    while stack:
        s = stack.pop()
        if s not in out:
            out.add(s)
            stack.extend(succ.get(s, []))
    return out


def decided_late(meta: Mapping[str, Any]) -> bool:
    """Whether what a step does is known only once its predecessors settled."""
    return bool(meta.get("condition")) or meta.get("gate") is not None or bool(meta.get("sub_workflow"))


def late_steps(steps: Mapping[str, Mapping[str, Any]], preds: Mapping[str, list[str]]) -> set[str]:
    """The steps decided at run time (a condition, a gate, a sub-workflow) and
    every step after one of them: no worker may claim their jobs before the
    tracker decides, so they get none at submission."""
    succ = successors(steps, preds)
    return downstream(succ, [s for s, m in steps.items() if decided_late(m)], include_roots=True)


def _name_steps(what: str, names: Iterable[str], steps: Mapping[str, Any]) -> None:
    for step in names:
        if step not in steps:
            raise ValueError(f"{what} names step '{step}', which the workflow does not have")


def apply(
    dag: bytes,
    metadata_json: str,
    *,
    compensate: Mapping[str, str] | None = None,
    gates: Mapping[str, str] | None = None,
    cache: Mapping[str, str] | None = None,
    sub_workflows: Mapping[str, Any] | None = None,
    on_failure: str = FAIL_FAST,
    compensate_on_continue: bool = False,
    _nesting: _Nesting | None = None,
) -> tuple[bytes, dict[str, dict[str, Any]]]:
    """The graph bytes and step metadata of a definition with these options,
    or ValueError naming the step (or option) that can never run. A
    sub-workflow step's ``sub_workflow`` is its child as a JSON value
    (``child_document``); ``orvane.workflows.definitions`` writes the
    document the engine takes."""
    if on_failure not in POLICIES:
        raise ValueError(f"on_failure must be \"fail_fast\" or \"continue\", not {on_failure!r}")
    if compensate_on_continue and on_failure != CONTINUE:
        raise ValueError("compensate_on_continue applies only with on_failure=\"continue\"")
    steps: dict[str, dict[str, Any]] = json.loads(metadata_json)
    _name_steps("compensate", (compensate or {}), steps)
    _name_steps("gates", (gates or {}), steps)
    _name_steps("cache", (cache or {}), steps)
    _name_steps("sub_workflows", (sub_workflows or {}), steps)
    for step, task in (compensate or {}).items():
        steps[step]["compensate"] = task
    for step, text in (gates or {}).items():
        if not isinstance(text, str):
            raise ValueError(f"gate of step '{step}' must be a text saying what is approved")
        steps[step]["gate"] = text
    for step, key in (cache or {}).items():
        if not isinstance(key, str) or not key:
            raise ValueError(f"cache key of step '{step}' must be a non-empty text")
        steps[step]["cache"] = key
    nesting = _nesting if _nesting is not None else _Nesting()
    for step, spec in (sub_workflows or {}).items():
        steps[step]["sub_workflow"] = child_document(step, spec, nesting)
    for step, m in steps.items():
        _check_step(step, m)
    if on_failure == FAIL_FAST:
        return dag, steps
    doc = json.loads(dag)
    doc["on_failure"] = on_failure
    if compensate_on_continue:
        doc["compensate_on_continue"] = True
    return json.dumps(doc, separators=(",", ":")).encode(), steps


def _check_step(step: str, m: Mapping[str, Any]) -> None:
    gate = m.get("gate") is not None
    if gate and m.get("condition"):
        raise ValueError(f"step '{step}' has both a condition and a gate: a gate waits for approval whatever "
                         "a condition says; put the condition on a step before the gate")
    kinds = [k for k, on in (("fan_out", bool(m.get("fan_out"))), ("gate", gate),
                             ("sub_workflow", bool(m.get("sub_workflow")))) if on]
    if len(kinds) > 1:
        raise ValueError(f"step '{step}' is both {kinds[0]} and {kinds[1]}: each replaces the step's own job "
                         "in its own way, so only one of them can act")
    if m.get("cache") and kinds:
        raise ValueError(f"step '{step}' is {kinds[0]} and cannot be served from the cache: only a step whose "
                         "job gives its result can")


class _Nesting:
    """The sub-workflows one submission is building: the chain of those under
    way (which tells a child that contains itself, and the depth), and each
    child built (once, however many steps use it) with the levels it nests
    and the size it is written in."""

    def __init__(self) -> None:
        self.chain: list[int] = []  # ids of the specs under way, outermost first
        self.built: dict[int, dict[str, Any]] = {}  # id of a spec built -> its value
        self.heights: dict[int, int] = {}  # id of a finished child's value -> the levels it nests itself
        self.sizes: dict[int, int] = {}  # id of a finished child's value -> its size written


def text(value: Any) -> str:
    """A child's value written, as the step metadata carries it: compact, keys
    sorted, so one child is always written the same."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def written_size(doc: Mapping[str, Any], sizes: dict[int, int]) -> int:
    """How long ``text(doc)`` comes out, counted without writing it: a child
    that several steps use is one value, written once per use, so a
    definition can come to far more than it holds; counting each child once
    (``sizes`` keeps them by id) tells so before anything that large is made."""
    found = sizes.get(id(doc))
    if found is not None:
        return found
    steps = doc.get("steps", {})
    inner = [m["sub_workflow"] for m in steps.values() if isinstance(m.get("sub_workflow"), dict)]
    shallow = {**doc, "steps": {s: {**m, "sub_workflow": 0} if isinstance(m.get("sub_workflow"), dict) else m
                                for s, m in steps.items()}}
    size = len(text(shallow)) + sum(written_size(c, sizes) for c in inner)
    sizes[id(doc)] = size
    return size


def child_document(step: str, spec: Any, nesting: _Nesting | None = None) -> dict[str, Any]:
    """The sub_workflow member of a step: the child workflow, prepared, as a
    JSON value ({"name", "version", "dag", "steps", and "queue_default" when
    given}, its own children inside it as values). ``spec`` is (builder,
    name, version) or (builder, name, version, options), options being
    submit_workflow keywords."""
    nesting = nesting if nesting is not None else _Nesting()
    if not isinstance(spec, (tuple, list)) or len(spec) not in (3, 4):
        raise ValueError(f"sub_workflows entry of step '{step}' must be (builder, name, version) or "
                         "(builder, name, version, options)")
    builder, name, version = spec[0], spec[1], spec[2]
    if not isinstance(name, str) or not name or not isinstance(version, int) or isinstance(version, bool):
        raise ValueError(f"sub_workflows entry of step '{step}' needs a workflow name (text) and version (int)")
    # A spec met again inside itself: its options hold it, so it would nest
    # without end.
    if id(spec) in nesting.chain:
        raise ValueError(f"step '{step}': sub-workflow '{name}' version {version} contains itself: a workflow "
                         "cannot be one of its own steps")
    # A spec that several steps use is built once.
    done = nesting.built.get(id(spec))
    if len(nesting.chain) + (nesting.heights[id(done)] if done is not None else 1) > MAX_DEPTH:
        raise ValueError(f"step '{step}': sub-workflow '{name}' version {version} nests more than {MAX_DEPTH} "
                         "levels deep, the most a workflow can hold")
    if done is not None:
        return done
    options = dict(spec[3]) if len(spec) == 4 and spec[3] is not None else {}
    unknown = sorted(set(options) - CHILD_OPTIONS)
    if unknown:
        raise ValueError(f"sub_workflows entry of step '{step}' has options submit_workflow does not take for a "
                         f"child: {', '.join(unknown)}")
    queue_default = options.pop("queue_default", None)
    try:
        dag, metadata_json = builder.serialize()
    except AttributeError:
        raise ValueError(f"sub_workflows entry of step '{step}' must start with a PyWorkflowBuilder") from None
    nesting.chain.append(id(spec))
    try:
        dag, steps = apply(dag, metadata_json, _nesting=nesting, **options)
    finally:
        nesting.chain.pop()
    doc: dict[str, Any] = {"name": name, "version": version, "dag": bytes(dag).decode(), "steps": steps}
    if queue_default is not None:
        doc["queue_default"] = queue_default
    if written_size(doc, nesting.sizes) > MAX_DEFINITION_BYTES:
        raise ValueError(f"step '{step}': sub-workflow '{name}' version {version} comes to more than "
                         f"{MAX_DEFINITION_BYTES} bytes with its own sub-workflows, the most a definition can hold")
    below = [nesting.heights[id(m["sub_workflow"])] for m in steps.values() if isinstance(m.get("sub_workflow"), dict)]
    nesting.heights[id(doc)] = 1 + max(below, default=0)
    nesting.built[id(spec)] = doc
    return doc
