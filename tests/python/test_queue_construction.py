"""PyQueue construction: defaults, option checks, backends, repr, sharing a file."""

import inspect
import os
import sqlite3
import time

import pytest

from orvane import _orvane
from orvane._orvane import PyQueue


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "q.db")


def test_no_arguments_opens_the_default_file_and_shows_the_processor_count(tmp_path, monkeypatch):
    # Regression: in a fresh directory the default file's directory was not
    # created, and the constructor failed after a 30 s wait.
    monkeypatch.chdir(tmp_path)
    q = PyQueue()
    assert os.path.exists(".orvane/orvane.db")
    assert q.is_migrated() is True
    assert repr(q) == f"PyQueue(db_path='.orvane/orvane.db', workers={os.cpu_count()})"
    q.enqueue("t", b"x")
    assert PyQueue(".orvane/orvane.db").stats()["pending"] == 1


def test_a_missing_directory_of_any_other_path_fails_at_once_naming_it(tmp_path, monkeypatch):
    # Regression: the pool retried the open for 30 s, then said only
    # "unable to open database file".
    monkeypatch.chdir(tmp_path)
    for path, directory in [(str(tmp_path / "nope" / "q.db"), str(tmp_path / "nope")),
                            ("data/q.db", "data"), (".orvane/sub/q.db", ".orvane/sub")]:
        with pytest.raises(RuntimeError) as info:
            PyQueue(path)
        assert str(info.value) == (f"connection pool error: cannot open database file {path}: "
                                   f"directory {directory} does not exist")
        assert not os.path.exists(directory)
    # Only the default path's own directory is made for it.
    assert not os.path.exists(".orvane")
    with open(".orvane", "w"):
        pass
    with pytest.raises(RuntimeError, match="^connection pool error: cannot open database file .orvane/orvane.db: "
                                           ".orvane is not a directory$"):
        PyQueue()


# Far under the old waits (29.7 s for SQLite, 10 s for PostgreSQL), far over
# what a refusal takes on a loaded machine.
HOPELESS_BOUND = 5.0


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"db_path": "{tmp}"}, "connection pool error: cannot open database file {tmp}: unable to open database file"),
        ({"db_path": "{tmp}/notes.txt"},
         "connection pool error: PRAGMA journal_mode = WAL failed on {tmp}/notes.txt: file is not a database"),
        ({"db_path": "/proc/version"},
         "connection pool error: PRAGMA journal_mode = WAL failed on /proc/version: unable to open database file"),
        # Regression: an I/O error on the first read was retried as if the file were busy (29.6 s).
        ({"db_path": "/proc/self/mem"},
         "connection pool error: cannot open database file /proc/self/mem: reading it failed: Input/output error"),
        ({"db_path": "/dev/null"},
         "connection pool error: cannot open database file /dev/null: it is not a regular file"),
        ({"db_path": "{tmp}/pipe"},
         "connection pool error: cannot open database file {tmp}/pipe: it is not a regular file"),
        ({"backend": "postgres", "db_url": "postgresql://postgres@127.0.0.1:5432/orvane_no_such_database"},
         'connection pool error: connection to server at "127.0.0.1", port 5432 failed: '
         'FATAL:  database "orvane_no_such_database" does not exist'),
        ({"backend": "postgres", "db_url": "postgresql://orvane_no_such_role@127.0.0.1:5432/test"},
         'connection pool error: connection to server at "127.0.0.1", port 5432 failed: '
         'FATAL:  role "orvane_no_such_role" does not exist'),
    ],
    ids=["directory", "text-file", "proc", "proc-mem", "device", "pipe", "no-database", "no-role"],
)
def test_a_store_no_retry_can_open_fails_at_once_with_its_reason(tmp_path, kwargs, text):
    # Regression: each waited out the pool's whole limit before saying so.
    (tmp_path / "notes.txt").write_text("not a database, only some words that are long enough for a header\n")
    os.mkfifo(tmp_path / "pipe")
    kwargs = {k: v.format(tmp=tmp_path) for k, v in kwargs.items()}
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        PyQueue(**kwargs)
    assert time.monotonic() - started < HOPELESS_BOUND
    assert str(info.value) == text.format(tmp=tmp_path)


@pytest.mark.parametrize("path", ["", ":memory:", "file::memory:?cache=shared", "sqlite://:memory:"])
def test_in_memory_and_temporary_databases_are_refused(path):
    # Regression: each of the pool's connections opened a private database,
    # so a job enqueued on one connection was missing on the next.
    with pytest.raises(ValueError) as info:
        PyQueue(path)
    assert str(info.value) == (
        f"db_path '{path}' names an in-memory or temporary database, which each pooled connection would open "
        "as a database of its own; give the path of a database file")


@pytest.mark.parametrize("name", ["q\0.db", "\0", "dir/\0/q.db"])
def test_a_db_path_holding_nul_is_refused_before_any_file_is_opened(tmp_path, monkeypatch, name):
    # Regression: SQLite cut the name at the NUL, so "q\0.db" opened the file "q".
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as info:
        PyQueue(db_path=name)
    shown = name.replace("\0", "\\0")
    assert str(info.value) == f'text must not contain NUL (\\0): "{shown}"'
    assert os.listdir(tmp_path) == []


def test_repr_shows_the_given_path_and_worker_count(db):
    assert repr(PyQueue(db_path=db, workers=3)) == f"PyQueue(db_path='{db}', workers=3)"


def test_constructor_signature_is_visible_to_inspect():
    params = inspect.signature(PyQueue).parameters
    assert list(params) == [
        "db_path", "workers", "default_retry", "default_timeout", "default_priority", "result_ttl",
        "backend", "db_url", "schema", "pool_size", "scheduler_poll_interval_ms",
        "scheduler_reap_interval", "scheduler_cleanup_interval", "scheduler_batch_size", "namespace",
        "push_dispatch", "dlq_auto_retry_delay", "dlq_auto_retry_max", "retention", "auto_migrate",
        "event_sinks", "event_sinks_drain"]
    assert params["db_path"].default == ".orvane/orvane.db"
    assert params["event_sinks_drain"].default == 5.0
    assert PyQueue.__doc__.strip() == "The core queue engine exposed to Python."


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"event_sinks_drain": -1}, "event_sinks_drain must be a finite, non-negative number of seconds, got -1"),
        ({"event_sinks_drain": -1.5}, "event_sinks_drain must be a finite, non-negative number of seconds, got -1.5"),
        ({"event_sinks_drain": float("inf")}, "event_sinks_drain must be a finite, non-negative number of seconds, got inf"),
        ({"event_sinks_drain": float("nan")}, "event_sinks_drain must be a finite, non-negative number of seconds, got NaN"),
        ({"event_sinks_drain": 2.0**64},
         "event_sinks_drain must be a finite, non-negative number of seconds, got 18446744073709552000"),
        ({"result_ttl": -1}, "result_ttl must be non-negative"),
        # Checks run in order: result_ttl is reported before dlq_auto_retry_max.
        ({"result_ttl": -1, "dlq_auto_retry_max": -1}, "result_ttl must be non-negative"),
        ({"dlq_auto_retry_delay": -1}, "dlq_auto_retry_delay must be non-negative"),
        ({"dlq_auto_retry_max": -1}, "dlq_auto_retry_max must be non-negative"),
        ({"result_ttl": 9223372036854776}, "result_ttl too large, would overflow"),
        ({"retention": {"archived_jobs": -1}}, "retention windows must be non-negative"),
        ({"retention": {"archived_jobs": 9223372036854776}}, "retention window too large, would overflow"),
        ({"retention": {"jobs": 10}}, "unknown retention table 'jobs'"),
        ({"dlq_auto_retry_delay": 9223372036854776}, "dlq_auto_retry_delay too large, would overflow"),
        ({"backend": "SQLite"}, "Unknown backend: 'SQLite'. Available backends: sqlite, postgres, redis."),
        ({"backend": ""}, "Unknown backend: ''. Available backends: sqlite, postgres, redis."),
    ],
)
def test_option_checks_raise_value_error_with_their_texts(db, kwargs, text):
    with pytest.raises(ValueError) as info:
        PyQueue(db_path=db, **kwargs)
    assert str(info.value) == text
    assert not os.path.exists(db), "a refused option must not open storage"


SQLITE_GIVEN_A_URL = ("db_url is given but backend='sqlite' (the default) opens the file db_path and ignores it; "
                      "pass backend='postgres' or backend='redis' to connect to db_url")


def server_given_a_path(backend):
    return (f"db_path is given but backend='{backend}' connects to db_url and ignores it; leave db_path out, "
            "or pass backend='sqlite' to open the file")


@pytest.mark.parametrize(
    "kwargs, text",
    [
        # Regression: a db_url beside the default backend was ignored, and the
        # application enqueued into ./.orvane/orvane.db while its workers read
        # PostgreSQL.
        ({"db_url": "postgresql://postgres@127.0.0.1:5432/test"}, SQLITE_GIVEN_A_URL),
        ({"backend": "sqlite", "db_url": "postgresql://postgres@127.0.0.1:5432/test"}, SQLITE_GIVEN_A_URL),
        ({"db_path": "{db}", "db_url": "postgresql://postgres@127.0.0.1:5432/test"}, SQLITE_GIVEN_A_URL),
        # A path beside a server backend is as much a mistake, the default
        # path written out included: the constructor knows it was given.
        ({"db_path": "{db}", "backend": "postgres", "db_url": "postgresql://postgres@127.0.0.1:1/test"},
         server_given_a_path("postgres")),
        ({"db_path": ".orvane/orvane.db", "backend": "postgresql", "db_url": "postgresql://postgres@127.0.0.1:1/test"},
         server_given_a_path("postgresql")),
        ({"db_path": "{db}", "backend": "postgres"}, server_given_a_path("postgres")),
        ({"backend": "postgres"}, "db_url is required for postgres backend"),
        ({"backend": "postgresql"}, "db_url is required for postgres backend"),
        ({"backend": "redis"}, "db_url is required for redis backend"),
        ({"backend": "redis", "db_path": "{db}", "db_url": "redis://127.0.0.1:1/0"}, server_given_a_path("redis")),
        ({"backend": "redis", "db_url": "redis://127.0.0.1:1/0", "db_path": ".orvane/orvane.db"},
         server_given_a_path("redis")),
    ],
)
def test_the_backend_and_its_location_arguments_must_agree(tmp_path, monkeypatch, db, kwargs, text):
    monkeypatch.chdir(tmp_path)
    kwargs = {k: v.format(db=db) for k, v in kwargs.items()}
    with pytest.raises(ValueError) as info:
        PyQueue(**kwargs)
    assert str(info.value) == text
    assert not os.path.exists(db) and not os.path.exists(".orvane"), "a refused option must not open storage"


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"schema": "my-schema"}, RuntimeError,
         "config error: Invalid schema name 'my-schema': only alphanumeric characters and underscores are allowed"),
        ({"schema": ""}, RuntimeError, "config error: Schema name cannot be empty"),
        ({"pool_size": 0}, ValueError, "pool_size must be at least 1"),
    ],
)
def test_postgres_options_are_checked_before_any_connection(db, kwargs, exc, text):
    # Port 1 refuses connections: a check after connecting would name the pool.
    with pytest.raises(exc) as info:
        PyQueue(backend="postgres", db_url="postgresql://postgres@127.0.0.1:1/test", **kwargs)
    assert str(info.value) == text


def test_event_sinks_are_checked_at_construction(db):
    with pytest.raises(ValueError, match="^events config is not valid: missing field `sinks`"):
        PyQueue(db_path=db, event_sinks="{}")


def test_accepted_retention_forms(db):
    for retention in (None, {}, {"archived_jobs": 0, "dead_letter": 60, "task_logs": 1,
                                  "task_metrics": 2, "job_errors": 3}):
        PyQueue(db_path=db, retention=retention)


@pytest.mark.parametrize(
    "kwargs, exc, note",
    [
        ({"workers": -1}, OverflowError, "workers"),
        ({"default_retry": 2**31}, OverflowError, "default_retry"),
        ({"default_timeout": "300"}, TypeError, "default_timeout"),
        ({"auto_migrate": 1}, TypeError, "auto_migrate"),
        ({"push_dispatch": "yes"}, TypeError, "push_dispatch"),
        ({"retention": {"archived_jobs": "1"}}, TypeError, "retention"),
        ({"event_sinks_drain": "5"}, TypeError, "event_sinks_drain"),
        ({"db_path": 5}, TypeError, "db_path"),
    ],
)
def test_conversion_failures_carry_the_parameter_note(db, kwargs, exc, note):
    with pytest.raises(exc) as info:
        PyQueue(db_path=db, **kwargs) if "db_path" not in kwargs else PyQueue(**kwargs)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_binding_errors_use_the_interpreter_wording(db):
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'colour'"):
        PyQueue(db_path=db, colour=1)
    with pytest.raises(TypeError, match=r"got multiple values for argument 'db_path'"):
        PyQueue(db, db_path=db)


def test_without_auto_migrate_an_empty_file_opens_unmigrated_and_migrate_reports(db):
    q = PyQueue(db_path=db, auto_migrate=False)
    assert q.is_migrated() is False
    report = q.migrate()
    assert list(report) == ["applied", "workflow_applied", "archived_jobs", "schemaless"]
    assert report["applied"] and all(isinstance(n, str) for n in report["applied"])
    assert report["applied"] == sorted(report["applied"])
    assert (report["archived_jobs"], report["schemaless"]) == (0, False)
    assert q.is_migrated() is True
    again = q.migrate()
    assert (again["applied"], again["workflow_applied"], again["archived_jobs"]) == ([], [], 0)


WORKFLOW_VERSIONS = [
    "0001_workflow_initial",
    "0002_workflow_indexes",
    "0003_workflow_run_namespace",
    "0004_workflow_drop_fan_in_data",
    "0005_workflow_run_trace_context",
    "0006_workflow_fan_out_settled",
]


@pytest.mark.parametrize("auto_migrate", [True, False])
def test_migrate_applies_the_workflow_schema_once_under_its_own_ledger(db, auto_migrate):
    # Constructing a queue applies the core migrations only; the workflow
    # schema waits for the first workflow call or for migrate.
    q = PyQueue(db_path=db, auto_migrate=auto_migrate)
    assert q.migrate()["workflow_applied"] == WORKFLOW_VERSIONS
    assert q.migrate()["workflow_applied"] == []
    with sqlite3.connect(db) as conn:
        rows = conn.execute("SELECT version FROM workflow_schema_migrations ORDER BY version").fetchall()
    assert [r[0] for r in rows] == WORKFLOW_VERSIONS


def test_a_contract_floor_above_this_build_refuses_to_open(db):
    q = PyQueue(db_path=db)
    q.enqueue("t", b"")  # the file must stay usable after the refusal
    _set_setting(db, "contract:min_sdk", "3")
    with pytest.raises(RuntimeError) as info:
        PyQueue(db_path=db)
    assert "3" in str(info.value) and "2" in str(info.value)
    with pytest.raises(RuntimeError):
        q.migrate()
    # An unmigrated open does not reach the check; a migrated one does.
    with pytest.raises(RuntimeError):
        PyQueue(db_path=db, auto_migrate=False)


def test_an_unparsable_contract_floor_names_key_and_value(db):
    PyQueue(db_path=db)
    _set_setting(db, "contract:min_sdk", "two")
    with pytest.raises(RuntimeError) as info:
        PyQueue(db_path=db)
    assert str(info.value) == (
        'config error: contract:min_sdk holds "two", which is not a contract level;'
        "              set it to a whole number to repair the floor")


def test_a_second_queue_on_the_same_file_sees_the_first_ones_jobs(db):
    first = PyQueue(db_path=db)
    job = first.enqueue("t", b"p")
    second = PyQueue(db_path=db)
    assert second.get_job(job.id).id == job.id


def test_scheduler_batch_size_zero_is_accepted(db):
    PyQueue(db_path=db, scheduler_batch_size=0)


def test_pyqueue_is_final_and_takes_no_new_attributes(db):
    q = PyQueue(db_path=db)
    with pytest.raises(AttributeError):
        q.colour = "red"
    with pytest.raises(TypeError):
        type("Sub", (PyQueue,), {})


def _set_setting(path, key, value):
    import sqlite3

    con = sqlite3.connect(path)
    with con:
        con.execute(
            "INSERT INTO dashboard_settings (key, value, updated_at) VALUES (?, ?, 0) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
            (key, value),
        )
    con.close()


@pytest.mark.parametrize("store", ["postgres"], indirect=True)
def test_migrate_applies_the_workflow_schema_once_in_the_queues_postgres_schema(store):
    # The workflow tables live beside the core tables in the queue's schema,
    # under their own ledger there.
    q = store.queue()
    assert q.migrate()["workflow_applied"] == WORKFLOW_VERSIONS
    assert q.migrate()["workflow_applied"] == []
    rows = store.rows("SELECT version FROM workflow_schema_migrations ORDER BY version")
    assert [r[0] for r in rows] == WORKFLOW_VERSIONS
    tables = store.rows(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND table_name LIKE 'workflow%%'"
        " ORDER BY table_name",
        (store.schema,),
    )
    assert [r[0] for r in tables] == [
        "workflow_definitions",
        "workflow_nodes",
        "workflow_runs",
        "workflow_schema_migrations",
    ]
