"""A worker stopped at once (Ctrl-C, or SIGTERM twice) while its in-process
pool runs sync tasks exits the way Python exits on that exception, never by
a crash of the interpreter's end, and its jobs go back to Pending without a
retry charged.

Each worker runs in a process of its own: the fault is in how the process
ends. Its stderr goes to a file, which the test reads while it runs.
"""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from orvane.task_queue import TaskQueue
from worker_helpers import wait_for

# The drain timeout of the Ctrl-C runs (their attempts are abandoned at it);
# the SIGTERM runs drain for longer than the test waits, so their second
# SIGTERM always comes while the first one's drain lasts.
DRAIN = {"sigint": 2, "sigterm_twice": 600}
EXIT_LIMIT = 60

WORKER = textwrap.dedent(
    """
    import signal
    # A child of a non-interactive shell may get SIGINT ignored; Ctrl-C is the default.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import asyncio, json, logging, sys, time
    from orvane import _orvane, log_config
    from orvane.task_queue import TaskQueue

    logging.basicConfig(level=logging.INFO, format="%(message)s")
    log_config.configure()
    spec, drain = json.loads(sys.argv[1]), int(sys.argv[2])
    q = _orvane.PyQueue(**spec, workers=4)
    tq = TaskQueue(q).register()

    @tq.task("spin")
    def spin():
        while True:
            time.sleep(0.001)

    @tq.task("block")
    def block():
        time.sleep(60)

    @tq.task("deaf")
    async def deaf():
        while True:
            try:
                await asyncio.sleep(0.001)
            except asyncio.CancelledError:
                time.sleep(0.001)

    q.begin_run()
    try:
        q.run_worker(tq.registry, [], drain_timeout_secs=drain)
    finally:
        q.end_run()
    """
)


def running(q, jobs):
    return all(q.get_job(j.id).status == "running" for j in jobs)


@pytest.mark.parametrize(
    "task,stop",
    [("spin", "sigint"), ("block", "sigint"), ("deaf", "sigint"), ("spin", "sigterm_twice")],
)
def test_a_worker_stopped_at_once_exits_without_crashing_and_puts_its_jobs_back(tmp_path, store, task, stop):
    # Fault: a pool thread running Python code took the interpreter lock back while the interpreter finalized,
    # was ended by pthread_exit, and its unwind released the lock's thread state from a destructor: the process
    # aborted ("Fatal Python error: PyGILState_Release ... Python runtime state: finalizing").
    q = store.queue()
    jobs = [q.enqueue(task, TaskQueue.serialize_payload()) for _ in range(4)]
    (tmp_path / "worker.py").write_text(WORKER)
    err_path = tmp_path / "stderr.txt"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with open(err_path, "w") as err_file:
        w = subprocess.Popen([sys.executable, str(tmp_path / "worker.py"), store.spec, str(DRAIN[stop])], env=env,
                             stdout=subprocess.DEVNULL, stderr=err_file)
    try:
        assert wait_for(lambda: running(q, jobs)), err_path.read_text()
        if stop == "sigint":
            w.send_signal(signal.SIGINT)
        else:
            w.send_signal(signal.SIGTERM)
            assert wait_for(lambda: "[orvane] SIGTERM: finishing running tasks" in err_path.read_text()), \
                err_path.read_text()
            w.send_signal(signal.SIGTERM)
        returncode = w.wait(timeout=EXIT_LIMIT)
    finally:
        if w.poll() is None:
            w.kill()
            w.wait()
    err = err_path.read_text()
    assert "Fatal Python error" not in err, err
    # An abandoned coroutine closed at the exit is no failure of its task.
    assert "failed: GeneratorExit" not in err, err
    # What Python gives for the exception left uncaught: death by SIGINT for KeyboardInterrupt (the handler
    # is the default), the status for SystemExit(143).
    if stop == "sigint":
        assert returncode == -signal.SIGINT, err
        # The traceback's last line, though a native log line written meanwhile may follow it on that line.
        assert "\nKeyboardInterrupt" in err, err
    else:
        assert returncode == 143, err
        assert "[orvane] SIGTERM again: stopping at once" in err
    for job in jobs:
        back = q.get_job(job.id)
        assert (back.status, back.retry_count) == ("pending", 0), err


DAEMON_RUN = textwrap.dedent(
    """
    import json, sys, threading, time
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**json.loads(sys.argv[1]), workers=4)
    tq = TaskQueue(q).register()

    @tq.task("spin")
    def spin():
        while True:
            time.sleep(0.001)

    q.begin_run()
    threading.Thread(target=q.run_worker, args=(tq.registry, []), daemon=True).start()
    sys.stdin.readline()  # the test says when every job runs
    """
)


def test_a_process_that_exits_under_a_run_on_a_daemon_thread_ends_cleanly(tmp_path, store):
    # Fault: the pool threads still running Python code when the interpreter exited aborted the process, and the
    # objects the live run held were reported as reference leaks of the binding.
    q = store.queue()
    jobs = [q.enqueue("spin", TaskQueue.serialize_payload()) for _ in range(4)]
    (tmp_path / "worker.py").write_text(DAEMON_RUN)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    w = subprocess.Popen([sys.executable, str(tmp_path / "worker.py"), store.spec], env=env, text=True,
                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert wait_for(lambda: running(q, jobs) or w.poll() is not None)
        _, err = w.communicate("go\n", timeout=EXIT_LIMIT)
    finally:
        if w.poll() is None:
            w.kill()
            w.communicate()
    assert w.returncode == 0, err
    assert "Fatal Python error" not in err and "leaked" not in err, err
