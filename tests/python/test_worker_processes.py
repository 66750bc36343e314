"""Worker processes sharing one store, on every backend: two of them drain
10,000 jobs and each job completes exactly once; a worker killed with SIGKILL
in the middle of its jobs loses none of them once another worker's
maintenance has recovered them. The checks read the store through the queue.

The dead-worker threshold and the heartbeat interval come from the test seams
ORVANE_TEST_HEARTBEAT_AGE_MS and ORVANE_TEST_HEARTBEAT_INTERVAL_MS, so the
killed worker is taken for dead within a second instead of 30 s.
"""

import os
import signal
import subprocess
import sys
from collections import Counter

import pytest

from conftest import redis_command
from orvane.task_queue import TaskQueue
from worker_helpers import (LOAD, SETTLED_TIMEOUT, child_program, drain_bound, pg_sessions, recovery_bound,
                            socket_ports, wait_for)

WORKER = child_program(
    """
    import json, os, sys, time
    from orvane import _orvane, context
    from orvane.task_queue import TaskQueue
    from worker_helpers import stop_when_settled, wait_for

    spec, worker_id, log_path, pause_s, stop_when_idle, gate, meet_s = sys.argv[1:8]
    q = _orvane.PyQueue(**json.loads(spec), workers=4, scheduler_reap_interval=1, scheduler_batch_size=32)
    tq = TaskQueue(q).register()
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    met = not meet_s

    def peer_started():
        with open(log_path) as f:
            return any(line.split()[1] != worker_id for line in f if line.strip())

    @tq.task("work")
    def work(i):
        global met
        job = context.current_job()
        os.write(log, f"{job.job_id} {worker_id} {job.retry_count}\\n".encode())
        # Held until a peer process has started a job too (or the wait runs
        # out, and the test finds the peer missing).
        if not met:
            wait_for(peer_started, float(meet_s), interval=0.005)
            met = True
        time.sleep(float(pause_s))
        return i

    if stop_when_idle == "1":
        stop_when_settled(q)
    print("running", flush=True)
    while gate and not os.path.exists(gate):
        time.sleep(0.005)
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], worker_id=worker_id, drain_timeout_secs=5)
    finally:
        q.end_run()
    """
)


class Workers:
    """Worker processes of one test, each logging every attempt it starts as
    "job-id worker-id retry-count" to one shared file."""

    def __init__(self, tmp_path, store, env=None):
        self.store = store
        self.script = tmp_path / "worker.py"
        self.script.write_text(WORKER)
        self.log = tmp_path / "starts.log"
        self.gate = tmp_path / "go"
        self.env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(env or {}))
        self.procs = []

    def start(self, worker_id, pause_s=0.0, stop_when_idle=True, gated=False, meet_s=None):
        """Starts a worker; a gated one is up but claims nothing until go().
        With `meet_s`, its first jobs wait up to that long for a job started by
        another worker before they return."""
        p = subprocess.Popen([sys.executable, str(self.script), self.store.spec, worker_id, str(self.log),
                              str(pause_s), "1" if stop_when_idle else "0", str(self.gate) if gated else "",
                              "" if meet_s is None else str(meet_s)],
                             env=self.env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        assert p.stdout.readline().strip() == "running", p.stderr.read() if p.poll() is not None else ""
        return p

    def go(self):
        self.gate.touch()

    def starts(self):
        if not self.log.exists():
            return []
        return [line.split() for line in self.log.read_text().splitlines() if line.strip()]

    def wait_all(self, timeout):
        errors = []
        for p in self.procs:
            if p.returncode is not None:
                continue
            _, err = p.communicate(timeout=timeout)
            if p.returncode != 0:
                errors.append(err)
        return errors

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.communicate()


# A beat every 100 ms against a threshold of ten beats, stretched for a
# loaded machine, where a live worker's beat can be that late and its peer
# would be right to take it for dead.
AGE_S = LOAD * 1.0


@pytest.fixture
def workers(tmp_path, store):
    w = Workers(tmp_path, store, {"ORVANE_TEST_HEARTBEAT_INTERVAL_MS": "100",
                                  "ORVANE_TEST_HEARTBEAT_AGE_MS": str(int(AGE_S * 1000))})
    yield w
    w.close()


def enqueue(q, n):
    ids = []
    for first in range(0, n, 1000):
        batch = range(first, min(first + 1000, n))
        ids += [j.id for j in q.enqueue_batch(["work"] * len(batch), [TaskQueue.serialize_payload((i,)) for i in batch])]
    return ids


def server_sessions(store, ports):
    """How many connections of these local ports the store's server still
    serves (a SQLite store has no server: a dead process wrote nothing more)."""
    if store.backend == "postgres":
        return pg_sessions(store, ports)
    if store.backend == "redis":
        listing = redis_command("CLIENT", "LIST", db=store.db)
        return sum(1 for line in listing.splitlines() for p in ports if f" addr=127.0.0.1:{p} " in f" {line}")
    return 0


def test_two_workers_on_one_store_drain_ten_thousand_jobs_each_completing_once(store, workers):
    q = store.queue()
    ids = enqueue(q, 10_000)
    # Both up before either claims, and neither returns from its first jobs
    # until the other has started one: the process that gets going first can
    # otherwise keep SQLite's write lock busy enough (its own threads hand it
    # on to each other) that the other's claims find it taken until the
    # 10,000 jobs are gone, and then only one would take part.
    workers.start("w-a", gated=True, meet_s=SETTLED_TIMEOUT)
    workers.start("w-b", gated=True, meet_s=SETTLED_TIMEOUT)
    workers.go()
    assert workers.wait_all(timeout=600) == []
    starts = Counter(job_id for job_id, _, _ in workers.starts())
    assert set(starts) == set(ids)
    assert [j for j, n in starts.items() if n > 1] == []
    stats = q.stats()
    assert (stats["completed"], stats["pending"], stats["running"], stats["dead"]) == (10_000, 0, 0, 0)
    metrics = Counter(m["job_id"] for m in q.get_metrics("work", 24 * 3600) if m["succeeded"])
    assert set(metrics) == set(ids) and set(metrics.values()) == {1}
    assert [j for j in ids if q.get_job_errors(j)] == []
    by_worker = Counter(w for _, w, _ in workers.starts())
    assert set(by_worker) == {"w-a", "w-b"}  # both took part


def test_a_worker_killed_mid_run_loses_nothing_once_another_recovers_its_jobs(store, workers):
    q = store.queue()
    ids = enqueue(q, 200)
    # The kill can land as the worker's last claimed jobs settle (the server
    # still applies what it wrote before it died): a kill that leaves nothing
    # held tells nothing, and another worker of the same id is killed.
    for _ in range(3):
        killed = workers.start("w-killed", pause_s=0.05, stop_when_idle=False)
        assert wait_for(lambda: q.stats()["completed"] >= 20 and q.stats()["running"] > 0)
        ports = socket_ports(killed.pid)
        killed.send_signal(signal.SIGKILL)
        killed.communicate(timeout=SETTLED_TIMEOUT)
        # A commit the worker sent just before it died may still run on the
        # server and complete a job read as running here: read once the
        # server has ended every connection of the dead worker.
        assert wait_for(lambda: server_sessions(store, ports) == 0)
        held = [j for j in ids if q.get_job(j).status == "running"]
        if held:
            break
    assert held, "no killed worker held a job"
    assert store.claim_owners() == {"w-killed"}

    workers.start("w-rescuer")
    # It recovers the held jobs once the heartbeat is stale, then runs the rest.
    assert workers.wait_all(timeout=recovery_bound(heartbeat_age_s=AGE_S, reap_interval=1) +
                            drain_bound(200, 0.0, 4)) == []
    stats = q.stats()
    assert (stats["completed"], stats["pending"], stats["running"], stats["dead"]) == (200, 0, 0, 0)
    for job_id in held:
        job = q.get_job(job_id)
        assert job.retry_count == 1
        assert [e["error"] for e in q.get_job_errors(job_id)] == ["worker w-killed died; recovering in-flight job"]
    assert sum(len(q.get_job_errors(j)) for j in ids) == len(held)
    # Every job the killed worker never finished ran again under the rescuer.
    rescued = {j for j, w, _ in workers.starts() if w == "w-rescuer"}
    assert set(held) <= rescued
