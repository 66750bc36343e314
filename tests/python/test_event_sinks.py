"""Job events delivered by a worker run to real sinks: every lifecycle event
of every job reaches a Redis stream, a NATS JetStream stream and a signed
webhook of the test's own exactly once, the counters show it, an outage of
both servers is retried and delivered within the drain time, and the queue
refuses a broken events configuration with its fixed text."""

import base64
import hashlib
import hmac
import http.server
import json
import threading
import time
import uuid

import pytest
from nats.js.api import StorageType

import own_servers
from conftest import REDIS_PORT, redis_command
from orvane import _orvane, steps
from orvane.exceptions import TaskCancelledError
from orvane.task_queue import TaskQueue
from worker_helpers import PERIODIC_INTERVAL, START, TICK_S, bound, run_until, settled, wait_for


def stream_entries(key, port=REDIS_PORT):
    entries = []
    start = "-"
    while True:
        page = redis_command("XRANGE", key, start, "+", "COUNT", 1000, port=port)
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


@pytest.fixture
def nats_stream(monkeypatch):
    """A JetStream stream of the test's own on the machine's NATS server,
    capturing every subject under its name."""
    name = f"orvane_test_events_{uuid.uuid4().hex}"
    own_servers.add_stream(name, name + ".>")
    monkeypatch.setenv("ORVANE_TEST_EVENTS_NATS", own_servers.NATS_URL)
    yield name
    own_servers.delete_stream(name)


def redis_streams_sink(key, url_env="ORVANE_TEST_EVENTS_REDIS", **extra):
    return {
        "kind": "redis_streams",
        "name": "stream",
        "url_env": url_env,
        "stream": key,
        "max_len": 1000000,
        "delivery": {"max_batch": 100},
        **extra,
    }


def jetstream_sink(stream, url_env="ORVANE_TEST_EVENTS_NATS", **extra):
    return {
        "kind": "nats",
        "name": "jetstream",
        "url_env": url_env,
        "subject": stream + ".{namespace}.{queue}.{type}",
        "delivery": {"max_batch": 100},
        **extra,
    }


class Run:
    """A queue over a SQLite file with `sinks` and its task "ev.ok", published
    by `registered_queue`."""

    def __init__(self, registered_queue, tmp_path, sinks, **options):
        self.q = _orvane.PyQueue(
            db_path=str(tmp_path / "q.db"), workers=4, event_sinks=json.dumps({"source": "/tests", "sinks": sinks}),
            **options,
        )
        self.tq = registered_queue(self.q)

        @self.tq.task("ev.ok")
        def ok(i):
            return i

    def enqueue(self, n, start=0):
        return [self.q.enqueue("ev.ok", TaskQueue.serialize_payload((i,))) for i in range(start, start + n)]

    def run_until(self, done, **kwargs):
        return run_until(self.q, self.tq.registry, done, **kwargs)

    def stats(self):
        return {row["name"]: row for row in self.q.event_sink_stats()}


STARTED_AND_COMPLETED = ["org.kelvarin.orvane.job.completed", "org.kelvarin.orvane.job.started"]


def types_by_job(documents):
    by_job = {}
    for doc in documents:
        by_job.setdefault(doc["subject"], []).append(doc["type"])
    return {job: sorted(types) for job, types in by_job.items()}


def test_a_worker_run_delivers_every_event_of_every_job_once_to_each_sink(tmp_path, redis_sink, nats_stream, registered_queue):
    run = Run(registered_queue, tmp_path, [redis_streams_sink(redis_sink), jetstream_sink(nats_stream)])
    jobs = run.enqueue(1000)
    assert run.run_until(settled)
    want = {j.id: STARTED_AND_COMPLETED for j in jobs}

    entries = stream_entries(redis_sink)
    ids = [e["id"] for e in entries]
    assert len(ids) == len(set(ids)), "an event was delivered twice to the stream"
    assert types_by_job(json.loads(e["event"]) for e in entries) == want
    first = json.loads(entries[0]["event"])
    assert first["source"] == "/tests" and first["specversion"] == "1.0"
    assert "payload_base64" not in first["data"]
    assert entries[0]["namespace"] == "default" and entries[0]["queue"] == "default"

    messages = own_servers.read_stream(nats_stream, nats_stream + ".>", 2000)
    msg_ids = [headers["Nats-Msg-Id"] for _, headers, _ in messages]
    assert len(msg_ids) == 2000 and len(set(msg_ids)) == 2000, "an event was delivered twice to JetStream"
    documents = [json.loads(body) for _, _, body in messages]
    assert types_by_job(documents) == want
    for (subject, headers, _), doc in zip(messages, documents):
        assert subject == f"{nats_stream}.default.default.{doc['type'].removeprefix('org.kelvarin.orvane.')}"
        assert headers["Nats-Msg-Id"] == doc["id"]
        assert headers["content-type"] == "application/cloudevents+json"
    assert set(msg_ids) == set(ids), "the two sinks saw different events"

    zero = {"dropped_buffer_full": 0, "dropped_rejected": 0, "dropped_failed": 0, "dropped_shutdown": 0, "queued": 0}
    assert run.q.event_sink_stats() == [
        {"name": "stream", "kind": "redis_streams", "delivered": 2000, **zero},
        {"name": "jetstream", "kind": "nats", "delivered": 2000, **zero},
    ]


RESTART_DELAY_S = 1.0


def test_an_outage_of_both_servers_is_retried_and_delivered_within_the_drain(tmp_path, monkeypatch, registered_queue):
    redis, nats_server = own_servers.own_redis(), own_servers.own_nats()
    try:
        redis.start()
        nats_server.start()
        monkeypatch.setenv("ORVANE_TEST_OWN_REDIS", f"redis://{redis.url}")
        monkeypatch.setenv("ORVANE_TEST_OWN_NATS", f"nats://{nats_server.url}")
        key, stream = "orvane-test:outage", f"orvane_test_outage_{uuid.uuid4().hex}"
        own_servers.add_stream(stream, stream + ".>", url=f"nats://{nats_server.url}", storage=StorageType.FILE)
        # Enough attempts that the back-off outlasts the outage; the drain
        # deadline, not the attempts, is what bounds the wait.
        delivery = {"max_batch": 100, "max_attempts": 1000}
        run = Run(
            registered_queue, tmp_path,
            [
                redis_streams_sink(key, url_env="ORVANE_TEST_OWN_REDIS", delivery=delivery),
                jetstream_sink(stream, url_env="ORVANE_TEST_OWN_NATS", delivery=delivery, timeout_ms=1000),
            ],
            # What the sinks' back-off needs once the servers are back, after
            # the restart of both servers on a loaded machine.
            event_sinks_drain=20.0 + RESTART_DELAY_S + 2 * START,
        )
        jobs = run.enqueue(50)
        restarted = threading.Event()
        restart_errors = []
        restarter = []

        def outage(q):
            assert wait_for(lambda: [r["delivered"] for r in run.stats().values()] == [100, 100])
            redis.stop()
            nats_server.stop()
            jobs.extend(run.enqueue(50, start=50))
            assert wait_for(lambda: settled(q))
            time.sleep(1.0)  # not a wait: the outage lasts long enough for every sink to fail at least once
            # The events of the last settles reach the sinks' queues after the settles.
            assert wait_for(lambda: all(s["queued"] == 100 for s in run.stats().values())), run.stats()
            stats = run.stats()
            assert [stats[n]["delivered"] for n in ("stream", "jetstream")] == [100, 100]
            assert all(stats[n]["queued"] == 100 for n in stats)

            # The servers come back while the run drains its sinks.
            def restart():
                try:
                    time.sleep(RESTART_DELAY_S)
                    redis.start()
                    nats_server.start()
                    restarted.set()
                except Exception as e:  # noqa: BLE001 - reported below
                    restart_errors.append(e)

            restarter.append(threading.Thread(target=restart, daemon=True))
            restarter[0].start()

        assert run.run_until(settled, during=outage)
        restarter[0].join(RESTART_DELAY_S + 2 * START)
        assert restarted.is_set(), restart_errors
        want = {j.id: STARTED_AND_COMPLETED for j in jobs}
        zero = {"dropped_buffer_full": 0, "dropped_rejected": 0, "dropped_failed": 0, "dropped_shutdown": 0}
        stats = run.stats()
        assert stats["stream"] == {"name": "stream", "kind": "redis_streams", "delivered": 200, "queued": 0, **zero}
        assert stats["jetstream"] == {"name": "jetstream", "kind": "nats", "delivered": 200, "queued": 0, **zero}

        # A retried Redis pipeline may append an entry twice; its id tells.
        entries = stream_entries(key, port=redis.port)
        assert types_by_job({json.loads(e["event"])["id"]: json.loads(e["event"]) for e in entries}.values()) == want
        # JetStream drops the repeats by their message id.
        messages = own_servers.read_stream(stream, stream + ".>", 200, url=f"nats://{nats_server.url}")
        assert len(messages) == 200
        assert types_by_job(json.loads(body) for _, _, body in messages) == want
    finally:
        redis.close()
        nats_server.close()


def test_every_kind_of_event_leaves_a_real_worker_run_where_it_happens(tmp_path, redis_sink, registered_queue):
    """Completion, failure with retry and dead letter, the dependents a dead
    letter takes out, cancellation, durable sleep, expiry, and the jobs the
    worker enqueues itself (a periodic occurrence, a dead-letter auto-retry):
    each yields its kinds in order, with the fields its outcome has. A job
    enqueued by the application yields no "job.enqueued": only the worker
    emits events."""
    run = Run(
        registered_queue, tmp_path,
        [redis_streams_sink(redis_sink, include_payload=True)],
        scheduler_poll_interval_ms=1,
        dlq_auto_retry_delay=0,
        dlq_auto_retry_max=1,
    )
    tq, q = run.tq, run.q

    @tq.task("ev.fail")
    def fail():
        raise ValueError("boom")

    @tq.task("ev.cancel")
    def cancel():
        raise TaskCancelledError("stop")

    @tq.task("ev.nap")
    def nap():
        steps.sleep(0.5)

    @tq.task("ev.tick")
    def tick():
        pass

    empty = TaskQueue.serialize_payload(())
    (ok,) = run.enqueue(1)
    failing = q.enqueue("ev.fail", empty, max_retries=1)
    dependent = q.enqueue("ev.ok", TaskQueue.serialize_payload((0,)), depends_on=[failing.id])
    cancelled = q.enqueue("ev.cancel", empty)
    napping = q.enqueue("ev.nap", empty)
    expired = q.enqueue("ev.ok", TaskQueue.serialize_payload((0,)), delay_seconds=0.3, expires=0.1)
    q.register_periodic("every-second", "ev.tick", "* * * * * * *", empty)

    def events():
        return [json.loads(e["event"]) for e in stream_entries(redis_sink)]

    def done(q):
        if not settled(q):
            return False
        tasks = [(d["data"]["task"], d["type"]) for d in events()]
        want = {("ev.tick", "org.kelvarin.orvane.job.completed"), ("ev.fail", "org.kelvarin.orvane.job.enqueued")}
        return want <= set(tasks) and tasks.count(("ev.fail", "org.kelvarin.orvane.job.dead")) == 2

    # The periodic occurrence and the dead letter's auto-retry each wait for
    # their stage, every 60 ticks; the auto-retried job then fails again.
    assert run.run_until(done, timeout=bound(2 * PERIODIC_INTERVAL * TICK_S))
    by_job = {}
    for doc in events():
        by_job.setdefault(doc["subject"], []).append(doc)

    def kinds(job_id):
        return [d["type"].removeprefix("org.kelvarin.orvane.") for d in by_job.get(job_id, [])]

    assert kinds(ok.id) == ["job.started", "job.completed"]
    assert kinds(failing.id) == ["job.started", "job.failed", "job.retrying", "job.started", "job.failed", "job.dead"]
    started, failed, retrying = by_job[failing.id][:3]
    assert (started["data"]["attempt"], failed["data"]["attempt"], by_job[failing.id][4]["data"]["attempt"]) == (0, 0, 1)
    assert started["id"].split(":")[1:] == ["0", started["id"].split(":")[2], "job.started"]
    assert failed["data"]["error"] == retrying["data"]["error"] and "boom" in failed["data"]["error"]
    assert failed["data"]["timed_out"] is False and "wall_time_ns" in failed["data"]
    # Whether the dead letter's cascade or a claim reached it first.
    assert kinds(dependent.id) == ["job.cancelled"]
    assert by_job[dependent.id][0]["data"]["reason"] == "dependency failed"
    assert kinds(cancelled.id) == ["job.started", "job.cancelled"]
    assert kinds(napping.id) == ["job.started", "job.sleeping", "job.started", "job.completed"]
    sleeping = by_job[napping.id][1]["data"]
    assert sleeping["wake_at_ms"] >= int(time.time() * 1000) - 60_000
    assert kinds(expired.id) == ["job.cancelled"]
    assert by_job[expired.id][0]["data"]["reason"] in ("expired", "expired before execution")

    # The worker's own enqueues: a periodic occurrence and the auto-retry of
    # the dead letter, each under a job id the application never saw.
    own = [j for j in by_job if j not in {ok.id, failing.id, dependent.id, cancelled.id, napping.id, expired.id}]
    tick_jobs = [j for j in own if by_job[j][0]["data"]["task"] == "ev.tick"]
    assert tick_jobs and all(kinds(j)[:3] == ["job.enqueued", "job.started", "job.completed"] for j in tick_jobs)
    enqueued = by_job[tick_jobs[0]][0]
    assert enqueued["data"]["attempt"] == 0 and enqueued["id"].endswith(":0:-:job.enqueued")
    assert enqueued["data"]["payload_base64"] == base64.b64encode(empty).decode()
    (retry,) = [j for j in own if by_job[j][0]["data"]["task"] == "ev.fail"]
    assert kinds(retry)[:2] == ["job.enqueued", "job.started"]
    assert "payload_base64" not in by_job[retry][0]["data"], "an auto-retry's enqueued event carries no payload"
    # Every event of the run reached the sink once.
    (row,) = q.event_sink_stats()
    assert row["delivered"] == sum(len(v) for v in by_job.values()) and row["queued"] == 0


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


class Webhook(http.server.BaseHTTPRequestHandler):
    """Checks the bearer token and the signature of every request; answers
    the first one 503 (so the batch is retried) and records what it accepts."""

    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers["content-length"]))
        ts = self.headers.get("x-orvane-event-timestamp", "")
        want = "v1=" + hmac.new(b"hook secret", ts.encode() + b"." + body, hashlib.sha256).hexdigest()
        server = self.server
        with server.lock:
            server.requests += 1
            signed = hmac.compare_digest(self.headers.get("x-orvane-event-signature", ""), want)
            if self.headers.get("authorization") != "Bearer hook-token" or not signed:
                server.bad += 1
                status = 401
            elif abs(int(ts) - time.time() * 1000) > 60000:
                server.bad += 1
                status = 401
            elif server.requests == 1:
                status = 503
            else:
                assert self.headers["content-type"] == "application/cloudevents-batch+json"
                server.events.extend(json.loads(body))
                status = 200
        self.send_response(status)
        self.send_header("content-length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def webhook(monkeypatch):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Webhook)
    server.lock = threading.Lock()
    server.requests = 0
    server.bad = 0
    server.events = []
    monkeypatch.setenv("ORVANE_TEST_HOOK_TOKEN", "hook-token")
    monkeypatch.setenv("ORVANE_TEST_HOOK_SECRET", "hook secret")
    t = threading.Thread(target=server.serve_forever, daemon=True)
    t.start()
    yield server
    server.shutdown()
    server.server_close()


def test_a_worker_run_delivers_every_event_to_a_signed_webhook_once(tmp_path, webhook, registered_queue):
    sink = {
        "kind": "http",
        "name": "hook",
        "url": f"http://127.0.0.1:{webhook.server_address[1]}/events",
        "allow": ["127.0.0.1"],
        "allow_loopback": True,
        "bearer_token_env": "ORVANE_TEST_HOOK_TOKEN",
        "hmac_secret_env": "ORVANE_TEST_HOOK_SECRET",
        "delivery": {"max_batch": 50},
    }
    run = Run(registered_queue, tmp_path, [sink])
    jobs = run.enqueue(300)
    assert run.run_until(settled)

    assert webhook.bad == 0
    ids = [e["id"] for e in webhook.events]
    assert len(ids) == len(set(ids)), "an event was accepted twice"
    assert types_by_job(webhook.events) == {j.id: STARTED_AND_COMPLETED for j in jobs}
    assert all(e["source"] == "/tests" and e["specversion"] == "1.0" for e in webhook.events)
    zero = {"dropped_buffer_full": 0, "dropped_rejected": 0, "dropped_failed": 0, "dropped_shutdown": 0, "queued": 0}
    assert run.q.event_sink_stats() == [{"name": "hook", "kind": "http", "delivered": 600, **zero}]


LOOPBACK_NEEDS_FLAG = "is a loopback address, which needs \"allow_loopback\": true"


@pytest.mark.parametrize(
    "url, allow, flag, text",
    [
        ("http://hooks.example.com/in", [".example.com"], False,
         "url host 'hooks.example.com' must be reached over https; "
         "cleartext http is allowed only to a loopback host with allow_loopback"),
        # Regression: a listed loopback address was refused as "not on the allowlist".
        ("http://127.0.0.1:8080/in", ["127.0.0.1"], False, f"url host '127.0.0.1' {LOOPBACK_NEEDS_FLAG}"),
        ("https://[::1]:8443/in", ["::1"], None, f"url host '::1' {LOOPBACK_NEEDS_FLAG}"),
        ("http://127.0.0.1:8080/in", ["10.0.0.0/8"], True, "url host '127.0.0.1' is not on the allowlist"),
        ("https://api.example.org/in", [".example.com"], False, "url host 'api.example.org' is not on the allowlist"),
    ],
)
def test_a_webhook_the_policy_refuses_stops_the_run_before_it_registers(tmp_path, url, allow, flag, text):
    sink = {"kind": "http", "name": "hook", "url": url, "allow": allow}
    if flag is not None:
        sink["allow_loopback"] = flag
    q = _orvane.PyQueue(db_path=str(tmp_path / "q.db"), event_sinks=json.dumps({"sinks": [sink]}))
    with pytest.raises(ValueError) as info:
        q.run_worker(TaskQueue(q).registry, [])
    assert str(info.value) == f"events sink 'hook': {text}"
    assert q.list_workers() == []
