// "0028_jobs_claim_order": indexes jobs in the exact order a claim takes them.
// The dequeue index stops at scheduled_at, so every job sharing a priority and
// due time (a whole enqueue_batch) was read and sorted by id on each claim:
// the claim cost grew with the batch. With id in the index a claim reads only
// the rows it returns. The new index serves every query the dequeue index
// served (it extends the same key), so that one is dropped rather than kept
// up to date on every write. Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {

std::vector<MigrationStatement> up_statements(bool pg) {
  (void)pg;
  IndexDef order = index_on("idx_jobs_claim_order", "jobs", {"queue", "status", "priority", "scheduled_at", "id"});
  order.columns[2].descending = true;
  return {plain(create_index(order)), plain(drop_index("idx_jobs_dequeue"))};
}

}  // namespace

ORVANE_DEFINE_MIGRATION(m0028_jobs_claim_order, "0028_jobs_claim_order", up_statements)

}  // namespace orvane::migrations
