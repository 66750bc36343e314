"""Two worker processes on one store (a SQLite file, a PostgreSQL schema), each taking the other for dead as
soon as its heartbeat is stale: a job that runs many times the dead-worker
threshold and a crowd of short jobs each start exactly once.

The heartbeat interval and the dead-worker threshold come from the test seams
ORVANE_TEST_HEARTBEAT_INTERVAL_MS and ORVANE_TEST_HEARTBEAT_AGE_MS, so the
scenario of a 40 s job under the 30 s threshold is proven in seconds. Run
this file as a script to play the full-size scenario with the real settings:

    python tests/python/test_worker_liveness.py DIR 40 1000 0.2
"""

import json
import os
import subprocess
import sys
import time

import pytest
from collections import Counter

from orvane import _orvane
from orvane.task_queue import TaskQueue
from worker_helpers import LOAD, SETTLED_TIMEOUT, bound, child_program, run_until, wait_for

WORKER = child_program(
    """
    import json, os, sys, time
    from orvane import _orvane, context
    from orvane.task_queue import TaskQueue
    from worker_helpers import stop_when_settled

    spec, worker_id, log_path, long_s, short_s = sys.argv[1:6]
    q = _orvane.PyQueue(**json.loads(spec), workers=4, scheduler_reap_interval=int(os.environ.get("REAP_INTERVAL", "100")))
    tq = TaskQueue(q).register()
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def started():
        job = context.current_job()
        os.write(log, f"{job.job_id} {worker_id} {job.retry_count}\\n".encode())

    @tq.task("long")
    def long_job():
        started()
        time.sleep(float(long_s))
        return "long"

    @tq.task("short")
    def short_job(i):
        started()
        time.sleep(float(short_s))
        return i

    # Both workers stop once every job has run and nothing is left.
    stop_when_settled(q, at_least=int(os.environ["EXPECTED_JOBS"]))
    print("running", flush=True)
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], worker_id=worker_id, drain_timeout_secs=5)
    finally:
        q.end_run()
    """
)


def run_scenario(store, directory, long_s, shorts, short_s, env, timeout):
    """Starts two worker processes, enqueues the long job and `shorts` short
    ones once both are registered (so that both take part however slowly
    either starts), runs them until everything is settled, and returns
    (start counts by job id, starts by worker, final stats, the job ids)."""
    log_path = os.path.join(directory, "starts.log")
    script = os.path.join(directory, "worker.py")
    with open(script, "w") as f:
        f.write(WORKER)
    q = store.queue()
    child_env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), EXPECTED_JOBS=str(shorts + 1),
                     **env)
    workers = [
        subprocess.Popen([sys.executable, script, store.spec, f"w-{n}", log_path, str(long_s), str(short_s)],
                         env=child_env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for n in ("a", "b")
    ]
    try:
        assert wait_for(lambda: len(q.list_workers()) == 2 or
                        any(w.poll() is not None for w in workers)), "the workers did not register"
        ids = [q.enqueue("long", TaskQueue.serialize_payload(), max_retries=3, timeout=int(long_s * 10 + 60)).id]
        ids += [q.enqueue("short", TaskQueue.serialize_payload((i,)), max_retries=3).id for i in range(shorts)]
        errors = []
        for w in workers:
            _, err = w.communicate(timeout=timeout)
            if w.returncode != 0:
                errors.append(err)
        assert not errors, errors
    finally:
        for w in workers:
            if w.poll() is None:
                w.kill()
                w.communicate()
    with open(log_path) as f:
        lines = [line.split() for line in f if line.strip()]
    starts = Counter(job_id for job_id, _, _ in lines)
    by_worker = Counter(worker for _, worker, _ in lines)
    return starts, by_worker, q.stats(), ids


def test_no_job_starts_twice_while_two_workers_watch_each_other(tmp_path, store):
    # A beat every 100 ms against a threshold of ten beats, stretched for a
    # loaded machine (where a beat can be that late, and its peer would be
    # right to take it for dead); the long job outlives the threshold four
    # times over, and every cycle reaps.
    age_s = LOAD * 1.0
    env = {"ORVANE_TEST_HEARTBEAT_INTERVAL_MS": "100", "ORVANE_TEST_HEARTBEAT_AGE_MS": str(int(age_s * 1000)),
           "REAP_INTERVAL": "1"}
    long_s, shorts, short_s = 4 * age_s, 300, 0.01
    starts, by_worker, stats, ids = run_scenario(store, str(tmp_path), long_s, shorts, short_s, env,
                                                 timeout=bound(long_s, shorts * short_s / 4))
    twice = {i: n for i, n in starts.items() if n > 1}
    assert twice == {}
    assert set(starts) == set(ids)
    assert stats["completed"] == len(ids) and stats["pending"] == stats["running"] == 0
    q = store.reader()
    assert [i for i in ids if q.get_job_errors(i)] == []
    assert q.list_workers() == []
    assert set(by_worker) == {"w-a", "w-b"}  # both took part


def test_an_operators_drain_stops_a_run_through_its_own_heartbeat(store, monkeypatch, registered_queue):
    monkeypatch.setenv("ORVANE_TEST_HEARTBEAT_INTERVAL_MS", "50")
    q = store.queue(workers=1)
    registered_queue(q)

    def drain(q):
        assert wait_for(lambda: [(w["worker_id"], w["status"]) for w in q.list_workers()] == [("w-drain", "active")])
        q.set_worker_status("w-drain", "draining")

    began = time.monotonic()
    # Nobody calls worker_heartbeat and the stopper never fires: only the
    # run's own beat can read the drain back.
    reached = run_until(q, {}, lambda q: False, during=drain, worker_id="w-drain")
    assert not reached
    assert time.monotonic() - began < SETTLED_TIMEOUT / 2
    assert q.list_workers() == []


if __name__ == "__main__":
    import pathlib

    from conftest import Store

    directory, long_s, shorts, short_s = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    os.makedirs(directory, exist_ok=True)
    store = Store("sqlite", pathlib.Path(directory))
    began = time.monotonic()
    starts, by_worker, stats, ids = run_scenario(store, directory, long_s, shorts, short_s, {}, timeout=3600)
    twice = {i: n for i, n in starts.items() if n > 1}
    errors = store.rows("SELECT error, COUNT(*) FROM job_errors GROUP BY error")
    print(f"jobs {len(ids)}, started {sum(starts.values())} times ({dict(by_worker)}), "
          f"started twice or more: {len(twice)}")
    print(f"stats {stats}; job errors {errors}; {time.monotonic() - began:.1f} s")
