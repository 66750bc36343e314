"""Workflows: submission of a built workflow and the tracker that runs it to
its end under a plain ``run_worker``, the gates that wait for a decision
(``orvane.workflows.gates``), and ``read_run``, which reads a run's params and
its steps' results.

``orvane.workflows.tracker`` opens with the map of the tracker: its modules
in import order, which event leads to which step, and where each hint's
behaviour lives."""

from orvane.workflows.gates import WaitingGate, gate_text, waiting_gates
from orvane.workflows.results import RunData, read_run
from orvane.workflows.states import NodeStatus, RunState
from orvane.workflows.tracker import FAILED_RUN_STATES, FINAL_RUN_STATES, run_has_ended, submit_workflow

__all__ = [
    "FAILED_RUN_STATES",
    "FINAL_RUN_STATES",
    "NodeStatus",
    "RunData",
    "RunState",
    "WaitingGate",
    "gate_text",
    "read_run",
    "run_has_ended",
    "submit_workflow",
    "waiting_gates",
]
