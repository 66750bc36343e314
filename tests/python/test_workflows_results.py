"""What a run's steps read of it, and what serves a step from the cache, on
SQLite, PostgreSQL and Redis: ``read_run`` gives a step's task the run's
params and the result of every kind of step (a job's, a cached one's, a
sub-workflow's), under a thread pool and in prefork children; a cache hit is
decided by the step's name, key and task, whatever the definition; and the
engine takes a named cache hit only from the step that computed it, in the
queue's namespace.
"""

import json
import os
import sys
import textwrap

import pytest

from orvane import _orvane
from orvane.task_queue import TaskQueue
from orvane.workflows import read_run, run_has_ended, submit_workflow
from test_workflows_tracker import APP as TRACKER_APP
from test_workflows_tracker import arg, nodes_of
from worker_helpers import bound, run_until

on_workflow_stores = pytest.mark.parametrize("store", ("sqlite", "postgres", "redis"), indirect=True)

APP = TRACKER_APP + textwrap.dedent(
    """

    import json as _json

    from orvane import _orvane
    from orvane.workflows import read_run

    _QUEUE = []


    def queue():
        # The application's queue, as a module-level one would be: one per
        # process (the prefork children each open their own).
        if not _QUEUE:
            _QUEUE.append(_orvane.PyQueue(**_json.loads(os.environ["WF_TEST_STORE"])))
        return _QUEUE[0]


    def value(name, v):
        note(name)
        return v


    def report():
        run = read_run(queue())
        results = {s: run.result(s) for s in ("load", "make", "sub", "report")}
        note("report:" + _json.dumps([run.params, results], sort_keys=True))
        return "reported"


    TASKS["value"] = value
    TASKS["report"] = report
    """
)


@pytest.fixture
def app(tmp_path, monkeypatch, store, registered_queue):
    (tmp_path / "wf_results_app.py").write_text(APP)
    log = tmp_path / "log"
    log.touch()
    monkeypatch.setenv("WF_TEST_LOG", str(log))
    monkeypatch.setenv("WF_TEST_STORE", json.dumps(store.kwargs))
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path)] + [p for p in sys.path if p]))
    # The module reads the log and opens its queue for this test's store.
    sys.modules.pop("wf_results_app", None)
    return lambda: log.read_text().splitlines()


def run_to_end(q, run_ids, pool="threads"):
    import wf_results_app

    TaskQueue(q).register()
    options = {"pool": "prefork", "app_path": "wf_results_app:TASKS"} if pool == "prefork" else {"threads": 4}
    ended = lambda q: all(run_has_ended(q, r) for r in run_ids)  # noqa: E731
    registry = {} if pool == "prefork" else wf_results_app.TASKS
    assert run_until(q, registry, ended, timeout=bound(30), **options)
    states = [(q.get_workflow_run_status(r).state, {n: (s.status, s.error) for n, s in nodes_of(q, r).items()})
              for r in run_ids]
    assert all(state == "completed" for state, _ in states), states


def reader():
    child = _orvane.PyWorkflowBuilder()
    child.add_step("x", "step", args_template='["x"]')
    b = _orvane.PyWorkflowBuilder()
    b.add_step("load", "value")
    b.add_step("make", "step")
    b.add_step("sub", "step")
    b.add_step("report", "report", after=["load", "make", "sub"])
    options = {"cache": {"load": "day-1"}, "sub_workflows": {"sub": (child, "reader-child", 1)}}
    return b, {"load": arg("load", {"rows": 250}), "make": arg("make")}, options


@on_workflow_stores
@pytest.mark.parametrize("pool", ("threads", "prefork"))
def test_read_run_gives_a_step_the_run_s_params_and_every_kind_of_step_s_result(store, app, pool):
    # Fault: the only way shown to read an earlier step's result went through
    # the step's job, which a cached step and a sub-workflow step do not have.
    q = store.queue()
    b, payloads, options = reader()
    first = submit_workflow(q, "reader", 1, b, payloads, params_json='{"order": "A-17"}', **options).run_id
    run_to_end(q, [first], pool)
    # Another run of the same definition with its own params, its load
    # served from the first run.
    served = submit_workflow(q, "reader", 1, b, payloads, params_json='{"order": "B-18"}', base_run_id=first,
                             **options).run_id
    run_to_end(q, [served], pool)

    assert nodes_of(q, served)["load"].status == "cache_hit"
    reports = [json.loads(line[len("report:"):]) for line in app() if line.startswith("report:")]
    children = {r: q.get_child_workflow_runs(r)[0].id for r in (first, served)}
    assert reports == [
        [{"order": order}, {"load": {"rows": 250}, "make": "make", "report": None,
                            "sub": {"run_id": children[run_id], "state": "completed"}}]
        for order, run_id in (("A-17", first), ("B-18", served))
    ]
    assert app().count("load") == 1

    # From outside the run's jobs, given its id.
    run = read_run(q, served)
    assert (run.run_id, run.params, run.parent_run_id) == (served, {"order": "B-18"}, None)
    assert (run.result("report"), run.result("load")) == ("reported", {"rows": 250})
    child = read_run(q, children[served])
    assert (child.params, child.parent_run_id, child.result("x")) == (None, served, "x")
    with pytest.raises(ValueError, match=f"workflow run {served} has no step 'nope'"):
        run.result("nope")
    with pytest.raises(ValueError, match="read_run needs a run id outside the job of a workflow's step"):
        read_run(q)
    with pytest.raises(ValueError, match="params_json is not JSON text"):
        submit_workflow(q, "reader", 1, b, payloads, params_json="order A-17", **options)


def loader(task, step="load"):
    b = _orvane.PyWorkflowBuilder()
    b.add_step(step, task)
    b.add_step("after", "step", after=[step])
    return b, {step: arg(step, 7) if task == "value" else arg(step), "after": arg("after")}


def computed(q):
    """A completed run whose step "load" (task "value") recorded its result
    under the cache key "k"."""
    b, payloads = loader("value")
    run_id = submit_workflow(q, "loads", 1, b, payloads, cache={"load": "k"}).run_id
    run_to_end(q, [run_id])
    return run_id


@on_workflow_stores
def test_a_cache_hit_is_decided_by_the_step_s_name_key_and_task_whatever_the_definition(store, app):
    # Fault: a run of another definition, whose step of the same name runs
    # another task, was served from the first run.
    q = store.queue()
    first = computed(q)
    # The key is the user's promise that the result is the same: another
    # workflow whose step "load" runs the same task under it is served.
    same, same_payloads = loader("value")
    served = submit_workflow(q, "other-loads", 3, same, same_payloads, cache={"load": "k"}, base_run_id=first).run_id
    other, other_payloads = loader("step")
    ran = submit_workflow(q, "step-loads", 1, other, other_payloads, cache={"load": "k"}, base_run_id=first).run_id
    run_to_end(q, [served, ran])

    assert [nodes_of(q, r)["load"].status for r in (served, ran)] == ["cache_hit", "completed"]
    assert read_run(q, served).result("load") == 7 and read_run(q, ran).result("load") == "load"


def forged(q, name, hits, key="k", namespace_queue=None):
    b, _ = loader("value")
    dag, meta = b.serialize()
    steps = json.loads(meta)
    if key is not None:
        steps["load"]["cache"] = key
    target = namespace_queue or q
    return target.submit_workflow(name, 1, dag, json.dumps(steps), {"after": arg("after")}, cache_hit_nodes=hits)


@on_workflow_stores
def test_a_named_cache_hit_is_refused_unless_a_step_of_its_name_computed_it_in_the_namespace(store, app):
    # Fault: submit_workflow took any text as a cache hit (a job of another
    # namespace's run, a result nothing computed), and the run went on with
    # a step "served" that nothing computed.
    q = store.queue()
    nodes = nodes_of(q, computed(q))
    hash_ = nodes["load"].result_hash
    job, other_job = nodes["load"].job_id, nodes["after"].job_id
    not_computed = ("cache hit of step 'load' names job {}, which is not the completed job of a step 'load' under "
                    "key 'k' in this namespace")
    runs = len(q.list_workflow_runs())
    for hits, key, elsewhere, text in (
        ({"load": "hash-b"}, "k", False, "cache hit of step 'load' is not a result a step recorded"),
        ({"load": hash_}, "k2", False, "cache hit of step 'load' was recorded under key 'k'; the step's cache key "
                                       "is 'k2'"),
        ({"load": hash_}, None, False, "cache hit of step 'load' was recorded under key 'k'; the step has no cache "
                                       "key"),
        ({"load": json.dumps({"cache": "k", "job": other_job})}, "k", False,
         f"cache hit of step 'load' names job {other_job} of task 'step'; the step runs task 'value'"),
        ({"load": json.dumps({"job": job, "cache": "k"})}, "k", False, not_computed.format(job)),
        ({"load": hash_}, "k", True, not_computed.format(job)),
    ):
        other = store.queue(namespace="elsewhere") if elsewhere else None
        with pytest.raises(ValueError) as refused:
            forged(q, "forged", hits, key, other)
        assert str(refused.value) == text
    assert len(q.list_workflow_runs()) == runs and q.get_workflow_definition("forged", 1) is None

    served = nodes_of(q, forged(q, "forged", {"load": hash_}).run_id)["load"]
    assert (served.status, served.result_hash, served.job_id) == ("cache_hit", hash_, None)
