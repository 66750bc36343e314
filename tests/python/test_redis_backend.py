"""The Redis backend from Python: opening it, its time limits (an unreachable
or stalled server fails the caller with a clear error naming the address
within the limits), the operations it does not carry yet, and fork: a child
process never uses its parent's sockets, even while other threads use the
queue."""

import json
import logging
import os
import re
import signal
import threading
import time

import pytest

import own_servers
from conftest import redis_command
from orvane import _orvane, log_config
from orvane.exceptions import StoreUnavailable
from orvane.task_queue import TaskQueue
from worker_helpers import Until, SETTLED_TIMEOUT, bound, child_program, interrupt, start_python, wait_for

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
    # Regression: the next three said only "Redis URL did not parse (invalid client config)".
    ("rediss://127.0.0.1:6379/0", "config error: Redis connection error: TLS (rediss://) is not supported; use "
                                  "redis://host:port"),
    ("unix:///tmp/redis.sock", "config error: Redis connection error: Unix sockets are not supported; use "
                               "redis://host:port"),
    ("redis://127.0.0.1:6379/abc",
     "config error: Redis connection error: Redis URL did not parse (the database must be a number); expected "
     "redis://[user[:password]@]host[:port][/db][?timeout=seconds]"),
])
def test_a_url_the_backend_cannot_use_is_refused_before_connecting(store, url, text):
    with pytest.raises(RuntimeError) as info:
        _orvane.PyQueue(backend="redis", db_url=url)
    assert str(info.value) == text


def own_redis_with(*settings):
    return own_servers.OwnServer(
        lambda port, d: ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                         "--daemonize", "no", "--dir", d, *settings])


@pytest.mark.parametrize("policy", ["allkeys-lru", "volatile-ttl", "allkeys-random"])
def test_a_server_that_evicts_keys_is_refused_at_open_naming_the_setting(store, policy):
    # Fault: an evicting server was taken as it was, and under memory pressure it dropped jobs while the counts kept
    # showing them.
    server = own_redis_with("--maxmemory", "8mb", "--maxmemory-policy", policy)
    server.start()
    try:
        with pytest.raises(RuntimeError) as info:
            _orvane.PyQueue(backend="redis", db_url=f"redis://127.0.0.1:{server.port}/0")
        assert str(info.value) == (
            f"config error: the Redis server's maxmemory-policy is '{policy}', which evicts keys and so loses jobs "
            "without a word: set maxmemory-policy noeviction on the server (redis.conf or CONFIG SET)")
        assert redis_command("DBSIZE", port=server.port) == 0  # refused before anything was written
        redis_command("CONFIG", "SET", "maxmemory-policy", "noeviction", port=server.port)
        q = _orvane.PyQueue(backend="redis", db_url=f"redis://127.0.0.1:{server.port}/0")
        assert q.get_job(q.enqueue("t", b"").id).status == "pending"
    finally:
        server.close()


def test_a_server_that_hides_its_configuration_is_taken_on_trust_and_said_at_debug(store):
    server = own_redis_with("--maxmemory-policy", "allkeys-lru", "--rename-command", "CONFIG", "")
    server.start()
    log_config.configure()
    handler = Until("could not read the Redis server's maxmemory-policy")
    logger = logging.getLogger("orvane_core")
    logger.addHandler(handler)
    level = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        for _ in range(2):
            q = _orvane.PyQueue(backend="redis", db_url=f"redis://127.0.0.1:{server.port}/0")
            assert q.get_job(q.enqueue("t", b"").id).status == "pending"
        assert handler.arrived.wait(SETTLED_TIMEOUT)
        assert handler.records[0].levelno == logging.DEBUG
        assert "unknown command 'CONFIG'" in handler.records[0].getMessage()
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
        server.close()


# Regression: a refused port at open raised a plain RuntimeError("config error: ..."), while PostgreSQL raised
# StoreUnavailable for the same case; a start-up loop that waits for its store by catching StoreUnavailable crashed.
def test_a_closed_port_fails_the_constructor_at_once_naming_the_address(store):
    port = own_servers.free_port()
    with pytest.raises(StoreUnavailable) as info:
        _orvane.PyQueue(backend="redis", db_url=f"redis://127.0.0.1:{port}/0")
    assert str(info.value) == f"Redis connection error: 127.0.0.1:{port}: Connection refused"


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
    with pytest.raises(StoreUnavailable) as info:
        _orvane.PyQueue(backend="redis", db_url=url)
    assert time.monotonic() - started < bound(CONNECT_S + COMMAND_S)
    assert str(info.value) == f"Redis ping failed: 127.0.0.1:{stalled_redis.port}: command timed out after 500 ms"

    stalled_redis.proc.send_signal(signal.SIGCONT)
    assert q.get_setting("k") == "v"


NOT_STORED = "no answer before the enqueue's write was sent; no job was stored, and the enqueue is safe to repeat"


# Regression (with unique_key or a batch of unique keys): the enqueue raised only "command timed out after ... ms",
# without the ids to look up or the "may have been stored" text the plain enqueue gives.
@pytest.mark.parametrize("form", ["plain", "unique_key", "batch", "batch_with_unique_keys"])
def test_an_enqueue_whose_answer_was_lost_says_the_job_may_have_been_stored(store, stalled_redis, form):
    # Fault: an enqueue whose request reached the server but whose reply never came raised a plain time-out, and the
    # job was stored and ran; a caller that enqueued again ran it twice.
    url = f"redis://127.0.0.1:{stalled_redis.port}/0?timeout={COMMAND_S}"
    q = _orvane.PyQueue(backend="redis", db_url=url)
    q.enqueue("warm", b"", unique_key="warm")  # a pooled connection, the quota settings read, the scripts loaded
    q.enqueue_batch(["warm"], [b""], unique_keys=["warm-batch"])
    stalled_redis.proc.send_signal(signal.SIGSTOP)  # the kernel still takes the request; the server answers nothing
    batch = form.startswith("batch")
    with pytest.raises(RuntimeError) as info:
        if form == "batch":
            q.enqueue_batch(["t", "t"], [b"", b""])
        elif form == "batch_with_unique_keys":
            q.enqueue_batch(["t", "t"], [b"", b""], unique_keys=["u1", "u2"])
        else:
            q.enqueue("t", b"", unique_key="u" if form == "unique_key" else None)
    assert isinstance(info.value, StoreUnavailable)  # a caller can tell it from a refusal without reading it
    text = str(info.value)
    if form == "unique_key":
        # What went unanswered is the look-up of the key's holder, made before the job's write: nothing was stored,
        # and a repeat finds the one job of the key.
        assert text == (f"redis error: 127.0.0.1:{stalled_redis.port}: command timed out after 500 ms: {NOT_STORED}")
        stalled_redis.proc.send_signal(signal.SIGCONT)
        again = q.enqueue("t", b"", unique_key="u")
        assert q.enqueue("t", b"", unique_key="u").id == again.id
        assert [j.id for j in q.list_jobs(task_name="t")] == [again.id]
    else:
        ids = re.findall(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", text)
        assert len(ids) == (2 if batch else 1), text
        what = f"the 2 job(s) {', '.join(ids)}" if batch else f"job {ids[0]}"
        assert text == (f"redis error: 127.0.0.1:{stalled_redis.port}: command timed out after 500 ms: no answer to "
                        f"the enqueue of {what}, which may have been stored; look it up by its id before enqueueing it "
                        "again (an enqueue with a unique_key is safe to repeat)")
        stalled_redis.proc.send_signal(signal.SIGCONT)
        # The server ran what it had been sent: the ids the error named find the jobs.
        assert wait_for(lambda: all(q.get_job(i) is not None for i in ids))
    # A connection refused before anything was sent says that nothing was stored. (The first call after the server
    # went away may still have been sent on a pooled connection before the close was seen: that one cannot know.)
    stalled_redis.stop()
    for _ in range(2):
        with pytest.raises(RuntimeError) as info:
            q.enqueue("t", b"")
    refused = f"Redis connection error: 127.0.0.1:{stalled_redis.port}: Connection refused"
    assert str(info.value) == f"{refused}: {NOT_STORED}"
    assert isinstance(info.value, StoreUnavailable)
    stalled_redis.start()


# Regression: an enqueue whose server froze before its write was sent (the namespace quota is read again once its
# 2 s in the cache have passed, a dependency is looked up first) raised only "command timed out after ... ms", which
# reads as a lost write, with no id to look up: a caller could not tell whether to enqueue again.
@pytest.mark.parametrize("form", ["plain", "unique_key", "batch", "batch_with_unique_keys", "depends_on"])
def test_an_enqueue_unanswered_before_its_write_was_sent_says_no_job_was_stored(store, stalled_redis, form):
    url = f"redis://127.0.0.1:{stalled_redis.port}/0?timeout={COMMAND_S}"
    q = _orvane.PyQueue(backend="redis", db_url=url)  # its first enqueue reads the namespace quota
    before = []
    if form == "depends_on":
        # The quota read now; the dependency's look-up is the first read after the freeze (or, on a slow machine,
        # the quota's again: either goes before the write).
        before = [q.enqueue("dep", b"").id]
    stalled_redis.proc.send_signal(signal.SIGSTOP)
    with pytest.raises(StoreUnavailable) as info:
        if form == "batch":
            q.enqueue_batch(["t", "t"], [b"", b""])
        elif form == "batch_with_unique_keys":
            q.enqueue_batch(["t", "t"], [b"", b""], unique_keys=["u1", "u2"])
        elif form == "depends_on":
            q.enqueue("t", b"", depends_on=before)
        else:
            q.enqueue("t", b"", unique_key="u" if form == "unique_key" else None)
    timed_out = f"redis error: 127.0.0.1:{stalled_redis.port}: command timed out after 500 ms"
    assert str(info.value) == f"{timed_out}: {NOT_STORED}"
    stalled_redis.proc.send_signal(signal.SIGCONT)
    # The server, thawed, ran what it had been sent: reads only.
    assert q.get_setting("k") is None
    assert [j.id for j in q.list_jobs()] == before


CUT_WORKER = child_program(
    """
    import json, sys
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    spec, out = json.loads(sys.argv[1]), sys.argv[2]
    q = _orvane.PyQueue(**spec, workers=4)
    tq = TaskQueue(q).register()

    @tq.task("mark")
    def mark(n):
        with open(out, "a") as f:
            f.write(f"{n}\\n")
        if n % 8 == 0:
            raise ValueError("dead on its first attempt")

    print("running", flush=True)
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], drain_timeout_secs=5)
    except KeyboardInterrupt:
        pass
    finally:
        q.end_run()
    """
)


def test_jobs_run_once_each_through_server_freezes_and_cut_connections(store, tmp_path):
    # Fault: a claim the server ran whose reply never came (the connection was cut, or timed out while the server was
    # frozen) left its job Running, its body never started, until its 300 s time-out charged it a retry.
    # Completions and dead-letter moves whose replies are lost the same way must settle each job once.
    server = own_redis_with()
    server.start()
    workers = []
    try:
        spec = {"backend": "redis", "db_url": f"redis://127.0.0.1:{server.port}/0?timeout=0.5"}
        q = _orvane.PyQueue(**spec)
        # Due one after another over the cutting, so claims are in flight at the cuts.
        n_jobs, spread_s = 400, 11.0
        ids = [q.enqueue("mark", TaskQueue.serialize_payload((n,)), delay_seconds=n * spread_s / n_jobs,
                         max_retries=0).id
               for n in range(n_jobs)]
        (tmp_path / "worker.py").write_text(CUT_WORKER)
        out = tmp_path / "ran"
        for _ in range(2):
            w = start_python([tmp_path / "worker.py", json.dumps(spec), out])
            assert w.stdout.readline().strip() == "running"
            workers.append(w)
        # Claims sent while the server is frozen time out; it runs them when it thaws.
        for _ in range(4):
            server.proc.send_signal(signal.SIGSTOP)
            time.sleep(1.5)
            server.proc.send_signal(signal.SIGCONT)
            cut_until = time.monotonic() + 1.5
            while time.monotonic() < cut_until:
                redis_command("CLIENT", "KILL", "TYPE", "normal", port=server.port)
                time.sleep(0.1)
        def completed():
            try:
                stats = q.stats()
                return stats["completed"], stats["dead"]
            except RuntimeError:  # this queue's pooled connection was cut too
                return None

        # Every job settles within seconds of the cuts' end, not at its time-out.
        dead = n_jobs // 8
        assert wait_for(lambda: completed() == (n_jobs - dead, dead), timeout=bound(30)), completed()
        jobs = [q.get_job(i) for i in ids]
        assert {(j.status, j.retry_count) for n, j in enumerate(jobs) if n % 8} == {("complete", 0)}
        assert {(j.status, j.retry_count) for n, j in enumerate(jobs) if n % 8 == 0} == {("dead", 0)}
        entries = q.dead_letters(limit=10 * n_jobs)
        assert sorted(e["original_job_id"] for e in entries) == sorted(ids[::8]), "a dead letter missing or twice"
        ran = out.read_text().split()
        assert sorted(ran, key=int) == [str(n) for n in range(n_jobs)], "a job ran twice or never"
    finally:
        server.proc.send_signal(signal.SIGCONT)
        for w in workers:
            interrupt(w, 60)
        server.close()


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
