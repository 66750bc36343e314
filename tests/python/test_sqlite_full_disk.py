"""A SQLite queue on a disk that fills up and is then given space again: a
tmpfs of 24 MiB of the test's own (room for the log of a few hundred
commits), mounted for the test and unmounted after it (the test runs
as root; a mount that fails fails the test).
"""

import logging
import os
import sqlite3
import subprocess
import time
import uuid

import pytest

from orvane import _orvane
from orvane.task_queue import TaskQueue
from worker_helpers import run_until, wait_for

FULL = "database or disk is full"
TRUNCATED = "log checkpoint succeeded again; the log is truncated"
# The checkpointer's retries once writes go through again: the back-off after
# a checkpoint that failed for want of space (at most 5 s), then tries of the
# truncation that readers keep busy (at most 1 s apart). The worker's pooled
# readers on a loaded machine can keep it busy for several of those.
SHRINK_TIMEOUT = 5.0 + 20 * 1.0 + 30.0


@pytest.fixture
def small_disk(tmp_path):
    mount = tmp_path / "disk"
    mount.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=24m", "tmpfs", str(mount)], capture_output=True,
                          text=True)
    assert done.returncode == 0, f"cannot mount a tmpfs for the test: {done.stderr}"
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], check=True)


class Lines(logging.Handler):
    """Every native record's message; `flush` waits until all emitted so far
    have arrived (the bridge delivers them on a thread of its own)."""

    def __init__(self):
        super().__init__(level=logging.DEBUG)
        self.messages = []
        self.marks = set()

    def emit(self, record):
        message = record.getMessage()
        if message.startswith("mark-"):
            self.marks.add(message)
        else:
            self.messages.append(message)

    def flush_native(self):
        mark = f"mark-{uuid.uuid4().hex}"
        _orvane._emit_log_record("error", "_orvane::py_worker", mark)
        assert wait_for(lambda: mark in self.marks)


@pytest.fixture
def lines():
    handler = Lines()
    root = logging.getLogger()
    old_level = root.level
    root.setLevel(logging.DEBUG)
    root.addHandler(handler)
    yield handler
    root.removeHandler(handler)
    root.setLevel(old_level)


def fill(q, disk):
    """Fills the disk: a file that leaves 1.5 MiB free, then enqueues until
    one fails, with the log still short of its first checkpoint."""
    (disk / "filler").write_bytes(b"\0" * ((24 << 20) - (3 << 19)))
    payload = TaskQueue.serialize_payload(("x" * 2000,))
    for _ in range(10_000):
        try:
            q.enqueue("work", payload)
        except RuntimeError as e:
            return str(e)
    raise AssertionError("the disk never filled")


def wal_size(disk):
    try:
        return os.path.getsize(disk / "q.db-wal")
    except FileNotFoundError:
        return 0


# Regression: once space was freed the log grew into it (a failed checkpoint
# was not retried until another 1,000 pages) and the queue never recovered,
# while the worker logged "scheduler error: ... database or disk is full" five
# times a second.
def test_a_queue_whose_disk_filled_recovers_once_space_is_freed_and_logs_the_repeated_error_once(small_disk, lines):
    q = _orvane.PyQueue(db_path=str(small_disk / "q.db"), workers=2)
    tq = TaskQueue(q).register()
    ran = []

    @tq.task("work")
    def work(x):
        ran.append(x)
        return None

    state = {}

    def during(q):
        state["error"] = fill(q, small_disk)
        full_at = wal_size(small_disk)
        # The worker polls against the full disk for a while: five failed
        # passes a second.
        time.sleep(3)
        lines.flush_native()
        state["full_lines"] = [m for m in lines.messages if m.startswith("scheduler error:") and FULL in m]
        (small_disk / "filler").unlink()
        small = TaskQueue.serialize_payload(("y",))
        q.enqueue("work", small)
        # The log hands back the space it took while the disk was full. The
        # worker's writes of the backlog grow it again at once (up to the
        # automatic checkpoint's size, above full_at), so on a loaded machine
        # a poll of the file's size can miss the moment it was small: the
        # checkpointer's report of the truncation counts as well.
        state["wal_shrank"] = wait_for(
            lambda: wal_size(small_disk) < full_at // 2 or any(TRUNCATED in m for m in lines.messages),
            timeout=SHRINK_TIMEOUT)
        failures = []
        for _ in range(50):
            try:
                q.enqueue("work", small)
            except RuntimeError as e:
                failures.append(str(e))
        state["failures"] = failures

    reached = run_until(q, tq.registry, lambda q: "failures" in state and q.stats()["pending"] == 0
                        and q.stats()["running"] == 0, during=during)
    assert reached, (state.get("failures", [])[:3], q.stats())
    assert FULL in state["error"]
    assert state["failures"] == []
    assert state["wal_shrank"], (wal_size(small_disk), [m for m in lines.messages if "checkpoint" in m])
    assert len(state["full_lines"]) == 1, state["full_lines"]
    assert q.stats()["completed"] == len(ran)
    with sqlite3.connect(small_disk / "q.db") as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


# The load of a report of jobs left Running and Pending under a live worker
# after a full disk: 4 worker threads, jobs of 50 KB enqueued until the disk
# is full and for 15 s after, attempts settling while it is full. Every
# result, put-back and recovered settle the store did not take is written
# once space is back, so every accepted job completes.
def test_every_accepted_job_completes_once_space_returns_under_load(small_disk):
    q = _orvane.PyQueue(db_path=str(small_disk / "q.db"), workers=4)
    tq = TaskQueue(q).register()

    @tq.task("work")
    def work(x):
        # Long enough that attempts are still running, and settling, while
        # the disk stays full.
        time.sleep(0.3)
        return None

    payload = TaskQueue.serialize_payload(("x" * 50_000,))
    state = {"accepted": 0, "refused": 0}

    def enqueue_once():
        try:
            q.enqueue("work", payload)
            state["accepted"] += 1
        except RuntimeError as e:
            state.setdefault("first_refusal", str(e))
            state["refused"] += 1

    def during(q):
        # The worker runs before the disk fills, so attempts are running and
        # settling as it does.
        enqueue_once()
        assert wait_for(lambda: q.stats()["pending"] == 0)
        # Room for a hundred-odd jobs beside the log, enqueued faster than the
        # worker runs them.
        (small_disk / "filler").write_bytes(b"\0" * ((24 << 20) - (10 << 20)))
        while state["refused"] == 0:
            enqueue_once()
            time.sleep(0.01)
            assert state["accepted"] < 10_000, "the disk never filled"
        until = time.monotonic() + 15
        while time.monotonic() < until:
            enqueue_once()
            time.sleep(0.01)
        state["full_stats"] = q.stats()
        (small_disk / "filler").unlink()
        state["freed"] = True

    def settled(q):
        s = q.stats()
        return state.get("freed") and s["completed"] == state["accepted"] and s["pending"] == 0 and s["running"] == 0

    reached = run_until(q, tq.registry, settled, during=during, timeout=120)
    assert reached, (state, q.stats())
    assert FULL in state["first_refusal"], state
    with sqlite3.connect(small_disk / "q.db") as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]


# Regression: a result kept while the disk was full was fenced, when written
# again, against the settled dispatches the scheduler remembers (1,024); the
# drain of the backlog once space returned settled more than that before the
# kept results' next try, so they were dropped as stale ("dropping stale
# result for job ...: the job has been dispatched again since") and their
# jobs, whose bodies had run once and ended, stayed Running until their
# time-out, to run again then.
def test_results_kept_through_a_full_disk_are_written_however_long_the_drain_after_it(small_disk):
    q = _orvane.PyQueue(db_path=str(small_disk / "q.db"), workers=2)
    tq = TaskQueue(q).register()

    @tq.task("work")
    def work(x):
        time.sleep(0.002)

    payload = TaskQueue.serialize_payload(("x",))
    for _ in range(4000):
        q.enqueue("work", payload)
    state = {"accepted": 4000, "refused": 0}

    def enqueue_for(seconds):
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            try:
                q.enqueue("work", payload)
                state["accepted"] += 1
            except RuntimeError:
                state["refused"] += 1
            time.sleep(0.002)

    def during(q):
        # The disk fills while attempts settle, and stays full long enough for
        # the kept results' back-off to reach seconds: the drain once space
        # returns settles thousands of jobs before their next try.
        enqueue_for(1.0)
        free = os.statvfs(small_disk)
        (small_disk / "filler").write_bytes(b"\0" * max(free.f_bavail * free.f_frsize - (1 << 19), 0))
        enqueue_for(10.0)
        (small_disk / "filler").unlink()
        enqueue_for(3.0)
        state["freed"] = True

    def settled(q):
        s = q.stats()
        return state.get("freed") and s["completed"] == state["accepted"] and s["pending"] == 0 and s["running"] == 0

    reached = run_until(q, tq.registry, settled, during=during, timeout=120)
    assert reached, (state, q.stats())
    assert state["refused"] > 0, state
