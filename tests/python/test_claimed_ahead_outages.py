"""Jobs claimed ahead of a free thread while the worker's store does not
answer, or its connections are cut: a worker looks up the cancel flags of
the jobs it holds before it starts one that waited, and that look must not
hold the hand-over on a store that does not answer (the jobs start on what
their claim saw), while a cut it recovers from at once must not let a job
start whose cancel was answered True.

The stores are servers of the test's own (own_servers.py), reached by the
worker through a relay (silent_relay.py, pg_relay.py) and by the test
directly. The worker runs in a process of its own; its bodies log when they
begin and end.
"""

import contextlib
import json
import subprocess
import time

import pytest

import own_servers
from orvane import _orvane
from orvane.task_queue import TaskQueue
from pg_relay import PgCuttingRelay
from silent_relay import SilentRelay
from worker_helpers import bound, child_program, finish, start_python, wait_for

# The reply bound of each backend's defaults (test_silent_store.py).
REPLY_BOUND_S = {"redis": 5.0, "postgres": 10.0}

WORKER = child_program(
    """
    import json, os, sys, threading, time
    from orvane import _orvane, context
    from orvane.task_queue import TaskQueue

    kwargs, log_path, job_s = json.loads(sys.argv[1]), sys.argv[2], float(sys.argv[3])
    q = _orvane.PyQueue(**kwargs, workers=2, scheduler_poll_interval_ms=10)
    tq = TaskQueue(q).register()
    log = os.open(log_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)

    def mark(what):
        job = context.current_job().job_id
        os.write(log, f"{what} {job} {threading.get_ident()} {time.monotonic()}\\n".encode())

    @tq.task("gate.work")
    def work(i):
        mark("start")
        time.sleep(job_s)
        mark("end")

    @tq.task("gate.hold")
    def hold(release):
        mark("start")
        deadline = time.monotonic() + 120
        while not os.path.exists(release) and time.monotonic() < deadline:
            time.sleep(0.01)
        mark("end")

    def stopper():
        sys.stdin.readline()
        q.request_shutdown()

    threading.Thread(target=stopper, daemon=True).start()
    print("running", flush=True)
    q.begin_run()
    q.run_worker(tq.registry, [], drain_timeout_secs=30)
    """
)


class Bodies:
    """The log the worker's bodies write: (what, job, thread, at) lines."""

    def __init__(self, path):
        self.path = path

    def lines(self):
        if not self.path.exists():
            return []
        return [(w, j, t, float(at)) for w, j, t, at in (line.split() for line in self.path.read_text().splitlines())]

    def started(self):
        return [j for w, j, _, _ in self.lines() if w == "start"]

    def hand_over_gaps(self):
        """For each thread, how long after a body ended it began the next."""
        ended, gaps = {}, []
        for what, job, thread, at in self.lines():
            if what == "end":
                ended[thread] = at
            elif thread in ended:
                gaps.append(at - ended.pop(thread))
        return gaps


@pytest.fixture
def own_store(request):
    """(backend, queue kwargs) of a server of the test's own."""
    backend = request.param
    server = own_servers.own_postgres() if backend == "postgres" else own_servers.own_redis()
    server.start()
    if backend == "postgres":
        kwargs = dict(backend="postgres", db_url=own_servers.postgres_url(server), schema="gate")
    else:
        kwargs = dict(backend="redis", db_url=f"redis://127.0.0.1:{server.port}/0")
    try:
        yield backend, kwargs
    finally:
        server.close()


@contextlib.contextmanager
def worker_through(relay, kwargs, tmp_path, job_s):
    """(process, bodies) of a worker running on the store through `relay`;
    the worker is killed if still there at the end, and the relay closed."""
    proc = None
    try:
        bodies = Bodies(tmp_path / "bodies.log")
        err = (tmp_path / "worker.err").open("w")
        proc = start_python(["-c", WORKER, json.dumps(dict(kwargs, db_url=relay.url())), bodies.path, job_s],
                            stdin=subprocess.PIPE, stderr=err)
        assert proc.stdout.readline().strip() == "running", (tmp_path / "worker.err").read_text()
        yield proc, bodies
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.communicate()
        relay.close()


def stop_worker(proc, tmp_path, within_s):
    try:
        proc.stdin.write("stop\n")
        proc.stdin.flush()
        finish(proc, within_s)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the worker did not stop: {(tmp_path / 'worker.err').read_text()[-3000:]}")
    assert proc.returncode == 0, (tmp_path / "worker.err").read_text()[-3000:]


SILENT_JOBS = 6
SILENT_JOB_S = 1.0
# The worker's 2 threads run them 2 at a time, every one claimed at once.
SILENT_ROUNDS = SILENT_JOBS // 2
# Far above a hand-over's few milliseconds on a loaded machine, far below the
# reply bound a hand-over waited out.
HAND_OVER_S = 1.0


@pytest.mark.parametrize("own_store", ["postgres", "redis"], indirect=True)
def test_while_the_store_does_not_answer_each_freed_thread_starts_the_next_claimed_job(own_store, tmp_path):
    # Fault: with the store silent, a freed thread began the next claimed job only once the start gate's read of the cancel flags had waited out the reply bound (10 s on PostgreSQL, 5 s on Redis), and the other thread waited behind it.
    backend, kwargs = own_store
    direct = _orvane.PyQueue(**kwargs)
    ids = [direct.enqueue("gate.work", TaskQueue.serialize_payload((i,)), max_retries=0, timeout=120).id
           for i in range(SILENT_JOBS)]
    relay = SilentRelay(kwargs["db_url"])
    with worker_through(relay, kwargs, tmp_path, SILENT_JOB_S) as (proc, bodies):
        assert wait_for(lambda: len(bodies.started()) >= 2 and direct.stats()["running"] == SILENT_JOBS,
                        bound(1)), f"the worker did not claim every job: {direct.stats()}"
        # Every connection open now stays silent, and so does every new one
        # until every body has begun (or the bound below has passed).
        assert relay.silence_open() >= 1
        relay.silence_new(True)
        all_started = wait_for(lambda: len(bodies.started()) == SILENT_JOBS,
                               bound(SILENT_ROUNDS * (SILENT_JOB_S + HAND_OVER_S)))
        relay.silence_new(False)
        # The results written on silent connections are written again on
        # fresh ones once given up.
        assert wait_for(lambda: direct.stats()["completed"] == SILENT_JOBS, bound(3 * REPLY_BOUND_S[backend])), (
            f"jobs not complete once the store answered again: {direct.stats()}")
        stop_worker(proc, tmp_path, bound(2 * REPLY_BOUND_S[backend]))
    gaps = bodies.hand_over_gaps()
    print(f"{backend}: the freed threads began the next job after {', '.join(f'{g:.3f}' for g in gaps)} s")
    assert all_started, f"only {len(bodies.started())} of {SILENT_JOBS} bodies began while the store was silent"
    assert len(gaps) == SILENT_JOBS - 2
    assert max(gaps) <= HAND_OVER_S, f"a freed thread waited {max(gaps):.2f} s for the next claimed job"
    assert sorted(set(bodies.started())) == sorted(ids)


# A piece of the text of the worker's read of the cancel flags, as it goes
# on the wire, and of no other request of a worker.
FLAGS_READ = {"postgres": '"cancel_requested" != ', "redis": "ISMEMBER"}
AHEAD = 4
CLAIM_FRESH_S = 0.010  # StartGate::kFresh


@pytest.mark.parametrize("own_store, fault", [("postgres", "cut"), ("postgres", "lost reply"), ("redis", "lost reply")],
                         indirect=["own_store"])
def test_a_read_of_the_cancel_flags_that_fails_is_made_again_and_no_cancelled_job_starts(own_store, fault, tmp_path):
    # Fault: the worker's read of the cancel flags of the jobs it held, cut or its reply lost, let each job it was asked for start, though every one's cancel had been answered True; they ended complete.
    backend, kwargs = own_store
    direct = _orvane.PyQueue(**kwargs)
    release = tmp_path / "release"
    holds = [direct.enqueue("gate.hold", TaskQueue.serialize_payload((str(release),)), timeout=120)
             for _ in range(2)]
    relay = PgCuttingRelay(kwargs["db_url"], FLAGS_READ[backend]) if fault == "cut" else SilentRelay(kwargs["db_url"])
    with worker_through(relay, kwargs, tmp_path, 0.01) as (proc, bodies):
        assert wait_for(lambda: len(bodies.started()) == 2), "the worker never began its two holding jobs"
        # Claimed while both threads are held, cancelled through a queue that
        # is not the worker's: only a read of the store tells the worker.
        ahead = [direct.enqueue("gate.work", TaskQueue.serialize_payload((i,))) for i in range(AHEAD)]
        assert wait_for(lambda: all(direct.get_job(j.id).status == "running" for j in ahead))
        assert [direct.request_cancel(j.id) for j in ahead] == [True] * AHEAD
        # Past the 10 ms after its dispatch in which a job starts on what its
        # claim saw: each of these must be looked up in the store.
        time.sleep(CLAIM_FRESH_S * 10)
        if fault == "cut":
            relay.cut_next(1)
        else:
            relay.silence_once_at(FLAGS_READ[backend])
        release.touch()
        # Handed on after the others: once it has run, every one of them has
        # been judged.
        last = direct.enqueue("gate.work", TaskQueue.serialize_payload(("last",)))
        assert wait_for(lambda: direct.get_job(last.id).status == "complete", bound(REPLY_BOUND_S[backend])), (
            f"the job queued last never completed: {direct.stats()}")
        fired = relay.cut if fault == "cut" else relay.marked()
        stop_worker(proc, tmp_path, bound(2 * REPLY_BOUND_S[backend]))
    assert fired == 1, f"the {fault} never met the worker's read"
    begun = set(bodies.started())
    assert [(direct.get_job(j.id).status, j.id in begun) for j in ahead] == [("cancelled", False)] * AHEAD
    assert [direct.get_job(j.id).status for j in holds] == ["complete"] * 2
