"""The fault harness (tests/chaos): its checker reports each invariant on a
hand-made history that breaks it once (the workflow invariants too), the
history it reads is what each backend stored, and a short run per backend,
with a fixed seed and workflows in the load, finds no violation after
SIGKILLs, SIGSTOPs past the dead-worker threshold, killed prefork children,
dropped connections (PostgreSQL, Redis) and restarts of a Redis server of
the run's own (SIGTERM, then SIGKILL).

A failing short run prints its seed, its fault schedule and the full history
of every job in violation; `python -m chaos.harness --backend B --minutes 1
--seed S` from tests/ replays it."""

import copy
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from chaos import checker, harness, history  # noqa: E402
from orvane import _orvane  # noqa: E402
from orvane.task_queue import TaskQueue  # noqa: E402
from worker_helpers import run_until  # noqa: E402

T = 1_000_000  # a time in ms; the histories below are relative to it


def job(job_id, status="complete", **kw):
    out = {"id": job_id, "key": f"k-{job_id}", "task": "plain", "status": status, "retry_count": 0,
           "max_retries": 2, "created_at": T, "scheduled_at": T, "completed_at": T + 50 if status != "pending" else None,
           "unique_key": None, "result_token": f"tok-{job_id}" if status == "complete" else None, "depends_on": []}
    out.update(kw)
    return out


def run(job_id, token=None, attempt=0, start=T + 10, end=T + 40, outcome="ok", bodies=None, values=None):
    return {"key": f"k-{job_id}", "token": token or f"tok-{job_id}", "attempt": attempt, "worker": "w0", "pid": 1,
            "job_id": job_id, "start": start, "end": end, "outcome": outcome, "bodies": bodies or {},
            "values": values or {}}


def stepped_runs():
    """A job of three steps: its first run commits two and fails, the second
    is killed inside the third step's body, the third replays the first two
    and runs the third step's body again, as the cut-off run never committed."""
    first = {"reserve": ["s0/reserve", T + 20], "charge": ["s0/charge", T + 30]}
    return [
        run("s", token="s0", attempt=0, start=T + 10, end=T + 35, outcome="raise",
            bodies={"reserve": T + 11, "charge": T + 21}, values=first),
        run("s", token="s1", attempt=1, start=T + 40, end=None, outcome=None, bodies={"ship": T + 42},
            values=dict(first, reserve=["s0/reserve", T + 41], charge=["s0/charge", T + 41])),
        run("s", token="s2", attempt=2, start=T + 60, end=T + 80, bodies={"ship": T + 62},
            values={"reserve": ["s0/reserve", T + 61], "charge": ["s0/charge", T + 61], "ship": ["s2/ship", T + 70]}),
    ]


def sound_history():
    """A history that keeps every invariant: a completed chain a -> b, a job
    retried once into the dead letters with its errors, a dependent of that
    dead job cancelled, a unique key held twice in turn, a job delayed past
    the end of the run, and one blocked behind it."""
    jobs = {
        "a": job("a"),
        "b": job("b", depends_on=["a"], completed_at=T + 200),
        "d": job("d", status="dead", retry_count=1, max_retries=1, completed_at=T + 300),
        "e": job("e", status="cancelled", depends_on=["d"], completed_at=T + 300),
        "u1": job("u1", unique_key="u", completed_at=T + 100),
        "u2": job("u2", unique_key="u", created_at=T + 150, scheduled_at=T + 150, completed_at=T + 250),
        "later": job("later", status="pending", scheduled_at=T + 3_600_000),
        "held": job("held", status="pending", depends_on=["later"]),
        "s": job("s", task="stepped", retry_count=2, max_retries=3, completed_at=T + 80, result_token="s2"),
    }
    runs = [
        run("a"), run("b", start=T + 60, end=T + 190),
        run("d", token="d0", attempt=0, outcome="raise"), run("d", token="d1", attempt=1, start=T + 200, outcome="raise"),
        run("u1"), run("u2", start=T + 160, end=T + 240),
        *stepped_runs(),
    ]
    return {
        "now_ms": T + 10_000,
        "jobs": jobs,
        "errors": {"d": [{"attempt": 0, "error": "boom 0", "failed_at": T + 40},
                         {"attempt": 1, "error": "boom 1", "failed_at": T + 300}],
                   "s": [{"attempt": 0, "error": "stepped: the first run fails", "failed_at": T + 36},
                         {"attempt": 1, "error": "worker w0 died; recovering in-flight job", "failed_at": T + 55}]},
        "dead": {"d": [{"error": "boom 1", "retry_count": 1, "failed_at": T + 300, "metadata": None}]},
        "completions": {"a": 1, "b": 1, "u1": 1, "u2": 1, "s": 1},
        "runs": runs,
        "enqueued": {j: {"key": f"k-{j}", "kind": "plain", "t_ms": T, "due_ms": T, "unique_key": None} for j in jobs},
        "integrity": "ok",
    }


def test_a_sound_history_has_no_violation():
    assert checker.check(sound_history()) == []


def test_a_unique_successor_stamped_before_the_holder_ended_but_run_after_it_is_sound():
    # Its enqueue took its time stamp, then waited for the write lock behind
    # the holder's completion (seen on SQLite under load).
    h = sound_history()
    h["jobs"]["u2"].update(created_at=T + 95, scheduled_at=T + 95)
    assert checker.check(h) == []


def _vanished(h):
    h["enqueued"]["ghost"] = {"key": "k-ghost", "kind": "plain", "t_ms": T, "due_ms": T, "unique_key": None}


def _pending_due(h):
    h["jobs"]["a"].update(status="pending", completed_at=None, result_token=None)
    h["completions"].pop("a")
    h["runs"] = [r for r in h["runs"] if r["key"] != "k-a"]
    h["jobs"]["b"]["depends_on"] = []  # keep the case to one invariant


def _held_by_finished(h):
    # A dependent left Pending behind a dependency that completed.
    h["jobs"]["held"]["depends_on"] = ["a"]


def _running(h):
    h["jobs"]["r"] = job("r", status="running", completed_at=None, result_token=None)


def _completed_twice(h):
    h["completions"]["a"] = 2


def _stale_result(h):
    # The stored result is the first attempt's, while the job was retried.
    h["jobs"]["u1"]["retry_count"] = 1
    h["errors"]["u1"] = [{"attempt": 0, "error": "worker w0 died; recovering in-flight job", "failed_at": T + 55}]
    h["runs"].append(run("u1", token="u1-second", attempt=1, start=T + 60, end=T + 90))


def _result_of_no_run(h):
    h["jobs"]["a"]["result_token"] = "tok-nobody"


def _too_many_runs(h):
    h["runs"] += [run("a", token=f"again{i}", attempt=-1, start=T + 5) for i in range(3)]


def _attempt_twice(h):
    h["runs"].append(run("u2", token="u2-dup", attempt=0, start=T + 155, end=T + 158))


def _error_row_twice(h):
    # The loser of a settle race wrote its own row for the attempt.
    h["errors"]["d"].insert(1, {"attempt": 0, "error": "worker w0 died; recovering in-flight job",
                                "failed_at": T + 45})


def _retried_without_error_row(h):
    h["jobs"]["later"]["retry_count"] = 1


def _dead_without_errors(h):
    h["errors"].pop("d")


def _dead_without_entry(h):
    h["dead"].pop("d")


def _dependent_ran_early(h):
    h["runs"] = [r if r["key"] != "k-b" else run("b", start=T + 20, end=T + 190) for r in h["runs"]]


def _dependent_of_failed_ran(h):
    h["jobs"]["e"].update(status="complete", result_token="tok-e")
    h["completions"]["e"] = 1
    h["runs"].append(run("e", start=T + 400, end=T + 450))


def _two_unique_holders(h):
    h["jobs"]["u2"].update(created_at=T + 60)
    h["runs"] = [r if r["key"] != "k-u2" else run("u2", start=T + 70, end=T + 240) for r in h["runs"]]


def _ran_before_due(h):
    h["enqueued"]["a"]["due_ms"] = T + 500


def _step_runs(h, token):
    return next(r for r in h["runs"] if r["token"] == token)


def _committed_step_ran_again(h):
    # The last run started after the first two steps were committed, and ran
    # the first one's body again instead of replaying it.
    last = _step_runs(h, "s2")
    last["bodies"]["reserve"] = T + 61
    last["values"]["reserve"] = ["s2/reserve", T + 65]


def _fenced_commit_landed(h):
    # The run cut off inside the third step was not cut off after all: its
    # commit landed beside its successor's, and the two were given different
    # results for one step.
    _step_runs(h, "s1")["values"]["ship"] = ["s1/ship", T + 50]


def _replayed_a_result_no_body_made(h):
    for token in ("s1", "s2"):
        _step_runs(h, token)["values"]["charge"] = ["s9/charge", T + 61]
    _step_runs(h, "s0")["values"].pop("charge")


def _completed_past_a_step(h):
    _step_runs(h, "s2")["values"].pop("ship")


def _corrupt_file(h):
    h["integrity"] = "*** in database main ***\nPage 7: btreeInitPage() returns error code 11"


BREAKS = [
    (_vanished, checker.VANISHED, "ghost"),
    (_pending_due, checker.UNSETTLED, "a"),
    (_held_by_finished, checker.UNSETTLED, "held"),
    (_running, checker.RUNNING, "r"),
    (_completed_twice, checker.COMPLETED_TWICE, "a"),
    (_stale_result, checker.SUPERSEDED, "u1"),
    (_result_of_no_run, checker.SUPERSEDED, "a"),
    (_too_many_runs, checker.ATTEMPTS, "a"),
    (_attempt_twice, checker.ATTEMPTS, "u2"),
    (_error_row_twice, checker.ERROR_HISTORY, "d"),
    (_retried_without_error_row, checker.ERROR_HISTORY, "later"),
    (_dead_without_errors, checker.DEAD_HISTORY, "d"),
    (_dead_without_entry, checker.DEAD_HISTORY, "d"),
    (_dependent_ran_early, checker.DEPENDENCY_ORDER, "b"),
    (_dependent_of_failed_ran, checker.DEPENDENCY_FAILED, "e"),
    (_two_unique_holders, checker.UNIQUE, "u2"),
    (_ran_before_due, checker.EARLY, "a"),
    (_committed_step_ran_again, checker.STEP_ONCE, "s"),
    (_fenced_commit_landed, checker.STEP_ONCE, "s"),
    (_replayed_a_result_no_body_made, checker.STEP_ONCE, "s"),
    (_completed_past_a_step, checker.STEP_ONCE, "s"),
    (_corrupt_file, checker.INTEGRITY, "-"),
]


@pytest.mark.parametrize("breaks,invariant,job_id", BREAKS, ids=[b[0].__name__.strip("_") for b in BREAKS])
def test_the_checker_reports_a_history_that_breaks_one_invariant_once(breaks, invariant, job_id):
    h = copy.deepcopy(sound_history())
    breaks(h)
    found = checker.check(h)
    assert [(v.invariant, v.job_id) for v in found] == [(invariant, job_id)], [str(v) for v in found]
    # The report of the job names what happened to it.
    if job_id in h["jobs"]:
        assert f"job {job_id}:" in checker.explain(h, job_id)


# ---- Workflows ------------------------------------------------------------------


def wf_job(job_id, run_id, node, status="complete", compensates=None, start=None, done=None, args=None, **kw):
    """A workflow job with one run from `start` to `done` (no run when
    `start` is None)."""
    out = job(job_id, status=status, completed_at=done, **kw)
    out.update(args=args, workflow=(run_id, node, compensates))
    return out


def sound_workflows():
    """A history of three workflow runs that keeps every invariant: a diamond
    completed, a fan-out of two children gathered by its join, and a saga
    whose third step failed, compensated last completed first."""
    timeline = {
        # job id: (run, node, status, start, done, compensates, args)
        "wd-a": ("wd", "a", "complete", 10, 50, None, None),
        "wd-b": ("wd", "b", "complete", 60, 100, None, None),
        "wd-c": ("wd", "c", "complete", 60, 110, None, None),
        "wd-d": ("wd", "d", "complete", 120, 150, None, None),
        "wf-split": ("wf", "split", "complete", 10, 50, None, ["k-wf-split", 2, -1, 0]),
        "wf-c0": ("wf", "split[0]", "complete", 60, 100, None, None),
        "wf-c1": ("wf", "split[1]", "complete", 60, 110, None, None),
        "wf-join": ("wf", "join", "complete", 120, 150, None, [["wf-c0", "wf-c1"]]),
        "ws-s1": ("ws", "s1", "complete", 10, 50, None, None),
        "ws-s2": ("ws", "s2", "complete", 60, 100, None, None),
        "ws-u2": ("ws", None, "complete", 310, 350, "s2", ["tok-ws-s2"]),
        "ws-u1": ("ws", None, "complete", 360, 400, "s1", ["tok-ws-s1"]),
    }
    h = {"jobs": {}, "runs": [], "completions": {}, "errors": {}, "dead": {}, "enqueued": {}}
    for job_id, (run_id, node, status, start, done, comp, args) in timeline.items():
        h["jobs"][job_id] = wf_job(job_id, run_id, node, status, comp, args=args, done=T + done)
        h["runs"].append(run(job_id, start=T + start, end=T + done - 5))
        h["completions"][job_id] = 1
    for i in range(2):
        h["jobs"][f"wf-c{i}"]["key"] = f"k-wf-split.{i}"
        h["runs"][5 + i]["key"] = f"k-wf-split.{i}"
    # The third step ran out of attempts; the fourth never ran.
    h["jobs"]["ws-s3"] = wf_job("ws-s3", "ws", "s3", "dead", retry_count=1, max_retries=1, done=T + 300)
    h["runs"] += [run("ws-s3", token="s3-0", attempt=0, start=T + 110, end=T + 150, outcome="raise"),
                  run("ws-s3", token="s3-1", attempt=1, start=T + 200, end=T + 290, outcome="raise")]
    h["errors"]["ws-s3"] = [{"attempt": 0, "error": "boom", "failed_at": T + 160},
                            {"attempt": 1, "error": "boom", "failed_at": T + 300}]
    h["dead"]["ws-s3"] = [{"error": "boom", "retry_count": 1, "failed_at": T + 300, "metadata": None}]
    h["jobs"]["ws-s4"] = wf_job("ws-s4", "ws", "s4", "cancelled", depends_on=["ws-s3"], done=T + 300)
    for j in h["jobs"]:
        h["enqueued"][j] = {"key": h["jobs"][j]["key"], "kind": "wf", "t_ms": T, "due_ms": T, "unique_key": None}

    def node(job_id, status="completed", **kw):
        j = h["jobs"][job_id]
        out = {"node_name": j["workflow"][1], "job_id": job_id, "status": status, "fan_out_count": None,
               "started_at": None, "completed_at": j["completed_at"], "error": None, "compensation_job_id": None,
               "compensation_started_at": None, "compensation_completed_at": None, "compensation_error": None}
        out.update(kw)
        return out

    def wf_run(run_id, name, state, steps, preds, nodes):
        return {"id": run_id, "name": name, "state": state, "started_at": T, "completed_at": T + 500, "error": None,
                "created_at": T, "steps": steps, "preds": preds, "nodes": {n["node_name"]: n for n in nodes}}

    saga_steps = {s: {"task_name": "flaky", **({"compensate": "undo"} if s != "s4" else {})}
                  for s in ("s1", "s2", "s3", "s4")}
    h["workflows"] = {
        "wd": wf_run("wd", "chaos-wf-diamond", "completed", {n: {"task_name": "flaky"} for n in "abcd"},
                     {"a": [], "b": ["a"], "c": ["a"], "d": ["b", "c"]}, [node(f"wd-{n}") for n in "abcd"]),
        "wf": wf_run("wf", "chaos-wf-fan-out", "completed",
                     {"split": {"task_name": "split", "fan_out": "fan_child"},
                      "join": {"task_name": "gather", "fan_in": "split"}},
                     {"split": [], "join": ["split"]},
                     [node("wf-split", fan_out_count=2), node("wf-c0"), node("wf-c1"), node("wf-join")]),
        "ws": wf_run("ws", "chaos-wf-saga", "compensated", saga_steps,
                     {"s1": [], "s2": ["s1"], "s3": ["s2"], "s4": ["s3"]},
                     [node("ws-s1", "compensated", compensation_job_id="ws-u1", compensation_completed_at=T + 400),
                      node("ws-s2", "compensated", compensation_job_id="ws-u2", compensation_completed_at=T + 350),
                      node("ws-s3", "failed", error="boom"), node("ws-s4", "skipped")]),
    }
    h["submitted"] = {r: {"kind": "wf", "key": r, "t_ms": T} for r in h["workflows"]}
    # A submission cut off after its first job: the run failed with the
    # store's error, its other nodes left without jobs, the first job run.
    h["jobs"]["wx-a"] = wf_job("wx-a", "wx", "a", done=T + 50)
    h["runs"].append(run("wx-a"))
    h["completions"]["wx-a"] = 1
    h["enqueued"]["wx-a"] = {"key": "k-wx-a", "kind": "wf", "t_ms": T, "due_ms": T, "unique_key": None}
    h["workflows"]["wx"] = wf_run("wx", "chaos-wf-diamond", "failed", h["workflows"]["wd"]["steps"],
                                  h["workflows"]["wd"]["preds"],
                                  [node("wx-a")] + [{**node("wx-a"), "node_name": n, "job_id": None, "status": "pending",
                                                     "completed_at": None} for n in "bcd"])
    h["workflows"]["wx"]["error"] = "storage error: server closed the connection unexpectedly"
    h.update(now_ms=T + 10_000, integrity="ok")
    return h


def accounted_history():
    """The sound history with the workers' job events and the metric rows
    it would have: one row for every body that began (and for the attempt
    recovered from the dead worker), one started event for every body, one
    terminal event for every job that ended."""
    h = sound_history()
    ok = ["job.started", "job.completed"]
    failed = ["job.started", "job.failed", "job.retrying"]
    kinds = {"a": ok, "b": ok, "u1": ok, "u2": ok, "d": failed + ["job.started", "job.failed", "job.dead"],
             "e": ["job.cancelled"], "s": failed + ["job.started", "job.failed", "job.retrying"] + ok}
    h["events"] = {j: [{"type": k, "attempt": 0, "epoch": 1, "reason": None, "time": ""} for k in ks]
                   for j, ks in kinds.items()}
    h["metric_rows"] = {"a": 1, "b": 1, "u1": 1, "u2": 1, "d": 2, "s": 3}
    h["kills"] = []
    return h


def _event_kinds(h, job_id):
    return [e["type"] for e in h["events"][job_id]]


def _drop_event(h, job_id, kind):
    h["events"][job_id] = [e for e in h["events"][job_id] if e["type"] != kind]


def _completion_event_missing(h):
    _drop_event(h, "a", "job.completed")


def _dead_event_twice(h):
    h["events"]["d"].append(dict(h["events"]["d"][-1]))


def _started_for_no_body(h):
    h["events"]["u1"].insert(0, dict(h["events"]["u1"][0]))


def _metric_row_missing(h):
    h["metric_rows"]["u1"] = 0


def _metric_row_for_no_body(h):
    h["metric_rows"]["u2"] = 2


ACCOUNTING_BREAKS = [
    (_completion_event_missing, checker.EVENTS, "a"),
    (_dead_event_twice, checker.EVENTS, "d"),
    (_started_for_no_body, checker.EVENTS, "u1"),
    (_metric_row_missing, checker.METRIC_ROWS, "u1"),
    (_metric_row_for_no_body, checker.METRIC_ROWS, "u2"),
]


def test_an_accounted_history_has_no_violation():
    assert checker.check(accounted_history()) == []


@pytest.mark.parametrize("breaks,invariant,job_id", ACCOUNTING_BREAKS,
                         ids=[b[0].__name__.strip("_") for b in ACCOUNTING_BREAKS])
def test_the_checker_reports_a_missing_or_extra_event_or_metric_row_once(breaks, invariant, job_id):
    h = copy.deepcopy(accounted_history())
    breaks(h)
    found = checker.check(h)
    assert [(v.invariant, v.job_id) for v in found] == [(invariant, job_id)], found


def test_an_event_lost_with_the_worker_killed_right_after_it_is_excused():
    # The sink's buffer dies with a SIGKILLed process: the completion of "a"
    # (settled at T + 50 by w0) is excused by a kill of w0 just after.
    h = accounted_history()
    _completion_event_missing(h)
    h["kills"] = [{"worker": "w0", "t_ms": T + 60}]
    assert checker.check(h) == []
    a = checker.accounting(h, "a", h["jobs"]["a"], checker.runs_by_key(h)["k-a"])
    assert a["excused"] == ["job.completed"] and a["missing"] == []


def test_a_sound_workflow_history_has_no_violation():
    assert checker.check(sound_workflows()) == []


# Regression: the checker took the steps skipped by the reconcile's cancel of
# a run whose submission was cut off (its first step's job ran) for steps
# skipped against their predecessors.
def test_the_steps_a_cancel_skipped_are_not_taken_for_wrong_skips():
    h = sound_workflows()
    run_ = h["workflows"]["wx"]
    run_.update(state="cancelled", error=None)
    for n in "bcd":
        run_["nodes"][n]["status"] = "skipped"
    assert checker.check(h) == []


def _wf_vanished(h):
    h["submitted"]["gone"] = {"kind": "wf", "key": "gone", "t_ms": T}


def _wf_failed_though_submitted(h):
    # The same run, but its submitter was told it was submitted.
    h["submitted"]["wx"] = {"kind": "wf", "key": "wx", "t_ms": T}


def _wf_left_running(h):
    h["workflows"]["wd"]["state"] = "running"


def _wf_saga_never_compensated(h):
    # The worker that failed the run died before enqueueing the
    # compensations, and nothing took them up.
    run_ = h["workflows"]["ws"]
    run_["state"] = "failed"
    for s in ("s1", "s2"):
        run_["nodes"][s].update(status="completed", compensation_job_id=None, compensation_completed_at=None)
    for j in ("ws-u1", "ws-u2"):
        h["jobs"].pop(j)
        h["enqueued"].pop(j)
        h["completions"].pop(j)
    h["runs"] = [r for r in h["runs"] if r["key"] not in ("k-ws-u1", "k-ws-u2")]


def _wf_joined_before_a_child(h):
    h["jobs"]["wf-c1"]["completed_at"] = T + 130
    h["workflows"]["wf"]["nodes"]["split[1]"]["completed_at"] = T + 130


def _wf_diamond_end_ran_early(h):
    next(r for r in h["runs"] if r["key"] == "k-wd-d")["start"] = T + 105


def _wf_node_given_two_jobs(h):
    h["jobs"]["wd-b2"] = wf_job("wd-b2", "wd", "b", "cancelled", done=T + 100)
    h["enqueued"]["wd-b2"] = {"key": "k-wd-b2", "kind": "wf", "t_ms": T, "due_ms": T, "unique_key": None}


def _wf_node_completed_without_its_job(h):
    h["jobs"]["wd-d"].update(status="dead", result_token=None, retry_count=2)
    h["completions"].pop("wd-d")
    h["errors"]["wd-d"] = [{"attempt": a, "error": "boom", "failed_at": T + 150} for a in range(3)]
    h["dead"]["wd-d"] = [{"error": "boom", "retry_count": 2, "failed_at": T + 150, "metadata": None}]


def _wf_join_missed_a_child(h):
    h["jobs"]["wf-join"]["args"] = [["wf-c0"]]


def _wf_fan_out_count_wrong(h):
    h["workflows"]["wf"]["nodes"]["split"]["fan_out_count"] = 3


def _wf_completed_with_a_skipped_node(h):
    h["workflows"]["wd"]["nodes"]["c"]["status"] = "skipped"


def _wf_compensated_out_of_order(h):
    next(r for r in h["runs"] if r["key"] == "k-ws-u1")["start"] = T + 340


def _wf_compensation_given_another_result(h):
    h["jobs"]["ws-u1"]["args"] = ["tok-ws-s2"]


def _wf_failed_step_compensated(h):
    h["jobs"]["ws-u3"] = wf_job("ws-u3", "ws", None, "complete", "s3", done=T + 450, args=[None])
    h["runs"].append(run("ws-u3", start=T + 410, end=T + 440))
    h["completions"]["ws-u3"] = 1
    h["enqueued"]["ws-u3"] = {"key": "k-ws-u3", "kind": "wf", "t_ms": T, "due_ms": T, "unique_key": None}


def _wf_saga_compensated_part_way(h):
    # The connection was cut after the first compensation was enqueued; the
    # run was closed once that one ended.
    run_ = h["workflows"]["ws"]
    run_["nodes"]["s1"].update(status="completed", compensation_job_id=None, compensation_completed_at=None)
    h["jobs"].pop("ws-u1")
    h["enqueued"].pop("ws-u1")
    h["completions"].pop("ws-u1")
    h["runs"] = [r for r in h["runs"] if r["key"] != "k-ws-u1"]


def _wf_saga_ended_compensation_failed(h):
    h["workflows"]["ws"]["state"] = "compensation_failed"


WORKFLOW_BREAKS = [
    (_wf_vanished, checker.WF_VANISHED, "gone"),
    (_wf_left_running, checker.WF_UNSETTLED, "wd"),
    (_wf_failed_though_submitted, checker.WF_OUTCOME, "wx"),
    (_wf_saga_never_compensated, checker.WF_UNSETTLED, "ws"),
    (_wf_joined_before_a_child, checker.WF_NODE_ORDER, "wf"),
    (_wf_diamond_end_ran_early, checker.WF_NODE_ORDER, "wd"),
    (_wf_node_given_two_jobs, checker.WF_NODE_ONCE, "wd"),
    (_wf_node_completed_without_its_job, checker.WF_NODE_ONCE, "wd"),
    (_wf_join_missed_a_child, checker.WF_FAN_OUT, "wf"),
    (_wf_fan_out_count_wrong, checker.WF_FAN_OUT, "wf"),
    (_wf_completed_with_a_skipped_node, checker.WF_DECISION, "wd"),
    (_wf_compensated_out_of_order, checker.WF_SAGA, "ws"),
    (_wf_compensation_given_another_result, checker.WF_SAGA, "ws"),
    (_wf_failed_step_compensated, checker.WF_SAGA, "ws"),
    (_wf_saga_ended_compensation_failed, checker.WF_SAGA, "ws"),
    (_wf_saga_compensated_part_way, checker.WF_SAGA_PART_WAY, "ws"),
]


@pytest.mark.parametrize("breaks,invariant,run_id", WORKFLOW_BREAKS,
                         ids=[b[0].__name__.strip("_") for b in WORKFLOW_BREAKS])
def test_the_checker_reports_a_workflow_history_that_breaks_one_invariant_once(breaks, invariant, run_id):
    h = copy.deepcopy(sound_workflows())
    breaks(h)
    found = checker.check(h)
    assert [(v.invariant, v.job_id) for v in found] == [(invariant, run_id)], [str(v) for v in found]
    assert f"workflow run {run_id}" in checker.explain_run(h, run_id)


def _token(passes):
    """A run token for which the load's condition answers `passes`."""
    from chaos import tasks

    return next(t for t in (f"tok-{i}" for i in range(100)) if tasks.passes({"a": t}) == passes)


def sound_hints():
    """A history of a run of the hints workflow that keeps every invariant:
    a completed, its condition false, so b and k after it skipped without
    jobs; the gate g approved by the harness; s completed by its child run
    x -> y; and the join j run after k, g and s."""
    h = {"jobs": {}, "runs": [], "completions": {}, "errors": {}, "dead": {}, "enqueued": {}}
    for job_id, run_id, node, start, done in (("wh-a", "wh", "a", 10, 50), ("wc-x", "wc", "x", 70, 100),
                                               ("wc-y", "wc", "y", 110, 150), ("wh-j", "wh", "j", 310, 350)):
        h["jobs"][job_id] = wf_job(job_id, run_id, node, done=T + done)
        h["runs"].append(run(job_id, start=T + start, end=T + done - 5))
        h["completions"][job_id] = 1
        h["enqueued"][job_id] = {"key": f"k-{job_id}", "kind": "wf", "t_ms": T, "due_ms": T, "unique_key": None}
    h["jobs"]["wh-a"]["result_token"] = h["runs"][0]["token"] = _token(False)

    def node(name, status="completed", job_id=None, done=None):
        return {"node_name": name, "job_id": job_id, "status": status, "fan_out_count": None, "started_at": None,
                "completed_at": T + done if done else None, "error": None, "compensation_job_id": None,
                "compensation_started_at": None, "compensation_completed_at": None, "compensation_error": None}

    def wf_run(run_id, name, steps, preds, nodes, created=0, **kw):
        return {"id": run_id, "name": name, "state": "completed", "started_at": T, "completed_at": T + 500,
                "error": None, "created_at": T + created, "steps": steps, "preds": preds,
                "nodes": {n["node_name"]: n for n in nodes}, **kw}

    flaky = {"task_name": "flaky"}
    steps = {"a": flaky, "b": {**flaky, "condition": "chaos-passes"}, "k": flaky, "g": {**flaky, "gate": "ok"},
             "s": {**flaky, "sub_workflow": "{}"}, "j": flaky}
    preds = {"a": [], "b": ["a"], "k": ["b"], "g": ["a"], "s": ["a"], "j": ["k", "g", "s"]}
    h["workflows"] = {
        "wh": wf_run("wh", checker.HINTS_NAME, steps, preds,
                     [node("a", job_id="wh-a", done=50), node("b", "skipped"), node("k", "skipped"),
                      node("g", done=200), node("s", done=300), node("j", job_id="wh-j", done=350)]),
        "wc": wf_run("wc", checker.HINTS_CHILD_NAME, {"x": flaky, "y": flaky}, {"x": [], "y": ["x"]},
                     [node("x", job_id="wc-x", done=100), node("y", job_id="wc-y", done=150)], created=60,
                     parent_run_id="wh", parent_node_name="s"),
    }
    h.update(submitted={"wh": {"kind": "wf-hints", "key": "wh", "t_ms": T}},
             approvals={"wh": [{"approved": True, "t_ms": T + 100, "landed": True}]}, now_ms=T + 10_000, integrity="ok")
    return h


def test_a_sound_history_of_run_time_hints_has_no_violation():
    assert checker.check(sound_hints()) == []


# Regression: a run whose submission was cut off went on with its steps and
# its gate began to wait; the reconcile cancelled it, which leaves a waiting
# gate as it is. The checker took that gate for a step the run left open.
def test_a_gate_still_waiting_in_a_cancelled_run_is_no_violation():
    h = sound_hints()
    run_ = h["workflows"]["wh"]
    run_.update(state="cancelled", error=None)
    run_["nodes"]["g"].update(status="waiting_approval", completed_at=None)
    run_["nodes"]["j"].update(status="skipped", job_id=None, completed_at=None)
    h["jobs"].pop("wh-j")
    h["runs"] = [r for r in h["runs"] if r["job_id"] != "wh-j"]
    h["completions"].pop("wh-j")
    h["enqueued"].pop("wh-j", None)
    h["submitted"], h["approvals"] = {}, {}
    assert checker.check(h) == []
    run_["state"] = "completed"
    assert "completed while nodes ['g'] are unsettled" in [v.detail.split(": ", 1)[-1] for v in checker.check(h)]


def _add_job(h, job_id, run_id, node, start, done):
    h["jobs"][job_id] = wf_job(job_id, run_id, node, done=T + done)
    h["runs"].append(run(job_id, start=T + start, end=T + done - 5))
    h["completions"][job_id] = 1
    h["enqueued"][job_id] = {"key": f"k-{job_id}", "kind": "wf", "t_ms": T, "due_ms": T, "unique_key": None}


def _gate_never_approved(h):
    # A job that named the gate was believed, or a resolve landed that the
    # harness never sent.
    h["approvals"] = {}


def _gate_waiting_again_after_its_approval_landed(h):
    # A second decider, which read the gate pending before the approval,
    # wrote it waiting again: the approval was lost.
    h["approvals"]["wh"] = [{"approved": True, "t_ms": T + 100, "landed": True},
                            {"approved": True, "t_ms": T + 150, "landed": True}]


def _gate_given_a_job(h):
    _add_job(h, "wh-g", "wh", "g", 60, 90)


def _gate_waited_before_its_step(h):
    h["approvals"]["wh"][0]["t_ms"] = T + 40


def _condition_true_yet_skipped(h):
    h["jobs"]["wh-a"]["result_token"] = h["runs"][0]["token"] = _token(True)


def _step_after_a_skipped_branch_ran(h):
    _add_job(h, "wh-k", "wh", "k", 60, 90)
    h["workflows"]["wh"]["nodes"]["k"].update(status="completed", job_id="wh-k", completed_at=T + 90)


def _sub_workflow_completed_by_a_cancelled_child(h):
    h["workflows"]["wc"]["state"] = "cancelled"


def _sub_workflow_started_twice(h):
    h["workflows"]["wc2"] = {**h["workflows"]["wc"], "id": "wc2", "steps": {}, "preds": {}, "nodes": {}}


def _sub_workflow_started_before_its_step(h):
    h["workflows"]["wc"]["created_at"] = T + 40


def _join_ran_before_the_gate(h):
    h["workflows"]["wh"]["nodes"]["g"]["completed_at"] = T + 320


HINT_BREAKS = [
    (_gate_never_approved, checker.WF_GATE),
    (_gate_waiting_again_after_its_approval_landed, checker.WF_GATE),
    (_gate_given_a_job, checker.WF_GATE),
    (_gate_waited_before_its_step, checker.WF_GATE),
    (_condition_true_yet_skipped, checker.WF_DECISION),
    (_step_after_a_skipped_branch_ran, checker.WF_DECISION),
    (_sub_workflow_completed_by_a_cancelled_child, checker.WF_CHILD),
    (_sub_workflow_started_twice, checker.WF_CHILD),
    (_sub_workflow_started_before_its_step, checker.WF_CHILD),
    (_join_ran_before_the_gate, checker.WF_NODE_ORDER),
]


@pytest.mark.parametrize("breaks,invariant", HINT_BREAKS, ids=[b[0].__name__.strip("_") for b in HINT_BREAKS])
def test_the_checker_reports_a_run_time_hint_that_breaks_one_invariant_once(breaks, invariant):
    h = copy.deepcopy(sound_hints())
    breaks(h)
    found = checker.check(h)
    assert [(v.invariant, v.job_id) for v in found] == [(invariant, "wh")], [str(v) for v in found]


def test_the_fault_schedule_is_the_same_for_the_same_seed():
    a = harness.fault_schedule(11, 120, "postgres", True, False)
    assert a == harness.fault_schedule(11, 120, "postgres", True, False)
    assert a != harness.fault_schedule(12, 120, "postgres", True, False)
    assert {kind for _, kind, _, _ in a} == {"kill", "stop", "kill-child", "drop"}
    # A server restart is only scheduled on request: other users share the server.
    assert "pg-restart" in {kind for _, kind, _, _ in harness.fault_schedule(11, 600, "postgres", True, True)}


def test_the_redis_faults_include_cut_connections_and_server_restarts():
    assert {kind for _, kind, _, _ in harness.fault_schedule(11, 120, "redis", True, False)} == {
        "kill", "stop", "kill-child", "drop", "redis-restart"}


def test_the_redis_history_is_what_the_backend_stored_and_outlives_a_server_crash(tmp_path):
    # Read wrong, a history would pass the checker vacuously (no dependencies
    # to order, no errors to match): each part is checked against jobs whose
    # fate is known, after a SIGKILL of the server that holds them.
    # The port after the one that $ORVANE_CHAOS_REDIS_PORT names for the
    # fixed-seed run, which may run beside this test.
    named = os.environ.get("ORVANE_CHAOS_REDIS_PORT")
    server = harness.RedisServer(tmp_path, int(named) + 1 if named else harness.free_port())
    server.start()
    try:
        spec = harness.make_store("redis", tmp_path, "history", redis_port=server.port)
        q = _orvane.PyQueue(**spec)
        q.migrate()
        tq = TaskQueue(q).register()

        @tq.task("plain")
        def plain(key):
            return f"token-{key}"

        @tq.task("flaky")
        def flaky(key):
            raise RuntimeError(f"boom {key}")

        def enqueue(task, key, **kw):
            return q.enqueue(task, TaskQueue.serialize_payload((key,)), **kw).id

        a = enqueue("plain", "a")
        b = enqueue("plain", "b", depends_on=[a])
        d = enqueue("flaky", "d", max_retries=1)
        e = enqueue("plain", "e", depends_on=[d])
        configs = [_orvane.PyTaskConfig("flaky", retry_delays=[0.05])]
        assert run_until(q, tq.registry, lambda q: q.get_job(e).status == "cancelled"
                         and q.get_job(b).status == "complete", configs)
        server.restart("kill")
        h = history.read_store(history.StoreReader(spec))
    finally:
        server.stop()
    got = {j: (job["key"], job["status"], job["retry_count"], job["depends_on"], job["result_token"])
           for j, job in h["jobs"].items()}
    assert got == {a: ("a", "complete", 0, [], "token-a"), b: ("b", "complete", 0, [a], "token-b"),
                   d: ("d", "dead", 1, [], None), e: ("e", "cancelled", 0, [d], None)}
    assert [(x["attempt"], x["error"].split("\n")[0]) for x in h["errors"][d]] == [(0, "RuntimeError: boom d"),
                                                                                   (1, "RuntimeError: boom d")]
    assert set(h["errors"]) == {d}
    assert [x["error"] for x in h["dead"][d]] == [h["errors"][d][-1]["error"]] and set(h["dead"]) == {d}
    assert h["completions"] == {a: 1, b: 1}


@pytest.mark.parametrize("backend", ["sqlite", "postgres", "redis"])
def test_the_workflow_history_is_what_the_engine_stored(backend, tmp_path, monkeypatch):
    # Read wrong (a run without its nodes, a node without its job's tie, a
    # fan-in without its arguments), the workflow invariants would pass
    # vacuously: the three workflows of the load, run to their ends, are read
    # back and checked part by part against what each one did.
    from chaos import tasks

    (tmp_path / "runs" / "attempts").mkdir(parents=True)
    monkeypatch.setenv("ORVANE_CHAOS_RUNS", str(tmp_path / "runs"))
    server = None
    if backend == "redis":
        named = os.environ.get("ORVANE_CHAOS_REDIS_PORT")
        server = harness.RedisServer(tmp_path, int(named) + 2 if named else harness.free_port())
        server.start()
    spec = harness.make_store(backend, tmp_path, f"wfhistory_{os.getpid()}", redis_port=server and server.port)
    harness.drop_store(spec)
    try:
        q = _orvane.PyQueue(**spec)
        q.migrate()
        producer = harness.Producer(spec, None, (0, 0))
        ser = TaskQueue.serialize_payload
        builders = producer.builders
        from orvane.workflows import submit_workflow

        diamond = submit_workflow(q, "chaos-wf-diamond", 1, builders["wf-diamond"][0],
                                  {n: ser((f"d.{n}", 0, 0)) for n in "abcd"}).run_id
        fan = submit_workflow(q, "chaos-wf-fan-out", 1, builders["wf-fan-out"][0],
                              {"split": ser(("f.split", 3, -1, 0))}).run_id
        saga = submit_workflow(q, "chaos-wf-saga", 1, *builders["wf-saga"][:1],
                               {s: ser((f"s.{s}", 99 if s == "s3" else 0, 0)) for s in harness.SAGA_STEPS},
                               compensate=builders["wf-saga"][1]).run_id
        parent, child, first = harness.hints_builders("h", lambda: 0, lambda: 0)
        hints = submit_workflow(q, checker.HINTS_NAME, 7, parent, {"a": first},
                                gates={checker.GATE_STEP: "approve"},
                                sub_workflows={checker.CHILD_STEP: (child, checker.HINTS_CHILD_NAME, 7)}).run_id
        tq = TaskQueue(q).register()
        for name, fn in tasks.REGISTRY.items():
            tq.task(name)(fn)
        tq.condition(tasks.CONDITION)(tasks.passes)
        configs = [_orvane.PyTaskConfig(name, retry_delays=[0.05]) for name in tasks.REGISTRY]
        reader = history.StoreReader(spec)
        approver = harness.Approver(spec)
        monkeypatch.setattr(checker, "gate_approved", lambda run_id: True)

        def ended(q):
            approver.one_pass()
            h = history.read_store(reader)
            return len(h["workflows"]) == 5 and not any(checker.run_unsettled(r, h["jobs"])
                                                        for r in h["workflows"].values())

        assert run_until(q, tq.registry, ended, configs, threads=3)
        h = history.read_store(reader)
    finally:
        if server is not None:
            server.stop()
        harness.drop_store(spec)
    h.update(runs=history.read_runs(tmp_path / "runs"), enqueued={}, integrity=None,
             submitted={r: {} for r in (diamond, fan, saga, hints)}, approvals=approver.resolved)
    wf = h["workflows"]
    [kid] = [r for r in wf if wf[r]["parent_run_id"]]
    assert {r: (wf[r]["name"], wf[r]["state"]) for r in wf} == {
        diamond: ("chaos-wf-diamond", "completed"), fan: ("chaos-wf-fan-out", "completed"),
        saga: ("chaos-wf-saga", "compensated"), hints: (checker.HINTS_NAME, "completed"),
        kid: (checker.HINTS_CHILD_NAME, "completed")}
    assert (wf[kid]["parent_run_id"], wf[kid]["parent_node_name"]) == (hints, checker.CHILD_STEP)
    nodes = wf[hints]["nodes"]
    passed = tasks.passes({"a": h["jobs"][nodes["a"]["job_id"]]["result_token"]})
    assert {s: nodes[s]["status"] for s in "bkgsj"} == {"b": "completed" if passed else "skipped",
                                                        "k": "completed" if passed else "skipped",
                                                        "g": "completed", "s": "completed", "j": "completed"}
    keys = {h["jobs"][n["job_id"]]["key"] for n in nodes.values() if n["job_id"]}
    assert keys == {"h.a", "h.j"} | ({"h.b", "h.k"} if passed else set())
    assert {h["jobs"][n["job_id"]]["key"] for n in wf[kid]["nodes"].values()} == {"h.x", "h.y"}
    assert [d["approved"] for d in approver.resolved[hints]] == [True]
    assert wf[diamond]["preds"] == {"a": [], "b": ["a"], "c": ["a"], "d": ["b", "c"]}
    nodes = wf[fan]["nodes"]
    assert sorted(nodes) == ["join", "split", "split[0]", "split[1]", "split[2]"]
    assert nodes["split"]["fan_out_count"] == 3 and wf[fan]["steps"]["join"]["fan_in"] == "split"
    children = [nodes[f"split[{i}]"]["job_id"] for i in range(3)]
    join = h["jobs"][nodes["join"]["job_id"]]
    assert join["args"] == [children] and join["workflow"] == (fan, "join", None)
    assert [h["jobs"][c]["key"] for c in children] == ["f.split.0", "f.split.1", "f.split.2"]
    assert h["jobs"][nodes["split"]["job_id"]]["result_token"] in {r["token"] for r in h["runs"]}
    steps = wf[saga]["nodes"]
    assert {s: n["status"] for s, n in steps.items()} == {"s1": "compensated", "s2": "compensated",
                                                          "s3": "failed", "s4": "skipped"}
    for s in ("s1", "s2"):
        undo = h["jobs"][steps[s]["compensation_job_id"]]
        assert undo["workflow"] == (saga, None, s) and undo["status"] == "complete"
        assert undo["args"] == [h["jobs"][steps[s]["job_id"]]["result_token"]]
    assert checker.check(h) == []


@pytest.mark.parametrize("backend,seed", [("sqlite", 20261215), ("postgres", 20261216), ("redis", 20261217)])
def test_a_short_chaos_run_keeps_every_invariant(backend, seed):
    violations, figures = harness.run(backend, 60, seed)
    assert violations == [], f"seed {seed}: " + "; ".join(str(v) for v in violations[:10])
    assert figures["jobs"] > 100
    assert sum(n for kind, n in figures["faults"].items() if "skipped" not in kind) >= 5
    # The workflows were part of the load, a failed saga was compensated, and
    # a run of hints went through its gate and its child run.
    ends = figures["workflow states"]
    assert {"chaos-wf-diamond completed", "chaos-wf-fan-out completed", "chaos-wf-saga compensated",
            f"{checker.HINTS_NAME} completed", f"{checker.HINTS_CHILD_NAME} completed"} <= set(ends), ends
