"""One worker process of the chaos load: `python -m chaos.worker SPEC WORKER_ID
POOL THREADS STOP_FILE [REAP_INTERVAL]`, run from tests/ (or with tests/ on
PYTHONPATH).

SPEC is the JSON of the PyQueue arguments that name the store. POOL is
"thread" or "prefork". The worker runs the README's run_worker until
STOP_FILE appears, then stops gracefully; the harness kills and freezes it
at will meanwhile. It prints "running" once the queue is open.
"""

import json
import os
import sys
import threading
import time

from orvane import _orvane
from orvane.task_queue import TaskQueue

from chaos import tasks

RETRY_DELAYS = [0.2, 0.4, 0.8]


def task_configs():
    return [_orvane.PyTaskConfig(name, retry_delays=RETRY_DELAYS, max_retry_delay=2) for name in tasks.REGISTRY]


def main(argv):
    spec, worker_id, pool, threads, stop_file = argv[:5]
    reap = int(argv[5]) if len(argv) > 5 else None
    os.environ["ORVANE_CHAOS_WORKER"] = worker_id
    options = {"workers": int(threads)}
    if reap is not None:
        options["scheduler_reap_interval"] = reap
    q = _orvane.PyQueue(**json.loads(spec), **options)
    tq = TaskQueue(q).register()
    for name, fn in tasks.REGISTRY.items():
        tq.task(name)(fn)
    tq.condition(tasks.CONDITION)(tasks.passes)

    def stopper():
        while not os.path.exists(stop_file):
            time.sleep(0.2)
        q.request_shutdown()

    threading.Thread(target=stopper, daemon=True).start()
    print("running", flush=True)
    prefork = pool == "prefork"
    q.begin_run()
    try:
        q.run_worker(
            tq.registry,
            task_configs(),
            worker_id=worker_id,
            drain_timeout_secs=5,
            pool="prefork" if prefork else None,
            app_path="chaos.tasks:REGISTRY" if prefork else None,
        )
    finally:
        q.end_run()


if __name__ == "__main__":
    main(sys.argv[1:])
