"""The step error classes, and the signal that unwinds a task body after a
durable sleep was recorded.

The native module raises the step errors (looked up here by name at each
raise) with the message and ``should_retry``: whether the job should be
retried. The task runners read ``should_retry`` through the exception's
``orvane_should_retry``, so a step failure that retrying cannot mend (a
divergence, a limit, a lost claim) fails the job for good. No state beyond
the instances.
"""

from __future__ import annotations


class StepError(Exception):
    """A durable step failed; ``should_retry`` tells whether a retry can help."""

    def __init__(self, message: str, *, should_retry: bool = False) -> None:
        super().__init__(message)
        self.should_retry = bool(should_retry)

    @property
    def orvane_should_retry(self) -> bool:
        return self.should_retry


class StepUnavailableError(StepError):
    """The step store could not be reached or refused for now; retried."""


class StepDivergedError(StepError):
    """The task no longer asks for the steps it recorded, in that order."""


class StepSupersededError(StepError):
    """Another attempt owns the job now; this one must stop."""


class StepLimitExceededError(StepError):
    """A step's result, the job's total or its number of steps is over its cap."""


class StepSleepSignal(BaseException):
    """Raised by a durable sleep whose deadline is ahead.

    It derives from BaseException so that a task's own ``except Exception``
    cannot swallow it: by the time it is raised the job is already pending at
    ``wake_at`` and the attempt must end at once.
    """

    def __init__(self, wake_at: int) -> None:
        super().__init__(wake_at)
        self.wake_at = wake_at


__all__ = [
    "StepDivergedError",
    "StepError",
    "StepLimitExceededError",
    "StepSleepSignal",
    "StepSupersededError",
    "StepUnavailableError",
]
