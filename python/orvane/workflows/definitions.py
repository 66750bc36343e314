"""The definitions one submission carries, checked before anything is stored.

A workflow with sub-workflows carries several definitions: its own and, in
its steps' metadata, each child's (``orvane.workflows.options``), registered
when the child is first started. Every one of them is checked at submission,
so that a run does not fail at a step deep inside it for what was known at
the start: two of them under one name and version must be one graph (a child
under its parent's own name and version is never its parent's graph), and
one the store holds already under that name and version must be the same
one (the engine refuses another graph there).

How a child is written. Today's documents carry a child as a JSON value
inside its parent's: the engine takes the step's ``sub_workflow`` as text, so
the child written at the top is escaped once, and the children inside it are
values. Earlier builds wrote each child as text inside its parent's text,
each level escaping all below it again. Both read as the same definition
(``canonical``): a definition stored in the earlier form is submitted again
in the form the store holds, so it stays the definition it was, and a run of
it still starts its children from the text it carries.

Thread-safety: the functions read the store through the queue and keep no
state; any thread.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from typing import Any

from orvane import _orvane
from orvane.workflows import options

_DIFFERENT = ("workflow '{}' version {} already exists with a different graph; submit under a new version instead "
              "of reusing this one")


def metadata_document(steps: Mapping[str, Mapping[str, Any]]) -> str:
    """The step-metadata document the engine takes: a child carried as a
    value is written as the text of its step's ``sub_workflow``; one that is
    text already (an earlier build's document) stays as it is."""
    out = {}
    for step, m in steps.items():
        child = m.get("sub_workflow")
        out[step] = {**m, "sub_workflow": options.text(child)} if isinstance(child, dict) else m
    return json.dumps(out)


def _child(value: Any) -> Any:
    return json.loads(value) if isinstance(value, str) else value


def canonical(steps: Mapping[str, Mapping[str, Any]]) -> dict[str, Any]:
    """The steps with every child, at every depth, read as a value: the same
    for a definition written in either form."""
    out: dict[str, Any] = {}
    for step, m in steps.items():
        child = m.get("sub_workflow")
        if not child:
            out[step] = dict(m)
            continue
        doc = _child(child)
        out[step] = {**m, "sub_workflow": {**doc, "steps": canonical(_child(doc.get("steps", {})))}}
    return out


def _carried(name: str, version: int, dag: bytes, steps: Mapping[str, Any]) -> dict[tuple[str, int], Any]:
    """Every definition the workflow carries, itself first: {(name, version):
    (where, graph bytes, steps)}; ValueError for two graphs under one name
    and version."""
    found: dict[tuple[str, int], Any] = {(name, version): ("the workflow submitted", dag, steps)}
    stack: list[tuple[tuple[str, ...], Mapping[str, Any]]] = [((), steps)]
    while stack:
        path, at = stack.pop()
        for step, m in at.items():
            child = m.get("sub_workflow")
            if not isinstance(child, dict):
                continue
            where = "the sub-workflow of step '" + " > ".join((*path, step)) + "'"
            key = (child["name"], child["version"])
            entry = (where, child["dag"].encode(), child["steps"])
            seen = found.get(key)
            if seen is None:
                found[key] = entry
                stack.append(((*path, step), child["steps"]))
            elif seen[1:] != entry[1:]:
                raise ValueError(f"workflow '{key[0]}' version {key[1]} is given two different graphs in one "
                                 f"submission ({seen[0]} and {entry[0]}); give each graph a name or version of its "
                                 "own")
    return found


def _stored(q: _orvane.PyQueue, name: str, version: int, dag: bytes, steps: Mapping[str, Any]) -> str | None:
    """The step-metadata text the store holds for this definition, None when
    it holds none under that name and version; ValueError when it holds
    another graph there."""
    found = q.get_workflow_definition(name, version)
    if found is None:
        return None
    stored_dag, stored_steps = found
    if bytes(stored_dag) != bytes(dag) or canonical(json.loads(stored_steps)) != canonical(steps):
        raise ValueError(_DIFFERENT.format(name, version))
    return str(stored_steps)


def prepare(q: _orvane.PyQueue, name: str, version: int, dag: bytes, steps: Mapping[str, Any]) -> str:
    """The step-metadata document to submit ``steps`` with, once every
    definition they carry has been checked against the others and the store;
    ValueError names the one refused."""
    carried = _carried(name, version, dag, steps)
    # Counted first, then written: the count bounds what writing makes.
    size = len(dag) + options.written_size({"steps": steps}, {})
    document = metadata_document(steps) if size <= options.MAX_DEFINITION_BYTES else ""
    size = max(size, len(dag) + len(document))
    if size > options.MAX_DEFINITION_BYTES:
        raise ValueError(f"workflow '{name}' version {version} comes to {size} bytes, more than the "
                         f"{options.MAX_DEFINITION_BYTES} a definition can hold (its graph and step metadata, "
                         "sub-workflows included)")
    for (child_name, child_version), (where, child_dag, child_steps) in carried.items():
        if (child_name, child_version) == (name, version):
            continue
        try:
            _stored(q, child_name, child_version, child_dag, child_steps)
        except ValueError as e:
            raise ValueError(f"{where}: {e}") from None
    return _stored(q, name, version, dag, steps) or document


def for_child(q: _orvane.PyQueue, name: str, version: int, dag: bytes, steps: Mapping[str, Any]) -> str:
    """The step-metadata document a child run is submitted with: the form the
    store holds when it holds this definition, else the child's own. Another
    graph under its name and version is left to the engine to refuse."""
    try:
        return _stored(q, name, version, dag, steps) or metadata_document(steps)
    except ValueError:
        return metadata_document(steps)
