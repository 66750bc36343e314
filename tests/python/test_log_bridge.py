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


def run_fresh(script, timeout=120):
    """Runs `script` in a fresh interpreter: the bridge is process-wide."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, capture_output=True,
                          text=True, timeout=timeout)


def test_importing_the_package_forwards_records_under_the_orvane_logger_at_its_level():
    # Regression: nothing reached `logging` unless log_config.configure() was
    # called, and the native loggers were not under the "orvane" logger.
    done = run_fresh(
        """
        import logging, threading
        import orvane
        from orvane import _orvane
        seen, last = [], threading.Event()
        class H(logging.Handler):
            def emit(self, record):
                seen.append((record.name, record.levelname, record.getMessage()))
                if record.getMessage() == "last":
                    last.set()
        logging.getLogger("orvane").addHandler(H())
        logging.getLogger("orvane").setLevel(logging.INFO)
        for target in ("_orvane::py_worker", "orvane_core::scheduler"):
            _orvane._emit_log_record("debug", target, "below the level")
            _orvane._emit_log_record("info", target, "at the level")
        _orvane._emit_log_record("error", "_orvane::py_worker", "last")
        assert last.wait(30)
        print(seen)
        """
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str([
        ("_orvane.py_worker", "INFO", "at the level"),
        ("orvane_core.scheduler", "INFO", "at the level"),
        ("_orvane.py_worker", "ERROR", "last"),
    ])
    assert done.stderr == ""


def test_with_nothing_configured_only_warnings_and_errors_are_printed():
    done = run_fresh(
        """
        from orvane import _orvane
        _orvane._emit_log_record("debug", "_orvane::py_worker", "a debug line")
        _orvane._emit_log_record("info", "orvane_core::scheduler", "an info line")
        _orvane._emit_log_record("warn", "orvane_core::scheduler", "a warning line")
        _orvane._emit_log_record("error", "_orvane::py_worker", "an error line")
        """
    )
    # Python's last-resort handler; the bridge delivers what is queued at exit.
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "a warning line\nan error line\n")


def test_a_forked_child_keeps_forwarding_and_exits():
    # Regression: the child inherited the parent's forwarding thread, which
    # does not exist there, so nothing the child logged was ever forwarded.
    done = run_fresh(
        """
        import logging, os, sys, threading
        from orvane import _orvane
        got = threading.Event()
        class H(logging.Handler):
            def emit(self, record):
                if record.getMessage() == "from " + str(os.getpid()):
                    got.set()
        logging.getLogger("orvane").addHandler(H())
        for i in range(200):
            _orvane._emit_log_record("warn", "_orvane::busy", "parent")
        pid = os.fork()
        if pid == 0:
            _orvane._emit_log_record("warn", "_orvane::child", "from " + str(os.getpid()))
            sys.exit(0 if got.wait(30) else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """,
        timeout=90,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0"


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


def test_level_numbers_and_levels_changed_after_the_first_record():
    log_config.configure()
    handler = capture("_orvane.levels", "done")
    for level in ("error", "warn", "info", "debug"):
        _orvane._emit_log_record(level, "_orvane::levels", level)
    _orvane._emit_log_record("error", "_orvane::levels", "done")
    assert handler.arrived.wait(WAIT)
    assert [(r.levelno, r.getMessage()) for r in handler.records] == [
        (40, "error"), (30, "warn"), (20, "info"), (10, "debug"), (40, "done")]
    # Regression: the enabled answer per level was cached at first use, so a
    # level the application set afterwards was ignored.
    logging.getLogger("_orvane.levels").setLevel(logging.ERROR)
    handler.arrived.clear()
    handler.records.clear()
    _orvane._emit_log_record("debug", "_orvane::levels", "hidden now")
    _orvane._emit_log_record("error", "_orvane::levels", "done")
    assert handler.arrived.wait(WAIT)
    assert [r.getMessage() for r in handler.records] == ["done"]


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
