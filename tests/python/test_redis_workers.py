"""Worker processes sharing one Redis server: two of them drain 10,000 jobs
and each job completes exactly once; a worker killed with SIGKILL in the
middle of its jobs loses none of them once another worker has recovered them;
and a server that stalls or stops mid-run fails its callers within the time
limits while the worker keeps running and goes on once the server is back.

The worker program and its attempt log are those of the PostgreSQL worker
tests; the checks read the store through the queue, as Redis has no SQL.
"""

import json
import signal
import time
from collections import Counter
from types import SimpleNamespace

import pytest

from conftest import redis_command
from test_postgres_workers import AGE_S, Workers, enqueue
from test_redis_backend import own_redis
from worker_helpers import (SETTLED_TIMEOUT, bound, drain_bound, interrupt, recovery_bound, socket_ports, wait_for)

pytestmark = pytest.mark.parametrize("store", ["redis"], indirect=True)

COMMAND_S = 1.0  # the command limit of the outage test's URL


@pytest.fixture
def workers(tmp_path, store):
    w = Workers(tmp_path, store, {"ORVANE_TEST_HEARTBEAT_INTERVAL_MS": "100",
                                  "ORVANE_TEST_HEARTBEAT_AGE_MS": str(int(AGE_S * 1000))})
    yield w
    w.close()


def redis_sessions(db, ports):
    """How many of the server's client connections come from these local ports."""
    listing = redis_command("CLIENT", "LIST", db=db)
    return sum(1 for line in listing.splitlines() for p in ports if f" addr=127.0.0.1:{p} " in f" {line}")


def test_two_workers_on_one_server_drain_ten_thousand_jobs_each_completing_once(store, workers):
    q = store.queue()
    ids = enqueue(q, 10_000)
    workers.start("w-a")
    workers.start("w-b")
    assert workers.wait_all(timeout=600) == []
    starts = Counter(job_id for job_id, _, _ in workers.starts())
    assert set(starts) == set(ids)
    assert [j for j, n in starts.items() if n > 1] == []
    stats = q.stats()
    assert (stats["completed"], stats["pending"], stats["running"], stats["dead"]) == (10_000, 0, 0, 0)
    by_worker = Counter(w for _, w, _ in workers.starts())
    assert set(by_worker) == {"w-a", "w-b"}  # both took part
    for job_id in ids[::500]:
        job = q.get_job(job_id)
        assert (job.status, job.retry_count) == ("complete", 0)
        assert q.get_job_errors(job_id) == []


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
        # Commands the worker wrote just before it died are still read by the
        # server: look once it has closed every connection of the dead worker.
        assert wait_for(lambda: redis_sessions(store.db, ports) == 0)
        held = [j for j in ids if q.get_job(j).status == "running"]
        if held:
            break
    assert held, "no killed worker held a job"

    workers.start("w-rescuer")
    assert workers.wait_all(timeout=recovery_bound(heartbeat_age_s=AGE_S, reap_interval=1) +
                            drain_bound(200, 0.0, 4)) == []
    stats = q.stats()
    assert (stats["completed"], stats["pending"], stats["running"], stats["dead"]) == (200, 0, 0, 0)
    for job_id in held:
        job = q.get_job(job_id)
        assert job.retry_count == 1
        assert [e["error"] for e in q.get_job_errors(job_id)] == ["worker w-killed died; recovering in-flight job"]
    rescued = {j for j, w, _ in workers.starts() if w == "w-rescuer"}
    assert set(held) <= rescued


@pytest.fixture
def outage(tmp_path):
    server = own_redis()
    server.start()
    url = f"redis://127.0.0.1:{server.port}/0?timeout={COMMAND_S}"
    w = Workers(tmp_path, SimpleNamespace(spec=json.dumps({"backend": "redis", "db_url": url})))
    yield server, url, w
    w.close()
    if server.proc is not None:
        server.proc.send_signal(signal.SIGCONT)
    server.close()


def test_a_server_that_stalls_or_stops_mid_run_fails_callers_in_time_and_the_worker_goes_on(store, outage):
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    server, url, w = outage
    address = f"127.0.0.1:{server.port}"
    q = _orvane.PyQueue(backend="redis", db_url=url)
    worker = w.start("w-outage", stop_when_idle=False)

    def run_jobs(first, n):
        ids = [q.enqueue("work", TaskQueue.serialize_payload((i,))).id for i in range(first, first + n)]
        assert wait_for(lambda: all(q.get_job(j).status == "complete" for j in ids), drain_bound(n, 0.0, 4)), \
            [q.get_job(j).status for j in ids]
        return ids

    run_jobs(0, 20)

    # A stall: the server holds its data but answers nothing.
    server.proc.send_signal(signal.SIGSTOP)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        q.enqueue("work", TaskQueue.serialize_payload((-1,)))
    assert time.monotonic() - started < bound(COMMAND_S)
    assert str(info.value) == f"redis error: {address}: command timed out after 1000 ms"
    time.sleep(3 * COMMAND_S)  # the worker's own calls time out meanwhile
    assert worker.poll() is None, "the worker ended during the stall"
    server.proc.send_signal(signal.SIGCONT)
    # The stalled connection was dropped; the next call opens a fresh one.
    run_jobs(20, 20)

    # A stop: the server goes away with its (unpersisted) data.
    server.stop()
    with pytest.raises(RuntimeError) as info:
        for _ in range(3):  # a pooled connection may fail first with the closed socket
            q.stats()
    assert str(info.value).startswith(f"Redis connection error: {address}: ") or \
        str(info.value).startswith(f"redis error: {address}: "), str(info.value)
    time.sleep(3 * COMMAND_S)
    assert worker.poll() is None, "the worker ended while the server was down"
    server.start()
    assert wait_for(lambda: _ping(q))
    run_jobs(40, 20)

    # It stops when asked, as a worker that never saw an outage would.
    interrupt(worker, bound(5))


def _ping(q):
    try:
        q.stats()
        return True
    except RuntimeError:
        return False
