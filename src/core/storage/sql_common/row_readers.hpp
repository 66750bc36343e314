// Records read from the rows of the SQL backends' result sets, written once
// for both: `Row` is a backend's row type, with the readers text, int64,
// int32, boolean, float64, blob and their opt_ forms taking a column index.
// Each reader takes the columns in the order the statements of this
// directory select them (job_columns.hpp, archive_reads.hpp,
// dead_letter_reads.hpp, coordination_statements.hpp, worker_statements.hpp,
// task_log_statements.hpp, task_metric_statements.hpp,
// replay_history_statements.hpp).
// Pure functions over the row; thread-safe as the row is.
#pragma once

#include <cstddef>

#include "core/records/bucket_row.hpp"
#include "core/records/dead_letter_entry.hpp"
#include "core/records/job.hpp"
#include "core/records/job_error_entry.hpp"
#include "core/records/lock_row.hpp"
#include "core/records/records.hpp"
#include "core/records/worker_record.hpp"

namespace orvane::storage::sql_common {

// The leading columns that live and archived job rows share, through
// `namespace`; `full` rows also carry payload and result. Gives the index of
// the first column after them.
template <class Row>
size_t read_shared_job_columns(const Row& r, Job& j, bool full) {
  size_t i = 0;
  j.id = r.text(i++);
  j.queue = r.text(i++);
  j.task_name = r.text(i++);
  if (full) j.payload = r.blob(i++);
  j.status = job_status_from_number(r.int64(i++));
  j.priority = r.int32(i++);
  j.created_at = r.int64(i++);
  j.scheduled_at = r.int64(i++);
  j.started_at = r.opt_int64(i++);
  j.completed_at = r.opt_int64(i++);
  j.retry_count = r.int32(i++);
  j.max_retries = r.int32(i++);
  if (full) j.result = r.opt_blob(i++);
  j.error = r.opt_text(i++);
  j.timeout_ms = r.int64(i++);
  j.unique_key = r.opt_text(i++);
  j.progress = r.opt_int32(i++);
  j.metadata = r.opt_text(i++);
  j.notes = r.opt_text(i++);
  j.cancel_requested = r.boolean(i++);
  j.expires_at = r.opt_int64(i++);
  j.result_ttl_ms = r.opt_int64(i++);
  j.namespace_ = r.opt_text(i++);
  return i;
}

// A `jobs` row of job_columns (full) or job_summary_columns: live rows carry
// has_deps and debounce_key between namespace and enqueued_by.
template <class Row>
Job live_job_from_row(const Row& r, bool full) {
  Job j;
  const size_t i = read_shared_job_columns(r, j, full);
  j.has_deps = r.boolean(i);
  j.debounce_key = r.opt_text(i + 1);
  j.enqueued_by = r.opt_text(i + 2);
  return j;
}

// An `archived_jobs` row: enqueued_by right after namespace.
template <class Row>
Job archived_job_from_row(const Row& r, bool full) {
  Job j;
  j.enqueued_by = r.opt_text(read_shared_job_columns(r, j, full));
  return j;
}

// A rate_limits row: key, tokens, max_tokens, refill_rate, last_refill.
template <class Row>
BucketRow bucket_from_row(const Row& r) {
  return BucketRow{r.text(0), r.float64(1), r.float64(2), r.float64(3), r.int64(4)};
}

// A distributed_locks row: lock_name, owner_id, acquired_at, expires_at.
template <class Row>
LockRow lock_from_row(const Row& r) {
  return LockRow{r.text(0), r.text(1), r.int64(2), r.int64(3)};
}

template <class Row>
CircuitBreakerState breaker_from_row(const Row& r) {
  CircuitBreakerState b;
  b.task_name = r.text(0);
  b.state = r.int32(1);
  b.failure_count = r.int32(2);
  b.last_failure_at = r.opt_int64(3);
  b.opened_at = r.opt_int64(4);
  b.half_open_at = r.opt_int64(5);
  b.threshold = r.int32(6);
  b.window_ms = r.int64(7);
  b.cooldown_ms = r.int64(8);
  b.half_open_max_probes = r.int32(9);
  b.half_open_success_rate = r.float64(10);
  b.half_open_probe_count = r.int32(11);
  b.half_open_success_count = r.int32(12);
  b.half_open_failure_count = r.int32(13);
  return b;
}

// A dead_letter row of dead_letter_list_columns.
template <class Row>
DeadJobEntry dead_entry_from_row(const Row& r) {
  DeadJobEntry e;
  e.id = r.text(0);
  e.original_job_id = r.text(1);
  e.queue = r.text(2);
  e.task_name = r.text(3);
  e.error = r.opt_text(4);
  e.retry_count = r.int32(5);
  e.failed_at = r.int64(6);
  e.metadata = r.opt_text(7);
  e.notes = r.opt_text(8);
  e.priority = r.int32(9);
  e.max_retries = r.int32(10);
  e.timeout_ms = r.int64(11);
  e.result_ttl_ms = r.opt_int64(12);
  e.namespace_ = r.opt_text(13);
  e.dlq_retry_count = r.int32(14);
  e.origin_job_id = r.opt_text(15);
  return e;
}

// A workers row, the sixteen columns in table order.
template <class Row>
WorkerRecord worker_from_row(const Row& r) {
  return WorkerRecord{r.text(0),      r.int64(1),     r.text(2),      r.text(3),     r.opt_text(4),   r.opt_text(5),
                      r.opt_text(6),  r.int32(7),     r.opt_int64(8), r.opt_text(9), r.opt_int32(10), r.opt_text(11),
                      r.opt_text(12), r.opt_text(13), r.opt_text(14), r.opt_text(15)};
}

// A task_logs row, the eight columns in table order.
template <class Row>
LogEntry log_entry_from_row(const Row& r) {
  return LogEntry{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.opt_text(5), r.int64(6), r.opt_text(7)};
}

// A task_metrics row, the eight columns in table order.
template <class Row>
MetricEntry metric_entry_from_row(const Row& r) {
  return MetricEntry{r.text(0), r.text(1), r.text(2), r.int64(3), r.int64(4), r.boolean(5), r.int64(6), r.opt_text(7)};
}

// A replay_history row, the eight columns in table order.
template <class Row>
ReplayHistoryEntry replay_entry_from_row(const Row& r) {
  return ReplayHistoryEntry{r.text(0),     r.text(1),     r.text(2),     r.int64(3),
                            r.opt_blob(4), r.opt_blob(5), r.opt_text(6), r.opt_text(7)};
}

// A job_errors row: id, job_id, attempt, error, failed_at.
template <class Row>
JobErrorEntry job_error_from_row(const Row& r) {
  return JobErrorEntry{r.text(0), r.text(1), r.int32(2), r.text(3), r.int64(4)};
}

}  // namespace orvane::storage::sql_common
