"""The dashboard audit from PyQueue on every backend: start, record and
close, the namespace records are kept under, and the argument checks."""

import json

import pytest

from conftest import redis_command

COLUMNS = ("namespace", "principal_kind", "token_id", "principal", "operation", "target_kind", "target", "outcome",
           "access")


def audit_rows(store):
    if store.backend == "redis":
        # One document per record under the queue's key prefix.
        keys = redis_command("KEYS", "orvane:audit:rec:*", db=store.db)
        docs = sorted((json.loads(redis_command("GET", k, db=store.db)) for k in keys), key=lambda d: d["id"])
        return [tuple(d[c] for c in COLUMNS) for d in docs]
    return store.rows(f"SELECT {', '.join(COLUMNS)} FROM audit_log ORDER BY id")


def test_recorded_actions_are_stored_by_close(store):
    q = store.queue(namespace="acme")
    q.start_dashboard_audit(30)
    q.start_dashboard_audit(30)  # already recording: nothing changes
    q.record_dashboard_action("POST", "/api/queues/emails/pause", 204, username="ann")
    q.record_dashboard_action("GET", "/api/queues", 200)  # reads are not audited
    q.record_dashboard_action("delete", "/api/topics/orders/subscriptions/billing", 404)
    assert q.close_dashboard_audit() is None
    assert audit_rows(store) == [
        ("acme", "user", "ann", "ann", "dashboard POST /api/queues/{queue}/pause", "queue", "emails", "OK", "write"),
        ("acme", "anonymous", "", "anonymous", "dashboard DELETE /api/topics/{topic}/subscriptions/{name}",
         "topic", "orders", "NOT_FOUND", "write"),
        ("acme", "anonymous", "", "anonymous", "dashboard DELETE /api/topics/{topic}/subscriptions/{name}",
         "subscription", "billing", "NOT_FOUND", "write"),
    ]


def test_nothing_is_recorded_before_start_or_after_close_and_a_queue_without_namespace_is_default(store):
    q = store.queue()
    assert q.close_dashboard_audit() is None  # not recording: returns at once
    q.record_dashboard_action("POST", "/api/auth/login", 200)
    q.start_dashboard_audit(1)
    q.record_dashboard_action("POST", "/api/auth/login", 200)
    q.close_dashboard_audit()
    q.record_dashboard_action("POST", "/api/auth/login", 200)
    rows = audit_rows(store)
    assert len(rows) == 1
    assert rows[0][0] == "default"
    assert rows[0][5] is None and rows[0][6] is None


@pytest.mark.parametrize("store", ["sqlite"], indirect=True)
def test_arguments_are_checked(store):
    q = store.queue()
    with pytest.raises(ValueError, match="^audit retention must be at least 1 day$"):
        q.start_dashboard_audit(0)
    with pytest.raises((OverflowError, ValueError)):
        q.start_dashboard_audit(-1)
    q.start_dashboard_audit(2**64 - 1)  # saturates instead of overflowing
    with pytest.raises((OverflowError, ValueError)):
        q.record_dashboard_action("POST", "/api/auth/login", 70000)
    q.close_dashboard_audit()
