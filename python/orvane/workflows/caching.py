"""Steps served from an earlier run: ``submit_workflow(..., cache={"step":
"key"}, base_run_id=earlier)``.

A step with a cache key records, when its job completes, the key and the
job's id as the node's result hash ({"cache": key, "job": id}). A later
submission that names that run as its base serves the step from it when the
earlier node completed (or was itself served) under the same key, from a
job of the step's own task, and the earlier job's result can still be read:
the node starts ``cache_hit`` with the same hash, so a run served from a
served run still finds the job that computed the result. The result lives
as long as that job's result does (its result time-to-live, or the queue's
``result_ttl``); once it is gone, or the key changed, the step runs again.

What decides a hit is the step's name, its key and its task, not the rest
of the definition: a base run of another version, or of another workflow,
serves a step of that name and task under the same key. The key is the
user's promise that the result is the same. The engine checks every hit
named at submission (a completed node of a run of the queue's namespace
recorded that hash, from a job of that task); ``hits`` offers only those.

Thread-safety: pure reads over the queue; any thread.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from typing import Any

from orvane import _orvane
from orvane.task_queue import TaskQueue

SERVED = frozenset({"completed", "cache_hit"})


def result_hash(key: str, job_id: str) -> str:
    return json.dumps({"cache": key, "job": job_id}, separators=(",", ":"), sort_keys=True)


def _read_hash(text: str | None) -> tuple[str, str] | None:
    if not text:
        return None
    try:
        doc = json.loads(text)
    except ValueError:
        return None
    if not isinstance(doc, dict) or not isinstance(doc.get("cache"), str) or not isinstance(doc.get("job"), str):
        return None
    return doc["cache"], doc["job"]


def _computed(q: _orvane.PyQueue, step: str, task: str, text: str, job_id: str) -> bool:
    """Whether ``job_id`` is a job of ``task`` whose result can still be read
    and whose node, a step of that name, completed recording ``text``: what
    the engine takes as a hit. A node served from it stands for that one,
    which may since have been undone by its run's compensation."""
    job = q.get_job(job_id)
    if job is None or job.status != "complete" or job.result_bytes is None or job.task_name != task:
        return False
    tie = _orvane._workflow_tie(job.metadata)
    if tie is None or tie[1] != step:
        return False
    try:
        _, nodes = q.get_workflow_run_detail(tie[0])
    except ValueError:  # the run is gone, or not in the queue's namespace
        return False
    return any(n.node_name == step and n.job_id == job_id and n.status == "completed" and n.result_hash == text
               for n in nodes)


def hits(q: _orvane.PyQueue, base_run_id: str, steps: Mapping[str, Mapping[str, Any]],
         deferred: set[str]) -> dict[str, str]:
    """The steps of a new run served from ``base_run_id``: {step: result hash}.
    A step whose job waits for the tracker (after a fan-out, a condition, a
    gate or a sub-workflow) is decided as the run goes and always runs."""
    keyed = {s: m["cache"] for s, m in steps.items() if m.get("cache") and s not in deferred}
    if not keyed:
        return {}
    out: dict[str, str] = {}
    for name, status, text in q.get_base_run_node_data(base_run_id):
        key = keyed.get(name)
        if text is None:
            continue
        found = _read_hash(text) if key is not None and status in SERVED else None
        if found is not None and found[0] == key and _computed(q, name, steps[name]["task_name"], text, found[1]):
            out[name] = text
    return out


def cached_result(q: _orvane.PyQueue, text: str | None) -> Any:
    """The result a served step stands for, or None once it cannot be read."""
    found = _read_hash(text)
    if found is None:
        return None
    job = q.get_job(found[1])
    if job is None or job.result_bytes is None:
        return None
    return TaskQueue.deserialize_result(job.result_bytes)
