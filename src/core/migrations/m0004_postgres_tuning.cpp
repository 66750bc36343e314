// "0004_postgres_tuning": fill factors and autovacuum thresholds of the busiest PostgreSQL
// tables; nothing on SQLite, which has no storage parameters.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  if (!pg) return {};
  // Bare table names: they resolve through the connection's search path, so
  // the parameters land on the tables of the configured schema.
  constexpr const char* kAutovacuum =
      "autovacuum_vacuum_scale_factor = 0.02, autovacuum_vacuum_threshold = 1000, "
      "autovacuum_analyze_scale_factor = 0.02";
  std::vector<MigrationStatement> out = {plain("ALTER TABLE jobs SET (fillfactor = 85)"),
                                         plain("ALTER TABLE workers SET (fillfactor = 70)")};
  for (const char* table : {"jobs", "archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"}) {
    out.push_back(plain(std::string("ALTER TABLE ") + table + " SET (" + kAutovacuum + ")"));
  }
  return out;
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0004_postgres_tuning, "0004_postgres_tuning", up_statements)

}  // namespace orvane::migrations
