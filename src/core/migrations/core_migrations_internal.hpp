// Helpers shared by the core migration files: the shared table definitions and
// the accessors of the shared migration instances. Not for use outside
// this directory.
#pragma once

#include <vector>

#include "core/migrations/migration.hpp"
#include "core/migrations/migration_definition.hpp"
#include "core/migrations/schema_builder.hpp"

namespace orvane::migrations {

// The column lists of the two tables that later migrations rebuild; the
// rebuilt tables drop the key.
std::vector<ColumnDef> periodic_task_columns(bool with_key);
// With with_key set, queue_name carries the primary key itself. Without it the same columns come
// back with queue_name as a plain required column, so the caller can name a different key in its
// table definition.
std::vector<ColumnDef> queue_state_columns(bool with_key);

// Appends to out and leaves what is already there. These statements have to come before those of
// the next two functions, which alter and index the tables created here.
void create_core_tables(bool is_postgres, std::vector<MigrationStatement>& out);
// Has to run before create_core_indexes: several indexes cover columns such as jobs.namespace and
// jobs.topic, which the CREATE TABLE statements do not contain.
void add_legacy_columns(bool is_postgres, std::vector<MigrationStatement>& out);
void create_core_indexes(bool is_postgres, std::vector<MigrationStatement>& out);
// Returns a bare SQL condition on the "id" column with no outer parentheses, so a caller that
// combines it with another operator has to add them.
std::string has_deps_subquery();

// Index shorthand: columns by name, no order.
IndexDef index_on(std::string name, std::string table, std::vector<std::string> columns, std::string where = {},
                  bool unique = false);

// Pastes the id into a function name: m0001_initial becomes "const Migration&
// m0001_initial_instance();". The macro is undefined after the list, so it does not leak into the
// including files.
#define ORVANE_MIGRATION_ACCESSOR(id) const Migration& id##_instance();
// The ids are C++ identifiers and so start with a letter, unlike version strings such as
// "0001_initial". A new migration needs its own line here before files that include this header
// can call its accessor.
ORVANE_MIGRATION_ACCESSOR(m0001_initial)
ORVANE_MIGRATION_ACCESSOR(m0002_scaling_indexes)
ORVANE_MIGRATION_ACCESSOR(m0003_retention_indexes)
ORVANE_MIGRATION_ACCESSOR(m0004_postgres_tuning)
ORVANE_MIGRATION_ACCESSOR(m0005_topic_messages)
ORVANE_MIGRATION_ACCESSOR(m0006_topics)
ORVANE_MIGRATION_ACCESSOR(m0007_topic_deliveries)
ORVANE_MIGRATION_ACCESSOR(m0008_observability_namespace)
ORVANE_MIGRATION_ACCESSOR(m0009_worker_sdk)
ORVANE_MIGRATION_ACCESSOR(m0010_debounce)
ORVANE_MIGRATION_ACCESSOR(m0011_dlq_shed)
ORVANE_MIGRATION_ACCESSOR(m0012_worker_registry_fingerprint)
ORVANE_MIGRATION_ACCESSOR(m0013_job_steps)
ORVANE_MIGRATION_ACCESSOR(m0014_dead_letter_origin)
ORVANE_MIGRATION_ACCESSOR(m0015_dead_letter_job_metadata)
ORVANE_MIGRATION_ACCESSOR(m0016_claim_epoch)
ORVANE_MIGRATION_ACCESSOR(m0017_unique_key_namespace)
ORVANE_MIGRATION_ACCESSOR(m0018_periodic_task_namespace)
ORVANE_MIGRATION_ACCESSOR(m0019_claim_settle_deadline)
ORVANE_MIGRATION_ACCESSOR(m0020_queue_state_namespace)
ORVANE_MIGRATION_ACCESSOR(m0021_worker_namespace)
ORVANE_MIGRATION_ACCESSOR(m0022_audit_log)
ORVANE_MIGRATION_ACCESSOR(m0023_jobs_namespace_status)
ORVANE_MIGRATION_ACCESSOR(m0024_namespace_row_trim)
ORVANE_MIGRATION_ACCESSOR(m0025_job_enqueued_by)
ORVANE_MIGRATION_ACCESSOR(m0026_audit_principal_kind)
ORVANE_MIGRATION_ACCESSOR(m0027_audit_access)
ORVANE_MIGRATION_ACCESSOR(m0028_jobs_claim_order)
ORVANE_MIGRATION_ACCESSOR(m0029_drop_jobs_dequeue_index)
ORVANE_MIGRATION_ACCESSOR(m0030_job_errors_namespace)
ORVANE_MIGRATION_ACCESSOR(m0031_jobs_pending_claim)
ORVANE_MIGRATION_ACCESSOR(m0032_jobs_vacuum)
ORVANE_MIGRATION_ACCESSOR(m0033_sqlite_claim_pages)
ORVANE_MIGRATION_ACCESSOR(m0034_job_listing_order)
ORVANE_MIGRATION_ACCESSOR(m0035_task_metrics_job_index)
#undef ORVANE_MIGRATION_ACCESSOR

}  // namespace orvane::migrations
