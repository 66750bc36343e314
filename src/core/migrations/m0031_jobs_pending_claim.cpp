// "0031_jobs_pending_claim": on PostgreSQL, indexes the Pending jobs of each
// queue in claim order, one index for the jobs without a namespace and one
// for those with one (a job is in exactly one of them). The claim-order index
// holds every status and leaves the namespace out, so a claim read the heap
// row of each entry to test its namespace and went through the jobs of other
// namespaces. Two indexes, because the server derives no order from
// "namespace IS NULL": with the namespace in one key, a claim without one
// would sort the queue's whole backlog. SQLite claims with its own plan and
// keeps its indexes. Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {

std::vector<MigrationStatement> up_statements(bool pg) {
  if (!pg) return {};
  IndexDef plain_jobs = index_on("idx_jobs_pending_claim", "jobs", {"queue", "priority", "scheduled_at", "id"},
                                 "status = 0 AND namespace IS NULL");
  plain_jobs.columns[1].descending = true;
  IndexDef in_ns = index_on("idx_jobs_pending_claim_ns", "jobs", {"queue", "namespace", "priority", "scheduled_at", "id"},
                            "status = 0 AND namespace IS NOT NULL");
  in_ns.columns[2].descending = true;
  return {plain(create_index(plain_jobs)), plain(create_index(in_ns))};
}

}  // namespace

ORVANE_DEFINE_MIGRATION(m0031_jobs_pending_claim, "0031_jobs_pending_claim", up_statements)

}  // namespace orvane::migrations
