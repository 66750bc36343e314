"""Workflows: submission of a built workflow and the tracker that runs it to
its end under a plain ``run_worker`` (see ``orvane.workflows.tracker``)."""

from orvane.workflows.tracker import FAILED_RUN_STATES, FINAL_RUN_STATES, run_has_ended, submit_workflow

__all__ = ["FAILED_RUN_STATES", "FINAL_RUN_STATES", "run_has_ended", "submit_workflow"]
