"""What a 3 s outage of its receiver costs an event sink, by sink and
delivery settings.

Every receiver is a server of the bench's own (an HTTP webhook in this
process answering 200, a redis-server, a nats-server) behind a TCP relay on
a loopback port: while the relay is down it refuses connections, and going
down it cuts the open ones. A worker (SQLite, 4 threads, the one sink of
the case) runs 10 no-op jobs, 20 events (`job.started`, `job.completed`),
all in the first second of the outage:

- "after connect": the sink has delivered a first job's events; the relay
  goes down, the 10 jobs run, and it comes back 3 s after it went down;
- "at start": the relay is down when the worker starts, with the 10 jobs
  enqueued before it, and comes back 3 s after the worker started.

Then the bench waits until the sink has settled every event (delivered or
dropped, up to 60 s) and stops the worker; the table gives the sink's
counters (`event_sink_stats()`), every round, the first job's events left
out.

    .venv/bin/python bench/sink_outages.py                      # every case, 3 rounds
    .venv/bin/python bench/sink_outages.py --rounds 1 --only "nats core" "nats core, at start"
"""

from __future__ import annotations

import argparse
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from own_redis import start_redis

OUTAGE_S = 3.0
JOBS = 10
EVENTS = 2 * JOBS


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Relay:
    """Forwards the connections made to `port` to `target`, both ways, while
    it is up; `down()` stops listening (connections are then refused) and
    cuts every open one, `up()` listens again."""

    def __init__(self, target: int) -> None:
        self.target = target
        self.port = free_port()
        self.lock = threading.Lock()
        self.open: list[socket.socket] = []
        self.listener: socket.socket | None = None

    def up(self) -> None:
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(64)
        listener.settimeout(0.05)
        self.listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def down(self) -> None:
        listener, self.listener = self.listener, None
        if listener is not None:
            listener.close()
        with self.lock:
            cut, self.open = self.open, []
        for s in cut:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _accept(self, listener: socket.socket) -> None:
        while self.listener is listener:
            try:
                client, _ = listener.accept()
            except (TimeoutError, socket.timeout):
                continue
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.open += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(a: socket.socket, b: socket.socket) -> None:
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Hook(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers["content-length"]))
        self.send_response(200)
        self.send_header("content-length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Receivers:
    """The bench's own servers, one of each kind."""

    def __init__(self, workdir: str) -> None:
        self.hook = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hook)
        threading.Thread(target=self.hook.serve_forever, daemon=True).start()
        self.redis_port = free_port()
        self.redis = start_redis(self.redis_port, workdir)
        self.nats_port = free_port()
        binary = shutil.which("nats-server") or "/usr/sbin/nats-server"
        self.nats = subprocess.Popen([binary, "-a", "127.0.0.1", "-p", str(self.nats_port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.nats_port), timeout=0.2).close()
                break
            except OSError:
                if self.nats.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("nats-server did not start")
                time.sleep(0.02)

    def target(self, kind: str) -> int:
        return {"http": self.hook.server_address[1], "redis_streams": self.redis_port, "nats": self.nats_port}[kind]

    def close(self) -> None:
        self.hook.shutdown()
        self.hook.server_close()
        for p in (self.redis, self.nats):
            p.terminate()
            p.wait(30)


def sink(kind: str, port: int, delivery: dict) -> dict:
    os.environ["BENCH_SINK_URL"] = {"redis_streams": f"redis://127.0.0.1:{port}/0",
                                    "nats": f"nats://127.0.0.1:{port}"}.get(kind, "")
    if kind == "http":
        return {"kind": "http", "name": "sink", "url": f"http://127.0.0.1:{port}/events", "allow": ["127.0.0.1"],
                "allow_loopback": True, "delivery": delivery}
    if kind == "redis_streams":
        return {"kind": "redis_streams", "name": "sink", "url_env": "BENCH_SINK_URL", "stream": "bench:events",
                "delivery": delivery}
    return {"kind": "nats", "name": "sink", "url_env": "BENCH_SINK_URL", "mode": "core", "subject": "bench.{type}",
            "delivery": delivery}


# name: (sink kind, delivery settings, outage)
CASES = {
    "http": ("http", {}, "after connect"),
    "http, max_batch 100": ("http", {"max_batch": 100}, "after connect"),
    "redis, max_batch 100": ("redis_streams", {"max_batch": 100}, "after connect"),
    "nats core": ("nats", {}, "after connect"),
    "nats core, at start": ("nats", {}, "at start"),
    "http, max_attempts 8": ("http", {"max_attempts": 8}, "after connect"),
    "http, max_batch 100, max_attempts 8": ("http", {"max_batch": 100, "max_attempts": 8}, "after connect"),
    "redis, max_batch 100, max_attempts 8": ("redis_streams", {"max_batch": 100, "max_attempts": 8}, "after connect"),
    "nats core, at start, max_attempts 8": ("nats", {"max_attempts": 8}, "at start"),
}


def wait(what, check, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit(f"timed out waiting for {what}")
        time.sleep(0.01)


def one(case: str, receivers: Receivers, workdir: str) -> dict:
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    kind, delivery, outage = CASES[case]
    relay = Relay(receivers.target(kind))
    q = _orvane.PyQueue(db_path=os.path.join(workdir, "orvane.db"), retention={},
                        event_sinks=json.dumps({"sinks": [sink(kind, relay.port, delivery)]}))
    TaskQueue(q).register()
    payload = TaskQueue.serialize_payload(())

    def stats():
        return next(s for s in q.event_sink_stats() if s["name"] == "sink")

    def settled(n):
        s = stats()
        return s["queued"] == 0 and s["delivered"] + s["dropped_failed"] + s["dropped_rejected"] >= n

    warm = 2 if outage == "after connect" else 0
    if outage == "after connect":
        relay.up()
    else:
        q.enqueue_batch(["noop"] * JOBS, [payload] * JOBS)
    worker = threading.Thread(target=q.run_worker, args=({"noop": lambda *a: None}, []),
                              kwargs={"threads": 4, "drain_timeout_secs": 5})
    t0 = time.monotonic()
    worker.start()
    try:
        if outage == "after connect":
            q.enqueue("noop", payload)
            wait("the first job's events", lambda: stats()["delivered"] >= warm)
            relay.down()
            t0 = time.monotonic()
            q.enqueue_batch(["noop"] * JOBS, [payload] * JOBS)
        wait("the jobs", lambda: q.stats()["completed"] >= JOBS + warm // 2)
        time.sleep(max(0.0, OUTAGE_S - (time.monotonic() - t0)))  # the outage's length, not a wait on a state
        relay.up()
        wait("the sink to settle every event", lambda: settled(EVENTS + warm))
    finally:
        q.request_shutdown()
        worker.join(60)
        relay.down()
    out = stats()
    out["delivered"] -= warm
    return out


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--only", nargs="*", choices=list(CASES), default=list(CASES))
    args = ap.parse_args()
    print(f"load average at start: {os.getloadavg()[0]:.1f}", flush=True)
    rows = []
    with tempfile.TemporaryDirectory() as top:
        receivers = Receivers(top)
        try:
            for rnd in range(args.rounds):
                for case in args.only:
                    with tempfile.TemporaryDirectory(dir=top) as d:
                        out = one(case, receivers, d)
                    rows.append((case, out))
                    print(f"round {rnd} {case}: {json.dumps(out)}", flush=True)
        finally:
            receivers.close()
    print()
    print(f"| sink, outage | delivered of {EVENTS}, by round | dropped_failed, by round |")
    print("|---|---|---|")
    for case in args.only:
        mine = [r[1] for r in rows if r[0] == case]
        print(f"| {case} ({CASES[case][2]}) | {', '.join(str(m['delivered']) for m in mine)} | "
              f"{', '.join(str(m['dropped_failed']) for m in mine)} |")
    print(f"load average at end: {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
