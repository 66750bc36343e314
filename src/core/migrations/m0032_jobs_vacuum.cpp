// "0032_jobs_vacuum": on PostgreSQL, how the server's autovacuum treats the
// jobs table. Every claim leaves an entry of the job's old row version in
// the Pending claim-order index, at the head of the queue where the next
// claims start their walk, until a vacuum removes it. So: a vacuum of jobs
// once a fixed number of rows died rather than a share of the table (a
// backlog of a million Pending jobs would otherwise wait for 20,000 dead
// rows), unthrottled (jobs is the hottest table and a throttled vacuum
// takes a minute over it), and always with its indexes (the server skips
// them when few heap pages have dead rows, which leaves exactly those
// entries). The workers vacuum it as well after every few thousand claims
// (claim_vacuum.hpp); this covers a role that may not, and the time between.
// SQLite has no storage parameters. Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {

std::vector<MigrationStatement> up_statements(bool pg) {
  if (!pg) return {};
  return {plain("ALTER TABLE jobs SET (autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_threshold = 2000, "
                "autovacuum_vacuum_cost_delay = 0, vacuum_index_cleanup = on)")};
}

}  // namespace

ORVANE_DEFINE_MIGRATION(m0032_jobs_vacuum, "0032_jobs_vacuum", up_statements)

}  // namespace orvane::migrations
