// INSERT statements on `jobs`: one job row, and the batch enqueue's chunks.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/records/new_job_row.hpp"
#include "core/storage/sql_common/statement.hpp"

namespace orvane::storage::sql_common {

// The 23 written columns of a job, in column (and bind) order: the row the
// records build with `storage::new_job_row`, borrowing from the job. Optional
// fields left empty take the column default (NULL); cancel_requested is
// always written as 0.
using JobRow = NewJobRow;

inline constexpr size_t kJobInsertChunk = 50;

Statement job_insert(Dialect d, const JobRow& row);

// At most kJobInsertChunk rows as one batch. PostgreSQL: one multi-row
// INSERT. SQLite: one job_insert per row inside a savepoint.
StatementBatch job_insert_chunk(Dialect d, std::span<const JobRow> rows);

// The rows cut, in input order, into chunks of at most 50; one batch per
// chunk. PostgreSQL: one multi-row INSERT per chunk. SQLite: one job_insert
// per row inside a savepoint per chunk. No rows: no batch.
std::vector<StatementBatch> job_insert_batch(Dialect d, std::span<const JobRow> rows);

}  // namespace orvane::storage::sql_common
