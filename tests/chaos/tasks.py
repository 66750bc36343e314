"""The task functions of the chaos load, shared by the thread-pool workers and
the prefork children (app_path "chaos.tasks:REGISTRY").

Every run appends a start row and an end row to the run table, the harness's
own record of what ran, kept apart from the store: one append-only file per
process under $ORVANE_CHAOS_RUNS, each row one write(2) of one line, so a
SIGKILL never leaves half a row and a frozen process never holds a lock that
the others wait on (a table in the store would share its locks, which the
faults freeze on purpose). Rows, tab-separated:

    S key token attempt worker pid job_id t_ms     a run starts
    E key token outcome t_ms                       it ends (ok, raise)
    B key token step t_ms                          the run starts a step's body
    V key token step value t_ms                    steps.run gave the run `value`

`key` is the producer's name for the job, carried in its payload (a prefork
child sees no job context); `token` names the run and is what a task
returns, so the stored result tells which run's result was accepted.
`attempt` and `job_id` are -1 and "-" where the run cannot see them (prefork).

The workflow load's tasks carry their key as the others do, but for three
whose arguments the engine makes: a fan-out child is called with its item of
the parent's result (a dict holding its key), a fan-in step with the job ids
of the children it gathers (its key is derived from them), and a
compensation with the result of the step it undoes; `job_key` gives the key
of any job from its task and arguments, for the tasks and the history alike.

The steps of the workflow with run-time hints ("wf-hints") that the tracker
creates take their arguments from their templates, which the producer writes
into a definition of each run's own, so that their keys too name the run.
Its condition, `passes`, is a pure function of its predecessor's accepted
result, so the checker can tell what it answered.

Safe from any thread: rows are single writes on an O_APPEND descriptor.
"""

import hashlib
import itertools
import os
import threading
import time
import zlib

from orvane import context

_fd = None
_fd_pid = None
# The threads of one worker share the table: the first body of a new run
# reopens it, and another thread must neither close it twice nor write to
# the descriptor being closed.
_fd_lock = threading.Lock()


def _new_lock_in_child():
    # A child forked while another thread held the lock would wait for ever.
    global _fd_lock
    _fd_lock = threading.Lock()


os.register_at_fork(after_in_child=_new_lock_in_child)
_seq = itertools.count(1)


def now_ms():
    return time.time_ns() // 1_000_000


def _write(line):
    global _fd, _fd_pid
    # Per process and run table: a test process runs the tasks for several.
    owner = (os.getpid(), os.environ["ORVANE_CHAOS_RUNS"])
    with _fd_lock:
        if _fd is None or _fd_pid != owner:
            if _fd is not None:
                os.close(_fd)
            _fd = os.open(os.path.join(owner[1], f"runs-{owner[0]}.tsv"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            _fd_pid = owner
        os.write(_fd, line.encode())


def _start(key):
    token = f"{os.getpid()}.{next(_seq)}.{os.urandom(3).hex()}"
    job = context.current_job()
    attempt, job_id = (job.retry_count, job.job_id) if job is not None else (-1, "-")
    worker = os.environ.get("ORVANE_CHAOS_WORKER") or os.environ.get("ORVANE_CLAIM_OWNER") or "?"
    _write(f"S\t{key}\t{token}\t{attempt}\t{worker}\t{os.getpid()}\t{job_id}\t{now_ms()}\n")
    return token


def _end(key, token, outcome):
    _write(f"E\t{key}\t{token}\t{outcome}\t{now_ms()}\n")


def _bump(key):
    """How many runs of `key` have started, this one included (shared by
    every process through one file per key)."""
    path = os.path.join(os.environ["ORVANE_CHAOS_RUNS"], "attempts", key)
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, b"x")
        return os.fstat(fd).st_size
    finally:
        os.close(fd)


def plain(key, ms):
    token = _start(key)
    time.sleep(ms / 1000)
    _end(key, token, "ok")
    return token


def flaky(key, fail_runs, ms):
    """Fails its first `fail_runs` runs, then succeeds."""
    token = _start(key)
    n = _bump(key)
    time.sleep(ms / 1000)
    if n <= fail_runs:
        _end(key, token, "raise")
        raise RuntimeError(f"flaky {key}: run {n} of {fail_runs} failing")
    _end(key, token, "ok")
    return token


def slow(key, secs):
    """Overruns its job's timeout: the attempt is failed at the deadline while
    this goes on (a thread cannot be stopped) or its child is killed."""
    token = _start(key)
    time.sleep(secs)
    _end(key, token, "ok")
    return token


def hold(key, secs):
    """Its first run takes `secs`, every later one returns at once: a job
    that a worker is sure to hold when it dies, and that reruns quickly."""
    token = _start(key)
    if _bump(key) == 1:
        time.sleep(secs)
    _end(key, token, "ok")
    return token


STEP_NAMES = ("reserve", "charge", "ship")


def stepped(key, fail_first, ms):
    """Three durable steps, each body `ms` long and returning a value that
    names the run and the step; the first run fails after the second step
    when `fail_first`, so that its retry replays two committed steps."""
    from orvane import steps

    token = _start(key)
    try:
        for name in STEP_NAMES:
            def body(name=name):
                _write(f"B\t{key}\t{token}\t{name}\t{now_ms()}\n")
                time.sleep(ms / 1000)
                return f"{token}/{name}"

            value = steps.run(name, body)
            _write(f"V\t{key}\t{token}\t{name}\t{value}\t{now_ms()}\n")
            if name == "charge" and fail_first and _bump(key) == 1:
                raise RuntimeError(f"stepped {key}: the first run fails after charging")
    except BaseException:
        _end(key, token, "raise")
        raise
    _end(key, token, "ok")
    return token


def job_key(task, args):
    """The key a run of `task` with `args` logs under."""
    first = args[0]
    if task == "undo":
        return f"undo:{first}"
    if isinstance(first, dict):
        return str(first["key"])
    if isinstance(first, (list, tuple)):
        return join_key(first)
    return str(first)


def join_key(job_ids):
    """A fan-in run's key: its children's job ids name it, and differ per run
    of the workflow."""
    return "join:" + hashlib.sha1(",".join(job_ids).encode()).hexdigest()[:16]


def split(key, n, fail_child, ms):
    """A fan-out step: its result is one item per child, each the child's own
    key, how many of its runs fail (99: all of them) and its length, and the
    run that made it (`by`, standing for the run token as the result of the
    other tasks does)."""
    token = _start(key)
    time.sleep(ms / 1000)
    items = [{"key": f"{key}.{i}", "fail": 99 if i == fail_child else (1 if i % 4 == 1 else 0), "ms": ms,
              "by": token} for i in range(n)]
    _end(key, token, "ok")
    return items


async def fan_child(item):
    """A fan-out child, flaky as `flaky` is; a coroutine, so that the
    thread workers run it on their event loop and a prefork child on its own."""
    import asyncio

    token = _start(item["key"])
    n = _bump(item["key"])
    await asyncio.sleep(item["ms"] / 1000)
    if n <= item["fail"]:
        _end(item["key"], token, "raise")
        raise RuntimeError(f"fan_child {item['key']}: run {n} of {item['fail']} failing")
    _end(item["key"], token, "ok")
    return token


def gather(job_ids):
    """A fan-in step, called with the job ids of the children it gathers."""
    key = join_key(job_ids)
    token = _start(key)
    time.sleep(0.01)
    _end(key, token, "ok")
    return token


def undo(result):
    """A compensation, called with the result (a run token) of the step it
    undoes; one in four fails its first run, so that a compensation is
    retried too."""
    key = job_key("undo", (result,))
    token = _start(key)
    if zlib.crc32(str(result).encode()) % 4 == 0 and _bump(key) == 1:
        _end(key, token, "raise")
        raise RuntimeError(f"undo {result}: the first run fails")
    _end(key, token, "ok")
    return token


# The condition of the "wf-hints" load, as the workers register it.
CONDITION = "chaos-passes"


def passes(results):
    """The condition: true for two in three of the results its predecessor
    "a" can have (a run token), decided by the token alone."""
    return zlib.crc32(str(results.get("a")).encode()) % 3 != 0


REGISTRY = {"plain": plain, "flaky": flaky, "slow": slow, "hold": hold, "stepped": stepped, "split": split,
            "fan_child": fan_child, "gather": gather, "undo": undo}
