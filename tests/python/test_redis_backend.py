"""The Redis backend from Python: opening it, its time limits (an unreachable
or stalled server fails the caller with a clear error naming the address
within the limits), the operations it does not carry yet, and fork: a child
process never uses its parent's sockets, even while other threads use the
queue."""

import os
import signal
import threading
import time

import pytest

import own_servers
from conftest import redis_command
from orvane import _orvane
from orvane.task_queue import TaskQueue
from worker_helpers import SETTLED_TIMEOUT, bound, wait_for

pytestmark = pytest.mark.parametrize("store", ["redis"], indirect=True)

# The connect limit, and the command limit these tests set with ?timeout=.
CONNECT_S = 2.0
COMMAND_S = 0.5


def own_redis():
    """A redis-server of the test's own, without persistence."""
    return own_servers.OwnServer(
        lambda port, d: ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                         "--daemonize", "no", "--dir", d])


@pytest.fixture
def stalled_redis():
    server = own_redis()
    server.start()
    yield server
    server.proc.send_signal(signal.SIGCONT)
    server.close()


def test_a_redis_queue_opens_without_a_schema_and_round_trips_jobs(store):
    q = store.queue()
    assert q.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": True}
    assert q.is_migrated()
    job = q.enqueue("t.echo", TaskQueue.serialize_payload((1,), {"k": "v"}), queue="q1", priority=3)
    got = q.get_job(job.id)
    assert (got.id, got.task_name, got.queue, got.priority, got.status) == (job.id, "t.echo", "q1", 3, "pending")
    assert got.payload_bytes == TaskQueue.serialize_payload((1,), {"k": "v"})
    assert q.stats()["pending"] == 1
    # A second queue on the same database sees the same job.
    assert store.queue().get_job(job.id).id == job.id
    # auto_migrate has nothing to skip on a schemaless store.
    assert store.queue(auto_migrate=False).get_job(job.id).id == job.id


@pytest.mark.parametrize("url, text", [
    ("redis://127.0.0.1:6379/0?timeout=0",
     "config error: Redis connection error: Redis URL did not parse (timeout must be a number of seconds between "
     "0.001 and 86400, got '0'); expected redis://[user[:password]@]host[:port][/db][?timeout=seconds]"),
    ("redis://0.0.0.0:6379",
     "config error: Redis connection error: 0.0.0.0 is a wildcard address, which names no server to connect to"),
])
def test_a_url_the_backend_cannot_use_is_refused_before_connecting(store, url, text):
    with pytest.raises(RuntimeError) as info:
        _orvane.PyQueue(backend="redis", db_url=url)
    assert str(info.value) == text


def test_a_closed_port_fails_the_constructor_at_once_naming_the_address(store):
    port = own_servers.free_port()
    with pytest.raises(RuntimeError) as info:
        _orvane.PyQueue(backend="redis", db_url=f"redis://127.0.0.1:{port}/0")
    assert str(info.value) == f"config error: Redis connection error: 127.0.0.1:{port}: Connection refused"


def test_a_stalled_server_fails_every_caller_within_the_command_limit(store, stalled_redis):
    url = f"redis://127.0.0.1:{stalled_redis.port}/0?timeout={COMMAND_S}"
    q = _orvane.PyQueue(backend="redis", db_url=url)
    q.set_setting("k", "v")
    stalled_redis.proc.send_signal(signal.SIGSTOP)
    failures = []

    def caller():
        started = time.monotonic()
        try:
            q.get_setting("k")
        except RuntimeError as e:
            failures.append((str(e), time.monotonic() - started))

    # Callers on several threads: each waits for the interpreter lock, then
    # at most the command limit.
    threads = [threading.Thread(target=caller) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(bound(3 * COMMAND_S))
    assert len(failures) == 3
    for text, took in failures:
        assert text == f"redis error: 127.0.0.1:{stalled_redis.port}: command timed out after 500 ms"
        assert took < bound(3 * COMMAND_S)
    # Opening a new queue on the stalled server is bounded the same way.
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        _orvane.PyQueue(backend="redis", db_url=url)
    assert time.monotonic() - started < bound(CONNECT_S + COMMAND_S)
    assert str(info.value) == (f"config error: Redis ping failed: 127.0.0.1:{stalled_redis.port}: "
                               "command timed out after 500 ms")

    stalled_redis.proc.send_signal(signal.SIGCONT)
    assert q.get_setting("k") == "v"


def test_a_forked_child_uses_connections_of_its_own_while_the_parents_threads_keep_working(store):
    q = store.queue()
    stop = threading.Event()
    problems = []
    done = [0]

    def user(n):
        # Each reply is checked against what was written: a socket shared with
        # a child would hand one process the other's replies.
        i = 0
        while not stop.is_set():
            key, value = f"parent:{n}", f"{n}:{i}"
            try:
                q.set_setting(key, value)
                got = q.get_setting(key)
                if got != value:
                    problems.append(f"thread {n}: wrote {value}, read {got}")
            except RuntimeError as e:
                problems.append(f"thread {n}: {e}")
            i += 1
            done[0] += 1

    threads = [threading.Thread(target=user, args=(n,)) for n in range(3)]
    for t in threads:
        t.start()
    try:
        assert wait_for(lambda: done[0] >= 30)
        for round_ in range(5):
            pid = os.fork()
            if pid == 0:
                # The child: only this thread survives the fork.
                code = 0
                try:
                    for i in range(50):
                        key, value = f"child:{round_}", str(i)
                        q.set_setting(key, value)
                        if q.get_setting(key) != value:
                            code = 3
                            break
                except BaseException:
                    code = 4
                os._exit(code)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0, f"child of round {round_} failed"
            before = done[0]
            assert wait_for(lambda: done[0] >= before + 10), "the parent's threads stopped working after a fork"
    finally:
        stop.set()
        for t in threads:
            t.join(SETTLED_TIMEOUT)
    assert problems == []
    assert {k: v for k, v in q.list_settings().items() if k.startswith("child:")} == {
        f"child:{r}": "49" for r in range(5)}
