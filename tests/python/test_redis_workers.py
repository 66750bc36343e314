"""A worker process over a Redis server that stalls or stops mid-run: its
callers fail within the time limits while the worker keeps running and goes
on once the server is back. The worker program and its attempt log are those
of the worker-process tests every backend runs.
"""

import json
import re
import signal
import time
from types import SimpleNamespace

import pytest

from test_redis_backend import own_redis
from test_worker_processes import Workers
from worker_helpers import bound, drain_bound, interrupt, wait_for

pytestmark = pytest.mark.parametrize("store", ["redis"], indirect=True)

COMMAND_S = 1.0  # the command limit of the outage test's URL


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
    # The request went out and no answer came: the job may have been stored.
    assert re.fullmatch(
        rf"redis error: {re.escape(address)}: command timed out after 1000 ms: no answer to the enqueue of job "
        r"[0-9a-f-]{36}, which may have been stored; look it up by its id before enqueueing it again "
        r"\(an enqueue with a unique_key is safe to repeat\)", str(info.value)), str(info.value)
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
