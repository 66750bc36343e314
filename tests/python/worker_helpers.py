"""Running a worker inside a test: run_worker on the calling thread, stopped
by a helper thread once the state the test waits for is reached."""

import threading
import time

SETTLED_TIMEOUT = 60.0


def wait_for(predicate, timeout=SETTLED_TIMEOUT, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False


def run_until(q, registry, done, configs=(), during=None, drain_timeout_secs=10, **kwargs):
    """Runs `q.run_worker(registry, configs, ...)` until `done(q)` holds (after
    `during(q)`, if given, has run on the stopper thread), then asks it to
    stop. Returns whether `done` was reached; an exception of the run
    propagates once the stopper has ended."""
    reached = threading.Event()
    finished = threading.Event()

    def stopper():
        try:
            if during is not None:
                during(q)
            if wait_for(lambda: finished.is_set() or done(q)) and done(q):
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


def stop_when_settled(q, interval=0.2):
    """Starts a thread that asks the queue's runs to stop once nothing is
    pending or running; for worker processes that drain a store together."""

    def stopper():
        while True:
            s = q.stats()
            if s["pending"] == 0 and s["running"] == 0:
                q.request_shutdown()
                return
            time.sleep(interval)

    threading.Thread(target=stopper, daemon=True).start()
