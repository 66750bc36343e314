"""A SQLite queue empties its log once it has been quiet for a second (a
truncating checkpoint on its checkpointer's thread), while the file is shared
the ways the embedded default promises: several handles in one process,
worker processes stopped and killed, checkpoints of every mode from outside,
and crash images of the file taken at random moments, quiet spells included.
SQLite's own `PRAGMA integrity_check` (Python's sqlite3) judges the file after
every round, and no job an enqueue returned may be missing.
"""

import os
import random
import signal
import sqlite3
import time

from orvane import _orvane
from orvane.task_queue import TaskQueue
from test_sqlite_shared_file import checkpoint, crash_image, integrity, start_worker, stop, stored_ids
from worker_helpers import SETTLED_TIMEOUT, bound, child_program, finish, run_until, settled, start_python, wait_for

# Long enough past the pool's quiet spell (a second) for its truncation.
QUIET_S = 1.5


# The application: two handles on the file, the first running a worker on the
# main thread, the second enqueueing bursts of batches, each burst past the
# log's first checkpoint, then a quiet spell; each id is written to the
# acknowledgement file once its enqueue returned.
APPLICATION = child_program("""
    import os
    import sys
    import threading
    import time
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    db, acks, quiet = sys.argv[1], sys.argv[2], float(sys.argv[3])
    qs = [_orvane.PyQueue(db_path=db, workers=2, retention={}) for _ in range(2)]
    tq = TaskQueue(qs[0]).register()

    @tq.task("noop")
    def noop():
        return None

    payload = TaskQueue.serialize_payload(())
    out = os.open(acks, os.O_WRONLY | os.O_CREAT | os.O_APPEND)

    def enqueue():
        while True:
            for _ in range(40):
                jobs = qs[1].enqueue_batch(["noop"] * 25, [payload] * 25)
                os.write(out, "".join(j.id + "\\n" for j in jobs).encode())
            time.sleep(quiet)

    threading.Thread(target=enqueue, daemon=True).start()
    print("ready", flush=True)
    qs[0].begin_run()
    try:
        qs[0].run_worker(tq.registry, [])
    finally:
        qs[0].end_run()
""")


def log_size(path):
    try:
        return os.path.getsize(path + "-wal")
    except FileNotFoundError:
        return 0


# Regression: a drain left the log at the size it last grew to (tens of MB
# after 100,000 jobs) for as long as the queue stayed open.
def test_a_drained_queue_left_open_empties_its_log_beside_another_handle_and_a_worker_process(tmp_path):
    db = str(tmp_path / "jobs.db")
    qs = [_orvane.PyQueue(db_path=db, workers=2, retention={}) for _ in range(2)]
    tq = TaskQueue(qs[0]).register()
    tq.task("noop")(lambda: None)
    payload = TaskQueue.serialize_payload(())
    ids = []
    modes = ["PASSIVE", "FULL", "RESTART", "TRUNCATE"]

    for round_ in range(3):
        worker = start_worker(tmp_path, db)
        for q in qs:
            for _ in range(20):
                ids += [j.id for j in q.enqueue_batch(["noop"] * 50, [payload] * 50)]
        checkpoint(db, modes[round_ % len(modes)])
        assert run_until(qs[0], tq.registry, settled, timeout=bound(30)), qs[0].stats()
        # Every process on the file is quiet now: the log is emptied while both handles stay open.
        assert wait_for(lambda: log_size(db) == 0, bound(10)), log_size(db)
        assert integrity(db) == ["ok"], f"round {round_}"
        stop(worker, signal.SIGTERM if round_ % 2 == 0 else signal.SIGKILL)
        # The handles go on using the file after the truncation and the worker's exit.
        for q in qs:
            ids.append(q.enqueue("noop", payload).id)
            assert q.get_job(ids[-1]) is not None
        assert integrity(db) == ["ok"], f"round {round_}, after the worker's exit"
    assert run_until(qs[0], tq.registry, settled, timeout=bound(10))
    with sqlite3.connect(db) as c:
        complete = {r[0] for r in c.execute("SELECT id FROM archived_jobs WHERE status = 2")}
    assert set(ids) == complete


def test_crash_images_and_killed_workers_across_quiet_spells_leave_the_file_whole(tmp_path):
    rng = random.Random(71)
    db = str(tmp_path / "jobs.db")
    acks = tmp_path / "acks"
    (tmp_path / "app.py").write_text(APPLICATION)
    app = start_python([tmp_path / "app.py", db, acks, QUIET_S])
    assert app.stdout.readline().strip() == "ready", finish(app, SETTLED_TIMEOUT)
    workers = [start_worker(tmp_path, db)]
    emptied = 0
    try:
        for image in range(8):
            # Past a quiet spell's truncation now and then, otherwise within a burst.
            time.sleep(rng.uniform(0.1, 2.0))
            emptied += log_size(db) == 0
            assert integrity(crash_image(db, [app, *workers], tmp_path / f"image{image}")) == ["ok"], f"image {image}"
            for w in workers:
                stop(w, rng.choice([signal.SIGTERM, signal.SIGKILL]))
            assert integrity(db) == ["ok"], f"after image {image}"
            workers = [start_worker(tmp_path, db) for _ in range(rng.randint(1, 2))]
        # The application's quiet spells empty the log with worker processes on the file.
        assert emptied or wait_for(lambda: log_size(db) == 0, bound(15))
    finally:
        app.kill()
        app.communicate()
        for w in workers:
            w.kill()
            w.communicate()
    assert integrity(db) == ["ok"]
    acknowledged = set(acks.read_text().split())
    assert acknowledged and acknowledged <= stored_ids(db)
