// The batched purge driver: every bulk deletion of the SQL backends runs as a
// sweep of short batches (at most 500 rows each, at most 200 per sweep), each
// batch its own transaction inside the caller's callable. The driver keeps no
// state between sweeps; a capped sweep's backlog is found by the next one.
// Runs on the caller's thread; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/records/core_error.hpp"

namespace orvane::storage::sql_common::purge {

inline constexpr int64_t kBatchSize = 500;
inline constexpr int64_t kBatchCap = 200;

// Deletes at most `batch_size` (1 to 500) rows in one transaction of its own
// and returns how many it deleted.
using BatchDelete = std::function<Result<uint64_t>(int64_t batch_size)>;

// Runs batches until one comes back short, `limit` rows are gone (when a
// limit is given; 0 or below deletes nothing) or 200 batches have run (then a
// warning says the backlog resumes next tick). Returns the rows deleted, or
// the first failing batch's error; earlier batches stay committed.
Result<uint64_t> batched_delete(std::optional<int64_t> limit, const BatchDelete& batch);

}  // namespace orvane::storage::sql_common::purge
