"""A run as its steps read it: its params and its steps' results.

A step's job is called with its own payload, never with its predecessors'
results, and what differs from one run of a definition to the next cannot
go into the definition (templates, gates and policies are part of it, and a
changed one is another graph). Both are read from the run instead:
``read_run(q)`` inside a step's task (the run is the one its job belongs to),
or ``read_run(q, run_id)`` anywhere, gives the run's ``params`` (the
``params_json`` it was submitted with, read as JSON) and ``result(step)``
for any of its steps, whatever kind the step is:

- a job's step: its job's result;
- a step served from the cache: the result of the earlier job that computed
  it, for as long as that job's result is kept;
- a sub-workflow step: its child run's outcome, {"run_id": ..., "state": ...};
- a step that did not complete (still to run, running, skipped, failed),
  one undone by a compensation, or one that has no result of its own (a
  gate): None.

These are the values a condition is given for the step's predecessors.

Thread-safety: reads the store through the queue; any thread.
"""

from __future__ import annotations

import json
from typing import Any

from orvane import _orvane
from orvane.context import current_job
from orvane.workflows import decisions
from orvane.workflows.tracker import tracker_for


class RunData:
    """One run as it stood when read: ``run_id``, ``params``,
    ``parent_run_id`` (the run whose sub-workflow step started it, or None)
    and ``result(step)``."""

    def __init__(self, q: _orvane.PyQueue, run: _orvane.PyWorkflowRun, nodes: list[_orvane.PyWorkflowRunNode]) -> None:
        self._q = q
        self.run_id: str = run.id
        self.parent_run_id: str | None = run.parent_run_id
        self._params: str | None = run.params
        self._nodes = {n.node_name: n for n in nodes}

    @property
    def params(self) -> Any:
        """The run's ``params_json`` read as JSON; None when it was given none."""
        if self._params is None:
            return None
        try:
            return json.loads(self._params)
        except ValueError:
            raise ValueError(f"the params of workflow run {self.run_id} are not JSON text") from None

    def result(self, step: str) -> Any:
        """The result of ``step`` (see the module's text for each kind of
        step); ValueError for a step the run does not have."""
        node = self._nodes.get(step)
        if node is None:
            raise ValueError(f"workflow run {self.run_id} has no step '{step}'")
        return decisions.step_result(self._q, self.run_id, tracker_for(self._q).definition(self.run_id), step, node)


def read_run(q: _orvane.PyQueue, run_id: str | None = None) -> RunData:
    """The run ``run_id``, or inside a step's task the run its job belongs
    to; ValueError for a run that is not there (or not in the queue's
    namespace), or for no run id outside a workflow's job."""
    if run_id is None:
        job = current_job()
        tie = _orvane._workflow_tie(job.metadata) if job is not None else None
        if tie is None:
            raise ValueError("read_run needs a run id outside the job of a workflow's step")
        run_id = tie[0]
    run, nodes = q.get_workflow_run_detail(run_id)
    return RunData(q, run, nodes)
