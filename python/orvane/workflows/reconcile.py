"""The reconcile: what lost outcomes left behind, settled in the background.

Outcomes can be lost: a worker killed between the settle and its tracker
call. While a worker runs, ``Reconciler`` passes over the running and
compensating runs every few seconds and settles what a lost outcome left
behind (nodes whose jobs ended, fan-outs whose children all finished, steps
whose predecessors completed), so that a run never stays running after its
jobs ended. A job that ended less than ``Settings.reconcile_grace_ms`` ago is
left to the worker that settled it.

Thread-safety: a pass may run on any thread; ``Reconciler`` runs its passes
on a daemon thread of its own.
"""

from __future__ import annotations

import logging
import random
import threading

from orvane import _orvane
from orvane.workflows import children, compensation, outcomes, runs
from orvane.workflows.definition import Definition, Unreadable, child_of
from orvane.workflows.engine import (
    FAILED_OR_SKIPPED,
    STARTED_RUN_STATES,
    TERMINAL_JOB,
    UNSETTLED,
    WORKER_RUNS,
    Engine,
    now_ms,
)
from orvane.workflows.states import RunState

log = logging.getLogger("orvane.workflows")

# The states of the runs a pass settles, and of those a worker killed part
# way through what follows a failure may have left behind.
_OPEN: tuple[RunState, ...] = ("running", "compensating")
_LEFT_FAILED: tuple[RunState, ...] = ("failed", "completed_with_failures")

_Result = tuple[str, bool, str | None]


class Budget:
    """How many more jobs a pass may read."""

    def __init__(self, left: int) -> None:
        self.left = left


def reconcile_run(t: Engine, run_id: str, budget: Budget | None = None) -> None:
    """Settles what lost outcomes left of one run. A run with more
    unfinished nodes than ``budget`` has left has a random share of them
    read, the rest in later passes.

    The outcomes found are recorded together (``mark_workflow_node_results``),
    which reads the run's nodes once for all of them: recorded one by one,
    each outcome read every node again (and a fan-out child its siblings
    too), so a pass over a fan-out of N lost children did O(N^2) work. What
    follows a recorded outcome (finishing fan-outs, creating the jobs that
    waited, compensating a failed run) is done once, after the whole list;
    the run ends as it would have after the same outcomes one by one."""
    q = t.q
    now = now_ms()
    run, listed = q.get_workflow_run_detail(run_id)
    if run.state == "compensating":
        compensation.close_compensation(t, run_id)
        return
    if run.state not in STARTED_RUN_STATES:
        return
    try:
        d = t.definition(run_id)
    except Unreadable as e:
        stuck = sorted(n.node_name for n in listed if n.status in UNSETTLED)
        if stuck:
            runs.fail_step(t, run_id, None, stuck[0], str(e))
        return
    open_nodes = [n for n in listed if n.status in UNSETTLED and n.job_id]
    if budget is not None:
        if len(open_nodes) > budget.left:
            start = random.randrange(len(open_nodes))
            open_nodes = (open_nodes[start:] + open_nodes[:start])[: budget.left]
        budget.left -= len(open_nodes)
    results: list[_Result] = []
    for n in open_nodes:
        job = q.get_job(n.job_id) if n.job_id else None
        if job is None or job.status not in TERMINAL_JOB:
            continue
        if (job.completed_at or 0) > now - t.settings.reconcile_grace_ms:
            continue
        fan_out = d.steps.get(n.node_name, {}).get("fan_out")
        if fan_out and n.fan_out_count is not None:
            if n.fan_out_count == 0 and outcomes.outcome_of(job) == "completed":
                # An empty expansion stopped between its count and the
                # parent's completion: nothing else completes it.
                results.append((n.node_name, True, None))
            continue  # an expanded parent: finished by its children below
        outcome = outcomes.outcome_of(job)
        if outcome == "completed" and (fan_out or d.steps.get(n.node_name, {}).get("cache")):
            # Expands it, or records the cache key with the result.
            outcomes.settle_node(t, run_id, n.node_name, job, outcome, job.error, stale=True)
            continue
        if outcome == "completed":
            results.append((n.node_name, True, None))
        else:
            results.append((n.node_name, False, job.error or ("cancelled" if outcome == "cancelled" else "failed")))
    results = _skip_after_failures(q, run_id, d, listed, results)
    if results:
        final = q.mark_workflow_node_results(run_id, results, skip_cascade=d.policy.continues)
        if final is not None:
            runs.on_final(t, run_id, d, final)
    children.check_running(t, run_id, d, listed)
    for name, step in d.steps.items():
        if step.get("fan_out"):
            # The store's number of settled children is kept by every write
            # of this build; one a writer without it left short (a worker of
            # an older build settling children after the upgrade) is counted
            # again where the listing shows every child settled.
            runs.finish_fan_out(t, run_id, d, name, recount=_children_all_settled(listed, name))
    runs.advance(t, run_id, d)


def _children_all_settled(listed: list[_orvane.PyWorkflowRunNode], parent: str) -> bool:
    """Whether the listing shows ``parent`` open and every child of it
    settled."""
    if not any(n.node_name == parent and n.status in UNSETTLED for n in listed):
        return False
    kids = [n for n in listed if child_of(n.node_name, parent)]
    return bool(kids) and all(n.status not in UNSETTLED for n in kids)


def _skip_after_failures(q: _orvane.PyQueue, run_id: str, d: Definition, listed: list[_orvane.PyWorkflowRunNode],
                         results: list[_Result]) -> list[_Result]:
    """The failures found of jobs that a failed dependency took out are
    skips: those are recorded here, the rest returned. In a "continue" run
    so is a failure after a failed or skipped predecessor."""
    bad = {n.node_name for n in listed if n.status in FAILED_OR_SKIPPED}
    bad |= {name for name, ok, _ in results if not ok}
    kept = []
    for name, ok, error in results:
        after = outcomes.taken_out_by_a_dependency(error) or (
            d.policy.continues and any(p in bad for p in d.preds.get(name, [])))
        if not ok and after and d.preds.get(name):
            q.skip_workflow_node(run_id, name)
        else:
            kept.append((name, ok, error))
    return kept


def reconcile(t: Engine, offset: int = 0) -> int:
    """One pass over the running and compensating runs, a page of
    ``Settings.reconcile_runs`` per state from ``offset``; returns the offset
    of the next pass (0 once the last page was read)."""
    q, settings = t.q, t.settings
    more = False
    budget = Budget(settings.reconcile_job_reads)
    for state in _OPEN:
        listed = q.list_workflow_runs(state=state, limit=settings.reconcile_runs, offset=offset)
        more = more or len(listed) == settings.reconcile_runs
        random.shuffle(listed)  # a page larger than the budget is covered over passes
        for run in listed:
            if budget.left <= 0:
                break
            try:
                reconcile_run(t, run.id, budget)
            except Exception:
                log.exception("[orvane] reconciling workflow run %s failed", run.id)
    now = now_ms()
    for run in q.list_workflow_runs(state="pending", limit=settings.reconcile_runs):
        if (run.created_at or 0) > now - settings.submission_grace_ms:
            continue
        try:
            if run.parent_run_id and children.take_up(t, run):
                continue  # its parent's step's, whose start it finishes
            log.warning("[orvane] workflow run %s was left pending by a submission that did not finish; cancelling it",
                        run.id)
            q.cancel_workflow_run(run.id)
        except Exception:
            log.exception("[orvane] reconciling workflow run %s failed", run.id)
    # A worker killed between failing a run and what follows (relabelling a
    # "continue" run, compensating a saga, settling a child's step in its
    # parent) left it failed: the newest failed runs are looked at, and the
    # newest completed_with_failures ones that still owe a compensation.
    for state in _LEFT_FAILED:
        for run in q.list_workflow_runs(state=state, limit=settings.reconcile_runs):
            if (run.completed_at or 0) > now - settings.reconcile_grace_ms:
                continue
            try:
                d = t.definition(run.id)
                if state == "failed" and (d.policy.continues or d.compensation_tasks() or run.parent_run_id):
                    runs.on_final(t, run.id, d, "failed")
                elif d.policy.compensate_on_continue:
                    t.compensate(run.id, d)
            except Unreadable:
                continue  # failed for it once already: nothing compensates it
            except Exception:
                log.exception("[orvane] reconciling workflow run %s failed", run.id)
    return offset + settings.reconcile_runs if more else 0


class Reconciler:
    """The reconcile passes of one worker run, on a daemon thread."""

    def __init__(self, t: Engine) -> None:
        WORKER_RUNS.started()
        self._counted = True
        self._counted_lock = threading.Lock()
        self._t = t
        self._interval = t.settings.reconcile_interval_s
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._loop, name="orvane-workflow-reconcile", daemon=True)
        self._thread.start()

    def _loop(self) -> None:
        offset = 0
        while not self._stop.wait(self._interval):
            try:
                offset = reconcile(self._t, offset)
            except Exception as e:  # no workflow store here (yet): nothing to reconcile
                log.debug("[orvane] workflow reconcile pass failed: %s", e)
                offset = 0

    def stop(self) -> None:
        # A pass under way ends on its own (its store calls are bounded); the
        # run does not wait long for it, which matters when the store is down.
        self._stop.set()
        with self._counted_lock:
            counted, self._counted = self._counted, False
        if counted:
            WORKER_RUNS.ended()
        self._thread.join(self._t.settings.stop_wait_s)
