"""What a short job listing costs as the store grows, on all three backends.

For each backend and each size N (1,000, 10,000 and 100,000 by default) the
bench fills a fresh store with N Pending jobs by `enqueue_batch` (1,000 a
call, over four queues and four task names; a tenth of them in the
namespace "ns"), then completes or cancels a few hundred of them so the
archive is not empty, and times these calls, each the median of `--repeat`
calls, in ms:

- `list_jobs(limit=3)` and `list_jobs(status="pending", limit=3)`;
- `list_jobs(status="running", limit=3)` (no job is Running) and
  `list_jobs(status="complete", limit=3)`;
- `list_jobs(queue="q1", status="pending", limit=3)` and
  `list_jobs(namespace="ns", limit=3)`;
- `list_jobs_after(limit=3)` and `list_jobs_after(status="pending", limit=3)`,
  each from the cursor of a first page, so the timed page is the second.

Beside them, "longest stall" is the longest time a second Python thread of
the same process, which only sleeps 1 ms in a loop and notes how late it
woke, was held up while the timed calls ran: how long the listing held the
interpreter lock.

The SQLite store is a file in a temporary directory; PostgreSQL is the
server at `ORVANE_BENCH_PG_URL` (default
`postgresql://postgres@127.0.0.1:5432/test`), on a schema of the bench's own,
dropped afterwards; Redis is the server at `--redis-port` (default 6379), in
database `--redis-db` (default 9), which the bench empties first and last:
give it a server of your own.

Run it with the build to measure, e.g. `.venv/bin/python bench/listings.py`,
and with another checkout's venv for a before/after table.
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
import threading
import time
import uuid

import orvane._orvane as native

PG_URL = os.environ.get("ORVANE_BENCH_PG_URL", "postgresql://postgres@127.0.0.1:5432/test")


class Stall:
    """A thread that sleeps 1 ms at a time and keeps the longest lateness."""

    def __init__(self) -> None:
        self.longest = 0.0
        self.stop = threading.Event()
        self.armed = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self) -> None:
        while not self.stop.is_set():
            before = time.perf_counter()
            time.sleep(0.001)
            late = time.perf_counter() - before - 0.001
            if self.armed.is_set():
                self.longest = max(self.longest, late)

    def close(self) -> None:
        self.stop.set()
        self.thread.join()


def redis_flush(port: int, db: int) -> None:
    import socket

    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(f"*2\r\n$6\r\nSELECT\r\n${len(str(db))}\r\n{db}\r\n*1\r\n$7\r\nFLUSHDB\r\n".encode())
        got = b""
        while got.count(b"\r\n") < 2:
            got += s.recv(100)


def pg_drop(schema: str) -> None:
    import psycopg

    with psycopg.connect(PG_URL, autocommit=True) as c:
        c.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def fill(q: native.PyQueue, backend: str, where: dict, n: int) -> None:
    """N Pending jobs over four queues and tasks, a tenth more in "ns"."""
    done = 0
    while done < n:
        size = min(1000, n - done)
        names = [f"task{(done + i) % 4}" for i in range(size)]
        queues = [f"q{(done + i) % 4}" for i in range(size)]
        q.enqueue_batch(names, [b"x"] * size, queues=queues)
        done += size
    # A tenth in a namespace of its own, through a queue bound to it.
    ns_q = native.PyQueue(**{**queue_kwargs(backend, where), "namespace": "ns"})
    left = n // 10
    while left > 0:
        size = min(1000, left)
        ns_q.enqueue_batch([f"task{i % 4}" for i in range(size)], [b"x"] * size)
        left -= size
    # A few hundred finished jobs, so the archive is not empty.
    jobs, _ = q.list_jobs_after(status="pending", limit=300)
    for j in jobs[:200]:
        q.cancel_job(j.id)


def queue_kwargs(backend: str, where: dict) -> dict:
    if backend == "sqlite":
        return {"db_path": where["path"]}
    if backend == "postgres":
        return {"backend": "postgres", "db_url": PG_URL, "schema": where["schema"]}
    return {"backend": "redis", "db_url": f"redis://127.0.0.1:{where['port']}/{where['db']}"}


CASES = [
    ("list_jobs", {}),
    ("list_jobs pending", {"status": "pending"}),
    ("list_jobs running", {"status": "running"}),
    ("list_jobs complete", {"status": "complete"}),
    ("list_jobs cancelled", {"status": "cancelled"}),
    ("list_jobs q1 pending", {"queue": "q1", "status": "pending"}),
    ("list_jobs ns", {"namespace": "ns"}),
    ("list_jobs_after", {"after": True}),
    ("list_jobs_after pending", {"status": "pending", "after": True}),
]


def measure(q: native.PyQueue, repeat: int, stall: Stall) -> dict:
    out = {}
    for name, kw in CASES:
        kw = dict(kw)
        after = kw.pop("after", False)
        if after:
            _, cursor = q.list_jobs_after(limit=3, **kw)

            def call(kw=kw, cursor=cursor):
                return q.list_jobs_after(limit=3, after=cursor, **kw)
        else:

            def call(kw=kw):
                return q.list_jobs(limit=3, **kw)

        call()
        times = []
        stall.longest = 0.0
        stall.armed.set()
        for _ in range(repeat):
            t0 = time.perf_counter()
            call()
            times.append((time.perf_counter() - t0) * 1000)
        time.sleep(0.005)
        stall.armed.clear()
        out[name] = (statistics.median(times), stall.longest * 1000)
    return out


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--backends", default="sqlite,postgres,redis")
    ap.add_argument("--sizes", default="1000,10000,100000")
    ap.add_argument("--repeat", type=int, default=21)
    ap.add_argument("--redis-port", type=int, default=6379)
    ap.add_argument("--redis-db", type=int, default=9)
    ap.add_argument("--label", default="")
    args = ap.parse_args()
    stall = Stall()
    rows = []
    for backend in args.backends.split(","):
        for n in (int(s) for s in args.sizes.split(",")):
            tmp = tempfile.TemporaryDirectory()
            where = {
                "path": os.path.join(tmp.name, "bench.db"),
                "schema": "bench_list_" + uuid.uuid4().hex[:8],
                "port": args.redis_port,
                "db": args.redis_db,
            }
            if backend == "redis":
                redis_flush(args.redis_port, args.redis_db)
            try:
                q = native.PyQueue(**queue_kwargs(backend, where))
                fill(q, backend, where, n)
                got = measure(q, args.repeat, stall)
            finally:
                if backend == "postgres":
                    pg_drop(where["schema"])
                if backend == "redis":
                    redis_flush(args.redis_port, args.redis_db)
                tmp.cleanup()
            for name, (ms, late) in got.items():
                rows.append((backend, n, name, ms, late))
                print(f"{args.label}\t{backend}\t{n}\t{name}\t{ms:.3f} ms\tlongest stall {late:.1f} ms", flush=True)
    stall.close()


if __name__ == "__main__":
    main()
