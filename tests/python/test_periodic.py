"""Periodic tasks through PyQueue: declaring (the zone checked before the
expression, nothing stored on a refusal), the listing's dicts, pausing,
resuming and removing, each confined to the queue's namespace."""

import datetime
import time
import zoneinfo

import pytest

from orvane.task_queue import TaskQueue
from worker_helpers import PERIODIC_INTERVAL, TICK_S, bound, run_until


@pytest.fixture
def q(store):
    return store.queue()


def test_a_declared_task_is_listed_with_its_first_run_after_now_in_its_zone(q):
    before = time.time() * 1000
    q.register_periodic("morning", "report", "0 0 9 * * * *", b"\x01\x02", queue="reports", timezone="Europe/Paris")
    (task,) = q.list_periodic()
    assert list(task) == ["name", "task_name", "cron_expr", "queue", "enabled", "last_run", "next_run", "timezone"]
    assert task["name"] == "morning"
    assert task["task_name"] == "report"
    assert task["cron_expr"] == "0 0 9 * * * *"
    assert task["queue"] == "reports"
    assert task["enabled"] is True
    assert task["last_run"] is None
    assert task["timezone"] == "Europe/Paris"
    first = task["next_run"]
    assert before < first <= before + 24 * 3600 * 1000
    local = datetime.datetime.fromtimestamp(first / 1000, zoneinfo.ZoneInfo("Europe/Paris"))
    assert (local.hour, local.minute, local.second, local.microsecond) == (9, 0, 0, 0)


def test_the_five_field_form_runs_on_whole_minutes_in_utc(q):
    q.register_periodic("often", "t", "*/5 * * * *")
    (task,) = q.list_periodic()
    assert task["timezone"] is None
    assert task["next_run"] % (5 * 60 * 1000) == 0


@pytest.mark.parametrize(
    "cron_expr, timezone, message",
    [
        ("not cron", "Nowhere/Place", "config error: invalid timezone 'Nowhere/Place'"),
        ("0 0 9 * * * *", "Nowhere/Place", "config error: invalid timezone 'Nowhere/Place'"),
        ("not cron", None, "config error: invalid cron expression 'not cron': "),
        ("0 0 9 * * * 1999", None, "config error: no next run time for '0 0 9 * * * 1999'"),
    ],
)
def test_a_bad_zone_or_expression_raises_value_error_and_stores_nothing(q, cron_expr, timezone, message):
    with pytest.raises(ValueError) as caught:
        q.register_periodic("bad", "t", cron_expr, timezone=timezone)
    assert str(caught.value).startswith(message)
    assert q.list_periodic() == []


def test_args_must_be_bytes(q):
    with pytest.raises(TypeError):
        q.register_periodic("x", "t", "* * * * *", "text")
    assert q.list_periodic() == []


def test_pausing_resuming_and_removing_answer_whether_the_task_exists(q):
    assert q.pause_periodic("nightly") is False
    assert q.resume_periodic("nightly") is False
    assert q.delete_periodic("nightly") is False
    q.register_periodic("nightly", "t", "0 0 3 * * * *")
    assert q.pause_periodic("nightly") is True
    assert q.pause_periodic("nightly") is True
    assert q.list_periodic()[0]["enabled"] is False

    # Declaring again, as a starting worker does, leaves the pause alone.
    first = q.list_periodic()[0]["next_run"]
    q.register_periodic("nightly", "other", "0 0 3 * * * *", queue="q2")
    (task,) = q.list_periodic()
    assert (task["enabled"], task["task_name"], task["queue"], task["next_run"]) == (False, "other", "q2", first)

    assert q.resume_periodic("nightly") is True
    assert q.list_periodic()[0]["enabled"] is True
    assert q.delete_periodic("nightly") is True
    assert q.delete_periodic("nightly") is False
    assert q.list_periodic() == []


def test_each_queue_sees_and_changes_only_the_tasks_of_its_own_namespace(store):
    plain, billing = store.queue(), store.queue(namespace="billing")
    plain.register_periodic("nightly", "t", "0 0 3 * * * *")
    billing.register_periodic("nightly", "t", "0 0 4 * * * *")
    assert [t["cron_expr"] for t in plain.list_periodic()] == ["0 0 3 * * * *"]
    assert [t["cron_expr"] for t in billing.list_periodic()] == ["0 0 4 * * * *"]
    assert billing.pause_periodic("nightly") is True
    assert plain.list_periodic()[0]["enabled"] is True
    assert billing.delete_periodic("nightly") is True
    assert billing.delete_periodic("nightly") is False
    assert len(plain.list_periodic()) == 1


def test_a_running_worker_fires_a_task_declared_without_arguments(store):
    """The job of an occurrence carries an empty payload when the task was
    declared without arguments; the worker calls the task with none."""
    q = store.queue(workers=2)
    tq = TaskQueue(q).register()
    fired = []

    @tq.task("tick")
    def tick():
        fired.append(time.time())

    q.register_periodic("every-second", "tick", "* * * * * * *")
    # Two occurrences need two checks of the schedules, one every 60 ticks.
    assert run_until(q, tq.registry, lambda q: len(fired) >= 2, timeout=bound(2 * PERIODIC_INTERVAL * TICK_S))
    assert q.stats()["failed"] == 0 and q.stats()["dead"] == 0
