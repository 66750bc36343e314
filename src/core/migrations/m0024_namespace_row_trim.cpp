// "0024_namespace_row_trim": indexes the archive and dead letters for per-namespace row trims.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  (void)pg;
  return {plain(create_index(
              index_on("idx_archived_jobs_ns_completed", "archived_jobs", {"namespace", "completed_at", "id"}))),
          plain(create_index(index_on("idx_dead_letter_ns_failed", "dead_letter", {"namespace", "failed_at", "id"})))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0024_namespace_row_trim, "0024_namespace_row_trim", up_statements)

}  // namespace orvane::migrations
