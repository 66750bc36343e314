"""Python-side job events: the event types and a small listener registry.

The worker emits retry, dead-letter and cancel events through the queue
object's ``_emit_event(event_type, payload)``; the async executor emits start
and completion events the same way. Listeners run on the emitting thread; a
listener that raises is logged and does not stop the others.

Thread-safety: ``on`` and ``_emit_event`` may be called from any thread.
"""

from __future__ import annotations

import enum
import logging
import threading
from collections.abc import Callable
from typing import Any

log = logging.getLogger("orvane.events")


class EventType(str, enum.Enum):
    """The job events the worker emits; the value is the event's name."""

    JOB_ENQUEUED = "job.enqueued"
    JOB_STARTED = "job.started"
    JOB_COMPLETED = "job.completed"
    JOB_FAILED = "job.failed"
    JOB_RETRYING = "job.retrying"
    JOB_DEAD = "job.dead"
    JOB_CANCELLED = "job.cancelled"


Listener = Callable[[EventType, dict[str, Any]], None]


class EventEmitter:
    """Listeners by event type."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._listeners: dict[EventType, list[Listener]] = {}  # guarded by _lock

    def on(self, event_type: EventType, listener: Listener) -> None:
        """Calls ``listener(event_type, payload)`` for each event of that type."""
        with self._lock:
            self._listeners.setdefault(EventType(event_type), []).append(listener)

    def _emit_event(self, event_type: EventType, payload: dict[str, Any]) -> None:
        with self._lock:
            listeners = list(self._listeners.get(EventType(event_type), ()))
        for listener in listeners:
            try:
                listener(event_type, payload)
            except Exception:
                log.exception("[orvane] event listener for %s failed", event_type.value)


_default = EventEmitter()


def _emit_event(event_type: EventType, payload: dict[str, Any]) -> None:
    """Emits on the process-wide emitter (used when no queue object exists)."""
    _default._emit_event(event_type, payload)


def on(event_type: EventType, listener: Listener) -> None:
    """Adds a listener on the process-wide emitter."""
    _default.on(event_type, listener)
