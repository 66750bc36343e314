// Statements on `dashboard_settings`, a flat map of text keys to text values.
// Both dialects use the same INSERT ... ON CONFLICT shapes (never REPLACE), so
// each statement differs between them only in quoting and placeholders. The
// compare-and-set forms are single statements: of two writers with the same
// expectation exactly one changes a row. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// key, value, updated_at of one key (LIMIT 1), or of every key.
Statement setting_by_key(Dialect d, std::string_view key);
Statement settings_all(Dialect d);
Statement setting_delete(Dialect d, std::string_view key);
// Writes `value` only while the row holds exactly `expected`.
Statement setting_update_if(Dialect d, std::string_view key, std::string_view expected, std::string_view value,
                            int64_t updated_at);

}  // namespace orvane::storage::sql_common
