"""Docstrings and text signatures of the Python surface.

The descriptions are part of the public surface (help(), IDEs, the docs
build), so they are pinned word for word; the signature line in front of each
must still parse for `inspect.signature`.
"""

import inspect

import pytest

from orvane import _orvane
from orvane._orvane import PyJob, PyQueue

DOCS = [
    # Migration and run control.
    (PyQueue, "is_migrated",
     "Whether the core schema has been applied.\n\n"
     "A catalog read, never DDL, so a queue gating its own migrations can tell an empty database\n"
     "from one another process already migrated."),
    (PyQueue, "begin_run", "Register a `run_worker` call as live."),
    (PyQueue, "end_run", "Retire a `run_worker` call, clearing the request once the last one ends."),
    (PyQueue, "request_shutdown", "Signal the worker to shut down gracefully."),
    # Job inspection and control.
    (PyQueue, "get_job", "Get a job by ID."),
    (PyQueue, "cancel_job", "Cancel a pending job. Returns True if cancelled, False if not pending."),
    (PyQueue, "request_cancel",
     "Request cancellation of a running job. Returns True if cancel was requested.\n\n"
     "Sets the storage cancel flag and, if a worker pool is currently running,\n"
     "notifies it via a side channel so out-of-process pools (prefork) can\n"
     "observe the cancel without polling storage."),
    (PyQueue, "is_cancel_requested", "Check if cancellation has been requested for a job."),
    (PyQueue, "get_dependencies", "Get the IDs of jobs that a given job depends on."),
    (PyQueue, "get_dependents", "Get the IDs of jobs that depend on a given job."),
    (PyQueue, "update_progress", "Update progress for a running job (0-100)."),
    (PyQueue, "pause_queue",
     "Pause a queue in this queue's namespace (no jobs will be dispatched\nfrom it)."),
    (PyQueue, "resume_queue", "Resume a paused queue in this queue's namespace."),
    (PyQueue, "list_paused_queues", "List this namespace's paused queues."),
    (PyQueue, "purge_queue", "Cancel all pending jobs in a queue. Returns count cancelled."),
    (PyQueue, "revoke_task", "Cancel all pending jobs for a task name. Returns count cancelled."),
    (PyQueue, "purge_completed", "Purge completed jobs older than given seconds ago. Returns count deleted."),
    (PyQueue, "archive_old_jobs", "Archive completed/dead/cancelled jobs older than cutoff (seconds ago)."),
    # Listings and statistics.
    (PyQueue, "list_jobs", "List jobs with optional filters and pagination."),
    (PyQueue, "list_jobs_after",
     "Keyset-paginated `list_jobs`. Returns `(jobs, next_cursor)`; pass\n"
     "`next_cursor` back as `after` for the following page (`None` when the\n"
     "page was the last). O(page) at any depth, stable under inserts."),
    (PyQueue, "list_jobs_filtered", "List jobs with extended filters."),
    (PyQueue, "list_jobs_filtered_after", "Keyset-paginated `list_jobs_filtered`. Returns `(jobs, next_cursor)`."),
    (PyQueue, "list_archived", "List archived jobs with pagination."),
    (PyQueue, "list_archived_after",
     "Keyset-paginated `list_archived`, ordered by completed time. Returns\n"
     "`(jobs, next_cursor)`; pass `next_cursor` back as `after`."),
    (PyQueue, "stats", "Get queue statistics."),
    (PyQueue, "stats_by_queue", "Get queue statistics for a specific queue."),
    (PyQueue, "stats_all_queues", "Get queue statistics broken down by queue name."),
    (PyQueue, "count_pending_by_queue",
     "Count pending jobs on a queue \u2014 the lean primitive behind the\n"
     "`max_pending` admission cap (avoids the full `stats_by_queue` breakdown)."),
    # Module functions.
    (_orvane, "_init_rust_logging",
     "Activate the bridge of native log records into Python logging.\n\n"
     "Called explicitly from orvane.log_config.configure() rather than at import, so that an import that "
     "happens while a connection pool holds the interpreter lock on retries does not run the bridge's "
     "flush path."),
    (_orvane, "reserved_setting_prefixes",
     "The settings-key prefixes that the dashboard's generic key-value surface must hide, sourced from the "
     "core so that every shell hides the same keys."),
]


@pytest.mark.parametrize("owner,name,doc", DOCS, ids=[name for _, name, _ in DOCS])
def test_docstring_is_the_documented_text_behind_a_readable_signature(owner, name, doc):
    member = getattr(owner, name)
    assert member.__doc__ == doc
    # The signature line was split off, not left in the text, and still parses.
    assert member.__text_signature__.startswith("(")
    inspect.signature(member)


def test_migrate_docstring_names_its_report_keys():
    doc = PyQueue.migrate.__doc__
    lines = doc.splitlines()
    assert lines[0] == "Apply any pending schema changes and report what ran, as a dict:"
    assert lines[-1] == "Idempotent \u2014 a current database reports empty lists."
    for key in ("applied", "workflow_applied", "archived_jobs", "schemaless"):
        assert key in doc
    assert str(inspect.signature(PyQueue.migrate)) == "(self, /)"


def test_every_queue_method_has_a_description_and_a_signature():
    methods = [n for n, v in vars(PyQueue).items() if callable(v) and not n.startswith("__")]
    assert methods
    for name in methods:
        member = getattr(PyQueue, name)
        assert member.__doc__ and not member.__doc__.startswith(name + "("), name
        params = list(inspect.signature(member).parameters)
        assert params[0] == "self", name


def test_class_docstrings_and_constructor_signature_line():
    assert PyQueue.__doc__ == "The core queue engine exposed to Python."
    assert PyJob.__doc__ == "Python-visible handle to a queued job."
    sig = PyQueue.__text_signature__
    assert sig.startswith('(db_path=".orvane/orvane.db", workers=0, default_retry=3, ')
    assert 'backend="sqlite", db_url=None, schema="orvane", ' in sig
    assert sig.endswith("event_sinks=None, event_sinks_drain=5.0)")
    params = inspect.signature(PyQueue).parameters
    assert params["db_path"].default == ".orvane/orvane.db"
    assert params["event_sinks_drain"].default == 5.0


@pytest.mark.parametrize("name,doc", [
    ("notes", "Pre-encoded canonical JSON for structured notes (\u2264 15 fields).\n"
              "Python wraps this with `json.loads` via `JobResult.notes`."),
    ("enqueued_by", "Public id of the token that submitted the job through a server door;\n"
                    "`None` for an in-process enqueue."),
    ("payload_bytes", "The serialized ``(args, kwargs)`` payload that was enqueued for this\n"
                      "job. Use the queue's per-task serializer to decode."),
])
def test_documented_job_getters(name, doc):
    assert getattr(PyJob, name).__doc__ == doc
