"""Two builds of orvane on PostgreSQL, interleaved in the same rounds.

    python bench/pg_before_after.py BEFORE_PYTHON AFTER_PYTHON [--rounds 3]

Each python is a virtual environment with a build of orvane installed (a
worktree's `.venv/bin/python` after `./scripts/setup.sh`). Per round: the
server's raw limits, then for 20,000 and 100,000 jobs each build's default
and tuned drains (throughput.py's own children) and PgQueuer's batch of 10
and of 100 (pg_peers.py, run by AFTER_PYTHON, which needs
requirements-postgres.txt). A line per case as it ends, then the medians as
JSON. The server is ORVANE_BENCH_PG_URL, as for throughput.py.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd: list[str], python: str) -> dict:
    env = dict(os.environ, ORVANE_PYTHON=python)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (HERE, env.get("PYTHONPATH")) if p)
    out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=3600)
    if out.returncode != 0:
        raise SystemExit(f"{' '.join(cmd)} failed:\n{out.stderr.strip()[-2000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def child(python: str, kind: str, **kw) -> dict:
    with tempfile.TemporaryDirectory() as d:
        cmd = [python, os.path.join(HERE, "throughput.py"), "--child", kind, "--dir", d]
        for k, v in kw.items():
            cmd += [f"--{k}", str(v)]
        return run(cmd, python)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    builds = {"before": args.before, "after": args.after}
    got: dict[str, list[dict]] = {}

    def note(key: str, r: dict) -> None:
        got.setdefault(key, []).append(r)
        print(f"# {key}: {json.dumps(r)}", flush=True)

    for _ in range(args.rounds):
        note("raw", child(args.after, "pg_raw", jobs=20000))
        for n in (20000, 100000):
            for build, python in builds.items():
                for setting in ("default", "tuned"):
                    note(f"{build} {setting} {n}",
                         child(python, "drain", jobs=n, setting=setting, pool="threads", backend="postgres"))
            for system in ("pgqueuer", "pgqueuer-100"):
                note(f"{system} {n}", run([args.after, os.path.join(HERE, "pg_peers.py"), system, str(n)], args.after))
    medians = {key: {f: statistics.median(r[f] for r in runs) for f in runs[0] if isinstance(runs[0][f], (int, float))}
               for key, runs in got.items()}
    print(json.dumps(medians, indent=1))


if __name__ == "__main__":
    main()
