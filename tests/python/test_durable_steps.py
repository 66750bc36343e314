"""Durable steps end to end: the step classes over a real store (replay,
caps, the claim checks at opening, the error classes), and workers that
replay committed steps after a failure, park a job through a durable sleep,
do both in prefork children, and resume from the last committed step after
a worker is killed with SIGKILL inside a step.

Tasks report what they ran by appending to files in tmp_path, so a test sees
exactly which steps ran on which attempt.
"""

import contextlib
import logging
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from orvane import _orvane, context, steps
from orvane.steps.errors import (
    StepDivergedError,
    StepError,
    StepLimitExceededError,
    StepSupersededError,
    StepUnavailableError,
)
from orvane.task_queue import TaskQueue
from worker_helpers import SETTLED_TIMEOUT, child_program, recovery_bound, run_until, wait_for


# ---- derive_step_key ------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        (("fetch",), "fetch#0"),
        (("fetch", None, 3), "fetch#3"),
        (("fetch", "a", 7), "fetch:a"),
        (("fetch", None, 4294967295), "fetch#4294967295"),
        (("a" * 128,), "a" * 128 + "#0"),
        (("k", "x" * 256), "k:" + "x" * 256),
    ],
)
def test_derive_step_key_numbers_by_occurrence_or_joins_the_key(args, expected):
    assert _orvane.derive_step_key(*args) == expected


@pytest.mark.parametrize(
    "args, text",
    [
        (("fetch", ""), "step 'fetch' was given an empty key; omit the key to number it by occurrence"),
        (("a" * 129,), "step name '" + "a" * 48 + "…' is 129 bytes, over the 128 byte limit"),
        (("a:b#c",), "step name 'a:b#c' contains '#', which separates a name from its key"),
        (("n" * 60 + ":",), "step name '" + "n" * 48 + "…' contains ':', which separates a name from its key"),
        (("k", "x" * 257), "key '" + "x" * 48 + "…' of step 'k' is 257 bytes, over the 256 byte limit"),
    ],
)
def test_derive_step_key_refuses_what_a_worker_would_refuse(args, text):
    with pytest.raises(StepError) as info:
        _orvane.derive_step_key(*args)
    assert type(info.value) is StepError
    assert str(info.value) == "config error: " + text
    assert info.value.should_retry is False


def test_derive_step_key_checks_its_argument_types():
    with pytest.raises(OverflowError):
        _orvane.derive_step_key("fetch", None, -1)
    with pytest.raises(TypeError):
        _orvane.derive_step_key(5)


def test_step_errors_fall_back_to_runtime_error_without_the_error_module(monkeypatch):
    monkeypatch.setitem(sys.modules, "orvane.steps.errors", None)
    with pytest.raises(RuntimeError, match=r"^config error: a step name must not be empty$"):
        _orvane.derive_step_key("")


# ---- The step classes over a store ---------------------------------------------------


def running_job(store, q, retry_count=0):
    """A job in Running state, as a worker would hold it (no claim row: the
    first commit adopts it for the handle's owner)."""
    job = q.enqueue("t", b"")
    store.set_job(job.id, status=1, retry_count=retry_count)
    return job.id


@pytest.fixture
def handle(store, monkeypatch):
    monkeypatch.setenv("ORVANE_CLAIM_OWNER", "w-test")
    q = store.queue()
    h = q.inherited_worker_steps()
    assert h is not None and h.owner == "w-test"
    return store, q, h


def test_supports_steps_and_inherited_handle_follow_the_claim_owner(store, monkeypatch):
    q = store.queue()
    assert q.supports_steps() is True
    monkeypatch.delenv("ORVANE_CLAIM_OWNER", raising=False)
    assert q.inherited_worker_steps() is None
    monkeypatch.setenv("ORVANE_CLAIM_OWNER", "")
    assert q.inherited_worker_steps() is None
    monkeypatch.setenv("ORVANE_CLAIM_OWNER", "w9")
    assert q.inherited_worker_steps().owner == "w9"


def test_a_session_replays_committed_steps_without_running_them(handle):
    store, q, h = handle
    job_id = running_job(store, q)
    s = h.open_step_session(job_id, 0)
    assert s.run_key() == job_id
    d = s.begin_run("charge")
    assert (d.memoized, d.step_key, d.idempotency_key) == (None, "charge#0", f"{job_id}:charge#0")
    s.commit_run(d, b"\x01")
    with pytest.raises(StepError, match="was committed out of turn"):
        s.commit_run(d, b"\x01")
    s.finish()

    again = h.open_step_session(job_id, 0)
    r = again.begin_run("charge")
    assert r.memoized == b"\x01"
    with pytest.raises(RuntimeError, match="^commit_run was given a memoized decision, which has nothing to commit$"):
        again.commit_run(r, b"\x01")
    with pytest.raises(TypeError):
        again.commit_run(r, "not bytes")
    with pytest.raises(TypeError):
        again.commit_run("not a decision", b"")
    assert again.idempotency_key("") == f"{job_id}:"


def test_a_changed_sequence_is_refused_before_the_closure_runs(handle):
    store, q, h = handle
    job_id = running_job(store, q)
    s = h.open_step_session(job_id, 0)
    s.commit_run(s.begin_run("a"), b"1")
    s.commit_run(s.begin_run("b"), b"2")
    retry = h.open_step_session(job_id, 0)
    retry.begin_run("a")
    with pytest.raises(StepDivergedError) as info:
        retry.begin_run("inserted")
    assert "step sequence changed for job" in str(info.value)
    assert info.value.should_retry is False


def test_caps_are_checked_on_the_encoded_result(handle):
    store, q, h = handle
    s = h.open_step_session(running_job(store, q), 0)
    s.commit_run(s.begin_run("big"), b"x" * 262144)
    d = s.begin_run("bigger")
    with pytest.raises(StepLimitExceededError, match=r"^step 'bigger#0' exceeds the step bytes limit: 262145 > 262144$"):
        s.commit_run(d, b"x" * 262145)
    s.commit_run(d, b"ok")  # the refused decision is still the pending one


def test_opening_checks_the_job_and_the_attempt(handle):
    store, q, h = handle
    job_id = running_job(store, q, retry_count=2)
    with pytest.raises(StepSupersededError, match=f"job {job_id} is on attempt 2 and this one is 1"):
        h.open_step_session(job_id, 1)
    with pytest.raises(StepSupersededError, match="no longer exists"):
        h.open_step_session("0190aaaa-0000-7000-8000-000000000000", 0)
    with pytest.raises(OverflowError):
        h.open_step_session(job_id, 2**31)


def test_a_commit_after_the_attempt_was_superseded_is_refused(handle):
    store, q, h = handle
    job_id = running_job(store, q)
    s = h.open_step_session(job_id, 0)
    d = s.begin_run("a")
    store.set_job(job_id, retry_count=1)
    with pytest.raises(StepSupersededError) as info:
        s.commit_run(d, b"1")
    assert str(info.value) == f"execution claim lost for job {job_id}"
    assert store.committed_steps(job_id) == 0


def test_sleeps_park_the_job_and_replay_as_elapsed(handle):
    store, q, h = handle
    job_id = running_job(store, q)
    s = h.open_step_session(job_id, 0)
    before = int(time.time() * 1000)
    out = s.sleep_for(0)
    assert (out.step_key, out.elapsed) == ("sleep#0", False)
    assert before <= out.wake_at <= int(time.time() * 1000)
    parked = q.get_job(job_id)
    assert (parked.status, parked.scheduled_at) == ("pending", out.wake_at)
    store.set_job(job_id, status=1)
    woke = h.open_step_session(job_id, 0)
    replay = woke.sleep_for(10**9)
    assert (replay.elapsed, replay.wake_at) == (True, out.wake_at)
    # Redis once failed this sleep's script: the steps' expiry, a week past the wake, was no integer.
    far = woke.sleep_for(2**63 - 1, "forever")
    assert (far.elapsed, far.wake_at) == (False, 2**63 - 1)


def test_finish_warns_about_recorded_steps_the_code_no_longer_runs(handle, caplog):
    store, q, h = handle
    job_id = running_job(store, q)
    s = h.open_step_session(job_id, 0)
    s.commit_run(s.begin_run("a"), b"1")
    s.finish()
    _orvane._init_rust_logging()
    later = h.open_step_session(job_id, 0)
    later.commit_run(later.begin_run("k", "new"), b"2")
    with caplog.at_level(logging.WARNING, logger="orvane"):
        later.finish()
        assert wait_for(lambda: any("no longer runs" in r.getMessage() for r in caplog.records))
    text = next(r.getMessage() for r in caplog.records if "no longer runs" in r.getMessage())
    assert text == (f"job {job_id} has 1 recorded step(s) its code no longer runs: [a#0]. "
                    "Recorded: [a#0]; this attempt ran: [k:new].")


@pytest.mark.timeout(60, method="thread")  # a regression hangs with the interpreter lock held
@pytest.mark.parametrize("store", ["postgres"], indirect=True)
def test_finish_waits_for_a_running_commit_without_holding_the_interpreter(handle):
    # Regression: finish took the session lock with the interpreter lock held, so a commit in flight that could
    # only end once Python ran again (here: the test releasing the job row's lock) deadlocked both.
    import threading

    import psycopg

    store, q, h = handle
    job_id = running_job(store, q)
    s = h.open_step_session(job_id, 0)
    d = s.begin_run("a")
    blocker = psycopg.connect(os.environ.get("ORVANE_TEST_PG_DSN", "postgresql://postgres@127.0.0.1:5432/test"))
    try:
        blocker.execute(f'SET search_path TO "{store.schema}"')
        blocker.execute("SELECT id FROM jobs WHERE id = %s FOR UPDATE", (job_id,))
        committer = threading.Thread(target=s.commit_run, args=(d, b"1"))
        committer.start()
        assert wait_for(lambda: store.rows("SELECT COUNT(*) FROM pg_locks WHERE NOT granted")[0][0] > 0)
        releaser = threading.Timer(0.5, blocker.commit)
        releaser.start()
        s.finish()  # waits for the commit, which needs the releaser to run
        committer.join(SETTLED_TIMEOUT)
        releaser.join(SETTLED_TIMEOUT)
        assert not committer.is_alive()
    finally:
        blocker.close()
    assert store.rows("SELECT step_key FROM job_steps WHERE job_id = ?", (job_id,)) == [("a#0",)]


def test_steps_outside_a_worker_refuse_instead_of_running_unrecorded():
    with pytest.raises(StepError, match="inside a task"):
        steps.run("a", lambda: 1)


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: steps.sleep(float("inf")), "seconds must be a finite non-negative number"),
        (lambda: steps.sleep(float("nan")), "seconds must be a finite non-negative number"),
        (lambda: steps.sleep(-1), "seconds must be a finite non-negative number"),
        (lambda: steps.sleep("5"), "seconds must be a finite non-negative number"),
        (lambda: steps.sleep(True), "seconds must be a finite non-negative number"),
        (lambda: steps.sleep_until(float("nan")), "wake_at must be a finite number of seconds since 1970"),
        (lambda: steps.sleep_until(float("inf")), "wake_at must be a finite number of seconds since 1970"),
    ],
)
def test_a_sleep_that_is_no_finite_time_is_refused_before_anything_is_recorded(call, text):
    # Fault: an infinite sleep passed the "finite" check and a NaN deadline failed in int() with no word of why.
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == text


# ---- Workers ------------------------------------------------------------------------


def ran(tmp_path):
    log = tmp_path / "ran.log"
    return log.read_text().split() if log.exists() else []


def note(tmp_path, text):
    with open(tmp_path / "ran.log", "a") as f:
        f.write(text + "\n")


def job_status(q, job_id):
    return q.get_job(job_id).status


def test_a_task_failing_after_two_steps_is_retried_and_runs_only_the_third(store, tmp_path):
    q = store.queue()
    tq = TaskQueue(q).register()

    @tq.task("checkout")
    def checkout(order):
        job = context.current_job()
        a = steps.run("reserve", lambda: note(tmp_path, f"reserve@{job.retry_count}") or f"r-{order}")
        b = steps.run("charge", lambda: note(tmp_path, f"charge@{job.retry_count}") or 42)
        if job.retry_count == 0:
            raise RuntimeError("the network went away")
        c = steps.run("ship", lambda: note(tmp_path, f"ship@{job.retry_count}") or "shipped")
        return [a, b, c]

    job = q.enqueue("checkout", TaskQueue.serialize_payload(("o1",)), max_retries=3)
    assert run_until(q, tq.registry, lambda q: job_status(q, job.id) == "complete")
    assert ran(tmp_path) == ["reserve@0", "charge@0", "ship@1"]
    assert TaskQueue.deserialize_result(q.get_job(job.id).result_bytes) == ["r-o1", 42, "shipped"]


def test_an_async_task_replays_its_steps_too(store, tmp_path):
    q = store.queue()
    tq = TaskQueue(q).register()

    async def fetch():
        note(tmp_path, "fetch")
        return 7

    @tq.task("pipeline")
    async def pipeline():
        job = context.current_job()
        value = await steps.run("fetch", fetch)
        if job.retry_count == 0:
            raise RuntimeError("flaky")
        return value + 1

    job = q.enqueue("pipeline", TaskQueue.serialize_payload(()), max_retries=2)
    assert run_until(q, tq.registry, lambda q: job_status(q, job.id) == "complete")
    assert ran(tmp_path) == ["fetch"]
    assert TaskQueue.deserialize_result(q.get_job(job.id).result_bytes) == 8


def test_a_durable_sleep_parks_the_job_and_the_scheduler_resumes_it(store, tmp_path):
    q = store.queue()
    tq = TaskQueue(q).register()

    @tq.task("nap")
    def nap():
        steps.run("before", lambda: note(tmp_path, "before"))
        steps.sleep(2)
        steps.run("after", lambda: note(tmp_path, "after"))
        return "rested"

    started = time.time()
    job = q.enqueue("nap", TaskQueue.serialize_payload(()))

    def parked(q):
        j = q.get_job(job.id)
        return j.status == "pending" and j.scheduled_at >= int(started * 1000) + 2000

    seen_parked = []

    def watch(q):
        seen_parked.append(wait_for(lambda: parked(q)))

    assert run_until(q, tq.registry, lambda q: job_status(q, job.id) == "complete", during=watch)
    assert seen_parked == [True]
    assert time.time() - started >= 2.0
    assert ran(tmp_path) == ["before", "after"]
    assert q.get_job(job.id).retry_count == 0, "a sleep spends no retry"


APP = textwrap.dedent(
    """
    import os
    import pathlib

    from orvane import _orvane, context, steps
    from orvane.task_queue import TaskQueue
    import json

    LOG = pathlib.Path(os.environ["STEPS_TEST_LOG"])
    q = _orvane.PyQueue(**json.loads(os.environ["STEPS_TEST_STORE"]))
    tq = TaskQueue(q).register()


    def note(text):
        with open(LOG, "a") as f:
            f.write(text + "\\n")


    @tq.task("checkout")
    def checkout():
        job = context.current_job()
        steps.run("reserve", lambda: note(f"reserve@{job.retry_count}"))
        steps.run("charge", lambda: note(f"charge@{job.retry_count}"))
        if job.retry_count == 0:
            raise RuntimeError("the network went away")
        steps.run("ship", lambda: note(f"ship@{job.retry_count}"))
        return os.getpid()


    @tq.task("nap")
    def nap():
        steps.run("before", lambda: note("before"))
        steps.sleep(2)
        steps.run("after", lambda: note("after"))
        return "rested"
    """
)


def test_prefork_children_replay_steps_and_sleep_durably(store, tmp_path, monkeypatch):
    (tmp_path / "steps_app.py").write_text(APP)
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]))
    monkeypatch.setenv("STEPS_TEST_LOG", str(tmp_path / "ran.log"))
    monkeypatch.setenv("STEPS_TEST_STORE", store.spec)
    monkeypatch.setenv("ORVANE_PYTHON", sys.executable)
    q = store.queue(workers=2)
    TaskQueue(q).register()
    started = time.time()
    a = q.enqueue("checkout", TaskQueue.serialize_payload(()), max_retries=3)
    b = q.enqueue("nap", TaskQueue.serialize_payload(()))
    done = lambda q: job_status(q, a.id) == "complete" and job_status(q, b.id) == "complete"  # noqa: E731
    assert run_until(q, {}, done, pool="prefork", app_path="steps_app")
    assert sorted(ran(tmp_path)) == sorted(["reserve@0", "charge@0", "ship@1", "before", "after"])
    assert time.time() - started >= 2.0
    assert TaskQueue.deserialize_result(q.get_job(a.id).result_bytes) != os.getpid()


WORKER = child_program(
    """
    import json, os, pathlib, sys, time
    from orvane import _orvane, context, steps
    from orvane.task_queue import TaskQueue
    from worker_helpers import stop_when_settled

    spec, worker_id, log_path, hang = sys.argv[1:5]
    q = _orvane.PyQueue(**json.loads(spec), scheduler_reap_interval=1)
    tq = TaskQueue(q).register()

    def note(text):
        with open(log_path, "a") as f:
            f.write(text + "\\n")

    def second():
        note(f"second@{worker_id}")
        if hang == "1":
            while True:
                time.sleep(0.05)
        return 2

    @tq.task("work")
    def work():
        one = steps.run("first", lambda: note(f"first@{worker_id}") or 1)
        two = steps.run("second", second)
        three = steps.run("third", lambda: note(f"third@{worker_id}") or 3)
        return [one, two, three]

    if hang == "0":
        stop_when_settled(q)
    print("running", flush=True)
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], worker_id=worker_id, drain_timeout_secs=5)
    finally:
        q.end_run()
    """
)


def test_a_worker_killed_inside_a_step_resumes_from_the_last_committed_step(store, tmp_path):
    script = tmp_path / "worker.py"
    script.write_text(WORKER)
    log = tmp_path / "ran.log"
    here = os.path.dirname(os.path.abspath(__file__))
    age_s = 1.0
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here] + [p for p in sys.path if p]),
               ORVANE_TEST_HEARTBEAT_INTERVAL_MS="100", ORVANE_TEST_HEARTBEAT_AGE_MS=str(int(age_s * 1000)))
    q = store.queue()
    job = q.enqueue("work", TaskQueue.serialize_payload(()), max_retries=3)

    def start(worker_id, hang):
        p = subprocess.Popen([sys.executable, str(script), store.spec, worker_id, str(log), hang], env=env,
                             text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert p.stdout.readline().strip() == "running", p.stderr.read() if p.poll() is not None else ""
        return p

    killed = start("w-killed", "1")
    try:
        assert wait_for(lambda: "second@w-killed" in ran(tmp_path))
        killed.send_signal(signal.SIGKILL)
        killed.communicate(timeout=SETTLED_TIMEOUT)
        rescuer = start("w-rescue", "0")
        # It recovers the job once the heartbeat is stale, reaping every tick.
        _, err = rescuer.communicate(timeout=recovery_bound(heartbeat_age_s=age_s, reap_interval=1))
        assert rescuer.returncode == 0, err
    finally:
        if killed.poll() is None:
            killed.kill()
    assert job_status(q, job.id) == "complete"
    assert ran(tmp_path) == ["first@w-killed", "second@w-killed", "second@w-rescue", "third@w-rescue"]
    assert TaskQueue.deserialize_result(q.get_job(job.id).result_bytes) == [1, 2, 3]


KILLED_APP = textwrap.dedent(
    """
    import json
    import os
    import time

    from orvane import _orvane, steps
    from orvane.task_queue import TaskQueue

    WHO = os.environ["KILL_TEST_WORKER"]
    q = _orvane.PyQueue(**json.loads(os.environ["KILL_TEST_STORE"]), scheduler_reap_interval=1)
    tq = TaskQueue(q).register()


    def note(text):
        with open(os.environ["KILL_TEST_LOG"], "a") as f:
            f.write(text + "\\n")


    def third():
        note(f"third@{WHO}")
        while os.environ["KILL_TEST_HANG"] == "1":
            time.sleep(0.05)
        return 3


    @tq.task("work")
    def work():
        one = steps.run("first", lambda: note(f"first@{WHO}") or 1)
        two = steps.run("second", lambda: note(f"second@{WHO}") or 2)
        return [one, two, steps.run("third", third)]
    """
)

KILLED_WORKER = child_program(
    """
    import sys
    import killed_app
    from worker_helpers import stop_when_settled

    pool, worker_id, hang = sys.argv[1:4]
    q = killed_app.q
    if hang == "0":
        stop_when_settled(q)
    print("running", flush=True)
    q.begin_run()
    try:
        if pool == "prefork":
            q.run_worker({}, [], worker_id=worker_id, drain_timeout_secs=5, pool="prefork", app_path="killed_app")
        else:
            q.run_worker(killed_app.tq.registry, [], worker_id=worker_id, drain_timeout_secs=5)
    finally:
        q.end_run()
    """
)


@pytest.mark.parametrize("pool", ["threads", "prefork"])
def test_a_worker_killed_after_two_committed_steps_resumes_at_the_third(store, tmp_path, pool):
    (tmp_path / "killed_app.py").write_text(KILLED_APP)
    script = tmp_path / "worker.py"
    script.write_text(KILLED_WORKER)
    log = tmp_path / "ran.log"
    here = os.path.dirname(os.path.abspath(__file__))
    age_s = 1.0
    base = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), here] + [p for p in sys.path if p]),
                ORVANE_PYTHON=sys.executable, KILL_TEST_STORE=store.spec, KILL_TEST_LOG=str(log),
                ORVANE_TEST_HEARTBEAT_INTERVAL_MS="100", ORVANE_TEST_HEARTBEAT_AGE_MS=str(int(age_s * 1000)))
    q = store.queue()
    job = q.enqueue("work", TaskQueue.serialize_payload(()), max_retries=3)

    def start(worker_id, hang):
        env = dict(base, KILL_TEST_WORKER=worker_id, KILL_TEST_HANG=hang)
        p = subprocess.Popen([sys.executable, str(script), pool, worker_id, hang], env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        assert p.stdout.readline().strip() == "running", p.stderr.read() if p.poll() is not None else ""
        return p

    killed = start("w-killed", "1")
    try:
        # The third step starts only once the second is committed.
        assert wait_for(lambda: "third@w-killed" in ran(tmp_path))
        assert store.committed_steps(job.id) == 2
        killed.send_signal(signal.SIGKILL)
        killed.communicate(timeout=SETTLED_TIMEOUT)
        rescuer = start("w-rescue", "0")
        _, err = rescuer.communicate(timeout=recovery_bound(heartbeat_age_s=age_s, reap_interval=1))
        assert rescuer.returncode == 0, err
    finally:
        # A prefork child of the killed worker that is still hanging.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(killed.pid, signal.SIGKILL)
    assert job_status(q, job.id) == "complete"
    assert ran(tmp_path) == ["first@w-killed", "second@w-killed", "third@w-killed", "third@w-rescue"]
    assert TaskQueue.deserialize_result(q.get_job(job.id).result_bytes) == [1, 2, 3]
