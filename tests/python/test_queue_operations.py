"""The operational methods of PyQueue on every backend: settings with
compare-and-set, the contract floor, named locks, the worker listing and
drain request, and the circuit-breaker listing; and, on a PostgreSQL server
of the test's own, a queue purge whose sessions are terminated part way."""

import re
import threading
import time

import pytest

from own_servers import own_postgres, postgres_url
from worker_helpers import START, child_program, finish, run_until, start_python, wait_for

FLOOR_NOT_A_LEVEL = (
    "config error: contract:min_sdk holds {}, which is not a contract level;"
    "              set it to a whole number to repair the floor"
)


@pytest.fixture
def q(store):
    return store.queue()


def test_settings_are_read_written_listed_and_deleted(q):
    assert q.get_setting("k") is None
    assert q.list_settings() == {}
    q.set_setting("k", "one")
    q.set_setting("k", "two")
    q.set_setting("empty", "")
    assert q.get_setting("k") == "two"
    assert q.get_setting("empty") == ""
    assert q.list_settings() == {"k": "two", "empty": ""}
    assert q.delete_setting("k") is True
    assert q.delete_setting("k") is False
    assert q.get_setting("k") is None


@pytest.mark.parametrize(
    "stored,expected,written",
    [
        (None, None, True),
        ("new", None, False),
        (None, "old", False),
        ("other", "old", False),
        ("old", "old", True),
        (None, "", False),
        ("", "", True),
    ],
)
def test_compare_and_set_writes_only_when_the_stored_state_matches(q, stored, expected, written):
    if stored is not None:
        q.set_setting("k", stored)
    assert q.set_setting_if("k", expected, "new") is written
    assert q.get_setting("k") == ("new" if written else stored)


def test_racing_compare_and_sets_from_two_queues_have_one_winner(store):
    queues = [store.queue(), store.queue()]
    queues[0].set_setting("k", "seed")
    wins = []
    start = threading.Barrier(8)

    def write(i):
        start.wait()
        if queues[i % 2].set_setting_if("k", "seed", f"w{i}"):
            wins.append(i)

    threads = [threading.Thread(target=write, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(wins) == 1
    assert queues[1].get_setting("k") == f"w{wins[0]}"


def test_reserved_keys_are_plain_settings_and_a_bad_floor_is_reported_by_name(q):
    assert q.min_contract() == 2
    q.set_setting("contract:min_sdk", 'two "2"')
    with pytest.raises(RuntimeError) as info:
        q.min_contract()
    assert str(info.value) == FLOOR_NOT_A_LEVEL.format('"two \\"2\\""')


@pytest.mark.parametrize("stored,level", [(" 2 ", 2), ("+2", 2), ("\t7\n", 7), ("0", 0)])
def test_a_stored_floor_reads_as_its_number(q, stored, level):
    q.set_setting("contract:min_sdk", stored)
    assert q.min_contract() == level


@pytest.mark.parametrize("stored", ["-1", "+", "", " ", "4294967296", "2.0"])
def test_a_stored_floor_that_is_not_a_level_fails(q, stored):
    q.set_setting("contract:min_sdk", stored)
    with pytest.raises(RuntimeError, match="which is not a contract level"):
        q.min_contract()


@pytest.mark.parametrize(
    "level,text",
    [
        (3, "cannot require contract 3: this build speaks contract 2, so the write would lock it out of its own storage"),
        (1, "cannot require contract 1: 2 is the oldest level any build speaks, so a lower floor admits nothing "
            "extra and only obscures the dial"),
        (0, "cannot require contract 0: 2 is the oldest level any build speaks, so a lower floor admits nothing "
            "extra and only obscures the dial"),
    ],
)
def test_set_min_contract_refuses_levels_this_build_does_not_speak(q, level, text):
    with pytest.raises(ValueError) as info:
        q.set_min_contract(level)
    assert str(info.value) == "config error: " + text
    assert q.get_setting("contract:min_sdk") is None


def test_set_min_contract_stores_the_level_and_refuses_a_negative_one(q):
    q.set_min_contract(2)
    assert q.get_setting("contract:min_sdk") == "2"
    assert q.min_contract() == 2
    with pytest.raises(OverflowError):
        q.set_min_contract(-1)


def test_locks_are_taken_extended_and_released_by_their_holder_only(q, store):
    assert q.get_lock_info("l") is None
    assert q.acquire_lock("l", "a") is True
    assert q.acquire_lock("l", "a") is False  # held: the holder extends instead
    info = q.get_lock_info("l")
    assert list(info) == ["lock_name", "owner_id", "acquired_at", "expires_at"]
    assert (info["lock_name"], info["owner_id"]) == ("l", "a")
    assert info["expires_at"] == info["acquired_at"] + 30000

    assert q.extend_lock("l", "b", ttl_ms=60000) is False
    assert q.get_lock_info("l") == info
    assert q.extend_lock("l", "a", ttl_ms=60000) is True
    assert q.get_lock_info("l")["acquired_at"] == info["acquired_at"]

    assert q.release_lock("l", "b") is False
    assert q.release_lock("l", "a") is True
    assert q.release_lock("l", "a") is False
    assert q.get_lock_info("l") is None


@pytest.mark.not_on("redis", reason="a Redis lock's key expires with its lease, so a lapsed lock is gone, not shown")
def test_an_expired_lock_is_shown_until_taken_over(q):
    assert q.acquire_lock("l", "a", 1)
    expires_at = q.get_lock_info("l")["expires_at"]
    assert wait_for(lambda: time.time() * 1000 > expires_at + 1)
    assert q.get_lock_info("l")["owner_id"] == "a"
    assert q.get_lock_info("l")["expires_at"] == expires_at
    assert q.acquire_lock("l", "b", 60000) is True
    info = q.get_lock_info("l")
    assert info["owner_id"] == "b"
    assert info["acquired_at"] >= expires_at


@pytest.mark.parametrize("method", ["acquire_lock", "extend_lock"])
@pytest.mark.parametrize("ttl", [0, -1])
def test_a_lease_that_is_not_positive_is_refused_before_storage(q, method, ttl):
    with pytest.raises(ValueError, match="^ttl_ms must be positive$"):
        getattr(q, method)("l", "a", ttl)
    assert q.get_lock_info("l") is None


WORKER_KEYS = [
    "worker_id", "last_heartbeat", "queues", "status", "tags", "resources", "resource_health", "threads",
    "started_at", "hostname", "pid", "pool_type", "sdk", "sdk_version", "registry_fingerprint",
]


def register(store, worker_id, namespace):
    store.add_worker(worker_id, namespace, last_heartbeat=100, queues="default", status="active", threads=2,
                     started_at=90, pid=7)


def test_workers_are_listed_and_drained_within_the_queue_namespace(store):
    plain, scoped = store.queue(), store.queue(namespace="ns")
    assert plain.list_workers() == []
    register(store, "w-plain", None)
    register(store, "w-ns", "ns")

    [w] = plain.list_workers()
    assert list(w) == WORKER_KEYS
    assert (w["worker_id"], w["status"], w["threads"], w["pid"], w["tags"]) == ("w-plain", "active", 2, 7, None)
    assert [w["worker_id"] for w in scoped.list_workers()] == ["w-ns"]

    assert plain.request_worker_drain("w-ns") is False
    assert scoped.request_worker_drain("w-plain") is False
    assert plain.request_worker_drain("unknown") is False
    assert scoped.request_worker_drain("w-ns") is True
    assert scoped.list_workers()[0]["status"] == "draining"
    assert plain.list_workers()[0]["status"] == "active"


def test_circuit_breakers_are_listed_with_their_state_words(q, store):
    assert q.list_circuit_breakers() == []
    for task, state in [("a", 0), ("b", 1), ("c", 2), ("d", 9)]:
        store.add_breaker(task, state=state, failure_count=3, opened_at=50, threshold=5, window_ms=60000,
                          cooldown_ms=1000)
    breakers = sorted(q.list_circuit_breakers(), key=lambda b: b["task_name"])
    assert [b["state"] for b in breakers] == ["closed", "open", "half_open", "closed"]
    assert breakers[1] == {
        "task_name": "b", "state": "open", "failure_count": 3, "last_failure_at": None, "opened_at": 50,
        "threshold": 5, "window_ms": 60000, "cooldown_ms": 1000,
    }


# ---- A purge whose sessions are terminated part way ---------------------------

CUTTER = child_program(
    """
    import sys, time
    import psycopg

    url, schema, table, queue, deadline = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
    with psycopg.connect(url, autocommit=True) as cutter, psycopg.connect(url) as holder:
        holder.execute(f'SET search_path TO "{schema}"')
        # One pending job of the queue held, so that the purge meets it in
        # the phase where that job is read, and waits there.
        holder.execute(f"SELECT id FROM {table} WHERE queue = %s AND status = 0 LIMIT 1 FOR UPDATE", (queue,))
        print("held", flush=True)
        end = time.monotonic() + deadline
        while time.monotonic() < end:
            waiting = cutter.execute(
                "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()"
            ).fetchone()[0]
            if waiting:
                break
            time.sleep(0.02)
        # Every client session goes, as in a fail-over: the purge's, and the
        # holder's with its lock.
        cutter.execute(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
            "WHERE pid <> pg_backend_pid() AND backend_type = 'client backend'"
        )
        print("cut" if waiting else "no wait seen", flush=True)
    """
)

STRANDED = (
    "SELECT count(*) FROM jobs j WHERE j.status = 0 AND EXISTS (SELECT 1 FROM job_dependencies d "
    "JOIN archived_jobs a ON a.id = d.depends_on_job_id WHERE d.job_id = j.id AND a.status <> 2)"
)


@pytest.fixture
def own_pg():
    server = own_postgres()
    server.start()
    try:
        yield postgres_url(server)
    finally:
        server.close()


# Fault: a purge whose sessions were terminated after a pass committed and
# before its dependents were cancelled answered success, and those
# dependents stayed pending for good behind a cancelled job.
@pytest.mark.parametrize("held_queue", ["bk", "kids"], ids=["in its job phase", "in its dependents phase"])
def test_a_purge_cut_part_way_fails_saying_what_it_did_and_the_next_call_does_the_rest(own_pg, held_queue):
    import psycopg

    from orvane import _orvane
    from orvane.exceptions import StoreUnavailable
    from orvane.task_queue import TaskQueue

    jobs, every = 10_000, 50
    q = _orvane.PyQueue(backend="postgres", db_url=own_pg, schema="cut")
    payload = TaskQueue.serialize_payload()
    parents = [j.id for j in q.enqueue_batch(["t"] * jobs, [payload] * jobs, queues=["bk"] * jobs)]
    for parent in parents[::every]:
        q.enqueue("t", payload, queue="kids", depends_on=[parent])
    cutter = start_python(["-c", CUTTER, own_pg, "cut", "jobs", held_queue, START])
    try:
        assert cutter.stdout.readline().strip() == "held"
        with pytest.raises(StoreUnavailable) as failed:
            q.purge_queue("bk")
        assert cutter.stdout.readline().strip() == "cut"
    finally:
        finish(cutter, START)
    told = re.search(r"purge_queue cancelled (\d+) pending job\(s\) before it failed; the rest stay pending, "
                     r"and calling it again cancels them", str(failed.value))
    assert told, str(failed.value)
    with psycopg.connect(own_pg, autocommit=True, options="-c search_path=cut") as db:
        purged = db.execute("SELECT count(*) FROM archived_jobs WHERE error = 'purged'").fetchone()[0]
        assert int(told.group(1)) == purged
        assert db.execute(STRANDED).fetchone()[0] == 0
        assert q.purge_queue("bk") == jobs - purged
        assert db.execute(STRANDED).fetchone()[0] == 0
        assert db.execute("SELECT count(*) FROM jobs WHERE status = 0").fetchone()[0] == 0


ENQUEUER = child_program(
    """
    import json, sys
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(**json.loads(sys.argv[1]))
    payload = TaskQueue.serialize_payload()
    for _ in range(int(sys.argv[2])):
        parent = q.enqueue("t", payload, queue="bk")
        try:
            kid = q.enqueue("t", payload, queue="kids", depends_on=[parent.id])
        except RuntimeError as e:
            # Purged between the two: a kid can no longer wait on it.
            assert "dependency not found or already dead/cancelled" in str(e), e
            continue
        print(parent.id, kid.id, flush=True)
    """
)


def test_purges_racing_enqueues_and_a_worker_leave_no_job_waiting_on_one_they_cancelled(store, registered_queue):
    # Another process enqueues parents and their dependents while this one
    # purges the parents' queue over and over, beside a worker of the
    # dependents' queue whose claims meet them (Redis ends them there).
    q = store.queue(workers=2)
    tq = registered_queue(q)

    @tq.task("t")
    def never_due():
        raise AssertionError("a job waiting on a purged job ran")

    enqueuer = start_python(["-c", ENQUEUER, store.spec, 300])
    purged = []

    def purge_while_enqueueing(q):
        while enqueuer.poll() is None:
            purged.append(q.purge_queue("bk"))
        purged.append(q.purge_queue("bk"))

    def every_kid_ended(q):
        return q.stats()["pending"] == 0

    try:
        assert run_until(q, tq.registry, every_kid_ended, during=purge_while_enqueueing, queues=["kids"])
    finally:
        out, err = finish(enqueuer, START)
    assert enqueuer.returncode == 0, err
    pairs = [line.split() for line in out.splitlines()]
    assert sum(purged) == 300
    for parent, kid in pairs:
        assert q.get_job(parent).status == "cancelled"
        got = q.get_job(kid)
        assert (got.status, got.error) == ("cancelled", f"dependency cancelled: {parent}")
