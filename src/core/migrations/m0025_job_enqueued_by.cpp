// "0025_job_enqueued_by": who enqueued a job, on live, archived and dead-lettered jobs.
// Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {add_column(pg, "jobs", col("enqueued_by", K::Text)),
          add_column(pg, "archived_jobs", col("enqueued_by", K::Text)),
          add_column(pg, "dead_letter", col("enqueued_by", K::Text))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0025_job_enqueued_by, "0025_job_enqueued_by", up_statements)

}  // namespace orvane::migrations
