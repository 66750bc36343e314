"""Sub-workflow steps whose start is cut off: the store stops answering, or
the starter is killed, at each point of a child run's start (before the
child's submission, inside it, after it, before the step reads running).
The step is left to the reconcile, which links the child stored under it or
finishes its start, or starts it when none was stored; the child is stored
once and the step settles as the child ends. Also what a step whose child
did not complete says, and a refused submission failing the step. On
SQLite, PostgreSQL and Redis: seams that make one call fail, servers of the
test's own stopped and started again, and a SQLite write lock held by
another connection.
"""

import contextlib
import os
import signal
import sqlite3

import pytest

import own_servers
from orvane import _orvane
from orvane.exceptions import StoreUnavailable
from orvane.task_queue import TaskQueue
from orvane.workflows import children, submit_workflow
from orvane.workflows.tracker import Settings, Tracker, tracker_for
from test_workflows_tracker import (  # noqa: F401  (app and attach are fixtures)
    WORKFLOW_BACKENDS,
    app,
    arg,
    attach,
    nodes_of,
    registry,
    run_workflow,
)
from worker_helpers import bound, child_env, child_program, finish, run_until, start_python, wait_for

on_workflow_stores = pytest.mark.parametrize("store", WORKFLOW_BACKENDS, indirect=True)

# Where a start is cut off: (the call, "before" it or "after" it, and for
# "inside" after it with the child's own last writes lost).
POINTS = {
    "before the child's submission": ("submit_workflow", "before"),
    "inside the child's submission": ("submit_workflow", "inside"),
    "inside the child's submission, before its last link": ("submit_workflow", "unlinked"),
    "after the child's submission": ("submit_workflow", "after"),
    "before the step reads running": ("set_workflow_node_running", "before"),
}


def parent_and_child():
    """A parent whose only step runs a child of two steps, x then y."""
    child = _orvane.PyWorkflowBuilder()
    child.add_step("x", "step", args_template='["x"]')
    child.add_step("y", "step", after=["x"], args_template='["y"]')
    parent = _orvane.PyWorkflowBuilder()
    parent.add_step("sub", "step")
    return parent, {"sub": (child, "child", 1)}


def statuses(q, run_id):
    return {name: n.status for name, n in nodes_of(q, run_id).items()}


def the_child(q, run_id):
    (child,) = q.get_child_workflow_runs(run_id)
    return child


def lose_the_last_writes(store, q, child_id, enqueued=False):
    """Leaves a stored child as a submission cut off after its first job
    leaves it: pending, its second step's job never enqueued (or, with
    `enqueued`, enqueued but never linked to its node)."""
    y = nodes_of(q, child_id)["y"]
    if not enqueued:
        q.cancel_job(y.job_id)
    store.set_workflow_node(child_id, "y", job_id=None)
    store.set_workflow_run(child_id, state="pending")


def for_sub(args, kwargs):
    """Whether a call is the child's submission, or a write, for step `sub`."""
    return "sub" in (kwargs.get("parent_node_name"), *args[1:2])


class CutOff:
    """The queue, but the store stops answering at one point of the start of
    step `sub`'s child: `outage.begin()` at the point, and the first call that
    fails after it ends the outage (`outage.end()`). A seam's outage makes
    that call raise without doing it."""

    def __init__(self, q, point, outage, store=None):
        self._q, self._outage, self._store = q, outage, store
        self._call, self._when = POINTS[point]
        self.down = self.fired = False

    def _begin(self):
        self.fired = self.down = True
        self._outage.begin()

    def end(self):
        if self.down:
            self.down = False
            self._outage.end()

    def __getattr__(self, name):
        real = getattr(self._q, name)
        if not callable(real):
            return real

        def call(*args, **kwargs):
            at = name == self._call and not self.fired and for_sub(args, kwargs)
            if at and self._when == "before":
                self._begin()
            if self.down:
                try:
                    if getattr(self._outage, "seam", False):
                        raise StoreUnavailable(f"the store stopped answering before {name}")
                    return real(*args, **kwargs)
                except StoreUnavailable:
                    self.end()
                    raise
            result = real(*args, **kwargs)
            if at and self._when in ("inside", "unlinked"):
                lose_the_last_writes(self._store, self._q, result.run_id, enqueued=self._when == "unlinked")
            if at and self._when != "before":
                self._begin()
            return result

        return call


class Seam:
    seam = True

    def begin(self):
        pass

    def end(self):
        pass


def readable(q, run_id):
    try:
        return statuses(q, run_id) is not None
    except StoreUnavailable:
        return False


def take_up(q, run_id):
    """Reconcile passes until the parent's step runs its child."""
    def linked():
        try:
            tracker_for(q).reconcile()
        except StoreUnavailable:
            return False  # the queue's connections still coming back
        return statuses(q, run_id)["sub"] == "running"

    return wait_for(linked, bound(45))


def check_ended_once(q, run_id, app):
    """The run goes on to complete with one child, each of whose steps ran
    once."""
    assert run_workflow(q, run_id, "threads").state == "completed"
    child = the_child(q, run_id)
    assert (child.state, child.parent_node_name) == ("completed", "sub")
    assert statuses(q, child.id) == {"x": "completed", "y": "completed"}
    assert statuses(q, run_id) == {"sub": "completed"}
    assert sorted(app()) == ["x", "y"]


# Regression: a StoreUnavailable in a child's start failed its step for good
# ("could not be started"), even when the child was stored and went on to run
# to completion; a child left pending was cancelled a minute later.
@on_workflow_stores
@pytest.mark.parametrize("point", POINTS)
def test_a_start_cut_off_at_any_point_is_taken_up_and_the_child_runs_once(store, app, point, attach):
    q = store.queue()
    attach(Tracker(q, Settings(submission_grace_ms=0)))  # a pending child is looked at at once
    parent, subs = parent_and_child()
    starter = CutOff(q, point, Seam(), store)
    run_id = submit_workflow(starter, "parent", 1, parent, {}, sub_workflows=subs).run_id
    assert starter.fired and not starter.down

    assert statuses(q, run_id) == {"sub": "pending"}
    assert q.get_workflow_run_status(run_id).state == "running"
    assert len(q.get_child_workflow_runs(run_id)) == (0 if point == "before the child's submission" else 1)
    assert take_up(q, run_id)
    check_ended_once(q, run_id, app)


class SqliteWriteLock:
    """Another connection holding the database's write lock: the queue's
    writes wait out their busy time and fail."""

    def __init__(self, path):
        self._path, self._db = path, None

    def begin(self):
        self._db = sqlite3.connect(self._path, isolation_level=None)
        self._db.execute("BEGIN IMMEDIATE")

    def end(self):
        self._db.execute("ROLLBACK")
        self._db.close()


class Restart:
    """A server of the test's own stopped, and started again on its port."""

    def __init__(self, server):
        self._server = server

    def begin(self):
        self._server.stop()

    def end(self):
        self._server.start()


@contextlib.contextmanager
def outage_store(backend, tmp_path):
    """(queue, outage) on a store that the test can take away."""
    if backend == "sqlite":
        path = str(tmp_path / "orvane.db")
        yield _orvane.PyQueue(db_path=path), SqliteWriteLock(path)
        return
    server = own_servers.own_redis() if backend == "redis" else own_servers.own_postgres()
    server.start()
    try:
        if backend == "redis":
            q = _orvane.PyQueue(backend="redis", db_url=f"redis://{server.url}/0")
        else:
            q = _orvane.PyQueue(backend="postgres", db_url=own_servers.postgres_url(server), pool_size=2)
        yield q, Restart(server)
    finally:
        server.close()


# Regression: with the store really gone (a server stopped, the SQLite write
# lock held elsewhere) just before or just after the child's submission, the
# step failed and the run with it.
@pytest.mark.parametrize("backend", WORKFLOW_BACKENDS)
@pytest.mark.parametrize("point", ["before the child's submission", "after the child's submission"])
def test_a_real_outage_in_a_start_leaves_the_step_to_the_reconcile(backend, point, app, tmp_path):
    with outage_store(backend, tmp_path) as (q, outage):
        parent, subs = parent_and_child()
        starter = CutOff(q, point, outage)
        try:
            run_id = submit_workflow(starter, "parent", 1, parent, {}, sub_workflows=subs).run_id
        finally:
            starter.end()
        assert starter.fired
        assert wait_for(lambda: readable(q, run_id), bound(30))  # the queue's connections are back
        assert statuses(q, run_id) == {"sub": "pending"}
        assert take_up(q, run_id)
        check_ended_once(q, run_id, app)


KILLED_STARTER = child_program(
    """
    import json, os, signal, sys
    from orvane import _orvane
    from orvane.workflows import children, submit_workflow
    from test_workflows_children import POINTS, for_sub, parent_and_child

    q = _orvane.PyQueue(**json.loads(sys.argv[1]))
    call, when = POINTS[sys.argv[2]]
    children.LOCK_TTL_MS = 1000  # the lock it dies holding lapses soon

    class Killed:
        def __getattr__(self, name):
            real = getattr(q, name)
            if name != call or not callable(real):
                return real
            def killing(*args, **kwargs):
                if for_sub(args, kwargs):
                    if when == "before":
                        os.kill(os.getpid(), signal.SIGKILL)
                    out = real(*args, **kwargs)
                    print(out.run_id, flush=True)
                    os.kill(os.getpid(), signal.SIGKILL)
                return real(*args, **kwargs)
            return killing

    parent, subs = parent_and_child()
    submit_workflow(Killed(), "parent", 1, parent, {}, sub_workflows=subs)
    """
)


def kill_the_starter(store, tmp_path, point):
    """Submits the parent in a process killed (SIGKILL) at `point` of the
    start of its step's child; the parent run."""
    script = tmp_path / "starter.py"
    script.write_text(KILLED_STARTER)
    p = start_python([script, store.spec, point], env=child_env(tmp_path))
    out, _ = finish(p, bound(30))
    assert p.returncode == -signal.SIGKILL
    (run,) = [r for r in store.reader().list_workflow_runs() if r.parent_run_id is None]
    return run.id, out.strip()


def finish_after_the_kill(q, run_id, app):
    assert statuses(q, run_id) == {"sub": "pending"}
    # A pass while the dead starter's lock stands cancels nothing.
    tracker_for(q).reconcile()
    assert [c.state for c in q.get_child_workflow_runs(run_id)] in ([], ["pending"], ["running"])
    assert take_up(q, run_id)
    check_ended_once(q, run_id, app)


# Regression: a child whose starter was killed part way through its
# submission was still pending a minute later, and the reconcile cancelled it
# ("left pending by a submission that did not finish"), failing its step.
@on_workflow_stores
@pytest.mark.parametrize("point", ["inside the child's submission", "inside the child's submission, before its last link"])
def test_a_starter_killed_inside_the_childs_submission_leaves_a_child_the_reconcile_finishes(store, app, point,
                                                                                              tmp_path, attach):
    q = store.queue()
    attach(Tracker(q, Settings(submission_grace_ms=0)))
    run_id, child_id = kill_the_starter(store, tmp_path, point)
    lose_the_last_writes(store, q, child_id, enqueued=POINTS[point][1] == "unlinked")
    finish_after_the_kill(q, run_id, app)


@on_workflow_stores
@pytest.mark.parametrize("point", ["before the child's submission", "after the child's submission"])
def test_a_starter_killed_around_the_childs_submission_leaves_the_step_to_the_reconcile(store, app, point, tmp_path,
                                                                                         attach):
    q = store.queue()
    attach(Tracker(q, Settings(submission_grace_ms=0)))
    run_id, _ = kill_the_starter(store, tmp_path, point)
    finish_after_the_kill(q, run_id, app)


def failing_child(task):
    child = _orvane.PyWorkflowBuilder()
    child.add_step("x", task, args_template='["x"]', max_retries=0)
    child.add_step("y", "step", after=["x"], args_template='["y"]')
    parent = _orvane.PyWorkflowBuilder()
    parent.add_step("sub", "step")
    return parent, {"sub": (child, f"child-{task}", 1)}


# Regression: a step whose child did not complete read "sub-workflow run
# ended failed", naming neither the child run nor what ended it.
@on_workflow_stores
def test_a_step_whose_child_did_not_complete_names_the_child_and_its_cause(store, app):
    q = store.queue()
    parent, subs = failing_child("boom")
    failed = submit_workflow(q, "parent-boom", 1, parent, {}, sub_workflows=subs).run_id
    parent, subs = failing_child("held")
    cancelled = submit_workflow(q, "parent-held", 1, parent, {}, sub_workflows=subs).run_id
    q.cancel_workflow_run(the_child(q, cancelled).id)
    TaskQueue(q).register()
    ended = lambda q: all(q.get_workflow_run_status(r).state == "failed" for r in (failed, cancelled))  # noqa: E731
    assert run_until(q, registry(), ended, timeout=bound(30), threads=2)

    child = the_child(q, failed)
    cause = nodes_of(q, child.id)["x"].error
    assert "x broke" in cause
    assert nodes_of(q, failed)["sub"].error == f"sub-workflow run {child.id} ended failed: step 'x' failed: {cause}"
    child = the_child(q, cancelled)
    assert nodes_of(q, cancelled)["sub"].error == f"sub-workflow run {child.id} ended cancelled"


@on_workflow_stores
def test_a_refused_submission_still_fails_the_step_and_stores_no_child(store, app):
    q = store.queue()
    child = _orvane.PyWorkflowBuilder()
    child.add_step("x", "step")
    parent = _orvane.PyWorkflowBuilder()
    parent.add_step("a", "step")
    parent.add_step("sub", "step", after=["a"])
    run_id = submit_workflow(q, "parent", 1, parent, {"a": arg("a")}, sub_workflows={"sub": (child, "child", 1)}).run_id
    # Another graph registered under the child's name and version meanwhile.
    other = _orvane.PyWorkflowBuilder()
    other.add_step("other", "step")
    submit_workflow(q, "child", 1, other, {"other": arg("other")})
    assert run_workflow(q, run_id, "threads").state == "failed"
    error = nodes_of(q, run_id)["sub"].error
    assert error.startswith("sub-workflow of step 'sub' could not be started: workflow 'child' version 1 already exists")
    assert q.get_child_workflow_runs(run_id) == []
