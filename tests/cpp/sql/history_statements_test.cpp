// Texts and binds of the archive, job-error and task-metric statements in both
// dialects, where optional values change the column lists.
#include <gtest/gtest.h>

#include "core/storage/sql_common/archive_statements.hpp"
#include "core/storage/sql_common/job_error_statements.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"

namespace orvane::storage::sql_common {
namespace {

// Builds statements from small fixed inputs and compares their SQL with literal strings, so no
// database is opened. The job made here has its optional fields unset and is the starting point
// for the archive test, which later fills a copy to show the other extreme. The other tests pass
// their values straight to the builders. Where a value is absent, Postgres writes DEFAULT in a
// fixed column list and SQLite drops the column; neither gives it a placeholder.
Job bare_job() {
  Job j;
  j.id = "id-1";
  j.queue = "q";
  j.task_name = "t";
  j.status = JobStatus::Cancelled;
  return j;
}

TEST(HistoryStatementsTest, ArchiveInsertLeavesOutAbsentValuesPerDialect) {
  const Job j = bare_job();
  Statement pg = archived_jobs_insert(Dialect::Postgres, j);
  // DEFAULT uses up no parameter number: started_at and completed_at stand ninth and tenth in the
  // list, yet retry_count right after them is $9.
  EXPECT_EQ(pg.sql,
            "INSERT INTO \"archived_jobs\" (\"id\", \"queue\", \"task_name\", \"payload\", \"status\", "
            "\"priority\", \"created_at\", \"scheduled_at\", \"started_at\", \"completed_at\", \"retry_count\", "
            "\"max_retries\", \"result\", \"error\", \"timeout_ms\", \"unique_key\", \"progress\", \"metadata\", "
            "\"notes\", \"cancel_requested\", \"expires_at\", \"result_ttl_ms\", \"namespace\", \"enqueued_by\") "
            "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, DEFAULT, DEFAULT, $9, $10, DEFAULT, DEFAULT, $11, DEFAULT, "
            "DEFAULT, DEFAULT, DEFAULT, $12, DEFAULT, DEFAULT, DEFAULT, DEFAULT)");
  // 24 columns less the 12 written as DEFAULT.
  EXPECT_EQ(pg.binds.size(), 12u);
  Statement lite = archived_jobs_insert(Dialect::Sqlite, j);
  EXPECT_EQ(lite.sql,
            "INSERT INTO `archived_jobs` (`id`, `queue`, `task_name`, `payload`, `status`, `priority`, "
            "`created_at`, `scheduled_at`, `retry_count`, `max_retries`, `timeout_ms`, `cancel_requested`) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // Bind 4 is the fifth column, status, so this also fixes the stored number of Cancelled at 5.
  EXPECT_EQ(lite.binds[4], Value::int32(5));

  Job full = j;
  full.started_at = 1;
  full.completed_at = 2;
  full.result = std::vector<uint8_t>{1};
  full.error = "e";
  full.unique_key = "u";
  full.progress = 50;
  full.metadata = "{}";
  full.notes = "n";
  full.expires_at = 3;
  full.result_ttl_ms = 4;
  full.namespace_ = "ns";
  full.enqueued_by = "me";
  // The 12 values just set join the 12 of the bare job, so SQLite now names the same 24 columns as
  // Postgres.
  EXPECT_EQ(archived_jobs_insert(Dialect::Sqlite, full).binds.size(), 24u);
  EXPECT_EQ(archived_jobs_insert(Dialect::Postgres, full).sql.find("DEFAULT"), std::string::npos);
}

TEST(HistoryStatementsTest, ListDeletesExpandOnSqliteAndTakeOneArrayOnPostgres) {
  EXPECT_EQ(archived_jobs_delete_by_ids(Dialect::Sqlite, {"a", "b"}).sql,
            "DELETE FROM `archived_jobs` WHERE (`archived_jobs`.`id` IN (?, ?))");
  // The whole list is one array parameter, so the text stays the same however many ids are passed.
  EXPECT_EQ(archived_jobs_delete_by_ids(Dialect::Postgres, {"a", "b"}).sql,
            "DELETE FROM \"archived_jobs\" WHERE (\"archived_jobs\".\"id\" = ANY($1))");
  // With no ids the condition is a constant false, so the delete removes nothing and needs no
  // bind.
  EXPECT_EQ(job_errors_delete_ids(Dialect::Sqlite, {}).sql, "DELETE FROM `job_errors` WHERE (1=0)");
  EXPECT_EQ(task_metrics_delete_by_jobs(Dialect::Sqlite, {"j"}).sql,
            "DELETE FROM `task_metrics` WHERE (`task_metrics`.`job_id` IN (?))");
}

TEST(HistoryStatementsTest, ErrorAndMetricStatementsMatchTheirTexts) {
  EXPECT_EQ(job_errors_insert(Dialect::Sqlite, "i", "j", 2, "e", 9, "acme").sql,
            "INSERT INTO `job_errors` (`id`, `job_id`, `attempt`, `error`, `failed_at`, `namespace`) VALUES (?, ?, ?, "
            "?, ?, ?)");
  EXPECT_EQ(job_errors_by_job(Dialect::Postgres, "j").sql,
            "SELECT \"job_errors\".\"id\", \"job_errors\".\"job_id\", \"job_errors\".\"attempt\", "
            "\"job_errors\".\"error\", \"job_errors\".\"failed_at\" FROM \"job_errors\" WHERE "
            "(\"job_errors\".\"job_id\" = $1) ORDER BY \"job_errors\".\"attempt\" ASC");
  // An absent namespace here selects the rows that have none; it does not lift the filter. IS NULL
  // takes no bind, so the limit is $2.
  EXPECT_EQ(job_errors_expired_ids(Dialect::Postgres, 5, std::nullopt, 500).sql,
            "SELECT \"job_errors\".\"id\" FROM \"job_errors\" WHERE ((\"job_errors\".\"failed_at\" < $1) AND "
            "(\"job_errors\".\"namespace\" IS NULL)) LIMIT $2");

  TaskMetricRow row{"m", "t", "j", 10, 0, true, 7, std::nullopt};
  Statement lite = task_metrics_insert(Dialect::Sqlite, row);
  EXPECT_EQ(lite.sql,
            "INSERT INTO `task_metrics` (`id`, `task_name`, `job_id`, `wall_time_ns`, `memory_bytes`, "
            "`succeeded`, `recorded_at`) VALUES (?, ?, ?, ?, ?, ?, ?)");
  Statement pg = task_metrics_insert(Dialect::Postgres, row);
  // namespace is the last column and the row's last field is unset, hence DEFAULT after $7.
  EXPECT_NE(pg.sql.find("VALUES ($1, $2, $3, $4, $5, $6, $7, DEFAULT)"), std::string::npos) << pg.sql;
  EXPECT_EQ(pg.binds.size(), 7u);

  EXPECT_EQ(task_metrics_list(Dialect::Postgres, 1, "t", "ns").sql,
            "SELECT \"task_metrics\".\"id\", \"task_metrics\".\"task_name\", \"task_metrics\".\"job_id\", "
            "\"task_metrics\".\"wall_time_ns\", \"task_metrics\".\"memory_bytes\", \"task_metrics\".\"succeeded\", "
            "\"task_metrics\".\"recorded_at\", \"task_metrics\".\"namespace\" FROM \"task_metrics\" WHERE "
            "(((\"task_metrics\".\"recorded_at\" >= $1) AND (\"task_metrics\".\"task_name\" = $2)) AND "
            "(\"task_metrics\".\"namespace\" = $3)) ORDER BY \"task_metrics\".\"recorded_at\" DESC");
}

}  // namespace
}  // namespace orvane::storage::sql_common
