// "0010_debounce": the debounce key of jobs, indexed over pending jobs.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "jobs", col("debounce_key", K::Text)),
          plain(create_index(index_on("idx_jobs_debounce_key", "jobs", {"namespace", "debounce_key"},
                                      "\"debounce_key\" IS NOT NULL AND \"status\" = 0")))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0010_debounce, "0010_debounce", up_statements)

}  // namespace orvane::migrations
