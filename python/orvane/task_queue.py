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
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple

import cloudpickle

from orvane import context
from orvane.events import EventEmitter, EventType

_MAIN_PREFIX = "__main__."


def resolve_task(registry: Dict[Any, Callable], task_name: str) -> Callable:
    """The task registered as ``task_name``.

    A task defined in a script run as ``__main__`` may have been registered
    under its importable module name; the ``__main__.`` name then matches the
    one registered name that ends with the same suffix. Two or more candidates
    are refused: picking one would run the wrong function.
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
    raise KeyError(f"task '{task_name}' not registered")


class TaskQueue:
    def __init__(self, native: Any = None) -> None:
        self.native = native  # the PyQueue this object serves, when there is one
        self.events = EventEmitter()
        self._registry: Dict[str, Callable] = {}
        self._task_retry_filters: Dict[str, Dict[str, list]] = {}
        self._middleware: List[Any] = []
        self._task_middleware: Dict[str, List[Any]] = {}

    # ---- Definition ------------------------------------------------------
    def task(
        self,
        name: Optional[str] = None,
        *,
        retry_on: Optional[Iterable[type]] = None,
        dont_retry_on: Optional[Iterable[type]] = None,
        middleware: Optional[Iterable[Any]] = None,
    ) -> Callable[[Callable], Callable]:
        def register(fn: Callable) -> Callable:
            task_name = name or f"{fn.__module__}.{fn.__qualname__}"
            fn._orvane_is_async = inspect.iscoroutinefunction(fn)
            fn.task_name = task_name
            self._registry[task_name] = fn
            filters: Dict[str, list] = {}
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

    def use(self, middleware: Any) -> None:
        """Adds a middleware run for every task, before the task's own."""
        self._middleware.append(middleware)

    def on(self, event_type: EventType, listener: Callable) -> None:
        self.events.on(event_type, listener)

    def register(self) -> "TaskQueue":
        """Publishes this object to the worker runtime."""
        context._register_queue(self)
        return self

    @property
    def registry(self) -> Dict[str, Callable]:
        return self._registry

    # ---- Serialisation ---------------------------------------------------
    @staticmethod
    def serialize_payload(args: Tuple = (), kwargs: Optional[Dict[str, Any]] = None) -> bytes:
        return cloudpickle.dumps((tuple(args), dict(kwargs or {})))

    def _deserialize_payload(self, task_name: str, payload: bytes) -> Any:
        return cloudpickle.loads(payload)

    def _serialize_result(self, task_name: str, result: Any) -> bytes:
        return cloudpickle.dumps(result)

    @staticmethod
    def deserialize_result(data: Optional[bytes]) -> Any:
        return None if data is None else cloudpickle.loads(data)

    # ---- Worker callbacks ------------------------------------------------
    def _get_middleware_chain(self, task_name: str) -> List[Any]:
        return self._middleware + self._task_middleware.get(task_name, [])

    def _emit_event(self, event_type: EventType, payload: Dict[str, Any]) -> None:
        self.events._emit_event(event_type, payload)
