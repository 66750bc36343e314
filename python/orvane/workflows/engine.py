"""What every part of the tracker is handed: the queue, its settings and its
definitions, and the moves the parts ask of one another.

The tracker's parts sit in modules that import downwards only (``definition``
and ``engine`` at the bottom, ``tracker`` on top). A run's moves call one
another in a circle all the same (a step's outcome moves the run on, which
starts a child run, whose end moves the parent on), so a part that needs a
move from higher up asks it of the ``Engine`` it was handed; ``Tracker``
(``orvane.workflows.tracker``) is the one that makes them.

Thread-safety: an engine may be used from any thread; it holds no state but
its definition cache, which locks itself.
"""

from __future__ import annotations

import threading
import time
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from orvane import _orvane
from orvane.workflows.definition import Definition, DefinitionCache, check_steps
from orvane.workflows.states import NodeStatus, RunState


@dataclass(frozen=True)
class Settings:
    """How often and how far the tracker's background passes look."""

    # How far apart the reconcile passes of a worker run are.
    reconcile_interval_s: float = 5.0
    # A job that ended this recently is still its own worker's to report.
    reconcile_grace_ms: int = 3000
    # Runs looked at per state and pass; a larger backlog is walked a page
    # per pass.
    reconcile_runs: int = 100
    # How long a stopping run waits for a reconcile pass under way.
    stop_wait_s: float = 2.0
    # Jobs read per pass at most, over all runs.
    reconcile_job_reads: int = 2000
    # A run still pending this long after it was created was left by a
    # submission cut off with the store: its own "failed" write was lost with
    # it, and nothing else moves a pending run on. A sub-workflow's child run
    # is its parent step's instead: its start is finished while the step is
    # open.
    submission_grace_ms: int = 60_000
    # The threads a worker run moves its workflow jobs' outcomes on with, off
    # the thread that settles every job's result; and how long a stopping run
    # waits for the outcomes handed to them (what is left then, the reconcile
    # takes up).
    outcome_threads: int = 4
    outcome_drain_s: float = 30.0


# The status sets are the engine's own (``orvane._orvane``), so that the
# tracker and the engine judge a run alike.
#
# The states a run never leaves. A run that failed (failed,
# completed_with_failures) has ended too unless it compensates: a saga
# moves on into compensating and ends compensated or compensation_failed
# (``Tracker.has_ended`` tells the two apart).
FAILED_RUN_STATES: frozenset[RunState] = frozenset({"failed", "completed_with_failures"})
FINAL_RUN_STATES = _orvane.WORKFLOW_TERMINAL_RUN_STATES - FAILED_RUN_STATES
# The states in which a run starts nodes.
OPEN_RUN_STATES = _orvane.WORKFLOW_OPEN_RUN_STATES
# The states of a run whose nodes' outcomes the reconcile records.
STARTED_RUN_STATES: frozenset[RunState] = frozenset({"pending", "running"})
# A node whose outcome is still to come.
UNSETTLED: frozenset[NodeStatus] = frozenset({"pending", "running"})
# A node that has not started: what a fail-fast cascade skips.
NOT_STARTED = _orvane.WORKFLOW_UNSTARTED_NODE_STATUSES
# A node that failed, or was skipped (for a failure before it, or a "no").
FAILED_OR_SKIPPED: frozenset[NodeStatus] = frozenset({"failed", "skipped"})
# The states of a job that has ended.
TERMINAL_JOB = frozenset({"complete", "failed", "dead", "cancelled"})


# The definitions of every tracker that is not given a cache of its own:
# definitions never change once registered, so any tracker may share them.
SHARED_DEFINITIONS = DefinitionCache()


def now_ms() -> int:
    return int(time.time() * 1000)


class WorkerRuns:
    """The worker runs of this process: while one lasts, a decision taken
    here asks every condition (a worker has its predicates registered)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._count = 0  # guarded by _lock

    def started(self) -> None:
        with self._lock:
            self._count += 1

    def ended(self) -> None:
        with self._lock:
            self._count -= 1

    def any(self) -> bool:
        with self._lock:
            return self._count > 0


WORKER_RUNS = WorkerRuns()


class Engine:
    """The queue a tracker works through, its settings and its definitions;
    the moves a lower part asks for are ``Tracker``'s."""

    def __init__(self, q: _orvane.PyQueue, settings: Settings | None = None,
                 definitions: DefinitionCache | None = None) -> None:
        self.q = q
        self.settings = Settings() if settings is None else settings
        self.definitions = SHARED_DEFINITIONS if definitions is None else definitions

    def definition(self, run_id: str) -> Definition:
        """The run's definition; ValueError for a run that is not there (or
        not in the queue's namespace), ``Unreadable`` for one that does not
        read."""
        return self.definitions.get(self.q, run_id)

    def stored_node(self, run_id: str, node: str) -> _orvane.PyWorkflowRunNode | None:
        """The node as the store holds it, or None (also for a run that is
        not there or not in the queue's namespace)."""
        try:
            _, listed = self.q.get_workflow_run_detail(run_id)
        except ValueError:
            return None
        return next((n for n in listed if n.node_name == node), None)

    def own_node(self, run_id: str, node: str, job: _orvane.PyJob) -> _orvane.PyWorkflowRunNode | None:
        """The node as the store holds it when ``job`` is its own job, else
        None (also for a run that is not there or not in the queue's
        namespace): the store's one check of a job's claim to a node."""
        try:
            return self.q.workflow_node_of_job(job, run_id, node)
        except ValueError:
            return None

    def check_steps(self, steps: Mapping[str, Mapping[str, Any]], preds: Mapping[str, list[str]]) -> None:
        """Refuses at submission what a run could not go on with once it
        ran part way (``definition.check_steps``). A seam: a test's engine
        lets such a definition through to show what a run then does."""
        check_steps(steps, preds)

    # ---- The moves, made by Tracker ----------------------------------------

    def advance(self, run_id: str, in_worker: bool | None = None) -> None:
        """Moves a run on after a change made outside its jobs' outcomes."""
        raise NotImplementedError

    def start_run(self, run_id: str) -> None:
        """Moves a run just submitted on as far as the submitter can."""
        raise NotImplementedError

    def create_step_job(self, run_id: str, d: Definition, name: str,
                        nodes: Mapping[str, _orvane.PyWorkflowRunNode],
                        settled: _orvane.PyJob | None = None) -> int | None:
        """Creates the job of a waiting step: 1 once it has one, None when
        the run ended meanwhile."""
        raise NotImplementedError

    def compensate(self, run_id: str, d: Definition) -> bool:
        """Compensates a failed run; whether it went compensating."""
        raise NotImplementedError

    def has_ended(self, run_id: str) -> bool:
        """Whether the run has ended for good."""
        raise NotImplementedError
