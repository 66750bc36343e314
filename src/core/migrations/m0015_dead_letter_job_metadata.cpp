// "0015_dead_letter_job_metadata": the dead-lettered job's own metadata.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "dead_letter", col("job_metadata", K::Text))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0015_dead_letter_job_metadata, "0015_dead_letter_job_metadata", up_statements)

}  // namespace orvane::migrations
