"""Exceptions that carry a meaning for the worker. Plain classes; no state."""


class TaskCancelledError(Exception):
    """Raised inside a task to end its attempt as cancelled rather than failed."""
