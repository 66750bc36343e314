"""A worker whose claim committed and whose answer was lost on the way back:
through a relay of the test's own (pg_relay.py) that lets a claim statement
through to the server and closes the connection without a byte of the reply,
or closes every connection of the worker at once, or several claims in
flight together. The jobs those claims took are found by the worker that
made them and run at once: none waits for its time-out, none is
dead-lettered without having run, and none spends a retry.
"""

import threading

import pytest

from orvane import _orvane, context
from orvane.task_queue import TaskQueue
from pg_relay import PgCuttingRelay
from worker_helpers import SETTLED_TIMEOUT, bound, run_until, settled, wait_for

# The claim statement's own text: the execution claims it writes.
CLAIM_MARKER = "claimed AS (INSERT INTO execution_claims"
JOBS = 120
TIMEOUT_S = 20  # a job held this long after its claim is dead-lettered (no retries)

# (worker options, how the relay cuts)
CASES = {
    "a lost reply to a batch claim": ({"scheduler_batch_size": 16}, lambda r: r.cut_next(1)),
    "a lost reply to a one-job claim": ({}, lambda r: r.cut_next(1)),
    "a cut of every connection at a claim": ({"scheduler_batch_size": 16}, lambda r: r.cut_everything_at_next()),
    "batch claims cut together in flight": ({"scheduler_batch_size": 2},
                                            lambda r: r.cut_next(3, together_within=2.0)),
}


@pytest.mark.not_on("sqlite", reason="in-process: a claim's answer is the return of the call that made it")
@pytest.mark.not_on("redis", reason="the relay speaks PostgreSQL's protocol; a frozen Redis server loses a claim's "
                    "answer in tests/cpp/redis/pool_test.cpp")
@pytest.mark.parametrize("case", list(CASES))
def test_the_jobs_of_a_claim_whose_reply_was_lost_run_at_once_without_a_retry(store, case, registered_queue):
    options, aim = CASES[case]
    relay = PgCuttingRelay(store.kwargs["db_url"], CLAIM_MARKER)
    kwargs = dict(store.kwargs, db_url=relay.url(), pool_size=8)
    q = _orvane.PyQueue(**kwargs, workers=4, **options)
    tq = registered_queue(q)
    ran = []
    lock = threading.Lock()

    @tq.task("lost.note")
    def note(i):
        with lock:
            ran.append(context.current_job().job_id)
        return i

    try:
        jobs = [q.enqueue("lost.note", TaskQueue.serialize_payload((i,)), max_retries=0, timeout=TIMEOUT_S)
                for i in range(JOBS)]
        ids = {j.id for j in jobs}

        def cut_once_running(q):
            assert wait_for(lambda: len(ran) >= 10, bound(1)), "the worker never ran a job"
            aim(relay)
            assert wait_for(lambda: relay.cut > 0, bound(1)), "no claim was cut"

        reached = run_until(q, tq.registry, settled, during=cut_once_running, threads=4,
                            timeout=SETTLED_TIMEOUT + TIMEOUT_S)
    finally:
        relay.close()
    assert relay.cut >= 1
    assert reached, "jobs still pending or running"
    direct = store.queue()  # the relay is gone: read past it
    records = {j.id: direct.get_job(j.id) for j in jobs}
    dead = sorted(i for i, j in records.items() if j.status != "complete")
    never_ran = sorted(set(dead) - set(ran))
    assert not dead, f"{len(dead)} job(s) not complete, {len(never_ran)} of them never ran: " + ", ".join(
        f"{i} {records[i].status} {records[i].error!r}" for i in dead[:5])
    assert all(j.retry_count == 0 for j in records.values()), "a lost claim spent a retry"
    assert sorted(ran) == sorted(ids), "each job ran once"
