// Lists, counts and statistics over `jobs`: the filtered list pages (offset
// and keyset), per-status statistics, the subscription backlog, admission
// counts, and the cancel-flag and claim-state reads. Pure functions; safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// The list filters; each present one adds one condition, in field order.
struct JobListFilters {
  std::optional<int32_t> status;
  std::optional<std::string> queue;
  std::optional<std::string> task_name;
  std::optional<std::string> metadata_like;  // matched anywhere: bound as %value%
  std::optional<std::string> error_like;     // likewise; % and _ stay wildcards
  std::optional<int64_t> created_after;      // inclusive
  std::optional<int64_t> created_before;     // inclusive
  std::optional<std::string> ns;             // absent: every namespace
};

// (created_at, id) of the last row of the previous page.
struct PageCursor {
  int64_t created_at = 0;
  std::string id;
};

// The filter chain (and the keyset cursor last) on `table`'s columns, nested
// to the left; empty when nothing is given. The archive lists reuse it.
std::optional<Cond> job_list_condition(std::string_view table, const JobListFilters& f,
                                       const std::optional<PageCursor>& cursor = std::nullopt);

Statement job_list_page(Dialect d, const JobListFilters& f, int64_t limit, int64_t offset);
Statement job_list_page_after(Dialect d, const JobListFilters& f, const std::optional<PageCursor>& cursor,
                              int64_t limit);

// (status, count) rows; the _queue forms give (queue, status, count).
Statement status_counts(Dialect d);
Statement status_counts_in_namespace(Dialect d, std::string_view ns);
Statement status_counts_of_queue(Dialect d, std::string_view queue);
Statement status_counts_of_queue_in_namespace(Dialect d, std::string_view queue, std::string_view ns);
Statement queue_status_counts(Dialect d);
Statement queue_status_counts_in_namespace(Dialect d, std::string_view ns);
// (topic, subscription_name, status, count) of Pending and Running subscription jobs.
Statement subscription_backlog_counts(Dialect d);
// (topic, subscription_name, earliest created_at) of Pending subscription jobs.
Statement subscription_oldest_pending(Dialect d);

// COUNT(*) of jobs in `status` in the namespace (none: jobs without one).
Statement namespace_status_count(Dialect d, int32_t status, std::optional<std::string_view> ns);
// COUNT(*) of the task's Running jobs (none: every namespace).
Statement running_count_of_task(Dialect d, std::string_view task_name, std::optional<std::string_view> ns);

// (cancel_requested, namespace) of a job, LIMIT 1.
Statement cancel_flag_of_job(Dialect d, std::string_view id);
// The ids among `ids` whose job has its cancel flag set, in chunks of
// kIdChunk ids.
std::vector<Statement> cancel_requested_among_chunks(Dialect d, std::span<const std::string> ids);
// (status, retry_count, namespace) of a job, LIMIT 1.
Statement claim_state_of_job(Dialect d, std::string_view id);
// PostgreSQL only: the same read with the job row locked (FOR UPDATE).
Statement claim_state_of_job_locked(std::string_view id);

}  // namespace orvane::storage::sql_common
