"""The invariants of a chaos run, checked over its whole history once the
faults have stopped and the workers have settled.

A history is plain data (so the checker's own tests build them by hand):

    now_ms      the time the store was read
    jobs        {job id: {id, key, task, status, retry_count, max_retries, created_at,
                 scheduled_at, completed_at, unique_key, result_token,
                 depends_on: [job ids]}}     (status as its text: "pending", ...)
    errors      {job id: [{attempt, error, failed_at}]}   job_errors, by attempt
    dead        {job id: [{error, retry_count, failed_at, metadata}]}  dead letters
    completions {job id: number of succeeded metric rows}
    runs        [{key, token, attempt, worker, pid, job_id, start, end, outcome,
                  bodies: {step: t_ms}, values: {step: [value, t_ms]}}]
                the run table (end and outcome None for a run that never ended;
                the step bodies the run started and the values steps.run gave it)
    enqueued    {job id: {key, kind, t_ms, due_ms, unique_key}}  the producer's log
    integrity   "ok", another text, or None (no SQLite file)

`check(history)` returns a list of `Violation`s, each naming its invariant, its
job and what was wrong; `explain(history, job_id)` prints the job's full
history for the report.
"""

from dataclasses import dataclass

TERMINAL = {"complete", "dead", "cancelled"}

# Invariant names, in the order they are checked.
VANISHED = "vanished"
UNSETTLED = "unsettled"
RUNNING = "running"
COMPLETED_TWICE = "completed-twice"
SUPERSEDED = "superseded-result"
ATTEMPTS = "attempts"
ERROR_HISTORY = "error-history"
DEAD_HISTORY = "dead-without-history"
DEPENDENCY_ORDER = "dependency-order"
DEPENDENCY_FAILED = "dependent-of-failed"
UNIQUE = "unique-two-holders"
EARLY = "ran-early"
STEP_ONCE = "step-ran-again"
INTEGRITY = "integrity"


@dataclass(frozen=True)
class Violation:
    invariant: str
    job_id: str
    detail: str

    def __str__(self):
        return f"[{self.invariant}] job {self.job_id}: {self.detail}"


def runs_by_key(history):
    out = {}
    for r in history["runs"]:
        out.setdefault(r["key"], []).append(r)
    for rs in out.values():
        rs.sort(key=lambda r: r["start"])
    return out


def key_of(history, job_id):
    """The producer's key of a job: from its payload, else from the
    producer's log."""
    job = history["jobs"].get(job_id)
    if job is not None and job.get("key"):
        return job["key"]
    e = history["enqueued"].get(job_id)
    return e["key"] if e else None


def waiting(history, job_id, _seen=None):
    """Whether a job that is not terminal is legitimately waiting: due later,
    or held by a dependency that is itself waiting."""
    job = history["jobs"].get(job_id)
    if job is None or job["status"] in TERMINAL or job["status"] == "running":
        return False
    if job["scheduled_at"] > history["now_ms"]:
        return True
    seen = _seen if _seen is not None else set()
    if job_id in seen:
        return False
    seen.add(job_id)
    deps = [history["jobs"].get(d) for d in job["depends_on"]]
    # Held only while some dependency has not finished and is itself waiting;
    # a dependency that completed must have released it, and one that failed
    # must have cancelled it.
    unfinished = [d for d in deps if d is not None and d["status"] not in TERMINAL]
    if any(d["status"] in {"dead", "cancelled"} for d in deps if d is not None):
        return False
    return bool(unfinished) and all(waiting(history, d["id"], seen) for d in unfinished)


def step_problem(job, runs):
    """What breaks "each committed step body ran once per job", or None.

    What the system promises: a step's result is committed once, and every
    run that gets past the step is given that result, its own body's or the
    replay of an earlier run's; a run that starts after the commit replays
    the step and never runs its body. A body runs again only for a run that
    was cut off before its commit landed (killed, frozen and fenced off,
    timed out), and such a run is given no value for the step. The result
    is a body's own (the value names the run and the step), and a completed
    job's accepted run was given a value for every step it asked for."""
    steps = sorted({s for r in runs for s in list(r.get("bodies", {})) + list(r.get("values", {}))})
    problems = []
    for step in steps:
        given = [(r, *r["values"][step]) for r in runs if step in r.get("values", {})]
        ran = [r for r in runs if step in r.get("bodies", {})]
        distinct = sorted({v for _, v, _ in given})
        if len(distinct) > 1:
            problems.append(f"step {step!r} gave runs {len(distinct)} different results {distinct}")
        if not given:
            continue
        value, committed_by = distinct[0], min(t for _, _, t in given)
        producers = [r for r in ran if f"{r['token']}/{step}" == value]
        if not producers:
            problems.append(f"step {step!r} gave {value!r}, the result of no body run of it")
        again = [r["token"] for r in ran if r["start"] > committed_by]
        if again:
            problems.append(f"step {step!r} committed by {committed_by}, yet run(s) {again} started later and ran "
                            f"its body again")
    if job["status"] == "complete":
        accepted = [r for r in runs if r["token"] == job["result_token"]]
        asked = sorted({s for r in accepted for s in r.get("bodies", {})} | set(steps))
        missing = [s for s in asked if accepted and s not in accepted[0].get("values", {})]
        if missing:
            problems.append(f"completed by run {job['result_token']}, which was given no result for {missing}")
    return "; ".join(problems) or None


def check(history):
    out = []
    jobs = history["jobs"]
    by_key = runs_by_key(history)

    for job_id in history["enqueued"]:
        if job_id not in jobs:
            out.append(Violation(VANISHED, job_id, "enqueued, but the store has no such job"))

    for job_id, job in jobs.items():
        status = job["status"]
        if status == "running":
            out.append(Violation(RUNNING, job_id, "still Running after the workers settled"))
        elif status not in TERMINAL and not waiting(history, job_id):
            out.append(Violation(UNSETTLED, job_id, f"{status}, due and not held by a waiting dependency"))

    for job_id, job in jobs.items():
        key = key_of(history, job_id)
        runs = by_key.get(key, []) if key else []
        n = history["completions"].get(job_id, 0)
        if n > 1:
            out.append(Violation(COMPLETED_TWICE, job_id, f"{n} completions recorded"))
        if job["status"] == "complete":
            if n == 0:
                out.append(Violation(COMPLETED_TWICE, job_id, "Complete with no completion recorded"))
            token = job["result_token"]
            accepted = [r for r in runs if r["token"] == token]
            if key and not accepted:
                out.append(Violation(SUPERSEDED, job_id, f"its result {token!r} is from no recorded run of it"))
            for r in accepted:
                if r["outcome"] not in (None, "ok"):
                    out.append(Violation(SUPERSEDED, job_id, f"result of run {token} that ended {r['outcome']}"))
                if r["attempt"] >= 0 and r["attempt"] != job["retry_count"]:
                    out.append(Violation(SUPERSEDED, job_id, f"result accepted from attempt {r['attempt']} while "
                                                             f"the job was at attempt {job['retry_count']}"))
        elif n:
            out.append(Violation(COMPLETED_TWICE, job_id, f"{job['status']} with a completion recorded"))

        bound = job["max_retries"] + 1
        if len(runs) > bound:
            out.append(Violation(ATTEMPTS, job_id, f"{len(runs)} runs for at most {bound} attempts"))
        if job["retry_count"] > bound:
            out.append(Violation(ATTEMPTS, job_id, f"retry count {job['retry_count']} past max_retries + 1"))
        known = [r["attempt"] for r in runs if r["attempt"] >= 0]
        twice = sorted({a for a in known if known.count(a) > 1})
        if twice:
            out.append(Violation(ATTEMPTS, job_id, f"attempt(s) {twice} ran more than once"))
        errors = history["errors"].get(job_id, [])
        failed_attempts = {e["attempt"] for e in errors}
        if len(failed_attempts) > bound or any(a > job["max_retries"] for a in failed_attempts):
            out.append(Violation(ATTEMPTS, job_id, f"failed attempts {sorted(failed_attempts)} recorded, max_retries is "
                                                   f"{job['max_retries']}"))
        # One error row per failed attempt: every attempt before the current
        # one failed, and so did the current one of a dead job; two settlers of
        # one attempt (its owner and a scan that took it over) write one row.
        rows = [e["attempt"] for e in errors]
        doubled = sorted({a for a in rows if rows.count(a) > 1})
        failed = job["retry_count"] + (1 if job["status"] == "dead" else 0)
        missing = [a for a in range(failed) if a not in failed_attempts]
        # (A dead job with no error row at all is reported as such below.)
        if doubled or (missing and (errors or job["status"] != "dead")):
            out.append(Violation(ERROR_HISTORY, job_id, f"error rows by attempt {sorted(rows)} for {failed} failed "
                                                        f"attempt(s)" + (f": {doubled} twice" if doubled else "")))

        if job["status"] == "dead":
            entries = history["dead"].get(job_id, [])
            if not entries:
                out.append(Violation(DEAD_HISTORY, job_id, "Dead with no dead-letter entry"))
            elif not errors:
                out.append(Violation(DEAD_HISTORY, job_id, "dead letter without any recorded error"))
            elif entries[-1]["error"] != errors[-1]["error"]:
                out.append(Violation(DEAD_HISTORY, job_id, f"dead letter says {entries[-1]['error']!r}, the last "
                                                           f"recorded error is {errors[-1]['error']!r}"))

        deps = [(d, jobs.get(d)) for d in job["depends_on"]]
        failed = [d for d, dj in deps if dj is not None and dj["status"] in {"dead", "cancelled"}]
        if failed:
            if job["status"] != "cancelled" or runs:
                out.append(Violation(DEPENDENCY_FAILED, job_id, f"dependency {failed[0]} failed, yet the job is "
                                                                f"{job['status']} after {len(runs)} run(s)"))
        elif runs:
            first = runs[0]["start"]
            for d, dj in deps:
                if dj is None or dj["status"] != "complete":
                    out.append(Violation(DEPENDENCY_ORDER, job_id, f"ran while dependency {d} is "
                                                                   f"{dj['status'] if dj else 'missing'}"))
                elif dj["completed_at"] is None or first < dj["completed_at"]:
                    out.append(Violation(DEPENDENCY_ORDER, job_id, f"started at {first}, before dependency {d} "
                                                                   f"completed at {dj['completed_at']}"))

        e = history["enqueued"].get(job_id)
        if e and runs and runs[0]["start"] < e["due_ms"]:
            out.append(Violation(EARLY, job_id, f"started at {runs[0]['start']}, due at {e['due_ms']}"))

        problem = step_problem(job, runs)
        if problem:
            out.append(Violation(STEP_ONCE, job_id, problem))

    holders = {}
    for job in jobs.values():
        if job["unique_key"] is not None:
            holders.setdefault(job["unique_key"], []).append(job)
    for key, js in holders.items():
        js.sort(key=lambda j: j["created_at"])
        for prev, nxt in zip(js, js[1:]):
            ended = prev["completed_at"] if prev["status"] in TERMINAL else None
            # Judged by the successor's first run, which starts after its
            # insert committed: created_at and completed_at are stamped
            # before their transactions take the write lock, so a successor
            # whose enqueue waited behind the holder's completion can carry
            # the earlier stamp.
            nruns = by_key.get(key_of(history, nxt["id"]), [])
            started = nruns[0]["start"] if nruns else None
            if ended is None or (started is not None and started < ended):
                out.append(Violation(UNIQUE, nxt["id"], f"unique key {key!r} taken by a job that started at "
                                                        f"{started} while {prev['id']} held it ({prev['status']}, "
                                                        f"ended {ended})"))

    if history["integrity"] not in (None, "ok"):
        out.append(Violation(INTEGRITY, "-", f"PRAGMA integrity_check: {history['integrity']}"))
    return out


def explain(history, job_id):
    """The job's full history as text: its row, its enqueue, its runs, its
    errors and dead letters, and the same for its dependencies."""
    lines = []
    job = history["jobs"].get(job_id)
    lines.append(f"job {job_id}: {job}")
    lines.append(f"  enqueued: {history['enqueued'].get(job_id)}")
    key = key_of(history, job_id)
    for r in runs_by_key(history).get(key, []) if key else []:
        lines.append(f"  run {r['token']}: attempt {r['attempt']} on {r['worker']} (pid {r['pid']}) "
                     f"{r['start']} -> {r['end']} {r['outcome']}")
    for err in history["errors"].get(job_id, []):
        lines.append(f"  error attempt {err['attempt']} at {err['failed_at']}: {err['error']}")
    for d in history["dead"].get(job_id, []):
        lines.append(f"  dead letter at {d['failed_at']} (retry {d['retry_count']}): {d['error']} {d['metadata']}")
    lines.append(f"  completions: {history['completions'].get(job_id, 0)}")
    for d in (job or {}).get("depends_on", []):
        dj = history["jobs"].get(d)
        lines.append(f"  depends on {d}: {dj['status'] if dj else 'missing'} completed_at "
                     f"{dj['completed_at'] if dj else None}")
    return "\n".join(lines)
