"""Children forked by tasks on busy worker threads (os.fork, and
multiprocessing with the fork start method): each opens a queue on its
parent's store, enqueues, claims and completes jobs of its own, enqueues one
through the queue it inherited, and exits within a bound; no job is lost and
a SQLite file stays whole (SQLite's own `PRAGMA integrity_check`), crash
images taken mid-run and children killed mid-work included.

A child has only the thread that forked it. What the parent's other threads
held at the fork (SQLite's mutexes, the state SQLite keeps per open file for
the whole process) must not be left half-changed for the child.
"""

import json
import multiprocessing
import os
import random
import select
import signal
import sqlite3
import threading
import time

import pytest

from orvane import _orvane
from orvane.task_queue import TaskQueue
from worker_helpers import bound, child_program, children_of, finish, run_until, start_python, wait_for

# A child opens a queue, runs a worker until its jobs are done and stops it.
CHILD_LIMIT = bound(5)
CHILD_JOBS = 3
PAYLOAD = TaskQueue.serialize_payload(())


def read_answer(child, limit):
    """The line the child writes before it exits, b"" when it exits without
    one, or None when it has not exited within `limit` seconds. Its exit is
    watched, not the pipe's end: children forked side by side hold each
    other's write ends until they exit."""
    deadline = time.monotonic() + limit
    data = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([child.r], [], [], 0.05)
        if ready:
            data += os.read(child.r, 65536)
        if data.endswith(b"\n"):
            return data
        if not ready and child.exited():
            # What it wrote before it exited is in the pipe already.
            while select.select([child.r], [], [], 0)[0]:
                chunk = os.read(child.r, 65536)
                if not chunk:
                    break
                data += chunk
            return data if data.endswith(b"\n") else b""
    return None


def integrity(path):
    """SQLite's own verdict on the file (a file it cannot read says why)."""
    try:
        with sqlite3.connect(path, timeout=30) as c:
            return [r[0] for r in c.execute("PRAGMA integrity_check")]
    except sqlite3.DatabaseError as e:
        return [f"{type(e).__name__}: {e}"]


def child_work(open_queue, inherited, w):
    """In the child: jobs of its own claimed and completed by a worker of its
    own, one more enqueued through the inherited queue; the ids go to `w`."""
    q = open_queue()
    tq = TaskQueue(q).register()
    tq.task("child_noop")(lambda: None)
    queue = f"child-{os.getpid()}"
    own = [q.enqueue("child_noop", PAYLOAD, queue=queue).id for _ in range(CHILD_JOBS)]

    def done(q):
        return all(q.get_job(i).status == "complete" for i in own)

    ran = run_until(q, tq.registry, done, queues=[queue], timeout=CHILD_LIMIT)
    passed_on = inherited.enqueue("noop", PAYLOAD).id
    os.write(w, json.dumps({"own": own, "ran": ran, "passed_on": passed_on}).encode() + b"\n")


def in_child(work, w):
    code = 1
    try:
        work(w)
        code = 0
    finally:
        os._exit(code)


class ForkedWithOs:
    def __init__(self, work):
        self.r, w = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            os.close(self.r)
            in_child(work, w)
        os.close(w)

    def exited(self):
        return os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None

    def kill(self):
        os.kill(self.pid, signal.SIGKILL)

    def exit_code(self):
        return os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])


class ForkedWithMultiprocessing:
    """multiprocessing reaps its children itself, each start() polling the
    others, and two threads polling one child race (one reaps it, the other
    reads no exit code): its calls take turns here."""

    turns = threading.Lock()

    def __init__(self, work):
        self.r, w = os.pipe()
        self.process = multiprocessing.get_context("fork").Process(target=in_child, args=(work, w))
        with self.turns:
            self.process.start()
        os.close(w)

    def exited(self):
        with self.turns:
            return self.process.exitcode is not None

    def kill(self):
        self.process.kill()

    def exit_code(self):
        with self.turns:
            self.process.join()
            return self.process.exitcode


FORKS = {"os.fork": ForkedWithOs, "multiprocessing": ForkedWithMultiprocessing}


def await_child(child):
    """The child's answer (None without one), its exit code, and whether it
    hung (killed then)."""
    try:
        data = read_answer(child, CHILD_LIMIT)
    finally:
        os.close(child.r)
    if data is None:
        child.kill()
    return data or None, child.exit_code(), data is None


# Regression: a child forked while another thread of its parent was inside SQLite inherited SQLite's
# per-file state half-changed: it hung for good on a mutex that thread held (sqlite3WalBeginReadTransaction),
# or found the parent's write lock in the state it inherited and failed "database is locked"
# (most of 400 children, none of them after the mend). On PostgreSQL the child hung on a mutex of the
# credentials library that libpq asks on every connect, or on a statement cache of ours, held by another
# thread at the fork; and on every backend, now and then, inside os.fork itself, when another native
# thread was making or freeing its Python thread state at the fork (CPython 3.11 takes that lock in the
# child before renewing it). Its enqueue through the inherited queue then woke the parent's scheduler,
# whose lock a thread the child does not have held at the fork (6 of 28 PostgreSQL runs under load).
@pytest.mark.parametrize("how", sorted(FORKS))
@pytest.mark.timeout(600)
def test_children_forked_by_tasks_on_busy_worker_threads_open_their_own_queue_and_exit(store, how):
    children = 24
    q = store.queue(workers=4, retention={})
    tq = TaskQueue(q).register()
    tq.task("noop")(lambda: None)
    answers, lock = [], threading.Lock()

    @tq.task("fork")
    def fork():
        work = lambda w: child_work(lambda: store.queue(workers=1, retention={}), q, w)  # noqa: E731
        answer = await_child(FORKS[how](work))
        with lock:
            answers.append(answer)

    forks = [q.enqueue("fork", PAYLOAD).id for _ in range(children)]
    # The worker's threads claim, settle and run noops while the tasks fork.
    enqueued, stop = [], threading.Event()

    def feed():
        # Bounded, so that a run that does not end cannot fill the store.
        for _ in range(2000):
            if stop.is_set():
                return
            enqueued.extend(j.id for j in q.enqueue_batch(["noop"] * 5, [PAYLOAD] * 5))
            time.sleep(0.005)

    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        finished = run_until(q, tq.registry, lambda q: len(answers) == children, threads=4,
                             timeout=children * CHILD_LIMIT)
    finally:
        stop.set()
        feeder.join()
    assert finished, f"{len(answers)} of {children} children answered"
    hung = sum(1 for _, _, hung in answers if hung)
    assert hung == 0, f"{hung} of {children} children hung"
    assert [code for _, code, _ in answers] == [0] * children, [code for _, code, _ in answers]
    reports = [json.loads(data) for data, _, _ in answers]
    assert all(r["ran"] for r in reports)

    # Nothing lost: every job the children ran stays complete, the ones they
    # passed on through the inherited queue run in the parent.
    passed_on = [r["passed_on"] for r in reports]
    assert run_until(q, tq.registry, lambda q: all(q.get_job(i).status == "complete" for i in passed_on))
    reader = store.queue()
    for i in [i for r in reports for i in r["own"]] + passed_on + forks:
        assert reader.get_job(i).status == "complete", i
    assert all(reader.get_job(i) is not None for i in enqueued)
    if store.backend == "sqlite":
        assert integrity(store.path) == ["ok"]


def posix_locks(path, pid):
    """The process's POSIX locks on the file, as the kernel lists them."""
    device, inode = os.stat(path).st_dev, os.stat(path).st_ino
    held = []
    with open("/proc/locks") as f:
        for line in f:
            fields = line.split()
            if fields[1] == "POSIX" and fields[4] == str(pid):
                major, minor, ino = fields[5].split(":")
                if int(ino) == inode and os.makedev(int(major, 16), int(minor, 16)) == device:
                    held.append(fields[3])
    return held


# Regression: a child's connections took no POSIX lock on the file: the state SQLite keeps per file for the
# process, inherited from the parent, said the process held one already (the parent's connections' own).
# Nothing then kept another process from taking the file as its alone and deleting the log under the child.
# SQLite only: the lock is the file's.
@pytest.mark.parametrize("which", ["a queue of its own", "the inherited queue"])
def test_a_forked_child_holds_locks_of_its_own_on_the_file(tmp_path, which):
    db = str(tmp_path / "jobs.db")
    parent = _orvane.PyQueue(db_path=db, workers=1, retention={})
    parent.enqueue("noop", PAYLOAD)
    assert posix_locks(db, os.getpid()), "an open connection holds a shared lock on the file"

    def work(w):
        q = _orvane.PyQueue(db_path=db, workers=1, retention={}) if which == "a queue of its own" else parent
        q.enqueue("noop", PAYLOAD)
        os.write(w, json.dumps(posix_locks(db, os.getpid())).encode() + b"\n")

    data, code, _ = await_child(ForkedWithOs(work))
    assert code == 0 and data is not None
    assert json.loads(data), "the child's connections hold no lock of their own"
    assert parent.stats()["pending"] == 2
    assert integrity(db) == ["ok"]


# The application: a worker whose tasks fork children that open a queue on
# the file, enqueue (each id to the acknowledgement file once its enqueue
# returned), run their own jobs and exit; a task whose child does not answer
# in time writes "hung".
APPLICATION = child_program("""
    import os, signal, sys, time
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    db, acks, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
    payload = TaskQueue.serialize_payload(())
    q = _orvane.PyQueue(db_path=db, workers=4, retention={})
    tq = TaskQueue(q).register()
    tq.task("noop")(lambda: None)

    def ack(line):
        out = os.open(acks, os.O_WRONLY | os.O_CREAT | os.O_APPEND)
        os.write(out, (line + "\\n").encode())
        os.close(out)

    def child():
        c = _orvane.PyQueue(db_path=db, workers=1, retention={})
        for _ in range(5):
            ack("id " + c.enqueue("noop", payload).id)
            ack("id " + q.enqueue("noop", payload).id)
        c.stats()

    @tq.task("fork")
    def fork():
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                os.close(r)
                child()
                code = 0
            finally:
                os._exit(code)
        # Its exit is watched: children forked side by side share descriptors.
        deadline = time.monotonic() + limit
        done, status = os.waitpid(pid, os.WNOHANG)
        while done == 0 and time.monotonic() < deadline:
            time.sleep(0.02)
            done, status = os.waitpid(pid, os.WNOHANG)
        if done == 0:
            ack(f"hung {pid}")
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
        ack(f"exit {pid} {os.waitstatus_to_exitcode(status)}")

    print("ready", flush=True)
    q.begin_run()
    try:
        q.run_worker(tq.registry, [], threads=4)
    finally:
        q.end_run()
""")


def crash_image(db, pids, copy):
    """The file and its log copied into the new directory `copy` with every
    process on the file frozen between two system calls: what a crash of all
    of them at this instant would leave. The copy's database path."""
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        copy.mkdir()
        with open(db, "rb") as src, open(copy / "jobs.db", "wb") as dst:
            dst.write(src.read())
        if os.path.exists(db + "-wal"):
            with open(db + "-wal", "rb") as src, open(copy / "jobs.db-wal", "wb") as dst:
                dst.write(src.read())
    finally:
        for pid in pids:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
    return str(copy / "jobs.db")


def signal_quietly(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def test_forked_children_killed_and_frozen_mid_work_leave_the_file_whole(tmp_path):
    # SQLite only: the crash images and the integrity check are of the file.
    db, acks = str(tmp_path / "jobs.db"), str(tmp_path / "acks")
    _orvane.PyQueue(db_path=db, retention={})  # migrated before the processes start
    (tmp_path / "app.py").write_text(APPLICATION)
    app = start_python([tmp_path / "app.py", db, acks, CHILD_LIMIT], cwd=tmp_path)
    try:
        assert app.stdout.readline().strip() == "ready", finish(app, bound(5))
        # Another process enqueues the forking tasks as the run goes on.
        q = _orvane.PyQueue(db_path=db, retention={})
        rng = random.Random(78)
        images = []
        for round_ in range(8):
            for _ in range(6):
                q.enqueue("fork", PAYLOAD)
            time.sleep(rng.uniform(0.05, 0.3))
            kids = children_of(app.pid)
            if kids and round_ % 2 == 1:
                signal_quietly(rng.choice(sorted(kids)), signal.SIGKILL)
            images.append(crash_image(db, [app.pid, *children_of(app.pid)], tmp_path / f"image-{round_}"))

        def forks_done():
            s = q.stats()
            return s["pending"] == 0 and s["running"] == 0

        assert wait_for(forks_done, timeout=bound(48 * 5)), q.stats()
        app.send_signal(signal.SIGINT)
        out, err = finish(app, bound(30))
    finally:
        if app.poll() is None:
            app.kill()
            app.communicate()
    lines = open(acks).read().split("\n")
    assert not [line for line in lines if line.startswith("hung")], err
    codes = [line.split()[2] for line in lines if line.startswith("exit")]
    assert len(codes) == 48
    # A child exits 0, or was one of the killed (-9).
    assert set(codes) <= {"0", "-9"}, codes
    assert integrity(db) == ["ok"]
    for image in images:
        assert integrity(image) == ["ok"], image
    with sqlite3.connect(db) as c:
        stored = {r[0] for r in c.execute("SELECT id FROM jobs UNION SELECT id FROM archived_jobs")}
    acked = {line.split()[1] for line in lines if line.startswith("id ")}
    assert acked, "the children enqueued"
    assert acked <= stored, f"{len(acked - stored)} acknowledged jobs missing"
