// "0001_initial": the 17 core tables, the columns that tables of older layouts
// may lack, the 26 initial indexes, the has_deps backfill and the removal of
// the legacy payload table. Stateless; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

// The defaults for where and unique stand in the header, so a call with three arguments gives a
// full, non-unique index.
IndexDef index_on(std::string name, std::string table, std::vector<std::string> columns, std::string where,
                  bool unique) {
  IndexDef ix;
  ix.name = std::move(name);
  ix.table = std::move(table);
  // Every column starts out ascending; a caller that wants a descending one sets the flag
  // afterwards, as core_indexes() does for the dequeue index.
  for (auto& c : columns) ix.columns.push_back({std::move(c), false});
  ix.where = std::move(where);
  ix.unique = unique;
  return ix;
}

namespace {
using K = ColumnKind;

// The table pointer is not owned. The entries below point at string literals, which live as long
// as the program.
struct LegacyColumn {
  const char* table;
  ColumnDef column;
};

// Order is binding: each missing column is appended in this order.
std::vector<LegacyColumn> legacy_columns() {
  // The list mixes two kinds of column. Some, such as jobs.expires_at, are already in the CREATE
  // TABLE text and matter only to tables from an older layout; others, such as jobs.topic or
  // workers.tags, exist nowhere else and are added on every database. Removing an entry of the
  // second kind would break new databases as well.
  return {
      {"jobs", col_nn("cancel_requested", K::Integer, int64_t{0})},
      {"jobs", col("expires_at", K::BigInteger)},
      {"jobs", col("result_ttl_ms", K::BigInteger)},
      {"dead_letter", col_nn("priority", K::Integer, int64_t{0})},
      {"dead_letter", col_nn("max_retries", K::Integer, int64_t{3})},
      {"dead_letter", col_nn("timeout_ms", K::BigInteger, int64_t{300000})},
      {"dead_letter", col("result_ttl_ms", K::BigInteger)},
      {"workers", col("tags", K::Text)},
      {"workers", col("resources", K::Text)},
      {"workers", col("resource_health", K::Text)},
      {"workers", col_nn("threads", K::Integer, int64_t{0})},
      {"workers", col("started_at", K::BigInteger)},
      {"workers", col("hostname", K::Text)},
      {"workers", col("pid", K::Integer)},
      {"workers", col("pool_type", K::Text)},
      {"periodic_tasks", col("timezone", K::Text)},
      {"jobs", col("namespace", K::Text)},
      {"circuit_breakers", col_nn("half_open_max_probes", K::Integer, int64_t{5})},
      {"circuit_breakers", col_nn("half_open_success_rate", K::Double, 0.8)},
      {"circuit_breakers", col_nn("half_open_probe_count", K::Integer, int64_t{0})},
      {"circuit_breakers", col_nn("half_open_success_count", K::Integer, int64_t{0})},
      {"circuit_breakers", col_nn("half_open_failure_count", K::Integer, int64_t{0})},
      {"dead_letter", col("namespace", K::Text)},
      {"archived_jobs", col("namespace", K::Text)},
      {"jobs", col("notes", K::Text)},
      {"dead_letter", col("notes", K::Text)},
      {"archived_jobs", col("notes", K::Text)},
      {"jobs", col_nn("has_deps", K::Boolean, false)},
      {"dead_letter", col_nn("dlq_retry_count", K::Integer, int64_t{0})},
      {"topic_subscriptions", col("priority", K::Integer)},
      {"topic_subscriptions", col("max_retries", K::Integer)},
      {"topic_subscriptions", col("timeout_ms", K::BigInteger)},
      {"jobs", col("topic", K::Text)},
      {"jobs", col("subscription_name", K::Text)},
      {"dead_letter", col("topic", K::Text)},
      {"dead_letter", col("subscription_name", K::Text)},
  };
}

// The index on unique_key is both unique and partial: it covers rows with a key and a status of 0
// or 1. Two jobs with key "a" and statuses 0 and 1 collide, while one that has moved to status 2
// leaves the index and frees the key. Rows with a NULL key never collide.
std::vector<IndexDef> core_indexes() {
  IndexDef dequeue = index_on("idx_jobs_dequeue", "jobs", {"queue", "status", "priority", "scheduled_at"});
  // Position 2 is priority, counted from 0, so the column list above must not be reordered without
  // changing this number. Within one queue and status, the index then yields the highest priority
  // first and, among equals, the earliest scheduled_at.
  dequeue.columns[2].descending = true;
  return {
      dequeue,
      index_on("idx_jobs_status", "jobs", {"status"}),
      index_on("idx_jobs_unique_key", "jobs", {"unique_key"},
               "\"unique_key\" IS NOT NULL AND \"status\" IN (0, 1)", /*unique=*/true),
      index_on("idx_job_errors_job_id", "job_errors", {"job_id"}),
      index_on("idx_job_deps_job_id", "job_dependencies", {"job_id"}),
      index_on("idx_job_deps_depends_on", "job_dependencies", {"depends_on_job_id"}),
      index_on("idx_task_metrics_task_name", "task_metrics", {"task_name"}),
      index_on("idx_task_metrics_recorded_at", "task_metrics", {"recorded_at"}),
      index_on("idx_replay_original", "replay_history", {"original_job_id"}),
      index_on("idx_task_logs_job_id", "task_logs", {"job_id"}),
      index_on("idx_task_logs_recorded", "task_logs", {"logged_at"}),
      index_on("idx_archived_jobs_completed", "archived_jobs", {"completed_at"}),
      index_on("idx_archived_jobs_status", "archived_jobs", {"status"}),
      index_on("idx_archived_jobs_queue_status", "archived_jobs", {"queue", "status"}),
      index_on("idx_distributed_locks_expires", "distributed_locks", {"expires_at"}),
      index_on("idx_execution_claims_claimed", "execution_claims", {"claimed_at"}),
      index_on("idx_dead_letter_failed_at", "dead_letter", {"failed_at"}),
      index_on("idx_dead_letter_task", "dead_letter", {"task_name"}),
      index_on("idx_jobs_task_status", "jobs", {"task_name", "status"}),
      index_on("idx_jobs_expires_at", "jobs", {"expires_at"}, "\"expires_at\" IS NOT NULL"),
      index_on("idx_jobs_namespace", "jobs", {"namespace"}, "\"namespace\" IS NOT NULL"),
      index_on("idx_archived_jobs_created_at", "archived_jobs", {"created_at"}),
      index_on("idx_archived_jobs_namespace", "archived_jobs", {"namespace"}),
      index_on("idx_topic_subs_owner", "topic_subscriptions", {"owner_worker_id"},
               "\"owner_worker_id\" IS NOT NULL"),
      index_on("idx_jobs_subscription_status", "jobs", {"topic", "subscription_name", "status"},
               "\"subscription_name\" IS NOT NULL"),
      index_on("idx_dead_letter_subscription", "dead_letter", {"topic", "subscription_name"},
               "\"subscription_name\" IS NOT NULL"),
  };
}

// Puts the whole migration together in dependency order: tables, columns, indexes, then data. The
// backfill needs has_deps, which an older jobs table gets only from the column step. Because it
// compares before it writes, rows that are already right are not touched.
std::vector<MigrationStatement> initial_up(bool pg) {
  std::vector<MigrationStatement> out;
  // 17 tables + 36 columns + 26 indexes + the backfill and the drop = 81. This only avoids
  // reallocation; a wrong number would not change the result.
  out.reserve(81);
  create_core_tables(pg, out);
  add_legacy_columns(pg, out);
  create_core_indexes(pg, out);
  // Rewrites only the Pending jobs whose flag disagrees with job_dependencies.
  out.push_back(plain(update_statement("jobs", "has_deps", has_deps_subquery(),
                                       {"\"status\" = 0", "\"has_deps\" <> (" + has_deps_subquery() + ")"})));
  // None of the tables created above has this name, so the drop concerns only databases that an
  // older layout left behind.
  out.push_back(plain(drop_table("job_payloads")));
  return out;
}
}  // namespace

// Emits an addition for every entry without looking at the database. For a column that is already
// there, the statement built by add_column has no effect, so the same list serves new and old
// tables.
void add_legacy_columns(bool pg, std::vector<MigrationStatement>& out) {
  for (const auto& lc : legacy_columns()) out.push_back(add_column(pg, lc.table, lc.column));
}

// The flag is ignored because the index text is the same for both engines; the parameter keeps the
// signature in line with the other two steps.
void create_core_indexes(bool /*pg*/, std::vector<MigrationStatement>& out) {
  for (const auto& ix : core_indexes()) out.push_back(plain(create_index(ix)));
}

// True for a row whose id occurs as job_id in job_dependencies. The backfill uses it as the new
// value and also in its filter: a pending job with has_deps false and two dependency rows gives
// true here, differs from its flag and is set to true. "id" stands outside the inner SELECT and so
// means the updated table's own column.
std::string has_deps_subquery() { return "\"id\" IN (SELECT \"job_id\" FROM \"job_dependencies\")"; }

// The first argument must be the id that the internal header lists, since the accessor's name is
// built from it.
ORVANE_DEFINE_MIGRATION(m0001_initial, "0001_initial", initial_up)

}  // namespace orvane::migrations
