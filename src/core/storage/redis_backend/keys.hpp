// How every key and channel of the backend is named, in one place: each key
// family has one builder here, and nothing else joins key parts. A key is
// the prefix (which carries its own trailing ":"), then its parts joined by
// ":" as they are (no escaping). A namespace enters a key as its segment:
// "-" without one, else its byte length, ":" and the name ("acme" gives
// "4:acme"), so that no namespace can pose as another key family.
//
// A "..._prefix" builder gives the key of its family without the last part,
// for a script that completes it with an id it reads (ARGV carries it).
//
// scripts/check_redis_keys.py fails a source of the backend or of the
// workflow store that spells a family name outside this file's builders.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/job.hpp"

namespace orvane::storage::redis_backend {

std::string namespace_segment(const std::optional<std::string>& ns);

// Live jobs. job:<id> the document; job:<id>:dependents and :depends_on the
// dependency edges; jobs:status:<n> one set per live status number;
// jobs:all every live id by creation; queue:<queue>:pending the claim order.
std::string job_key(std::string_view prefix, std::string_view id);
std::string job_key_prefix(std::string_view prefix);
std::string job_dependents_key(std::string_view prefix, std::string_view id);
std::string job_depends_on_key(std::string_view prefix, std::string_view id);
// ":depends_on", which follows job:<id> in the key above, for a script that
// reads the edges of the ids it meets.
std::string_view depends_on_suffix();
std::string status_key(std::string_view prefix, JobStatus status);
std::string jobs_all_key(std::string_view prefix);
std::string cancel_requested_key(std::string_view prefix);
std::string jobs_by_queue_key(std::string_view prefix, std::string_view queue);
std::string jobs_by_queue_prefix(std::string_view prefix);
std::string jobs_by_task_key(std::string_view prefix, std::string_view task);
std::string jobs_by_task_prefix(std::string_view prefix);
std::string by_ns_key(std::string_view prefix, const std::optional<std::string>& ns);
std::string pending_key(std::string_view prefix, std::string_view queue);
std::string unique_key(std::string_view prefix, const std::optional<std::string>& ns, std::string_view unique);
// "jobs:unique:<seg>:": a namespace's unique key without its name.
std::string unique_prefix(std::string_view prefix, const std::optional<std::string>& ns);
std::string debounce_key(std::string_view prefix, const std::optional<std::string>& ns, std::string_view debounce);
// "jobs:debounce:<seg>:": a namespace's debounce key without its name.
std::string debounce_prefix(std::string_view prefix, const std::optional<std::string>& ns);
std::string job_steps_key(std::string_view prefix, std::string_view id);
std::string job_errors_key(std::string_view prefix, std::string_view id);
std::string job_errors_prefix(std::string_view prefix);
std::string job_errors_by_ns_key(std::string_view prefix, const std::optional<std::string>& ns);

// Execution claims (see execution_claims.hpp for the value).
std::string exec_claim_key(std::string_view prefix, std::string_view id);
std::string exec_claim_prefix(std::string_view prefix);
std::string exec_claims_by_time_key(std::string_view prefix);
std::string claim_settle_key(std::string_view prefix, std::string_view id);
std::string claim_settle_prefix(std::string_view prefix);

// The archive of finished jobs.
std::string archived_key(std::string_view prefix, std::string_view id);
std::string archived_key_prefix(std::string_view prefix);
std::string archived_all_key(std::string_view prefix);
std::string archived_expiry_key(std::string_view prefix);
std::string archived_status_key(std::string_view prefix, JobStatus status);
std::string archived_by_queue_key(std::string_view prefix, std::string_view queue);
std::string archived_by_queue_prefix(std::string_view prefix);
std::string archived_by_ns_key(std::string_view prefix, const std::optional<std::string>& ns);
// archived:by_created:<n>: the archived ids of status n scored by their
// creation time, the order the job listings read the archive in;
// jobs:listing_order:backfilled marks an older store's rebuild done.
std::string archived_by_created_key(std::string_view prefix, JobStatus status);
std::string listing_order_backfilled_key(std::string_view prefix);
// jobs:listing_order:mixed marks that a writer of the previous release
// changed the archive lately; jobs:listing_order:checked spaces out the
// whole comparisons of the archive's order made while it is set.
std::string listing_order_mixed_key(std::string_view prefix);
std::string listing_order_checked_key(std::string_view prefix);

// The families whose namespace index an older store rebuilds once:
// "<family>:by_ns:cursor" resumes the rebuild, "<family>:by_ns:backfilled"
// marks it done.
enum class IndexedFamily { Jobs, Archived, DeadLetters };
std::string ns_backfill_cursor_key(std::string_view prefix, IndexedFamily family);
std::string ns_backfilled_key(std::string_view prefix, IndexedFamily family);

// Dead letters.
std::string dlq_key(std::string_view prefix, std::string_view id);
std::string dlq_all_key(std::string_view prefix);
std::string dlq_by_ns_key(std::string_view prefix, const std::optional<std::string>& ns);

// Task metrics, breakers, workers, settings, limits, locks, replays, logs.
std::string metric_key(std::string_view prefix, std::string_view id);
std::string metrics_all_key(std::string_view prefix);
std::string metrics_by_task_key(std::string_view prefix, std::string_view task);
// cb:<task> a task's breaker; cbs:all the set of every task with one (an
// older store kept that set at cb:all, the key of a task named "all", and
// has it moved when a handle opens).
std::string breaker_key(std::string_view prefix, std::string_view task);
std::string breakers_key(std::string_view prefix);
std::string worker_key(std::string_view prefix, std::string_view id);
std::string workers_all_key(std::string_view prefix);
std::string settings_key(std::string_view prefix);
std::string rate_limit_key(std::string_view prefix, std::string_view name);
std::string lock_key(std::string_view prefix, std::string_view name);
// A SCAN pattern matching every lock key.
std::string lock_pattern(std::string_view prefix);
std::string replay_key(std::string_view prefix, std::string_view id);
std::string replay_by_original_key(std::string_view prefix, std::string_view original_job_id);
std::string log_key(std::string_view prefix, std::string_view id);
std::string logs_all_key(std::string_view prefix);
std::string logs_by_job_key(std::string_view prefix, std::string_view job_id);
// "queues:paused" without a namespace, "queues:paused:<seg>" with one.
std::string paused_queues_key(std::string_view prefix, const std::optional<std::string>& ns);

// Periodic tasks: periodic:<seg>:<name> each task, periodic:due the schedule.
std::string periodic_key(std::string_view prefix, const std::optional<std::string>& ns, std::string_view name);
// "periodic:", which every task key (and the schedule's) begins with.
std::string periodic_key_prefix(std::string_view prefix);
std::string periodic_due_key(std::string_view prefix);

// Topics and subscriptions.
std::string topics_key(std::string_view prefix);
std::string topic_stream_key(std::string_view prefix, std::string_view topic);
std::string sub_key(std::string_view prefix, std::string_view topic, std::string_view subscription);
std::string sub_pending_key(std::string_view prefix, std::string_view topic, std::string_view subscription);
std::string sub_running_key(std::string_view prefix, std::string_view topic, std::string_view subscription);
std::string sub_dead_key(std::string_view prefix, std::string_view topic, std::string_view subscription);
std::string deliveries_key(std::string_view prefix, std::string_view topic, std::string_view subscription);
std::string subs_all_key(std::string_view prefix);
std::string subs_by_topic_key(std::string_view prefix, std::string_view topic);
std::string subs_by_owner_key(std::string_view prefix, std::string_view owner);

// The audit trail; `ns` is the namespace name ("" for none).
std::string audit_record_key(std::string_view prefix, std::string_view id);
std::string audit_all_key(std::string_view prefix, std::string_view ns);
std::string audit_read_key(std::string_view prefix, std::string_view ns);
std::string audit_token_key(std::string_view prefix, std::string_view ns, std::string_view token);
std::string audit_target_key(std::string_view prefix, std::string_view ns, std::string_view kind,
                             std::string_view target);

// The wake channel of a queue.
std::string notify_channel(std::string_view prefix, const std::optional<std::string>& ns, std::string_view queue);

// The workflow store: wf:def:<id>, wf:def:by_name:<name>, wf:run:<id>,
// wf:runs:all, wf:runs:by_state:<state>, wf:runs:by_def:<id>,
// wf:runs:by_name:<name>, wf:children:<run>, wf:node:<run>:<node> and
// wf:run_nodes:<run>.
std::string wf_definition_key(std::string_view prefix, std::string_view id);
std::string wf_definition_by_name_key(std::string_view prefix, std::string_view name);
std::string wf_run_key(std::string_view prefix, std::string_view id);
std::string wf_runs_all_key(std::string_view prefix);
std::string wf_runs_by_state_key(std::string_view prefix, std::string_view state);
std::string wf_runs_by_state_prefix(std::string_view prefix);
std::string wf_runs_by_definition_key(std::string_view prefix, std::string_view definition_id);
std::string wf_runs_by_name_key(std::string_view prefix, std::string_view name);
std::string wf_children_key(std::string_view prefix, std::string_view parent_run_id);
std::string wf_node_key(std::string_view prefix, std::string_view run_id, std::string_view node);
std::string wf_run_nodes_key(std::string_view prefix, std::string_view run_id);

// One key per id of one family, in order.
std::vector<std::string> job_keys(std::string_view prefix, const std::vector<std::string>& ids);
std::vector<std::string> exec_claim_keys(std::string_view prefix, const std::vector<std::string>& ids);
std::vector<std::string> claim_settle_keys(std::string_view prefix, const std::vector<std::string>& ids);

}  // namespace orvane::storage::redis_backend
