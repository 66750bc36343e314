// "0014_dead_letter_origin": the origin job id of dead letters.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "dead_letter", col("origin_job_id", K::Text))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0014_dead_letter_origin, "0014_dead_letter_origin", up_statements)

}  // namespace orvane::migrations
