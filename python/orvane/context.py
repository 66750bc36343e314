"""The job context of the running attempt, and the published queue object.

The worker reads ``_queue_ref`` afresh for every job and outcome; the package
publishes it with ``_register_queue``. ``_set_context`` / ``_clear_context``
bracket one attempt. The context lives in a ``ContextVar``: each thread, and
each asyncio task (which copies the context at creation), sees only its own
job, so concurrent attempts never read each other's context.

Thread-safety: every function may be called from any thread.
"""

from __future__ import annotations

import contextvars
from dataclasses import dataclass, field
from typing import Any

# The registered queue object (see orvane.task_queue.TaskQueue), or None.
_queue_ref: Any = None


@dataclass(frozen=True)
class JobContext:
    """The job one attempt runs: its id, task, attempt number and queue."""

    job_id: str
    task_name: str
    retry_count: int
    queue: str
    namespace: str | None
    worker_steps: Any
    metadata: str | None
    # The attempt's step session once a step opened it (see orvane.steps).
    steps_slot: list[Any] = field(default_factory=list, compare=False, repr=False)


_current: contextvars.ContextVar[JobContext | None] = contextvars.ContextVar(
    "orvane_job_context", default=None
)


def _register_queue(queue: Any) -> None:
    """Publishes ``queue`` as the object the worker runtime calls back into."""
    global _queue_ref
    _queue_ref = queue


def _set_context(
    job_id: str,
    task_name: str,
    retry_count: int,
    queue: str,
    namespace: str | None,
    worker_steps: Any,
    metadata: str | None,
) -> None:
    _current.set(
        JobContext(str(job_id), str(task_name), int(retry_count), str(queue), namespace, worker_steps, metadata)
    )


def _clear_context() -> None:
    job = _current.get()
    _current.set(None)
    if job is not None and job.steps_slot:
        # Closes the attempt's step session, if a step opened one
        # (``orvane.steps``, which imports this module).
        job.steps_slot.pop().finish()


def current_job() -> JobContext | None:
    """The context of the attempt running in this thread or task, or None."""
    return _current.get()
