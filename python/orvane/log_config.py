"""Logging set-up for orvane.

`configure()` switches on the bridge that forwards the native core's log
records to Python's `logging`: a record with target ``a::b::c`` goes to the
logger ``a.b.c``. Importing the package calls it, so records reach `logging`
without further set-up; records emitted before the first call are discarded.

The native targets begin with ``_orvane`` (the binding) or ``orvane_core``
(the core). Both loggers are made children of the ``orvane`` logger, so that
the level and handlers an application gives ``orvane`` apply to every record
of the product. With nothing configured, Python's last-resort handler prints
WARNING and above only.

Thread-safety: call with no other thread configuring `logging` at the same
time; repeated calls change nothing.
"""

from __future__ import annotations

import logging

from orvane import _orvane

PACKAGE_LOGGER = "orvane"
NATIVE_ROOTS = ("_orvane", "orvane_core")


def configure() -> None:
    """Forward native log records to Python `logging`; safe to call repeatedly."""
    parent = logging.getLogger(PACKAGE_LOGGER)
    for name in NATIVE_ROOTS:
        logging.getLogger(name).parent = parent
    _orvane._init_rust_logging()
