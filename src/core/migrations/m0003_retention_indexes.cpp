// "0003_retention_indexes": indexes the time columns that retention sweeps scan.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  const std::string has_ttl = "\"result_ttl_ms\" IS NOT NULL";
  // An archive made by an early version lacks result_ttl_ms, which the initial
  // migration does not add there; without it the partial index below can never
  // be built on PostgreSQL and degrades to a constant predicate on SQLite. On
  // every other database this addition is a no-op.
  return {add_column(pg, "archived_jobs", col("result_ttl_ms", K::BigInteger)),
          plain(create_index(index_on("idx_job_errors_failed_at", "job_errors", {"failed_at"}))),
          plain(create_index(index_on("idx_dead_letter_ttl", "dead_letter", {"failed_at"}, has_ttl))),
          plain(create_index(index_on("idx_archived_jobs_ttl", "archived_jobs", {"completed_at"}, has_ttl))),
          plain(create_index(index_on("idx_workers_last_heartbeat", "workers", {"last_heartbeat"})))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0003_retention_indexes, "0003_retention_indexes", up_statements)

}  // namespace orvane::migrations
