// "0029_drop_jobs_dequeue_index": drops the dequeue index where 0028 left it.
// The first form of 0028 added the claim-order index beside idx_jobs_dequeue;
// the later form also drops idx_jobs_dequeue, which the claim-order index
// makes redundant (it extends the same key). A database migrated while the
// first form stood has 0028 recorded and the old index still kept up to date
// on every write, so the drop is done here, where both kinds of database meet;
// on one that never had it the statement does nothing. Stateless; safe from
// any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {

std::vector<MigrationStatement> up_statements(bool pg) {
  (void)pg;
  return {plain(drop_index("idx_jobs_dequeue"))};
}

}  // namespace

ORVANE_DEFINE_MIGRATION(m0029_drop_jobs_dequeue_index, "0029_drop_jobs_dequeue_index", up_statements)

}  // namespace orvane::migrations
