"""What the tracker decides for the steps that submission left without a job.

A step that waits (after a fan-out, or one whose condition, gate or
sub-workflow is decided at run time, or any step after such a one) is
decided once every one of its predecessors has settled:

- a predecessor that failed, or that was skipped because something before it
  failed, skips the step ("continue" runs; a fail-fast run has ended by then);
- a step all of whose predecessors were skipped is skipped, so a condition's
  "no" reaches everything that only follows it, while a join with at least
  one completed predecessor runs;
- otherwise its condition is asked (a predicate registered with
  ``TaskQueue.condition`` in this process; a process without one leaves the
  step to the workers, and a worker without one fails it); false skips the
  step, a predicate that raises, or that has not answered within its time
  limit, fails it;
- then a gate waits for approval (``waiting_approval``), a sub-workflow step
  starts its child run (``orvane.workflows.children``), and any other step
  gets its job.

In a "continue" run the steps that got their jobs at submission and come
after a failed step are skipped too (their jobs were failed by their
dependency, or are cancelled here). A fail-fast run in which a step failed
without a job of its own (a condition that raised, a rejected gate, a failed
child run) skips what has not started, as the cascade of a failed job does.

Every decision is written so that a second decider (another worker, the
reconcile) finds it made: a skipped or waiting node is no longer pending (a
gate is set waiting only while it is pending, so a stale decider cannot put
a decided gate back to waiting), a
created job is refused a second time (``WorkflowNodeHasJob``), and a child run is
started under a lock and looked for first. A condition may be asked twice in
a race between two workers; the two answers agree for a pure predicate.

A predicate is user code that may hang, and the deciders are the worker's
result loop and its reconcile: it runs on a thread of its own (``_Asked``),
which the decider waits for only briefly. One that has not answered by then
leaves its step pending; its answer, or its time limit, moves the run on from
that thread (``Engine.advance``), so claims and settles never wait for it.

Thread-safety: as the tracker's; every function may run on any thread.
"""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Mapping
from typing import Any

from orvane import _orvane, context
from orvane.task_queue import TaskQueue
from orvane.workflows import caching, children
from orvane.workflows.definition import Definition
from orvane.workflows.engine import NOT_STARTED, OPEN_RUN_STATES, Engine
from orvane.workflows.states import NodeStatus

log = logging.getLogger("orvane.workflows")

# What a predecessor may be in for its successor to be decided: closed.
DECIDABLE = _orvane.WORKFLOW_CLOSED_NODE_STATUSES
# decide()'s answer for a run that has ended: nothing to finalise.
ENDED = -1


# How long a predicate may take, in seconds, unless its registration gives
# its own (``TaskQueue.condition(name, timeout=...)``).
CONDITION_TIMEOUT_S = 10.0
# How long a decider waits for a predicate it just started before it leaves
# the step to the predicate's own thread: a pure predicate answers well
# within it, so the common step is decided in the same pass.
INLINE_WAIT_S = 0.05
# An answer nobody took (another worker decided the step, its run ended) is
# dropped this long after it came.
UNCLAIMED_ANSWER_S = 60.0


class _ConditionFailed(Exception):
    pass


def predicate(name: str) -> Any:
    """The condition registered as ``name`` in this process, or None."""
    tq = context._queue_ref
    conditions = getattr(tq, "conditions", None)
    return conditions.get(name) if isinstance(conditions, Mapping) else None


def step_result(q: _orvane.PyQueue, run_id: str, d: Definition, name: str, node: _orvane.PyWorkflowRunNode) -> Any:
    """A settled step's result as its successors see it: its job's result,
    the earlier run's for a cache hit, the child run for a sub-workflow, None
    for a skipped step or a gate."""
    if node.status == "cache_hit":
        return caching.cached_result(q, node.result_hash)
    if node.status != "completed":
        return None
    if d.steps.get(name, {}).get("sub_workflow"):
        return children.child_result(q, run_id, name)
    if node.job_id:
        job = q.get_job(node.job_id)
        if job is not None and job.result_bytes is not None:
            return TaskQueue.deserialize_result(job.result_bytes)
    return None


def _time_limit(name: str) -> float:
    tq = context._queue_ref
    limit = tq.condition_timeout(name) if hasattr(tq, "condition_timeout") else None
    return CONDITION_TIMEOUT_S if limit is None else float(limit)


class _Asked:
    """One predicate call under way, for one step of one run: its answer (a
    bool, or the _ConditionFailed its step fails with) once the predicate
    returned, raised, or ran past its time limit, whichever came first."""

    def __init__(self, t: Engine, run_id: str, step: str, name: str, fn: Any, results: dict[str, Any], limit: float,
                 in_worker: bool):
        self.t: Engine | None = t
        self.run_id, self.step, self.name, self.limit = run_id, step, name, limit
        self.in_worker = in_worker
        self.answered = threading.Event()
        self.answered_at = 0.0
        self.answer: bool | _ConditionFailed | None = None
        self._fn, self._results = fn, results
        # Set once a decider has waited out INLINE_WAIT_S: from then on the
        # answer's own thread moves the run on.
        self.left = False
        self._lock = threading.Lock()
        self._timer = threading.Timer(limit, self._expire)
        self._timer.name = "orvane-condition-limit"
        self._timer.daemon = True

    def start(self) -> None:
        self._timer.start()
        threading.Thread(target=self._call, name=f"orvane-condition-{self.name}", daemon=True).start()

    def _call(self) -> None:
        try:
            answer: bool | _ConditionFailed = bool(self._fn(self._results))
        except Exception as e:
            answer = _ConditionFailed(f"condition '{self.name}' of step '{self.step}' raised {type(e).__name__}: {e}")
        self._settle(answer)

    def _expire(self) -> None:
        self._settle(_ConditionFailed(
            f"condition '{self.name}' of step '{self.step}' did not answer within its time limit of {self.limit:g}s"))

    def _settle(self, answer: bool | _ConditionFailed) -> None:
        with self._lock:
            if self.answered.is_set():
                return  # the other of the predicate and its limit came first
            self.answer, self.answered_at = answer, time.monotonic()
            self.answered.set()
            left = self.left
        self._timer.cancel()
        if left:
            _move_on(self)
        # A predicate that ran past its limit may hang for good on its
        # thread: that thread keeps nothing of the queue alive.
        self.t = None

    def wait_inline(self) -> bool:
        """Waits INLINE_WAIT_S for the answer; False (the answer's thread
        moves the run on) when it has not come."""
        if self.answered.wait(INLINE_WAIT_S):
            return True
        with self._lock:
            if self.answered.is_set():
                return True
            self.left = True
            return False


# The predicate calls of this process, by (run id, step).
_asked: dict[tuple[str, str], _Asked] = {}
_asked_lock = threading.Lock()


def _move_on(asked: _Asked) -> None:
    """On the answer's thread: the run is decided again, which takes the
    answer. Whatever is left of it afterwards (another worker decided the
    step, the run ended) is dropped, so a later decider asks again."""
    t = asked.t
    try:
        if t is not None:
            t.advance(asked.run_id, in_worker=asked.in_worker)
    except Exception:
        log.exception("[orvane] workflow run %s: moving on after condition '%s' of step '%s' failed; the reconcile "
                      "takes it up", asked.run_id, asked.name, asked.step)
    with _asked_lock:
        if _asked.get((asked.run_id, asked.step)) is asked:
            del _asked[(asked.run_id, asked.step)]


def _drop_unclaimed(now: float) -> None:
    for key, a in list(_asked.items()):
        if a.answered.is_set() and now - a.answered_at > UNCLAIMED_ANSWER_S:
            del _asked[key]


def _ask(t: Engine, run_id: str, d: Definition, step: str, preds: list[str],
         nodes: Mapping[str, _orvane.PyWorkflowRunNode], in_worker: bool) -> bool | None:
    """The step's condition's answer; None while it is being asked (its own
    thread decides the run again once it answers) or, outside a worker, when
    this process has no predicate under its name. Raises _ConditionFailed."""
    name = d.steps[step]["condition"]
    key = (run_id, step)
    with _asked_lock:
        asked = _asked.get(key)
        if asked is not None and asked.answered.is_set():
            del _asked[key]
        elif asked is not None:
            return None  # being asked: its answer decides the run again
    if asked is None:
        fn = predicate(name)
        if fn is None:
            if not in_worker:
                return None
            raise _ConditionFailed(
                f"condition '{name}' of step '{step}' names no registered predicate: register one with "
                f"@tq.condition({name!r}) on the TaskQueue of every worker that runs this workflow"
            )
        results = {p: step_result(t.q, run_id, d, p, nodes[p]) for p in preds}
        asked = _Asked(t, run_id, step, name, fn, results, _time_limit(name), in_worker)
        with _asked_lock:
            if key in _asked:
                return None  # another decider of this process asked first
            _drop_unclaimed(time.monotonic())
            _asked[key] = asked
        asked.start()
        if not asked.wait_inline():
            return None
        with _asked_lock:
            if _asked.get(key) is asked:
                del _asked[key]
    if isinstance(asked.answer, _ConditionFailed):
        # A fresh one: raised, the kept one would carry this frame (the run's
        # records, the queue) in its traceback for as long as a predicate
        # past its limit hangs on its thread.
        raise _ConditionFailed(str(asked.answer))
    return bool(asked.answer)


def _skip(q: _orvane.PyQueue, run_id: str, name: str, status: dict[str, NodeStatus]) -> None:
    # Only while it has not started: a node another decider started or
    # settled since this one read the run keeps what it became, and is left
    # out of this pass's decisions.
    if q.skip_unstarted_workflow_node(run_id, name):
        status[name] = "skipped"


def _cascade(q: _orvane.PyQueue, run_id: str, listed: list[_orvane.PyWorkflowRunNode]) -> None:
    """Skips what has not started in a fail-fast run that a jobless step
    failed; a waiting gate no longer waits for anything. A node that another
    worker started or settled since ``listed`` was read keeps what it
    became."""
    for n in listed:
        if n.status in NOT_STARTED:
            q.skip_unstarted_workflow_node(run_id, n.node_name)


def decide(t: Engine, run_id: str, d: Definition, in_worker: bool = True,
           settled: _orvane.PyJob | None = None) -> int:
    """Decides every waiting step of the run that can be decided now;
    returns how many were started (a job, a gate waiting, a child run), 0
    when the run is to be finalised, ``ENDED`` when it is over already. ``in_worker`` False (at submission,
    after a decision made outside a worker) asks only the conditions this process has a predicate for and
    leaves the rest to the workers."""
    if not d.deferred and not d.policy.continues:
        return 0
    q = t.q
    run, listed = q.get_workflow_run_detail(run_id)
    if run.state not in OPEN_RUN_STATES:
        return ENDED
    nodes = {n.node_name: n for n in listed}
    status = {name: n.status for name, n in nodes.items()}
    if not d.policy.continues and any(status.get(s) == "failed" for s in d.steps):
        _cascade(q, run_id, listed)
        return 0
    started = 0
    tainted: set[str] = set()  # failed, or skipped for a failure before it
    for step in sorted(d.steps, key=lambda s: d.order.get(s, 0)):
        st = status.get(step)
        preds = d.preds.get(step, [])
        if st == "failed" or (st == "skipped" and any(p in tainted for p in preds)):
            tainted.add(step)
            continue
        if st != "pending":
            continue
        n = nodes[step]
        if n.job_id:
            if d.policy.continues and any(p in tainted for p in preds):
                _skip(q, run_id, step, status)
                tainted.add(step)
            continue
        if step not in d.deferred or not all(status.get(p) in DECIDABLE for p in preds):
            continue
        if any(p in tainted for p in preds):
            _skip(q, run_id, step, status)
            tainted.add(step)
            continue
        if preds and all(status[p] == "skipped" for p in preds):
            _skip(q, run_id, step, status)
            continue
        meta = d.steps[step]
        if meta.get("condition"):
            try:
                answer = _ask(t, run_id, d, step, preds, nodes, in_worker)
                if answer is None:
                    started += 1  # not decided yet: the run is not over
                    continue
                if not answer:
                    _skip(q, run_id, step, status)
                    continue
            except _ConditionFailed as e:
                log.warning("[orvane] workflow run %s: %s", run_id, e)
                q.fail_workflow_node(run_id, step, str(e))
                status[step] = "failed"
                tainted.add(step)
                if not d.policy.continues:
                    _cascade(q, run_id, q.get_workflow_run_detail(run_id)[1])
                    return 0
                continue
        if meta.get("gate") is not None:
            # Written only while the gate is pending: a decider whose read is
            # stale finds it decided (or waiting) already and leaves it so.
            if q.set_workflow_node_waiting_approval(run_id, step):
                status[step] = "waiting_approval"
                started += 1
        elif meta.get("sub_workflow"):
            if children.launch(t, run_id, step, meta["sub_workflow"]):
                started += 1
            else:
                status[step] = "failed"
                tainted.add(step)
                if not d.policy.continues:
                    _cascade(q, run_id, q.get_workflow_run_detail(run_id)[1])
                    return 0
        else:
            outcome = t.create_step_job(run_id, d, step, nodes, settled)
            if outcome is None:
                return started  # the run ended meanwhile
            started += outcome
    return started
