"""One SQLite file shared the ways the embedded default promises: several
handles in one process and several processes, with checkpoints of every mode,
worker processes stopped and killed, and crash images of the file taken
mid-run. SQLite's own `PRAGMA integrity_check` (Python's sqlite3) judges the
file after every round, and no job an enqueue returned may be missing.
"""

import os
import random
import shutil
import signal
import sqlite3
import time

import pytest

from orvane import _orvane
from orvane.task_queue import TaskQueue
from worker_helpers import SETTLED_TIMEOUT, bound, child_program, finish, run_until, settled, start_python, wait_for

WORKER = child_program("""
    import sys
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    q = _orvane.PyQueue(db_path=sys.argv[1], workers=2, retention={})
    tq = TaskQueue(q).register()

    @tq.task("noop")
    def noop():
        return None

    print("ready", flush=True)
    q.begin_run()
    try:
        q.run_worker(tq.registry, [])
    finally:
        q.end_run()
""")

# The application: `handles` queues on the file, one of them running a worker
# on the main thread, the others enqueueing in turn, one job or a batch of
# five, each id written to the acknowledgement file once its enqueue returned.
APPLICATION = child_program("""
    import os
    import sys
    import threading
    import time
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    db, acks, handles = sys.argv[1], sys.argv[2], int(sys.argv[3])
    qs = [_orvane.PyQueue(db_path=db, workers=2, retention={}) for _ in range(handles)]
    tq = TaskQueue(qs[0]).register()

    @tq.task("noop")
    def noop():
        return None

    payload = TaskQueue.serialize_payload(())
    out = os.open(acks, os.O_WRONLY | os.O_CREAT | os.O_APPEND)

    def enqueue():
        i = 0
        while True:
            q = qs[1 + i % (handles - 1)]
            jobs = q.enqueue_batch(["noop"] * 5, [payload] * 5) if i % 4 == 3 else [q.enqueue("noop", payload)]
            os.write(out, "".join(j.id + "\\n" for j in jobs).encode())
            i += 1
            time.sleep(0.003)

    threading.Thread(target=enqueue, daemon=True).start()
    print("ready", flush=True)
    qs[0].begin_run()
    try:
        qs[0].run_worker(tq.registry, [])
    finally:
        qs[0].end_run()
""")


def integrity(path):
    """SQLite's own verdict on the file (a file it cannot read says why)."""
    try:
        with sqlite3.connect(path, timeout=30) as c:
            return [r[0] for r in c.execute("PRAGMA integrity_check")]
    except sqlite3.DatabaseError as e:
        return [f"{type(e).__name__}: {e}"]


def stored_ids(path):
    with sqlite3.connect(path, timeout=30) as c:
        return {r[0] for r in c.execute("SELECT id FROM jobs UNION SELECT id FROM archived_jobs")}


def checkpoint(path, mode):
    """A checkpoint of `mode` by a connection of this process, as any SQLite
    user of the file may run one; busy (readers, writers) is as good an answer."""
    with sqlite3.connect(path, timeout=30) as c:
        c.execute(f"PRAGMA wal_checkpoint({mode})").fetchall()


def crash_image(db, procs, copy):
    """The file and its log copied into the new directory `copy` with every
    process on the file frozen between two system calls: what a crash of all
    of them at this instant would leave. The copy's database path."""
    for p in procs:
        p.send_signal(signal.SIGSTOP)
    copy.mkdir()
    shutil.copyfile(db, copy / "jobs.db")
    if os.path.exists(db + "-wal"):
        shutil.copyfile(db + "-wal", copy / "jobs.db-wal")
    for p in procs:
        p.send_signal(signal.SIGCONT)
    return str(copy / "jobs.db")


def start_worker(tmp_path, db):
    program = tmp_path / "worker.py"
    if not program.exists():
        program.write_text(WORKER)
    proc = start_python([program, db])
    assert proc.stdout.readline().strip() == "ready", finish(proc, SETTLED_TIMEOUT)
    return proc


def stop(proc, sig):
    proc.send_signal(sig)
    out, err = finish(proc, bound(10))
    assert "malformed" not in out + err, err
    return err


def posix_locks(path):
    """This process's POSIX locks on the file, as the kernel lists them."""
    device, inode = os.stat(path).st_dev, os.stat(path).st_ino
    mine = []
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if fields[1] == "POSIX" and fields[4] == str(os.getpid()):
                major, minor, ino = fields[5].split(":")
                if int(ino) == inode and os.makedev(int(major, 16), int(minor, 16)) == device:
                    mine.append(fields[3])
    return mine


def test_another_handle_on_the_file_keeps_the_locks_this_process_holds_on_it(tmp_path):
    # Regression: opening a handle read the file's first bytes with a descriptor of its own, and closing it
    # dropped every POSIX lock the process held on the file, those of the connections already open included.
    db = str(tmp_path / "jobs.db")
    first = _orvane.PyQueue(db_path=db, workers=1, retention={})
    assert first.stats() is not None
    held = posix_locks(db)
    assert held, "an open connection holds a shared lock on the file"
    others = [_orvane.PyQueue(db_path=db, workers=1, retention={}) for _ in range(2)]
    assert posix_locks(db) == held
    del others


@pytest.mark.parametrize("handles", [2, 3])
def test_handles_in_one_process_beside_worker_processes_leave_the_file_whole(tmp_path, handles):
    # Regression: opening a second handle on the file dropped the process's locks on it, and a worker
    # process's last connection, closing, then took the file for its own: it checkpointed and deleted the
    # log under the application's connections, and the file was corrupt ("database disk image is malformed").
    db = str(tmp_path / "jobs.db")
    qs = [_orvane.PyQueue(db_path=db, workers=2, retention={}) for _ in range(handles)]
    registries = []
    for q in qs:
        tq = TaskQueue(q).register()
        tq.task("noop")(lambda: None)
        registries.append(tq.registry)
    payload = TaskQueue.serialize_payload(())
    ids = []
    modes = ["PASSIVE", "FULL", "RESTART", "TRUNCATE"]

    for round_ in range(4):
        worker = start_worker(tmp_path, db)
        for i, q in enumerate(qs):
            ids += [q.enqueue("noop", payload).id for _ in range(30)]
            ids += [j.id for j in q.enqueue_batch(["noop"] * 10, [payload] * 10)]
            checkpoint(db, modes[(round_ + i) % len(modes)])
        # A handle of this process claims and completes beside the worker process, each round another.
        runner = round_ % handles
        assert run_until(qs[runner], registries[runner], settled, timeout=bound(20)), qs[0].stats()
        checkpoint(db, modes[round_])
        # Stopped as a user stops a worker, or killed.
        stop(worker, signal.SIGTERM if round_ % 2 == 0 else signal.SIGKILL)
        assert integrity(db) == ["ok"], f"round {round_}"
        # The handles go on using the file after the worker process has gone.
        for q in qs:
            ids.append(q.enqueue("noop", payload).id)
            assert q.get_job(ids[-1]) is not None
        assert integrity(db) == ["ok"], f"round {round_}, after the worker's exit"
    assert run_until(qs[0], registries[0], settled, timeout=bound(5))
    with sqlite3.connect(db) as c:
        complete = {r[0] for r in c.execute("SELECT id FROM jobs WHERE status = 2 UNION SELECT id FROM archived_jobs WHERE status = 2")}
    assert set(ids) == complete


@pytest.mark.parametrize("handles", [2, 3])
def test_crash_images_taken_mid_run_and_killed_processes_leave_the_file_whole(tmp_path, handles):
    # Regression: with two handles in the application, worker processes stopped and started beside it
    # corrupted the file; a crash image (the database and its log as a crash would leave them) then failed
    # SQLite's integrity check too.
    rng = random.Random(65 + handles)
    db = str(tmp_path / "jobs.db")
    acks = tmp_path / "acks"
    (tmp_path / "app.py").write_text(APPLICATION)
    app = start_python([tmp_path / "app.py", db, acks, handles])
    assert app.stdout.readline().strip() == "ready", finish(app, SETTLED_TIMEOUT)
    workers = [start_worker(tmp_path, db) for _ in range(2)]
    try:
        for image in range(8):
            time.sleep(rng.uniform(0.1, 0.5))
            assert integrity(crash_image(db, [app, *workers], tmp_path / f"image{image}")) == ["ok"], f"image {image}"
            # The worker processes go, each stopped or killed at a random moment, and others come; meanwhile
            # the application is alone on the file, and this process's check opens and closes a connection.
            for w in workers:
                stop(w, rng.choice([signal.SIGTERM, signal.SIGKILL]))
            assert integrity(db) == ["ok"], f"after image {image}"
            workers = [start_worker(tmp_path, db) for _ in range(rng.randint(1, 2))]
        checkpoint(db, "TRUNCATE")
        assert wait_for(lambda: len(acks.read_text().split()) > 100, bound(5))
    finally:
        app.kill()
        app.communicate()
        for w in workers:
            w.kill()
            w.communicate()
    assert integrity(db) == ["ok"]
    acknowledged = set(acks.read_text().split())
    assert acknowledged and acknowledged <= stored_ids(db)
