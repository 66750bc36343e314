"""EXPLAIN (ANALYZE, BUFFERS) of the PostgreSQL claim of one job, the
default dequeue's statement, on a fresh schema made by orvane's migrations:
at N Pending jobs (enqueue_batch), then after K of them were claimed one
claim per transaction, each committed (as the default drain claims), with
the claimed jobs completed the way a drain completes them (archived and
deleted) in batches of 16, the claim explained every `--every` claims on
the way (what a claim reads between two vacuums). Prints the plan's buffer
count, the rows it locked and its time at each stage; `--plans` prints the
plans themselves.

    .venv/bin/python bench/pg_claim_explain.py --pending 2000,100000 --claimed 50000

The server is ORVANE_BENCH_PG_URL (default 127.0.0.1:5432, database test).
The statement is the claim orvane sends (claim_statement.cpp) with an owner,
no namespace, oldest first, one job wanted (its text of its own, LIMIT 1
written in; $3, the size the larger claims bind, goes unused).
"""

import argparse
import json
import os
import random
import time

import psycopg

PG_URL = os.environ.get("ORVANE_BENCH_PG_URL", "postgresql://postgres@127.0.0.1:5432/test")

JOB_COLUMNS = ["id", "queue", "task_name", "payload", "status", "priority", "created_at", "scheduled_at",
               "started_at", "completed_at", "retry_count", "max_retries", "result", "error", "timeout_ms",
               "unique_key", "progress", "metadata", "notes", "cancel_requested", "expires_at", "result_ttl_ms",
               "namespace", "has_deps", "debounce_key", "enqueued_by"]
ORDER = "priority DESC, scheduled_at, id"

CLAIM = (
    "WITH locked AS (SELECT id, (has_deps OR COALESCE(expires_at < $2, false)) AS held "
    f"FROM jobs WHERE queue = $1 AND status = 0 AND scheduled_at <= $2 AND namespace IS NULL ORDER BY {ORDER} "
    "LIMIT 1 FOR UPDATE SKIP LOCKED), "
    "started AS (UPDATE jobs SET status = 1, started_at = $2 FROM locked "
    "WHERE jobs.id = locked.id AND NOT locked.held AND jobs.status = 0 RETURNING "
    + ", ".join(f"jobs.{c}" for c in JOB_COLUMNS) + "), "
    "claimed AS (INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch) "
    "SELECT id, $4, $2, ($5::text[])[1]::bigint FROM started RETURNING job_id, epoch) "
    "SELECT " + ", ".join(f"s.{c}" for c in JOB_COLUMNS) + ", c.epoch, m.seen, m.held "
    "FROM (SELECT COUNT(*) AS seen, COUNT(*) FILTER (WHERE held) AS held FROM locked) m "
    "LEFT JOIN started s ON true LEFT JOIN claimed c ON true")

SETTINGS = ("SET LOCAL enable_sort = off", "SET LOCAL jit = off")
COMPLETE = ("WITH done AS (DELETE FROM jobs WHERE id = ANY(%s) RETURNING *) "
            "INSERT INTO archived_jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
            "started_at, completed_at, retry_count, max_retries, timeout_ms, cancel_requested, namespace) "
            "SELECT id, queue, task_name, payload, 2, priority, created_at, scheduled_at, started_at, %s, "
            "retry_count, max_retries, timeout_ms, cancel_requested, namespace FROM done")


def params(now):
    return ("default", now, 1, "explain-worker", "{" + str(random.getrandbits(62)) + "}")


def sql_with_literals(now):
    q, p_now, want, owner, epochs = params(now)
    return (CLAIM.replace("$1", f"'{q}'").replace("$2", str(p_now)).replace("$3", str(want))
            .replace("$4", f"'{owner}'").replace("$5", f"'{epochs}'"))


def measure(db):
    now = int(time.time() * 1000)
    db.execute("BEGIN")
    try:
        for s in SETTINGS:
            db.execute(s)
        (plan,) = db.execute("EXPLAIN (ANALYZE, BUFFERS, FORMAT JSON) " + sql_with_literals(now)).fetchone()[0]
    finally:
        db.execute("ROLLBACK")
    top = plan["Plan"]
    found = {}

    def walk(node):
        if node.get("Node Type") == "LockRows" and "lock_rows" not in found:
            found["lock_rows"] = node.get("Actual Rows")
        if "Index Name" in node and "index" not in found:
            found["index"] = node["Index Name"]
        for child in node.get("Plans", []):
            walk(child)

    walk(top)
    return {"buffers": top.get("Shared Hit Blocks", 0) + top.get("Shared Read Blocks", 0),
            "ms": round(plan["Execution Time"], 2), **found, "plan": plan}


def claim_and_complete(db, k, every, vacuum_every=0):
    """K claims of one job each, every one its own committed transaction,
    completed 16 at a time; every `every` claims the claim is explained.
    Returns the samples (claims made, buffers) and the claim rate."""
    done = []
    samples = []
    vac = []
    sql = CLAIM
    for i, name in ((1, "q"), (2, "now"), (3, "want"), (4, "owner"), (5, "epochs")):
        sql = sql.replace(f"${i}", f"%({name})s")
    t0 = time.perf_counter()
    spent = 0.0
    for i in range(1, k + 1):
        now = int(time.time() * 1000)
        with db.transaction():
            for s in SETTINGS:
                db.execute(s)
            row = db.execute(sql, dict(zip(("q", "now", "want", "owner", "epochs"), params(now))),
                             prepare=True).fetchone()
        if row and row[0]:
            done.append(row[0])
        if len(done) >= 16:
            db.execute(COMPLETE, (done, now))
            done.clear()
        if vacuum_every and i % vacuum_every == 0:
            t1 = time.perf_counter()
            db.execute("VACUUM (SKIP_LOCKED, INDEX_CLEANUP ON) jobs")
            vac.append(time.perf_counter() - t1)
            spent += vac[-1]
        if i % every == 0:
            t1 = time.perf_counter()
            samples.append((i, measure(db)["buffers"]))
            spent += time.perf_counter() - t1
    if done:
        db.execute(COMPLETE, (done, int(time.time() * 1000)))
    if vac:
        print(f"  {len(vac)} vacuums, median {sorted(vac)[len(vac) // 2] * 1000:.0f} ms, max {max(vac) * 1000:.0f} ms")
    return samples, k / (time.perf_counter() - t0 - spent)


def stage(pending, claimed, show_plans, every):
    from orvane import _orvane
    from orvane.task_queue import TaskQueue

    schema = f"orvane_explain_{os.getpid()}_{pending}"
    q = _orvane.PyQueue(backend="postgres", db_url=PG_URL, schema=schema)
    payload = TaskQueue.serialize_payload()
    for start in range(0, pending, 1000):
        size = min(1000, pending - start)
        q.enqueue_batch(["bench.noop"] * size, [payload] * size)
    del q
    db = psycopg.connect(PG_URL, autocommit=True)
    db.execute(f'SET search_path TO "{schema}"')
    try:
        rows = []
        m = measure(db)
        rows.append((f"{pending:,} Pending", m))
        if claimed:
            samples, rate = claim_and_complete(db, claimed, every, VACUUM_EVERY)
            m = measure(db)
            rows.append((f"{pending:,} Pending, {claimed:,} claimed", m))
            bufs = [b for _, b in samples]
            print(f"  while claiming ({rate:,.0f} claims/s, one explain every {every:,} claims): buffers "
                  f"median {sorted(bufs)[len(bufs) // 2]}, max {max(bufs)}; "
                  + " ".join(f"{i // 1000}k:{b}" for i, b in samples), flush=True)
        for label, m in rows:
            print(f"  {label:<58} {m['buffers']:>6} buffers  LockRows rows={m.get('lock_rows')}  "
                  f"{m['ms']:>7.2f} ms  ({m.get('index')})", flush=True)
            if show_plans:
                print(json.dumps(m["plan"], indent=1))
    finally:
        db.execute("SET client_min_messages TO warning")
        db.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
        db.close()


def during_drain(n, setting, every_s):
    """The claim explained every `every_s` seconds while orvane's worker
    drains N jobs (drains.py's drain, 8 threads): what orvane's own
    claims leave for the next one, with whatever vacuums they bring."""
    import argparse as ap
    import threading

    import drains

    store = drains.BenchStore("postgres", "/tmp", f"explain-drain-{setting}")
    samples = []
    stop = threading.Event()

    def sampler():
        db = None
        while not stop.wait(every_s):
            try:
                if db is None:
                    db = psycopg.connect(PG_URL, autocommit=True)
                    db.execute(f'SET search_path TO "{store.schema}"')
                samples.append((time.time(), measure(db)["buffers"]))
            except psycopg.Error:
                db = None  # the schema is not made yet
        if db is not None:
            db.close()

    t = threading.Thread(target=sampler, daemon=True)
    t.start()
    try:
        out = drains.drain(ap.Namespace(jobs=n, pool="threads", setting=setting), store)
    finally:
        stop.set()
        t.join()
        store.drop()
    bufs = [b for _, b in samples]
    print(f"  drain of {n:,} ({setting}): {out['drain_per_s']:,.0f} jobs/s, first fifth "
          f"{out.get('first_fifth_per_s', 0):,.0f}, last fifth {out.get('last_fifth_per_s', 0):,.0f}; claim "
          f"buffers every {every_s} s: median {sorted(bufs)[len(bufs) // 2] if bufs else '-'}, "
          f"max {max(bufs) if bufs else '-'}: {' '.join(str(b) for b in bufs)}", flush=True)


VACUUM_EVERY = 0


def main():
    global VACUUM_EVERY
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--pending", default="2000,100000")
    p.add_argument("--claimed", type=int, default=50000, help="claims made at the largest size, then measured again")
    p.add_argument("--every", type=int, default=2500, help="claims between two explains while claiming")
    p.add_argument("--plans", action="store_true")
    p.add_argument("--vacuum-every", type=int, default=0, help="a VACUUM of jobs after every so many claims")
    p.add_argument("--drain", type=int, default=0, help="explain while orvane drains this many jobs instead")
    p.add_argument("--setting", default="default", help="the drain's settings (drains.py's SETTINGS)")
    a = p.parse_args()
    VACUUM_EVERY = a.vacuum_every
    if a.drain:
        during_drain(a.drain, a.setting, 1.0)
        return
    sizes = [int(s) for s in a.pending.split(",") if s]
    for n in sizes:
        stage(n, a.claimed if n == max(sizes) else 0, a.plans, a.every)


if __name__ == "__main__":
    main()
