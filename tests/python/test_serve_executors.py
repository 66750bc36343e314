"""A worker serving remote executors: a real Executor process side attached
over loopback runs the worker's jobs, and a wrong token is refused."""
from __future__ import annotations

import logging
import os
import re
import socket
import subprocess
import sys
import textwrap
import threading

import cloudpickle
import pytest

from orvane import _orvane
from tls_certs import issue, make_ca
from worker_helpers import START, bound, child_program, wait_for

pytestmark = pytest.mark.xdist_group("executor")

APP = textwrap.dedent(
    """
    def echo(x):
        return x
    registry = {"echo": echo}
    """
)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_an_attached_executor_runs_a_thousand_jobs_and_a_wrong_token_is_refused(tmp_path, monkeypatch):
    (tmp_path / "serve_app.py").write_text(APP)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    monkeypatch.setenv("ORVANE_PYTHON", sys.executable)
    q = _orvane.PyQueue(db_path=str(tmp_path / "q.db"))
    ids = [q.enqueue("echo", cloudpickle.dumps(((i,), {}))).id for i in range(1000)]
    port = free_port()
    errors = []

    def serve():
        try:
            q.serve_executors(f":{port}", token="tok", slots=8, drain_timeout_secs=5)
        except Exception as e:  # noqa: BLE001 - reported by the assertion below
            errors.append(e)

    t = threading.Thread(target=serve)
    t.start()
    ex = None
    try:
        def refused():
            """Whether the listener refused the wrong token; False while it is
            not listening yet."""
            try:
                _orvane.Executor(f":{port}", "serve_app:registry", ["echo"], 1, token="wrong")
            except RuntimeError as e:
                if str(e).startswith(f"could not reach the scheduler at tcp://127.0.0.1:{port}: "):
                    return False
                assert re.search(r"the scheduler refused the attach \(check the attach token\)", str(e)), str(e)
                return True
            raise AssertionError("an executor with a wrong token was admitted")

        assert wait_for(refused, START, interval=0.1)
        ex = _orvane.Executor(f":{port}", "serve_app:registry", ["echo"], 4, token="tok")
        assert wait_for(lambda: all(q.get_job(i).status == "complete" for i in ids[-20:]), interval=0.2)
        assert all(q.get_job(i).status == "complete" for i in ids)
    finally:
        q.request_shutdown()
        t.join(bound(5))  # its drain
        if ex is not None:
            ex.shutdown()
    assert not t.is_alive()
    assert errors == []


def test_a_run_on_a_daemon_thread_ends_with_the_interpreter_instead_of_aborting(tmp_path):
    # Fault: the exiting interpreter unwound the run's thread (and a daemon
    # thread in a queue call) from a destructor as it took the lock back, which
    # aborted the process at every other exit.
    script = child_program(
        f"""
        import logging, threading
        from orvane import _orvane

        listening = threading.Event()

        class Started(logging.Handler):
            def emit(self, record):
                if "listening for executors" in record.getMessage():
                    listening.set()

        logger = logging.getLogger("orvane_core.scheduler.attach")
        logger.setLevel(logging.INFO)
        logger.addHandler(Started())
        q = _orvane.PyQueue(db_path={str(tmp_path / "q.db")!r})
        START = {START}
        threading.Thread(target=lambda: q.serve_executors("tcp://127.0.0.1:0", slots=2), daemon=True).start()
        assert listening.wait(START)

        def calls():
            while True:
                q.is_migrated()

        threading.Thread(target=calls, daemon=True).start()
        """
    )
    # Each exit hits the window at random: enough of them that the old build fails.
    for _ in range(10):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert "terminate" not in done.stderr


def test_a_stop_with_no_executor_attached_returns_without_waiting_out_the_drain(tmp_path):
    # Fault: with no executor attached the listener's dispatch never saw the
    # job channel close, so a stop waited out the whole drain_timeout_secs
    # (30 s by default, a service manager's whole stop timeout).
    q = _orvane.PyQueue(db_path=str(tmp_path / "q.db"))
    port = free_port()
    errors = []

    def serve():
        try:
            q.serve_executors(f"tcp://127.0.0.1:{port}", token="tok", drain_timeout_secs=3600)
        except Exception as e:  # noqa: BLE001 - reported by the assertion below
            errors.append(e)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    q.begin_run()
    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        assert wait_for(listening, START)
        q.request_shutdown()
        t.join(bound(5))
        assert not t.is_alive(), "the stop waited for the drain deadline with nothing to drain"
        assert errors == []
    finally:
        q.end_run()


NO_AUTH = ("'{}' is not a loopback address: without an attach token or a client CA (tls_client_ca) "
           "the listener would admit any client that reaches it")


# Regression: a listener off loopback without a token admitted any client,
# which then received job payloads and settled jobs with results the
# application unpickles.
@pytest.mark.parametrize("listen, tls", [("tcp://0.0.0.0:0", False), ("tls://0.0.0.0:0", True)])
def test_a_listener_off_loopback_without_a_token_or_a_client_ca_refuses_to_start(tmp_path, listen, tls):
    q = _orvane.PyQueue(db_path=str(tmp_path / "q.db"))
    files = {"tls_cert": str(tmp_path / "s.pem"), "tls_key": str(tmp_path / "s.key")} if tls else {}
    errors = []

    def serve():
        try:
            q.serve_executors(listen, slots=2, drain_timeout_secs=5, **files)
        except Exception as e:  # noqa: BLE001 - checked below
            errors.append(e)

    # On a thread, so that a listener that does start fails the test instead of hanging it.
    q.begin_run()
    t = threading.Thread(target=serve)
    t.start()
    t.join(30)
    started = t.is_alive()
    q.request_shutdown()
    t.join(30)
    q.end_run()
    assert not started, "the listener started"
    assert len(errors) == 1 and isinstance(errors[0], ValueError), errors
    assert re.search(re.escape(NO_AUTH.format(listen)), str(errors[0])), str(errors[0])


@pytest.mark.parametrize("auth", ["token", "client_ca"])
def test_a_listener_off_loopback_starts_with_a_token_or_a_client_ca(tmp_path, auth):
    make_ca(tmp_path, "ca")
    cert, key = issue(tmp_path, "ca", "sched")
    options = {"token": "s3cret"} if auth == "token" else {"tls_client_ca": str(tmp_path / "ca.pem")}
    q = _orvane.PyQueue(db_path=str(tmp_path / "q.db"))
    listening = threading.Event()

    class Started(logging.Handler):
        def emit(self, record):
            if re.search(r"listening for executors on tls://0\.0\.0\.0:\d+$", record.getMessage()):
                listening.set()

    logger = logging.getLogger("orvane_core.scheduler.attach")
    level = logger.level
    handler = Started()
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    errors = []

    def serve():
        try:
            q.serve_executors("tls://0.0.0.0:0", tls_cert=str(cert), tls_key=str(key), slots=2,
                              drain_timeout_secs=5, **options)
        except Exception as e:  # noqa: BLE001 - reported by the assertion below
            errors.append(e)

    q.begin_run()
    t = threading.Thread(target=serve)
    t.start()
    try:
        assert listening.wait(30), errors
    finally:
        q.request_shutdown()
        t.join(30)
        q.end_run()
        logger.removeHandler(handler)
        logger.setLevel(level)
    assert not t.is_alive()
    assert errors == []
