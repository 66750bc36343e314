"""Types of the native module orvane._orvane, as built.

Parameter names and defaults are those of the module's own signature lines;
`python -m mypy.stubtest orvane._orvane` checks the two agree.
"""

import os
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Final, TypeAlias, TypedDict, final

# A run's state and a node's status live in the package, where a script can
# import them at run time; this module has no such names.
from orvane.workflows.states import NodeStatus, RunState

__all__ = [
    "_init_rust_logging",
    "reserved_setting_prefixes",
    "WORKER_PROTOCOL_VERSION",
    "CAP_STEPS",
    "CAP_LEASE",
    "PyQueue",
    "PyJob",
    "PyTaskConfig",
    "StepSession",
    "StepDecision",
    "StepSleepOutcome",
    "WorkerSteps",
    "AttachedSteps",
    "derive_step_key",
    "Executor",
    "PyResultSender",
    "PyJobPermit",
    # Python workflows: the builder and the view classes
    "PyWorkflowBuilder",
    "PyWorkflowHandle",
    "PyWorkflowRunStatus",
    "PyWorkflowRun",
    "PyWorkflowRunNode",
]

# Every class is built by the binding layer's own metaclass.
class _nb_type(type): ...

# bytes, bytearray, or any sequence of ints 0 to 255; a str is refused.
_Bytes = bytes | bytearray | Sequence[int]
# A list or tuple of str: the module refuses a str where it takes several
# (a str is a Sequence[str], so Sequence[str] would let one through).
_Texts: TypeAlias = list[str] | tuple[str, ...]
# The same with None entries (the batch lists); a list[str] is not a
# list[str | None], so it is named apart.
_OptTexts: TypeAlias = list[str] | list[str | None] | tuple[str | None, ...]

class _MigrationReport(TypedDict):
    applied: list[str]
    workflow_applied: list[str]
    archived_jobs: int
    schemaless: bool

class _PeriodicTask(TypedDict):
    name: str
    task_name: str
    cron_expr: str
    queue: str
    enabled: bool
    last_run: int | None
    next_run: int
    timezone: str | None

class _LockInfo(TypedDict):
    lock_name: str
    owner_id: str
    acquired_at: int
    expires_at: int

class _WorkerInfo(TypedDict):
    worker_id: str
    last_heartbeat: int
    queues: str
    status: str
    tags: str | None
    resources: str | None
    resource_health: str | None
    threads: int
    started_at: int | None
    hostname: str | None
    pid: int | None
    pool_type: str | None
    sdk: str | None
    sdk_version: str | None
    registry_fingerprint: str | None

class _CircuitBreakerInfo(TypedDict):
    task_name: str
    state: str
    failure_count: int
    last_failure_at: int | None
    opened_at: int | None
    threshold: int
    window_ms: int
    cooldown_ms: int

class _SinkStats(TypedDict):
    name: str
    kind: str
    delivered: int
    dropped_buffer_full: int
    dropped_rejected: int
    dropped_failed: int
    dropped_shutdown: int
    queued: int

# Job counts by status: pending, running, completed, failed, dead, cancelled.
_QueueStats = dict[str, int]

class _DeadLetter(TypedDict):
    id: str
    original_job_id: str
    queue: str
    task_name: str
    error: str | None
    retry_count: int
    failed_at: int
    metadata: str | None
    dlq_retry_count: int

class _Replay(TypedDict):
    id: str
    original_job_id: str
    replay_job_id: str
    replayed_at: int
    original_error: str | None
    replay_error: str | None

class _JobError(TypedDict):
    id: str
    job_id: str
    attempt: int
    error: str
    failed_at: int

class _Metric(TypedDict):
    id: str
    task_name: str
    job_id: str
    wall_time_ns: int
    memory_bytes: int
    succeeded: bool
    recorded_at: int

# A topic message: (id, payload, metadata, notes, created_at).
_TopicMessage = tuple[str, bytes, str | None, str | None, int]

class _TaskLog(TypedDict):
    id: str
    job_id: str
    task_name: str
    level: str
    message: str
    extra: str | None
    logged_at: int

def _init_rust_logging() -> None: ...
def reserved_setting_prefixes() -> list[str]: ...
# Diagnostic hook outside __all__: pushes one record through the native log
# facade (level: "error", "warn", "info", "debug" or "trace").
_emit_log_record: Callable[[str, str, str], None]
# Diagnostic hook outside __all__: makes that many job ids, in generation
# order, with the interpreter lock released.
_new_job_ids: Callable[[int], list[str]]
# The workflow tracker's readers outside __all__: a job's tie from its
# metadata, (run id, node name, compensated node), and a definition graph's
# steps in topological order with their predecessors.
_workflow_tie: Callable[[str | None], tuple[str, str | None, str | None] | None]
_definition_steps: Callable[[bytes | bytearray | Sequence[int]], list[tuple[str, list[str]]]]

WORKFLOW_COMPENSATES_KEY: Final[str]

WORKER_PROTOCOL_VERSION: Final[int]
CAP_STEPS: Final[str]
CAP_LEASE: Final[str]
# What the prefork child greets and frames with (outside __all__): this SDK's
# name and version, and the frame header (its newline included) and payload
# limits in bytes.
SDK: Final[str]
SDK_VERSION: Final[str]
FRAME_MAX_HEADER_BYTES: Final[int]
FRAME_MAX_PAYLOAD_BYTES: Final[int]
# The workflow engine's status sets, by stored name (outside __all__).
WORKFLOW_CLOSED_NODE_STATUSES: Final[frozenset[NodeStatus]]
WORKFLOW_SETTLED_NODE_STATUSES: Final[frozenset[NodeStatus]]
WORKFLOW_UNSTARTED_NODE_STATUSES: Final[frozenset[NodeStatus]]
WORKFLOW_TERMINAL_RUN_STATES: Final[frozenset[RunState]]
WORKFLOW_OPEN_RUN_STATES: Final[frozenset[RunState]]
# How the error of a job taken out for its dependency's end begins.
DEPENDENCY_TAKEN_OUT_REASONS: Final[tuple[str, str]]
# The whole text of an enqueue's refusal of a missing or ended dependency.
DEPENDENCY_REFUSED: Final[str]

@final
class PyQueue(metaclass=_nb_type):
    def __init__(
        self,
        db_path: str = ".orvane/orvane.db",
        workers: int = 0,
        default_retry: int = 3,
        default_timeout: int = 300,
        default_priority: int = 0,
        result_ttl: int | None = None,
        backend: str = "sqlite",
        db_url: str | None = None,
        schema: str = "orvane",
        pool_size: int | None = None,
        scheduler_poll_interval_ms: int = 50,
        scheduler_reap_interval: int = 100,
        scheduler_cleanup_interval: int = 1200,
        scheduler_batch_size: int | None = None,
        namespace: str | None = None,
        push_dispatch: bool | None = None,
        dlq_auto_retry_delay: int | None = None,
        dlq_auto_retry_max: int = 1,
        retention: dict[str, int] | None = None,
        auto_migrate: bool = True,
        event_sinks: str | None = None,
        event_sinks_drain: float = 5.0,
    ) -> None: ...
    # Migration and run control.
    def migrate(self) -> _MigrationReport: ...
    def is_migrated(self) -> bool: ...
    def begin_run(self) -> None: ...
    def end_run(self) -> None: ...
    def request_shutdown(self) -> None: ...
    # The worker.
    def run_worker(
        self,
        task_registry: Mapping[str, Callable[..., Any]],
        task_configs: Sequence[PyTaskConfig],
        queues: _Texts | None = None,
        drain_timeout_secs: int | None = None,
        tags: str | None = None,
        worker_id: str | None = None,
        resources: str | None = None,
        threads: int = 1,
        async_concurrency: int = 100,
        queue_configs: str | None = None,
        pool: str | None = None,
        app_path: str | None = None,
        mesh_config: str | None = None,
    ) -> None: ...
    def serve_executors(
        self,
        listen: str,
        task_configs: Sequence[PyTaskConfig] | None = None,
        token: str | None = None,
        tls_cert: str | None = None,
        tls_key: str | None = None,
        tls_client_ca: str | None = None,
        queues: _Texts | None = None,
        drain_timeout_secs: int | None = None,
        worker_id: str | None = None,
        slots: int = 64,
        queue_configs: str | None = None,
        scheduler_id: str | None = None,
    ) -> None: ...
    def worker_heartbeat(self, worker_id: str, resource_health: str | None = None) -> list[str]: ...
    def set_worker_status(self, worker_id: str, status: str) -> None: ...
    # Enqueue.
    def enqueue(
        self,
        task_name: str,
        payload: _Bytes,
        queue: str = "default",
        priority: int | None = None,
        delay_seconds: float | None = None,
        max_retries: int | None = None,
        timeout: int | None = None,
        unique_key: str | None = None,
        metadata: str | None = None,
        notes: str | None = None,
        depends_on: _Texts | None = None,
        expires: float | None = None,
        result_ttl: int | None = None,
        debounce_key: str | None = None,
        debounce_window_ms: int | None = None,
        debounce_max_wait_ms: int | None = None,
        debounce_replace_payload: bool = False,
        debounce_max_pending: int | None = None,
    ) -> PyJob: ...
    def enqueue_batch(
        self,
        task_names: _Texts,
        payloads: Sequence[_Bytes],
        queues: _OptTexts | None = None,
        priorities: Sequence[int | None] | None = None,
        max_retries_list: Sequence[int | None] | None = None,
        timeouts: Sequence[int | None] | None = None,
        delay_seconds_list: Sequence[float | None] | None = None,
        unique_keys: _OptTexts | None = None,
        metadata_list: _OptTexts | None = None,
        notes_list: _OptTexts | None = None,
        expires_list: Sequence[float | None] | None = None,
        result_ttl_list: Sequence[int | None] | None = None,
    ) -> list[PyJob]: ...
    # Job inspection and control.
    def get_job(self, job_id: str) -> PyJob | None: ...
    def cancel_job(self, job_id: str) -> bool: ...
    def request_cancel(self, job_id: str) -> bool: ...
    def is_cancel_requested(self, job_id: str) -> bool: ...
    def get_dependencies(self, job_id: str) -> list[str]: ...
    def get_dependents(self, job_id: str) -> list[str]: ...
    def update_progress(self, job_id: str, progress: int) -> None: ...
    def purge_completed(self, older_than_seconds: int) -> int: ...
    def pause_queue(self, queue_name: str) -> None: ...
    def resume_queue(self, queue_name: str) -> None: ...
    def list_paused_queues(self) -> list[str]: ...
    def purge_queue(self, queue_name: str) -> int: ...
    def revoke_task(self, task_name: str) -> int: ...
    def archive_old_jobs(self, older_than_seconds: int) -> int: ...
    def requeue_job(self, job_id: str) -> bool: ...
    # Listings and statistics.
    def stats(self) -> _QueueStats: ...
    def stats_by_queue(self, queue_name: str) -> _QueueStats: ...
    def count_pending_by_queue(self, queue_name: str) -> int: ...
    def stats_all_queues(self) -> dict[str, _QueueStats]: ...
    def list_jobs(
        self,
        status: str | None = None,
        queue: str | None = None,
        task_name: str | None = None,
        limit: int = 50,
        offset: int = 0,
        namespace: str | None = None,
    ) -> list[PyJob]: ...
    def list_jobs_after(
        self,
        status: str | None = None,
        queue: str | None = None,
        task_name: str | None = None,
        limit: int = 50,
        after: str | None = None,
        namespace: str | None = None,
    ) -> tuple[list[PyJob], str | None]: ...
    def list_jobs_filtered(
        self,
        status: str | None = None,
        queue: str | None = None,
        task_name: str | None = None,
        metadata_like: str | None = None,
        error_like: str | None = None,
        created_after: int | None = None,
        created_before: int | None = None,
        limit: int = 50,
        offset: int = 0,
        namespace: str | None = None,
    ) -> list[PyJob]: ...
    def list_jobs_filtered_after(
        self,
        status: str | None = None,
        queue: str | None = None,
        task_name: str | None = None,
        metadata_like: str | None = None,
        error_like: str | None = None,
        created_after: int | None = None,
        created_before: int | None = None,
        limit: int = 50,
        after: str | None = None,
        namespace: str | None = None,
    ) -> tuple[list[PyJob], str | None]: ...
    def list_archived(self, limit: int = 50, offset: int = 0) -> list[PyJob]: ...
    def list_archived_after(
        self, limit: int = 50, after: str | None = None
    ) -> tuple[list[PyJob], str | None]: ...
    # Periodic tasks.
    def register_periodic(
        self,
        name: str,
        task_name: str,
        cron_expr: str,
        args: _Bytes | None = None,
        queue: str = "default",
        timezone: str | None = None,
    ) -> None: ...
    def list_periodic(self) -> list[_PeriodicTask]: ...
    def pause_periodic(self, name: str) -> bool: ...
    def resume_periodic(self, name: str) -> bool: ...
    def delete_periodic(self, name: str) -> bool: ...
    # Settings and the contract floor.
    def get_setting(self, key: str) -> str | None: ...
    def set_setting(self, key: str, value: str) -> None: ...
    def set_setting_if(self, key: str, expected: str | None, value: str) -> bool: ...
    def delete_setting(self, key: str) -> bool: ...
    def list_settings(self) -> dict[str, str]: ...
    def min_contract(self) -> int: ...
    def set_min_contract(self, level: int) -> None: ...
    # Locks, workers and circuit breakers.
    def acquire_lock(self, lock_name: str, owner_id: str, ttl_ms: int = 30000) -> bool: ...
    def extend_lock(self, lock_name: str, owner_id: str, ttl_ms: int = 30000) -> bool: ...
    def release_lock(self, lock_name: str, owner_id: str) -> bool: ...
    def get_lock_info(self, lock_name: str) -> _LockInfo | None: ...
    def list_workers(self) -> list[_WorkerInfo]: ...
    def request_worker_drain(self, worker_id: str) -> bool: ...
    def list_circuit_breakers(self) -> list[_CircuitBreakerInfo]: ...
    # Durable steps: always True; the handle a prefork child inherits, or None.
    def supports_steps(self) -> bool: ...
    def inherited_worker_steps(self) -> WorkerSteps | None: ...
    # The dashboard audit trail.
    def start_dashboard_audit(self, retention_days: int) -> None: ...
    def record_dashboard_action(self, method: str, path: str, status: int, username: str | None = None) -> None: ...
    def close_dashboard_audit(self) -> None: ...
    def event_sink_stats(self) -> list[_SinkStats]: ...
    # Dead letters and replays.
    def dead_letters(self, limit: int = 10, offset: int = 0) -> list[_DeadLetter]: ...
    def dead_letters_after(
        self, limit: int = 10, after: str | None = None
    ) -> tuple[list[_DeadLetter], str | None]: ...
    def dead_letters_by_task(self, task_name: str, limit: int = 10, offset: int = 0) -> list[_DeadLetter]: ...
    def retry_dead(self, dead_id: str) -> str: ...
    def delete_dead(self, dead_id: str) -> bool: ...
    def purge_dead(self, older_than_seconds: int) -> int: ...
    def purge_dead_by_task(self, task_name: str) -> int: ...
    def replay_job(self, job_id: str) -> str: ...
    def get_replay_history(self, job_id: str) -> list[_Replay]: ...
    # Job history: errors, metrics, task logs.
    def get_job_errors(self, job_id: str) -> list[_JobError]: ...
    def get_metrics(self, task_name: str | None = None, since_seconds: int = 3600) -> list[_Metric]: ...
    def write_task_log(
        self, job_id: str, task_name: str, level: str, message: str, extra: str | None = None
    ) -> None: ...
    def get_task_logs(self, job_id: str) -> list[_TaskLog]: ...
    def query_task_logs(
        self,
        task_name: str | None = None,
        level: str | None = None,
        since_seconds: int = 3600,
        limit: int = 100,
    ) -> list[_TaskLog]: ...
    def dry_run_retention(self, retention: dict[str, int] | None = None) -> str: ...
    def effective_retention(self) -> str | None: ...
    def publish(
        self,
        topic: str,
        payload: _Bytes,
        idempotency_key: str | None = None,
        metadata: str | None = None,
        notes: str | None = None,
        priority: int | None = None,
        delay_seconds: float | None = None,
        max_retries: int | None = None,
        timeout: int | None = None,
        expires: float | None = None,
        result_ttl: int | None = None,
    ) -> list[PyJob]: ...
    def declare_topic(self, name: str, mode: str, retention_ms: int | None = None) -> None: ...
    def list_declared_topics(self) -> list[tuple[str, str, int | None, int]]: ...
    def register_subscription(
        self,
        topic: str,
        subscription_name: str,
        task_name: str,
        queue: str = "default",
        durable: bool = True,
        owner_worker_id: str | None = None,
        priority: int | None = None,
        max_retries: int | None = None,
        timeout_ms: int | None = None,
        mode: str = "fanout",
    ) -> None: ...
    def unsubscribe(self, topic: str, subscription_name: str) -> bool: ...
    def set_subscription_active(self, topic: str, subscription_name: str, active: bool) -> bool: ...
    def list_subscriptions(self, topic: str | None = None) -> list[tuple[str, str, str, str, bool, bool]]: ...
    def reap_ephemeral_subscriptions(self, worker_id: str | None = None) -> int: ...
    def read_topic_messages(self, topic: str, subscription_name: str, limit: int) -> list[_TopicMessage]: ...
    def ack_topic_cursor(self, topic: str, subscription_name: str, cursor: str) -> bool: ...
    def lease_topic_messages(
        self, topic: str, subscription_name: str, limit: int, visibility_ms: int
    ) -> list[_TopicMessage]: ...
    def ack_message(self, topic: str, subscription_name: str, message_id: str) -> bool: ...
    def nack_message(self, topic: str, subscription_name: str, message_id: str) -> bool: ...
    def topic_log_stats(self) -> list[tuple[str, str, str | None, int, int | None]]: ...
    def topic_backlog_stats(
        self,
    ) -> list[tuple[str, str, str, str, bool, bool, int, int, int, int | None]]: ...
    # Python workflows: submission, run queries, definition and trace lookups
    def submit_workflow(
        self,
        name: str,
        version: int,
        dag_bytes: bytes | bytearray | Sequence[int],
        step_metadata_json: str,
        node_payloads: Mapping[str, bytes | bytearray | Sequence[int]],
        queue_default: str = "default",
        params_json: str | None = None,
        deferred_node_names: _Texts | None = None,
        parent_run_id: str | None = None,
        parent_node_name: str | None = None,
        cache_hit_nodes: Mapping[str, str] | None = None,
        traceparent: str | None = None,
        tracestate: str | None = None,
    ) -> PyWorkflowHandle: ...
    def get_workflow_run_status(self, run_id: str) -> PyWorkflowRunStatus: ...
    def get_workflow_run_detail(self, run_id: str) -> tuple[PyWorkflowRun, list[PyWorkflowRunNode]]: ...
    def get_child_workflow_runs(self, parent_run_id: str) -> list[PyWorkflowRun]: ...
    def get_base_run_node_data(self, base_run_id: str) -> list[tuple[str, str, str | None]]: ...
    def list_workflow_runs(
        self, definition_name: str | None = None, state: RunState | None = None, limit: int = 50, offset: int = 0
    ) -> list[PyWorkflowRun]: ...
    def list_workflow_runs_after(
        self, definition_name: str | None = None, state: RunState | None = None, limit: int = 50,
        after: str | None = None
    ) -> tuple[list[PyWorkflowRun], str | None]: ...
    def get_workflow_definition_dag(self, run_id: str) -> bytes: ...
    def get_workflow_step_metadata(self, run_id: str) -> str: ...
    def get_workflow_definition(self, name: str, version: int) -> tuple[bytes, str] | None: ...
    def get_workflow_trace_carrier(self, run_id: str) -> dict[str, str]: ...
    # Workflow run lifecycle: finalisation, compensation, cancellation.
    def finalize_run_if_terminal(self, run_id: str) -> RunState | None: ...
    def set_workflow_run_completed_with_failures(self, run_id: str) -> bool: ...
    def set_workflow_run_compensating(self, run_id: str) -> bool: ...
    def set_workflow_run_compensated(self, run_id: str, completed_at: int) -> bool: ...
    def set_workflow_run_compensation_failed(
        self, run_id: str, completed_at: int, error: str | None = None
    ) -> bool: ...
    def set_workflow_node_compensation_job(
        self, run_id: str, node_name: str, compensation_job_id: str, started_at: int
    ) -> None: ...
    def create_workflow_node_compensation_job(
        self,
        run_id: str,
        node_name: str,
        task_name: str,
        payload: _Bytes,
        unique_key: str,
        metadata: str,
        started_at: int,
        queue: str = "default",
        priority: int | None = None,
        max_retries: int | None = None,
        depends_on: str | None = None,
    ) -> str | None: ...
    def set_workflow_node_compensated(self, run_id: str, node_name: str, completed_at: int) -> None: ...
    def set_workflow_node_compensation_failed(
        self, run_id: str, node_name: str, error: str, completed_at: int
    ) -> None: ...
    def cancel_workflow_run(self, run_id: str) -> None: ...
    # Workflow node results, fan-out and node states.
    def mark_workflow_node_result(
        self,
        job_id: str,
        succeeded: bool,
        error: str | None = None,
        skip_cascade: bool = False,
        result_hash: str | None = None,
        job: PyJob | None = None,
        run_id: str | None = None,
        node_name: str | None = None,
    ) -> tuple[str, str, RunState | None] | None: ...
    def workflow_node_of_job(self, job: PyJob, run_id: str, node_name: str) -> PyWorkflowRunNode | None: ...
    def mark_workflow_node_results(
        self, run_id: str, results: Sequence[tuple[str, bool, str | None]], skip_cascade: bool = False
    ) -> RunState | None: ...
    def expand_fan_out(
        self,
        run_id: str,
        parent_node_name: str,
        child_names: _Texts,
        child_payloads: Sequence[_Bytes],
        task_name: str,
        queue: str,
        max_retries: int,
        timeout_ms: int,
        priority: int,
    ) -> list[str]: ...
    def check_fan_out_completion(
        self, run_id: str, parent_node_name: str, recount: bool = False
    ) -> tuple[bool, list[str]] | None: ...
    def create_deferred_job(
        self,
        run_id: str,
        node_name: str,
        payload: _Bytes,
        task_name: str,
        queue: str,
        max_retries: int | None,
        timeout_ms: int | None,
        priority: int | None,
    ) -> str: ...
    def set_workflow_node_running(self, run_id: str, node_name: str) -> None: ...
    def set_workflow_node_fan_out_count(self, run_id: str, node_name: str, count: int) -> None: ...
    def fail_workflow_node(self, run_id: str, node_name: str, error: str) -> None: ...
    def skip_workflow_node(self, run_id: str, node_name: str) -> None: ...
    def skip_unstarted_workflow_node(self, run_id: str, node_name: str) -> bool: ...
    def set_workflow_node_waiting_approval(self, run_id: str, node_name: str) -> bool: ...
    # Raises the orvane.exceptions refusals NotAGate, GateNotWaiting,
    # GateAlreadyDecided and WorkflowRunClosed (all ValueError); the same
    # answer again returns quietly.
    def resolve_workflow_gate(self, run_id: str, node_name: str, approved: bool, error: str | None = None) -> None: ...

@final
class PyJob(metaclass=_nb_type):
    @property
    def id(self) -> str: ...
    @property
    def queue(self) -> str: ...
    @property
    def task_name(self) -> str: ...
    @property
    def priority(self) -> int: ...
    @property
    def retry_count(self) -> int: ...
    @property
    def max_retries(self) -> int: ...
    @property
    def created_at(self) -> int: ...
    @property
    def scheduled_at(self) -> int: ...
    @property
    def started_at(self) -> int | None: ...
    @property
    def completed_at(self) -> int | None: ...
    @property
    def error(self) -> str | None: ...
    @property
    def timeout_ms(self) -> int: ...
    @property
    def unique_key(self) -> str | None: ...
    @property
    def progress(self) -> int | None: ...
    @property
    def metadata(self) -> str | None: ...
    @property
    def notes(self) -> str | None: ...
    @property
    def namespace(self) -> str | None: ...
    @property
    def enqueued_by(self) -> str | None: ...
    @property
    def status(self) -> str: ...
    @property
    def payload_bytes(self) -> bytes: ...
    @property
    def result_bytes(self) -> bytes | None: ...

@final
class PyTaskConfig(metaclass=_nb_type):
    name: str
    max_retries: int | None
    retry_backoff: float
    timeout: int | None
    priority: None
    rate_limit: str | None
    queue: str
    circuit_breaker_threshold: int | None
    circuit_breaker_window: int | None
    circuit_breaker_cooldown: int | None
    retry_delays: list[float] | None
    max_retry_delay: int | None
    max_concurrent: int | None
    circuit_breaker_half_open_probes: int | None
    circuit_breaker_half_open_success_rate: float | None
    max_in_flight_per_task: int | None
    retry_budget: str | None
    on_excess: str | None
    def __init__(
        self,
        name: str,
        max_retries: int | None = None,
        retry_backoff: float = 1.0,
        timeout: int | None = None,
        priority: None = None,
        rate_limit: str | None = None,
        queue: str = ...,
        circuit_breaker_threshold: int | None = None,
        circuit_breaker_window: int | None = None,
        circuit_breaker_cooldown: int | None = None,
        retry_delays: Sequence[float] | None = None,
        max_retry_delay: int | None = None,
        max_concurrent: int | None = None,
        circuit_breaker_half_open_probes: int | None = None,
        circuit_breaker_half_open_success_rate: float | None = None,
        max_in_flight_per_task: int | None = None,
        retry_budget: str | None = None,
        on_excess: str | None = None,
    ) -> None: ...

@final
class StepSession(metaclass=_nb_type):
    def begin_run(self, name: str, key: str | None = None) -> StepDecision: ...
    def commit_run(self, decision: StepDecision, encoded: bytes) -> None: ...
    def sleep_for(self, duration_ms: int, name: str | None = None, key: str | None = None) -> StepSleepOutcome: ...
    def sleep_until(self, wake_at: int, name: str | None = None, key: str | None = None) -> StepSleepOutcome: ...
    def run_key(self) -> str: ...
    def idempotency_key(self, step_key: str) -> str: ...
    def finish(self) -> None: ...

@final
class StepDecision(metaclass=_nb_type):
    @property
    def memoized(self) -> bytes | None: ...
    @property
    def step_key(self) -> str: ...
    @property
    def idempotency_key(self) -> str: ...

@final
class StepSleepOutcome(metaclass=_nb_type):
    @property
    def step_key(self) -> str: ...
    @property
    def elapsed(self) -> bool: ...
    @property
    def wake_at(self) -> int: ...

@final
class WorkerSteps(metaclass=_nb_type):
    @property
    def owner(self) -> str: ...
    def open_step_session(self, job_id: str, attempt: int) -> StepSession: ...

@final
class AttachedSteps(metaclass=_nb_type):
    # `relay.commit(job_id, seq, step_key, kind, wake_at, result)` answers
    # with the step_ack's fields: ok, already, wake_at, error, failure.
    def __init__(self, relay: Any, job_frame: str, snapshot: _Bytes, supported: bool) -> None: ...
    def open_step_session(self, job_id: str, attempt: int) -> StepSession: ...

def derive_step_key(name: str, key: str | None = None, occurrence: int = 0) -> str: ...

@final
class Executor(metaclass=_nb_type):
    def __init__(
        self,
        address: str,
        app_path: str,
        tasks: _Texts,
        slots: int,
        token: str | None = None,
        executor_id: str | None = None,
        tls_ca: str | os.PathLike[str] | None = None,
        tls_cert: str | os.PathLike[str] | None = None,
        tls_key: str | os.PathLike[str] | None = None,
    ) -> None: ...
    def wait(self, timeout_ms: int) -> bool: ...
    def stop(self) -> None: ...
    def shutdown(self) -> None: ...
    def is_running(self) -> bool: ...
    @property
    def scheduler_id(self) -> str: ...
    @property
    def executor_id(self) -> str: ...
    @property
    def peer(self) -> str: ...

@final
class PyResultSender(metaclass=_nb_type):
    # Each report answers True when taken, False when the result channel is
    # full (retry later) and None once the run has ended.
    def try_report_success(
        self, job_id: str, task_name: str, result: _Bytes | None, wall_time_ns: int, *, epoch: int | None = None
    ) -> bool | None: ...
    def try_report_failure(
        self,
        job_id: str,
        task_name: str,
        error: str,
        retry_count: int,
        max_retries: int,
        wall_time_ns: int,
        should_retry: bool,
        *,
        epoch: int | None = None,
    ) -> bool | None: ...
    def try_report_cancelled(
        self, job_id: str, task_name: str, wall_time_ns: int, *, epoch: int | None = None
    ) -> bool | None: ...
    def try_report_slept(
        self, job_id: str, task_name: str, wake_at: int, wall_time_ns: int, *, epoch: int | None = None
    ) -> bool | None: ...

@final
class PyJobPermit(metaclass=_nb_type):
    def release(self) -> None: ...
    def begin(self) -> str: ...
    @property
    def epoch(self) -> int | None: ...
    @property
    def timeout_ms(self) -> int: ...

# Python workflows: the builder and the view classes
@final
class PyWorkflowBuilder(metaclass=_nb_type):
    def __init__(self) -> None: ...
    def add_step(
        self,
        name: str,
        task_name: str,
        after: _Texts | None = None,
        queue: str | None = None,
        max_retries: int | None = None,
        timeout_ms: int | None = None,
        priority: int | None = None,
        args_template: str | None = None,
        kwargs_template: str | None = None,
        fan_out: str | None = None,
        fan_in: str | None = None,
        condition: str | None = None,
    ) -> None: ...
    def step_count(self) -> int: ...
    def step_names(self) -> list[str]: ...
    def serialize(self) -> tuple[bytes, str]: ...

@final
class PyWorkflowHandle(metaclass=_nb_type):
    @property
    def run_id(self) -> str: ...
    @property
    def name(self) -> str: ...
    @property
    def definition_id(self) -> str: ...

@final
class PyWorkflowRunStatus(metaclass=_nb_type):
    @property
    def run_id(self) -> str: ...
    @property
    def state(self) -> RunState: ...
    @property
    def started_at(self) -> int | None: ...
    @property
    def completed_at(self) -> int | None: ...
    @property
    def error(self) -> str | None: ...
    def node_statuses(self) -> dict[str, dict[str, str | None]]: ...

@final
class PyWorkflowRun(metaclass=_nb_type):
    @property
    def id(self) -> str: ...
    @property
    def definition_id(self) -> str: ...
    @property
    def state(self) -> RunState: ...
    @property
    def params(self) -> str | None: ...
    @property
    def started_at(self) -> int | None: ...
    @property
    def completed_at(self) -> int | None: ...
    @property
    def error(self) -> str | None: ...
    @property
    def parent_run_id(self) -> str | None: ...
    @property
    def parent_node_name(self) -> str | None: ...
    @property
    def created_at(self) -> int: ...

@final
class PyWorkflowRunNode(metaclass=_nb_type):
    @property
    def node_name(self) -> str: ...
    @property
    def status(self) -> NodeStatus: ...
    @property
    def job_id(self) -> str | None: ...
    @property
    def result_hash(self) -> str | None: ...
    @property
    def fan_out_count(self) -> int | None: ...
    @property
    def started_at(self) -> int | None: ...
    @property
    def completed_at(self) -> int | None: ...
    @property
    def error(self) -> str | None: ...
    @property
    def compensation_job_id(self) -> str | None: ...
    @property
    def compensation_started_at(self) -> int | None: ...
    @property
    def compensation_completed_at(self) -> int | None: ...
    @property
    def compensation_error(self) -> str | None: ...
