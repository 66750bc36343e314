"""The workflow tracker: moves a submitted run on as its jobs finish.

``Tracker`` holds what the tracker works with (the queue, its ``Settings``,
its definition cache) and makes the moves its parts ask for; the parts sit
in modules that import downwards only:

    tracker        Tracker, the native entry points, the tracker of a queue
    submission     submit_workflow's checks and the run's first move
    reconcile      the background passes that settle lost outcomes
    handoff        the threads a worker run hands its outcomes to
    outcomes       a job's outcome on its node; fan-out expansion
    runs           advance, finalise, what follows a run's end
    compensation   a failed saga's compensations, and a run's real end
    decisions      the waiting steps: condition, gate, sub-workflow, job
    children       sub-workflow steps and their child runs
    engine         Settings, Engine (the queue, the moves asked upwards)
    definition     what a run's definition says

Which event leads to which step:

- a workflow job settles (the worker's result loop hands it to the run's
  outcome threads, ``handoff``): ``on_job_outcome`` ->
  ``outcomes``: a node's job is recorded (a ``fan_out`` step expanded, a
  child finishing its parent), then ``runs.advance``; a compensation job
  goes to ``compensation``;
- a worker run starts: ``start_reconciler``, whose passes (``reconcile``)
  settle what lost outcomes left and end runs left failed part way;
- a gate is resolved (``PyQueue.resolve_workflow_gate``): ``decided`` ->
  ``runs.advance``;
- a run ends: ``runs.on_final`` relabels a failed "continue" run, starts a
  saga's compensation, and settles a child run's step in its parent
  (``children.child_ended``), which moves the parent on.

Where each hint's behaviour lives: ``condition`` and ``gate`` in
``decisions`` (a condition's predicate runs on a thread of its own there);
``sub_workflow`` in ``children``; ``fan_out`` in ``outcomes.expand`` and
``runs.finish_fan_out``, ``fan_in`` in ``runs.create_step_job``;
``compensate`` in ``compensation``; ``cache`` in ``caching`` (recorded by
``outcomes.settle_node``); ``on_failure`` and ``compensate_on_continue``
(``options.Policy``) in ``decisions`` and ``runs.on_final``.

Several workers may share one store, so every step is safe to take twice:
a second expansion of a parent is refused, ``check_fan_out_completion``
answers one caller only, ``create_deferred_job`` refuses a node that has a
job, and a compensation job is created and tied to its node in one store
step that first looks at the node.

A run that ended stays ended: the store refuses to move it out of
completed, cancelled, compensated or compensation_failed (and failed only
into its saga), and no node starts in a run that is not open. An outcome
that arrives after its run was cancelled is recorded on its node and
nothing more: ``mark_workflow_node_result`` answers with the run's own
state, and the expansion or deferred job it would have led to is refused
with ``WorkflowRunClosed``. The tracker tells the engine's refusals apart by
their classes (``orvane.exceptions``), never by their wording.

The native side calls ``on_job_settled``, ``start_reconciler`` and
``decided`` with the queue; each goes to the tracker of that queue: the one
a caller attached (``Tracker.attached``), else one with the default
settings. An outcome comes with the job the worker read and its tie to the
run and node as the native reader parsed it (``_orvane._workflow_tie``, the
one reader): the tracker reads neither again, hands both to the node's write
(``mark_workflow_node_result``), and a step created next need not read it
either (its job runs with its own step's settings; the run's queue is read
once, off a job made at submission, ``runs.submitted_queue``). Whether a job is its node's own is the store's one check
(``workflow_node_of_job``), and a definition's order the engine's
(``_orvane._definition_steps``).

Thread-safety: every method may run on any thread; the worker hands its
outcomes to threads of its run's own (``handoff``) and the reconciler runs on
a thread of its own.
"""

from __future__ import annotations

import contextlib
import logging
import threading
from collections.abc import Callable, Iterator, Mapping
from typing import Unpack

from orvane import _orvane
from orvane.workflows import children, compensation, handoff, outcomes, reconcile, runs, submission
from orvane.workflows.definition import Definition, DefinitionCache
from orvane.workflows.engine import FAILED_RUN_STATES, FINAL_RUN_STATES, WORKER_RUNS, Engine, Settings
from orvane.workflows.reconcile import Budget, Reconciler
from orvane.workflows.submission import SubmitOptions

log = logging.getLogger("orvane.workflows")

__all__ = [
    "FAILED_RUN_STATES",
    "FINAL_RUN_STATES",
    "Reconciler",
    "RunTracking",
    "Settings",
    "Tracker",
    "decided",
    "on_job_outcome",
    "on_job_settled",
    "run_has_ended",
    "start_reconciler",
    "submit_workflow",
    "tracker_for",
]


class Tracker(Engine):
    """The tracker of one queue: ``Tracker(q)``, or with ``Settings`` and a
    ``DefinitionCache`` of its own. Methods a test overrides stand for the
    step they name (a lost outcome, a compensation held back)."""

    def __init__(self, q: _orvane.PyQueue, settings: Settings | None = None,
                 definitions: DefinitionCache | None = None) -> None:
        super().__init__(q, settings, definitions)

    # ---- What the native side calls ----------------------------------------

    def on_job_outcome(self, job: _orvane.PyJob, outcome: str, error: str | None,
                       tie: outcomes.Tie | None = None) -> None:
        """A settled workflow job: ``outcome`` is "completed", "dead" or
        "cancelled". ``tie`` is the job's tie as the worker parsed it; None
        parses it here."""
        if tie is None:
            tie = _orvane._workflow_tie(job.metadata)
        outcomes.on_job_outcome(self, job, tie, outcome, error)

    def start_reconciler(self) -> Reconciler:
        """The worker's call as a run starts; it calls ``stop()`` as it ends."""
        return Reconciler(self)

    def decided(self, run_id: str) -> None:
        """The engine's call once it accepted a decision on a run (a gate
        approved or rejected): the run moves on in the same call instead of
        at the next reconcile, which stays the safety net. A failure is
        logged: the decision stands.

        A thread that is starting a sub-workflow step holds that step's
        lock: a run it ended here must not settle the step before the
        starter has written it running, so its move on goes to a thread of
        its own, which waits for the starter as any other would."""
        if getattr(children._starting, "held", None):
            threading.Thread(target=self._move_on, args=(run_id,), name="orvane-workflow-decided",
                             daemon=True).start()
        else:
            self._move_on(run_id)

    def _move_on(self, run_id: str) -> None:
        try:
            self.advance(run_id)
        except Exception:
            log.exception("[orvane] workflow run %s: moving on after a decision failed; the reconcile takes it up",
                          run_id)

    # ---- The moves ---------------------------------------------------------

    def advance(self, run_id: str, in_worker: bool | None = None) -> None:
        """Moves a run on after a change made outside its jobs' outcomes: a
        decision (a gate resolved), its sub-workflow step's child ended, a
        condition answered on its own thread. ``in_worker`` None: whether a
        worker runs in this process (see ``decisions.decide``)."""
        if in_worker is None:
            in_worker = WORKER_RUNS.any()
        runs.advance(self, run_id, self.definition(run_id), in_worker)

    def start_run(self, run_id: str) -> None:
        """Moves a run just submitted on as far as the submitter can: its
        first gates wait and its first sub-workflows start, and a run all of
        whose steps were served from the cache ends. Conditions are the
        workers'."""
        runs.advance(self, run_id, self.definition(run_id), in_worker=False)

    def create_step_job(self, run_id: str, d: Definition, name: str,
                        nodes: Mapping[str, _orvane.PyWorkflowRunNode],
                        settled: _orvane.PyJob | None = None) -> int | None:
        return runs.create_step_job(self, run_id, d, name, nodes, settled)

    def compensate(self, run_id: str, d: Definition) -> bool:
        return compensation.compensate(self, run_id, d)

    def has_ended(self, run_id: str) -> bool:
        return compensation.run_has_ended(self, run_id)

    def submit(self, name: str, version: int, builder: _orvane.PyWorkflowBuilder,
               payloads: Mapping[str, bytes] | None = None,
               **keywords: Unpack[SubmitOptions]) -> _orvane.PyWorkflowHandle:
        """``submit_workflow`` through this tracker."""
        return submission.submit(self, name, version, builder, payloads, **keywords)

    def reconcile(self, offset: int = 0) -> int:
        """One reconcile pass (``reconcile.reconcile``); the next offset."""
        return reconcile.reconcile(self, offset)

    def reconcile_run(self, run_id: str, budget: Budget | None = None) -> None:
        """Settles what lost outcomes left of one run."""
        reconcile.reconcile_run(self, run_id, budget)

    # ---- Attaching ---------------------------------------------------------

    @contextlib.contextmanager
    def attached(self, queue: _orvane.PyQueue | None = None) -> Iterator[Tracker]:
        """While it lasts, the native side's calls for ``queue`` (by default
        the tracker's own; a tracker over a wrapper of a queue names the
        queue it wraps) come to this tracker. One attached later takes over
        until it ends."""
        q = self.q if queue is None else queue
        with _attached_lock:
            _attached.setdefault(id(q), []).append((q, self))
        try:
            yield self
        finally:
            with _attached_lock:
                stack = _attached[id(q)]
                stack.remove((q, self))
                if not stack:
                    del _attached[id(q)]


# The trackers attached, by the id of the queue they stand for, the latest
# last; each entry holds its queue, so an id stands for one queue while it
# is listed.
_attached: dict[int, list[tuple[_orvane.PyQueue, Tracker]]] = {}
_attached_lock = threading.Lock()


def tracker_for(q: _orvane.PyQueue) -> Tracker:
    """The tracker attached for ``q``, else one with the default settings."""
    with _attached_lock:
        stack = _attached.get(id(q))
        if stack:
            return stack[-1][1]
    return Tracker(q)


# ---- The native side's calls -------------------------------------------------


def on_job_outcome(q: _orvane.PyQueue, job: _orvane.PyJob, tie: outcomes.Tie, outcome: str,
                   error: str | None) -> None:
    """The worker's call for a settled workflow job, with the job it read
    and the tie it parsed: handed to the outcome threads of the queue's
    worker runs (``orvane.workflows.handoff``), so that the result loop goes
    back to settling; made here when no run lasts."""
    t = tracker_for(q)
    if not handoff.hand_over(q, lambda: t.on_job_outcome(job, outcome, error, tie)):
        t.on_job_outcome(job, outcome, error, tie)


def on_job_settled(q: _orvane.PyQueue, read: Callable[[], tuple[_orvane.PyJob, outcomes.Tie] | None], outcome: str,
                   error: str | None) -> None:
    """The worker's call for a settled workflow job: ``read()`` reads the job
    and parses its tie (None for a job that is gone), once, on the outcome
    thread that moves the run on, so that neither the read nor the tracker's
    store calls hold up the result loop; made here when no run lasts."""
    t = tracker_for(q)

    def call() -> None:
        found = read()
        if found is not None:
            job, tie = found
            t.on_job_outcome(job, outcome, error, tie)

    if not handoff.hand_over(q, call):
        call()


class RunTracking:
    """What the tracker keeps for one worker run: its reconcile and its share
    of the queue's outcome threads. ``stop()`` waits for the outcomes handed
    over, then stops the reconcile."""

    def __init__(self, q: _orvane.PyQueue, t: Tracker) -> None:
        self._q = q
        self._settings = t.settings
        handoff.start(q, t.settings.outcome_threads)
        try:
            self.reconciler = t.start_reconciler()
        except BaseException:
            handoff.stop(q, t.settings.outcome_drain_s)
            raise

    def stop(self) -> None:
        try:
            handoff.stop(self._q, self._settings.outcome_drain_s)
        finally:
            self.reconciler.stop()


def start_reconciler(q: _orvane.PyQueue) -> RunTracking:
    """The worker's call as a run starts; it calls ``stop()`` as it ends."""
    return RunTracking(q, tracker_for(q))


def decided(q: _orvane.PyQueue, run_id: str) -> None:
    """The engine's call once it accepted a decision on a run."""
    tracker_for(q).decided(run_id)


# ---- The package's own calls -------------------------------------------------


def submit_workflow(q: _orvane.PyQueue, name: str, version: int, builder: _orvane.PyWorkflowBuilder,
                    payloads: Mapping[str, bytes] | None = None,
                    **keywords: Unpack[SubmitOptions]) -> _orvane.PyWorkflowHandle:
    return tracker_for(q).submit(name, version, builder, payloads, **keywords)


submit_workflow.__doc__ = submission.submit.__doc__


def run_has_ended(q: _orvane.PyQueue, run_id: str) -> bool:
    """Whether the run has ended for good: it is in one of
    ``FINAL_RUN_STATES``, or it failed and has nothing to compensate (a saga
    that failed goes on into compensating, a "continue" run that failed is
    still to be relabelled completed_with_failures)."""
    return tracker_for(q).has_ended(run_id)
