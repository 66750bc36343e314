// Statements on `job_errors`: one row per failed attempt, written once and
// later deleted. Pure functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// `ns` is the job's namespace, which scopes the row's retention.
Statement job_errors_insert(Dialect d, std::string_view id, std::string_view job_id, int32_t attempt,
                            std::string_view error, int64_t failed_at, std::optional<std::string_view> ns);
// id, job_id, attempt, error, failed_at; lowest attempt first.
Statement job_errors_by_job(Dialect d, std::string_view job_id);
// Rows older than `cutoff` of the namespace (none: rows without one), the
// scope of one namespace's retention.
Statement job_errors_expired_ids(Dialect d, int64_t cutoff, std::optional<std::string_view> ns, int64_t limit);
Statement job_errors_delete_ids(Dialect d, std::vector<std::string> ids);
Statement job_errors_expired_count(Dialect d, int64_t cutoff, std::optional<std::string_view> ns);
Statement job_errors_delete_by_jobs(Dialect d, std::vector<std::string> job_ids);

}  // namespace orvane::storage::sql_common
