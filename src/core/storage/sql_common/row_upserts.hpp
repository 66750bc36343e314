// INSERT rows of tables that other subsystems own (workers, distributed
// locks, dashboard settings), built the same way
// as the job rows: optional values render as DEFAULT on PostgreSQL and drop
// out on SQLite, and an absent optional value also leaves its assignment out
// of the conflict SET list. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/worker_record.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// The registry row is the storage record itself: the columns in table order.
using WorkerRow = storage::WorkerRecord;

// PostgreSQL: INSERT ... ON CONFLICT (worker_id) DO UPDATE SET every present column.
Statement worker_upsert(const WorkerRow& row);
// SQLite: the same row as REPLACE INTO workers, so that an absent value is
// stored as NULL, whatever the row held.
Statement worker_replace(const WorkerRow& row);
// A worker's registration in the dialect's form above. The two differ in what
// a re-registration keeps: PostgreSQL keeps a stored value this registration
// lacks (a restarted worker's last health report, until its first
// heartbeat), SQLite's registration replaces the row whole. Each backend
// keeps the rows it has always written.
Statement worker_registration(Dialect d, const WorkerRow& row);

// PostgreSQL: ON CONFLICT (lock_name) DO NOTHING.
Statement lock_insert_if_absent(std::string_view lock_name, std::string_view owner_id, int64_t acquired_at,
                                int64_t expires_at);

Statement setting_upsert(Dialect d, std::string_view key, std::string_view value, int64_t updated_at);
// ON CONFLICT DO NOTHING: 0 changed rows means the key existed.
Statement setting_insert_if_absent(Dialect d, std::string_view key, std::string_view value, int64_t updated_at);

}  // namespace orvane::storage::sql_common
