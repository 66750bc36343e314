"""Sub-workflows nested inside sub-workflows, on SQLite, PostgreSQL and
Redis: a definition's documents grow with its steps, not with the depth; the
depth and size limits and a workflow that contains itself are refused at
submission; definitions a submission carries that clash (with each other, or
with the stored ones) are refused before anything is stored; and documents
stored with each child as text inside its parent's text, as earlier builds
wrote them, still load and run.
"""

import json
import pathlib

import pytest

from orvane import _orvane
from orvane.workflows import options, submit_workflow
from test_workflows_results import app, run_to_end  # noqa: F401  (the app fixture)
from test_workflows_tracker import arg, nodes_of

on_workflow_stores = pytest.mark.parametrize("store", ("sqlite", "postgres", "redis"), indirect=True)

# A workflow of three levels below the top, as an earlier build submitted it
# (sub_workflow members of children as JSON text): see legacy_tree().
LEGACY = json.loads((pathlib.Path(__file__).parent / "data" / "sub_workflows_as_text.json").read_text())


def leaf(text):
    b = _orvane.PyWorkflowBuilder()
    b.add_step("s", "step", args_template=json.dumps([text]))
    return b


def chain(depth):
    """A workflow whose step "s" runs a child whose step "s" runs a child,
    `depth` levels below the top."""
    spec = None
    for level in range(depth, 0, -1):
        spec = (leaf(f"level {level}"), f"{depth}-level-{level}", 1, {"sub_workflows": {"s": spec}} if spec else None)
    return leaf("top"), {"s": spec}


def stored_size(q, run_id):
    return len(q.get_workflow_definition_dag(run_id)) + len(q.get_workflow_step_metadata(run_id).encode())


def descendants(q, run_id):
    """[(state, definition id)] of a run's descendants, depth first."""
    out = []
    for child in q.get_child_workflow_runs(run_id):
        out.append((child.state, child.definition_id))
        out += descendants(q, child.id)
    return out


@on_workflow_stores
def test_a_definition_grows_with_its_steps_and_nesting_stops_at_the_documented_depth(store, app):  # noqa: F811
    # Fault: each level carried its child as escaped JSON text, so every
    # level doubled the document (16 deep 6.7 MB; 50 deep ran out of memory).
    q = store.queue()
    sizes = {}
    for depth in (4, 8, 16):
        top, subs = chain(depth)
        sizes[depth] = stored_size(q, submit_workflow(q, f"chain-{depth}", 1, top, {}, sub_workflows=subs).run_id)
    per_level = (sizes[8] - sizes[4]) / 4
    assert sizes[16] - sizes[8] <= 8 * per_level * 1.1, sizes

    top, subs = chain(options.MAX_DEPTH)
    deepest = submit_workflow(q, "chain-deepest", 1, top, {}, sub_workflows=subs).run_id
    assert stored_size(q, deepest) < sizes[16] + (options.MAX_DEPTH - 16) * per_level * 1.1
    run_to_end(q, [deepest])
    assert [state for state, _ in descendants(q, deepest)] == ["completed"] * options.MAX_DEPTH
    assert app().count("level 32") == 1

    runs = len(q.list_workflow_runs(limit=500))
    for depth in (options.MAX_DEPTH + 1, 50):
        top, subs = chain(depth)
        with pytest.raises(ValueError, match=f"step 's': sub-workflow '{depth}-level-{options.MAX_DEPTH + 1}' version 1 "
                                             f"nests more than {options.MAX_DEPTH} levels deep"):
            submit_workflow(q, f"chain-{depth}", 1, top, {}, sub_workflows=subs)
    assert len(q.list_workflow_runs(limit=500)) == runs


@on_workflow_stores
def test_a_definition_too_large_is_refused_before_it_is_written(store):
    q = store.queue()
    big = _orvane.PyWorkflowBuilder()
    big.add_step("s", "step", args_template=json.dumps(["x" * options.MAX_DEFINITION_BYTES]))
    with pytest.raises(ValueError, match="sub-workflow 'big' version 1 comes to more than 16777216 bytes"):
        submit_workflow(q, "carries-big", 1, leaf("top"), {}, sub_workflows={"s": (big, "big", 1)})
    with pytest.raises(ValueError, match=r"workflow 'big' version 1 comes to \d+ bytes, more than the 16777216"):
        submit_workflow(q, "big", 1, big, {})
    # Children shared by two steps a level, 24 levels deep: small to hold,
    # far too large written out, and refused before it is.
    spec = None
    for level in range(24, 0, -1):
        b = _orvane.PyWorkflowBuilder()
        b.add_step("l", "step", args_template=json.dumps(["x" * 100]))
        b.add_step("r", "step")
        spec = (b, f"shared-{level}", 1, {"sub_workflows": {"l": spec, "r": spec}} if spec else None)
    with pytest.raises(ValueError, match="comes to more than 16777216 bytes with its own sub-workflows"):
        submit_workflow(q, "shared", 1, leaf("top"), {}, sub_workflows={"s": spec})
    assert q.list_workflow_runs() == []


@on_workflow_stores
def test_a_workflow_that_contains_itself_is_refused_at_submission(store):
    # Fault: a sub-workflow whose options held it recursed until Python's
    # recursion limit (RecursionError).
    q = store.queue()
    itself = {}
    spec = (leaf("loop"), "loop", 1, itself)
    itself["sub_workflows"] = {"s": spec}
    other = {}
    inner = (leaf("b"), "b", 1, other)
    outer = (leaf("a"), "a", 1, {"sub_workflows": {"s": inner}})
    other["sub_workflows"] = {"s": outer}
    for subs, name in (({"s": spec}, "loop"), ({"s": outer}, "a")):
        with pytest.raises(ValueError, match=f"sub-workflow '{name}' version 1 contains itself"):
            submit_workflow(q, "top", 1, leaf("top"), {}, sub_workflows=subs)
    assert q.list_workflow_runs() == []


@on_workflow_stores
def test_definitions_that_clash_are_refused_at_submission_and_nothing_is_stored(store, app):  # noqa: F811
    # Fault: a child under its parent's name and version with another graph
    # (or two children under one name and version) was accepted, and failed
    # only when its step was reached ("already exists with a different graph").
    q = store.queue()
    submit_workflow(q, "stored-kid", 1, leaf("stored"), {})
    two = _orvane.PyWorkflowBuilder()
    two.add_step("one", "step")
    two.add_step("two", "step")
    nested = (leaf("mid"), "mid", 1, {"sub_workflows": {"s": (leaf("other"), "stored-kid", 1)}})
    for subs, text in (
        ({"one": (leaf("kid"), "clash", 1)}, r"workflow 'clash' version 1 is given two different graphs in one "
                                             r"submission \(the workflow submitted and the sub-workflow of step 'one'\)"),
        ({"one": (leaf("a"), "kid", 1), "two": (leaf("b"), "kid", 1)},
         r"workflow 'kid' version 1 is given two different graphs in one submission \(the sub-workflow of step "
         r"'(one|two)' and the sub-workflow of step '(one|two)'\)"),
        ({"one": nested}, r"the sub-workflow of step 'one > s': workflow 'stored-kid' version 1 already exists with "
                          r"a different graph; submit under a new version instead of reusing this one"),
    ):
        with pytest.raises(ValueError, match=text):
            submit_workflow(q, "clash", 1, two, {}, sub_workflows=subs)
    assert len(q.list_workflow_runs()) == 1
    assert all(q.get_workflow_definition(name, 1) is None for name in ("clash", "kid", "mid"))

    # One child under one name in two steps, and the stored one reused.
    kid = leaf("kid")
    same = submit_workflow(q, "clash", 1, two, {}, sub_workflows={"one": (kid, "kid", 1),
                                                                   "two": (leaf("stored"), "stored-kid", 1)}).run_id
    run_to_end(q, [same])
    assert sorted(state for state, _ in descendants(q, same)) == ["completed", "completed"]


def legacy_tree():
    """The workflow LEGACY holds, built as a user builds it."""
    great = _orvane.PyWorkflowBuilder()
    great.add_step("w", "step", args_template='["w"]')
    grand = _orvane.PyWorkflowBuilder()
    grand.add_step("y", "step", args_template='["y"]')
    grand.add_step("deeper", "step", after=["y"])
    child = _orvane.PyWorkflowBuilder()
    child.add_step("x", "step", args_template='["x"]')
    child.add_step("inner", "step", after=["x"])
    parent = _orvane.PyWorkflowBuilder()
    parent.add_step("a", "step")
    parent.add_step("sub", "step", after=["a"])
    parent.add_step("z", "step", after=["sub"], args_template='["z"]')
    subs = {"sub": (child, "legacy-child", 1, {"sub_workflows": {
        "inner": (grand, "legacy-grand", 1, {"sub_workflows": {"deeper": (great, "legacy-great", 1)}})}})}
    return parent, subs


@on_workflow_stores
def test_documents_stored_with_children_as_text_still_load_and_run(store, app):  # noqa: F811
    q = store.queue()
    # A run of a definition registered the earlier way, started as the
    # earlier tracker started it.
    old = q.submit_workflow("legacy", 1, LEGACY["dag"].encode(), LEGACY["step_metadata"], {"a": arg("a")},
                            "default", None, ["sub", "z"])
    run_to_end(q, [old.run_id])
    old_tree = descendants(q, old.run_id)
    assert [state for state, _ in old_tree] == ["completed"] * 3
    assert sorted(app()) == sorted(["a", "x", "y", "w", "z"])

    # The same workflow built today is the same definition, and its
    # children are too; so are they under a new parent.
    parent, subs = legacy_tree()
    again = submit_workflow(q, "legacy", 1, parent, {"a": arg("a")}, sub_workflows=subs)
    modern = submit_workflow(q, "modern", 1, parent, {"a": arg("a")}, sub_workflows=subs)
    assert again.definition_id == old.definition_id
    run_to_end(q, [again.run_id, modern.run_id])
    assert descendants(q, again.run_id) == old_tree and descendants(q, modern.run_id) == old_tree
    assert {n.status for n in nodes_of(q, modern.run_id).values()} == {"completed"}
