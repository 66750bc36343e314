// Reads of `dead_letter`: the listing pages (by offset, by task, by keyset),
// the auto-retry candidates, the row a retry re-creates its job from, the id
// batches of the purge, the row quota and the two retention passes, and the
// counts of the retention preview. The explicit purge and the retention passes
// differ in scope: the purge takes a namespace when one is given, the passes
// never do; the row quota and the retry scan without a namespace see only rows
// without one. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/job_listing.hpp"
#include "core/storage/sql_common/builder.hpp"

namespace orvane::storage::sql_common {

// The 16 listing columns (dead_entry_from_row reads them): the row less
// payload, topic, subscription_name, shed, job_metadata and enqueued_by.
std::vector<Expr> dead_letter_list_columns();
// The 19 columns a retry reads (dead_letter_retry_job reads them): the row
// less topic, subscription_name and shed, in table order.
std::vector<Expr> dead_letter_retry_columns();

// Newest failure first; a namespace limits the rows to it (none: every
// namespace). Limit and offset are bound as given.
Statement dead_letters_page(Dialect d, int64_t limit, int64_t offset, std::optional<std::string_view> ns);
Statement dead_letters_by_task_page(Dialect d, std::string_view task_name, int64_t limit, int64_t offset,
                                    std::optional<std::string_view> ns);
// The entries strictly after `cursor` (failed_at, id) in the order
// failed_at DESC, id DESC, each filter only when given.
Statement dead_letters_after_page(Dialect d, const std::optional<KeysetCursor>& cursor,
                                  std::optional<std::string_view> ns, std::optional<std::string_view> queue,
                                  std::optional<std::string_view> task_name, int64_t limit);

// Entries failed at or before `cutoff` with fewer than `max_retries`
// re-creations, of the listed queues, not shed, of the namespace (none:
// entries without one), oldest first.
Statement dlq_retry_candidates_select(Dialect d, int64_t cutoff, uint32_t max_retries,
                                      std::optional<std::string_view> ns, const std::vector<std::string>& queues,
                                      int64_t limit);
// The retry columns of one entry, LIMIT 1.
Statement dead_letter_by_id_first(Dialect d, std::string_view id);

// COUNT(*) of the namespace's rows (none: rows without one).
Statement dead_letter_namespace_count(Dialect d, std::optional<std::string_view> ns);
// Ids of the namespace's oldest entries (by failure time, then id).
Statement dead_letter_trim_ids(Dialect d, std::optional<std::string_view> ns, int64_t limit);
// Ids of entries failed before `cutoff`, of the namespace when one is given.
Statement dead_letter_purge_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit);
// The retention selections, strict about the namespace (none: the entries
// without one). Ids of entries without a time-to-live of their own that
// failed before `cutoff`, and their count.
Statement dead_letter_ttl_window_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit);
Statement dead_letter_ttl_window_count(Dialect d, int64_t cutoff, std::optional<std::string_view> ns);
// Ids of entries whose own time-to-live ran out by `now` (failed_at +
// result_ttl_ms <= now), and their count.
Statement dead_letter_ttl_row_ids(Dialect d, int64_t now, std::optional<std::string_view> ns, int64_t limit);
Statement dead_letter_ttl_row_count(Dialect d, int64_t now, std::optional<std::string_view> ns);

}  // namespace orvane::storage::sql_common
