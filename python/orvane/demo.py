"""Demo entry point: `python -m orvane.demo`.

Enqueues a few hundred jobs on the default SQLite file (plain and async
tasks, one that fails and retries into the dead letters, one that waits on
another job), runs a worker in this process until they are all settled, and
prints progress and a summary of outcomes and throughput.

The jobs go to their own namespace, so other work stored in the same file is
neither counted nor run. Single-threaded apart from the worker's own threads
and the progress thread that stops it.
"""

from __future__ import annotations

import asyncio
import logging
import os
import sys
import threading
import time
from collections.abc import Mapping

from orvane import _orvane
from orvane.task_queue import TaskQueue

DB_PATH = os.path.join(".orvane", "orvane.db")
NAMESPACE = "orvane-demo"
PLAIN_JOBS = 250
ASYNC_JOBS = 50


def _define(tq: TaskQueue) -> None:
    @tq.task("demo.square")
    def square(n: int) -> int:
        return n * n

    @tq.task("demo.async_greet")
    async def async_greet(name: str) -> str:
        await asyncio.sleep(0.001)
        return f"hello {name}"

    @tq.task("demo.flaky")
    def flaky() -> None:
        raise ConnectionError("the upstream service is down")

    @tq.task("demo.report")
    def report(label: str) -> str:
        return f"{label}: written after the job it depends on"


class _ProgressLine:
    """The one status line, rewritten in place, and text printed apart from
    it: on a terminal the status line is cleared first (its next update draws
    it again), elsewhere it is ended. Safe to use from any thread."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._open = False  # a status line is written and not ended
        self._tty = sys.stdout.isatty()

    def show(self, text: str) -> None:
        with self._lock:
            sys.stdout.write(f"\r{text}\033[K" if self._tty else f"\r{text}")
            sys.stdout.flush()
            self._open = True

    def end(self) -> None:
        with self._lock:
            self._end()

    def print_apart(self, text: str) -> None:
        with self._lock:
            self._end(clear=self._tty)
            sys.stdout.flush()  # what was printed before comes before it in a shared pipe
            sys.stderr.write(text + "\n")
            sys.stderr.flush()

    def _end(self, clear: bool = False) -> None:
        if self._open:
            sys.stdout.write("\r\033[K" if clear else "\n")
            sys.stdout.flush()
        self._open = False


class _ApartHandler(logging.Handler):
    """Prints each log record apart from the status line, at the level Python
    shows when nothing is configured."""

    def __init__(self, line: _ProgressLine) -> None:
        super().__init__(logging.WARNING)
        self._line = line

    def emit(self, record: logging.LogRecord) -> None:
        try:
            self._line.print_apart(self.format(record))
        except Exception:
            self.handleError(record)


def _settled(stats: Mapping[str, int]) -> bool:
    return stats["pending"] == 0 and stats["running"] == 0


def _job(q: _orvane.PyQueue, job_id: str) -> _orvane.PyJob:
    job = q.get_job(job_id)
    if job is None:
        raise RuntimeError(f"job {job_id} is no longer stored")
    return job


def main() -> None:
    """Runs the demo in the current directory."""
    os.makedirs(os.path.dirname(DB_PATH), exist_ok=True)
    q = _orvane.PyQueue(DB_PATH, workers=4, namespace=NAMESPACE)
    tq = TaskQueue(q).register()
    _define(tq)
    before = q.stats()
    if not _settled(before):
        print(f"note: {before['pending'] + before['running']} earlier demo jobs are still unsettled; running them too")

    print(f"orvane demo on {os.path.abspath(DB_PATH)} (namespace {NAMESPACE!r})")
    t0 = time.perf_counter()
    squares = [q.enqueue("demo.square", TaskQueue.serialize_payload((i,))) for i in range(PLAIN_JOBS)]
    first = squares[0]
    for i in range(ASYNC_JOBS):
        q.enqueue("demo.async_greet", TaskQueue.serialize_payload((f"guest-{i}",)))
    flaky = q.enqueue("demo.flaky", TaskQueue.serialize_payload(), max_retries=2)
    report = q.enqueue("demo.report", TaskQueue.serialize_payload(("summary",)), depends_on=[first.id])
    total = PLAIN_JOBS + ASYNC_JOBS + 2
    enqueue_secs = time.perf_counter() - t0
    print(f"enqueued {total} jobs in {enqueue_secs:.3f}s ({total / enqueue_secs:,.0f} jobs/s)")

    print("one job, demo.flaky, is meant to fail: it is retried twice, then dead-lettered; "
          "its failures are logged below")
    base_done = sum(before[k] for k in ("completed", "dead", "cancelled"))
    done_flag = threading.Event()
    bulk_at: list[float] = []  # when everything but the retrying job had settled
    line = _ProgressLine()

    def progress() -> None:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            s = q.stats()
            done = sum(s[k] for k in ("completed", "dead", "cancelled")) - base_done
            line.show(
                f"  settled {done:>4}/{total}  pending {s['pending']:>4}  running {s['running']:>2}  "
                f"dead {s['dead'] - before['dead']}"
            )
            if not bulk_at and done >= total - 1:
                bulk_at.append(time.perf_counter())
            if _settled(s):
                done_flag.set()
                break
            time.sleep(0.1)
        line.end()
        q.request_shutdown()

    # While the status line is up, the orvane logger's records (the flaky
    # job's failures) go through its handler instead of Python's default.
    log = logging.getLogger("orvane")
    handler = _ApartHandler(line)
    log.addHandler(handler)
    watcher = threading.Thread(target=progress, name="orvane-demo-progress", daemon=True)
    t1 = time.perf_counter()
    watcher.start()
    try:
        q.begin_run()
        try:
            q.run_worker(tq.registry, [], drain_timeout_secs=10)
        finally:
            q.end_run()
        run_secs = time.perf_counter() - t1
        watcher.join(5)
    finally:
        line.end()
        log.removeHandler(handler)

    after = q.stats()
    print("outcomes:")
    for key in ("completed", "dead", "cancelled"):
        print(f"  {key:<10} {after[key] - before[key]}")
    for key in ("pending", "running"):
        print(f"  {key:<10} {after[key]}")
    sample = _job(q, squares[7].id)
    print(f"  square(7)  {sample.status}: {TaskQueue.deserialize_result(sample.result_bytes)}")
    dead = _job(q, flaky.id)
    print(f"  flaky job  {dead.status} after {dead.retry_count} retries: {(dead.error or '-').splitlines()[0]}")
    dep = _job(q, report.id)
    print(f"  dependent  {dep.status}: {TaskQueue.deserialize_result(dep.result_bytes)}")
    state = "all settled" if done_flag.is_set() else "stopped before every job settled"
    print(f"worker ran {run_secs:.2f}s ({state}), the flaky job's back-off included")
    if bulk_at:
        bulk = bulk_at[0] - t1
        print(f"throughput: {total - 1} jobs settled in {bulk:.2f}s, {(total - 1) / bulk:,.0f} jobs/s")


if __name__ == "__main__":
    main()
