"""The prefork child program seen from its parent's side of the pipes: the
greeting, one job's frames, how a task's end maps to an outcome frame,
unknown frames skipped, cancels, and exit at the end of input."""

import json
import os
import pathlib
import signal
import subprocess
import sys

import cloudpickle
import pytest

import orvane
from worker_helpers import wait_for

ROOT = pathlib.Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "tests" / "cpp" / "prefork" / "fixtures"


def frame(fields, payload=b""):
    return json.dumps(fields, separators=(",", ":")).encode() + b"\n" + payload


def job(job_id, task, payload=b"", **extra):
    fields = {
        "type": "job",
        "id": job_id,
        "task_name": task,
        "payload_len": len(payload),
        "retry_count": 0,
        "max_retries": 3,
        "queue": "default",
        "timeout_ms": 0,
        "namespace": None,
        "disabled_middleware": [],
        "metadata": None,
    }
    fields.update(extra)
    return frame(fields, payload)


class ChildLink:
    def __init__(self, app="wire_tasks:TASKS", owner=None, apps=FIXTURES, extra_env=None, stderr=None):
        env = dict(os.environ)
        env.update(extra_env or {})
        # The child must import the same orvane as these tests (installed or in-tree).
        package_root = os.path.dirname(os.path.dirname(orvane.__file__))
        env["PYTHONPATH"] = os.pathsep.join([package_root, str(apps)])
        env.pop("ORVANE_CLAIM_OWNER", None)
        if owner:
            env["ORVANE_CLAIM_OWNER"] = owner
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "orvane.prefork", app],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=stderr,
            env=env,
        )

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def read(self):
        header = json.loads(self.proc.stdout.readline())
        n = header.get("result_len") or header.get("payload_len") or header.get("extra_len") or 0
        return header, self.proc.stdout.read(n)

    def handshake(self):
        hello, _ = self.read()
        self.send(frame({"type": "hello_ack", "scheduler_id": "prefork", "protocol_version": 1,
                         "capabilities": ["lease"]}))
        return hello

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


@pytest.fixture
def child():
    link = ChildLink()
    yield link
    if link.proc.poll() is None:
        link.proc.kill()
        link.proc.wait()


def test_greets_with_hello_first_then_runs_a_job_echoing_its_lease(child):
    hello = child.handshake()
    assert list(hello)[0] == "type"
    assert hello["type"] == "hello"
    assert hello["protocol_version"] == 1
    assert hello["capabilities"] == ["lease", "steps"]
    assert hello["sdk"] == "python"

    payload = cloudpickle.dumps((("hi",), {}))
    child.send(job("j1", "echo", payload, lease="L7"))
    header, result = child.read()
    assert list(header) == ["type", "job_id", "result_len", "task_name", "wall_time_ns", "lease"]
    assert header["lease"] == "L7"
    assert cloudpickle.loads(result) == "hi"
    assert child.close() == 0


def test_skips_unknown_frames_and_answers_none_results_without_bytes(child):
    child.handshake()
    child.send(frame({"type": "future_thing", "payload_len": 3}, b"abc"))
    child.send(job("j2", "nothing"))
    header, result = child.read()
    assert header["type"] == "success"
    assert header["result_len"] is None and result == b""
    assert "lease" not in header
    assert child.close() == 0


def test_cancel_reaches_the_running_task(child):
    child.handshake()
    child.send(job("spin", "spin"))
    child.send(frame({"type": "cancel", "job_id": "spin"}))
    header, _ = child.read()
    assert header["type"] == "cancelled"
    assert header["job_id"] == "spin"


@pytest.mark.parametrize("end", ["cancel", "end of input"])
def test_a_job_that_runs_on_is_reached_by_a_later_cancel_and_by_the_end_of_its_link(child, tmp_path, end):
    # The main thread reads frames only between jobs: those that come while a job runs on must still reach it.
    child.handshake()
    marker = tmp_path / "running"
    child.send(job("long", "spin_marked", cloudpickle.dumps(((str(marker),), {}))))
    assert wait_for(marker.exists, 30)
    if end == "cancel":
        child.send(frame({"type": "cancel", "job_id": "long"}))
        header, _ = child.read()
        assert (header["type"], header["job_id"]) == ("cancelled", "long")
        # It goes on with the next job.
        child.send(job("next", "echo", cloudpickle.dumps((("after",), {}))))
        header, result = child.read()
        assert (header["type"], cloudpickle.loads(result)) == ("success", "after")
        assert child.close() == 0
    else:
        # Nobody will take the job's result: the child does not wait for it.
        assert child.close() == 1


def test_a_coroutine_task_runs_to_its_result_and_a_cancel_reaches_it(child):
    # Fault: an async def task returned its coroutine, which the child then failed to pickle.
    child.handshake()
    child.send(job("a1", "async_echo", cloudpickle.dumps((({"n": 1},), {})), lease="L1"))
    header, result = child.read()
    assert (header["type"], header["lease"]) == ("success", "L1")
    assert cloudpickle.loads(result) == {"n": 1}
    child.send(job("a2", "async_spin"))
    child.send(frame({"type": "cancel", "job_id": "a2"}))
    header, _ = child.read()
    assert (header["type"], header["job_id"]) == ("cancelled", "a2")
    # The loop survives its cancelled task: the next coroutine runs on it.
    child.send(job("a3", "async_echo", cloudpickle.dumps((("again",), {}))))
    header, result = child.read()
    assert header["type"] == "success" and cloudpickle.loads(result) == "again"
    assert child.close() == 0


@pytest.mark.parametrize("app", ["published_tasks", "published_tasks:tq", "published_tasks:tq.registry"])
def test_app_path_names_a_module_that_publishes_its_queue_or_the_registry_itself(app):
    # Fault: the README's app_path form ("pkg.module") was refused; only "module:attr" naming a dict was read.
    link = ChildLink(app=app)
    try:
        hello = link.handshake()
        assert hello["tasks"] == ["published.async_double", "published.double"]
        for task in hello["tasks"]:
            link.send(job("p", task, cloudpickle.dumps(((21,), {}))))
            header, result = link.read()
            assert header["type"] == "success", header
            assert cloudpickle.loads(result) == 42
        assert link.close() == 0
    finally:
        if link.proc.poll() is None:
            link.proc.kill()


@pytest.mark.parametrize(
    "app, text",
    [
        ("silent_tasks", "app_path 'silent_tasks': importing the module published no task queue; call "
                         "TaskQueue(...).register() in it, or name the registry as 'module:attr'"),
        ("", "app_path '' is neither 'module' nor 'module:attr'"),
        ("wire_tasks:", "app_path 'wire_tasks:' is neither 'module' nor 'module:attr'"),
        ("wire_tasks:echo", "app_path 'wire_tasks:echo' names a function, not a dict of tasks"),
    ],
)
def test_an_app_path_that_names_no_tasks_ends_the_child_before_its_greeting_saying_why(app, text):
    # Regression: the child greeted anyway and failed every job it was sent,
    # so the parent's run dead-lettered its whole backlog.
    link = ChildLink(app=app, stderr=subprocess.PIPE)
    try:
        out, err = link.proc.communicate(timeout=60)
        assert link.proc.returncode == 2
        assert out == b"", "no hello from a child that cannot run its tasks"
        last = err.decode().rstrip("\n").splitlines()[-1]
        assert last.startswith(f"[orvane] prefork child cannot start: could not load app_path {app!r}: ")
        assert text in last
    finally:
        if link.proc.poll() is None:
            link.proc.kill()


def test_shutdown_ends_the_child(child):
    child.handshake()
    child.send(frame({"type": "shutdown"}))
    assert child.proc.wait(timeout=30) == 0


def test_a_child_holding_a_native_queue_exits_without_leak_reports(tmp_path):
    # Fault: after a shutdown frame every child holding a queue and its step handle printed nanobind leak reports.
    link = ChildLink(app="queue_tasks", owner="worker-1", extra_env={"ORVANE_TEST_DB": str(tmp_path / "q.db")},
                     stderr=subprocess.PIPE)
    try:
        link.handshake()
        link.send(job("d", "queue.double", cloudpickle.dumps(((4,), {}))))
        header, result = link.read()
        assert header["type"] == "success" and cloudpickle.loads(result) == 8
        # As the pool does: the shutdown frame, then the wait for the exit with the input still open.
        link.send(frame({"type": "shutdown"}))
        assert link.proc.wait(timeout=30) == 0
        assert "leaked" not in link.proc.stderr.read().decode()
    finally:
        if link.proc.poll() is None:
            link.proc.kill()


def test_a_child_whose_parent_is_gone_before_the_greeting_exits_without_a_traceback():
    # Fault: a child still starting when its worker was killed died on BrokenPipeError with a traceback.
    link = ChildLink(stderr=subprocess.PIPE)
    try:
        link.proc.stdout.close()
        assert link.proc.wait(timeout=30) == 0
        assert "Traceback" not in link.proc.stderr.read().decode()
    finally:
        if link.proc.poll() is None:
            link.proc.kill()


def test_reads_its_claim_owner_from_the_environment():
    link = ChildLink(owner="worker-9")
    try:
        link.handshake()
        link.send(job("o", "claim_owner"))
        _, result = link.read()
        assert cloudpickle.loads(result) == "worker-9"
        assert link.close() == 0
    finally:
        if link.proc.poll() is None:
            link.proc.kill()


@pytest.mark.parametrize(
    "task, expected",
    [
        ("sleeps", {"type": "slept", "wake_at": 1760000000123}),
        ("gives_up", {"type": "cancelled"}),
        ("refuses_retry", {"type": "failure", "should_retry": False, "timed_out": False}),
        # A task that exits the interpreter fails its attempt; the child lives on.
        ("exits", {"type": "failure", "should_retry": True}),
    ],
)
def test_a_tasks_end_maps_to_its_outcome_frame_and_the_child_goes_on(child, task, expected):
    child.handshake()
    child.send(job("j", task, retry_count=1, max_retries=3))
    header, _ = child.read()
    assert {k: header.get(k) for k in expected} == expected
    assert header["job_id"] == "j" and header["task_name"] == task
    if header["type"] == "failure":
        assert (header["retry_count"], header["max_retries"]) == (1, 3)
    child.send(job("next", "nothing"))
    assert child.read()[0]["type"] == "success"
    assert child.close() == 0


def test_failure_text_is_type_and_message_then_the_traceback(child):
    child.handshake()
    child.send(job("j", "refuses_retry"))
    header, _ = child.read()
    lines = header["error"].splitlines()
    assert lines[0] == "LookupError: gone for good"
    assert any("in refuses_retry" in line for line in lines[1:])


def test_ignores_the_interrupt_its_process_group_receives(child):
    # Ctrl-C on a worker's terminal reaches its children too; only the parent
    # decides when they stop.
    child.handshake()
    child.proc.send_signal(signal.SIGINT)
    child.send(job("after", "nothing"))
    assert child.read()[0]["type"] == "success"
    assert child.close() == 0


def test_text_that_is_not_utf8_goes_out_as_the_replacement_character(child):
    # A lone surrogate (an undecodable byte carried through surrogateescape)
    # reaches the outcome's text; the parent reads strict UTF-8.
    child.handshake()
    child.send(job("j", "no_task_\udc80"))
    line = child.proc.stdout.readline()
    line.decode("utf-8")  # strict: raises on anything but UTF-8
    header = json.loads(line)
    assert header["type"] == "failure"
    assert header["error"].startswith("task not registered: no_task_\ufffd; the registry that app_path ")
    assert header["task_name"] == "no_task_\ufffd"
    child.send(job("next", "nothing"))
    assert child.read()[0]["type"] == "success"
    assert child.close() == 0


DOTTED_TASKS = """
def send(to):
    return "sent to " + to

def dup_a():
    return "a"

def dup_b():
    return "b"

TASKS = {"jobs.send": send, "a.dup": dup_a, "b.dup": dup_b}
"""


# Regression: the child matched task names exactly, so a job enqueued from a
# script run as __main__ failed in a prefork pool while the in-process pools
# ran it.
@pytest.mark.parametrize(
    "task, outcome, detail",
    [
        ("__main__.send", "success", "sent to ann"),
        ("jobs.send", "success", "sent to ann"),
        ("__main__.dup", "failure", "KeyError: \"task '__main__.dup' is ambiguous: 2 registered tasks end with '.dup'\""),
        # Regression: a name no task fits did not say where to define the task.
        ("__main__.other", "failure", "task not registered: __main__.other; the registry that app_path "
         "'dotted_tasks:TASKS' names has no such task: define it there, with @tq.task('__main__.other') when it "
         "is a TaskQueue's .registry"),
        ("send", "failure", "task not registered: send; the registry that app_path 'dotted_tasks:TASKS' names has "
         "no such task: define it there, with @tq.task('send') when it is a TaskQueue's .registry"),
    ],
)
def test_resolves_task_names_by_the_rule_of_the_in_process_pools(tmp_path, task, outcome, detail):
    (tmp_path / "dotted_tasks.py").write_text(DOTTED_TASKS)
    link = ChildLink("dotted_tasks:TASKS", apps=tmp_path)
    try:
        link.handshake()
        link.send(job("j", task, cloudpickle.dumps((("ann",), {}))))
        header, data = link.read()
        assert header["type"] == outcome
        if outcome == "success":
            assert cloudpickle.loads(data) == detail
        else:
            assert header["error"].splitlines()[0] == detail
            # A name no task fits is never retried; an ambiguous one is an
            # ordinary failed attempt, as in process.
            assert header["should_retry"] is detail.startswith("KeyError")
        assert link.close() == 0
    finally:
        if link.proc.poll() is None:
            link.proc.kill()
            link.proc.wait()
