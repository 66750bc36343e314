"""Durable steps for task bodies: ``run`` records a step's result so that a
retried or recovered attempt replays it instead of running it again, and
``sleep`` parks the job durably.

    from orvane import steps

    @tq.task("checkout")
    def checkout(order):
        charge = steps.run("charge-card", lambda: gateway.charge(order))
        steps.sleep(3600)                       # the job is parked, not a thread
        steps.run("ship", lambda: warehouse.ship(order, charge))

A step is identified by its name and how many steps of that name the attempt
ran before it (``charge-card#0``), or by an explicit ``key``. A retry whose
code asks for other steps, or the same ones in another order, is refused with
``StepDivergedError`` before any closure runs. Step results are stored with
cloudpickle, at most 256 KiB each and 4 MiB per job, at most 1000 steps.

The session of the running attempt is opened at its first step through the
worker's step handle and closed when the attempt ends. Thread-safety: the
functions act on the attempt of the calling thread or asyncio task.
"""

from __future__ import annotations

import inspect
import math
from collections.abc import Callable
from typing import Any

from orvane import context
from orvane.steps.errors import (
    StepDivergedError,
    StepError,
    StepLimitExceededError,
    StepSleepSignal,
    StepSupersededError,
    StepUnavailableError,
)

__all__ = [
    "StepDivergedError",
    "StepError",
    "StepLimitExceededError",
    "StepSleepSignal",
    "StepSupersededError",
    "StepUnavailableError",
    "idempotency_key",
    "run",
    "sleep",
    "sleep_until",
]


def _session() -> Any:
    job = context.current_job()
    if job is None:
        raise StepError("durable steps run inside a task that a worker is running", should_retry=False)
    slot = job.steps_slot
    if not slot:
        if job.worker_steps is None:
            raise StepError(
                f"job {job.job_id} uses durable steps, but this process holds no execution claim to record "
                "them under (run it with run_worker, in-process or prefork)",
                should_retry=False,
            )
        slot.append(job.worker_steps.open_step_session(job.job_id, job.retry_count))
    return slot[0]


def _encode(value: Any) -> bytes:
    import cloudpickle

    return bytes(cloudpickle.dumps(value))


def _decode(data: bytes) -> Any:
    if not data:
        return None
    import cloudpickle

    return cloudpickle.loads(data)


def run(name: str, fn: Callable[[], Any], *, key: str | None = None) -> Any:
    """Runs ``fn()`` once per job: its result is recorded, and a later attempt
    gets the recorded result back without calling ``fn``. For an ``async def``
    ``fn`` the call returns an awaitable."""
    session = _session()
    decision = session.begin_run(name, key)
    if inspect.iscoroutinefunction(fn):
        return _run_async(session, decision, fn)
    if decision.memoized is not None:
        return _decode(decision.memoized)
    value = fn()
    session.commit_run(decision, _encode(value))
    return value


async def _run_async(session: Any, decision: Any, fn: Callable[[], Any]) -> Any:
    if decision.memoized is not None:
        return _decode(decision.memoized)
    value = await fn()
    session.commit_run(decision, _encode(value))
    return value


def _settle(outcome: Any) -> None:
    if not outcome.elapsed:
        # The job is already pending until wake_at: unwind the body now.
        raise StepSleepSignal(outcome.wake_at)


def _finite(value: Any) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def sleep(seconds: float, *, name: str | None = None, key: str | None = None) -> None:
    """Sleeps durably: the first time, the job is parked for ``seconds`` and
    the task body unwinds; the attempt that wakes passes straight through."""
    if not _finite(seconds) or seconds < 0:
        raise ValueError("seconds must be a finite non-negative number")
    _settle(_session().sleep_for(int(min(seconds, 2**62 / 1000) * 1000), name, key))


def sleep_until(wake_at: float, *, name: str | None = None, key: str | None = None) -> None:
    """As ``sleep``, until an absolute instant in seconds since 1970."""
    if not _finite(wake_at):
        raise ValueError("wake_at must be a finite number of seconds since 1970")
    _settle(_session().sleep_until(int(max(-(2**62), min(wake_at, 2**62 / 1000)) * 1000), name, key))


def idempotency_key(step_key: str) -> str:
    """The key to hand a downstream service for ``step_key`` of this run."""
    return str(_session().idempotency_key(step_key))
