"""How long the jobs of a killed worker wait under worker churn before they
are back to pending, as a user would see it.

Worker processes (4 by default, 4 threads each) run one store whose backlog
is kept at about 20,000 pending jobs of 5-50 ms. Every 2-5 s one of them is
killed with SIGKILL and a new one started under a new worker id. For each
kill the jobs claimed under the dead worker's id are read from the store
right after it died; each one's wait is the time from the kill to the
failed attempt the recovery recorded ("worker <id> died; recovering
in-flight job"), which is when the job went back to pending. At the end the
kills stop, the backlog drains, and every job must have completed once.

  .venv/bin/python bench/churn_recovery.py --backend redis   # its own redis-server
  .venv/bin/python bench/churn_recovery.py --backend sqlite

The README promises the jobs of a crashed worker back within about 50 s with
the shipped settings; the table counts the waits over that bound.
"""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

# The fault harness's RESP client: one connection a call, no client library.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "chaos"))
from resp import command as resp  # noqa: E402

WORKER = textwrap.dedent(
    """
    import json, logging, os, signal, sys, time
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    logging.basicConfig(format="%(created).3f %(name)s %(levelname)s %(message)s", level=logging.WARNING)
    if os.environ.get("CHURN_DEBUG"):
        logging.getLogger("orvane.orvane_core.scheduler.maintenance").setLevel(logging.DEBUG)
        logging.getLogger("orvane_core.scheduler.maintenance").setLevel(logging.DEBUG)

    q = _orvane.PyQueue(**json.loads(sys.argv[1]), workers=int(sys.argv[3]))
    tq = TaskQueue(q).register()

    @tq.task("churn.work")
    def work(ms):
        time.sleep(ms / 1000)

    q.begin_run()
    q.run_worker(tq.registry, [], worker_id=sys.argv[2], drain_timeout_secs=1)
    """
)

BOUND_S = 50.0


class Store:
    def __init__(self, backend, workdir, port):
        self.backend, self.port, self.server = backend, port, None
        if backend == "redis":
            self.server = subprocess.Popen(
                ["redis-server", "--port", str(port), "--save", "", "--appendonly", "no", "--dir", workdir],
                stdout=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while True:
                try:
                    resp(port, "PING")
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            self.kwargs = {"backend": "redis", "db_url": f"redis://127.0.0.1:{port}/0"}
        else:
            self.path = os.path.join(workdir, "orvane.db")
            self.kwargs = {"db_path": self.path}

    def claims_of(self, owner):
        """The ids of the jobs claimed under `owner`."""
        if self.backend == "redis":
            found, cursor = [], "0"
            while True:
                cursor, keys = resp(self.port, "SCAN", cursor, "MATCH", "orvane:exec_claim:*", "COUNT", 1000)
                if keys:
                    values = resp(self.port, "MGET", *keys)
                    found += [k.rpartition(":")[2] for k, v in zip(keys, values)
                              if v is not None and v.rpartition(":")[0] == owner]
                if cursor == "0":
                    return found
        import sqlite3
        con = sqlite3.connect(self.path, timeout=30)
        try:
            return [r[0] for r in con.execute("SELECT job_id FROM execution_claims WHERE worker_id = ?", (owner,))]
        finally:
            con.close()

    def close(self):
        if self.server:
            self.server.terminate()
            self.server.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", choices=["redis", "sqlite"], required=True)
    ap.add_argument("--port", type=int, default=26391, help="the port of the run's own redis-server")
    ap.add_argument("--seconds", type=float, default=240)
    ap.add_argument("--processes", type=int, default=4)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--pending", type=int, default=20_000)
    ap.add_argument("--kill-every", type=float, nargs=2, default=(2.0, 5.0))
    ap.add_argument("--logs", help="keep each worker's stderr in this directory")
    ap.add_argument("--json", help="write the waits here")
    ap.add_argument("--debug", action="store_true", help="log the maintenance tick's DEBUG lines to each worker's stderr")
    args = ap.parse_args()

    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    workdir = tempfile.mkdtemp(prefix="churn_")
    store = Store(args.backend, workdir, args.port)
    q = _orvane.PyQueue(**store.kwargs, workers=1)
    script = os.path.join(workdir, "worker.py")
    with open(script, "w") as f:
        f.write(WORKER)
    logs = args.logs or workdir
    os.makedirs(logs, exist_ok=True)
    rng = random.Random(48)
    enqueued = 0

    def top_up():
        nonlocal enqueued
        missing = args.pending - q.stats().get("pending", 0)
        while missing > 0:
            n = min(missing, 1000)
            payloads = [TaskQueue.serialize_payload((rng.randint(5, 50),)) for _ in range(n)]
            q.enqueue_batch(["churn.work"] * n, payloads, max_retries_list=[10] * n)
            enqueued += n
            missing -= n

    top_up()
    serial = 0

    def start_worker():
        nonlocal serial
        serial += 1
        wid = f"churn-{serial}"
        err = open(os.path.join(logs, f"{wid}.err"), "w")
        env = dict(os.environ, CHURN_DEBUG="1") if args.debug else None
        proc = subprocess.Popen([sys.executable, script, json.dumps(store.kwargs), wid, str(args.threads)],
                                stdout=subprocess.DEVNULL, stderr=err, env=env)
        err.close()
        return wid, proc

    workers = [start_worker() for _ in range(args.processes)]
    stop_feeding = threading.Event()

    def feeder():
        while not stop_feeding.wait(0.5):
            top_up()

    feed = threading.Thread(target=feeder, daemon=True)
    feed.start()

    kills = []  # (worker id, kill time in ms, claimed job ids)
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        time.sleep(rng.uniform(*args.kill_every))
        i = rng.randrange(len(workers))
        wid, proc = workers[i]
        proc.send_signal(signal.SIGKILL)
        killed_ms = int(time.time() * 1000)
        proc.wait()
        kills.append((wid, killed_ms, store.claims_of(wid)))
        workers[i] = start_worker()
    stop_feeding.set()
    feed.join()

    # The last kills' jobs come back within the bound; then the backlog drains.
    def recovered_at(wid, job_id):
        text = f"worker {wid} died; recovering in-flight job"
        return next((e["failed_at"] for e in q.get_job_errors(job_id) if e["error"] == text), None)

    deadline = time.monotonic() + 3 * BOUND_S
    while time.monotonic() < deadline:
        if all(recovered_at(w, j) for w, _, jobs in kills[-3:] for j in jobs):
            break
        time.sleep(1)
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        s = q.stats()
        if s.get("pending", 0) == 0 and s.get("running", 0) == 0:
            break
        time.sleep(1)
    for _, proc in workers:
        proc.send_signal(signal.SIGTERM)
    for _, proc in workers:
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    waits, missing, per_kill = [], 0, []
    for wid, killed_ms, jobs in kills:
        mine = []
        for j in jobs:
            at = recovered_at(wid, j)
            if at is None:
                # A claim read after the kill whose job was never taken over:
                # say what became of it.
                missing += 1
                job = q.get_job(j)
                print(f"not recovered: job {j} of {wid}: {job.status if job else 'gone'}, "
                      f"retry_count {job.retry_count if job else '-'}, errors {q.get_job_errors(j)}")
            else:
                mine.append((at - killed_ms) / 1000)
        waits += mine
        per_kill.append([wid, killed_ms, len(jobs), sorted(mine)])
    final = q.stats()
    waits.sort()

    def pct(p):
        return waits[min(len(waits) - 1, int(p / 100 * len(waits)))] if waits else float("nan")

    load = os.getloadavg()[0]
    print(f"backend {args.backend}: {len(kills)} kills, {len(waits)} jobs recovered, {missing} not recovered; "
          f"enqueued {enqueued}; final stats {final}; load {load:.1f}")
    if waits:
        print(f"wait from kill to pending (s): min {waits[0]:.1f}  p50 {statistics.median(waits):.1f}  "
              f"p99 {pct(99):.1f}  max {waits[-1]:.1f}  over {BOUND_S:.0f} s: {sum(w > BOUND_S for w in waits)}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"backend": args.backend, "kills": per_kill, "waits": waits,
                       "missing": missing, "stats": final}, f)
    store.close()
    shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
