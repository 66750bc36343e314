"""run_worker(pool="prefork") end to end on a real SQLite file: jobs run in
child interpreters (``python -m orvane.prefork <app_path>``) with their
results; failures retry into the dead letters; the watchdog kills an overrun;
cancels reach the child; a killed child's job is retried at once; a broken
app_path fails jobs instead of hanging; a job too large for the pipe fails
alone; shutdown leaves no child and no job Running, and a clean stop prints
neither a leak report nor a reader error.

The task module is written to tmp_path and found by the children through
PYTHONPATH, the way an application's own module would be. Tasks report what
only the child knows (its pid, that it started) through files in tmp_path.
"""

import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from orvane import _orvane
from orvane.task_queue import TaskQueue
from worker_helpers import run_until, settled, wait_for

APP = textwrap.dedent(
    """
    import os
    import pathlib
    import time

    MARKS = pathlib.Path(os.environ["PREFORK_TEST_MARKS"])


    def mark(name, text=""):
        # Renamed into place: a test that sees the mark reads it whole.
        part = MARKS / f".{name}.{os.getpid()}"
        part.write_text(text or str(os.getpid()))
        os.replace(part, MARKS / name)


    def add(a, b):
        return a + b


    def nothing():
        return None


    def whoami(delay, meet=0):
        # With `meet`, waits (a bounded while) until that many children have
        # each started one of these jobs: a child that starts late still
        # gets its share.
        if meet:
            mark(f"meet-{os.getpid()}")
            deadline = time.monotonic() + 60
            while len(list(MARKS.glob("meet-*"))) < meet and time.monotonic() < deadline:
                time.sleep(0.02)
        time.sleep(delay)
        return (os.getpid(), os.environ.get("ORVANE_CLAIM_OWNER"))


    def always_fails(tag):
        attempts = MARKS / f"attempts-{tag}"
        n = len(attempts.read_text()) + 1 if attempts.exists() else 1
        attempts.write_text("x" * n)
        raise ValueError(f"broken {n}")


    class Final(Exception):
        orvane_should_retry = False


    def final():
        raise Final("do not retry me")


    def hang(tag):
        mark(tag)
        while True:
            time.sleep(0.05)


    def fragile(tag):
        # First attempt: park until killed; the retry finishes.
        if (MARKS / tag).exists():
            return "second attempt"
        hang(tag)


    def slow(i):
        mark(f"slow-{i}")
        time.sleep(0.2)
        return i


    def crash():
        os._exit(3)


    def blocked(tag):
        # Counts its attempts; the first marks itself and stays in one
        # blocking call, which a cancel does not interrupt; any later one ends.
        attempts = MARKS / f"attempts-{tag}"
        with attempts.open("a") as f:
            f.write("x")
        if len(attempts.read_text()) > 1:
            return "ran again"
        mark(tag)
        time.sleep(3600)


    TASKS = {f.__name__: f for f in (add, nothing, whoami, always_fails, final, hang, fragile, slow, crash, blocked)}
    """
)


@pytest.fixture
def app(tmp_path, monkeypatch):
    """Writes the task module and points the children at it; returns the
    directory where tasks leave their marks."""
    (tmp_path / "prefork_app.py").write_text(APP)
    marks = tmp_path / "marks"
    marks.mkdir()
    monkeypatch.setenv("PREFORK_TEST_MARKS", str(marks))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]))
    monkeypatch.setenv("ORVANE_PYTHON", sys.executable)
    return marks


def make_queue(tmp_path, workers):
    path = str(tmp_path / "prefork.db")
    q = _orvane.PyQueue(path, workers=workers)
    return q, path


def payload(*args, **kwargs):
    return TaskQueue.serialize_payload(args, kwargs)


def run_prefork(q, done, app_path="prefork_app:TASKS", during=None, **kwargs):
    """A prefork run until `done(q)` holds; see worker_helpers.run_until."""
    return run_until(q, {}, done, during=during, pool="prefork", app_path=app_path, **kwargs)


def errors_of(path, job_id):
    with sqlite3.connect(path) as db:
        return [row[0] for row in db.execute(
            "SELECT error FROM job_errors WHERE job_id = ? ORDER BY attempt", (job_id,))]


def prefork_children():
    """Pids of this process's living children running the prefork program."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if ppid == os.getpid() and b"orvane.prefork" in cmdline:
            found.append(int(entry))
    return found


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_sync_tasks_run_in_two_children_with_their_results(tmp_path, app, registered_queue):
    q, _ = make_queue(tmp_path, workers=2)
    registered_queue(q)
    sums = [q.enqueue("add", payload(i, 10)) for i in range(20)]
    empty = q.enqueue("nothing", payload())
    # Both children hold one at once, however late either starts.
    who = [q.enqueue("whoami", payload(0.3, meet=2)) for _ in range(6)]

    reached = run_prefork(q, settled, worker_id="w-prefork")
    assert reached

    for i, job in enumerate(sums):
        got = q.get_job(job.id)
        assert got.status == "complete"
        assert TaskQueue.deserialize_result(got.result_bytes) == i + 10
    assert q.get_job(empty.id).status == "complete"
    assert q.get_job(empty.id).result_bytes is None
    seen = [TaskQueue.deserialize_result(q.get_job(j.id).result_bytes) for j in who]
    pids = {pid for pid, _ in seen}
    assert len(pids) == 2 and os.getpid() not in pids
    # Each child claims its durable steps as the worker.
    assert {owner for _, owner in seen} == {"w-prefork"}
    assert prefork_children() == []


README_TASKS = textwrap.dedent(
    """
    import asyncio
    from orvane.task_queue import TaskQueue

    tq = TaskQueue().register()


    @tq.task("mail.send")
    def send(to):
        return f"sent to {to}"


    @tq.task("mail.send_async")
    async def send_async(to):
        await asyncio.sleep(0.01)
        return f"sent to {to} later"
    """
)


def test_async_tasks_run_in_children_of_a_module_named_as_the_readme_shows(tmp_path, app, registered_queue):
    # Fault: app_path had to be "module:attr" unlike the README, and async def tasks failed with "cannot pickle 'coroutine' object".
    (tmp_path / "readme_tasks.py").write_text(README_TASKS)
    q, _ = make_queue(tmp_path, workers=2)
    registered_queue(q)
    plain = q.enqueue("mail.send", payload("a@example.org"))
    later = [q.enqueue("mail.send_async", payload(f"{i}@example.org")) for i in range(4)]
    assert run_prefork(q, settled, app_path="readme_tasks")
    assert TaskQueue.deserialize_result(q.get_job(plain.id).result_bytes) == "sent to a@example.org"
    for i, job in enumerate(later):
        got = q.get_job(job.id)
        assert got.status == "complete", got.error
        assert TaskQueue.deserialize_result(got.result_bytes) == f"sent to {i}@example.org later"


def test_failing_task_retries_and_dead_letters_with_its_error_history(tmp_path, app, registered_queue):
    q, path = make_queue(tmp_path, workers=2)
    registered_queue(q)
    failing = q.enqueue("always_fails", payload("a"), max_retries=2)
    final = q.enqueue("final", payload(), max_retries=5)

    reached = run_prefork(q, lambda q: q.stats()["dead"] == 2)
    assert reached

    job = q.get_job(failing.id)
    assert job.status == "dead"
    assert job.error.startswith("ValueError: broken 3")
    history = errors_of(path, failing.id)
    assert [h.splitlines()[0] for h in history] == ["ValueError: broken 1", "ValueError: broken 2",
                                                     "ValueError: broken 3"]
    assert "in always_fails" in history[0]  # the child's traceback comes along
    with sqlite3.connect(path) as db:
        dead = dict(db.execute("SELECT original_job_id, error FROM dead_letter").fetchall())
    assert dead[failing.id].startswith("ValueError: broken 3")
    # An exception that says it must not be retried is dead after one attempt.
    assert dead[final.id].startswith("Final: do not retry me")
    assert len(errors_of(path, final.id)) == 1


def test_overrun_is_killed_by_the_watchdog_failed_as_timed_out_and_the_child_replaced(tmp_path, app, registered_queue):
    q, path = make_queue(tmp_path, workers=1)
    registered_queue(q)
    stuck = q.enqueue("hang", payload("stuck"), timeout=1, max_retries=0)
    after = q.enqueue("whoami", payload(0))

    reached = run_prefork(q, settled)
    assert reached

    job = q.get_job(stuck.id)
    assert job.status == "dead"
    assert job.error == "job timed out after 1000ms"
    assert errors_of(path, stuck.id) == ["job timed out after 1000ms"]
    killed = int((app / "stuck").read_text())
    assert not alive(killed)  # killed and reaped, not left a zombie
    # One child only: the next job ran in its replacement.
    pid, _ = TaskQueue.deserialize_result(q.get_job(after.id).result_bytes)
    assert pid != killed


def test_request_cancel_reaches_the_running_child(tmp_path, app, registered_queue):
    q, _ = make_queue(tmp_path, workers=1)
    registered_queue(q)
    job = q.enqueue("hang", payload("cancel-me"))
    after = q.enqueue("whoami", payload(0))

    def cancel_once_started(q):
        assert wait_for(lambda: (app / "cancel-me").exists())
        assert q.request_cancel(job.id)

    reached = run_prefork(q, settled, during=cancel_once_started)
    assert reached
    assert q.get_job(job.id).status == "cancelled"
    # The child was not killed for it: the same process ran the next job.
    pid, _ = TaskQueue.deserialize_result(q.get_job(after.id).result_bytes)
    assert pid == int((app / "cancel-me").read_text())


def test_child_killed_mid_job_gives_a_retryable_failure_at_once_and_the_job_runs_again(tmp_path, app, registered_queue):
    q, path = make_queue(tmp_path, workers=1)
    registered_queue(q)
    # A timeout far past the test's wait: only an immediate report settles it in time.
    job = q.enqueue("fragile", payload("fragile"), timeout=3600, max_retries=3)

    def kill_once_started(q):
        assert wait_for(lambda: (app / "fragile").exists())
        os.kill(int((app / "fragile").read_text()), signal.SIGKILL)

    reached = run_prefork(q, settled, during=kill_once_started)
    assert reached
    got = q.get_job(job.id)
    assert got.status == "complete"
    assert TaskQueue.deserialize_result(got.result_bytes) == "second attempt"
    assert errors_of(path, job.id) == [f"prefork child 0 exited while running job {job.id}"]


@pytest.mark.parametrize("max_retries", [3, 0], ids=["retries-left", "no-retry-left"])
def test_a_job_whose_cancel_was_answered_true_ends_cancelled_when_its_child_then_dies(
        store, tmp_path, app, registered_queue, max_retries):
    # Fault (seen on Redis): the child's death was settled as an ordinary
    # failure, so the job was retried and the retry ran to complete.
    q = store.queue(workers=1)
    registered_queue(q)
    job = q.enqueue("blocked", payload("blocked"), timeout=3600, max_retries=max_retries)

    def cancel_then_kill(q):
        assert wait_for(lambda: (app / "blocked").exists())
        assert q.request_cancel(job.id)
        os.kill(int((app / "blocked").read_text()), signal.SIGKILL)

    assert run_prefork(q, lambda q: q.get_job(job.id).status not in ("pending", "running"), during=cancel_then_kill)
    got = q.get_job(job.id)
    assert (got.status, got.retry_count) == ("cancelled", 0)
    assert (app / "attempts-blocked").read_text() == "x"
    # The attempt ended by the kill, not by the cancel: its death is on record.
    assert [e["error"] for e in q.get_job_errors(job.id)] == [f"prefork child 0 exited while running job {job.id}"]
    assert q.dead_letters() == []


HANDOFF_APP = textwrap.dedent(
    """
    import os
    import pathlib
    import time

    MARKS = pathlib.Path(os.environ["PREFORK_TEST_MARKS"])
    (MARKS / f"child-{os.getpid()}").write_text("")
    # A child started while the gate is shut waits here, before its greeting:
    # the pool is restarting it with the job it must run in hand.
    if (MARKS / "gate").exists():
        (MARKS / f"at-gate-{os.getpid()}").write_text("")
        deadline = time.monotonic() + 50
        while (MARKS / "gate").exists() and time.monotonic() < deadline:
            time.sleep(0.02)


    def hang(tag):
        (MARKS / tag).write_text(str(os.getpid()))
        while True:
            time.sleep(0.05)


    def body(tag):
        (MARKS / f"body-{tag}").write_text("")
        return tag


    TASKS = {"hang": hang, "body": body}
    """
)


def test_a_cancel_for_a_job_waiting_for_a_child_ends_it_before_its_body_starts(store, tmp_path, app, registered_queue):
    # Fault: a cancel answered True for a job claimed but not yet in a child (its child was being restarted) found no child running it and was dropped; the job then ran to complete.
    (tmp_path / "handoff_app.py").write_text(HANDOFF_APP)
    q = store.queue(workers=2)
    registered_queue(q)
    running = q.enqueue("hang", payload("running"), timeout=3600)
    waiting = []

    def cancel_at_the_handoff(q):
        try:
            assert wait_for(lambda: (app / "running").exists())
            busy = int((app / "running").read_text())
            [idle] = [int(m.name.removeprefix("child-")) for m in app.glob("child-*") if m.name != f"child-{busy}"]
            (app / "gate").write_text("")
            os.kill(idle, signal.SIGKILL)
            assert wait_for(lambda: not alive(idle))  # reaped by the pool
            waiting.append(q.enqueue("body", payload("waiting")))
            assert wait_for(lambda: q.get_job(waiting[0].id).status == "running")
            # Only a job in hand restarts a child: the pool holds this one.
            assert wait_for(lambda: any(app.glob("at-gate-*")))
            assert q.request_cancel(waiting[0].id)
            # Queued behind the first: once it has ended the running job, the
            # router has seen the first cancel too.
            assert q.request_cancel(running.id)
            assert wait_for(lambda: q.get_job(running.id).status == "cancelled")
        finally:
            (app / "gate").unlink(missing_ok=True)

    assert run_prefork(q, lambda q: q.get_job(waiting[0].id).status in ("cancelled", "complete"),
                       app_path="handoff_app:TASKS", during=cancel_at_the_handoff)
    assert q.get_job(waiting[0].id).status == "cancelled"
    assert not (app / "body-waiting").exists()


ASKING_APP = textwrap.dedent(
    """
    import json
    import os
    import pathlib
    import time

    from orvane import _orvane
    from orvane.context import current_job
    from orvane.exceptions import TaskCancelledError

    MARKS = pathlib.Path(os.environ["PREFORK_TEST_MARKS"])
    # The child's own queue on the worker's store, to ask about its job.
    q = _orvane.PyQueue(**json.loads(os.environ["PREFORK_TEST_STORE"]))


    def asks(tag):
        (MARKS / tag).write_text("")
        while not q.is_cancel_requested(current_job().job_id):
            time.sleep(0.02)
        (MARKS / f"saw-{tag}").write_text("")
        raise TaskCancelledError()


    TASKS = {"asks": asks}
    """
)


def test_a_cancel_through_another_queue_only_flags_the_prefork_job_which_sees_it_by_asking(
        store, tmp_path, app, registered_queue, monkeypatch):
    (tmp_path / "asking_app.py").write_text(ASKING_APP)
    monkeypatch.setenv("PREFORK_TEST_STORE", store.spec)
    q = store.queue(workers=1)
    registered_queue(q)
    job = q.enqueue("asks", payload("asks"))

    def cancel_through_another_queue(q):
        assert wait_for(lambda: (app / "asks").exists())
        # Not the queue the run holds: nothing reaches the child but the flag.
        assert store.queue().request_cancel(job.id)

    assert run_prefork(q, lambda q: q.get_job(job.id).status == "cancelled", app_path="asking_app:TASKS",
                       during=cancel_through_another_queue)
    assert (app / "saw-asks").exists()


def write_script(path, text):
    path.write_text(text)
    path.chmod(0o755)
    return str(path)


def untouched(q, jobs):
    """Every job still Pending, no attempt charged, no worker left behind."""
    return (all(q.get_job(j.id).status == "pending" and q.get_job(j.id).retry_count == 0 for j in jobs)
            and q.list_workers() == [])


@pytest.mark.parametrize(
    "python, app_path, child_error",
    [
        ("/bin/false", "prefork_app:TASKS", "the child exited with status 1"),
        ("/nonexistent/python", "prefork_app:TASKS",
         "failed to spawn child: No such file or directory (os error 2)"),
        # An interpreter that cannot see orvane, as `python` on PATH is for a
        # service started as .venv/bin/python main.py.
        ("{bare}", "prefork_app:TASKS", "No module named 'orvane'"),
        ("{python}", "no_such_module:TASKS",
         "[orvane] prefork child cannot start: could not load app_path 'no_such_module:TASKS': "
         "ModuleNotFoundError: No module named 'no_such_module'"),
        ("{python}", "prefork_app:NOPE", "could not load app_path 'prefork_app:NOPE': AttributeError"),
    ],
    ids=["false", "missing", "no-orvane", "module-typo", "attr-typo"],
)
def test_children_that_cannot_start_refuse_the_run_before_any_job_is_claimed(
        tmp_path, app, registered_queue, monkeypatch, python, app_path, child_error):
    # Regression: the run went on without children and dead-lettered the
    # whole backlog in seconds, and run_worker never returned.
    bare = write_script(tmp_path / "bare_python", f"#!/bin/sh\nexec {sys.executable} -I -S \"$@\"\n")
    python = python.format(python=sys.executable, bare=bare)
    monkeypatch.setenv("ORVANE_PYTHON", python)
    q, path = make_queue(tmp_path, workers=2)
    registered_queue(q)
    jobs = [q.enqueue("add", payload(i, 1), max_retries=3) for i in range(4)]

    with pytest.raises(RuntimeError) as info:
        run_prefork(q, lambda q: False, app_path=app_path)
    text = str(info.value)
    assert text.startswith(f"no prefork child could be started: the interpreter '{python}' running -m "
                           f"orvane.prefork with app_path '{app_path}' failed: "), text
    assert child_error in text
    assert untouched(q, jobs)
    assert all(errors_of(path, j.id) == [] for j in jobs)
    assert prefork_children() == []


def test_a_pool_whose_children_can_no_longer_start_ends_the_run_and_keeps_the_backlog(
        tmp_path, app, registered_queue, monkeypatch):
    # Regression: once no child could be restarted, every later job was
    # failed one by one after its retries.
    count = tmp_path / "starts"
    once = write_script(tmp_path / "python_once", textwrap.dedent(f"""\
        #!/bin/sh
        if [ ! -e {count} ]; then : > {count}; exec {sys.executable} "$@"; fi
        echo "this interpreter is gone" >&2
        exit 7
        """))
    monkeypatch.setenv("ORVANE_PYTHON", once)
    q, path = make_queue(tmp_path, workers=1)
    registered_queue(q)
    crash = q.enqueue("crash", payload(), max_retries=3)
    backlog = [q.enqueue("add", payload(i, 1), max_retries=3, delay_seconds=1) for i in range(4)]

    with pytest.raises(RuntimeError) as info:
        run_prefork(q, lambda q: False)
    text = str(info.value)
    assert text.startswith(f"no prefork child could be started: the interpreter '{once}' "), text
    assert "the child exited with status 7" in text and "this interpreter is gone" in text
    # The job that killed its child ran and is charged for it; nothing else is.
    assert errors_of(path, crash.id) == [f"prefork child 0 exited while running job {crash.id}"]
    assert untouched(q, backlog)


def test_without_orvane_python_the_children_run_the_workers_own_interpreter(tmp_path, app, registered_queue, monkeypatch):
    # Regression: the children ran whatever `python` came first on PATH.
    monkeypatch.delenv("ORVANE_PYTHON")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    write_script(elsewhere / "python", "#!/bin/sh\nexit 1\n")
    monkeypatch.setenv("PATH", os.pathsep.join([str(elsewhere), os.environ["PATH"]]))
    q, _ = make_queue(tmp_path, workers=1)
    registered_queue(q)
    job = q.enqueue("add", payload(2, 3))

    assert run_prefork(q, settled)
    got = q.get_job(job.id)
    assert got.status == "complete" and TaskQueue.deserialize_result(got.result_bytes) == 5


def test_a_job_too_large_for_the_pipe_fails_alone_and_the_child_goes_on(tmp_path, app, registered_queue):
    q, path = make_queue(tmp_path, workers=1)
    registered_queue(q)
    # In order, one child: before, the oversize job, after.
    before = q.enqueue("whoami", payload(0))
    big = q.enqueue("add", payload(1, 1), max_retries=3, metadata='{"blob": "%s"}' % ("m" * 70000),
                    delay_seconds=1)
    after = q.enqueue("whoami", payload(0), delay_seconds=2)

    reached = run_prefork(q, settled)
    assert reached
    # Never sendable, so not retried: dead after its one attempt.
    assert q.get_job(big.id).status == "dead"
    assert errors_of(path, big.id) == [
        f"job {big.id} cannot be sent to a prefork child: frame header exceeds 65536 bytes"]
    pids = {TaskQueue.deserialize_result(q.get_job(j.id).result_bytes)[0] for j in (before, after)}
    assert len(pids) == 1  # the link survived: the same child ran the jobs around it


def test_shutdown_leaves_no_child_and_no_job_running(tmp_path, app, registered_queue):
    q, _ = make_queue(tmp_path, workers=2)
    registered_queue(q)
    ids = [q.enqueue("slow", payload(i)).id for i in range(30)]

    # Stop as soon as the first attempt started: most jobs are still pending.
    reached = run_prefork(q, lambda q: any(app.glob("slow-*")))
    assert reached
    statuses = [q.get_job(i).status for i in ids]
    assert "running" not in statuses
    assert statuses.count("pending") > 0
    assert prefork_children() == []
    for mark in app.glob("slow-*"):
        assert not alive(int(mark.read_text()))

    # Nothing was lost: a second run settles the rest, each with its result.
    reached = run_prefork(q, settled)
    assert reached
    for i, job_id in enumerate(ids):
        assert TaskQueue.deserialize_result(q.get_job(job_id).result_bytes) == i


CLEAN_EXIT_TASKS = textwrap.dedent(
    """
    import asyncio, os
    from orvane import _orvane, steps
    from orvane.task_queue import TaskQueue

    # As the README has it: the module the children import holds the queue.
    q = _orvane.PyQueue(os.environ["CLEAN_EXIT_DB"], workers=2)
    tq = TaskQueue(q).register()


    @tq.task("clean.sync")
    def sync(n):
        return steps.run("double", lambda: n * 2)


    @tq.task("clean.async")
    async def in_loop(n):
        await asyncio.sleep(0.01)
        return n * 3
    """
)

CLEAN_EXIT_MAIN = textwrap.dedent(
    """
    import threading, time
    from orvane.task_queue import TaskQueue
    import clean_exit_tasks as app

    q = app.q
    jobs = [q.enqueue(name, TaskQueue.serialize_payload((i,))) for i in range(4)
            for name in ("clean.sync", "clean.async")]


    def stopper():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            s = q.stats()
            if s["pending"] == 0 and s["running"] == 0:
                break
            time.sleep(0.05)
        q.request_shutdown()


    threading.Thread(target=stopper, daemon=True).start()
    q.begin_run()
    try:
        q.run_worker(app.tq.registry, [], pool="prefork", app_path="clean_exit_tasks", drain_timeout_secs=10)
    finally:
        q.end_run()
    print(sorted(q.get_job(j.id).status for j in jobs).count("complete"))
    """
)


def test_a_clean_prefork_stop_prints_no_leak_report_and_no_reader_error(tmp_path, app):
    # Fault: every clean stop printed a nanobind leak report per child that had run an async job, and the parent a "reader error: peer closed the connection" per child.
    (tmp_path / "clean_exit_tasks.py").write_text(CLEAN_EXIT_TASKS)
    (tmp_path / "clean_exit_main.py").write_text(CLEAN_EXIT_MAIN)
    env = dict(os.environ, CLEAN_EXIT_DB=str(tmp_path / "clean.db"))
    done = subprocess.run([sys.executable, str(tmp_path / "clean_exit_main.py")], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "8", done.stderr
    lines = done.stderr.splitlines()
    assert [line for line in lines if "leaked" in line or "reference counting" in line] == [], done.stderr
    assert [line for line in lines if "reader error" in line] == [], done.stderr
