"""Logging set-up for orvane.

`configure()` switches on the bridge that forwards the native core's log
records to Python's `logging`: a record with target ``a::b::c`` goes to the
logger ``a.b.c``. Records emitted before the first call are discarded.
"""

from __future__ import annotations

from orvane import _orvane


def configure() -> None:
    """Forward native log records to Python `logging`; safe to call repeatedly."""
    _orvane._init_rust_logging()
