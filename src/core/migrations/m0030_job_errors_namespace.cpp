// "0030_job_errors_namespace": the namespace of recorded job errors, so that
// each namespace's retention removes only its own. Rows recorded before take
// the namespace of their job, looked up where the job is now (live, archived
// or dead); an error whose job is gone everywhere keeps none. Stateless; safe
// from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;

std::vector<MigrationStatement> up_statements(bool pg) {
  return {
      add_column(pg, "job_errors", col("namespace", K::Text)),
      plain("UPDATE job_errors SET namespace = COALESCE("
            "(SELECT jobs.namespace FROM jobs WHERE jobs.id = job_errors.job_id), "
            "(SELECT archived_jobs.namespace FROM archived_jobs WHERE archived_jobs.id = job_errors.job_id), "
            "(SELECT MAX(dead_letter.namespace) FROM dead_letter "
            "WHERE dead_letter.original_job_id = job_errors.job_id)) WHERE namespace IS NULL"),
      plain(create_index(index_on("idx_job_errors_namespace_failed_at", "job_errors", {"namespace", "failed_at"})))};
}
}  // namespace

ORVANE_DEFINE_MIGRATION(m0030_job_errors_namespace, "0030_job_errors_namespace", up_statements)

}  // namespace orvane::migrations
