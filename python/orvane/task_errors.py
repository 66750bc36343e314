"""The error text of a failed attempt and its retry verdict.

``encode_from_parts`` is what the worker stores as the attempt's error (and
shows in the dead letters), ``result_error_text`` the error of an attempt
whose result cannot be stored; ``retry_verdict`` applies the per-task retry
filters the same way on the native and the asynchronous paths. Pure
functions; safe from any thread (call with the interpreter lock held).
"""

from __future__ import annotations

import traceback
from types import TracebackType
from typing import Any


def encode_from_parts(exc_type: type, exc: BaseException, tb: TracebackType | None) -> str:
    """``Type: message`` on the first line, then the traceback when there is one."""
    name = getattr(exc_type, "__qualname__", str(exc_type))
    try:
        message = str(exc)
    except Exception:
        message = "<exception str() failed>"
    head = f"{name}: {message}" if message else name
    if tb is None:
        return head
    frames = "".join(traceback.format_tb(tb))
    return f"{head}\n{frames}".rstrip("\n")


def result_error_text(task_name: str, result: Any, exc: BaseException) -> str:
    """The error of an attempt whose return value cannot be stored.

    Every pool fails such an attempt once, without retries: another run
    would return a value of the same kind. The text names the result's type
    and the serializer's error (its traceback, inside the serializer, is left
    out)."""
    kind = type(result)
    name = kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"
    return (
        f"serialization error: the result of task '{task_name}' (a {name}) cannot be stored: "
        f"{encode_from_parts(type(exc), exc, None)}"
    )


def _is_subclass(exc_type: type, item: Any) -> bool:
    try:
        return issubclass(exc_type, item)
    except TypeError:
        return False  # an item that is not a class matches nothing


def retry_verdict(exc: BaseException, filters: Any, task_name: str) -> bool:
    """Whether a failed attempt may be retried (the retry count is checked elsewhere)."""
    explicit = getattr(exc, "orvane_should_retry", None)
    if isinstance(explicit, bool) or type(explicit).__name__ == "bool_":
        return bool(explicit)
    if not isinstance(filters, dict):
        return True
    entry = filters.get(task_name)
    if not isinstance(entry, dict):
        return True
    exc_type = type(exc)
    dont = entry.get("dont_retry_on")
    if isinstance(dont, list) and any(_is_subclass(exc_type, item) for item in dont):
        return False
    only = entry.get("retry_on")
    if isinstance(only, list) and only:
        return any(_is_subclass(exc_type, item) for item in only)
    return True
