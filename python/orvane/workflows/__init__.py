"""Workflows: submission of a built workflow and the tracker that runs it to
its end under a plain ``run_worker`` (see ``orvane.workflows.tracker``), and
the gates that wait for a decision (``orvane.workflows.gates``)."""

from orvane.workflows.gates import WaitingGate, gate_text, waiting_gates
from orvane.workflows.tracker import FAILED_RUN_STATES, FINAL_RUN_STATES, run_has_ended, submit_workflow

__all__ = [
    "FAILED_RUN_STATES",
    "FINAL_RUN_STATES",
    "WaitingGate",
    "gate_text",
    "run_has_ended",
    "submit_workflow",
    "waiting_gates",
]
