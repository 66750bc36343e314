"""Job events delivered by a worker run to real sinks: every lifecycle event
of every job reaches a Redis stream exactly once, the counters show it, and
the queue refuses a broken events configuration with its fixed text."""

import json
import os
import socket
import uuid

import pytest

from orvane import _orvane, context
from orvane.task_queue import TaskQueue
from worker_helpers import run_until

REDIS_PORT = 6379


def redis_command(*args):
    """One command over RESP on the machine's Redis; returns the parsed reply."""
    with socket.create_connection(("127.0.0.1", REDIS_PORT), timeout=10) as s:
        out = b"*%d\r\n" % len(args)
        for a in args:
            a = a if isinstance(a, bytes) else str(a).encode()
            out += b"$%d\r\n%s\r\n" % (len(a), a)
        s.sendall(out)
        f = s.makefile("rb")

        def read():
            line = f.readline()[:-2]
            kind, rest = line[:1], line[1:]
            if kind == b"+":
                return rest.decode()
            if kind == b"-":
                raise RuntimeError(rest.decode())
            if kind == b":":
                return int(rest)
            if kind == b"$":
                n = int(rest)
                if n < 0:
                    return None
                data = f.read(n + 2)[:-2]
                return data.decode()
            if kind == b"*":
                n = int(rest)
                return None if n < 0 else [read() for _ in range(n)]
            raise RuntimeError(f"unexpected reply {line!r}")

        return read()


def stream_entries(key):
    entries = []
    start = "-"
    while True:
        page = redis_command("XRANGE", key, start, "+", "COUNT", 1000)
        if start != "-":
            page = page[1:]
        if not page:
            return entries
        for entry_id, fields in page:
            entries.append(dict(zip(fields[0::2], fields[1::2])))
        start = page[-1][0]


@pytest.fixture
def redis_sink(monkeypatch):
    key = f"orvane-test:events:{uuid.uuid4()}"
    monkeypatch.setenv("ORVANE_TEST_EVENTS_REDIS", f"redis://127.0.0.1:{REDIS_PORT}")
    yield key
    redis_command("DEL", key)


def test_a_worker_run_delivers_every_event_of_every_job_once(tmp_path, redis_sink):
    config = {
        "source": "/tests",
        "sinks": [
            {
                "kind": "redis_streams",
                "name": "stream",
                "url_env": "ORVANE_TEST_EVENTS_REDIS",
                "stream": redis_sink,
                "max_len": 1000000,
                "delivery": {"max_batch": 100},
            }
        ],
    }
    q = _orvane.PyQueue(db_path=str(tmp_path / "q.db"), workers=4, event_sinks=json.dumps(config))
    previous = context._queue_ref
    tq = TaskQueue(q).register()
    try:

        @tq.task("ev.ok")
        def ok(i):
            return i

        jobs = [q.enqueue("ev.ok", TaskQueue.serialize_payload((i,))) for i in range(1000)]

        def settled(q):
            s = q.stats()
            return s["pending"] == 0 and s["running"] == 0

        assert run_until(q, tq.registry, settled)
    finally:
        context._register_queue(previous)

    entries = stream_entries(redis_sink)
    ids = [e["id"] for e in entries]
    assert len(ids) == len(set(ids)), "an event was delivered twice"
    by_job = {}
    for e in entries:
        by_job.setdefault(e["event"] and json.loads(e["event"])["subject"], []).append(e["type"])
    assert set(by_job) == {j.id for j in jobs}
    for types in by_job.values():
        assert sorted(types) == ["org.kelvarin.orvane.job.completed", "org.kelvarin.orvane.job.started"]
    first = json.loads(entries[0]["event"])
    assert first["source"] == "/tests" and first["specversion"] == "1.0"
    assert "payload_base64" not in first["data"]
    assert entries[0]["namespace"] == "default" and entries[0]["queue"] == "default"

    (row,) = q.event_sink_stats()
    assert row == {
        "name": "stream",
        "kind": "redis_streams",
        "delivered": 2000,
        "dropped_buffer_full": 0,
        "dropped_rejected": 0,
        "dropped_failed": 0,
        "dropped_shutdown": 0,
        "queued": 0,
    }


def test_a_queue_without_sinks_reports_no_stats(tmp_path):
    assert _orvane.PyQueue(db_path=str(tmp_path / "q.db")).event_sink_stats() == []


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "events config is not valid: EOF while parsing a value at line 1 column 1"),
        ('{"sinks":[]}', "events config names no sinks"),
        (
            '{"sinks":[{"kind":"redis_streams","name":"r","url_env":"U","stream":"s","max_len":0}]}',
            "events sink 'r': max_len must be at least 1",
        ),
    ],
)
def test_the_queue_refuses_a_broken_configuration(tmp_path, text, message):
    with pytest.raises(ValueError) as info:
        _orvane.PyQueue(db_path=str(tmp_path / "q.db"), event_sinks=text)
    assert str(info.value) == message


def test_a_sink_that_cannot_be_built_stops_the_run_before_it_registers(tmp_path, monkeypatch):
    monkeypatch.delenv("ORVANE_TEST_UNSET_URL", raising=False)
    config = {"sinks": [{"kind": "redis_streams", "name": "r", "url_env": "ORVANE_TEST_UNSET_URL", "stream": "s"}]}
    q = _orvane.PyQueue(db_path=str(tmp_path / "q.db"), event_sinks=json.dumps(config))
    tq = TaskQueue(q)
    with pytest.raises(ValueError) as info:
        q.run_worker(tq.registry, [])
    assert str(info.value) == "events sink 'r': url_env names 'ORVANE_TEST_UNSET_URL', which is unset or empty"
    assert q.list_workers() == []
