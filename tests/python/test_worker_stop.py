"""Stopping a worker: a stop request ends claiming at once, whatever the
backend and dispatch setting, and SIGTERM (the stop signal of service
managers and container runtimes) drains a run instead of killing it.

The SIGTERM cases run each worker in a process of its own, which the test
signals; a run that does hang fails the test by its time limit.
"""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from orvane.task_queue import TaskQueue
from worker_helpers import run_until, wait_for

# ---- A stop request ends claiming at once -------------------------------------

BACKLOG = 20_000
DRAIN = 60
DISPATCH = {"default": {}, "push": {"push_dispatch": True}, "batch": {"scheduler_batch_size": 10}}
# The jobs one claim pass takes without scheduler_batch_size: one on SQLite,
# on PostgreSQL one-job claims side by side on the pool's sessions but the
# result loop's and one for maintenance, at most eight (the tests' pool of
# five: three), a batch of eight on Redis.
CLAIM_BATCH = {"sqlite": 1, "postgres": 3, "redis": 8}


@pytest.mark.parametrize("dispatch", sorted(DISPATCH))
def test_a_stop_request_ends_claiming_at_once_on_a_backlog_of_quick_jobs(store, dispatch):
    # Fault: the poll loop repeated one-job passes while each did work and checked no stop signal, so on PostgreSQL a
    # worker went on starting jobs after request_shutdown until its drain timeout ran out.
    q = store.queue(workers=4, **DISPATCH[dispatch])
    tq = TaskQueue(q).register()
    tq.task("noop")(lambda: None)
    payload = TaskQueue.serialize_payload()
    for _ in range(BACKLOG // 1000):
        q.enqueue_batch(["noop"] * 1000, [payload] * 1000)
    at_stop = {}

    def stop_mid_backlog(q):
        assert wait_for(lambda: q.stats()["completed"] >= 200)
        q.request_shutdown()
        # Read after the request: the pass under way then may still claim.
        at_stop["pending"] = q.stats()["pending"]
        at_stop["time"] = time.monotonic()

    assert run_until(q, tq.registry, lambda q: "time" in at_stop, during=stop_mid_backlog, drain_timeout_secs=DRAIN)
    took = time.monotonic() - at_stop["time"]
    started_after = at_stop["pending"] - q.stats()["pending"]
    # Jobs given back unrun only raise the count; the pass under way claims at most its batch.
    assert started_after <= DISPATCH[dispatch].get("scheduler_batch_size", CLAIM_BATCH[store.backend]), started_after
    assert q.stats()["pending"] > 0, "the backlog ran out: the stop came too late to tell"
    assert took < DRAIN / 2, f"the run took {took:.1f} s to return"


# ---- SIGTERM ------------------------------------------------------------------

RETURN_LIMIT = 60
TERM_LOG = "[orvane] SIGTERM: finishing running tasks"

WORKER = textwrap.dedent(
    """
    import json, logging, pathlib, signal, sys, threading, time
    from orvane import _orvane, log_config
    from orvane.task_queue import TaskQueue

    logging.basicConfig(level=logging.INFO, format="%(message)s")
    log_config.configure()
    spec, marks, mode = json.loads(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
    q = _orvane.PyQueue(**spec, workers=1)
    tq = TaskQueue(q).register()

    @tq.task("slow")
    def slow():
        (marks / "started").write_text("")
        while not (marks / "release").exists():
            time.sleep(0.02)
        return "done"

    @tq.task("hang")
    def hang():
        (marks / "started").write_text("")
        threading.Event().wait()

    if mode == "own_handler":
        def own(signum, frame):
            (marks / "own").write_text("")
            q.request_shutdown()
        signal.signal(signal.SIGTERM, own)
    before = signal.getsignal(signal.SIGTERM)
    print("running", flush=True)
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], drain_timeout_secs=DRAIN)
    finally:
        q.end_run()
        print("restored" if signal.getsignal(signal.SIGTERM) is before else "not restored", flush=True)
    print("returned", flush=True)
    """
).replace("DRAIN", str(DRAIN))


class Worker:
    """A worker process whose standard error is read as it comes."""

    def __init__(self, proc):
        self.proc = proc
        self.err = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.err.append(line)

    def logged(self, text):
        return any(text in line for line in self.err)

    def finish(self):
        out = self.proc.stdout.read()
        self.proc.wait(timeout=RETURN_LIMIT)
        self._reader.join(RETURN_LIMIT)
        return out.split(), "".join(self.err)


@pytest.fixture
def term_worker(tmp_path, store):
    marks = tmp_path / "marks"
    marks.mkdir()
    (tmp_path / "worker.py").write_text(WORKER)
    started = []

    def start(mode="default"):
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]))
        proc = subprocess.Popen([sys.executable, str(tmp_path / "worker.py"), store.spec, str(marks), mode], env=env,
                                text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        started.append(proc)
        assert proc.stdout.readline().strip() == "running"
        return Worker(proc)

    yield store.queue(), marks, start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def test_sigterm_drains_the_running_job_to_completion_and_the_worker_exits_cleanly(term_worker):
    # Fault: SIGTERM killed the worker at once, its running attempt with it.
    q, marks, start = term_worker
    job = q.enqueue("slow", TaskQueue.serialize_payload(), max_retries=0)
    w = start()
    assert wait_for(lambda: (marks / "started").exists())
    w.proc.send_signal(signal.SIGTERM)
    assert wait_for(lambda: w.logged(TERM_LOG), timeout=RETURN_LIMIT), "".join(w.err)
    (marks / "release").write_text("")
    out, err = w.finish()
    assert w.proc.returncode == 0, err
    assert out[-2:] == ["restored", "returned"], err
    assert q.get_job(job.id).status == "complete"
    assert q.list_workers() == []


def test_a_second_sigterm_stops_at_once_and_puts_the_running_job_back(term_worker):
    # Fault: SIGTERM killed the worker at once and left its running job to be failed as a dead worker's.
    q, marks, start = term_worker
    job = q.enqueue("hang", TaskQueue.serialize_payload(), max_retries=0)
    w = start()
    assert wait_for(lambda: (marks / "started").exists())
    w.proc.send_signal(signal.SIGTERM)
    assert wait_for(lambda: w.logged(TERM_LOG), timeout=RETURN_LIMIT), "".join(w.err)
    begun = time.monotonic()
    w.proc.send_signal(signal.SIGTERM)
    out, err = w.finish()
    assert w.proc.returncode == 128 + signal.SIGTERM, err
    assert time.monotonic() - begun < DRAIN / 2, "the second SIGTERM waited for the drain"
    assert out[-1:] == ["restored"], err
    back = q.get_job(job.id)
    assert (back.status, back.retry_count) == ("pending", 0)


def test_an_application_sigterm_handler_is_left_in_place(term_worker):
    q, marks, start = term_worker
    job = q.enqueue("slow", TaskQueue.serialize_payload())
    w = start("own_handler")
    assert wait_for(lambda: (marks / "started").exists())
    w.proc.send_signal(signal.SIGTERM)
    assert wait_for(lambda: (marks / "own").exists(), timeout=RETURN_LIMIT), "".join(w.err)
    (marks / "release").write_text("")
    out, err = w.finish()
    assert w.proc.returncode == 0, err
    assert out[-2:] == ["restored", "returned"], err
    assert TERM_LOG not in err
    assert q.get_job(job.id).status == "complete"


def test_run_worker_restores_the_sigterm_disposition_it_found(store):
    q = store.queue()
    tq = TaskQueue(q).register()
    seen = {}

    @tq.task("probe")
    def probe():
        seen["during"] = signal.getsignal(signal.SIGTERM)

    job = q.enqueue("probe", TaskQueue.serialize_payload())
    before = signal.getsignal(signal.SIGTERM)
    assert run_until(q, tq.registry, lambda q: q.get_job(job.id).status == "complete")
    assert signal.getsignal(signal.SIGTERM) is before
    if before == signal.SIG_DFL:
        assert seen["during"] != signal.SIG_DFL  # the run's own, while it lasted
    else:
        assert seen["during"] is before
