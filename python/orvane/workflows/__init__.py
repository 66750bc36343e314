"""Workflows: submission of a built workflow and the tracker that runs it to
its end under a plain ``run_worker`` (see ``orvane.workflows.tracker``)."""

from orvane.workflows.tracker import submit_workflow

__all__ = ["submit_workflow"]
