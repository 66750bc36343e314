// "0002_scaling_indexes": indexes jobs by creation time and dead letters by namespace.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  (void)pg;
  return {plain(create_index(index_on("idx_jobs_created_at", "jobs", {"created_at"}))),
          plain(create_index(index_on("idx_dead_letter_namespace", "dead_letter", {"namespace"})))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0002_scaling_indexes, "0002_scaling_indexes", up_statements)

}  // namespace orvane::migrations
