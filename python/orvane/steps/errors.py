"""The signal that unwinds a task body after a durable sleep was recorded.

It derives from BaseException so that a task's own ``except Exception``
cannot swallow it: by the time it is raised the job is already pending at
``wake_at`` and the attempt must end at once. No state beyond the instance.
"""


class StepSleepSignal(BaseException):
    def __init__(self, wake_at: int) -> None:
        super().__init__(wake_at)
        self.wake_at = wake_at
