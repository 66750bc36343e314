"""A worker whose requests are carried out by the store and whose replies
are lost on the way back, again and again: one job at a time, and near the
end of each body the replies of the next one to three requests are lost
(redis_relay.py, pg_relay.py), whatever those requests are (the completion
of the job, the claim of the next, a heartbeat, a poll). However the losses
fall, every job completes, each body runs once, and each job has exactly one
metric row for its attempt and exactly one `job.started` and one
`job.completed` event; a stop asked right after the last loss leaves
nothing unwritten either.

The worker runs in a process of its own; its bodies tell the test through a
pipe when they are 0.28 s into their 0.3 s, and wait until the relay is
armed. Its events go to a Redis stream of the test's own, past the relay.
"""

import collections
import json
import os
import subprocess
import threading
import uuid

import pytest

from conftest import REDIS_HOST, REDIS_PORT, redis_command
from orvane.task_queue import TaskQueue
from pg_relay import PgCuttingRelay
from redis_relay import RedisRelay
from worker_helpers import SETTLED_TIMEOUT, bound, child_program, child_env, drain_bound, finish, start_python, \
    wait_for

JOBS = 30
BODY_S = 0.3
SIGNAL_AT_S = 0.28
DRAIN_TIMEOUT_S = 30
# The replies lost at each job, in turn.
LOSSES = (1, 2, 3)

WORKER = child_program(
    """
    import json, os, sys, threading, time
    from orvane import _orvane, context
    from orvane.task_queue import TaskQueue

    kwargs, log_path = json.loads(sys.argv[1]), sys.argv[2]
    signals, acks = int(sys.argv[3]), os.fdopen(int(sys.argv[4]), "rb", buffering=0)
    body_s, signal_at_s = float(sys.argv[5]), float(sys.argv[6])
    q = _orvane.PyQueue(**kwargs, workers=1)
    tq = TaskQueue(q).register()
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    @tq.task("lost.work")
    def work(i):
        began = time.monotonic()
        job = context.current_job().job_id
        os.write(log, f"start {job}\\n".encode())
        time.sleep(max(0.0, began + signal_at_s - time.monotonic()))
        os.write(signals, f"{job}\\n".encode())
        acks.read(1)  # the relay is armed (or the test has gone)
        time.sleep(max(0.0, began + body_s - time.monotonic()))
        return i

    def stopper():
        sys.stdin.readline()
        q.request_shutdown()

    threading.Thread(target=stopper, daemon=True).start()
    print("running", flush=True)
    q.begin_run()
    q.run_worker(tq.registry, [], drain_timeout_secs=int(sys.argv[7]))
    """
)


class Losses:
    """The relay in front of the store, as the test arms it."""

    def __init__(self, store):
        if store.backend == "redis":
            self.relay = RedisRelay(store.kwargs["db_url"])
            self.lose = self.relay.lose_next
            self.lost = lambda: self.relay.lost
        else:
            self.relay = PgCuttingRelay(store.kwargs["db_url"])  # every statement
            self.lose = self.relay.cut_next
            self.lost = lambda: self.relay.cut
        self.armed = 0


def stream_events(key):
    """(job id, short type) of each event in the stream, in order."""
    out = []
    for _, fields in redis_command("XRANGE", key, "-", "+"):
        doc = json.loads(dict(zip(fields[0::2], fields[1::2]))["event"])
        out.append((doc["subject"], ".".join(doc["type"].split(".")[-2:])))
    return out


@pytest.mark.parametrize("store", ["redis", "postgres"], indirect=True)
@pytest.mark.parametrize("stop", ["once settled", "right after the last loss"])
def test_lost_replies_leave_every_job_complete_with_one_metric_row_and_its_events(store, stop, tmp_path):
    # Guards: a completion found landed after its reply was lost keeps its one metric row with its events (on Redis it once kept the events alone, 12 and 18 jobs of 30); a stop right after a loss writes what it kept while the store answers.
    direct = store.queue()
    ids = [direct.enqueue("lost.work", TaskQueue.serialize_payload((i,)), timeout=120).id for i in range(JOBS)]
    stream = f"orvane-test:lost-replies:{uuid.uuid4()}"
    sinks = {"source": "/tests", "sinks": [{
        "kind": "redis_streams", "name": "stream", "url_env": "ORVANE_TEST_LOST_EVENTS", "stream": stream,
        "max_len": 100000, "delivery": {"max_batch": 100, "max_attempts": 10}}]}
    losses = Losses(store)
    bodies = tmp_path / "bodies.log"
    signal_r, signal_w = os.pipe()
    ack_r, ack_w = os.pipe()
    err_path = tmp_path / "worker.err"
    proc = None
    try:
        kwargs = dict(store.kwargs, db_url=losses.relay.url(), event_sinks=json.dumps(sinks))
        proc = start_python(
            ["-c", WORKER, json.dumps(kwargs), bodies, signal_w, ack_r, BODY_S, SIGNAL_AT_S, DRAIN_TIMEOUT_S],
            env=child_env(ORVANE_TEST_LOST_EVENTS=f"redis://{REDIS_HOST}:{REDIS_PORT}/0"),
            stdin=subprocess.PIPE, stderr=err_path.open("w"), pass_fds=(signal_w, ack_r))
        os.close(signal_w)
        os.close(ack_r)
        assert proc.stdout.readline().strip() == "running", err_path.read_text()[-3000:]
        signals = os.fdopen(signal_r, "rb")
        asked_stop = threading.Event()

        def arm_at_each_signal():
            for n, line in enumerate(signals):
                losses.lose(LOSSES[n % len(LOSSES)])
                losses.armed += LOSSES[n % len(LOSSES)]
                os.write(ack_w, b"!")
                if stop == "right after the last loss" and n + 1 == JOBS:
                    # The replies of this job's last requests are lost; the
                    # stop comes at once, the result of the job perhaps
                    # still kept for the store.
                    if wait_for(lambda: losses.lost() >= losses.armed, bound(1), interval=0.005):
                        proc.stdin.write("stop\n")
                        proc.stdin.flush()
                        asked_stop.set()

        armer = threading.Thread(target=arm_at_each_signal, daemon=True)
        armer.start()
        if stop == "once settled":
            assert wait_for(lambda: direct.stats()["completed"] == JOBS and losses.lost() >= losses.armed,
                            drain_bound(JOBS, BODY_S, 1) + SETTLED_TIMEOUT), (
                f"not every job completed: {direct.stats()}, {losses.lost()} of {losses.armed} replies lost; "
                f"{err_path.read_text()[-3000:]}")
            proc.stdin.write("stop\n")
            proc.stdin.flush()
        else:
            assert asked_stop.wait(drain_bound(JOBS, BODY_S, 1) + SETTLED_TIMEOUT), (
                f"the last job's losses never came: {direct.stats()}, {losses.lost()} of {losses.armed}; "
                f"{err_path.read_text()[-3000:]}")
        try:
            finish(proc, bound(DRAIN_TIMEOUT_S))
        except subprocess.TimeoutExpired:
            pytest.fail(f"the worker did not stop: {err_path.read_text()[-3000:]}")
        armer.join(SETTLED_TIMEOUT)
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()
        losses.relay.close()
        os.close(ack_w)
    err = err_path.read_text()
    try:
        events = stream_events(stream)
    finally:
        redis_command("DEL", stream)
    assert proc.returncode == 0, err[-3000:]
    print(f"{store.backend}, stop {stop}: {losses.lost()} replies lost")

    records = {i: direct.get_job(i) for i in ids}
    assert [i for i, j in records.items() if j.status != "complete"] == [], (
        "jobs not complete: " + ", ".join(f"{i} {j.status} {j.error!r}" for i, j in records.items()
                                         if j.status != "complete") + "\n" + err[-3000:])
    assert "were never written" not in err, err[-3000:]
    began = collections.Counter(line.split()[1] for line in bodies.read_text().splitlines())
    assert began == dict.fromkeys(ids, 1), f"bodies run other than once: {began - collections.Counter(ids)}"
    rows = collections.Counter(m["job_id"] for m in direct.get_metrics("lost.work"))
    missing = sorted(set(ids) - set(rows))
    assert not missing, f"{len(missing)} of {JOBS} jobs have no metric row"
    assert rows == began, f"metric rows other than one per begun attempt: {rows - began}"
    kinds = {i: collections.Counter() for i in ids}
    for job, kind in events:
        kinds[job][kind] += 1
    wrong = {i: dict(k) for i, k in kinds.items() if k != {"job.started": 1, "job.completed": 1}}
    assert not wrong, f"{len(wrong)} of {JOBS} jobs' events other than one started and one completed: {wrong}"
