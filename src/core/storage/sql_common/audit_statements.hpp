// Statements on `audit_log`: one row per recorded dashboard action, inserted
// in batches by the audit recorder's writer and never updated; only the
// recorder's prune deletes them. Pure functions over values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/records.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// One record, bound in table order. An absent target kind or target is
// DEFAULT on PostgreSQL and left out with its column on SQLite; either way
// the column is null. A record whose id is stored already is skipped.
Statement audit_log_insert(Dialect d, const AuditRecord& record);
// Up to `limit` ids of the namespace's rows recorded before `cutoff` (and
// with that access, when one is given); the database picks which.
Statement audit_log_purge_ids(Dialect d, std::string_view ns, int64_t cutoff, std::optional<std::string_view> access,
                              int64_t limit);
Statement audit_log_delete_ids(Dialect d, std::vector<std::string> ids);

}  // namespace orvane::storage::sql_common
