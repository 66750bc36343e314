// "0017_unique_key_namespace": makes a live job's unique key unique per namespace rather than
// across all namespaces.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  // Drop first: the IF NOT EXISTS create would otherwise keep the old index.
  // Both run in the migration's one transaction, so the table is never
  // without the index.
  return {add_column(pg, "jobs", col("unique_key", K::Text)), plain(drop_index("idx_jobs_unique_key")),
          plain("CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs ((namespace IS NULL), "
                "COALESCE(namespace, ''), unique_key) WHERE unique_key IS NOT NULL AND status IN (0, 1)")};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0017_unique_key_namespace, "0017_unique_key_namespace", up_statements)

}  // namespace orvane::migrations
