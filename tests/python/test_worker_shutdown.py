"""A worker run always returns once it is asked to stop, within its drain
timeout and a short grace: a sync task that never returns, and a prefork task
whose forked process keeps the frame pipe open, are abandoned with a warning
naming their jobs, after request_shutdown as after Ctrl-C.

Each worker runs in a process of its own, so a run that does hang fails the
test by its time limit instead of hanging the suite.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from orvane import _orvane
from orvane.task_queue import TaskQueue
from worker_helpers import alive, child_program, run_until, wait_for

# The drain timeout of every run here; the limit is generous on purpose: the
# fault it pins made the run never return at all.
DRAIN = 2
RETURN_LIMIT = 30
# When a prefork child hung at the drain deadline is gone for sure: the drain, the run's 1 s grace past it, and the
# pool's 10 s bound for reaping a child it killed, doubled for a loaded machine.
KILLED_WITHIN = 2 * (DRAIN + 1 + 10)

WORKER = child_program(
    """
    import asyncio, json, logging, os, pathlib, sys, threading, time
    from orvane import _orvane, log_config
    from orvane.task_queue import TaskQueue

    logging.basicConfig(level=logging.WARNING, format="%(message)s")
    log_config.configure()
    spec, marks, how, pool = json.loads(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3], sys.argv[4]
    q = _orvane.PyQueue(**spec, workers=1)
    tq = TaskQueue(q).register()

    @tq.task("hang")
    def hang():
        (marks / "started").write_text("")
        threading.Event().wait()

    @tq.task("hang_counted")
    def hang_counted():
        from orvane.context import current_job

        (marks / f"ran-{current_job().job_id}").write_text("")
        (marks / "started").write_text("")
        threading.Event().wait()

    @tq.task("hang_async")
    async def hang_async(n, of):
        (marks / f"started-{n}").write_text("")
        if len(list(marks.glob("started-*"))) == of:
            (marks / "started").write_text("")
        await asyncio.Event().wait()

    if how == "request_shutdown":
        def stopper():
            while not (marks / "started").exists():
                time.sleep(0.02)
            q.request_shutdown()
        threading.Thread(target=stopper, daemon=True).start()

    kwargs = {"pool": "prefork", "app_path": "shutdown_app:TASKS"} if pool == "prefork" else {}
    print("running", flush=True)
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], drain_timeout_secs=DRAIN, **kwargs)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    finally:
        q.end_run()
    """
).replace("DRAIN", str(DRAIN))

APP = textwrap.dedent(
    """
    import os, pathlib, time

    MARKS = pathlib.Path(os.environ["SHUTDOWN_TEST_MARKS"])


    def fork_and_return():
        pid = os.fork()
        if pid == 0:
            # Keeps every descriptor of the child, the frame pipe among them;
            # only the worker's output goes elsewhere, so the test can read
            # it to its end.
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            time.sleep(600)
            os._exit(0)
        (MARKS / "grandchild").write_text(str(pid))
        return "forked"


    def hang():
        (MARKS / "started").write_text(str(os.getpid()))
        while True:
            time.sleep(0.05)


    TASKS = {"fork": fork_and_return, "hang": hang}
    """
)


@pytest.fixture
def worker(tmp_path, store):
    marks = tmp_path / "marks"
    marks.mkdir()
    (tmp_path / "worker.py").write_text(WORKER)
    (tmp_path / "shutdown_app.py").write_text(APP)
    started = []

    def start(how, pool="threads"):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]),
                   SHUTDOWN_TEST_MARKS=str(marks), ORVANE_PYTHON=sys.executable)
        w = subprocess.Popen([sys.executable, str(tmp_path / "worker.py"), store.spec, str(marks), how, pool], env=env,
                             text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        started.append(w)
        assert w.stdout.readline().strip() == "running"
        return w

    yield store.queue(), marks, start
    for w in started:
        if w.poll() is None:
            w.kill()
            w.communicate()
    grandchild = marks / "grandchild"
    if grandchild.exists():
        try:
            os.kill(int(grandchild.read_text()), signal.SIGKILL)
        except ProcessLookupError:
            pass


def finish(w):
    """The worker's output once it has exited; the time it took from now."""
    begun = time.monotonic()
    out, err = w.communicate(timeout=RETURN_LIMIT + 30)
    return out, err, time.monotonic() - begun


@pytest.mark.parametrize("how", ["request_shutdown", "ctrl_c"])
def test_a_hung_sync_task_is_abandoned_at_the_drain_deadline_and_its_job_put_back_uncharged(worker, how):
    # Fault: the end of a run joined the thread pool without a bound, so a hung task kept run_worker from returning.
    # Fault: the abandoned attempt was left Running and later failed ("worker ... died"), so a stop charged a retry
    # and sent a job with max_retries=0 to the dead letters.
    q, marks, start = worker
    job = q.enqueue("hang", TaskQueue.serialize_payload(), max_retries=0)
    w = start(how)
    assert wait_for(lambda: (marks / "started").exists())
    if how == "ctrl_c":
        w.send_signal(signal.SIGINT)
    out, err, took = finish(w)
    assert out.split()[-1] == ("returned" if how == "request_shutdown" else "interrupted"), err
    assert took < RETURN_LIMIT
    assert f"[orvane] drain timeout: abandoning the attempts still running for 1 job(s): {job.id}; what they " \
           f"report is dropped, and a job not settled yet goes back to Pending without a retry charged" in err
    back = q.get_job(job.id)
    assert (back.status, back.retry_count) == ("pending", 0)
    notes = [(log["level"], log["message"]) for log in q.get_task_logs(job.id)]
    assert len(notes) == 1 and notes[0][0] == "WARNING", notes
    assert "stopped while this attempt ran; the job was put back to Pending without a retry charged" in notes[0][1]

    # Another worker takes it at its next poll and runs it to completion.
    tq = TaskQueue(q).register()
    tq.task("hang")(lambda: "done")
    assert run_until(q, tq.registry, lambda q: q.get_job(job.id).status == "complete")
    assert q.get_job(job.id).retry_count == 0
    assert q.get_job_errors(job.id) == []


def test_jobs_handed_on_behind_a_hung_task_go_back_to_pending_unrun(worker):
    # Fault: jobs the pool had handed on to its blocking threads, waiting for one to finish, were neither run nor
    # given back at the drain deadline: they stayed Running under the stopped worker until the dead-worker scan.
    # Fault: a thread started a job handed on to it after the pool was stopped.
    q, marks, start = worker
    jobs = [q.enqueue("hang_counted", TaskQueue.serialize_payload(), max_retries=0) for _ in range(4)]
    w = start("request_shutdown")
    assert wait_for(lambda: (marks / "started").exists())
    out, err, took = finish(w)
    assert out.split()[-1] == "returned", err
    assert took < RETURN_LIMIT
    ran = [p.name.removeprefix("ran-") for p in marks.glob("ran-*")]
    assert len(ran) == 1, ran  # one thread: the one that hung
    for job in jobs:
        back = q.get_job(job.id)
        assert (back.status, back.retry_count) == ("pending", 0), (job.id, ran, err)
        assert q.get_job_errors(job.id) == []


@pytest.mark.parametrize("how", ["request_shutdown", "ctrl_c"])
def test_coroutines_cancelled_by_a_stop_go_back_to_pending_uncharged(worker, how):
    # Fault: the async pool reported the attempts its stop cancelled as failures, so a stop charged each a retry and
    # sent those with max_retries=0 to the dead letters ("worker stopped before the task finished").
    q, marks, start = worker
    jobs = [q.enqueue("hang_async", TaskQueue.serialize_payload((n, 3)), max_retries=0) for n in range(3)]
    w = start(how)
    assert wait_for(lambda: (marks / "started").exists(), timeout=RETURN_LIMIT)
    if how == "ctrl_c":
        w.send_signal(signal.SIGINT)
    out, err, took = finish(w)
    assert out.split()[-1] == ("returned" if how == "request_shutdown" else "interrupted"), err
    assert took < RETURN_LIMIT
    assert "abandoning" not in err, err  # the cancelled coroutines ended; nothing was left running
    for job in jobs:
        back = q.get_job(job.id)
        assert (back.status, back.retry_count) == ("pending", 0), err
        assert q.get_job_errors(job.id) == []
        notes = [(log["level"], log["message"]) for log in q.get_task_logs(job.id)]
        assert len(notes) == 1 and notes[0][0] == "WARNING", notes
        assert "stopped while this attempt ran; the job was put back to Pending without a retry charged" in notes[0][1]


def test_a_prefork_task_whose_fork_holds_the_frame_pipe_does_not_hold_the_shutdown(worker):
    # Fault: the prefork reader waited for the end of the child's output, which a process the task forked kept open.
    q, marks, start = worker
    job = q.enqueue("fork", TaskQueue.serialize_payload())
    w = start("none", pool="prefork")
    assert wait_for(lambda: q.get_job(job.id).status == "complete")
    assert (marks / "grandchild").exists()
    w.send_signal(signal.SIGINT)
    out, err, took = finish(w)
    assert out.split()[-1] == "interrupted", err
    assert took < RETURN_LIMIT
    assert "abandoning" not in err  # nothing was running: the child exited and its reader ended


def test_a_hung_prefork_task_is_killed_at_the_drain_deadline(worker):
    q, marks, start = worker
    job = q.enqueue("hang", TaskQueue.serialize_payload())
    w = start("request_shutdown", pool="prefork")
    assert wait_for(lambda: (marks / "started").exists() and (marks / "started").read_text(), timeout=RETURN_LIMIT)
    child = int((marks / "started").read_text())
    out, err, took = finish(w)
    assert out.split()[-1:] == ["returned"], (w.returncode, err)
    assert took < RETURN_LIMIT
    assert wait_for(lambda: not alive(child), timeout=KILLED_WITHIN), "the hung prefork child outlived the drain"
    # Regression: on a loaded machine the run's end gave up on the pool before it had killed the child at the drain
    # deadline, and abandoned the attempt the pool was ending.
    assert "[orvane] prefork child 0 did not exit within" in err, err
    assert "abandoning" not in err, err
    # Killed at the deadline, the child's job goes back to Pending at once. Regression: it was failed, so the stop
    # charged it a retry.
    job = q.get_job(job.id)
    assert (job.status, job.retry_count) == ("pending", 0), err
    assert q.get_job_errors(job.id) == []
    assert [log["level"] for log in q.get_task_logs(job.id)] == ["WARNING"]


def test_a_prefork_child_running_a_hung_task_does_not_outlive_its_killed_worker(worker):
    q, marks, start = worker
    q.enqueue("hang", TaskQueue.serialize_payload())
    w = start("killed", pool="prefork")
    assert wait_for(lambda: (marks / "started").exists() and (marks / "started").read_text())
    child = int((marks / "started").read_text())
    w.kill()
    w.communicate(timeout=RETURN_LIMIT)
    assert wait_for(lambda: not alive(child), timeout=RETURN_LIMIT), "the prefork child outlived its worker"


def test_the_late_result_of_an_abandoned_attempt_is_fenced_out(store):
    # Fault: an abandoned attempt's job was left Running under its claim, for the time-out scan to fail it later.
    import threading

    q = store.queue(workers=1)
    tq = TaskQueue(q).register()
    entered, release, returned = threading.Event(), threading.Event(), threading.Event()

    @tq.task("late")
    def late():
        entered.set()
        release.wait()
        returned.set()
        return "too late"

    job = q.enqueue("late", TaskQueue.serialize_payload(), max_retries=0)
    # The body itself, not the job's Running status: a claimed job can wait
    # in the executor's channel for a moment under load, and one stopped
    # there never runs at all.
    assert run_until(q, tq.registry, lambda q: entered.is_set(), drain_timeout_secs=0)
    assert (q.get_job(job.id).status, q.get_job(job.id).retry_count) == ("pending", 0)
    release.set()
    assert returned.wait(RETURN_LIMIT)
    # The attempt has returned; what it reported is not settled against the job.
    assert (q.get_job(job.id).status, q.get_job(job.id).retry_count) == ("pending", 0)
    assert run_until(q, tq.registry, lambda q: q.get_job(job.id).status == "complete")
    assert q.get_job_errors(job.id) == []
