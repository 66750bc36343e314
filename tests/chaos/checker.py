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
    metric_rows {job id: number of metric rows, succeeded or not}
    events      {job id: [{type, attempt, epoch, reason, time}]}  the job events the
                workers' sink delivered, in stream order (None: the run had no sink)
    kills       [{worker, t_ms}]   the harness's SIGKILLs of worker processes
    runs        [{key, token, attempt, worker, pid, job_id, start, end, outcome,
                  bodies: {step: t_ms}, values: {step: [value, t_ms]}}]
                the run table (end and outcome None for a run that never ended;
                the step bodies the run started and the values steps.run gave it)
    enqueued    {job id: {key, kind, t_ms, due_ms, unique_key}}  the producer's log
    integrity   "ok", another text, or None (no SQLite file)
    workflows   {run id: {id, name, state, started_at, completed_at, error, created_at,
                 steps: {step: metadata}, preds: {step: [steps]},
                 nodes: {name: {node_name, job_id, status, fan_out_count, completed_at, error,
                                compensation_job_id, compensation_completed_at, ...}}}}
                the workflow runs with their definitions and nodes
    submitted   {run id: {kind, key, t_ms}}   the producer's log of workflows

    approvals   {run id: [{approved, t_ms, landed}]}   the harness's gate decisions,
                each logged before it was sent; landed once its resolve returned

A job's entry also holds `args` (its payload's arguments) and `workflow`, the
(run id, node name, compensated node) its metadata ties it to, or None. A
run's entry holds its `parent_run_id` and `parent_node_name` (a sub-workflow's
child run) when the store has them.

Not every node has a job: a gate is resolved by the harness, a sub-workflow
step stands for its child run, a step skipped by a condition (or after
one) never gets one, and a cache hit was served from an earlier run. What
each of them must read is checked from what decides it: the harness's
decisions, the child run, the condition (tasks.passes, a pure function of
the accepted results), the earlier run.

`check(history)` returns a list of `Violation`s, each naming its invariant, its
job and what was wrong; `explain(history, job_id)` prints the job's full
history for the report.
"""

import zlib
from collections import Counter
from dataclasses import dataclass

from chaos import tasks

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
# A job whose terminal event is missing or repeated, a failed attempt without
# its job.failed, or a body that began without its job.started (or a
# job.started for no body).
EVENTS = "events"
# A body that began with no metric row, or a metric row for an attempt whose
# body never began.
METRIC_ROWS = "metric-rows"
WF_VANISHED = "workflow-vanished"
WF_UNSETTLED = "workflow-unsettled"
WF_NODE_ORDER = "workflow-node-order"
WF_NODE_ONCE = "workflow-node-once"
WF_FAN_OUT = "workflow-fan-out"
WF_SAGA = "workflow-saga"
WF_OUTCOME = "workflow-outcome"
# A step run, or skipped, against what its predecessors and its condition
# decide.
WF_DECISION = "workflow-step-decision"
# A gate that moved without the harness's decision, or that has a job.
WF_GATE = "workflow-gate"
# A sub-workflow step whose end is not its child run's, or that started no
# child, or two.
WF_CHILD = "workflow-sub-workflow"
# A saga closed while a step it owed a compensation was never given one: the
# tracker enqueued the compensations part way (a cut connection) and closed
# the run once those it had enqueued ended.
WF_SAGA_PART_WAY = "workflow-saga-compensated-part-way"

TERMINAL_RUN = {"completed", "completed_with_failures", "failed", "cancelled", "compensated", "compensation_failed"}
SETTLED_NODE = {"completed", "failed", "skipped", "cache_hit", "compensated", "compensation_failed"}
SATISFIED_NODE = {"completed", "cache_hit", "compensated", "compensation_failed"}
# The end of a child run that completes its sub-workflow step; any other end
# fails it.
CHILD_COMPLETED = {"completed", "completed_with_failures"}

# The workflow of run-time hints (harness.hints_builders): its gate, its
# sub-workflow step, and the harness's decisions.
HINTS_NAME = "chaos-wf-hints"
HINTS_CHILD_NAME = "chaos-wf-hints-child"
GATE_STEP = "g"
CHILD_STEP = "s"
GATE_REJECTED = "the harness rejected it"


def gate_approved(run_id):
    """Whether the harness approves the gate of `run_id`: nine in ten."""
    return zlib.crc32(run_id.encode()) % 10 != 0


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


# A worker SIGKILLed this soon after it emitted an event may not have
# delivered it: the sink's buffer dies with the process.
KILL_WINDOW_MS = 2000

# The errors of an attempt handed on whose body the run table may not show:
# its process died before the task function wrote its start row.
UNSEEN_BODY_ERRORS = ("died; recovering in-flight job", "exited while running job", "was replaced while running job")


def killed_soon_after(history, t_ms, worker=None):
    """Whether a worker (this one, when named) was SIGKILLed within
    KILL_WINDOW_MS after t_ms."""
    return any(t_ms <= k["t_ms"] <= t_ms + KILL_WINDOW_MS and (worker is None or k["worker"] == worker)
               for k in history.get("kills", []))


def accounting(history, job_id, job, runs):
    """What one job's events and metric rows say against its runs, errors and
    status: {"missing": [...], "extra": [...], "excused": [...]} of events
    (a missing one excused when the worker that would have sent it was
    killed right after), and {"missing": n, "extra": n} of metric rows."""
    errors = history["errors"].get(job_id, [])
    bodies = len(runs)
    unseen = sum(1 for e in errors if any(t in e["error"] for t in UNSEEN_BODY_ERRORS))
    # An attempt timed out by another worker's scan counts as begun: the scan
    # cannot see its owner's pool. Allowed for the timed-out attempts no run
    # of the table shows (a prefork run, which cannot see its attempt, may be
    # any of them).
    known = {r["attempt"] for r in runs if r["attempt"] >= 0}
    timed_out = sum(1 for e in errors if "timed out" in e["error"] and e["attempt"] not in known)
    taken_over = max(0, timed_out - sum(1 for r in runs if r["attempt"] < 0))
    metric = {"missing": 0, "extra": 0}
    if "metric_rows" in history:
        rows = history["metric_rows"].get(job_id, 0)
        metric = {"missing": max(0, bodies - rows), "extra": max(0, rows - bodies - unseen - taken_over)}
    out = {"missing": [], "extra": [], "excused": [], "metric": metric}
    if history.get("events") is None:
        return out
    events = history["events"].get(job_id, [])
    count = Counter(e["type"] for e in events)
    status = job["status"]

    def missing(kind, t_ms, worker=None):
        (out["excused"] if t_ms is not None and killed_soon_after(history, t_ms, worker) else out["missing"]).append(kind)

    accepted = [r for r in runs if r["token"] == job.get("result_token")]
    settler = accepted[0]["worker"] if accepted else None
    for kind, want, t_ms, worker in (
        ("job.completed", int(status == "complete"), job["completed_at"], settler),
        ("job.dead", int(status == "dead"), (history["dead"].get(job_id) or [{}])[-1].get("failed_at"), None),
    ):
        if count[kind] > want:
            out["extra"].append(kind)
        elif count[kind] < want:
            missing(kind, t_ms, worker)
    # One job.failed per failed attempt; the last one of a job cancelled while
    # it ran ends cancelled instead.
    failed = count["job.failed"]
    if failed > len(errors):
        out["extra"].append("job.failed")
    elif failed < len(errors) - int(status == "cancelled"):
        missing("job.failed", max(e["failed_at"] for e in errors))
    if count["job.cancelled"] > 1:
        out["extra"].append("job.cancelled")
    # A job.started for every body that began, and for no attempt that never
    # began one (one whose process died before its body wrote its start row
    # may have had one).
    started = count["job.started"]
    if started > bodies + unseen:
        out["extra"].append("job.started")
    elif started < bodies:
        unsent = [r for r in runs if not killed_soon_after(history, r["start"], r["worker"])]
        (out["missing"] if started < len(unsent) else out["excused"]).append("job.started")
    return out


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

        acc = accounting(history, job_id, job, runs)
        if acc["missing"] or acc["extra"]:
            out.append(Violation(EVENTS, job_id, f"events missing {acc['missing']}, extra {acc['extra']}"))
        m = acc["metric"]
        if m["missing"] or m["extra"]:
            out.append(Violation(METRIC_ROWS, job_id, f"{history['metric_rows'].get(job_id, 0)} metric row(s) for "
                                                      f"{len(runs)} bod(ies) begun: {m['missing']} missing, "
                                                      f"{m['extra']} extra"))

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
    out += check_workflows(history)
    return out


# ---- Workflows ----------------------------------------------------------------


def fan_out_children(run, parent):
    """The child nodes of a fan-out step, by index."""
    out = {}
    for name, n in run["nodes"].items():
        if name.startswith(parent + "[") and name.endswith("]") and name[len(parent) + 1:-1].isdigit():
            out[int(name[len(parent) + 1:-1])] = n
    return dict(sorted(out.items()))


def is_gate(run, step):
    return run["steps"].get(step, {}).get("gate") is not None


def is_child_step(run, step):
    return bool(run["steps"].get(step, {}).get("sub_workflow"))


def jobless(run, step):
    """Whether a step never has a job of its own: a gate, a sub-workflow step."""
    return is_gate(run, step) or is_child_step(run, step)


def step_result(node, jobs):
    """What a settled step gives the condition of the step after it: its
    job's accepted result (a run token), None for a step without one."""
    job = jobs.get(node["job_id"]) if node and node["job_id"] else None
    return job["result_token"] if job is not None and job["status"] == "complete" else None


def expected_skip(run, step, jobs):
    """Whether the step must be skipped (True) or must not be (False), once
    every one of its predecessors completed or was skipped: a step all of
    whose predecessors were skipped is skipped; otherwise its condition, if
    it has one, decides; None while that is not known (no predecessors, one
    unsettled or failed: a failure skips by its own rule)."""
    preds = run["preds"].get(step, [])
    nodes = run["nodes"]
    if not preds or any(p not in nodes for p in preds):
        return None
    statuses = [nodes[p]["status"] for p in preds]
    if any(st not in ("completed", "cache_hit", "skipped") for st in statuses):
        return None
    if all(st == "skipped" for st in statuses):
        return True
    if run["steps"].get(step, {}).get("condition"):
        return not tasks.passes({p: step_result(nodes[p], jobs) for p in preds})
    return False


def _decision_problems(run, step, node, jobs):
    """A step that ran though it had to be skipped, or (in a run that
    completed) was skipped though it had to run."""
    want = expected_skip(run, step, jobs)
    if want is None or node["status"] not in SETTLED_NODE:
        return []
    preds = {p: run["nodes"][p]["status"] for p in run["preds"].get(step, [])}
    conditional = run["steps"].get(step, {}).get("condition")
    why = f"its condition answered {not want} for {run['preds'][step]}" if conditional else f"its predecessors are {preds}"
    if want and node["status"] != "skipped":
        return [f"step {step!r} is {node['status']}, yet {why}: it must be skipped"]
    # A failure skips what had not started (fail-fast), and so does a cancel
    # (of a run whose submission was cut off, too): only a run that completed
    # tells a wrong skip.
    if not want and node["status"] == "skipped" and run["state"] == "completed":
        return [f"step {step!r} was skipped, yet {why} and the run completed"]
    return []


def _gate_problems(run, step, node, jobs, approvals, own_jobs):
    """A gate has no job, completes only once the harness approved it (after
    its predecessors completed) and fails only once it rejected it."""
    problems = []
    if node["job_id"] or own_jobs:
        problems.append(f"gate {step!r} has job(s) {sorted(set(own_jobs) | {node['job_id']} - {None})}")
    decisions = approvals.get(run["id"], [])
    landed = [i for i, d in enumerate(decisions) if d.get("landed")]
    if landed and landed[0] + 1 < len(decisions):
        problems.append(f"gate {step!r} waited for approval again at {decisions[landed[0] + 1]['t_ms']}, after the "
                        f"harness's decision at {decisions[landed[0]]['t_ms']} had landed")
    if node["status"] == "completed":
        yes = [d for d in decisions if d["approved"]]
        if not yes:
            problems.append(f"gate {step!r} completed, yet the harness never approved it")
        for p in run["preds"].get(step, []):
            pjob = jobs.get(run["nodes"].get(p, {}).get("job_id") or "")
            done = pjob["completed_at"] if pjob is not None and pjob["status"] == "complete" else None
            if yes and (done is None or yes[0]["t_ms"] < done):
                problems.append(f"gate {step!r} was waiting for approval at {yes[0]['t_ms']}, before {p!r} "
                                f"completed at {done}")
    elif node["status"] == "failed":
        if not any(not d["approved"] for d in decisions):
            problems.append(f"gate {step!r} failed ({node['error']!r}), yet the harness never rejected it")
        elif node["error"] != GATE_REJECTED:
            problems.append(f"gate {step!r} was rejected, its error is {node['error']!r}")
    return problems


def _child_problems(run, step, node, jobs, children, own_jobs):
    """A sub-workflow step has no job and one child run, started after its
    predecessors completed; it completes when the child completes and fails
    when the child fails (or could not be started)."""
    problems = []
    if node["job_id"] or own_jobs:
        problems.append(f"sub-workflow step {step!r} has job(s) {sorted(set(own_jobs) | {node['job_id']} - {None})}")
    if len(children) > 1:
        problems.append(f"sub-workflow step {step!r} started {len(children)} child runs "
                        f"{sorted(c['id'] for c in children)}")
    child = min(children, key=lambda c: c["created_at"] or 0) if children else None
    if node["status"] == "completed" and (child is None or child["state"] not in CHILD_COMPLETED):
        problems.append(f"sub-workflow step {step!r} completed while its child is "
                        f"{child['state'] if child else 'missing'}")
    if node["status"] == "failed":
        if child is not None and child["state"] in CHILD_COMPLETED:
            problems.append(f"sub-workflow step {step!r} failed ({node['error']!r}) while its child "
                            f"{child['id']} is {child['state']}")
        elif child is None and not (node["error"] or "").startswith(f"sub-workflow of step '{step}' could not"):
            problems.append(f"sub-workflow step {step!r} failed ({node['error']!r}) with no child run")
    for p in run["preds"].get(step, []) if child is not None else []:
        pjob = jobs.get(run["nodes"].get(p, {}).get("job_id") or "")
        done = pjob["completed_at"] if pjob is not None and pjob["status"] == "complete" else None
        if done is None or (child["created_at"] or 0) < done:
            problems.append(f"the child run of {step!r} was created at {child['created_at']}, before {p!r} "
                            f"completed at {done}")
    return problems


def compensable(run, jobs):
    """The steps of a run whose compensation the engine owes: the ones that
    name a compensation and whose job completed, once a step has failed."""
    if not any(n["status"] == "failed" for n in run["nodes"].values()):
        return []
    out = []
    for step, md in run["steps"].items():
        n = run["nodes"].get(step)
        job = jobs.get(n["job_id"]) if n and n["job_id"] else None
        if md.get("compensate") and job is not None and job["status"] == "complete":
            out.append(step)
    return out


def run_unsettled(run, jobs):
    """Why a workflow run has not reached its end, or None."""
    if run["state"] not in TERMINAL_RUN:
        return f"still {run['state']}"
    owed = [s for s in compensable(run, jobs) if run["nodes"][s]["status"] == "completed"]
    if run["state"] == "failed" and owed:
        return f"failed with steps {owed} completed and never compensated"
    return None


def _first_start(by_key, job):
    runs = by_key.get(job["key"], []) if job and job.get("key") else []
    return runs[0]["start"] if runs else None


def _node_problems(run, name, node, jobs, by_key):
    """What breaks "a node starts only after its dependencies' accepted
    completions" for one node."""
    job = jobs.get(node["job_id"]) if node["job_id"] else None
    first = _first_start(by_key, job)
    if first is None:
        return []
    problems = []
    m = name.endswith("]") and "[" in name and name[:name.index("[")]
    if m and run["steps"].get(m, {}).get("fan_out"):
        parents = [(m, False)]  # a child waits for its parent's job, not for its node
    else:
        parents = [(p, bool(run["steps"].get(p, {}).get("fan_out"))) for p in run["preds"].get(name, [])]
    for p, fan_out in parents:
        pn = run["nodes"].get(p)
        if pn and pn["status"] == "skipped" and not pn["job_id"]:
            continue  # a branch a condition left out: whether it had to be is _decision_problems'
        if pn and (jobless(run, p) or pn["status"] == "cache_hit"):
            # Done without a job: resolved, its child run ended, or served.
            at = pn["completed_at"]
            if pn["status"] not in SATISFIED_NODE or at is None or first < at:
                problems.append(f"node {name!r} started at {first}, before {p!r} completed ({pn['status']} at {at})")
            continue
        pjob = jobs.get(pn["job_id"]) if pn and pn["job_id"] else None
        if pjob is None or pjob["status"] != "complete":
            problems.append(f"node {name!r} ran at {first} while the job of {p!r} is "
                            f"{pjob['status'] if pjob else 'missing'}")
            continue
        done = [(p, pjob["completed_at"])]
        if fan_out:  # what waits for a fan-out step waits for its children
            if pn["status"] not in SATISFIED_NODE:
                problems.append(f"node {name!r} ran at {first} while fan-out step {p!r} is {pn['status']}")
            for i, child in fan_out_children(run, p).items():
                cjob = jobs.get(child["job_id"]) if child["job_id"] else None
                if cjob is None or cjob["status"] != "complete":
                    problems.append(f"node {name!r} ran at {first} while child {p}[{i}] is "
                                    f"{cjob['status'] if cjob else 'without a job'}")
                else:
                    done.append((f"{p}[{i}]", cjob["completed_at"]))
        for what, at in done:
            if at is None or first < at:
                problems.append(f"node {name!r} started at {first}, before {what!r} completed at {at}")
    return problems


def _saga_problems(run, jobs, by_key, ties):
    """A failed saga compensates the steps completed before the failure, the
    last completed first, each once, with its step's accepted result, and ends
    compensated (or compensation_failed when a compensation could not run)."""
    problems = []
    owed = compensable(run, jobs)
    failed = [n for n in run["nodes"].values() if n["status"] == "failed"]
    for step in run["steps"]:
        n = run["nodes"].get(step)
        extra = ties.get((step, True), [])
        if step not in owed and (extra or (n and n["compensation_job_id"])):
            problems.append(f"step {step!r} was compensated, but it owed none ({n['status'] if n else 'no node'})")
    if not owed:
        if failed and run["state"] not in ("failed",):
            problems.append(f"a failed run with nothing to compensate ended {run['state']}")
        return problems
    # The last completed first: each compensation waits for the one before.
    owed.sort(key=lambda s: jobs[run["nodes"][s]["job_id"]]["completed_at"], reverse=True)
    failed_at = max((jobs[n["job_id"]]["completed_at"] or 0) for n in failed if n["job_id"] in jobs) if any(
        n["job_id"] in jobs for n in failed) else None
    previous, broken = None, None
    for step in owed:
        n = run["nodes"][step]
        comps = ties.get((step, True), [])
        if not comps and n["status"] == "completed" and run["state"] in ("compensated", "compensation_failed"):
            problems.append((WF_SAGA_PART_WAY, f"step {step!r} completed and was never compensated, yet the run "
                                               f"ended {run['state']}"))
            continue
        if len(comps) != 1 or n["compensation_job_id"] not in comps:
            problems.append(f"step {step!r} has compensation job(s) {comps}, its node names "
                            f"{n['compensation_job_id']!r}")
            continue
        cjob = jobs[comps[0]]
        given = (cjob.get("args") or [None])[0]
        accepted = jobs[n["job_id"]]["result_token"]
        if given != accepted:
            problems.append(f"the compensation of {step!r} was given {given!r}, the step's accepted result is "
                            f"{accepted!r}")
        first = _first_start(by_key, cjob)
        if first is not None and failed_at is not None and first < failed_at:
            problems.append(f"the compensation of {step!r} started at {first}, before the failure at {failed_at}")
        if previous is not None and first is not None:
            pjob = jobs[previous[1]]
            if pjob["status"] != "complete" or pjob["completed_at"] is None or first < pjob["completed_at"]:
                problems.append(f"the compensation of {step!r} started at {first}, before the one of "
                                f"{previous[0]!r} completed ({pjob['status']} at {pjob['completed_at']})")
        if cjob["status"] == "complete":
            if n["status"] != "compensated":
                problems.append(f"the compensation of {step!r} completed, its node is {n['status']}")
        elif broken is None:
            broken = step
        previous = (step, comps[0])
    want = "compensated" if broken is None else "compensation_failed"
    if any(isinstance(p, tuple) for p in problems):
        return problems  # the run's end follows from the compensations it was given
    if run["state"] != want:
        problems.append(f"compensations of {owed} ended ({'all completed' if broken is None else broken + ' failed'}),"
                        f" yet the run is {run['state']}, not {want}")
    elif broken is not None and not (run["error"] or "").startswith(f"compensation of '{broken}' failed"):
        problems.append(f"compensation_failed with the error {run['error']!r}, not naming {broken!r}")
    return problems


def check_workflows(history):
    """The workflow invariants over every run the store holds and every run
    the producer submitted."""
    out = []
    jobs = history["jobs"]
    runs = history.get("workflows", {})
    by_key = runs_by_key(history)
    for run_id in history.get("submitted", {}):
        if run_id not in runs:
            out.append(Violation(WF_VANISHED, run_id, "submitted, but the store has no such workflow run"))
    # Every job a run's metadata ties to one of its nodes, or to a node's
    # compensation.
    ties = {}
    for job_id, job in jobs.items():
        if job.get("workflow"):
            run_id, node, compensates = job["workflow"]
            key = (compensates, True) if compensates else (node, False)
            ties.setdefault(run_id, {}).setdefault(key, []).append(job_id)
    children = {}
    for r in runs.values():
        if r.get("parent_run_id"):
            children.setdefault((r["parent_run_id"], r.get("parent_node_name")), []).append(r)
    approvals = history.get("approvals", {})
    for run_id, run in runs.items():
        v = lambda inv, detail: out.append(Violation(inv, run_id, f"{run['name']}: {detail}"))  # noqa: E731
        nodes = run["nodes"]
        run_ties = ties.get(run_id, {})
        for (name, _), ids in run_ties.items():
            if not _ and len(ids) > 1:
                v(WF_NODE_ONCE, f"node {name!r} has {len(ids)} jobs {sorted(ids)}")
        for name, n in nodes.items():
            job = jobs.get(n["job_id"]) if n["job_id"] else None
            if n["job_id"] and job is None:
                v(WF_NODE_ONCE, f"node {name!r} names job {n['job_id']}, which the store lacks")
                continue
            if job is not None and job["id"] not in run_ties.get((name, False), []):
                v(WF_NODE_ONCE, f"node {name!r} names job {job['id']}; its jobs are {run_ties.get((name, False))}")
            fan_out = bool(run["steps"].get(name, {}).get("fan_out"))
            own_jobs = run_ties.get((name, False), [])
            if is_gate(run, name):
                for p in _gate_problems(run, name, n, jobs, approvals, own_jobs):
                    v(WF_GATE, p)
            elif is_child_step(run, name):
                for p in _child_problems(run, name, n, jobs, children.get((run_id, name), []), own_jobs):
                    v(WF_CHILD, p)
            elif n["status"] == "cache_hit":
                if n["job_id"]:
                    v(WF_NODE_ONCE, f"node {name!r} is a cache hit, yet names job {n['job_id']}")
            elif n["status"] in ("completed", "compensated", "compensation_failed"):
                if job is None or job["status"] != "complete":
                    v(WF_NODE_ONCE, f"node {name!r} is {n['status']} while its job is "
                                    f"{job['status'] if job else 'missing'}")
                elif history["completions"].get(job["id"], 0) != 1:
                    v(WF_NODE_ONCE, f"node {name!r} has {history['completions'].get(job['id'], 0)} accepted "
                                    f"completions")
            elif job is not None and job["status"] == "complete" and not fan_out and n["status"] != "skipped":
                v(WF_NODE_ONCE, f"node {name!r} is {n['status']} while its job completed")
            for problem in _node_problems(run, name, n, jobs, by_key):
                v(WF_NODE_ORDER, problem)
            for problem in _decision_problems(run, name, n, jobs):
                v(WF_DECISION, problem)
        # What a run's end must be is judged once it has one.
        why = run_unsettled(run, jobs)
        if why:
            v(WF_UNSETTLED, why)
            continue
        # A submission cut off part way fails its run with the store's error
        # and leaves what it had written: nodes without jobs, and jobs that
        # run (nothing is rolled back). Its submitter was told it failed.
        if (run["state"] == "failed" and run["error"] and run_id not in history.get("submitted", {})
                and not any(n["status"] == "failed" for n in nodes.values())):
            continue
        # A cancel leaves a gate that waits for approval as it is (no job of
        # its own to cancel, and the run refuses its resolve from then on).
        open_nodes = sorted(name for name, n in nodes.items() if n["status"] not in SETTLED_NODE
                            and not (run["state"] == "cancelled" and n["status"] == "waiting_approval"))
        if open_nodes:
            v(WF_OUTCOME, f"{run['state']} while nodes {open_nodes} are unsettled")
        for step, md in run["steps"].items():
            if step not in nodes:
                v(WF_OUTCOME, f"step {step!r} has no node")
                continue
            if md.get("fan_out"):
                out += [Violation(WF_FAN_OUT, run_id, f"{run['name']}: {p}")
                        for p in _fan_out_problems(run, step, jobs, by_key)]
        if run["state"] == "completed":
            # A skipped step is judged by _decision_problems.
            wrong = sorted(f"{name}={n['status']}" for name, n in nodes.items()
                           if n["status"] not in SATISFIED_NODE and n["status"] != "skipped")
            if wrong:
                v(WF_OUTCOME, f"completed with nodes {wrong}")
        if not open_nodes and run["state"] in ("failed", "compensated", "compensation_failed") and not any(
                n["status"] == "failed" for n in nodes.values()):
            v(WF_OUTCOME, f"{run['state']} with no failed node")
        if any(md.get("compensate") for md in run["steps"].values()):
            for p in _saga_problems(run, jobs, by_key, run_ties):
                v(*p) if isinstance(p, tuple) else v(WF_SAGA, p)
    return out


def _fan_out_problems(run, parent, jobs, by_key):
    """A fan-out step has one child per item of its result, and its fan-in
    step is given every child's job id, in order, and runs once after them."""
    problems = []
    pn = run["nodes"][parent]
    pjob = jobs.get(pn["job_id"]) if pn["job_id"] else None
    children = fan_out_children(run, parent)
    if list(children) != list(range(len(children))):
        problems.append(f"the children of {parent!r} are numbered {list(children)}")
    if pjob is None or pjob["status"] != "complete":
        if children:
            problems.append(f"{parent!r} has children while its job is {pjob['status'] if pjob else 'missing'}")
        return problems
    want = pjob["args"][1] if pjob.get("args") and len(pjob["args"]) > 1 else None
    if pn["status"] in SETTLED_NODE and (len(children) != want or pn["fan_out_count"] != want):
        problems.append(f"{parent!r} made {want} items, yet has {len(children)} children and fan-out count "
                        f"{pn['fan_out_count']}")
    for i, child in children.items():
        cjob = jobs.get(child["job_id"]) if child["job_id"] else None
        if cjob is not None and cjob["key"] != f"{pjob['key']}.{i}":
            problems.append(f"child {parent}[{i}] runs item {cjob['key']!r}")
    child_failed = any(c["status"] == "failed" for c in children.values())
    if pn["status"] == "completed" and child_failed:
        problems.append(f"{parent!r} completed with a failed child")
    if pn["status"] == "failed" and children and not child_failed:
        problems.append(f"{parent!r} failed with no failed child ({pn['error']!r})")
    for step, md in run["steps"].items():
        if md.get("fan_in") != parent:
            continue
        n = run["nodes"].get(step)
        join = jobs.get(n["job_id"]) if n and n["job_id"] else None
        if join is None:
            if pn["status"] == "completed":
                problems.append(f"fan-in {step!r} has no job while {parent!r} completed")
            continue
        if child_failed or pn["status"] != "completed":
            problems.append(f"fan-in {step!r} was given a job while {parent!r} is {pn['status']}")
        ids = [c["job_id"] for c in children.values()]
        given = (join.get("args") or [None])[0]
        if given != ids:
            problems.append(f"fan-in {step!r} was given {given}, the children's jobs are {ids}")
    return problems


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
    lines.append(f"  completions: {history['completions'].get(job_id, 0)}, metric rows: "
                 f"{history.get('metric_rows', {}).get(job_id, 0)}")
    if history.get("events") is not None:
        for e in history["events"].get(job_id, []):
            lines.append(f"  event {e['type']} attempt {e['attempt']} epoch {e['epoch']} at {e['time']}"
                         + (f" ({e['reason']})" if e["reason"] else ""))
    for d in (job or {}).get("depends_on", []):
        dj = history["jobs"].get(d)
        lines.append(f"  depends on {d}: {dj['status'] if dj else 'missing'} completed_at "
                     f"{dj['completed_at'] if dj else None}")
    return "\n".join(lines)


def explain_run(history, run_id):
    """A workflow run's full history as text: the run, then each node with
    its job's history."""
    run = history.get("workflows", {}).get(run_id)
    if run is None:
        return f"workflow run {run_id}: not in the store; submitted {history.get('submitted', {}).get(run_id)}"
    lines = [f"workflow run {run_id} ({run['name']}): {run['state']} started {run['started_at']} completed "
             f"{run['completed_at']} error {run['error']!r}; submitted {history.get('submitted', {}).get(run_id)}"]
    for name, n in sorted(run["nodes"].items()):
        lines.append(f"  node {name}: {n['status']} job {n['job_id']} completed {n['completed_at']} fan-out "
                     f"{n['fan_out_count']} error {n['error']!r} compensation {n['compensation_job_id']} "
                     f"{n['compensation_completed_at']} {n['compensation_error']!r}")
        for job_id in (n["job_id"], n["compensation_job_id"]):
            if job_id:
                lines.append("    " + explain(history, job_id).replace("\n", "\n    "))
    return "\n".join(lines)
