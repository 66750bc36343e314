"""The gates that wait for a decision, read over the queue's run listings.

A gate's text (what its approval approves) is part of the run's definition,
in the step metadata under ``gate``; the gates that wait are the nodes of
open runs that read ``waiting_approval``. Nothing here writes: a decision is
``PyQueue.resolve_workflow_gate``.

Thread-safety: plain reads of the store; any thread may call.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from dataclasses import dataclass
from typing import Any

from orvane import _orvane

# A page of runs read per listing call.
_PAGE = 200


@dataclass(frozen=True)
class WaitingGate:
    """One gate that waits: its run, its step and what its approval approves."""

    run_id: str
    step: str
    text: str


def gate_text(q: _orvane.PyQueue, run_id: str, step: str) -> str | None:
    """What the gate ``step`` of run ``run_id`` approves, as submitted with
    ``gates={step: text}``; None for a step that is not a gate."""
    steps = json.loads(q.get_workflow_step_metadata(run_id))
    text = steps.get(step, {}).get("gate") if isinstance(steps, dict) else None
    return text if isinstance(text, str) else None


def waiting_gates(q: _orvane.PyQueue, definition_name: str | None = None) -> Iterator[WaitingGate]:
    """The gates of the running runs (of the workflow ``definition_name``,
    or of every workflow) that wait for approval, newest run first. Each run
    is read once, as it is reached: a gate decided meanwhile may still be
    listed, and a decision on it is then refused (``GateAlreadyDecided``)."""
    after = None
    while True:
        runs, after = q.list_workflow_runs_after(definition_name, "running", _PAGE, after)
        for run in runs:
            _, nodes = q.get_workflow_run_detail(run.id)
            waiting = sorted(n.node_name for n in nodes if n.status == "waiting_approval")
            if not waiting:
                continue
            steps = json.loads(q.get_workflow_step_metadata(run.id))
            for step in waiting:
                text = steps.get(step, {}).get("gate")
                yield WaitingGate(run.id, step, text if isinstance(text, str) else "")
        if after is None:
            return
