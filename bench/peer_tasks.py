"""The Redis peers' tasks for the benchmark: no-op jobs that leave a mark.

Every peer runs its workers in processes of their own (RQ's default worker
even forks a work-horse per job), so a task cannot count in the harness's
memory. Each run appends one fixed-width line to the file named by
ORVANE_BENCH_DONE: the wall-clock time it ran (drain), or the time from its
enqueue to its first line (latency). One `write` on a file opened with
O_APPEND is atomic for a line this short, so the harness counts the jobs done
by the file's size and reads the times back once at the end.
"""

from __future__ import annotations

import os
import time

LINE = 18  # "%017.6f\n"
_fd = -1
_pid = -1


def _mark(value: float) -> None:
    global _fd, _pid
    if _pid != os.getpid():  # first run, or a forked child (RQ's work-horse)
        _fd = os.open(os.environ["ORVANE_BENCH_DONE"], os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        _pid = os.getpid()
    os.write(_fd, b"%017.6f\n" % value)


def done_count(path: str) -> int:
    try:
        return os.path.getsize(path) // LINE
    except FileNotFoundError:
        return 0


def read_marks(path: str) -> list[float]:
    with open(path, "rb") as f:
        return [float(line) for line in f.read().split()]


# RQ: plain functions, imported by reference in the workers.
def noop() -> None:
    _mark(time.time())


def lat(t: float) -> None:
    _mark(time.time() - t)


# arq: coroutines taking the worker's context.
async def arq_noop(ctx) -> None:
    _mark(time.time())


async def arq_lat(ctx, t: float) -> None:
    _mark(time.time() - t)


# saq: coroutines taking the context, arguments by keyword.
async def saq_noop(ctx) -> None:
    _mark(time.time())


async def saq_lat(ctx, *, t: float) -> None:
    _mark(time.time() - t)


def dramatiq_actors(broker):
    """Dramatiq's actors on `broker` (declared once the broker is set, by the
    producer and the worker alike); no retries, as every other peer's no-op
    never fails."""
    import dramatiq

    dramatiq.set_broker(broker)

    @dramatiq.actor(actor_name="noop", max_retries=0)
    def d_noop():
        _mark(time.time())

    @dramatiq.actor(actor_name="lat", max_retries=0)
    def d_lat(t):
        _mark(time.time() - t)

    return d_noop, d_lat
