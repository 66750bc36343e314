"""Two builds of orvane on PostgreSQL, interleaved in the same rounds.

    python bench/pg_before_after.py BEFORE_PYTHON AFTER_PYTHON [--rounds 3]

Each python is a virtual environment with a build of orvane installed (a
worktree's `.venv/bin/python` after `./scripts/setup.sh`). Per round: the
server's raw limits, then for 20,000 and 100,000 jobs each build's default
and tuned drains (throughput.py's own children) and PgQueuer's batch of 10
and of 100 (pg_peers.py, on the interpreter running this script, which needs
requirements-postgres.txt). A line per case as it ends, then the medians as
JSON. The server is ORVANE_BENCH_PG_URL, as for throughput.py. Every
drain also reports what it cost the server per job (pg_counters.py): tuples
scanned, index entries read, rows written, commits and the log's flushes,
the last two being the whole database's and cluster's, so the bench's own
cluster is the one to use.
`--sizes` picks the drain sizes, `--latency` adds push-mode enqueue->start,
`--no-peers` leaves PgQueuer out (for an interpreter without it, where only
the two builds are compared), `--own-postgres` runs every case on a cluster
of the run's own (`own_postgres.py`), so that the per-job counters are the
drains' alone.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from throughput import run_child, run_peer  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sizes", default="20000,100000", help="drain sizes, comma-separated")
    parser.add_argument("--no-peers", action="store_true", help="leave PgQueuer out")
    parser.add_argument("--own-postgres", action="store_true", help="a cluster of the run's own")
    parser.add_argument("--latency", action="store_true",
                        help="also each build's enqueue->start in push mode at 100 jobs/s for 20 s")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    builds = {"before": args.before, "after": args.after}
    got: dict[str, list[dict]] = {}

    def note(key: str, r: dict) -> None:
        got.setdefault(key, []).append(r)
        print(f"# {key}: {json.dumps(r)}", flush=True)

    server = None
    if args.own_postgres:
        from own_postgres import OwnPostgres

        server = OwnPostgres()
        os.environ.update(server.env())
    try:
        run_rounds(args, sizes, builds, note)
    finally:
        if server is not None:
            server.stop()
    medians = {key: {f: statistics.median(r[f] for r in runs) for f in runs[0] if isinstance(runs[0][f], (int, float))}
               for key, runs in got.items()}
    print(json.dumps(medians, indent=1))


def run_rounds(args, sizes, builds, note) -> None:
    with tempfile.TemporaryDirectory() as workdir:
        for rnd in range(args.rounds):
            # The order alternates from round to round, so that a drift of a
            # shared machine's load within a round falls on both builds alike.
            order = list(builds.items())
            if rnd % 2:
                order.reverse()
            note("raw", run_child("pg_raw", workdir, python=args.after, jobs=20000))
            if args.latency:
                for build, python in order:
                    note(f"{build} push latency", run_child("latency", workdir, python=python, setting="push",
                                                            backend="postgres", rate=100))
            for n in sizes:
                for build, python in order:
                    for setting in ("default", "tuned"):
                        note(f"{build} {setting} {n}", run_child("drain", workdir, python=python, jobs=n,
                                                                 setting=setting, pool="threads", backend="postgres"))
                for system in () if args.no_peers else ("pgqueuer", "pgqueuer-100"):
                    note(f"{system} {n}", run_peer(system, n))


if __name__ == "__main__":
    main()
