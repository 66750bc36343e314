// "0035_task_metrics_job_index": the metric rows of a job found by its id.
// An explicit purge of completed jobs deletes each batch's metric rows by
// their jobs' ids, and nothing indexed that column: every batch read the
// whole table (tenths of a second a batch at a few million rows, tens of
// seconds under a generic plan). The index makes that delete cost the rows
// of its batch. Job ids are time-ordered, so a completion's metric row adds
// its entry at the index's end; the job-log and job-error tables, deleted
// alike, have had theirs from the start. Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {

std::vector<MigrationStatement> up_statements(bool /*pg*/) {
  return {plain(create_index(index_on("idx_task_metrics_job_id", "task_metrics", {"job_id"})))};
}

}  // namespace

ORVANE_DEFINE_MIGRATION(m0035_task_metrics_job_index, "0035_task_metrics_job_index", up_statements)

}  // namespace orvane::migrations
