// Reads and deletes of `dead_letter`: the auto-retry candidates, the row a
// retry re-creates its job from, the delete of one entry, and the id batches
// of the retention purges and the row quota. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {

// The 16 listing columns (dead_entry_from_row reads them).
std::vector<Expr> dead_letter_summary_columns();

// Entries failed at or before `cutoff` with fewer than `max_retries`
// re-creations, of the listed queues, not shed, of the namespace (none:
// entries without one), oldest first.
Statement dlq_retry_candidates_select(Dialect d, int64_t cutoff, uint32_t max_retries,
                                      std::optional<std::string_view> ns, const std::vector<std::string>& queues,
                                      int64_t limit);
// queue, task_name, payload, metadata, notes, priority, max_retries,
// timeout_ms, result_ttl_ms, namespace, dlq_retry_count, origin_job_id,
// original_job_id, job_metadata, enqueued_by of one entry, LIMIT 1.
Statement dead_letter_retry_source(Dialect d, std::string_view id);
Statement dead_letter_delete(Dialect d, std::string_view id);

Statement dead_letter_count_in_namespace(Dialect d, std::optional<std::string_view> ns);
// Ids of the namespace's oldest entries (by failure time, then id).
Statement dead_letter_oldest_ids(Dialect d, std::optional<std::string_view> ns, int64_t limit);
// Ids of entries without a time-to-live of their own that failed before `cutoff`.
Statement dead_letter_expired_ids(Dialect d, int64_t cutoff, int64_t limit);
// Ids of entries whose own time-to-live ran out before `now`.
Statement dead_letter_ttl_expired_ids(Dialect d, int64_t now, int64_t limit);

// Retention batches of any table keyed by `id`: ids whose `time_column`
// lies before the cutoff, and the delete of exactly those ids.
Statement ids_older_than(Dialect d, std::string_view table, std::string_view time_column, int64_t cutoff,
                         int64_t limit);
Statement delete_ids(Dialect d, std::string_view table, std::vector<std::string> ids);

}  // namespace orvane::storage::sql_common
