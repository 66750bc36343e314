"""What one job costs orvane's Redis server, command by command and by whom.

    taskset -c 4-7 .venv/bin/python bench/redis_breakdown.py --jobs 5000 --setting default

Runs one drain (the same child as `throughput.py --only redis`, enqueue
included) against a redis-server of its own while a MONITOR connection
records every command. Each command is put under what sent it: a script
call under the script (told apart by the first key it names), the commands
a script ran under that script too, a transaction's commands under the
transaction, and plain commands under their own name. The table gives the
calls per job of each, the way INFO commandstats counts them (a script call
is one command and so is each command it runs), and beside it the commandstats
totals of the same run, so the MONITOR's attribution can be checked against
the server's own count.

MONITOR slows the server, which changes how many jobs a claim or a result
batch carries: take the per-job figures of `throughput.py` as the cost, and
this table as where it goes.

A second drain of as many jobs follows on the same server without MONITOR,
with SLOWLOG recording every command (`slowlog-log-slower-than 0`): the time
the server spent in each script, per job and per call, and the jobs a call
carried (the script's calls against the drain's jobs), beside the server's
CPU time per job of that drain.
"""

from __future__ import annotations

import argparse
import collections
import contextlib
import io
import os
import re
import shlex
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import redis_rows  # noqa: E402

LINE = re.compile(r'^\d+\.\d+ \[(\d+) ([^\]]+)\] (.*)$')
# The bench's own commands (redis_rows.BENCH_COMMANDS), and the breakdown's.
OWN = redis_rows.BENCH_COMMANDS | {"monitor", "zcard"}


def key_shape(key: str) -> str:
    """A key with its ids and names cut out: orvane:job:<id> -> job:*."""
    parts = key.split(":")[1:] or [key]
    shape = []
    for p in parts:
        shape.append("*" if len(p) >= 16 or p.isdigit() else p)
    return ":".join(shape[:3])


def label_of(words: list[str]) -> str:
    cmd = words[0].lower()
    if cmd in ("eval", "evalsha") and len(words) > 3 and words[2] != "0":
        return f"script on {key_shape(words[3])} ({words[1][:8]})"
    return cmd


def analyse(lines: list[str], jobs: int) -> list[tuple[str, str, float]]:
    """(origin, command, calls per job) rows."""
    counts: collections.Counter = collections.Counter()
    script_of: dict[str, str] = {}  # the last script a db ran (scripts run whole)
    in_multi: set[str] = set()
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        db, client, rest = m.groups()
        try:
            words = shlex.split(rest)
        except ValueError:
            continue
        if not words:
            continue
        cmd = words[0].lower()
        if client == "lua":
            counts[(script_of.get(db, "script"), cmd)] += 1
            continue
        if cmd in OWN and client not in in_multi:
            continue
        if cmd == "multi":
            in_multi.add(client)
            counts[("transaction", "multi")] += 1
            continue
        if cmd == "exec":
            in_multi.discard(client)
            counts[("transaction", "exec")] += 1
            continue
        if client in in_multi:
            counts[("transaction", cmd)] += 1
            continue
        origin = label_of(words)
        if cmd in ("eval", "evalsha"):
            script_of[db] = origin
        counts[(origin if origin != cmd else cmd, cmd)] += 1
    return sorted(((o, c, n / jobs) for (o, c), n in counts.items()), key=lambda r: (r[0], -r[2]))


def script_times(entries: list) -> list[tuple[str, int, float]]:
    """(script, calls, microseconds) of the EVALSHA/EVAL entries of a SLOWLOG
    (id, time, duration, words, ...),
    each told apart as in the MONITOR table."""
    total: dict[str, list] = collections.defaultdict(lambda: [0, 0])
    for e in entries:
        words = [w.decode(errors="replace") if isinstance(w, bytes) else str(w) for w in e[3]]
        if not words or words[0].lower() not in ("eval", "evalsha"):
            continue
        t = total[label_of(words)]
        t[0] += 1
        t[1] += e[2]
    return sorted(((k, c, us) for k, (c, us) in total.items()), key=lambda r: -r[2])


def timed_drain(server, workdir: str, jobs: int, setting: str) -> None:
    import redis

    r = redis.Redis(port=server.port)
    r.config_set("slowlog-max-len", 10_000_000)
    r.config_set("slowlog-log-slower-than", 0)
    r.slowlog_reset()
    before = server.costs()
    # A database the first drain did not use.
    d = redis_rows.run_child("orvane_drain", workdir, 900, url=server.url(15), jobs=jobs, setting=setting,
                             pool="threads")
    after = server.costs()
    r.config_set("slowlog-log-slower-than", 10_000)
    # Unparsed: each entry's command as its words.
    entries = r.execute_command("SLOWLOG", "GET", "-1", NEVER_DECODE=True)
    cost = redis_rows.server_cost(before, after, jobs)
    print(f"  script time (SLOWLOG, a second drain without MONITOR: {d['drain_per_s']:,.0f} jobs/s, "
          f"server {cost['server_us_per_job']:.0f} us/job with SLOWLOG on, {cost['commands_per_job']:.2f} "
          f"commands/job):")
    print(f"    {'script':<46}{'us/job':>8}{'us/call':>9}{'jobs/call':>10}")
    for label, calls, us in script_times(entries):
        if calls * 1000 < jobs:
            continue
        print(f"    {label:<46}{us / jobs:>8.1f}{us / calls:>9.1f}{jobs / calls:>10.1f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=5000)
    parser.add_argument("--setting", default="default", help="default, tuned or timer (drains.SETTINGS)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as workdir:
        server = redis_rows.RedisServer(workdir)
        try:
            db = redis_rows.DB["orvane-" + args.setting]
            mon = subprocess.Popen(["redis-cli", "-p", str(server.port), "monitor"], stdout=subprocess.PIPE, text=True)
            lines: list[str] = []
            reader = threading.Thread(target=lambda: lines.extend(mon.stdout), daemon=True)
            reader.start()
            before = server.costs()
            stats_before = server.commandstats()
            r = redis_rows.run_child("orvane_drain", workdir, 900, url=server.url(db), jobs=args.jobs,
                                     setting=args.setting, pool="threads")
            after = server.costs()
            stats_after = server.commandstats()
            mon.terminate()
            mon.wait()
            reader.join(10)
            # Printed after the MONITOR table.
            timed_out = io.StringIO()
            with contextlib.redirect_stdout(timed_out):
                timed_drain(server, workdir, args.jobs, args.setting)
        finally:
            server.stop()
    cost = redis_rows.server_cost(before, after, args.jobs)
    print(f"orvane {args.setting}, {args.jobs:,} jobs: {r['drain_per_s']:,.0f} jobs/s under MONITOR, "
          f"{cost['commands_per_job']:.2f} commands/job by commandstats")
    print(f"  {'sent by':<48}{'command':<14}{'per job':>9}")
    total = 0.0
    rows = analyse(lines, args.jobs)
    for origin, cmd, n in rows:
        total += n
        print(f"  {origin:<48}{cmd:<14}{n:>9.3f}")
    print(f"  {'all (MONITOR)':<62}{total:>9.3f}")
    print("  commandstats, calls per job:")
    for name in sorted(stats_after, key=lambda k: -(stats_after[k] - stats_before.get(k, 0))):
        n = (stats_after[name] - stats_before.get(name, 0)) / args.jobs
        if n > 0 and name not in redis_rows.BENCH_COMMANDS:
            print(f"    {name:<20}{n:>9.3f}")
    print(timed_out.getvalue(), end="")


if __name__ == "__main__":
    main()
