// The core migration list, in version order. The list is built once and never
// changes; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"
#include "core/migrations/runner.hpp"

namespace orvane::migrations {

// Each accessor is called in turn and the address of what it returns is stored, so those objects
// must live as long as the list does. Position in the list is the version order: the numbers run
// from 0001 to 0035 without a gap, and a new migration belongs at the end.
const MigrationList& core_migrations() {
  // A function-local static is initialised on the first call, and other threads calling meanwhile
  // wait for it to finish. The accessors therefore run once, and not before somebody asks for the
  // list.
  static const MigrationList list = {
      &m0001_initial_instance(),
      &m0002_scaling_indexes_instance(),
      &m0003_retention_indexes_instance(),
      &m0004_postgres_tuning_instance(),
      &m0005_topic_messages_instance(),
      &m0006_topics_instance(),
      &m0007_topic_deliveries_instance(),
      &m0008_observability_namespace_instance(),
      &m0009_worker_sdk_instance(),
      &m0010_debounce_instance(),
      &m0011_dlq_shed_instance(),
      &m0012_worker_registry_fingerprint_instance(),
      &m0013_job_steps_instance(),
      &m0014_dead_letter_origin_instance(),
      &m0015_dead_letter_job_metadata_instance(),
      &m0016_claim_epoch_instance(),
      &m0017_unique_key_namespace_instance(),
      &m0018_periodic_task_namespace_instance(),
      &m0019_claim_settle_deadline_instance(),
      &m0020_queue_state_namespace_instance(),
      &m0021_worker_namespace_instance(),
      &m0022_audit_log_instance(),
      &m0023_jobs_namespace_status_instance(),
      &m0024_namespace_row_trim_instance(),
      &m0025_job_enqueued_by_instance(),
      &m0026_audit_principal_kind_instance(),
      &m0027_audit_access_instance(),
      &m0028_jobs_claim_order_instance(),
      &m0029_drop_jobs_dequeue_index_instance(),
      &m0030_job_errors_namespace_instance(),
      &m0031_jobs_pending_claim_instance(),
      &m0032_jobs_vacuum_instance(),
      &m0033_sqlite_claim_pages_instance(),
      &m0034_job_listing_order_instance(),
      &m0035_task_metrics_job_index_instance(),
  };
  // Every caller gets a reference to the same list, not a copy.
  return list;
}

}  // namespace orvane::migrations
