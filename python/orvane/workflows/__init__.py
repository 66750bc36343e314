"""Workflows: submission of a built workflow and the tracker that runs it to
its end under a plain ``run_worker`` (see ``orvane.workflows.tracker``), and
``read_run``, which reads a run's params and its steps' results."""

from orvane.workflows.results import RunData, read_run
from orvane.workflows.tracker import FAILED_RUN_STATES, FINAL_RUN_STATES, run_has_ended, submit_workflow

__all__ = ["FAILED_RUN_STATES", "FINAL_RUN_STATES", "RunData", "read_run", "run_has_ended", "submit_workflow"]
