// "0023_jobs_namespace_status": indexes jobs by namespace and status.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  (void)pg;
  return {plain(create_index(index_on("idx_jobs_namespace_status", "jobs", {"namespace", "status"})))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0023_jobs_namespace_status, "0023_jobs_namespace_status", up_statements)

}  // namespace orvane::migrations
