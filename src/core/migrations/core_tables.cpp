// The 17 CREATE TABLE statements that open "0001_initial": the job tables and
// the operations tables, in their creation order. Pure; safe from any thread.
#include "core/migrations/core_migrations_internal.hpp"

namespace orvane::migrations {

namespace {
using K = ColumnKind;
// Five minutes: 300000 / 60000 = 5. It is the default of timeout_ms in jobs, archived_jobs and
// dead_letter and also of the circuit breaker cooldown, so a change here moves both.
// legacy_columns() repeats the number for dead_letter.timeout_ms, and the two must agree or
// upgraded and new databases get different defaults.
constexpr int64_t kDefaultTimeoutMs = 300000;

// Columns 1..22 of `jobs`; `archived_jobs` has exactly these.
std::vector<ColumnDef> job_columns() {
  // Each call builds a new list, so one caller can append to its copy without changing the other
  // table. A column added here lands in both jobs and archived_jobs.
  return {
      col_pk("id", K::Text),
      col_nn("queue", K::Text, std::string("default")),
      col_nn("task_name", K::Text),
      col_nn("payload", K::Blob),
      col_nn("status", K::Integer, int64_t{0}),
      col_nn("priority", K::Integer, int64_t{0}),
      col_nn("created_at", K::BigInteger),
      col_nn("scheduled_at", K::BigInteger),
      col("started_at", K::BigInteger),
      col("completed_at", K::BigInteger),
      col_nn("retry_count", K::Integer, int64_t{0}),
      col_nn("max_retries", K::Integer, int64_t{3}),
      col("result", K::Blob),
      col("error", K::Text),
      col_nn("timeout_ms", K::BigInteger, kDefaultTimeoutMs),
      col("unique_key", K::Text),
      col("progress", K::Integer),
      col("metadata", K::Text),
      col("notes", K::Text),
      col_nn("cancel_requested", K::Integer, int64_t{0}),
      col("expires_at", K::BigInteger),
      col("result_ttl_ms", K::BigInteger),
  };
}

// Builds the definitions in the order in which they are created. The last member of each entry
// names a composite key; it stays empty where a col_pk column already is the key, which holds for
// all entries but topic_subscriptions.
std::vector<TableDef> core_tables() {
  std::vector<TableDef> t;
  auto jobs = job_columns();
  // Becomes column 23 of jobs only; the archive does not carry the flag. legacy_columns() lists it
  // again for jobs tables that were created without it.
  jobs.push_back(col_nn("has_deps", K::Boolean, false));
  // The local list is moved away here and must not be read afterwards, which is why archived_jobs
  // calls job_columns() again.
  t.push_back({"jobs", std::move(jobs), {}});
  // The row has an id of its own, and nothing here makes original_job_id unique, so several rows
  // may point at one job. The namespace, topic, subscription_name and dlq_retry_count columns are
  // added by add_legacy_columns, on new databases too.
  t.push_back({"dead_letter",
               {col_pk("id", K::Text), col_nn("original_job_id", K::Text), col_nn("queue", K::Text),
                col_nn("task_name", K::Text), col_nn("payload", K::Blob), col("error", K::Text),
                col_nn("retry_count", K::Integer), col_nn("failed_at", K::BigInteger), col("metadata", K::Text),
                col("notes", K::Text), col_nn("priority", K::Integer, int64_t{0}),
                col_nn("max_retries", K::Integer, int64_t{3}), col_nn("timeout_ms", K::BigInteger, kDefaultTimeoutMs),
                col("result_ttl_ms", K::BigInteger)},
               {}});
  // One row per key. The token counts and the rate are doubles, so a partly refilled token can be
  // stored as a fraction.
  t.push_back({"rate_limits",
               {col_pk("key", K::Text), col_nn("tokens", K::Double), col_nn("max_tokens", K::Double),
                col_nn("refill_rate", K::Double), col_nn("last_refill", K::BigInteger)},
               {}});
  // This first form has name as its primary key. The timezone column is not in the shared list and
  // follows through add_legacy_columns.
  t.push_back({"periodic_tasks", periodic_task_columns(/*with_key=*/true), {}});
  // job_id is a plain column with no foreign key, so the database neither checks that the job
  // exists nor removes these rows together with it.
  t.push_back({"job_errors",
               {col_pk("id", K::Text), col_nn("job_id", K::Text), col_nn("attempt", K::Integer),
                col_nn("error", K::Text), col_nn("failed_at", K::BigInteger)},
               {}});
  // The pair of job ids is not declared unique. A repeated pair does no harm to the has_deps
  // backfill, which only asks whether job_id occurs at all.
  t.push_back({"job_dependencies",
               {col_pk("id", K::Text), col_nn("job_id", K::Text), col_nn("depends_on_job_id", K::Text)},
               {}});
  t.push_back({"task_metrics",
               {col_pk("id", K::Text), col_nn("task_name", K::Text), col_nn("job_id", K::Text),
                col_nn("wall_time_ns", K::BigInteger), col_nn("memory_bytes", K::BigInteger, int64_t{0}),
                col_nn("succeeded", K::Boolean, true), col_nn("recorded_at", K::BigInteger)},
               {}});
  t.push_back({"replay_history",
               {col_pk("id", K::Text), col_nn("original_job_id", K::Text), col_nn("replay_job_id", K::Text),
                col_nn("replayed_at", K::BigInteger), col("original_result", K::Blob), col("replay_result", K::Blob),
                col("original_error", K::Text), col("replay_error", K::Text)},
               {}});
  t.push_back({"task_logs",
               {col_pk("id", K::Text), col_nn("job_id", K::Text), col_nn("task_name", K::Text),
                col_nn("level", K::Text, std::string("info")), col_nn("message", K::Text), col("extra", K::Text),
                col_nn("logged_at", K::BigInteger)},
               {}});
  // One row per task name. The five half_open columns from half_open_max_probes on appear again in
  // legacy_columns() with the same defaults (5, 0.8, 0, 0, 0); keep both lists equal, or the
  // defaults depend on how old the database is.
  t.push_back(
      {"circuit_breakers",
       {col_pk("task_name", K::Text), col_nn("state", K::Integer, int64_t{0}),
        col_nn("failure_count", K::Integer, int64_t{0}), col("last_failure_at", K::BigInteger),
        col("opened_at", K::BigInteger), col("half_open_at", K::BigInteger),
        col_nn("threshold", K::Integer, int64_t{5}), col_nn("window_ms", K::BigInteger, int64_t{60000}),
        col_nn("cooldown_ms", K::BigInteger, kDefaultTimeoutMs), col_nn("half_open_max_probes", K::Integer, int64_t{5}),
        col_nn("half_open_success_rate", K::Double, 0.8), col_nn("half_open_probe_count", K::Integer, int64_t{0}),
        col_nn("half_open_success_count", K::Integer, int64_t{0}),
        col_nn("half_open_failure_count", K::Integer, int64_t{0})},
       {}});
  // Only four columns are created here. Eight more, from tags to pool_type, come from
  // add_legacy_columns even on a new database, so the table has twelve once the initial migration
  // is done.
  t.push_back({"workers",
               {col_pk("worker_id", K::Text), col_nn("last_heartbeat", K::BigInteger),
                col_nn("queues", K::Text, std::string("default")), col_nn("status", K::Text, std::string("active"))},
               {}});
  t.push_back({"queue_state", queue_state_columns(/*with_key=*/true), {}});
  // Same 22 columns as jobs, in the same order, but without has_deps. Its namespace column is
  // added later in the same migration.
  t.push_back({"archived_jobs", job_columns(), {}});
  // The lock name is the primary key, so a second plain insert for a held lock fails on the key
  // and two owners cannot both have a row.
  t.push_back({"distributed_locks",
               {col_pk("lock_name", K::Text), col_nn("owner_id", K::Text), col_nn("acquired_at", K::BigInteger),
                col_nn("expires_at", K::BigInteger)},
               {}});
  // With job_id as the key, a job can have at most one claim row at a time, whichever worker wrote
  // it.
  t.push_back({"execution_claims",
               {col_pk("job_id", K::Text), col_nn("worker_id", K::Text), col_nn("claimed_at", K::BigInteger)},
               {}});
  t.push_back({"dashboard_settings",
               {col_pk("key", K::Text), col_nn("value", K::Text), col_nn("updated_at", K::BigInteger)},
               {}});
  // No single column is the key: the same subscription_name may occur under two topics, but only
  // once within each. The priority, max_retries and timeout_ms columns have no default, so a row
  // that leaves them out stores NULL and not a number.
  t.push_back(
      {"topic_subscriptions",
       {col_nn("topic", K::Text), col_nn("subscription_name", K::Text), col_nn("task_name", K::Text),
        col_nn("queue", K::Text, std::string("default")), col_nn("active", K::Boolean, true),
        col_nn("durable", K::Boolean, true), col("owner_worker_id", K::Text), col_nn("created_at", K::BigInteger),
        col("priority", K::Integer), col("max_retries", K::Integer), col("timeout_ms", K::BigInteger)},
       {"topic", "subscription_name"}});
  return t;
}
}  // namespace

// Only the declaration of name depends on with_key. The other eight columns are the same in both
// forms, so a rebuilt table keeps the column order of the first one.
std::vector<ColumnDef> periodic_task_columns(bool with_key) {
  std::vector<ColumnDef> c = {
      with_key ? col_pk("name", K::Text) : col_nn("name", K::Text),
      col_nn("task_name", K::Text),
      col_nn("cron_expr", K::Text),
      col("args", K::Blob),
      col("kwargs", K::Blob),
      col_nn("queue", K::Text, std::string("default")),
      col_nn("enabled", K::Boolean, true),
      col("last_run", K::BigInteger),
      col_nn("next_run", K::BigInteger),
  };
  return c;
}

std::vector<ColumnDef> queue_state_columns(bool with_key) {
  // Without the key, queue_name is still required but may repeat, unless the caller supplies a
  // composite key that prevents it. A new row starts unpaused, with paused_at NULL.
  return {with_key ? col_pk("queue_name", K::Text) : col_nn("queue_name", K::Text), col_nn("paused", K::Boolean, false),
          col("paused_at", K::BigInteger)};
}

// Adds 17 statements to the end of out, one for each definition and in list order. The dialect
// flag matters only when the text is rendered; the definitions are the same for both engines.
void create_core_tables(bool is_postgres, std::vector<MigrationStatement>& out) {
  for (const auto& t : core_tables()) out.push_back({create_table(t, is_postgres), Tolerance::None});
}

}  // namespace orvane::migrations
