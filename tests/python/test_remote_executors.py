"""Remote executors end to end: Executor processes started by the test attach
over real sockets on 127.0.0.1 to a worker run of `serve_executors`, run its
jobs, commit durable steps through the relay, get killed mid-job and drain on
Ctrl-C. What happened is read back from the store."""

from __future__ import annotations

import contextlib
import json
import logging
import os
import queue as queue_module
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import cloudpickle
import pytest

from orvane import _orvane
from tls_certs import issue, make_ca
from worker_helpers import START, alive, child_program, children_of, wait_for

pytestmark = pytest.mark.xdist_group("executor")

APP = textwrap.dedent(
    """
    import os
    import time

    from orvane import steps

    WHO = os.environ.get("E2E_EXECUTOR", "?")

    def echo(x):
        return x

    def where():
        return WHO

    def note(log, line):
        with open(log, "a") as f:
            f.write(line + "\\n")

    def slow(i, seconds, log):
        note(log, f"start {i} {WHO}")
        time.sleep(seconds)
        return i

    def checkout(order, gate, log):
        def step(name):
            def run():
                note(log, f"{name} {WHO}")
                return f"{name} {order} by {WHO}"
            return run
        a = steps.run("charge", step("charge"))
        b = steps.run("reserve", step("reserve"))
        deadline = time.monotonic() + 60
        while not os.path.exists(gate) and time.monotonic() < deadline:
            time.sleep(0.02)
        c = steps.run("ship", step("ship"))
        return [a, b, c]

    def gated(gate, log):
        note(log, f"gated {WHO}")
        deadline = time.monotonic() + 60
        while not os.path.exists(gate) and time.monotonic() < deadline:
            time.sleep(0.02)
        return WHO

    registry = {"echo": echo, "where": where, "slow": slow, "checkout": checkout, "gated": gated}
    """
)

# A user's executor program: attach, run until the session ends, Ctrl-C stops.
EXECUTOR = child_program(
    """
    import json, signal, sys
    from orvane._orvane import Executor
    try:
        ex = Executor(**json.loads(sys.argv[1]))
    except RuntimeError as e:
        print("refused", e, flush=True)
        sys.exit(3)
    signal.signal(signal.SIGINT, lambda *_: ex.stop())
    print("attached", ex.executor_id, flush=True)
    while not ex.wait(100):
        pass
    ex.shutdown()
    print("ended", flush=True)
    """
)

LOST = "the link to executor {} was lost while it ran the job"
DRAINING = "executor did not run '{}': the executor is draining"


@pytest.fixture()
def app(tmp_path, monkeypatch):
    (tmp_path / "e2e_app.py").write_text(APP)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    monkeypatch.setenv("ORVANE_PYTHON", sys.executable)
    return "e2e_app:registry"


class Served:
    """`serve_executors` on a thread of the test, on a port the kernel chose
    (read from the listener's own start line)."""

    def __init__(self, q, listen, **kwargs):
        self.q = q
        self.errors = []
        self.scheduler_id = f"e2e-{os.getpid()}-{time.monotonic_ns()}"
        self.address = None
        bound = threading.Event()
        pattern = re.compile(rf"scheduler {re.escape(self.scheduler_id)} listening for executors on (\S+)$")

        class Catch(logging.Handler):
            def emit(handler, record):
                m = pattern.search(record.getMessage())
                if m:
                    self.address = m.group(1)
                    bound.set()

        self._logger = logging.getLogger("orvane_core.scheduler.attach")
        self._level = self._logger.level
        self._handler = Catch()
        self._logger.addHandler(self._handler)
        self._logger.setLevel(logging.INFO)
        q.begin_run()
        self.thread = threading.Thread(target=self._run, args=(listen, kwargs))
        self.thread.start()
        if not bound.wait(START):
            self.stop()
            raise AssertionError(f"the listener did not start: {self.errors}")

    def _run(self, listen, kwargs):
        try:
            self.q.serve_executors(listen, scheduler_id=self.scheduler_id, **kwargs)
        except Exception as e:  # noqa: BLE001 - reported by stop()
            self.errors.append(e)

    def stop(self, timeout=60):
        """Asks the run to stop; the seconds it took to return."""
        started = time.monotonic()
        self.q.request_shutdown()
        self.thread.join(timeout)
        took = time.monotonic() - started
        self._logger.removeHandler(self._handler)
        self._logger.setLevel(self._level)
        assert not self.thread.is_alive(), "serve_executors did not return"
        self.q.end_run()
        assert self.errors == []
        return took


class ExecutorProcess:
    """One executor program in a process of its own; its children inherit
    E2E_EXECUTOR, so the tasks can say where they ran."""

    def __init__(self, name, address, app, slots=2, tasks=("echo", "slow", "checkout"), **options):
        self.name = name
        args = {"address": address, "app_path": app, "tasks": list(tasks), "slots": slots,
                "executor_id": name, **{k: str(v) for k, v in options.items()}}
        self.proc = subprocess.Popen(
            [sys.executable, "-c", EXECUTOR, json.dumps(args)],
            stdout=subprocess.PIPE, text=True, env={**os.environ, "E2E_EXECUTOR": name},
        )
        self._lines = queue_module.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.strip())
        self._lines.put(None)

    def line(self, timeout=30):
        try:
            return self._lines.get(timeout=timeout)
        except queue_module.Empty:
            raise AssertionError(f"executor {self.name} said nothing within {timeout}s") from None

    def attached(self):
        assert self.line() == f"attached {self.name}"
        return self

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


def started(log):
    """What the log says ran: [(job index or step name, executor name)]."""
    try:
        with open(log) as f:
            lines = [line.split() for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [(int(p[1]), p[2]) if p[0] == "start" else (p[0], p[1]) for p in lines]


def errors_of(q, job_id):
    return [e["error"] for e in q.get_job_errors(job_id)]


def quick_retries(*tasks):
    return [_orvane.PyTaskConfig(t, max_retries=5, retry_backoff=0.05) for t in tasks]


@contextlib.contextmanager
def closing_all(served, procs):
    """Closes the executor processes put into `procs`, then stops the run if a
    failed assertion left it serving."""
    try:
        yield
    finally:
        for p in procs:
            p.close()
        if served.thread.is_alive():
            served.stop()


@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_over_tls_an_executor_process_runs_a_thousand_jobs_and_strangers_are_refused(app, store, tmp_path):
    make_ca(tmp_path, "ca")
    make_ca(tmp_path, "other-ca")
    cert, key = issue(tmp_path, "ca", "sched")
    client_cert, client_key = issue(tmp_path, "ca", "exec", "clientAuth")
    rogue_cert, rogue_key = issue(tmp_path, "other-ca", "rogue", "clientAuth")
    q = store.queue()
    ids = [j.id for j in q.enqueue_batch(["echo"] * 1000, [cloudpickle.dumps(((i,), {})) for i in range(1000)])]
    served = Served(q, "tls://127.0.0.1:0", token="s3cret", tls_cert=str(cert), tls_key=str(key),
                    tls_client_ca=str(tmp_path / "ca.pem"), slots=16, drain_timeout_secs=10)
    address = served.address
    procs = []
    with closing_all(served, procs):
        trusted = {"tls_ca": tmp_path / "ca.pem", "tls_cert": client_cert, "tls_key": client_key}
        refusals = [
            ({"token": "wrong", **trusted}, r"the scheduler refused the attach \(check the attach token\)"),
            # The executor's certificate was signed by a CA the listener does not trust.
            ({"token": "s3cret", "tls_ca": tmp_path / "ca.pem", "tls_cert": rogue_cert, "tls_key": rogue_key},
             r"the scheduler refused the attach \(check the attach token\)|"
             rf"could not attach to {re.escape(address)}: protocol I/O error: .*"),
            # The listener's certificate was not signed by the CA the executor trusts.
            ({"token": "s3cret", **trusted, "tls_ca": tmp_path / "other-ca.pem"},
             rf"could not reach the scheduler at {re.escape(address)}: .*certificate verify failed"),
        ]
        for i, (options, text) in enumerate(refusals):
            p = ExecutorProcess(f"stranger-{i}", address, app, **options)
            procs.append(p)
            said = p.line()
            assert re.fullmatch(rf"refused ({text}).*", said), said
            assert p.proc.wait(30) == 3
        assert q.stats()["completed"] == 0

        worker = ExecutorProcess("tls-exec", address, app, slots=4, token="s3cret", **trusted).attached()
        procs.append(worker)
        assert wait_for(lambda: q.stats()["completed"] == 1000, timeout=120), q.stats()
        assert {q.get_job(i).status for i in ids} == {"complete"}
        assert cloudpickle.loads(q.get_job(ids[777]).result_bytes) == 777
        served.stop()
        # The worker's stop ends the session: the executor winds down by itself.
        assert worker.line() == "ended"
        assert worker.proc.wait(30) == 0


def test_a_job_whose_executor_is_killed_after_two_steps_resumes_elsewhere_from_the_third(app, store, tmp_path):
    gate, log = tmp_path / "gate", tmp_path / "steps.log"
    q = store.queue()
    job = q.enqueue("checkout", cloudpickle.dumps((("o-1", str(gate), str(log)), {})))
    served = Served(q, "tcp://127.0.0.1:0", token="t", slots=4, task_configs=quick_retries("checkout"),
                    drain_timeout_secs=10)
    procs = []
    with closing_all(served, procs):
        first = ExecutorProcess("first", served.address, app, token="t").attached()
        procs.append(first)
        assert wait_for(lambda: store.committed_steps(job.id) == 2)
        second = ExecutorProcess("second", served.address, app, token="t").attached()
        procs.append(second)
        children = children_of(first.proc.pid)
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(10)
        # Its prefork child ends once it reads that its link closed; opened
        # before that, the gate would let the orphan run the third step too.
        assert wait_for(lambda: not any(alive(c) for c in children))
        gate.touch()
        assert wait_for(lambda: q.get_job(job.id).status == "complete"), q.get_job(job.id).status
        assert cloudpickle.loads(q.get_job(job.id).result_bytes) == [
            "charge o-1 by first", "reserve o-1 by first", "ship o-1 by second"]
        assert started(log) == [("charge", "first"), ("reserve", "first"), ("ship", "second")]
        assert [e.startswith(LOST.format("first")) for e in errors_of(q, job.id)] == [True]
        served.stop()
        assert second.line() == "ended"


def statuses_while_nothing_is_attached(q, job_id, seconds=1.5):
    """The statuses a job is seen in over `seconds` with no executor attached:
    a worker that claimed it would show it `running` within a pass or two."""
    seen = set()
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        seen.add(q.get_job(job_id).status)
        time.sleep(0.05)
    return seen


def test_a_job_waits_pending_while_no_executor_is_attached_and_runs_once_one_attaches(app, store, tmp_path):
    # Fault: with no executor attached the worker claimed jobs all the same: they read running, nothing ran them and their time-out ran on; a killed executor's job was retried into that state.
    gate, log = tmp_path / "gate", str(tmp_path / "jobs.log")
    q = store.queue()
    job = q.enqueue("gated", cloudpickle.dumps(((str(gate), log), {})))
    served = Served(q, "tcp://127.0.0.1:0", slots=2, task_configs=quick_retries("gated"), drain_timeout_secs=10)
    procs = []
    with closing_all(served, procs):
        assert statuses_while_nothing_is_attached(q, job.id) == {"pending"}
        first = ExecutorProcess("first", served.address, app, tasks=("gated",)).attached()
        procs.append(first)
        assert wait_for(lambda: started(log) == [("gated", "first")])
        children = children_of(first.proc.pid)
        first.proc.send_signal(signal.SIGKILL)
        first.proc.wait(10)
        assert wait_for(lambda: not any(alive(c) for c in children))
        # Failed once for the lost link, then it waits for the next executor.
        assert wait_for(lambda: q.get_job(job.id).retry_count == 1)
        assert statuses_while_nothing_is_attached(q, job.id) == {"pending"}
        gate.touch()
        procs.append(ExecutorProcess("second", served.address, app, tasks=("gated",)).attached())
        assert wait_for(lambda: q.get_job(job.id).status == "complete"), q.get_job(job.id).status
        got = q.get_job(job.id)
        assert (cloudpickle.loads(got.result_bytes), got.retry_count) == ("second", 1)
        assert [e.startswith(LOST.format("first")) for e in errors_of(q, job.id)] == [True]
        served.stop()


@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_a_killed_executor_s_jobs_run_elsewhere_and_stopping_answers_every_accepted_job(app, store, tmp_path):
    log = str(tmp_path / "jobs.log")
    q = store.queue()

    def enqueue(first, n, seconds):
        return q.enqueue_batch(["slow"] * n, [cloudpickle.dumps(((i, seconds, log), {})) for i in range(first, first + n)])

    ids = enqueue(0, 20, 0.3)
    served = Served(q, "tcp://127.0.0.1:0", slots=8, task_configs=quick_retries("slow"), drain_timeout_secs=10)
    procs = []
    with closing_all(served, procs):
        a = ExecutorProcess("a", served.address, app).attached()
        b = ExecutorProcess("b", served.address, app).attached()
        procs += [a, b]

        # Kill -9 while it is running two jobs: both run again, on b.
        assert wait_for(lambda: sum(who == "a" for _, who in started(log)) >= 2)
        a.proc.send_signal(signal.SIGKILL)
        assert wait_for(lambda: q.stats()["completed"] == 20), q.stats()
        lost = {i for i, job in enumerate(ids) if any(e.startswith(LOST.format("a")) for e in errors_of(q, job.id))}
        assert lost
        ran = started(log)
        for i in lost:
            assert (i, "b") in ran
        assert {q.get_job(job.id).status for job in ids} == {"complete"}

        # Ctrl-C on b while it runs: it finishes or declines what it holds and
        # exits within its 30 s budget; c runs the rest.
        more = enqueue(100, 12, 0.4)
        c = ExecutorProcess("c", served.address, app).attached()
        procs.append(c)
        assert wait_for(lambda: any(i >= 100 and who == "b" for i, who in started(log)))
        stopped = time.monotonic()
        b.proc.send_signal(signal.SIGINT)
        assert b.line() == "ended"
        assert b.proc.wait(10) == 0
        assert time.monotonic() - stopped < 30  # its shutdown budget
        assert wait_for(lambda: q.stats()["completed"] == 32), q.stats()
        for job in more:
            for e in errors_of(q, job.id):
                assert e == DRAINING.format("slow"), e  # b never lost a job it had accepted

        # Stopping the worker while c runs: it waits for c's answers, then c
        # is told to shut down; nothing is left running.
        last = enqueue(200, 4, 0.5)
        assert wait_for(lambda: any(i >= 200 for i, _ in started(log)))
        assert served.stop() < 10 + 5  # the drain deadline, and the joins after it
        assert c.line() == "ended"
        assert c.proc.wait(10) == 0
        s = q.stats()
        assert s["running"] == 0 and s["pending"] + s["completed"] == 36, s
        for job in last:
            assert q.get_job(job.id).status in ("pending", "complete")
            assert errors_of(q, job.id) == []


@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_jobs_go_only_to_executors_that_announced_their_task(app, store, tmp_path):
    # Fault: any job went to any executor, where a task it had not announced
    # failed for good ("task not registered") although another one ran it.
    log = str(tmp_path / "jobs.log")
    q = store.queue()
    slow = q.enqueue_batch(["slow"] * 8, [cloudpickle.dumps(((i, 0.1, log), {})) for i in range(8)])
    where = q.enqueue_batch(["where"] * 8, [cloudpickle.dumps(((), {}))] * 8)
    served = Served(q, "tcp://127.0.0.1:0", slots=8, task_configs=quick_retries("slow", "where", "nobody"),
                    drain_timeout_secs=10)
    procs = []
    with closing_all(served, procs):
        procs.append(ExecutorProcess("runs-slow", served.address, app, tasks=("slow",)).attached())
        procs.append(ExecutorProcess("runs-where", served.address, app, tasks=("where",)).attached())
        assert wait_for(lambda: q.stats()["completed"] == 16), q.stats()
        assert {who for _, who in started(log)} == {"runs-slow"}
        assert {cloudpickle.loads(q.get_job(j.id).result_bytes) for j in where} == {"runs-where"}
        assert [e for j in slow + where for e in errors_of(q, j.id)] == []

        # A task no attached executor runs is never sent: it fails for a retry
        # each time, until its retries are spent.
        nobody = q.enqueue("nobody", cloudpickle.dumps(((), {})))
        assert wait_for(lambda: q.get_job(nobody.id).status == "dead"), q.get_job(nobody.id).status
        assert set(errors_of(q, nobody.id)) == {
            f"no executor attached to scheduler {served.scheduler_id} runs task 'nobody'"}
        served.stop()


def test_jobs_waiting_for_a_busy_executor_are_cancelled_before_they_are_sent(app, store, tmp_path):
    # Fault: jobs the listener held for a busy executor, cancelled through another queue object (answered True), were sent once it freed and ran to complete.
    gate, log = tmp_path / "gate", str(tmp_path / "jobs.log")
    q = store.queue()
    served = Served(q, "tcp://127.0.0.1:0", slots=8, task_configs=quick_retries("gated", "where"),
                    drain_timeout_secs=10)
    procs = []
    with closing_all(served, procs):
        procs.append(ExecutorProcess("runs-gated", served.address, app, slots=1, tasks=("gated",)).attached())
        # Free slots of another task's executor keep the run claiming.
        procs.append(ExecutorProcess("runs-where", served.address, app, slots=2, tasks=("where",)).attached())
        first = q.enqueue("gated", cloudpickle.dumps(((str(gate), log), {})))
        assert wait_for(lambda: started(log) == [("gated", "runs-gated")])
        waiting = [q.enqueue("gated", cloudpickle.dumps(((str(gate), log), {}))) for _ in range(4)]
        assert wait_for(lambda: all(q.get_job(j.id).status == "running" for j in waiting))
        other = store.queue()
        for i, j in enumerate(waiting):
            assert (q if i < 2 else other).request_cancel(j.id), i
        gate.touch()
        assert wait_for(lambda: q.get_job(first.id).status == "complete")
        # Queued behind them: once it has run, none of them is still to be sent.
        last = q.enqueue("gated", cloudpickle.dumps(((str(gate), log), {})))
        assert wait_for(lambda: q.get_job(last.id).status == "complete"), q.get_job(last.id).status
        assert [q.get_job(j.id).status for j in waiting] == ["cancelled"] * 4
        assert started(log) == [("gated", "runs-gated")] * 2
        served.stop()
