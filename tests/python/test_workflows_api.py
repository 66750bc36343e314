"""Workflows from Python, the submitting and reading side: PyWorkflowBuilder,
PyQueue.submit_workflow, the view classes, the run queries and the
definition and trace lookups, on SQLite and PostgreSQL; and a diamond built
with the builder, submitted, and run by a plain run_worker.
"""

import json
import threading

import pytest

from orvane import _orvane
from orvane.task_queue import TaskQueue
from worker_helpers import run_until

TRACEPARENT = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"


def diamond(task_prefix="t"):
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", f"{task_prefix}.a")
    b.add_step("b", f"{task_prefix}.b", after=["a"])
    b.add_step("c", f"{task_prefix}.c", after=("a",))
    b.add_step("d", f"{task_prefix}.d", after=["b", "c"])
    return b


def submit(q, name="wf", builder=None, **kwargs):
    builder = builder or diamond()
    dag, meta = builder.serialize()
    payloads = kwargs.pop("node_payloads", {n: b"" for n in builder.step_names()})
    return q.submit_workflow(name, 1, dag, meta, payloads, **kwargs)


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


# ---- PyWorkflowBuilder ----------------------------------------------------------


def test_a_new_builder_is_empty_and_serialises_an_empty_graph():
    b = _orvane.PyWorkflowBuilder()
    assert (b.step_count(), b.step_names()) == (0, [])
    dag, meta = b.serialize()
    assert isinstance(dag, bytes) and meta == "{}"
    assert json.loads(dag) == {"nodes": [], "edges": []}


def test_steps_become_nodes_edges_and_metadata_records():
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "ta")
    b.add_step("b", "tb", after=["a"], queue=None, max_retries=-1, timeout_ms=2**40, priority=3)
    assert b.step_names() == ["a", "b"] and b.step_count() == 2
    dag, meta = b.serialize()
    graph = json.loads(dag)
    assert [n["name"] for n in graph["nodes"]] == ["a", "b"]
    assert [(e["from"], e["to"], e["weight"]) for e in graph["edges"]] == [("a", "b", 1.0)]
    records = json.loads(meta)
    assert records["a"] == {"task_name": "ta"}
    assert records["b"] == {"task_name": "tb", "max_retries": -1, "timeout_ms": 2**40, "priority": 3}
    # Serialising does not change the builder.
    assert b.serialize() == (dag, meta)


@pytest.mark.parametrize(
    "kwargs, error, note",
    [
        ({"name": 1, "task_name": "t"}, TypeError, "name"),
        ({"name": "b", "task_name": None}, TypeError, "task_name"),
        ({"name": "b", "task_name": "t", "after": "a"}, TypeError, "after"),
        ({"name": "b", "task_name": "t", "after": {"a"}}, TypeError, "after"),
        ({"name": "b", "task_name": "t", "after": ["a", 3]}, TypeError, "after"),
        ({"name": "b", "task_name": "t", "max_retries": 2**31}, OverflowError, "max_retries"),
        ({"name": "b", "task_name": "t", "timeout_ms": 2**63}, OverflowError, "timeout_ms"),
        ({"name": "b", "task_name": "t", "priority": "high"}, TypeError, "priority"),
    ],
)
def test_add_step_conversion_errors_name_the_argument_and_change_nothing(kwargs, error, note):
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "ta")
    before = b.serialize()
    with pytest.raises(error) as excinfo:
        b.add_step(**kwargs)
    assert f"while processing '{note}'" in notes(excinfo)
    assert b.serialize() == before and b.step_names() == ["a"]


@pytest.mark.parametrize(
    "name, after, text",
    [
        ("a", None, "add_node failed: Duplicate node: a"),
        ("b", ["a", "c"], "add_edge failed: Node not found: c"),
        ("b", ["c", "a"], "add_edge failed: Node not found: c"),
        ("x", ["x"], "add_edge failed: Cycle detected: Edge x -> x would create a cycle: x"),
        ("x", ["a", "x"], "add_edge failed: Cycle detected: Edge x -> x would create a cycle: x"),
    ],
)
def test_a_refused_add_step_leaves_the_builder_as_it_was(name, after, text):
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "ta")
    before = b.serialize()
    with pytest.raises(ValueError) as excinfo:
        b.add_step(name, "t", after=after)
    assert str(excinfo.value) == text
    # Neither the node nor the edges before the bad entry stay behind: the
    # graph document still matches the metadata, and the name is free.
    assert b.serialize() == before and b.step_count() == 1
    if name != "a":
        b.add_step(name, "t")
        assert b.step_names() == ["a", name]


def test_a_name_listed_twice_in_after_gives_two_parallel_edges():
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "ta")
    b.add_step("b", "tb", after=["a", "a"])
    edges = json.loads(b.serialize()[0])["edges"]
    assert [(e["from"], e["to"]) for e in edges] == [("a", "b"), ("a", "b")]


# ---- submit_workflow: conversions and refusals ------------------------------------


@pytest.mark.parametrize(
    "override, error, note",
    [
        ({"name": 1}, TypeError, "name"),
        ({"version": 2**31}, OverflowError, "version"),
        ({"version": "1"}, TypeError, "version"),
        ({"dag_bytes": "{}"}, TypeError, "dag_bytes"),
        ({"step_metadata_json": b"{}"}, TypeError, "step_metadata_json"),
        ({"node_payloads": [("a", b"")]}, TypeError, "node_payloads"),
        ({"node_payloads": {"a": "text"}}, TypeError, "node_payloads"),
        ({"queue_default": None}, TypeError, "queue_default"),
        ({"deferred_node_names": "a"}, TypeError, "deferred_node_names"),
        ({"cache_hit_nodes": [("b", "h")]}, TypeError, "cache_hit_nodes"),
        ({"cache_hit_nodes": {"b": 1}}, TypeError, "cache_hit_nodes"),
        ({"traceparent": 5}, TypeError, "traceparent"),
    ],
)
def test_submit_workflow_conversion_errors_name_the_argument_and_write_nothing(store, override, error, note):
    q = store.queue()
    dag, meta = diamond().serialize()
    args = {"name": "wf", "version": 1, "dag_bytes": dag, "step_metadata_json": meta,
            "node_payloads": {n: b"" for n in "abcd"}}
    args.update(override)
    with pytest.raises(error) as excinfo:
        q.submit_workflow(**args)
    assert f"while processing '{note}'" in notes(excinfo)
    assert q.list_workflow_runs() == [] and q.stats()["pending"] == 0


@pytest.mark.parametrize(
    "meta, payloads, dag, error, text",
    [
        ("not json", None, None, ValueError, "invalid step_metadata: invalid JSON: "),
        ("{}", None, None, ValueError, "step 'a' missing from step_metadata"),
        (None, {"a": b"", "b": b"", "c": b""}, None, ValueError, "step 'd' missing from node_payloads"),
        (None, None, b"not a graph", RuntimeError, "serialization error: "),
    ],
)
def test_submit_workflow_refusals_raise_the_fixed_texts(store, meta, payloads, dag, error, text):
    q = store.queue()
    good_dag, good_meta = diamond().serialize()
    with pytest.raises(error) as excinfo:
        q.submit_workflow("wf", 1, dag or good_dag, meta or good_meta, payloads or {n: b"" for n in "abcd"})
    assert str(excinfo.value).startswith(text)


def test_submit_workflow_conversions_reach_the_run_and_its_nodes(store):
    q = store.queue()
    h = submit(q, params_json="not json {", deferred_node_names=["d", "d"], traceparent="garbage")
    assert isinstance(h, _orvane.PyWorkflowHandle) and h.name == "wf"
    run, nodes = q.get_workflow_run_detail(h.run_id)
    assert run.params == "not json {" and run.definition_id == h.definition_id
    by_name = {n.node_name: n for n in nodes}
    assert by_name["d"].job_id is None
    # Steps without a queue of their own go to "default"; an invalid
    # traceparent is ignored without error.
    job = q.get_job(by_name["a"].job_id)
    assert job.queue == "default"
    assert q.get_workflow_trace_carrier(h.run_id) == {}
    # An unchanged name, version, graph and metadata reuse the definition.
    assert submit(q).definition_id == h.definition_id


def test_node_jobs_take_the_queue_s_defaults_namespace_and_trace_context(store):
    q = store.queue(namespace="ns1", default_retry=7, default_priority=4, default_timeout=9)
    b = _orvane.PyWorkflowBuilder()
    b.add_step("a", "ta")
    b.add_step("b", "tb", after=["a"], queue="special", max_retries=1, priority=8, timeout_ms=1234)
    h = submit(q, builder=b, queue_default="bulk", traceparent=TRACEPARENT)
    jobs = {n: q.get_job(e["job_id"]) for n, e in q.get_workflow_run_status(h.run_id).node_statuses().items()}
    a, b_job = jobs["a"], jobs["b"]
    assert (a.queue, a.max_retries, a.priority, a.timeout_ms, a.namespace) == ("bulk", 7, 4, 9000, "ns1")
    assert (b_job.queue, b_job.max_retries, b_job.priority, b_job.timeout_ms) == ("special", 1, 8, 1234)
    meta = json.loads(a.metadata)
    assert (meta["workflow_run_id"], meta["workflow_node_name"], meta["traceparent"]) == (h.run_id, "a", TRACEPARENT)
    assert q.get_workflow_trace_carrier(h.run_id) == {"traceparent": TRACEPARENT}


def test_a_sub_workflow_without_a_trace_context_inherits_its_parent_s(store):
    q = store.queue()
    parent = submit(q, "parent", traceparent=TRACEPARENT, tracestate="k=v")
    child = submit(q, "child", parent_run_id=parent.run_id, parent_node_name="a", traceparent="not valid")
    assert q.get_workflow_trace_carrier(child.run_id) == {"traceparent": TRACEPARENT, "tracestate": "k=v"}
    children = q.get_child_workflow_runs(parent.run_id)
    assert [(r.id, r.parent_run_id, r.parent_node_name) for r in children] == [(child.run_id, parent.run_id, "a")]


@pytest.mark.not_on("redis", reason="Redis has no schema to migrate")
def test_the_first_workflow_call_migrates_unless_auto_migrate_is_off(store):
    # Constructing a queue applies the core migrations only.
    store.queue()
    plain = store.queue(auto_migrate=False)
    with pytest.raises(RuntimeError):
        plain.list_workflow_runs()
    # The failed call kept no store; once a migrating queue's first workflow
    # call has created the tables, the same queue reads them.
    assert store.queue().list_workflow_runs() == []
    assert plain.list_workflow_runs() == []


# ---- The view classes ---------------------------------------------------------------


def test_views_carry_the_records_and_print_their_reprs(store):
    q = store.queue()
    h = submit(q, params_json='{"x": 1}')
    assert repr(h) == f"PyWorkflowHandle(run_id='{h.run_id}', name='wf')"
    assert len(h.run_id) == 36 and h.run_id == h.run_id.lower()

    status = q.get_workflow_run_status(h.run_id)
    assert isinstance(status, _orvane.PyWorkflowRunStatus)
    assert repr(status) == f"PyWorkflowRunStatus(run_id='{h.run_id}', state='running', nodes=4)"
    assert (status.run_id, status.state, status.completed_at, status.error) == (h.run_id, "running", None, None)
    first, second = status.node_statuses(), status.node_statuses()
    assert first == second and first is not second
    assert set(first) == set("abcd")
    assert list(first["a"]) == ["status", "job_id", "error"] and first["a"]["status"] == "pending"
    first["a"]["status"] = "changed"
    assert status.node_statuses()["a"]["status"] == "pending"

    run, nodes = q.get_workflow_run_detail(h.run_id)
    assert repr(run) == f"PyWorkflowRun(id='{h.run_id}', state='running')"
    assert (run.id, run.definition_id, run.state, run.params) == (h.run_id, h.definition_id, "running", '{"x": 1}')
    assert (run.parent_run_id, run.parent_node_name, run.error, run.completed_at) == (None, None, None, None)
    assert isinstance(run.created_at, int)
    node = {n.node_name: n for n in nodes}["a"]
    assert repr(node) == "PyWorkflowRunNode(node_name='a', status='pending')"
    assert node.job_id == first["a"]["job_id"] is not None
    assert (node.result_hash, node.fan_out_count, node.error, node.compensation_job_id,
            node.compensation_started_at, node.compensation_completed_at, node.compensation_error) == (None,) * 7
    with pytest.raises(AttributeError):
        run.state = "failed"
    assert q.get_base_run_node_data(h.run_id) and sorted(q.get_base_run_node_data(h.run_id)) == [
        (n, "pending", None) for n in "abcd"]


def test_a_run_without_nodes_and_an_unknown_state_text(store):
    q = store.queue()
    h = submit(q, builder=_orvane.PyWorkflowBuilder())
    status = q.get_workflow_run_status(h.run_id)
    assert status.node_statuses() == {} and repr(status).endswith("nodes=0)")
    assert q.get_workflow_run_detail(h.run_id)[1] == []
    store.set_workflow_run(h.run_id, state="no such state")
    assert q.get_workflow_run_detail(h.run_id)[0].state == "pending"


# ---- Run queries --------------------------------------------------------------------


@pytest.mark.parametrize("method", ["get_workflow_run_status", "get_workflow_run_detail"])
def test_an_unknown_run_is_refused_by_status_and_detail(store, method):
    q = store.queue()
    with pytest.raises(ValueError) as excinfo:
        getattr(q, method)("no-such-run")
    assert str(excinfo.value) == "workflow run 'no-such-run' not found"
    assert q.get_base_run_node_data("no-such-run") == [] and q.get_child_workflow_runs("no-such-run") == []


def test_the_offset_listing_clamps_and_filters(store):
    q = store.queue()
    ids = [submit(q, name="one" if i < 2 else "two").run_id for i in range(3)]
    assert len(q.list_workflow_runs(limit=0)) == 1 and len(q.list_workflow_runs(limit=-3)) == 1
    assert len(q.list_workflow_runs(limit=10000)) == 3
    assert {r.id for r in q.list_workflow_runs(offset=-5)} == set(ids)
    assert {r.id for r in q.list_workflow_runs(definition_name="one")} == set(ids[:2])
    assert {r.id for r in q.list_workflow_runs(state="running")} == set(ids)
    assert q.list_workflow_runs(state="failed") == []
    with pytest.raises(TypeError) as excinfo:
        q.list_workflow_runs(limit=None)
    assert "while processing 'limit'" in notes(excinfo)
    for bad in ("RUNNING", "bogus"):
        with pytest.raises(ValueError, match=f"^invalid workflow state: {bad}$"):
            q.list_workflow_runs(state=bad)


def test_the_keyset_listing_pages_without_repeats_or_gaps(store):
    q = store.queue()
    ids = [submit(q).run_id for _ in range(5)]
    # Two pairs of runs share a creation time: they page by id, descending.
    for i, run_id in enumerate(ids):
        store.set_workflow_run(run_id, created_at=1000 if i < 2 else 2000)
    expected = [r.id for r in q.list_workflow_runs()]
    assert expected == sorted(ids[2:], reverse=True) + sorted(ids[:2], reverse=True)

    seen, after = [], None
    while True:
        page, after = q.list_workflow_runs_after(limit=2, after=after)
        seen += [r.id for r in page]
        if after is None:
            break
        last = page[-1]
        assert after == f"{last.created_at}:{last.id}"
    assert seen == expected

    # A page full by chance yields a cursor whose page is empty.
    page, after = q.list_workflow_runs_after(limit=5)
    assert len(page) == 5 and after is not None
    assert q.list_workflow_runs_after(limit=5, after=after) == ([], None)
    page, after = q.list_workflow_runs_after(limit=6)
    assert len(page) == 5 and after is None
    # A leading plus sign is taken; the filters apply as in the offset listing.
    page, _ = q.list_workflow_runs_after(after=f"+2000:{expected[0]}")
    assert [r.id for r in page] == expected[1:]
    assert q.list_workflow_runs_after(definition_name="other") == ([], None)


@pytest.mark.parametrize("cursor", ["", "123", ":abc", "123:", "-1:abc", "x:abc", f"{2**63}:abc"])
def test_a_malformed_cursor_is_refused_with_its_text(store, cursor):
    q = store.queue()
    with pytest.raises(ValueError) as excinfo:
        q.list_workflow_runs_after(after=cursor)
    assert str(excinfo.value) == f"invalid cursor: {cursor}"


def test_a_bad_state_is_reported_before_a_bad_cursor(store):
    q = store.queue()
    with pytest.raises(ValueError, match="^invalid workflow state: nope$"):
        q.list_workflow_runs_after(state="nope", after="bad")


def test_runs_of_another_namespace_are_invisible(store):
    mine, theirs = store.queue(namespace="mine"), store.queue(namespace="theirs")
    h = submit(theirs)
    with pytest.raises(ValueError):
        mine.get_workflow_run_status(h.run_id)
    assert mine.list_workflow_runs() == [] and mine.list_workflow_runs_after() == ([], None)
    with pytest.raises(ValueError):
        mine.get_workflow_definition_dag(h.run_id)
    assert [r.id for r in theirs.list_workflow_runs()] == [h.run_id]


# ---- Definition graph and trace carrier ---------------------------------------------


def test_the_definition_graph_comes_back_as_stored(store):
    q = store.queue()
    dag, _ = diamond().serialize()
    h = submit(q)
    assert q.get_workflow_definition_dag(h.run_id) == dag
    with pytest.raises(ValueError, match="^run 'nope' not found$"):
        q.get_workflow_definition_dag("nope")
    with pytest.raises(ValueError, match="^workflow run 'nope' not found$"):
        q.get_workflow_trace_carrier("nope")
    store.delete_workflow_definition(h.definition_id)
    with pytest.raises(RuntimeError) as excinfo:
        q.get_workflow_definition_dag(h.run_id)
    assert str(excinfo.value) == f"definition '{h.definition_id}' not found"


@pytest.mark.parametrize(
    "traceparent, tracestate, carrier",
    [
        (None, None, {}),
        ("00-bad", None, {}),
        (TRACEPARENT, None, {"traceparent": TRACEPARENT}),
        (f"  {TRACEPARENT} ", "k=v", {"traceparent": TRACEPARENT, "tracestate": "k=v"}),
        (TRACEPARENT, "k=" + "v" * 600, {"traceparent": TRACEPARENT}),
    ],
)
def test_the_trace_carrier_holds_only_a_usable_stored_context(store, traceparent, tracestate, carrier):
    q = store.queue()
    h = submit(q)
    store.set_workflow_run(h.run_id, traceparent=traceparent, tracestate=tracestate)
    assert q.get_workflow_trace_carrier(h.run_id) == carrier


# ---- A diamond under a plain run_worker -----------------------------------------------


def test_a_submitted_diamond_runs_a_then_b_and_c_then_d(store, registered_queue):
    q = store.queue(workers=3)
    tq = registered_queue(q)
    order, lock = [], threading.Lock()
    for step in "abcd":
        @tq.task(f"diamond.{step}")
        def record(tag, _step=step):
            with lock:
                order.append(tag)
            return tag

    builder = diamond("diamond")
    dag, meta = builder.serialize()
    payloads = {n: TaskQueue.serialize_payload((n,)) for n in "abcd"}
    h = q.submit_workflow("diamond", 1, dag, meta, payloads)
    jobs = {name: entry["job_id"] for name, entry in q.get_workflow_run_status(h.run_id).node_statuses().items()}

    def settled(q):
        return all(q.get_job(j).status == "complete" for j in jobs.values())

    assert run_until(q, tq.registry, settled)

    assert len(order) == 4 and order[0] == "a" and order[-1] == "d" and set(order[1:3]) == {"b", "c"}
    got = {name: q.get_job(j) for name, j in jobs.items()}
    assert {n: TaskQueue.deserialize_result(j.result_bytes) for n, j in got.items()} == {n: n for n in "abcd"}
    # Each job was claimed in a later pass than the jobs it waits for. The
    # stamps are not compared with the dependencies' completed_at: a pass
    # reads its clock before its claim statement, which may run after a
    # completion stamped a moment later has committed; the body order above
    # is what shows that no job ran before its dependencies had completed.
    assert got["b"].started_at >= got["a"].started_at and got["c"].started_at >= got["a"].started_at
    assert got["d"].started_at >= max(got["b"].started_at, got["c"].started_at)
    # The worker's tracker recorded each node as its job settled, the last
    # one in the same turn of the result loop, and closed the run.
    status = q.get_workflow_run_status(h.run_id)
    assert status.state == "completed"
    assert {n: e["status"] for n, e in status.node_statuses().items()} == dict.fromkeys("abcd", "completed")
    assert {n: e["job_id"] for n, e in status.node_statuses().items()} == jobs
