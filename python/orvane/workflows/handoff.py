"""The threads a worker run hands its workflow outcomes to.

The worker's result loop settles every job's result, then hands each settled
workflow job to the tracker. Moving a run on takes several store round trips
(the node's write, a fan-out's expansion or its parent's finish, the next
step's job); made on the result loop, they held up the settle of every job
behind them, and the job threads idled while the loop waited on the store.
While a worker run lasts, its outcomes go to a few threads of its own
instead (``Settings.outcome_threads``), and the loop goes back to settling.

Nothing the tracker promises changes with the threads: every step was
already safe to take twice, as two workers' trackers (or a tracker and the
reconcile) take them at once, and refusals are told apart by their classes.
Outcomes of one run may be moved on side by side, as those of two workers
are. An outcome still waiting when the process dies is lost as one lost
between the settle and the tracker's call always was: the reconcile settles
what it left. A stopping run waits for the outcomes handed over, up to
``Settings.outcome_drain_s``.

Thread-safety: ``hand_over`` and ``Handoff.stop`` may run on any thread.
"""

from __future__ import annotations

import logging
import queue
import threading
import time
from collections.abc import Callable

from orvane import _orvane

log = logging.getLogger("orvane.workflows")

_Call = Callable[[], None]


class Handoff:
    """The outcome threads of one queue's worker runs in this process, shared
    by the runs that overlap and stopped when the last of them ends."""

    def __init__(self, threads: int) -> None:
        self._calls: queue.SimpleQueue[_Call | None] = queue.SimpleQueue()
        self._threads = [
            threading.Thread(target=self._loop, name=f"orvane-workflow-outcomes-{i}", daemon=True)
            for i in range(max(1, threads))
        ]
        for t in self._threads:
            t.start()

    def put(self, call: _Call) -> None:
        self._calls.put(call)

    def _loop(self) -> None:
        while True:
            call = self._calls.get()
            if call is None:
                return
            try:
                call()
            except Exception:
                log.exception("[orvane] workflow tracker outcome failed")

    def stop(self, wait_s: float) -> None:
        """Ends the threads once every outcome handed over is moved on,
        waiting up to ``wait_s`` for them."""
        for _ in self._threads:
            self._calls.put(None)
        deadline = time.monotonic() + wait_s
        for t in self._threads:
            t.join(max(0.0, deadline - time.monotonic()))
        if any(t.is_alive() for t in self._threads):
            log.warning("[orvane] workflow outcomes still being moved on after %.0f s as the worker stops; the "
                        "reconcile takes up what they leave", wait_s)


# The handoffs of the queues with a worker run in this process, by the id of
# the queue (each entry holds its queue, so an id stands for one queue while
# it is listed), with the number of runs sharing it.
_live: dict[int, tuple[_orvane.PyQueue, Handoff, int]] = {}
_live_lock = threading.Lock()


def start(q: _orvane.PyQueue, threads: int) -> None:
    """A worker run of ``q`` starts: its outcomes go to the threads."""
    with _live_lock:
        entry = _live.get(id(q))
        if entry is None:
            _live[id(q)] = (q, Handoff(threads), 1)
        else:
            _live[id(q)] = (q, entry[1], entry[2] + 1)


def stop(q: _orvane.PyQueue, wait_s: float) -> None:
    """A worker run of ``q`` ends; the last one stops the threads, once the
    outcomes handed over are moved on."""
    with _live_lock:
        entry = _live.get(id(q))
        if entry is None:
            return
        if entry[2] > 1:
            _live[id(q)] = (q, entry[1], entry[2] - 1)
            return
        del _live[id(q)]
    entry[1].stop(wait_s)


def hand_over(q: _orvane.PyQueue, call: _Call) -> bool:
    """Hands ``call`` to the threads of ``q``'s worker runs: False when no
    run of ``q`` lasts here (the caller makes the call itself)."""
    with _live_lock:
        entry = _live.get(id(q))
    if entry is None:
        return False
    entry[1].put(call)
    return True
