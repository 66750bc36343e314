"""Job ids across os.fork: a process whose threads make ids while it forks
gets children that make ids of their own and exit; every id is unique and
each process's ids come in generation order.

A Python thread holds the interpreter lock through an enqueue, so it never
makes an id while another thread forks; the native threads of a run do. The
parent's threads therefore make their ids through the `_new_job_ids` hook,
which works with the lock released as those threads do. No parent thread
touches SQLite, so a child, which has only the forking thread, can open the
SQLite file and make ids there by enqueueing too.
"""

import gc
import json
import os
import select
import signal
import threading
import time

import pytest

from orvane import _orvane
from orvane.task_queue import TaskQueue

CHILDREN = 50
IDS_PER_CHILD = 20
CHILD_LIMIT = 30.0  # seconds for one child to answer; a hung child never does


def read_answer(fd, limit):
    """Everything the child writes before closing its end, or None when it
    has not closed it within `limit` seconds."""
    deadline = time.monotonic() + limit
    data = b""
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            return None
        chunk = os.read(fd, 65536)
        if not chunk:
            return data
        data += chunk


def fork_child(db_path):
    """Forks a child that makes ids through the hook and through enqueues on
    a queue of its own; gives its pid and the read end of its answer pipe."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(r)
            ids = _orvane._new_job_ids(IDS_PER_CHILD)
            q = _orvane.PyQueue(db_path=db_path)
            ids += [q.enqueue("noop", TaskQueue.serialize_payload()).id for _ in range(IDS_PER_CHILD)]
            os.write(w, json.dumps(ids).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(w)
    return pid, r


# Regression: a child forked while another thread held the id generator's lock
# inherited it locked, and its first id waited forever (7 of 50 children hung).
# The children answer one after another, each within CHILD_LIMIT: the test's
# own bound is theirs together, above the suite's default.
@pytest.mark.timeout(CHILDREN * CHILD_LIMIT + 60)
def test_children_forked_while_threads_make_ids_finish_with_ids_of_their_own(tmp_path):
    # One store, migrated before any thread starts and closed again, which the
    # children (one at a time) open already migrated: a migration per child
    # made the run slow enough on a loaded machine to pass any bound.
    db_path = str(tmp_path / "children.db")
    migrated = _orvane.PyQueue(db_path=db_path)
    del migrated
    gc.collect()
    stop = threading.Event()
    per_thread = [[] for _ in range(4)]

    def maker(ids):
        while not stop.is_set():
            ids.extend(_orvane._new_job_ids(500))

    threads = [threading.Thread(target=maker, args=(ids,)) for ids in per_thread]
    for t in threads:
        t.start()
    answers, hung = [], 0
    try:
        for i in range(CHILDREN):
            pid, r = fork_child(db_path)
            try:
                data = read_answer(r, CHILD_LIMIT)
            finally:
                os.close(r)
            if data is None:
                hung += 1
                os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
            if data is not None:
                answers.append((os.waitstatus_to_exitcode(status), json.loads(data)))
    finally:
        stop.set()
        for t in threads:
            t.join(60)

    assert hung == 0, f"{hung} of {CHILDREN} children made no id within {CHILD_LIMIT} s"
    assert [code for code, _ in answers] == [0] * CHILDREN
    children = [ids for _, ids in answers]
    assert all(len(ids) == 2 * IDS_PER_CHILD for ids in children)
    assert all(len(ids) > 0 for ids in per_thread)
    for ids in children + per_thread:
        assert ids == sorted(ids), "a process's ids are out of generation order"
    everything = [i for ids in children + per_thread for i in ids]
    assert len(set(everything)) == len(everything), "an id was made twice"


@pytest.mark.parametrize(
    "count, error, text",
    [
        (-1, OverflowError, "can't convert negative int to unsigned"),
        (1000001, ValueError, "count must be at most 1000000"),
        ("3", TypeError, "'str' object cannot be interpreted as an integer"),
    ],
)
def test_the_hook_refuses_a_count_it_cannot_take(count, error, text):
    with pytest.raises(error) as raised:
        _orvane._new_job_ids(count)
    assert str(raised.value) == text
    assert _orvane._new_job_ids(0) == []
