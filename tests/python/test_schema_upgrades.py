"""A store shared across an upgrade: a queue opened with auto_migrate=False on
a store the previous release migrated, or on one a newer release migrated."""

import pytest

from orvane.workflows import submit_workflow
from test_workflows_tracker import app, arg, fan_out_and_in, nodes_of, run_workflow  # noqa: F401  (app is a fixture)
from worker_helpers import bound, run_until

NEWEST_CORE = "0034_job_listing_order"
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
    one where `behind` says: "core" drops the newest core migration's ledger
    row (its index rebuild applies again over what is there), "workflow"
    undoes the newest workflow migration whole. Returns the versions a
    migrate() of this release then applies, (core, workflow)."""
    store.queue().migrate()
    core, workflow = [], []
    if behind in ("core", "both"):
        store.execute(f"DELETE FROM schema_migrations WHERE version = '{NEWEST_CORE}'")
        core = [NEWEST_CORE]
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
