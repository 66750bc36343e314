"""The remote Executor against a scheduler peer played by the test on
127.0.0.1: attach and its refusals, jobs run in prefork children, durable
steps relayed over the link, stop and shutdown."""

from __future__ import annotations

import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import textwrap
import threading
import time

import cloudpickle
import pytest

from orvane._orvane import Executor
from tls_certs import issue, make_ca
from worker_helpers import EXECUTOR_SHUTDOWN_S, SETTLED_TIMEOUT, START, bound, child_program, wait_for

pytestmark = pytest.mark.xdist_group("executor")

APP = textwrap.dedent(
    """
    from orvane import steps

    CALLS = []

    def echo(x):
        return x

    def checkout(order):
        a = steps.run("charge", lambda: f"charged {order}")
        b = steps.run("reserve", lambda: f"reserved {order}")
        c = steps.run("ship", lambda: f"shipped {order}")
        return [a, b, c]

    def slow(seconds, marker=None):
        import time
        if marker:
            open(marker, "w").close()
        time.sleep(seconds)
        return "slept"

    registry = {"echo": echo, "checkout": checkout, "slow": slow}
    """
)


@pytest.fixture()
def app(tmp_path, monkeypatch):
    (tmp_path / "exec_app.py").write_text(APP)
    path = os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")])
    monkeypatch.setenv("PYTHONPATH", path)
    monkeypatch.setenv("ORVANE_PYTHON", sys.executable)
    return "exec_app:registry"


class Peer:
    """The scheduler's end of one attached connection."""

    def __init__(self, caps=("side_channel", "steps"), accept_token=None, close_on_hello=False, tls=None):
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(4)
        self.port = self.server.getsockname()[1]
        self.caps = list(caps)
        self.accept_token = accept_token
        self.close_on_hello = close_on_hello
        self.conn = None
        self.tls = tls
        self.hello = None
        self.ready = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        conn, _ = self.server.accept()
        if self.tls is not None:
            try:
                conn = self.tls.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                conn.close()  # the executor refused our certificate
                return
        self.rfile = conn.makefile("rb")
        self.hello, _ = self.read()
        if self.close_on_hello or (self.accept_token is not None and self.hello.get("token") != self.accept_token):
            self.rfile.close()  # the file holds the socket open too
            conn.close()
            return
        self.conn = conn
        self.send({"type": "hello_ack", "scheduler_id": "test-sched", "protocol_version": 1, "capabilities": self.caps})
        self.ready.set()

    def send(self, header, payload=b""):
        data = json.dumps(header, separators=(",", ":")).encode() + b"\n" + payload
        (self.conn or self._pending_conn()).sendall(data)

    def _pending_conn(self):
        raise AssertionError("not attached")

    def read(self):
        line = self.rfile.readline()
        if not line:
            raise EOFError
        header = json.loads(line)
        n = 0
        kind = header["type"]
        if kind == "success":
            n = header.get("result_len") or 0
        elif kind == "step_commit":
            n = header["payload_len"]
        elif kind == "task_log":
            n = header.get("extra_len") or 0
        return header, self.rfile.read(n) if n else b""

    def next_about_a_job(self):
        while True:
            header, payload = self.read()
            if header["type"] != "heartbeat":
                return header, payload

    def job(self, job_id, task, payload, lease=None, retry_count=0):
        header = {
            "type": "job",
            "id": job_id,
            "task_name": task,
            "payload_len": len(payload),
            "retry_count": retry_count,
            "max_retries": 3,
            "queue": "default",
            "timeout_ms": 30000,
            "namespace": None,
            "disabled_middleware": [],
            "metadata": None,
        }
        if lease is not None:
            header["lease"] = lease
        self.send(header, payload)

    def close(self):
        if self.conn is not None:
            self.rfile.close()
            self.conn.close()
        self.server.close()


def attach(peer, app, **kw):
    ex = Executor(f":{peer.port}", app, ["echo", "checkout", "slow"], kw.pop("slots", 2), **kw)
    assert peer.ready.wait(START)
    return ex


def test_arguments_are_checked_before_anything_connects(app):
    with pytest.raises(ValueError, match="^slots must be at least 1$"):
        Executor(":1", app, [], 0)
    with pytest.raises(ValueError, match="^no tasks are registered on this app"):
        Executor(":1", app, [], 1)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        Executor(":1", app, "echo", 1)
    with pytest.raises(OverflowError):
        Executor(":1", app, ["echo"], -1)
    with pytest.raises(RuntimeError, match="^an attach address must not be empty$"):
        Executor("  ", app, ["echo"], 1)


def test_an_unreachable_or_refusing_scheduler_raises_from_the_constructor(app):
    free = socket.socket()
    free.bind(("127.0.0.1", 0))
    port = free.getsockname()[1]
    free.close()
    with pytest.raises(RuntimeError, match=rf"^could not reach the scheduler at tcp://127.0.0.1:{port}: "):
        Executor(f":{port}", app, ["echo"], 1)
    peer = Peer(accept_token="right")
    try:
        with pytest.raises(RuntimeError, match=r"^the scheduler refused the attach \(check the attach token\)$"):
            Executor(f":{peer.port}", app, ["echo"], 1, token="wrong")
    finally:
        peer.close()


def test_jobs_run_in_prefork_children_and_answer_under_their_lease(app):
    peer = Peer()
    ex = attach(peer, app, executor_id="exec-test-1")
    try:
        assert ex.scheduler_id == "test-sched"
        assert ex.executor_id == "exec-test-1"
        assert ex.peer == f"tcp:127.0.0.1:{peer.port}"
        assert peer.hello["capabilities"] == ["steps", "lease"]
        assert peer.hello["tasks"] == ["echo", "checkout", "slow"] and peer.hello["slots"] == 2
        # As a scheduler does, never more jobs at once than the slots.
        for i in range(2):
            peer.job(f"j-{i}", "echo", cloudpickle.dumps(((i,), {})), lease=f"L{i}")
        seen = {}
        while len(seen) < 20:
            header, payload = peer.next_about_a_job()
            if len(seen) + 2 < 20:
                i = len(seen) + 2
                peer.job(f"j-{i}", "echo", cloudpickle.dumps(((i,), {})), lease=f"L{i}")
            assert header["type"] == "success", header
            seen[header["job_id"]] = (header["lease"], cloudpickle.loads(payload))
        assert seen == {f"j-{i}": (f"L{i}", i) for i in range(20)}
        assert ex.is_running() and not ex.wait(0)
    finally:
        ex.shutdown()
        peer.close()
    assert not ex.is_running() and ex.wait(0)
    ex.shutdown()
    ex.stop()


def test_durable_steps_commit_through_the_link_and_a_redispatch_replays_them(app):
    peer = Peer()
    ex = attach(peer, app)
    try:
        peer.job("order-1", "checkout", cloudpickle.dumps((("o1",), {})), lease="A")
        commits = []
        while True:
            header, payload = peer.next_about_a_job()
            if header["type"] != "step_commit":
                break
            assert header["lease"] == "A"
            commits.append((header["seq"], header["step_key"], header["kind"], cloudpickle.loads(payload)))
            peer.send({"type": "step_ack", "job_id": "order-1", "seq": header["seq"], "ok": True, "already": False})
        assert header["type"] == "success"
        assert commits == [
            (0, "charge#0", "run", "charged o1"),
            (1, "reserve#0", "run", "reserved o1"),
            (2, "ship#0", "run", "shipped o1"),
        ]

        # The next attempt, elsewhere, gets the first two back and commits the third alone.
        entries = [
            {"seq": 0, "step_key": "charge#0", "kind": "run", "result_len": None, "wake_at": None, "created_at": 1},
            {"seq": 1, "step_key": "reserve#0", "kind": "run", "result_len": None, "wake_at": None, "created_at": 2},
        ]
        results = [cloudpickle.dumps("charged before"), cloudpickle.dumps("reserved before")]
        for e, r in zip(entries, results):
            e["result_len"] = len(r)
        snapshot = json.dumps(entries, separators=(",", ":")).encode() + b"\n" + b"".join(results)
        peer.send({"type": "job_steps", "job_id": "order-2", "payload_len": len(snapshot)}, snapshot)
        peer.job("order-2", "checkout", cloudpickle.dumps((("o2",), {})), lease="B", retry_count=1)
        header, payload = peer.next_about_a_job()
        assert (header["type"], header["seq"], header["step_key"]) == ("step_commit", 2, "ship#0")
        peer.send({"type": "step_ack", "job_id": "order-2", "seq": 2, "ok": True, "already": False})
        header, payload = peer.next_about_a_job()
        assert header["type"] == "success"
        assert cloudpickle.loads(payload) == ["charged before", "reserved before", "shipped o2"]

        # A refusal that says the claim moved on fails the attempt without a retry here.
        peer.job("order-3", "checkout", cloudpickle.dumps((("o3",), {})))
        header, _ = peer.next_about_a_job()
        assert header["type"] == "step_commit"
        peer.send({"type": "step_ack", "job_id": "order-3", "seq": 0, "ok": False, "failure": "superseded",
                   "error": "execution claim lost for job order-3"})
        header, _ = peer.next_about_a_job()
        assert header["type"] == "failure" and "StepSupersededError" in header["error"]
    finally:
        ex.shutdown()
        peer.close()


def test_without_a_step_store_durable_steps_are_refused_not_run_unrecorded(app):
    peer = Peer(caps=("side_channel",))
    ex = attach(peer, app)
    try:
        peer.job("order-1", "checkout", cloudpickle.dumps((("o1",), {})))
        header, _ = peer.next_about_a_job()
        assert header["type"] == "failure"
        assert "offers no step store" in header["error"] and header["should_retry"] is True
    finally:
        ex.shutdown()
        peer.close()


def test_stop_tells_the_scheduler_and_lets_the_running_job_finish(app, tmp_path):
    peer = Peer()
    ex = attach(peer, app, slots=1)
    try:
        marker = tmp_path / "started"
        peer.job("long", "slow", cloudpickle.dumps(((0.5, str(marker)), {})))
        assert wait_for(marker.exists)  # the prefork child started the job
        ex.stop()
        heartbeats = []
        while True:
            header, payload = peer.read()
            if header["type"] == "heartbeat":
                heartbeats.append(header["free_slots"])
                continue
            break
        assert 0 in heartbeats
        assert header["type"] == "success" and cloudpickle.loads(payload) == "slept"
        # A job that reaches a draining executor is answered at once.
        peer.job("late", "echo", cloudpickle.dumps(((1,), {})), lease="Z")
        header, _ = peer.next_about_a_job()
        assert header["type"] == "failure" and header["lease"] == "Z"
        assert header["error"] == "executor did not run 'echo': the executor is draining"
        assert wait_for(lambda: ex.wait(100))
        assert not ex.is_running()
    finally:
        ex.shutdown()
        peer.close()


def test_an_executor_process_drains_on_sigint_with_every_accepted_job_answered(app, tmp_path):
    peer = Peer()
    script = child_program(
        f"""
        import signal
        from orvane._orvane import Executor
        ex = Executor(":{peer.port}", {app!r}, ["echo", "slow"], 1)
        signal.signal(signal.SIGINT, lambda *_: ex.stop())
        print("attached", flush=True)
        while not ex.wait(100):
            pass
        ex.shutdown()
        """
    )
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, env=dict(os.environ))
    try:
        assert proc.stdout.readline().strip() == b"attached"
        assert peer.ready.wait(START)
        marker = tmp_path / "started"
        peer.job("running", "slow", cloudpickle.dumps(((0.5, str(marker)), {})))
        assert wait_for(marker.exists)  # the prefork child started the job
        peer.job("queued-1", "echo", cloudpickle.dumps(((1,), {})))
        peer.job("queued-2", "echo", cloudpickle.dumps(((2,), {})))
        # Usually read before the Ctrl-C, so held and declined by the drain; one
        # read after it is declined as it arrives: answered either way.
        time.sleep(0.05)
        proc.send_signal(2)
        answered = {}
        try:
            while len(answered) < 3:
                header, _ = peer.next_about_a_job()
                answered[header["job_id"]] = header["type"]
        except EOFError:
            pass
        assert set(answered) == {"running", "queued-1", "queued-2"}
        assert answered["running"] == "success"
        assert proc.wait(bound(EXECUTOR_SHUTDOWN_S)) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
        peer.close()


@pytest.mark.parametrize("interrupted", [False, True], ids=["drained", "interrupted"])
def test_an_executor_still_attached_at_exit_is_shut_down_by_the_exit(app, tmp_path, interrupted):
    # Fault: the exit cut such an executor's running job off unanswered, and
    # nanobind reported it leaked when a daemon thread kept it reachable.
    peer = Peer()
    script = child_program(
        f"""
        import logging, sys, threading, time
        logging.basicConfig(level=logging.INFO, format="%(message)s")
        from orvane._orvane import Executor
        ex = Executor(":{peer.port}", {app!r}, ["slow"], 1)

        def tick():  # its frame keeps this module's globals, ex among them, alive past the end
            while True:
                time.sleep(0.05)

        threading.Thread(target=tick, daemon=True).start()
        print("attached", flush=True)
        sys.stdin.readline()
        """
    )
    proc = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    err = []
    waiting = threading.Event()

    def read_err():
        for line in proc.stderr:
            err.append(line)
            if "was not shut down before exit" in line:
                waiting.set()

    reader = threading.Thread(target=read_err, daemon=True)
    reader.start()
    try:
        assert proc.stdout.readline().strip() == "attached"
        assert peer.ready.wait(START)
        marker = tmp_path / "started"
        peer.job("running", "slow", cloudpickle.dumps(((30 if interrupted else 0.5, str(marker)), {})))
        assert wait_for(marker.exists)  # the prefork child started the job
        proc.stdin.write("\n")  # the program ends without shutdown()
        proc.stdin.flush()
        assert waiting.wait(SETTLED_TIMEOUT), "".join(err)
        if interrupted:
            proc.send_signal(signal.SIGINT)  # a second Ctrl-C while the exit waits
        answers = []
        try:
            while True:
                answers.append(peer.next_about_a_job()[0]["type"])
        except EOFError:
            pass
        assert proc.wait(bound(EXECUTOR_SHUTDOWN_S)) == 0
        reader.join(SETTLED_TIMEOUT)
        assert answers == ([] if interrupted else ["success"])
        text = "".join(err)
        assert ("was interrupted at exit with 1 job(s) still running" in text) == interrupted, text
        assert "leaked" not in text and "terminate" not in text, text
    finally:
        if proc.poll() is None:
            proc.kill()
        peer.close()


def test_over_tls_the_scheduler_is_verified_against_exactly_the_given_ca(app, tmp_path):
    make_ca(tmp_path, "good-ca")
    make_ca(tmp_path, "other-ca")
    issue(tmp_path, "good-ca", "sched")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(tmp_path / "sched.pem", tmp_path / "sched.key")

    peer = Peer(tls=context)
    ex = Executor(f"tls://127.0.0.1:{peer.port}", app, ["echo"], 1, token="t", tls_ca=tmp_path / "good-ca.pem")
    try:
        assert peer.ready.wait(START)
        assert peer.hello["token"] == "t"
        assert ex.peer == f"tls:127.0.0.1:{peer.port}"
        peer.job("j-1", "echo", cloudpickle.dumps((("over tls",), {})), lease="T")
        header, payload = peer.next_about_a_job()
        assert header["type"] == "success" and header["lease"] == "T"
        assert cloudpickle.loads(payload) == "over tls"
    finally:
        ex.shutdown()
        peer.close()

    stranger = Peer(tls=context)
    try:
        with pytest.raises(RuntimeError, match=rf"^could not reach the scheduler at tls://127.0.0.1:{stranger.port}: "):
            Executor(f"tls://127.0.0.1:{stranger.port}", app, ["echo"], 1, tls_ca=str(tmp_path / "other-ca.pem"))
    finally:
        stranger.server.close()
    with pytest.raises(RuntimeError, match="TLS options are set, but 'tcp://127.0.0.1:1' is a plaintext address"):
        Executor(":1", app, ["echo"], 1, tls_ca=str(tmp_path / "good-ca.pem"))
