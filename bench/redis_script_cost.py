"""Instructions the Redis server spends per job in orvane's claim and completion scripts.

    .venv/bin/python bench/redis_script_cost.py --jobs 600
    .venv/bin/python bench/redis_script_cost.py --rev b543a6c8     # the scripts of a commit

The time a script takes on a machine other people load moves by a third from
run to run; the instructions the server executes for it do not. This runs a
redis-server of its own under valgrind's callgrind (`--instr-atstart=yes`),
enqueues real jobs through orvane into one database, and for each measure
copies them into another, then runs the claim script (taken from the C++
sources of the working tree, or of `--rev`) in calls of `--claim-batch` with
an owner until nothing is left, and the completion script over the claimed
jobs in batches of `--complete-batch`, each with its fence and task metric, as
the scheduler and the result handler send them. Callgrind's counters are
zeroed before and dumped after each phase; the totals are per job.

Where the sources have it, the completion of claimed documents
(kCompleteClaimed: the stored texts compared with the ones the claim wrote,
the completed document built by the client) is measured too, on a second
copy of the same jobs: it is the path a worker's completions take, the
reading script (kCompleteBatch) the one for documents changed since.

The server's own timers (serverCron) run during each phase and count too:
a few thousand instructions a job at most, the same for every revision.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BACKEND = "src/core/storage/redis_backend"
P = "orvane:"
OWNER = "bench-owner"


def sources(rev: str | None) -> str:
    if rev is None:
        d = os.path.join(ROOT, BACKEND)
        return "\n".join(open(os.path.join(d, f)).read() for f in sorted(os.listdir(d)) if f.endswith((".hpp", ".cpp")))
    names = subprocess.run(["git", "-C", ROOT, "ls-tree", "--name-only", f"{rev}:{BACKEND}"], check=True,
                           capture_output=True, text=True).stdout.split()
    return "\n".join(subprocess.run(["git", "-C", ROOT, "show", f"{rev}:{BACKEND}/{n}"], check=True,
                                    capture_output=True, text=True).stdout for n in names if n.endswith((".hpp", ".cpp")))


def script(text: str, name: str) -> str:
    """The Lua text of `const Script <name>{...}`: its Lua constants and body joined."""
    consts = {m.group(1): m.group(2) for m in
              re.finditer(r'(?:inline )?constexpr std::string_view (k\w+) = R"lua\((.*?)\)lua"', text, re.S)}
    body = re.search(r"const Script " + name + r'\{(.*?)\)lua"\};', text, re.S).group(1)
    parts = []
    for piece in re.finditer(r'std::string\((?:redis_backend::)?(k\w+)\)|R"lua\((.*)', body, re.S):
        if piece.group(1):
            parts.append(consts[piece.group(1)])
        else:
            parts.append(piece.group(2))
            break
    return "".join(parts)


def claim(r, sha: str, now: int, room: int, takes_values: bool) -> list[tuple[str, str, str, str]]:
    keys = [P + "queue:default:pending", P + "jobs:status:0", P + "jobs:status:1", P + "exec_claims:by_time"]
    epochs = [str(random.randrange(1, 2**53)) for _ in range(room)]
    window = min(max(4 * room, 100), 400)
    args = [P + "job:", P + "archived:", P + "jobs:debounce:-:", P + "exec_claim:", str(now), "0", "", str(room),
            str(window), "0", OWNER, ":depends_on", "2000"]
    # The claim values, where the script takes them; the epochs where it
    # builds them itself.
    args += [f"{OWNER}:{now}.{e}" for e in epochs] if takes_values else epochs
    reply = r.evalsha(sha, len(keys), *keys, *args)
    return [(json.loads(d)["id"], epochs[i], d.decode(), f"{OWNER}:{now}.{epochs[i]}") for i, d in enumerate(reply[0])]


def metric_doc(mid: str, jid: str, now: str) -> str:
    return json.dumps({"id": mid, "task_name": "bench.noop", "job_id": jid, "wall_time_ns": 12345,
                       "memory_bytes": 0, "success": True, "recorded_at": int(now), "namespace": None},
                      separators=(",", ":"))


def complete_claimed(r, sha: str, entries: list[tuple[str, str, str, str]]) -> None:
    """As complete_claimed() in completion.cpp sends a batch of one queue and task."""
    now = str(int(time.time() * 1000))
    keys = [P + "jobs:status:1", P + "jobs:all", P + "exec_claims:by_time", P + "jobs:cancel_requested",
            P + "archived:all", P + "archived:expiry", P + "archived:status:2", P + "jobs:by_ns:-",
            P + "archived:by_ns:-", P + "metrics:all", P + "jobs:by_queue:default", P + "jobs:by_task:bench.noop",
            P + "archived:by_queue:default", P + "metrics:by_task:bench.noop"]
    args = [now, "1", "1", str(len(entries))]
    for jid, _, doc, claim in entries:
        mid = str(uuid.uuid4())
        keys += [P + "job:" + jid, P + "exec_claim:" + jid, P + "job_steps:" + jid, P + "job:" + jid + ":dependents",
                 P + "archived:" + jid, P + "metric:" + mid]
        done = doc.replace('"status":"Running"', '"status":"Complete"', 1).replace(
            '"completed_at":null', '"completed_at":' + now, 1)
        args += [jid, doc, done, claim, metric_doc(mid, jid, now), mid]
    reply = r.evalsha(sha, len(keys), *keys, *args)
    if reply[0] != b"ok":
        raise SystemExit(f"the claimed completion script did not complete the batch: {reply!r}")


def complete(r, sha: str, entries: list[tuple[str, str, str, str]]) -> None:
    now = str(int(time.time() * 1000))
    keys = [P + "jobs:status:1", P + "jobs:all", P + "exec_claims:by_time", P + "jobs:cancel_requested",
            P + "archived:all", P + "archived:expiry", P + "archived:status:2", P + "jobs:by_ns:-",
            P + "archived:by_ns:-", P + "metrics:all"]
    args = [now, "0", "", str(len(entries)), P + "jobs:by_queue:", P + "jobs:by_task:", P + "archived:by_queue:",
            P + "jobs:unique:-:", P + "jobs:debounce:-:"]
    for jid, epoch, _, _ in entries:
        mid = str(uuid.uuid4())
        keys += [P + "job:" + jid, P + "exec_claim:" + jid, P + "job_steps:" + jid, P + "job:" + jid + ":dependents",
                 P + "archived:" + jid, P + "metric:" + mid, P + "metrics:by_task:bench.noop"]
        args += [jid, "null", "1", OWNER, "0", epoch, metric_doc(mid, jid, now), mid]
    reply = r.evalsha(sha, len(keys), *keys, *args)
    if reply[0] != b"ok" or any(v != 1 for v in reply[1]):
        raise SystemExit(f"the completion script did not complete the batch: {reply!r}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=600)
    parser.add_argument("--rev", help="take the scripts from this commit instead of the working tree")
    parser.add_argument("--claim-batch", type=int, default=16)
    parser.add_argument("--complete-batch", type=int, default=15)
    args = parser.parse_args()
    import redis
    from orvane._orvane import PyQueue
    from orvane.task_queue import TaskQueue

    text = sources(args.rev)
    claim_src, complete_src = script(text, "kClaimBatch"), script(text, "kCompleteBatch")
    takes_values = "claim_value(owner, ARGV[5]" not in claim_src
    claimed_src = script(text, "kCompleteClaimed") if "const Script kCompleteClaimed{" in text else None
    with tempfile.TemporaryDirectory() as workdir:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        server = subprocess.Popen(["valgrind", "--tool=callgrind", f"--callgrind-out-file={workdir}/cg.%p",
                                   "redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                                   "--appendonly", "no", "--dir", workdir],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while True:
                try:
                    redis.Redis(port=port).ping()
                    break
                except redis.ConnectionError:
                    if server.poll() is not None or time.monotonic() > deadline:
                        raise SystemExit("redis-server under callgrind did not start")
                    time.sleep(0.2)
            q = PyQueue(backend="redis", db_url=f"redis://127.0.0.1:{port}/1")
            payload = TaskQueue.serialize_payload()  # what the drains enqueue
            for start in range(0, args.jobs, 1000):
                n = min(1000, args.jobs - start)
                q.enqueue_batch(["bench.noop"] * n, [payload] * n)
            src = redis.Redis(port=port, db=1)

            def phase(name: str, work) -> float:
                subprocess.run(["callgrind_control", "-z", str(server.pid)], check=True, capture_output=True)
                work()
                subprocess.run(["callgrind_control", f"--dump={name}", str(server.pid)], check=True,
                               capture_output=True)
                for f in sorted(os.listdir(workdir)):
                    path = os.path.join(workdir, f)
                    if f.startswith("cg.") and f"Trigger: dump {name}\n" in open(path).read():
                        return next(int(l.split()[1]) for l in open(path) if l.startswith("summary:")) / args.jobs
                raise SystemExit(f"no callgrind dump for {name}")

            def measure(db: int, completion_src: str, complete_with) -> tuple[float, float]:
                """Claims every job of a fresh copy in database `db`, then completes them."""
                for k in src.scan_iter(count=1000):
                    src.copy(k, k, destination_db=db)
                r = redis.Redis(port=port, db=db)
                claim_sha, complete_sha = r.script_load(claim_src), r.script_load(completion_src)
                taken: list[tuple[str, str, str, str]] = []
                now = int(time.time() * 1000) + 10

                def claims() -> None:
                    while got := claim(r, claim_sha, now, args.claim_batch, takes_values):
                        taken.extend(got)

                def completions() -> None:
                    for i in range(0, len(taken), args.complete_batch):
                        complete_with(r, complete_sha, taken[i:i + args.complete_batch])

                claim_ir = phase(f"claim{db}", claims)
                if len(taken) != args.jobs:
                    raise SystemExit(f"the claims took {len(taken)} of {args.jobs} jobs")
                return claim_ir, phase(f"complete{db}", completions)

            claim_ir, complete_ir = measure(2, complete_src, complete)
            claimed_ir = measure(3, claimed_src, complete_claimed)[1] if claimed_src else None
        finally:
            server.terminate()
            server.wait(60)
    what = args.rev or "working tree"
    print(f"scripts of {what}, {args.jobs} jobs: claim {claim_ir:,.0f} instructions/job in calls of "
          f"{args.claim_batch}, completion {complete_ir:,.0f} in batches of {args.complete_batch}, "
          f"together {claim_ir + complete_ir:,.0f}")
    if claimed_ir is not None:
        print(f"  completion of claimed documents {claimed_ir:,.0f} in batches of {args.complete_batch}, "
              f"together with the claim {claim_ir + claimed_ir:,.0f}")


if __name__ == "__main__":
    sys.exit(main())
