// Batched purge driver. Stateless; runs on the caller's thread.
#include "core/storage/sql_common/purge.hpp"

#include <algorithm>
#include <limits>

#include "core/log/log.hpp"

namespace orvane::storage::sql_common::purge {

Result<uint64_t> batched_delete(std::optional<int64_t> limit, const BatchDelete& batch) {
  uint64_t total = 0;
  int64_t batches = 0;
  int64_t remaining = limit ? std::max<int64_t>(*limit, 0) : 0;
  while (true) {
    // The cap is tested before the limit, so a sweep whose 200th batch was
    // full warns even when that batch used the limit up.
    if (batches >= kBatchCap) {
      ORVANE_LOG_WARN("orvane_core::storage::sql_common::purge",
                      "purge sweep stopped at the {}-batch cap after {} rows; the backlog resumes "
                      "next tick",
                      kBatchCap, total);
      return total;
    }
    // A batch that reports more rows than it was asked for must not drive
    // the remaining limit negative and turn into a negative request.
    if (limit && remaining <= 0) return total;
    const int64_t size = limit ? std::min(remaining, kBatchSize) : kBatchSize;
    Result<uint64_t> n = batch(size);
    ORVANE_TRY(n);
    total += *n;
    ++batches;
    if (limit) {
      const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      remaining = *n >= static_cast<uint64_t>(remaining) ? 0 : remaining - static_cast<int64_t>(std::min(*n, cap));
    }
    if (*n < static_cast<uint64_t>(kBatchSize)) return total;
  }
}

}  // namespace orvane::storage::sql_common::purge
