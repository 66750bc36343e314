"""The queue object the worker runtime calls back into (``orvane.context._queue_ref``).

It owns the task registry, per-task retry filters and middleware, payload and
result serialisation (cloudpickle), and the event emitter. The native worker
and the async executor only read it: ``_deserialize_payload``,
``_serialize_result``, ``_get_middleware_chain``, ``_emit_event`` and
``_task_retry_filters``.

Thread-safety: define tasks and middleware before starting a worker; after
that every method is safe to call from any thread.
"""

from __future__ import annotations

import inspect
from collections.abc import Callable, Iterable, Mapping
from typing import Any

import cloudpickle

from orvane import context
from orvane.events import EventEmitter, EventType, Listener

_MAIN_PREFIX = "__main__."

# How a worker comes to see no queue object: the TaskQueue was never published.
NO_QUEUE_HINT = "call .register() on the TaskQueue before run_worker, as in tq = TaskQueue(q).register()"


def find_task(registry: dict[Any, Callable[..., Any]], task_name: str) -> Callable[..., Any] | None:
    """The task registered as ``task_name``, or None when there is none.

    A task defined in a script run as ``__main__`` may have been registered
    under its importable module name; the ``__main__.`` name then matches the
    one registered name that ends with the same suffix. Two or more candidates
    are refused with KeyError: picking one would run the wrong function. Every
    pool (in-process and prefork) resolves names by this rule.
    """
    if not isinstance(registry, dict):
        raise TypeError(f"task registry must be a dict, got {type(registry).__name__}")
    fn = registry.get(task_name)
    if fn is not None:
        return fn
    if len(task_name) > len(_MAIN_PREFIX) and task_name.startswith(_MAIN_PREFIX):
        suffix = task_name[len(_MAIN_PREFIX) - 1 :]  # keeps the leading dot
        found = [v for k, v in registry.items() if isinstance(k, str) and k.endswith(suffix)]
        if len(found) == 1:
            return found[0]
        if len(found) > 1:
            raise KeyError(f"task '{task_name}' is ambiguous: {len(found)} registered tasks end with '{suffix}'")
    return None


def resolve_task(registry: dict[Any, Callable[..., Any]], task_name: str) -> Callable[..., Any]:
    """As ``find_task``, but a name that matches nothing raises KeyError."""
    fn = find_task(registry, task_name)
    if fn is None:
        raise KeyError(
            f"task '{task_name}' not registered: the registry given to run_worker has no such name; "
            f"define it with @tq.task({task_name!r}) on the TaskQueue whose .registry the worker runs"
        )
    return fn


class TaskQueue:
    """Task definitions, middleware and serialisation for one queue."""

    def __init__(self, native: Any = None) -> None:
        """``native`` is the PyQueue this object serves, when there is one."""
        self.native = native
        self.events = EventEmitter()
        self._registry: dict[str, Callable[..., Any]] = {}
        self._task_retry_filters: dict[str, dict[str, list[type]]] = {}
        self._middleware: list[Any] = []
        self._task_middleware: dict[str, list[Any]] = {}
        self._conditions: dict[str, Callable[[dict[str, Any]], Any]] = {}
        self._condition_timeouts: dict[str, float] = {}

    # ---- Definition ------------------------------------------------------
    def task(
        self,
        name: str | None = None,
        *,
        retry_on: Iterable[type] | None = None,
        dont_retry_on: Iterable[type] | None = None,
        middleware: Iterable[Any] | None = None,
    ) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
        """A decorator that registers a function as a task.

        The task's name is ``name``, or the function's module and qualified
        name. ``retry_on`` lists the exception types a failed attempt is
        retried for (all others are not), ``dont_retry_on`` those it is never
        retried for; ``middleware`` runs for this task after the queue's own.
        """

        def register(fn: Callable[..., Any]) -> Callable[..., Any]:
            task_name = name or f"{fn.__module__}.{fn.__qualname__}"
            fn._orvane_is_async = inspect.iscoroutinefunction(fn)  # type: ignore[attr-defined]
            fn.task_name = task_name  # type: ignore[attr-defined]
            self._registry[task_name] = fn
            filters: dict[str, list[type]] = {}
            if retry_on is not None:
                filters["retry_on"] = list(retry_on)
            if dont_retry_on is not None:
                filters["dont_retry_on"] = list(dont_retry_on)
            if filters:
                self._task_retry_filters[task_name] = filters
            if middleware:
                self._task_middleware[task_name] = list(middleware)
            return fn

        return register

    def condition(
        self, name: str, *, timeout: float | None = None
    ) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
        """A decorator that registers a workflow condition as ``name``: a
        step built with ``condition=name`` runs when the function, called with
        a dict from each of its predecessors' step names to their results
        (None for a skipped one), returns a true value, and is skipped when it
        returns a false one. The worker's tracker calls it, in the worker
        that settles the step's last predecessor (or its reconcile), so every
        worker of the workflow must register it; give it a pure function of
        its argument, since two workers deciding one step must agree.

        It runs on a thread of its own, never on the worker's result path,
        for at most ``timeout`` seconds (``CONDITION_TIMEOUT_S`` of
        ``orvane.workflows.decisions``, 10 s, when not given): one that has
        not answered by then fails its step."""
        if not isinstance(name, str) or not name:
            raise ValueError("a condition's name must be a non-empty text")
        if timeout is not None and (isinstance(timeout, bool) or not isinstance(timeout, (int, float))
                                    or not 0 < timeout < float("inf")):
            raise ValueError(f"a condition's timeout must be a finite number of seconds above 0, not {timeout!r}")

        def register(fn: Callable[..., Any]) -> Callable[..., Any]:
            self._conditions[name] = fn
            if timeout is None:
                self._condition_timeouts.pop(name, None)
            else:
                self._condition_timeouts[name] = float(timeout)
            return fn

        return register

    def condition_timeout(self, name: str) -> float | None:
        """The time limit ``condition(name, timeout=...)`` gave, or None for
        the default."""
        return self._condition_timeouts.get(name)

    @property
    def conditions(self) -> dict[str, Callable[..., Any]]:
        """The registered workflow conditions by name."""
        return self._conditions

    def use(self, middleware: Any) -> None:
        """Adds a middleware run for every task, before the task's own."""
        self._middleware.append(middleware)

    def on(self, event_type: EventType, listener: Listener) -> None:
        """Calls ``listener(event_type, payload)`` for each event of that type."""
        self.events.on(event_type, listener)

    def register(self) -> "TaskQueue":
        """Publishes this object to the worker runtime."""
        context._register_queue(self)
        return self

    @property
    def registry(self) -> dict[str, Callable[..., Any]]:
        """The registered tasks by name, as ``run_worker`` takes them."""
        return self._registry

    # ---- Serialisation ---------------------------------------------------
    @staticmethod
    def serialize_payload(args: tuple[Any, ...] | list[Any] = (), kwargs: dict[str, Any] | None = None) -> bytes:
        """The payload bytes for a call ``task(*args, **kwargs)``.

        ``args`` is the sequence of positional arguments, a tuple or a list. A
        bare string is refused rather than split into one argument per
        character, and so is any other single value: write ``("a@x.org",)``
        for one argument.
        """
        if not isinstance(args, (tuple, list)):
            raise TypeError(
                f"serialize_payload takes the positional arguments as a tuple or list, got "
                f"{type(args).__name__} {args!r:.60}; for one argument write ({args!r:.60},)"
            )
        return cloudpickle.dumps((tuple(args), dict(kwargs or {})))

    def _deserialize_payload(self, task_name: str, payload: bytes) -> Any:
        # A periodic task declared without arguments is enqueued with an
        # empty payload: a call with no arguments.
        if not payload:
            return ((), {})
        return cloudpickle.loads(payload)

    def _serialize_result(self, task_name: str, result: Any) -> bytes:
        return cloudpickle.dumps(result)

    @staticmethod
    def deserialize_result(data: bytes | None) -> Any:
        """A job's result from its ``result_bytes`` (None stays None)."""
        return None if data is None else cloudpickle.loads(data)

    # ---- Worker callbacks ------------------------------------------------
    def _get_middleware_chain(self, task_name: str) -> list[Any]:
        return self._middleware + self._task_middleware.get(task_name, [])

    def _emit_event(self, event_type: EventType, payload: dict[str, Any]) -> None:
        self.events._emit_event(event_type, payload)
