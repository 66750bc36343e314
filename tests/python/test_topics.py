"""Topics through PyQueue on each backend's real store: publishing with
fan-out jobs and the log, declared topics, subscriptions, cursor reads, leases
with ack and nack, the statistics, and a producer publishing while a fan-out
worker and a log consumer run, with nothing lost and nothing handed out
twice within a lease.
"""

import threading
import time

import pytest

from orvane.task_queue import TaskQueue
from worker_helpers import run_until


def test_publish_fans_out_once_per_key_and_keeps_the_log(store):
    q = store.queue()
    q.register_subscription("orders", "mail", "send_mail", priority=5)
    q.register_subscription("orders", "audit", "record", queue="audit")
    q.register_subscription("orders", "reader", "unused", mode="log")
    jobs = q.publish("orders", b"o-1", idempotency_key="k1", notes="not json")
    # Subscriptions made in the same millisecond fan out in either order.
    jobs.sort(key=lambda j: j.task_name != "send_mail")
    assert [(j.task_name, j.queue) for j in jobs] == [("send_mail", "default"), ("record", "audit")]
    assert jobs[0].priority == 5
    assert jobs[0].notes == '{"subscription":"mail","topic":"orders"}'
    again = q.publish("orders", b"o-1", idempotency_key="k1")
    assert sorted(j.id for j in again) == sorted(j.id for j in jobs)
    assert q.publish("orders", b"o-2", priority=0)[0].priority == 0
    log = q.read_topic_messages("orders", "reader", 10)
    assert [m[1] for m in log] == [b"o-1", b"o-1", b"o-2"]
    assert log[0][3] == "not json"
    assert q.publish("nobody", b"x") == []


def test_declared_topics_and_subscription_arguments(store):
    q = store.queue()
    q.declare_topic("events", "log", retention_ms=60000)
    q.declare_topic("events", "log")
    [(name, mode, retention, created_at)] = q.list_declared_topics()
    assert (name, mode, retention) == ("events", "log", None) and created_at > 0
    with pytest.raises(RuntimeError, match=r'^config error: only "log" topics are declarable, got Fanout$'):
        q.declare_topic("x", "fanout")
    with pytest.raises(ValueError, match=r"^unknown subscription mode 'Log' \(expected 'fanout' or 'log'\)$"):
        q.declare_topic("x", "Log")
    with pytest.raises(RuntimeError, match="^config error: topic retention_ms must be non-negative$"):
        q.declare_topic("x", "log", retention_ms=-1)
    with pytest.raises(ValueError, match=r"^an ephemeral subscription \(durable=false\) requires owner_worker_id$"):
        q.register_subscription("t", "s", "task", durable=False, mode="bogus")
    with pytest.raises(RuntimeError, match="may not contain ':' or '|'"):
        q.register_subscription("a:b", "s", "task")
    q.register_subscription("t", "s", "task")
    q.register_subscription("t", "e", "task", durable=False, owner_worker_id="w-gone")
    assert q.set_subscription_active("t", "s", False) is True
    assert q.list_subscriptions("t") == [("t", "e", "task", "default", True, False)]
    assert sorted(q.list_subscriptions()) == [
        ("t", "e", "task", "default", True, False),
        ("t", "s", "task", "default", False, True),
    ]
    assert q.reap_ephemeral_subscriptions() == 0  # younger than a minute
    assert q.unsubscribe("t", "s") is True and q.unsubscribe("t", "s") is False


def test_cursor_reads_leases_and_statistics(store):
    q = store.queue()
    q.register_subscription("t", "reader", "unused", mode="log")
    q.register_subscription("t", "leaser", "unused", mode="log")
    q.register_subscription("t", "fan", "work")
    for i in range(3):
        q.publish("t", b"m%d" % i, metadata='{"i":%d}' % i)
    first = q.read_topic_messages("t", "reader", 2)
    assert [m[1] for m in first] == [b"m0", b"m1"] and first[0][2] == '{"i":0}'
    assert q.ack_topic_cursor("t", "reader", first[1][0]) is True
    assert q.ack_topic_cursor("t", "reader", first[0][0]) is False
    assert [m[1] for m in q.read_topic_messages("t", "reader", 10)] == [b"m2"]
    assert q.read_topic_messages("t", "reader", 0) == []

    leased = q.lease_topic_messages("t", "leaser", 2, 60000)
    assert [m[1] for m in leased] == [b"m0", b"m1"]
    assert [m[1] for m in q.lease_topic_messages("t", "leaser", 5, 60000)] == [b"m2"]
    assert q.lease_topic_messages("t", "leaser", 5, 60000) == []
    assert q.ack_message("t", "leaser", leased[0][0]) is True
    assert q.ack_message("t", "leaser", leased[0][0]) is False
    assert q.nack_message("t", "leaser", leased[0][0]) is False
    assert q.nack_message("t", "leaser", leased[1][0]) is True
    assert [m[1] for m in q.lease_topic_messages("t", "leaser", 5, 60000)] == [b"m1"]
    assert q.lease_topic_messages("t", "fan", 5, 60000) == []
    q.set_subscription_active("t", "leaser", False)
    q.nack_message("t", "leaser", leased[1][0])
    assert q.lease_topic_messages("t", "leaser", 5, 60000) == []

    stats = {(s[0], s[1]): s for s in q.topic_log_stats()}
    assert set(stats) == {("t", "reader"), ("t", "leaser")}
    assert stats[("t", "reader")][2:4] == (first[1][0], 1)
    assert stats[("t", "leaser")][3] == 3
    backlog = {s[1]: s for s in q.topic_backlog_stats()}
    assert backlog["fan"][2:9] == ("work", "default", True, True, 3, 0, 0)
    assert backlog["fan"][9] is not None
    assert backlog["leaser"][4] is False


@pytest.mark.parametrize("cursor", ["oops-typo", "", "ffffffff-ffff-ffff-ffff-ffffffffffff0"])
def test_a_cursor_that_is_no_message_id_is_refused_and_the_log_is_kept(store, cursor):
    # Fault: a mistyped cursor was taken, sorted after every message id, and the log read empty from then on.
    q = store.queue()
    q.register_subscription("t", "reader", "unused", mode="log")
    q.publish("t", b"m0")
    with pytest.raises(RuntimeError) as err:
        q.ack_topic_cursor("t", "reader", cursor)
    assert str(err.value) == f"config error: invalid cursor '{cursor}': a log cursor is the id of a message of the topic"
    assert [m[1] for m in q.read_topic_messages("t", "reader", 10)] == [b"m0"]
    assert q.topic_log_stats()[0][2:4] == (None, 1)


def test_producer_with_a_fanout_worker_and_a_log_consumer_loses_and_repeats_nothing(store, registered_queue):
    q = store.queue(workers=4)
    tq = registered_queue(q)
    q.register_subscription("feed", "fan", "feed.handle")
    q.register_subscription("feed", "log", "unused", mode="log")
    total = 200
    handled = []
    handled_lock = threading.Lock()

    @tq.task("feed.handle")
    def handle(n):
        with handled_lock:
            handled.append(n)

    consumed = []
    producing_done = threading.Event()
    errors = []

    # The fan-out jobs each message's publishes returned. A retried
    # publish makes no second job while the first is live; once the first
    # has completed (the worker may be that quick), it makes a new one,
    # which then runs too.
    jobs_of = {}

    def producer():
        try:
            for n in range(total):
                for _ in range(2 if n % 50 == 0 else 1):  # a retried publish
                    jobs = q.publish("feed", TaskQueue.serialize_payload((n,)), idempotency_key=f"n{n}")
                    jobs_of.setdefault(n, set()).update(j.id for j in jobs)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
        finally:
            producing_done.set()

    def consumer():
        try:
            while True:
                batch = q.lease_topic_messages("feed", "log", 25, 60000)
                if not batch:
                    if producing_done.is_set() and len(consumed) >= total + 4:
                        return
                    time.sleep(0.01)
                    continue
                for message_id, payload, *_ in batch:
                    consumed.append(message_id)
                    assert q.ack_message("feed", "log", message_id)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=producer), threading.Thread(target=consumer)]
    for t in threads:
        t.start()

    def done(q):
        with handled_lock:
            return producing_done.is_set() and len(handled) >= sum(map(len, jobs_of.values()))

    assert run_until(q, tq.registry, done)
    for t in threads:
        t.join(60)
    assert not errors
    # Each fan-out job ran once: every message once, a retried one once
    # per job its publishes made.
    assert sorted(handled) == sorted(n for n, ids in jobs_of.items() for _ in ids)
    assert sorted(set(handled)) == list(range(total))
    # Every publish reached the log (the four retried ones twice), each
    # message leased exactly once.
    assert len(consumed) == total + 4
    assert len(set(consumed)) == len(consumed)
