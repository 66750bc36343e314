// UPDATE and DELETE statements on `jobs`. Several are compare-and-set
// writes: the WHERE clause names the status the row must still have and the
// caller decides from the changed-row count. With a namespace, the composed
// ones add (jobs.namespace = $n) last. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

Statement update_job_run_time(Dialect d, std::string_view id, int64_t scheduled_at);
Statement update_job_run_time_and_payload(Dialect d, std::string_view id, int64_t scheduled_at,
                                          std::string_view payload);
// Pending -> Running at the claim time.
Statement update_job_start(Dialect d, std::string_view id, int64_t claim_time);
// Running -> Pending at the wake time (sleep step).
Statement update_job_pending_from_running(Dialect d, std::string_view id, int64_t wake_at);
// Running -> Pending now, with the cancel request cleared.
Statement update_job_requeue_running(Dialect d, std::string_view id, int64_t now_ms,
                                     std::optional<std::string_view> ns = std::nullopt);
// Sets cancel_requested on a Running job.
Statement update_job_cancel_requested(Dialect d, std::string_view id, std::optional<std::string_view> ns);
Statement update_job_progress(Dialect d, std::string_view id, int32_t progress, std::optional<std::string_view> ns);
// Back to Pending at `run_at`, start/end times and error cleared.
Statement update_job_reschedule(Dialect d, std::string_view id, int64_t run_at, std::optional<std::string_view> ns);
// As reschedule, and retry_count incremented in the database (saturating at
// the largest 32-bit value).
Statement update_job_retry(Dialect d, std::string_view id, int64_t run_at, std::optional<std::string_view> ns);

Statement delete_job(Dialect d, std::string_view id);

}  // namespace orvane::storage::sql_common
