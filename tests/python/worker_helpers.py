"""Running a worker inside a test: run_worker on the calling thread, stopped
by a helper thread once the state the test waits for is reached; worker
processes a test starts; and the bounds of every wait on other processes.

A wait on another process or on the clock polls for its condition. Its bound
is what the settings in use promise, stretched for a loaded 2-core machine
(CI runs four test processes on two cores beside other work): `bound(s)`
allows LOAD times the promised `s` seconds, plus START for processes to come
up (an interpreter, imports, a first connection, migrations). A test names
the settings its wait depends on instead of guessing a number.
"""

import glob
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

LOAD = 4
START = 30.0

# The shipped settings the bounds derive from (their owners: the worker
# registry's liveness window, the run's heartbeat, the maintenance tick).
HEARTBEAT_AGE_S = 30.0  # a worker whose last heartbeat is older is dead
HEARTBEAT_INTERVAL_S = 5.0
TICK_S = 0.2  # the maintenance tick of an idle run loop
REAP_INTERVAL = 100  # ticks between two reap stages (scheduler_reap_interval)
PERIODIC_INTERVAL = 60  # ticks between two checks of the periodic schedules
EXECUTOR_SHUTDOWN_S = 30.0  # an Executor's budget for answering its jobs once stopped



class Until(logging.Handler):
    """A log handler that keeps the records starting with `prefix` and sets
    `arrived` at the first one, for a test to wait on."""

    def __init__(self, prefix):
        super().__init__(level=logging.DEBUG)
        self.prefix, self.records, self.arrived = prefix, [], threading.Event()

    def emit(self, record):
        if record.getMessage().startswith(self.prefix):
            self.records.append(record)
            self.arrived.set()


def bound(*promised_s):
    """The wait for something the settings promise within sum(promised_s) seconds."""
    return START + LOAD * sum(promised_s)


def recovery_bound(heartbeat_age_s=HEARTBEAT_AGE_S, reap_interval=REAP_INTERVAL, tick_s=TICK_S, since_beat_s=0.0):
    """How long a peer takes to run a dead worker's jobs again: its heartbeat
    must be `heartbeat_age_s` old (less the `since_beat_s` it already is),
    then the peer's next reap stage recovers its claims."""
    return bound(max(heartbeat_age_s - since_beat_s, 0.0) + reap_interval * tick_s)


def drain_bound(jobs, seconds_each, slots):
    """How long `slots` parallel slots take to run `jobs` jobs of
    `seconds_each` seconds each."""
    return bound(-(-jobs // slots) * seconds_each)


# Also the default of waits whose work has no setting to derive from: a few
# jobs of no duration, a file a task writes as it starts.
SETTLED_TIMEOUT = bound(7.5)


def wait_for(predicate, timeout=SETTLED_TIMEOUT, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return bool(predicate())


def settled(q):
    """Whether nothing of `q`'s store is pending or running."""
    s = q.stats()
    return s["pending"] == 0 and s["running"] == 0


# ---- Worker processes -----------------------------------------------------

# A shell starts a background job (and some CI runners start their steps)
# with SIGINT ignored; the ignored disposition passes through exec, and
# Python then leaves it ignored instead of raising KeyboardInterrupt. Every
# program a test runs as a worker process starts with this line, so that
# Ctrl-C reaches it as it would from a terminal, however the suite started.
RESTORE_SIGINT = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def child_program(source):
    """The text of a program a test runs in a process of its own."""
    return RESTORE_SIGINT + textwrap.dedent(source)


def child_env(*paths, **extra):
    """The environment of a child process: this process's import path (so it
    imports the same orvane), `paths` first, then `extra` variables."""
    env = dict(os.environ, **extra)
    env["PYTHONPATH"] = os.pathsep.join([str(p) for p in paths] + [p for p in sys.path if p])
    return env


def start_python(argv, env=None, **popen):
    """Starts `sys.executable argv...` with text pipes for its output."""
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    return subprocess.Popen([sys.executable, *map(str, argv)], env=env or child_env(), text=True, **popen)


def finish(proc, timeout):
    """The process's output once it has exited within `timeout` seconds;
    killed (and TimeoutExpired raised) if it has not."""
    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise


def interrupt_all(procs, timeout, again_after=10.0):
    """Ctrl-C to each worker process still running; their outputs once each
    has exited within `timeout` seconds (else it is killed). A Ctrl-C that
    lands while the interpreter imports can be swallowed (raised inside the
    import machinery's weakref callback, it is only printed as "Exception
    ignored"), leaving a worker that never heard it: one still running after
    `again_after` seconds is sent another."""
    deadline = time.monotonic() + timeout
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
    again = time.monotonic() + again_after
    while time.monotonic() < min(again, deadline) and any(p.poll() is None for p in procs):
        time.sleep(0.05)
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
    return [finish(p, max(0.0, deadline - time.monotonic())) for p in procs]


def interrupt(proc, timeout):
    """Ctrl-C to a worker process (resumed first if it was stopped); its
    output once it has exited within `timeout` seconds, else it is killed."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGCONT)
        proc.send_signal(signal.SIGINT)
    return finish(proc, timeout)


def alive(pid):
    """Whether the process runs still (a zombie nobody reaped has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def children_of(pid):
    """The pids of the process's children (its prefork children)."""
    out = set()
    for path in glob.glob(f"/proc/{pid}/task/*/children"):
        try:
            with open(path) as f:
                out.update(int(c) for c in f.read().split())
        except FileNotFoundError:
            pass
    return out


def socket_ports(pid):
    """The local TCP ports of the process's sockets (its store sessions)."""
    inodes = set()
    for fd in glob.glob(f"/proc/{pid}/fd/*"):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] in inodes:
                    ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return sorted(ports)


def pg_sessions(store, ports):
    """How many PostgreSQL sessions of the given client ports the server runs."""
    if not ports:
        return 0
    return store.rows("SELECT COUNT(*) FROM pg_stat_activity WHERE client_port IN (%s)"
                      % ",".join(map(str, ports)))[0][0]


# ---- A worker run on the test's own thread ----------------------------------


def run_until(q, registry, done, configs=(), during=None, drain_timeout_secs=10, timeout=SETTLED_TIMEOUT,
              **kwargs):
    """Runs `q.run_worker(registry, configs, ...)` until `done(q)` holds (after
    `during(q)`, if given, has run on the stopper thread), then asks it to
    stop; `timeout` bounds the wait for `done`. Returns whether `done` was
    reached; an exception of the run propagates once the stopper has ended."""
    reached = threading.Event()
    finished = threading.Event()

    def stopper():
        try:
            if during is not None:
                during(q)
            if wait_for(lambda: finished.is_set() or done(q), timeout) and done(q):
                reached.set()
        finally:
            if not finished.is_set():
                q.request_shutdown()

    t = threading.Thread(target=stopper, daemon=True)
    t.start()
    q.begin_run()
    try:
        q.run_worker(registry, list(configs), drain_timeout_secs=drain_timeout_secs, **kwargs)
    finally:
        finished.set()
        t.join(SETTLED_TIMEOUT)
        q.end_run()
    return reached.is_set()


def stop_when_settled(q, interval=0.2, at_least=0):
    """Starts a thread that asks the queue's runs to stop once nothing is
    pending or running (and at least `at_least` jobs have completed); for
    worker processes that drain a store together."""

    def stopper():
        while True:
            s = q.stats()
            if s["pending"] == 0 and s["running"] == 0 and s["completed"] >= at_least:
                q.request_shutdown()
                return
            time.sleep(interval)

    threading.Thread(target=stopper, daemon=True).start()
