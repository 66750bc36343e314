"""A store shared across an upgrade: a queue opened with auto_migrate=False on
a store the previous release migrated, or on one a newer release migrated."""

import inspect
import threading

import pytest

from orvane import _orvane
from orvane.workflows import submit_workflow
from test_workflows_tracker import app, arg, fan_out_and_in, nodes_of, run_workflow  # noqa: F401  (app is a fixture)
from worker_helpers import bound, run_until

# This release's core migrations, in order, each with what undoes it where
# its ledger row alone would not (the listing indexes' rebuild applies again
# over what is there).
THIS_RELEASE_CORE = {
    "0034_job_listing_order": [],
    "0035_task_metrics_job_index": ["DROP INDEX idx_task_metrics_job_id"],
}
NEWEST_WORKFLOW = "0006_workflow_fan_out_settled"

NO_LEDGERS_ON_REDIS = "Redis has no migrations and no ledger to be behind: a queue opens every Redis store alike"

# What undoes the newest workflow migration: the settled-children count of
# fan-out parents and the triggers that keep it.
UNDO_NEWEST_WORKFLOW = {
    "sqlite": ["DROP TRIGGER trg_wf_fan_out_child_insert", "DROP TRIGGER trg_wf_fan_out_child_status",
               "ALTER TABLE workflow_nodes DROP COLUMN fan_out_settled"],
    "postgres": ["DROP TRIGGER trg_wf_fan_out_child ON workflow_nodes", "DROP FUNCTION wf_fan_out_settled_count()",
                 "ALTER TABLE workflow_nodes DROP COLUMN fan_out_settled"],
}


def left_by_the_previous_release(store, behind):
    """Migrates the store, then takes it back to the release before this
    one where `behind` says: "core" undoes this release's core migrations,
    "workflow" the newest workflow migration, whole. Returns the versions a
    migrate() of this release then applies, (core, workflow)."""
    store.queue().migrate()
    core, workflow = [], []
    if behind in ("core", "both"):
        for version, undo in THIS_RELEASE_CORE.items():
            store.execute(f"DELETE FROM schema_migrations WHERE version = '{version}'")
            for sql in undo:
                store.execute(sql)
        core = list(THIS_RELEASE_CORE)
    if behind in ("workflow", "both"):
        store.execute(f"DELETE FROM workflow_schema_migrations WHERE version = '{NEWEST_WORKFLOW}'")
        for sql in UNDO_NEWEST_WORKFLOW[store.backend]:
            store.execute(sql)
        workflow = [NEWEST_WORKFLOW]
    return core, workflow


def refusal(pending):
    return ("config error: the store is behind this release, pending migrations: " + ", ".join(pending)
            + "; a queue opened with auto_migrate=False runs nothing on it: call migrate() on this queue first, "
            "or open it with auto_migrate=True")


def refused_calls():
    return {
        "enqueue": lambda q: q.enqueue("child", arg(1)),
        "stats": lambda q: q.stats(),
        "a workflow submission": lambda q: submit_workflow(q, "fan", 1, fan_out_and_in(), {"split": arg(3)}),
        "a workflow listing": lambda q: q.list_workflow_runs(),
        "a worker": lambda q: run_until(q, {}, lambda q: False, timeout=bound(5), threads=1),
    }


def stored_counts(store):
    return [store.rows(f"SELECT COUNT(*) FROM {table}")[0][0] for table in ("jobs", "workflow_runs", "workers")]


# Regression: is_migrated() answered True and the queue opened, then every
# fan-out failed with "no such column: fan_out_settled" and its run stayed
# running for good.
@pytest.mark.not_on("redis", reason=NO_LEDGERS_ON_REDIS)
@pytest.mark.parametrize("behind", ["core", "workflow", "both"])
def test_a_store_behind_this_release_refuses_every_call_until_migrate_then_fans_out(store, app, behind):
    core, workflow = left_by_the_previous_release(store, behind)
    before = stored_counts(store)

    q = store.queue(auto_migrate=False)
    assert q.is_migrated() is True  # the ledger is there: the presence test keeps its meaning
    for name, call in refused_calls().items():
        with pytest.raises(RuntimeError) as info:
            call(q)
        assert str(info.value) == refusal(core + workflow), name
    assert stored_counts(store) == before  # no job, run or worker was stored

    report = q.migrate()
    assert (report["applied"], report["workflow_applied"]) == (core, workflow)
    run_id = submit_workflow(q, "fan", 1, fan_out_and_in(), {"split": arg(3)}).run_id
    status = run_workflow(q, run_id, "threads")
    assert (status.state, status.error) == ("completed", None)
    assert nodes_of(q, run_id)["split"].fan_out_count == 3
    # A later queue of this release finds nothing pending.
    assert store.queue(auto_migrate=False).stats()["completed"] == 5


def whole_store(store):
    """Every row of every table of the store, as a comparable value."""
    if store.backend == "sqlite":
        tables = [r[0] for r in store.rows("SELECT name FROM sqlite_master WHERE type = 'table'")]
    else:
        tables = [r[0] for r in store.rows(
            f"SELECT table_name FROM information_schema.tables WHERE table_schema = '{store.schema}'")]
    return {t: sorted(map(repr, store.rows(f'SELECT * FROM "{t}"'))) for t in sorted(tables)}


# The calls a refused queue answers, each with why it may: the two that
# bring the store up to date or tell whether it ever was, and those that
# reach no store, which the page on upgrades names.
ANSWERED_WHEN_REFUSED = {
    "migrate": "brings the store up to date: what lifts the refusal",
    "is_migrated": "a catalog read that tells an empty store from a migrated one",
    "begin_run": "counts this process's runs; run_worker, which would use the store, is refused",
    "end_run": "the other half of begin_run, called from a finally: it must not mask the run's own error",
    "request_shutdown": "a stop request to this process's runs, sent from signal handlers and other threads",
    "record_dashboard_action": "never raises by contract; only a started audit stores, and its start is refused",
    "close_dashboard_audit": "stops this queue's audit recorder, which a refused start never started",
}


def plausible_arguments(job, run_id):
    """A value for each required parameter of the queue's methods, by name,
    aimed at rows the store holds (a job, a workflow run and its node), so
    that a call that went past the refusal would change something. A
    parameter two methods take as different kinds is keyed (method, name)."""
    return {
        "job_id": job.id, "job": job, "dead_id": job.id, "message_id": job.id, "compensation_job_id": job.id,
        "run_id": run_id, "base_run_id": run_id, "parent_run_id": run_id,
        "node_name": "split", "parent_node_name": "split", "child_names": ["split[0]"], "child_payloads": [arg(1)],
        "task_name": "child", "task_names": ["child"], "queue": "default", "queue_name": "default",
        "payload": arg(1), "payloads": [arg(1)], "max_retries": 0, "timeout_ms": 1000, "priority": 0,
        "unique_key": "k", "metadata": "{}", "started_at": 0, "completed_at": 0, "count": 1, "error": "e",
        "succeeded": True, "results": [("split", True, None)], "approved": True, "progress": 1,
        "older_than_seconds": 0, "name": "fan", "version": 1, "mode": "fanout", "cron_expr": "* * * * *",
        "topic": "t", "subscription_name": "s", "cursor": "0", "limit": 10, "visibility_ms": 1000, "active": False,
        "lock_name": "l", "owner_id": "o", "key": "k", "value": "v", "expected": None, "worker_id": "w",
        "status": "draining", "method": "POST", "path": "/", "message": "m", "retention_days": 1,
        "dag_bytes": b"{}", "step_metadata_json": "{}", "node_payloads": {},
        "task_registry": {}, "task_configs": [], "listen": "tcp://127.0.0.1:0",
        ("write_task_log", "level"): "info", ("set_min_contract", "level"): 2,
        ("record_dashboard_action", "status"): 200,
    }


def call_with_plausible_arguments(q, name, values):
    """The method called with a value for each required parameter, bounded
    (a worker that went past the refusal would run): what it returned or
    raised."""
    method = getattr(q, name)
    kwargs = {}
    for p, param in inspect.signature(method).parameters.items():
        if param.default is inspect.Parameter.empty:
            key = (name, p) if (name, p) in values else p
            assert key in values, f"give {name}'s parameter {p!r} a plausible value"
            kwargs[p] = values[key]
    got = []

    def call():
        try:
            got.append(("returned", method(**kwargs)))
        except BaseException as e:  # noqa: BLE001 (the answer is what is compared)
            got.append(("raised", e))

    t = threading.Thread(target=call, daemon=True)
    t.start()
    t.join(bound(10))
    if t.is_alive():
        q.request_shutdown()
        t.join(bound(10))
    return got[0] if got else ("still running", None)


# Regression: worker_heartbeat on a refused queue answered [] and stored
# nothing while every other call raised; supports_steps and event_sink_stats
# answered too. Every method the queue has is called, so one added later is
# held to the refusal without a list to keep.
@pytest.mark.not_on("redis", reason=NO_LEDGERS_ON_REDIS)
def test_every_method_of_a_refused_queue_raises_the_refusal_and_stores_nothing(store, app):
    q0 = store.queue()
    q0.migrate()
    job = q0.enqueue("child", arg(1))
    run_id = submit_workflow(q0, "fan", 1, fan_out_and_in(), {"split": arg(3)}).run_id
    core, workflow = left_by_the_previous_release(store, "both")
    before = whole_store(store)

    q = store.queue(auto_migrate=False)
    values = plausible_arguments(job, run_id)
    methods = sorted(n for n in dir(_orvane.PyQueue) if not n.startswith("_") and n != "migrate")
    assert set(ANSWERED_WHEN_REFUSED) - {"migrate"} <= set(methods)  # the set names methods that exist
    answered = {}
    for name in methods:
        kind, value = call_with_plausible_arguments(q, name, values)
        if name in ANSWERED_WHEN_REFUSED:
            assert kind == "returned", (name, value)
        elif not (kind == "raised" and type(value) is RuntimeError and str(value) == refusal(core + workflow)):
            answered[name] = (kind, value)
    assert answered == {}
    assert whole_store(store) == before


# A store stays shared both ways while an upgrade rolls: versions the ledger
# holds beyond this release's, as a newer release leaves them, refuse
# nothing. The same holds of any store this release migrated, Redis's too.
def test_a_store_this_release_or_a_newer_one_migrated_runs_a_fan_out_without_auto_migrate(store, app):
    store.queue().migrate()
    if store.backend != "redis":  # Redis keeps no ledger a newer release could write to
        store.execute("INSERT INTO schema_migrations (version, applied_at) VALUES ('9999_a_newer_release', 0)")
        store.execute(
            "INSERT INTO workflow_schema_migrations (version, applied_at) VALUES ('9999_a_newer_workflow', 0)")

    q = store.queue(auto_migrate=False)
    run_id = submit_workflow(q, "fan", 1, fan_out_and_in(), {"split": arg(2)}).run_id
    status = run_workflow(q, run_id, "threads")
    assert (status.state, status.error) == ("completed", None)
