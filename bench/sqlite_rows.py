"""Two builds of orvane on SQLite beside huey, interleaved in the same rounds.

    python bench/sqlite_rows.py BEFORE_PYTHON AFTER_PYTHON [--rounds 3] [--sizes 20000,100000]
        [--pools threads,async,prefork] [--no-huey]

Each python is an interpreter with a build of orvane importable (a
worktree's `.venv/bin/python` after `./scripts/setup.sh`, or a script that
puts an older build first on PYTHONPATH and runs one). Per round, every case
once, in this order: the raw SQLite limits (throughput.py's raw child, on
AFTER_PYTHON), huey's SqliteHuey with 8 threads, then for each size each
build's default and tuned drains with 8 workers on each pool asked for
(threads by default; throughput.py's own drain child). Every drain and huey's also reports the bytes its file and log take
when it ends, at rest (a few seconds later, still open and idle:
ORVANE_BENCH_REST_SECS), and the file's bytes after a truncating checkpoint. A line per
case as it ends, then the table of medians, and for the largest size the
file's bytes by table and index after the checkpoint (SQLite's dbstat) for
huey and each build's default threads drain.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from throughput import run_child  # noqa: E402


# The per-name dbstat figures (drains.sqlite_pages), shown only in the last table.
PAGE_KEYS = ("pages ", "payload ", "unused ")


def mb(v: float) -> str:
    return f"{v / 1e6:>7.1f}"


def label(setting: str, pool: str) -> str:
    return setting if pool == "threads" else f"{setting} {pool}"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sizes", default="20000,100000")
    parser.add_argument("--settings", default="default,tuned")
    parser.add_argument("--pools", default="threads")
    parser.add_argument("--no-huey", action="store_true",
                        help="leave huey out (its drain waits on fsyncs, which a busy disk stretches to minutes)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",") if s]
    settings = [s for s in args.settings.split(",") if s]
    pools = [p for p in args.pools.split(",") if p]
    builds = {"before": args.before, "after": args.after}
    got: dict[str, list[dict]] = {}
    load = os.getloadavg()
    started = time.time()
    print(f"# {os.cpu_count()} cores (affinity {len(os.sched_getaffinity(0))}), 8 workers, {args.rounds} interleaved "
          f"rounds, load average before {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f}", flush=True)

    def note(key: str, r: dict) -> None:
        got.setdefault(key, []).append(r)
        shown = ", ".join(f"{k} {v:,.1f}" if isinstance(v, float) else f"{k} {v}" for k, v in r.items()
                          if not k.startswith(PAGE_KEYS))
        print(f"# {key}: {shown}  (load {os.getloadavg()[0]:.1f})", flush=True)

    with tempfile.TemporaryDirectory(prefix="orvane-sqlite-rows-") as workdir:
        for _ in range(args.rounds):
            note("raw", run_child("raw", workdir, python=args.after, jobs=sizes[0]))
            for n in sizes:
                if not args.no_huey:
                    note(f"huey {n}", run_child("huey", workdir, jobs=n))
                for pool in pools:
                    for build, python in builds.items():
                        for setting in settings:
                            note(f"{build} {label(setting, pool)} {n}",
                                 run_child("drain", workdir, python=python, jobs=n, setting=setting, pool=pool))

    # A table that one build's file lacks counts as no pages in it.
    med = {key: {f: statistics.median(r.get(f, 0) for r in runs) for f in runs[0]
                 if isinstance(runs[0][f], (int, float))} for key, runs in got.items()}
    raw = med["raw"]
    print(f"\nraw SQLite (Python sqlite3, WAL, synchronous=NORMAL): claim+complete "
          f"{raw['claim_complete_per_s']:,.0f} jobs/s (two commits a job), single-row commits "
          f"{raw['single_commit_per_s']:,.0f}/s")
    print("drain, 8 workers          jobs    jobs/s  x huey  x raw c+c  x tuned   x 20k   file+log MB  "
          "at rest MB  checkpointed MB  x huey's (file+log / at rest / checkpointed)")
    for n in sizes:
        h = med.get(f"huey {n}", {})
        rows = [("huey SqliteHuey", h)] if h else []
        rows += [(f"{build} {label(setting, pool)}", med[f"{build} {label(setting, pool)} {n}"])
                 for pool in pools for build in builds for setting in settings]
        for name, r in rows:
            build = name.split()[0]
            tuned = med.get(f"{name.replace('default', 'tuned')} {n}", {}).get("drain_per_s")
            small = med.get(f"{name} {sizes[0]}", {}).get("drain_per_s") if build != "huey" else \
                h.get("drain_per_s")
            v = r["drain_per_s"]
            x = lambda a, b: f"{a / b:>6.2f}x" if a and b else "     -"  # noqa: E731
            disk = r.get("db_bytes", 0) + r.get("wal_bytes", 0)
            print(f"  {name:<22}{n:>8,} {v:>9,.0f} {x(v, h.get('drain_per_s'))}   {x(v, raw['claim_complete_per_s'])}"
                  f"  {x(v, tuned) if 'default' in name else '     -'} "
                  f"{x(v, small) if n != sizes[0] else '     -'}     {mb(disk)}     {mb(r.get('rest_bytes', 0))}     "
                  f"     {mb(r.get('db_bytes_checkpointed', 0))}  "
                  f"{x(disk, h.get('db_bytes', 0) + h.get('wal_bytes', 0))} / "
                  f"{x(r.get('rest_bytes', 0), h.get('rest_bytes', 0))} / "
                  f"{x(r['db_bytes_checkpointed'], h.get('db_bytes_checkpointed'))}")
    n = sizes[-1]
    shown = [("huey", med[f"huey {n}"])] if f"huey {n}" in med else []
    shown += [(build, med[f"{build} default {n}"]) for build in builds if f"{build} default {n}" in med]
    # Every table and index is reported; the ones of a page or two are left out here.
    names = sorted({k for _, r in shown for k in r if k.startswith("pages ") and r[k] >= 100_000},
                   key=lambda k: -max(r.get(k, 0) for _, r in shown))
    if names:
        # fill: the rows' or keys' own bytes over the pages' (payload / pgsize); used: the pages' bytes less
        # what nothing uses ((pgsize - unused) / pgsize). A page holds its cells' pointers and sizes too,
        # so an index of small keys is 85-90% used at best however it was filled.
        print(f"\nMB by table and index after a checkpoint, {n:,} jobs (default threads; dbstat, medians; "
              f"fill = payload/pgsize, used = 1 - unused/pgsize)")
        print(f"  {'':<42}" + "".join(f"{b:>10}{'fill':>6}{'used':>6}" for b, _ in shown))
        for k in names:
            cells = []
            for _, r in shown:
                pg = r.get(k, 0)
                counted = pg and "payload " + k[6:] in r  # the free pages have neither figure
                fill = f"{r['payload ' + k[6:]] / pg:>6.2f}" if counted else f"{'-':>6}"
                used = f"{1 - r['unused ' + k[6:]] / pg:>6.2f}" if counted else f"{'-':>6}"
                cells.append(f"{mb(pg):>10}{fill}{used}")
            print(f"  {k[6:]:<42}" + "".join(cells))
        print(f"  {'file':<42}" + "".join(f"{mb(r['db_bytes_checkpointed']):>10}{'':>12}" for _, r in shown))
    load = os.getloadavg()
    print(f"\n# {time.time() - started:.0f} s, load average after {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f}")
    print(json.dumps(med))


if __name__ == "__main__":
    main()
