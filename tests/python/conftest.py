"""Makes the in-tree package importable when no installed wheel provides it,
and keeps tests marked `serial` off each other under pytest-xdist.

Tests run in parallel worker processes (scripts/test.sh passes -n), so each
owns its temporary directory, database file, schema or key prefix. A test that
needs something fixed (a port, a system-wide name) is marked `serial`: all such
tests go to one worker, in one group, and so never overlap.
"""

import contextlib
import importlib.util
import json
import os
import sqlite3
import sys

import pytest

if importlib.util.find_spec("orvane") is None:
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))


def pytest_collection_modifyitems(items):
    for item in items:
        if item.get_closest_marker("serial"):
            item.add_marker(pytest.mark.xdist_group("serial"))


# ---- The store a test runs on -------------------------------------------------

PG_URL = os.environ.get("ORVANE_TEST_PG_DSN", "postgresql://postgres@127.0.0.1:5432/test")
# A run that must not share the machine's Redis with another suite running at
# the same time (databases 1 to 15 are emptied per test) names a server of its
# own by port.
REDIS_HOST, REDIS_PORT = "127.0.0.1", int(os.environ.get("ORVANE_TEST_REDIS_PORT", "6379"))
BACKENDS = ("sqlite", "postgres")

# The tests that run on Redis too, by module and name: those whose features
# the Redis backend carries and that read the store through the queue's own
# methods only (Store.rows is SQL). Any other test that takes the `store`
# fixture runs on sqlite and postgres only. Every feature of the job half
# is on Redis; what stays off it reads or writes SQL itself.
ON_REDIS = {
    "test_worker_run.py": {
        "test_sync_and_async_tasks_complete_with_results_and_dependencies_wait",
        "test_a_registry_whose_queue_was_never_registered_is_refused_before_any_job_is_claimed",
        "test_unknown_task_is_failed_not_run",
        "test_request_shutdown_from_another_thread_stops_mid_run_with_nothing_running",
        "test_only_the_two_exact_statuses_are_accepted",
        "test_two_draining_heartbeats_log_the_drain_once_and_the_drain_ends_the_run",
        "test_a_run_that_starts_with_the_stop_request_of_an_earlier_run_warns_and_end_run_clears_it",
        "test_main_prefixed_names_run_only_a_unique_suffix_match",
    },
    "test_worker_stop.py": {"*"},
    "test_worker_shutdown.py": {
        "test_coroutines_cancelled_by_a_stop_go_back_to_pending_uncharged",
        "test_a_prefork_task_whose_fork_holds_the_frame_pipe_does_not_hold_the_shutdown",
        "test_a_prefork_child_running_a_hung_task_does_not_outlive_its_killed_worker",
    },
    "test_worker_exit_signals.py": {"*"},
    "test_worker_events.py": {
        "test_retry_then_dead_letter_emit_events_and_run_hooks_in_chain_order",
        "test_the_context_retry_count_stays_zero_while_the_hook_gets_the_real_count",
        "test_a_raising_or_missing_hook_is_logged_and_the_next_middleware_still_runs",
        "test_a_failed_emission_skips_only_that_outcome_s_hooks",
        "test_a_broken_chain_loses_the_hooks_but_not_the_event_or_the_worker",
        "test_without_a_published_queue_nothing_is_emitted",
    },
    # Workflows: the cases that read runs and nodes through the queue's own
    # methods (the others read the workflow tables with SQL, or test the
    # schema migration, which Redis has none of).
    "test_workflows_api.py": {
        "test_a_bad_state_is_reported_before_a_bad_cursor",
        "test_a_malformed_cursor_is_refused_with_its_text",
        "test_a_sub_workflow_without_a_trace_context_inherits_its_parent_s",
        "test_a_submitted_diamond_runs_a_then_b_and_c_then_d",
        "test_an_unknown_run_is_refused_by_status_and_detail",
        "test_node_jobs_take_the_queue_s_defaults_namespace_and_trace_context",
        "test_runs_of_another_namespace_are_invisible",
        "test_submit_workflow_conversion_errors_name_the_argument_and_write_nothing",
        "test_submit_workflow_conversions_reach_the_run_and_its_nodes",
        "test_submit_workflow_refusals_raise_the_fixed_texts",
        "test_the_offset_listing_clamps_and_filters",
        "test_views_carry_the_records_and_print_their_reprs",
    },
    "test_workflows_nodes.py": {
        "test_an_expansion_beyond_the_limit_or_with_unpaired_payloads_is_refused_before_the_store",
        "test_an_unknown_job_is_refused",
        "test_create_deferred_job_refuses_a_str_payload",
        "test_expand_fan_out_refuses_a_str_where_a_list_is_expected",
    },
    "test_queue_operations.py": {
        "test_settings_are_read_written_listed_and_deleted",
        "test_compare_and_set_writes_only_when_the_stored_state_matches",
        "test_racing_compare_and_sets_from_two_queues_have_one_winner",
        "test_reserved_keys_are_plain_settings_and_a_bad_floor_is_reported_by_name",
        "test_a_stored_floor_reads_as_its_number",
        "test_a_stored_floor_that_is_not_a_level_fails",
        "test_set_min_contract_refuses_levels_this_build_does_not_speak",
        "test_set_min_contract_stores_the_level_and_refuses_a_negative_one",
        "test_locks_are_taken_extended_and_released_by_their_holder_only",
        "test_a_lease_that_is_not_positive_is_refused_before_storage",
    },
    # Topics, subscriptions, leased deliveries and the dashboard audit (whose
    # test reads the records back from Redis itself); publishing under an
    # idempotency key waits for the unique enqueue.
    "test_topics.py": {
        "test_declared_topics_and_subscription_arguments",
        "test_cursor_reads_leases_and_statistics",
        "test_a_cursor_that_is_no_message_id_is_refused_and_the_log_is_kept",
    },
    "test_dashboard_audit.py": {
        "test_recorded_actions_are_stored_by_close",
        "test_nothing_is_recorded_before_start_or_after_close_and_a_queue_without_namespace_is_default",
    },
    # Job control: unique and debounced enqueue, cancel, revoke and purge.
    "test_queue_enqueue.py": {
        "test_a_unique_key_returns_the_live_holder",
        "test_a_debounce_key_wins_over_the_unique_key",
        "test_storage_refusals_of_debounce_values_are_runtime_errors",
        "test_processes_racing_on_one_unique_key_and_one_debounce_key_get_one_job_each",
    },
    "test_queue_inspection.py": {
        "test_purge_queue_and_revoke_task_cancel_pending_jobs",
        "test_an_id_that_addresses_another_key_names_no_job_and_touches_nothing",
    },
    "test_queue_namespaces.py": {
        "test_purged_and_revoked_jobs_carry_their_reason",
        "test_job_listings_take_their_namespace_from_their_argument_and_list_every_one_without_it",
    },
    # Durable steps, periodic tasks, task logs and replay history.
    "test_durable_steps.py": {
        "test_supports_steps_and_inherited_handle_follow_the_claim_owner",
        "test_a_task_failing_after_two_steps_is_retried_and_runs_only_the_third",
        "test_an_async_task_replays_its_steps_too",
        "test_a_durable_sleep_parks_the_job_and_the_scheduler_resumes_it",
        "test_prefork_children_replay_steps_and_sleep_durably",
        "test_a_worker_killed_inside_a_step_resumes_from_the_last_committed_step",
        "test_a_worker_killed_after_two_committed_steps_resumes_at_the_third",
    },
    "test_remote_executors.py": {
        "test_a_job_whose_executor_is_killed_after_two_steps_resumes_elsewhere_from_the_third",
    },
    "test_periodic.py": {
        "test_a_declared_task_is_listed_with_its_first_run_after_now_in_its_zone",
        "test_the_five_field_form_runs_on_whole_minutes_in_utc",
        "test_a_bad_zone_or_expression_raises_value_error_and_stores_nothing",
        "test_args_must_be_bytes",
        "test_pausing_resuming_and_removing_answer_whether_the_task_exists",
        "test_each_queue_sees_and_changes_only_the_tasks_of_its_own_namespace",
        "test_a_running_worker_fires_a_task_declared_without_arguments",
    },
    "test_dead_letters.py": {
        "test_task_logs_and_replays_read_back_through_the_queue",
        "test_a_failing_task_dies_with_its_error_history_and_a_retry_runs_it_to_completion",
        "test_the_listings_page_newest_first_and_the_cursor_walks_every_entry_once",
        "test_dead_jobs_are_listed_in_the_archive_by_offset_and_cursor_and_nothing_is_due_yet",
        "test_negative_pages_are_refused",
        "test_a_cursor_that_does_not_parse_is_refused_after_the_limit",
        "test_deletes_and_purges",
        "test_a_queue_with_a_namespace_sees_and_touches_only_its_own_dead_letters",
    },
}


def _runs_on_redis(definition):
    names = ON_REDIS.get(definition.path.name, set())
    return "*" in names or definition.originalname in names


def pytest_generate_tests(metafunc):
    if "store" not in metafunc.fixturenames:
        return
    # A test that names its backends itself keeps them.
    for mark in metafunc.definition.iter_markers("parametrize"):
        names = mark.args[0]
        names = [n.strip() for n in names.split(",")] if isinstance(names, str) else list(names)
        if "store" in names:
            return
    backends = BACKENDS + (("redis",) if _runs_on_redis(metafunc.definition) else ())
    metafunc.parametrize("store", backends, indirect=True)


def redis_command(*args, port=REDIS_PORT, db=None):
    """Commands over RESP on one connection (SELECT db first when given);
    returns the last reply. An error reply raises RuntimeError."""
    import socket

    commands = ([("SELECT", db)] if db is not None else []) + [args]
    with socket.create_connection((REDIS_HOST, port), timeout=10) as s:
        out = b""
        for command in commands:
            out += b"*%d\r\n" % len(command)
            for a in command:
                a = a if isinstance(a, bytes) else str(a).encode()
                out += b"$%d\r\n%s\r\n" % (len(a), a)
        s.sendall(out)
        f = s.makefile("rb")

        def read():
            line = f.readline()[:-2]
            kind, rest = line[:1], line[1:]
            if kind == b"+":
                return rest.decode()
            if kind == b"-":
                raise RuntimeError(rest.decode())
            if kind == b":":
                return int(rest)
            if kind == b"$":
                n = int(rest)
                return None if n < 0 else f.read(n + 2)[:-2].decode()
            if kind == b"*":
                n = int(rest)
                return None if n < 0 else [read() for _ in range(n)]
            raise RuntimeError(f"unexpected reply {line!r}")

        replies = [read() for _ in commands]
        return replies[-1]


def redis_test_db():
    """This xdist worker's Redis database: 1 to 15, one per worker (database 0
    belongs to the C++ tests, which share it by key prefix). Tests of one
    worker run one after another, so each empties it at its start."""
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    return 1 + int(worker.removeprefix("gw") or 0) % 15
class Store:
    """One test's store: a SQLite file in its temporary directory, a
    PostgreSQL schema of its own on the server at PG_URL (created by the first
    queue that opens it, dropped at the end), or this worker's Redis database,
    emptied first (`redis_test_db`). A missing server fails the test.

    `queue(**options)` opens a PyQueue on it; `kwargs` are the constructor
    arguments that name it, as JSON-able values for a child process
    (`_orvane.PyQueue(**json.loads(arg), ...)`); `rows` and `execute` run
    plain SQL with `?` placeholders on a connection of the test's own, reading
    booleans as 1 or 0 on both SQL backends (a Redis store has no SQL)."""

    _seq = 0

    def __init__(self, backend, tmp_path):
        self.backend = backend
        if backend == "sqlite":
            self.path = str(tmp_path / "orvane.db")
            self.kwargs = {"db_path": self.path}
        elif backend == "redis":
            self.db = redis_test_db()
            redis_command("FLUSHDB", db=self.db)
            self.kwargs = {"backend": "redis", "db_url": f"redis://{REDIS_HOST}:{REDIS_PORT}/{self.db}"}
        else:
            Store._seq += 1
            self.schema = f"orvane_py_{os.getpid()}_{Store._seq}_{os.urandom(3).hex()}"
            # A small pool: many stores share the server at once.
            self.kwargs = {"backend": "postgres", "db_url": PG_URL, "schema": self.schema, "pool_size": 5}
        self._pg = None

    @property
    def spec(self):
        return json.dumps(self.kwargs)

    def queue(self, **options):
        from orvane import _orvane

        return _orvane.PyQueue(**self.kwargs, **options)

    def _connection(self):
        if self.backend == "redis":
            raise AssertionError("a Redis store has no SQL: list only tests that read through the queue in ON_REDIS")
        if self.backend == "sqlite":
            return contextlib.closing(sqlite3.connect(self.path, timeout=30, isolation_level=None))
        import psycopg

        if self._pg is None:
            self._pg = psycopg.connect(PG_URL, autocommit=True)
            self._pg.execute(f'SET search_path TO "{self.schema}"')
        return contextlib.nullcontext(self._pg)

    def rows(self, sql, params=()):
        with self._connection() as db:
            if self.backend == "sqlite":
                return db.execute(sql, params).fetchall()
            # Without parameters the text is sent as it is (a LIKE '%' stays).
            cur = db.execute(sql.replace("?", "%s"), params) if params else db.execute(sql)
            if cur.description is None:
                return []
            return [tuple(int(v) if isinstance(v, bool) else v for v in row) for row in cur.fetchall()]

    def execute(self, sql, params=()):
        self.rows(sql, params)

    def committed_steps(self, job_id):
        """How many durable steps of the job are recorded, on every backend
        (on Redis the position fields of its step hash)."""
        if self.backend == "redis":
            fields = redis_command("HKEYS", f"orvane:job_steps:{job_id}", db=self.db) or []
            return sum(1 for f in fields if f.isdigit())
        return self.rows("SELECT COUNT(*) FROM job_steps WHERE job_id = ?", (job_id,))[0][0]

    def close(self):
        if self.backend != "postgres":
            return
        import psycopg

        if self._pg is not None:
            self._pg.close()
        with psycopg.connect(PG_URL, autocommit=True) as db:
            db.execute("SET client_min_messages TO warning")
            db.execute(f'DROP SCHEMA IF EXISTS "{self.schema}" CASCADE')


@pytest.fixture
def store(request, tmp_path):
    """The test's store, once per backend (sqlite and postgres; redis too for
    the tests of ON_REDIS); a test that only some backends can run narrows it
    with @pytest.mark.parametrize("store", [...], indirect=True)."""
    s = Store(request.param, tmp_path)
    yield s
    s.close()
