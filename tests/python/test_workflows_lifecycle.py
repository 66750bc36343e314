"""Closing workflow runs: finalisation from the node statuses, the records of
a saga's compensation, and the cancellation of a run with its unfinished
sub-workflow runs; and `cancel_job` when waking the dependents fails after
the cancel committed. Runs and nodes are written as rows, so each case sets
exactly the statuses it needs; the methods under test then read and write
them through the queue's workflow store."""

import logging

import pytest

from orvane import _orvane

from worker_helpers import wait_for

RUN_COLUMNS = ("state", "error", "completed_at")


@pytest.fixture
def wf(store):
    q = store.queue()
    # The first workflow call builds the store and with it the workflow tables;
    # a run id that names no run finds no nodes and finalises as completed.
    assert q.finalize_run_if_terminal("warm-up") == "completed"
    assert store.workflow_rows("run") == []
    store.add_workflow_row("definition", id="def-1", name="flow", version=1, dag_data=b"{}", step_metadata="{}",
                           created_at=1)
    return store, q


def add_run(store, run_id, state="running", error=None, completed_at=None, parent=None, namespace=None):
    store.add_workflow_row("run", id=run_id, definition_id="def-1", state=state, error=error, completed_at=completed_at,
                           parent_run_id=parent, created_at=1, namespace=namespace)


def add_node(store, run_id, name, status="pending", job_id=None, completed_at=None):
    store.add_workflow_row("node", id=f"{run_id}/{name}", run_id=run_id, node_name=name, status=status, job_id=job_id,
                           completed_at=completed_at)


def run_row(store, run_id):
    rows = store.workflow_rows("run", id=run_id)
    return tuple(rows[0].get(c) for c in RUN_COLUMNS) if rows else None


def node_row(store, run_id, name, columns="status"):
    [row] = store.workflow_rows("node", run_id=run_id, node_name=name)
    return tuple(row.get(c.strip()) for c in columns.split(","))


def job_status(q, job_id):
    return q.get_job(job_id).status


# ---- Finalisation ----------------------------------------------------------------


# The tracker judges a run by the settled set the module exports: it must be
# the one that ends a run here.
@pytest.mark.parametrize("status", ["pending", "running", "completed", "failed", "skipped", "waiting_approval",
                                    "cache_hit", "compensating", "compensated", "compensation_failed"])
def test_a_run_ends_once_its_nodes_read_a_settled_status_the_module_exports(wf, status):
    store, q = wf
    add_run(store, "r")
    add_node(store, "r", "n", status)
    ended = q.finalize_run_if_terminal("r") is not None
    assert ended == (status in _orvane.WORKFLOW_SETTLED_NODE_STATUSES)


@pytest.mark.parametrize(
    "statuses, outcome, error",
    [
        (["completed", "skipped", "cache_hit"], "completed", None),
        (["completed", "failed"], "failed", "fan-out child failed"),
        (["failed", "skipped"], "failed", "fan-out child failed"),
        (["compensated", "compensation_failed"], "completed", None),
        ([], "completed", None),
        (["completed", "compensating"], None, "earlier"),
        (["completed", "pending"], None, "earlier"),
        (["completed", "running"], None, "earlier"),
        (["waiting_approval"], None, "earlier"),
    ],
)
def test_a_run_is_finalised_only_when_every_node_is_settled(wf, statuses, outcome, error):
    store, q = wf
    add_run(store, "r", error="earlier")
    for i, status in enumerate(statuses):
        add_node(store, "r", f"n{i}", status)
    assert q.finalize_run_if_terminal("r") == outcome
    state, stored_error, completed_at = run_row(store, "r")
    assert (state, stored_error) == (outcome or "running", error)
    assert (completed_at is not None) == (outcome is not None)


ENDED = ["completed", "completed_with_failures", "failed", "cancelled", "compensated", "compensation_failed"]


# Regression: finalising a run that had ended (a cancelled one whose last
# running node then finished) stamped it completed or failed over its end.
@pytest.mark.parametrize("state", ENDED + ["compensating"])
@pytest.mark.parametrize("node_status", ["completed", "failed"])
def test_finalising_a_run_that_is_not_open_keeps_its_state_and_time_and_returns_its_state(wf, state, node_status):
    store, q = wf
    add_run(store, "r", state=state, error="kept", completed_at=5)
    add_node(store, "r", "a", node_status)
    assert q.finalize_run_if_terminal("r") == state
    assert run_row(store, "r") == (state, "kept", 5)


def test_finalising_an_open_run_twice_writes_it_once(wf):
    store, q = wf
    add_run(store, "r")
    add_node(store, "r", "a", "completed")
    assert q.finalize_run_if_terminal("r") == "completed"
    store.set_workflow_run("r", completed_at=1)
    assert q.finalize_run_if_terminal("r") == "completed"
    assert run_row(store, "r") == ("completed", None, 1)


@pytest.mark.parametrize("state", ["compensating", "compensated", "compensation_failed"])
def test_a_saga_past_its_failure_is_not_finalised_again_from_its_nodes(wf, state):
    # A reconcile pass that found the run running finalised it after its
    # compensation had begun and before the compensation's job was linked
    # to its node: the run went back to failed for good, its compensation
    # ran, and nothing closed it (seen in the fault harness on SQLite). A
    # step's late outcome must not either.
    store, q = wf
    add_run(store, "r")
    add_node(store, "r", "reserve", "completed")
    add_node(store, "r", "ship", "failed")
    add_node(store, "r", "late")
    late = q.create_deferred_job("r", "late", b"", "t", "default", 0, 0, 0)
    store.set_workflow_run("r", state=state, completed_at=7)

    assert q.mark_workflow_node_result(late, True) == ("r", "late", state)
    assert q.finalize_run_if_terminal("r") == state
    assert run_row(store, "r") == (state, None, 7)


# ---- Compensation records -------------------------------------------------------


@pytest.mark.parametrize(
    "before, method, args, expected",
    [
        ("failed", "set_workflow_run_completed_with_failures", (), ("completed_with_failures", None, 77)),
        ("failed", "set_workflow_run_compensating", (), ("compensating", None, 77)),
        ("completed_with_failures", "set_workflow_run_compensating", (), ("compensating", None, 77)),
        ("compensating", "set_workflow_run_compensating", (), ("compensating", None, 77)),
        ("compensating", "set_workflow_run_compensated", (5,), ("compensated", None, 5)),
        ("compensating", "set_workflow_run_compensation_failed", (5, None), ("compensation_failed", None, 5)),
        ("compensating", "set_workflow_run_compensation_failed", (6, "undo of b failed"),
         ("compensation_failed", "undo of b failed", 6)),
        ("compensating", "set_workflow_run_compensation_failed", (-(2**63),), ("compensation_failed", None, -(2**63))),
        # An open run takes any of them.
        ("running", "set_workflow_run_compensated", (5,), ("compensated", None, 5)),
    ],
)
def test_run_compensation_writes_move_a_run_along_its_saga(wf, before, method, args, expected):
    store, q = wf
    add_run(store, "r", state=before, error="boom", completed_at=77)
    assert getattr(q, method)("r", *args) is True
    assert run_row(store, "r") == expected


# Regression: the compensation writes set the state whatever it was, so a
# cancelled or completed run could be sent into compensation, and a run
# compensated twice over.
@pytest.mark.parametrize(
    "before, method, args",
    [
        (before, method, args)
        for before in ["completed", "cancelled", "compensated", "compensation_failed"]
        for method, args in [
            ("set_workflow_run_completed_with_failures", ()),
            ("set_workflow_run_compensating", ()),
            ("set_workflow_run_compensated", (5,)),
            ("set_workflow_run_compensation_failed", (5, "e")),
        ]
    ]
    + [
        ("failed", "set_workflow_run_compensated", (5,)),
        ("completed_with_failures", "set_workflow_run_completed_with_failures", ()),
        ("compensating", "set_workflow_run_completed_with_failures", ()),
    ],
)
def test_run_writes_leave_a_run_whose_state_may_not_move_there(wf, before, method, args):
    store, q = wf
    add_run(store, "r", state=before, error="boom", completed_at=77)
    assert getattr(q, method)("r", *args) is False
    assert run_row(store, "r") == (before, "boom", 77)


def test_node_compensation_writes_leave_the_first_execution_alone(wf):
    store, q = wf
    add_run(store, "r")
    add_node(store, "r", "a", "completed", completed_at=10)
    add_node(store, "r", "b", "completed", completed_at=11)
    columns = "status, completed_at, compensation_job_id, compensation_started_at, compensation_completed_at, compensation_error"

    q.set_workflow_node_compensation_job("r", "a", "job-undo-a", 20)
    assert node_row(store, "r", "a", columns) == ("compensating", 10, "job-undo-a", 20, None, None)
    q.set_workflow_node_compensated(run_id="r", node_name="a", completed_at=30)
    assert node_row(store, "r", "a", columns) == ("compensated", 10, "job-undo-a", 20, 30, None)

    q.set_workflow_node_compensation_job("r", "b", "job-undo-b", 21)
    q.set_workflow_node_compensation_failed("r", "b", "undo raised", 31)
    assert node_row(store, "r", "b", columns) == ("compensation_failed", 11, "job-undo-b", 21, 31, "undo raised")


@pytest.mark.parametrize(
    "method, args",
    [
        ("set_workflow_node_compensation_job", ("ghost", "job-1", 1)),
        ("set_workflow_node_compensated", ("ghost", 1)),
        ("set_workflow_node_compensation_failed", ("ghost", "e", 1)),
    ],
)
def test_a_node_compensation_write_on_a_missing_node_raises(wf, method, args):
    store, q = wf
    add_run(store, "r")
    with pytest.raises(RuntimeError, match=r"^node 'ghost' not found in workflow run r$"):
        getattr(q, method)("r", *args)


def test_arguments_are_converted_by_name(wf):
    _, q = wf
    with pytest.raises(TypeError, match="completed_at"):
        q.set_workflow_run_compensated("r", "soon")
    with pytest.raises(OverflowError):
        q.set_workflow_run_compensated("r", 2**63)
    with pytest.raises(TypeError, match="run_id"):
        q.cancel_workflow_run(7)


def test_a_saga_whose_last_step_fails_compensates_its_completed_steps_in_reverse_order(wf):
    store, q = wf
    add_run(store, "saga")
    for i, name in enumerate(["reserve", "charge", "ship"]):
        job = q.enqueue(f"do_{name}", b"")
        add_node(store, "saga", name, "failed" if name == "ship" else "completed", job.id, completed_at=100 + i)
    assert q.finalize_run_if_terminal("saga") == "failed"

    # What the tracker does with the outcome: the completed nodes, latest
    # first, each with a compensation job enqueued and recorded.
    q.set_workflow_run_compensating("saga")
    done = sorted(store.workflow_rows("node", run_id="saga", status="completed"), key=lambda n: -n["completed_at"])
    for started_at, name in enumerate((n["node_name"] for n in done), start=200):
        undo = q.enqueue(f"undo_{name}", b"")
        q.set_workflow_node_compensation_job("saga", name, undo.id, started_at)
    order = [(n["node_name"], n["compensation_job_id"]) for n in sorted(
        (n for n in store.workflow_rows("node") if "compensation_job_id" in n),
        key=lambda n: n["compensation_started_at"])]
    assert [(name, q.get_job(job).task_name) for name, job in order] == [
        ("charge", "undo_charge"),
        ("reserve", "undo_reserve"),
    ]
    assert q.finalize_run_if_terminal("saga") is None  # compensations still run

    for completed_at, (name, _) in enumerate(order, start=300):
        q.set_workflow_node_compensated("saga", name, completed_at)
    q.set_workflow_run_compensated("saga", 400)
    assert run_row(store, "saga") == ("compensated", None, 400)
    statuses = sorted((n["node_name"], n["status"]) for n in store.workflow_rows("node"))
    assert statuses == [("charge", "compensated"), ("reserve", "compensated"), ("ship", "failed")]


# ---- Unknown runs and other namespaces --------------------------------------------

RUN_WRITES = [
    ("finalize_run_if_terminal", ()),
    ("set_workflow_run_completed_with_failures", ()),
    ("set_workflow_run_compensating", ()),
    ("set_workflow_run_compensated", (5,)),
    ("set_workflow_run_compensation_failed", (5, "e")),
    ("cancel_workflow_run", ()),
]


@pytest.mark.parametrize("method, args", RUN_WRITES)
def test_a_run_write_on_a_run_that_does_not_exist_writes_nothing(wf, method, args):
    store, q = wf
    add_run(store, "r", state="running", error="kept", completed_at=9)
    add_node(store, "r", "a", "pending")
    stored = lambda: [sorted(store.workflow_rows(f), key=lambda r: r["id"]) for f in ("run", "node")]
    before = stored()
    result = getattr(q, method)("no-such-run", *args)
    assert result == {"finalize_run_if_terminal": "completed", "cancel_workflow_run": None}.get(method, False)
    assert stored() == before


@pytest.mark.parametrize("method, args", RUN_WRITES)
def test_a_scoped_queue_leaves_the_runs_of_another_namespace_alone(wf, method, args):
    store, _ = wf
    q = store.queue(namespace="billing")
    add_run(store, "theirs", state="running", error="kept", completed_at=9, namespace="shipping")
    add_node(store, "theirs", "a", "completed")
    getattr(q, method)("theirs", *args)
    assert run_row(store, "theirs") == ("running", "kept", 9)
    assert node_row(store, "theirs", "a") == ("completed",)


# ---- Cancellation -------------------------------------------------------------------


def test_cancelling_a_run_skips_its_pending_nodes_and_leaves_started_ones(wf):
    store, q = wf
    waiting, running = q.enqueue("step", b""), q.enqueue("step", b"")
    add_run(store, "r", error="earlier")
    add_node(store, "r", "pending", "pending", waiting.id)
    add_node(store, "r", "running", "running", running.id)
    add_node(store, "r", "gate", "waiting_approval")
    add_node(store, "r", "later", "pending")
    add_node(store, "r", "done", "completed")
    assert q.cancel_workflow_run("r") is None
    state, error, completed_at = run_row(store, "r")
    assert (state, error) == ("cancelled", None) and completed_at is not None
    statuses = {n["node_name"]: n["status"] for n in store.workflow_rows("node")}
    assert statuses == {
        "pending": "skipped",
        "running": "running",
        "gate": "waiting_approval",
        "later": "skipped",
        "done": "completed",
    }
    assert job_status(q, waiting.id) == "cancelled"
    assert job_status(q, running.id) == "pending"  # a node that started keeps its job


def test_cancelling_a_run_cancels_its_unfinished_sub_workflows_with_one_time(wf):
    store, q = wf
    add_run(store, "root", state="running")
    add_run(store, "child-running", state="running", parent="root")
    add_run(store, "grandchild", state="pending", parent="child-running")
    add_run(store, "child-paused", state="paused", parent="root")
    add_run(store, "child-done", state="completed", completed_at=5, parent="root")
    add_run(store, "under-done", state="pending", parent="child-done")
    job = q.enqueue("step", b"")
    add_node(store, "grandchild", "a", "pending", job.id)
    add_node(store, "under-done", "a", "pending")

    q.cancel_workflow_run("root")
    rows = {r["id"]: (r["state"], r.get("completed_at")) for r in store.workflow_rows("run")}
    cancelled = {rid for rid, (state, _) in rows.items() if state == "cancelled"}
    assert cancelled == {"root", "child-running", "grandchild", "child-paused"}
    assert len({rows[rid][1] for rid in cancelled}) == 1
    assert rows["child-done"] == ("completed", 5)
    assert rows["under-done"] == ("pending", None)
    assert node_row(store, "grandchild", "a") == ("skipped",)
    assert node_row(store, "under-done", "a") == ("pending",)
    assert job_status(q, job.id) == "cancelled"


def test_runs_whose_parent_links_form_a_cycle_are_each_cancelled_once(wf):
    store, q = wf
    add_run(store, "a", parent="b")
    add_run(store, "b", parent="a")
    assert q.cancel_workflow_run("a") is None
    assert [r["state"] for r in store.workflow_rows("run")] == ["cancelled", "cancelled"]


# Regression: cancelling a run that had ended stamped it cancelled over its
# end, completed_at and error included.
@pytest.mark.parametrize("state", ENDED)
def test_a_run_that_ended_keeps_its_end_when_cancelled_and_its_unfinished_children_are_cancelled(wf, state):
    store, q = wf
    add_run(store, "r", state=state, error="x", completed_at=5)
    add_run(store, "child", state="running", parent="r")
    q.cancel_workflow_run("r")
    assert run_row(store, "r") == (state, "x", 5)
    assert run_row(store, "child")[0] == "cancelled"


def test_a_compensating_run_can_be_cancelled(wf):
    store, q = wf
    add_run(store, "r", state="compensating", error="x", completed_at=5)
    add_node(store, "r", "a", "compensating")
    q.cancel_workflow_run("r")
    state, error, completed_at = run_row(store, "r")
    assert (state, error) == ("cancelled", None) and completed_at > 5
    assert node_row(store, "r", "a") == ("compensating",)
    assert q.set_workflow_run_compensated("r", 9) is False


@pytest.mark.not_on("redis", reason="fails the node read by renaming its table: Redis has no table to rename")
def test_a_failure_reading_the_nodes_ends_the_cancellation_with_its_error_after_the_run_is_cancelled(wf):
    # The state goes first, so that a node job created while the nodes are
    # read is taken back by its creator (which reads the state after).
    store, q = wf
    add_run(store, "r")
    store.execute("ALTER TABLE workflow_nodes RENAME TO workflow_nodes_gone")
    with pytest.raises(RuntimeError):
        q.cancel_workflow_run("r")
    assert run_row(store, "r")[0] == "cancelled"


# ---- cancel_job when waking the dependents fails ------------------------------------

# A cascade of a cancel writes its dependents into the archive with the
# "dependency cancelled" reason; refusing exactly those rows fails the
# cascade after the cancel itself has committed.
SQLITE_REFUSAL = (
    "CREATE TRIGGER refuse_cascade BEFORE INSERT ON archived_jobs "
    "WHEN NEW.error LIKE 'dependency cancelled%' BEGIN SELECT RAISE(ABORT, 'cascade refused'); END"
)
POSTGRES_REFUSAL = [
    "CREATE FUNCTION refuse_cascade() RETURNS trigger LANGUAGE plpgsql AS "
    "$$ BEGIN RAISE EXCEPTION 'cascade refused'; END $$",
    "CREATE TRIGGER refuse_cascade BEFORE INSERT ON archived_jobs FOR EACH ROW "
    "WHEN (NEW.error LIKE 'dependency cancelled%') EXECUTE FUNCTION refuse_cascade()",
]


@pytest.mark.not_on("redis", reason="fails the dependents' cascade with a trigger: Redis has no triggers")
def test_a_committed_cancel_is_reported_done_when_cancelling_its_dependents_fails(store, caplog):
    from orvane import _orvane

    q = store.queue()
    first = q.enqueue("first", b"", delay_seconds=3600)
    after = q.enqueue("after", b"", depends_on=[first.id])
    for statement in [SQLITE_REFUSAL] if store.backend == "sqlite" else POSTGRES_REFUSAL:
        store.execute(statement)
    _orvane._init_rust_logging()
    with caplog.at_level(logging.WARNING):
        assert q.cancel_job(first.id) is True
        expected = f"cancel_job({first.id}): cancelling its dependents failed: "
        assert wait_for(lambda: any(r.getMessage().startswith(expected) for r in caplog.records))
    assert "cascade refused" in next(r.getMessage() for r in caplog.records if r.getMessage().startswith(expected))
    assert job_status(q, first.id) == "cancelled"
    assert job_status(q, after.id) == "pending"
    # The cancel happened: a second call finds nothing pending to cancel.
    assert q.cancel_job(first.id) is False
