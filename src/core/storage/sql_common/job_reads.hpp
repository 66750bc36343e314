// Reads of `jobs` that find work and single jobs: claim candidates, the
// unique-key and debounce lookups, reads by id, the bounded batches of
// expiry, queue purge and revocation, and the two maintenance scans. Each
// function returns the statement rendered for the dialect with its values
// bound in placeholder order. Pure functions; safe from any thread.
//
// Namespace tests: "strict" (no namespace means rows without one) in
// claim_candidates, debounce_candidates and unique_holder; "optional" (no
// namespace means every namespace) in the others that take one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

inline constexpr int64_t kDequeueCandidateLimit = 100;
inline constexpr int64_t kDebounceCandidateLimit = 8;
inline constexpr int64_t kJobBatchLimit = 500;

// Candidate rows a batch claim reads per queue: min(400, 4 * room), saturating.
int64_t batch_claim_candidate_limit(int64_t room);

// claim_candidate_columns of due Pending jobs of one queue in claim order. On
// PostgreSQL the rows are locked, skipping rows other claimers hold.
Statement claim_candidates(Dialect d, std::string_view queue, int64_t now_ms, std::optional<std::string_view> ns,
                           bool lifo, int64_t limit);
// Up to 8 Pending jobs holding the key, oldest created first (locked on PostgreSQL).
Statement debounce_candidates(Dialect d, std::string_view debounce_key, std::optional<std::string_view> ns);
// The live (Pending or Running) holder of a unique key, job_columns, LIMIT 1.
Statement unique_holder(Dialect d, std::string_view unique_key, std::optional<std::string_view> ns);
// COUNT(*) of Pending jobs of a queue in the namespace; without one across
// every namespace.
Statement pending_count_in_queue(Dialect d, std::string_view queue, std::optional<std::string_view> ns);
// COUNT(*) of the listed jobs still in `jobs` and not Complete.
Statement incomplete_dependency_count(Dialect d, std::span<const std::string> ids);
// Chunked form for long lists (sum the counts); empty list: no statement.
std::vector<Statement> incomplete_dependency_count_chunks(Dialect d, std::span<const std::string> ids);

Statement job_by_id(Dialect d, std::string_view id);
Statement job_namespace_by_id(Dialect d, std::string_view id);
Statement pending_job_by_id(Dialect d, std::string_view id);
Statement running_job_by_id(Dialect d, std::string_view id, std::optional<std::string_view> ns);

// Pending jobs among the ids (cascade to dependents); no order, no limit.
Statement pending_jobs_among_ids(Dialect d, std::span<const std::string> ids, std::optional<std::string_view> ns);
// Chunked form: run every chunk (in one transaction) and concatenate the rows.
std::vector<Statement> pending_jobs_among_ids_chunks(Dialect d, std::span<const std::string> ids,
                                                     std::optional<std::string_view> ns);

// Up to 500 Pending jobs whose expires_at lies strictly before now.
Statement expired_pending_batch(Dialect d, int64_t now_ms);
// The ids of up to 500 Pending jobs waiting on a job archived as anything
// but Complete (every namespace): jobs that can never run.
Statement doomed_pending_ids(Dialect d);
// Up to 500 Pending jobs of a queue or task; a namespace limits them to it.
Statement pending_batch_of_queue(Dialect d, std::string_view queue, std::optional<std::string_view> ns = std::nullopt);
Statement pending_batch_of_task(Dialect d, std::string_view task_name,
                                std::optional<std::string_view> ns = std::nullopt);

// Running jobs whose started_at + timeout_ms lies strictly before now.
Statement timed_out_jobs(Dialect d, int64_t now_ms, std::optional<std::string_view> ns);
// Running jobs among the ids (orphan recovery); no order, no limit.
Statement running_jobs_among_ids(Dialect d, std::span<const std::string> ids, std::optional<std::string_view> ns);
// Chunked form: run every chunk and concatenate the rows.
std::vector<Statement> running_jobs_among_ids_chunks(Dialect d, std::span<const std::string> ids,
                                                     std::optional<std::string_view> ns);

}  // namespace orvane::storage::sql_common
