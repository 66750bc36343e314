// Row routines of the claim, completion, dependents and read operations of
// the SQLite backend: archive row decoding, the epoch draw, the dependency
// gate, the claim guard and the chunked child-row delete. Private to
// core/storage/sqlite.
//
// Thread-safety: each routine runs on the connection (and inside the
// transaction) of its caller, one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/dependency_gate.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/sql_db.hpp"
#include "core/storage/sqlite/connection.hpp"

namespace orvane::storage::sqlite {

inline constexpr std::string_view kLogTarget = "orvane_core::storage::sqlite";

// Archive rows: 24 columns (full) or 22 (listing: no payload, no result).
using sql_common::archived_job_columns;
using sql_common::archived_job_summary_columns;
Job archived_job_from_row(const Row& row);
Job archived_job_from_summary_row(const Row& row);

// Read by id from jobs, else from archived_jobs.
Result<std::optional<Job>> live_or_archived_job(Connection& conn, std::string_view id);

// A uniformly random epoch in 0..2^63-1 (sql_common/execution_claims.hpp).
using sql_common::draw_epoch;

// The dependency gate of a claim candidate (sql_common/dependency_gate.hpp).
using sql_common::DependencyGate;
Result<DependencyGate> dependency_gate(Connection& conn, std::string_view job_id);

// Child rows of archived jobs in chunks, then the archive rows; returns the
// archive rows deleted. With `with_logs` also errors, logs and metrics.
Result<uint64_t> delete_children_chunked(Connection& conn, std::span<const std::string> ids, bool with_logs);

using sql_common::ns_view;
using sql_common::visible_in;

}  // namespace orvane::storage::sqlite
