"""The tuned PostgreSQL drain against the job channel's places, at a slower
commit: what bounds a drain of batch claims when the log's flush is slow.

    python bench/pg_places.py [--workers 8,16,32] [--delays-us 0,3000] [--rounds 2]

A poll pass claims no more jobs than the job channel has free places, and
the channel holds twice the workers; each claim commits, and waits for the
log's flush, before its jobs may run. So no more than that many jobs are
claimed and not yet taken by an executor, and with no-op jobs a drain runs
at most about (2 x workers) / (a claim's round trip) jobs a second: when the
flush is slow the rate follows the places, not the server's work.

Each case is throughput.py's drain child with the `wide` setting (a batch
as large as the channel) at a worker count, with the server's commit_delay
set to each delay (commit_siblings 0, so every commit waits it: a disk that
flushes that much slower, alike for every system). PgQueuer's batch of 100
runs in the same rounds at each delay (pg_peers.py, 8 workers). ALTER SYSTEM
changes the whole server, and is reset at the end: use the bench's own
cluster, ORVANE_BENCH_PG_URL, as for throughput.py.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile

import psycopg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from throughput import PG_URL, run_child, run_peer  # noqa: E402


def set_commit_delay(us: int) -> None:
    with psycopg.connect(PG_URL, autocommit=True) as db:
        if us:
            db.execute(f"ALTER SYSTEM SET commit_delay = {int(us)}")
            db.execute("ALTER SYSTEM SET commit_siblings = 0")
        else:
            db.execute("ALTER SYSTEM RESET commit_delay")
            db.execute("ALTER SYSTEM RESET commit_siblings")
        db.execute("SELECT pg_reload_conf()")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", default="8,16,32", help="worker counts, comma-separated")
    parser.add_argument("--delays-us", default="0,3000", help="commit delays in microseconds, comma-separated")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--jobs", type=int, default=20_000)
    args = parser.parse_args()
    workers = [int(w) for w in args.workers.split(",") if w]
    delays = [int(d) for d in args.delays_us.split(",") if d]
    results: dict[str, list[dict]] = {}
    try:
        with tempfile.TemporaryDirectory() as workdir:
            for r in range(args.rounds):
                for delay in delays:
                    set_commit_delay(delay)
                    cases = [(f"orvane {w} workers", {"workers": w}) for w in workers] + [("pgqueuer-100", None)]
                    for name, kw in cases:
                        if kw is None:
                            out = run_peer("pgqueuer-100", args.jobs)
                        else:
                            out = run_child("drain", workdir, jobs=args.jobs, setting="wide", pool="threads",
                                            backend="postgres", **kw)
                        key = f"{name}, delay {delay} us"
                        results.setdefault(key, []).append(out)
                        print(f"# round {r + 1} {key}: {out['drain_per_s']:,.0f} jobs/s, "
                              f"{out['wal_flushes_per_job']:.3f} flushes/job", flush=True)
    finally:
        set_commit_delay(0)
    medians = {k: {"drain_per_s": statistics.median(o["drain_per_s"] for o in v),
                   "wal_flushes_per_job": statistics.median(o["wal_flushes_per_job"] for o in v)}
               for k, v in results.items()}
    print(json.dumps(medians, indent=1))


if __name__ == "__main__":
    main()
