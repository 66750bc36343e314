"""Native log records reaching Python logging through the bridge."""

import logging
import os
import subprocess
import sys
import textwrap
import threading

from orvane import _orvane, log_config

WAIT = 30.0


class Capture(logging.Handler):
    """Collects records and signals when one with a given message arrives."""

    def __init__(self, until):
        super().__init__(level=logging.DEBUG)
        self.records = []
        self.until = until
        self.arrived = threading.Event()

    def emit(self, record):
        self.records.append(record)
        if record.getMessage() == self.until:
            self.arrived.set()


def capture(logger_name, until):
    handler = Capture(until)
    logger = logging.getLogger(logger_name)
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    return handler


def test_records_before_installation_are_dropped_and_later_ones_arrive():
    # In a fresh interpreter: the bridge is process-wide and installed once.
    script = textwrap.dedent(
        """
        import logging, threading
        from orvane import _orvane, log_config
        seen, done = [], threading.Event()
        class H(logging.Handler):
            def emit(self, record):
                seen.append(record.getMessage())
                if record.getMessage() == "after":
                    done.set()
        logger = logging.getLogger("_orvane.early")
        logger.setLevel(logging.DEBUG)
        logger.addHandler(H())
        _orvane._emit_log_record("warn", "_orvane::early", "before")
        log_config.configure()
        _orvane._emit_log_record("warn", "_orvane::early", "after")
        assert done.wait(30)
        print(seen)
        """
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "['after']"


def test_warn_reaches_the_mapped_logger_at_level_30_and_trace_never_does():
    log_config.configure()
    handler = capture("_orvane.py_queue.worker", "marker")
    _orvane._emit_log_record("trace", "_orvane::py_queue::worker", "hidden")
    _orvane._emit_log_record("warn", "_orvane::py_queue::worker", "worker warning")
    _orvane._emit_log_record("error", "_orvane::py_queue::worker", "marker")
    assert handler.arrived.wait(WAIT)
    got = [(r.name, r.levelno, r.getMessage()) for r in handler.records]
    assert got == [
        ("_orvane.py_queue.worker", 30, "worker warning"),
        ("_orvane.py_queue.worker", 40, "marker"),
    ]


def test_level_numbers_and_the_cached_enabled_answer():
    log_config.configure()
    handler = capture("_orvane.levels", "done")
    for level in ("error", "warn", "info", "debug"):
        _orvane._emit_log_record(level, "_orvane::levels", level)
    _orvane._emit_log_record("error", "_orvane::levels", "done")
    assert handler.arrived.wait(WAIT)
    assert [(r.levelno, r.getMessage()) for r in handler.records] == [
        (40, "error"), (30, "warn"), (20, "info"), (10, "debug"), (40, "done")]
    # The enabled answer per level is cached at first use: raising the level
    # in Python afterwards does not hide debug records of this logger.
    logging.getLogger("_orvane.levels").setLevel(logging.ERROR)
    handler.arrived.clear()
    handler.records.clear()
    _orvane._emit_log_record("debug", "_orvane::levels", "still here")
    _orvane._emit_log_record("error", "_orvane::levels", "done")
    assert handler.arrived.wait(WAIT)
    assert [r.getMessage() for r in handler.records] == ["still here", "done"]


def test_a_second_initialisation_returns_none_and_keeps_the_bridge():
    assert _orvane._init_rust_logging() is None
    assert _orvane._init_rust_logging() is None
    handler = capture("_orvane.again", "ok")
    _orvane._emit_log_record("info", "_orvane::again", "ok")
    assert handler.arrived.wait(WAIT)


def test_emitting_queues_records_in_order_without_waiting_for_delivery():
    # The emitting call must return even when nothing lets the forwarding
    # thread run: records are queued, never delivered under the caller.
    log_config.configure()
    handler = capture("_orvane.busy", "last")
    for i in range(2000):
        _orvane._emit_log_record("info", "_orvane::busy", str(i))
    _orvane._emit_log_record("info", "_orvane::busy", "last")
    assert handler.arrived.wait(WAIT)
    assert [r.getMessage() for r in handler.records] == [str(i) for i in range(2000)] + ["last"]


def test_unknown_level_word_is_refused():
    import pytest

    with pytest.raises(ValueError, match="^unknown log level 'loud'$"):
        _orvane._emit_log_record("loud", "x", "y")
