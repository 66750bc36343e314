// Databases of older layouts brought to the current schema: missing columns
// appended with their defaults, the has_deps backfill, the legacy payload
// table removed, the shed-mark backfill, and the namespace rebuilds keeping
// every row. Each case runs on both engines.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "migrations/test_db.hpp"

namespace orvane::migrations::testing {
namespace {

// The parameter picks the engine, true for PostgreSQL and false for SQLite, and each test starts
// on a database of its own with no migration applied.
class LegacyLayout : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { db_ = make_db(GetParam()); }

  // The two engines name the binary type differently, so hand-written table definitions splice
  // this in wherever a blob column stands.
  std::string blob_type() const { return GetParam() ? "bytea" : "blob"; }
  // A one-byte binary value as an SQL literal of the engine. It carries its own quotes, so it goes
  // into a statement as it is.
  std::string payload() const { return GetParam() ? "'\\x00'::bytea" : "x'00'"; }

  // Gives the column names in table order, so a comparison with a full list also checks that added
  // columns come after the old ones. The table name is pasted into the SQL unescaped and must be a
  // plain identifier.
  std::vector<std::string> columns(const std::string& table) {
    const std::string sql =
        GetParam() ? fmt::format(
                         "SELECT column_name FROM information_schema.columns WHERE table_schema = current_schema() "
                         "AND table_name = '{}' ORDER BY ordinal_position",
                         table)
                   : fmt::format("SELECT name FROM pragma_table_info('{}')", table);
    std::vector<std::string> out;
    for (const auto& r : db_->query(sql)) out.push_back(r[0]);
    return out;
  }

  // The PostgreSQL query is limited to the current schema, so a table of the same name in another
  // schema does not count.
  bool has_table(const std::string& table) {
    const std::string sql =
        GetParam() ? fmt::format(
                         "SELECT count(*) FROM information_schema.tables WHERE table_schema = current_schema() "
                         "AND table_name = '{}'",
                         table)
                   : fmt::format("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '{}'", table);
    return db_->scalar(sql) == "1";
  }

  // Expects all 35 migrations to be newly applied, so it suits only a database whose ledger is
  // still empty. A failed ASSERT here returns from this helper alone; the calling test carries on.
  void migrate() {
    auto r = db_->run(core_migrations());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 35u);
  }

  // The jobs table of an early version: no has_deps, namespace, notes,
  // cancellation, expiry or result time-to-live.
  void create_old_jobs() {
    // The blob type is filled in twice, for payload and for result.
    db_->exec(fmt::format(
        "CREATE TABLE jobs (id text NOT NULL PRIMARY KEY, queue text NOT NULL DEFAULT 'default', task_name text NOT "
        "NULL, "
        "payload {} NOT NULL, status integer NOT NULL DEFAULT 0, priority integer NOT NULL DEFAULT 0, created_at "
        "bigint "
        "NOT NULL, scheduled_at bigint NOT NULL, started_at bigint, completed_at bigint, retry_count integer NOT NULL "
        "DEFAULT 0, max_retries integer NOT NULL DEFAULT 3, result {}, error text, timeout_ms bigint NOT NULL DEFAULT "
        "300000, unique_key text, progress integer, metadata text)",
        blob_type(), blob_type()));
  }

  // Names only columns that both the early table and the current one have, so it works before and
  // after migrating. The rest take their defaults; has_deps in particular starts out false.
  void insert_job(const std::string& id, int status) {
    db_->exec(
        fmt::format("INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at) "
                    "VALUES ('{}', 't', {}, {}, 1, 1)",
                    id, payload(), status));
  }

  // Every index of the schema with its definition, in name order; the
  // PostgreSQL texts without the schema name, so that two schemas compare.
  static std::vector<std::vector<std::string>> indexes(TestDb& db) {
    // Byte order through COLLATE "C" keeps the PostgreSQL sort independent of the database locale.
    // On SQLite the indexes made for key constraints have no SQL text, and coalesce turns that
    // NULL into an empty string.
    return db.query(db.is_postgres()
                        ? "SELECT indexname, replace(indexdef, quote_ident(current_schema()) || '.', '') FROM "
                          "pg_indexes WHERE schemaname = current_schema() ORDER BY indexname COLLATE \"C\""
                        : "SELECT name, coalesce(sql, '') FROM sqlite_master WHERE type = 'index' ORDER BY name");
  }

  std::unique_ptr<TestDb> db_;
};

// Regression: 0028 was changed after it landed to drop idx_jobs_dequeue, so a
// database migrated under its first form kept that index, a second copy of
// the claim-order key written on every job change.
TEST_P(LegacyLayout, DequeueIndexLeftByTheFirstClaimOrderMigrationIsDropped) {
  // Stops right after 0028, the point at which the two forms of that migration differ.
  auto through_0028 = db_->run(first_core(28));
  ASSERT_TRUE(through_0028) << through_0028.error().message();
  ASSERT_EQ(through_0028->back(), "0028_jobs_claim_order");
  // The first form of 0028 added the claim-order index and left this one,
  // as the initial migration had created it.
  db_->exec(
      "CREATE INDEX IF NOT EXISTS \"idx_jobs_dequeue\" ON \"jobs\" (\"queue\", \"status\", \"priority\" DESC, "
      "\"scheduled_at\")");
  // The same ledger is used again, so only the seven migrations after 0028 run, and 0029 has to
  // remove the index created above.
  auto rest = db_->run(core_migrations());
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, (std::vector<std::string>{"0029_drop_jobs_dequeue_index", "0030_job_errors_namespace",
                                             "0031_jobs_pending_claim", "0032_jobs_vacuum", "0033_sqlite_claim_pages",
                                             "0034_job_listing_order", "0035_task_metrics_job_index"}));

  // A database migrated from empty in one go serves as the reference: the upgraded one must end up
  // with the same indexes and the same definitions.
  auto fresh = make_db(GetParam());
  auto all = fresh->run(core_migrations());
  ASSERT_TRUE(all) << all.error().message();
  const auto want = indexes(*fresh);
  EXPECT_EQ(indexes(*db_), want);
  // Equality alone would also hold if both databases kept the old index or both lacked the new
  // one, so the reference itself is checked for each.
  for (const auto& ix : want) EXPECT_NE(ix[0], "idx_jobs_dequeue");
  EXPECT_NE(std::find_if(want.begin(), want.end(), [](const auto& ix) { return ix[0] == "idx_jobs_claim_order"; }),
            want.end());
}

TEST_P(LegacyLayout, OldWorkersTableGainsItsColumnsAfterTheExistingOnes) {
  db_->exec(
      "CREATE TABLE workers (worker_id text NOT NULL PRIMARY KEY, last_heartbeat bigint NOT NULL, "
      "queues text NOT NULL DEFAULT 'default', status text NOT NULL DEFAULT 'active')");
  // The row is written before migrating, so it shows what the added columns give to existing data.
  db_->exec("INSERT INTO workers (worker_id, last_heartbeat) VALUES ('w1', 5)");
  migrate();
  // The four original columns keep their places and the twelve added ones follow in the order they
  // were appended.
  EXPECT_EQ(columns("workers"),
            (std::vector<std::string>{"worker_id", "last_heartbeat", "queues", "status", "tags", "resources",
                                      "resource_health", "threads", "started_at", "hostname", "pid", "pool_type", "sdk",
                                      "sdk_version", "registry_fingerprint", "namespace"}));
  // threads is added with default 0, while the other columns read here are nullable and stay NULL,
  // shown as 'N'.
  EXPECT_EQ(db_->query("SELECT last_heartbeat, threads, coalesce(tags, 'N'), coalesce(hostname, 'N'), "
                       "coalesce(pool_type, 'N'), coalesce(namespace, 'N') FROM workers"),
            (std::vector<std::vector<std::string>>{{"5", "0", "N", "N", "N", "N"}}));
}

TEST_P(LegacyLayout, OldJobsGainHasDepsWhichIsBackfilledForPendingJobsOnly) {
  create_old_jobs();
  db_->exec(
      "CREATE TABLE job_dependencies (id text NOT NULL PRIMARY KEY, job_id text NOT NULL, depends_on_job_id text NOT "
      "NULL)");
  insert_job("pending_with_deps", 0);
  insert_job("pending_without", 0);
  insert_job("pending_prereq", 0);  // only named as depends_on_job_id
  insert_job("running_with_deps", 1);
  insert_job("done_prereq", 2);
  // The two dependency rows separate the cases: one belongs to a pending job whose prerequisite is
  // done, the other to a running job whose prerequisite is pending. The backfill must go by the
  // status of the dependent job and not by that of its prerequisite.
  db_->exec("INSERT INTO job_dependencies VALUES ('d1', 'pending_with_deps', 'done_prereq')");
  db_->exec("INSERT INTO job_dependencies VALUES ('d2', 'running_with_deps', 'pending_prereq')");
  migrate();

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"pending_with_deps", "1"},  // its prerequisite finished, but the row remains
      {"pending_without", "0"},   {"pending_prereq", "0"},
      {"running_with_deps", "0"},  // not Pending: left at the added column's default
      {"done_prereq", "0"},
  };
  for (const auto& [id, flag] : expected) {
    // Booleans are read through flag(), which gives "1" or "0" on both engines, so one expected
    // value serves the two.
    EXPECT_EQ(db_->flag(fmt::format("SELECT has_deps FROM jobs WHERE id = '{}'", id)), flag) << id;
  }
  // Only the presence of these columns is checked here, not their order.
  const auto cols = columns("jobs");
  for (const char* c : {"cancel_requested", "expires_at", "result_ttl_ms", "notes", "namespace", "has_deps", "topic",
                        "subscription_name", "debounce_key", "enqueued_by"}) {
    EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << c;
  }
  EXPECT_EQ(db_->scalar("SELECT cancel_requested FROM jobs WHERE id = 'pending_without'"), "0");
}

TEST_P(LegacyLayout, ReapplyingTheInitialMigrationFixesOnlyPendingFlags) {
  migrate();
  insert_job("pending_flag_wrong", 0);
  insert_job("running_flag_wrong", 1);
  insert_job("pending_needs_flag", 0);
  // Sets up errors in both directions: two jobs carry the flag without any dependency row, and the
  // third gets a dependency row while its flag is still false. A backfill that only ever set the
  // flag would leave the first pending job wrong.
  db_->exec("UPDATE jobs SET has_deps = TRUE WHERE id IN ('pending_flag_wrong', 'running_flag_wrong')");
  db_->exec("INSERT INTO job_dependencies VALUES ('d1', 'pending_needs_flag', 'x')");

  // The 81 statements a second time (under another ledger): every column
  // addition is tolerated or skipped, every index exists, only the backfill
  // writes.
  auto again = db_->run(first_core(1), "second_ledger");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, std::vector<std::string>{"0001_initial"});
  EXPECT_EQ(db_->flag("SELECT has_deps FROM jobs WHERE id = 'pending_flag_wrong'"), "0");
  // The flag is just as wrong on this job, but it is running, so the backfill leaves it alone.
  EXPECT_EQ(db_->flag("SELECT has_deps FROM jobs WHERE id = 'running_flag_wrong'"), "1");
  EXPECT_EQ(db_->flag("SELECT has_deps FROM jobs WHERE id = 'pending_needs_flag'"), "1");
}

// Regression: an archive of an early layout lacks result_ttl_ms, so the
// retention index on it failed on PostgreSQL at every run and became a
// constant predicate on SQLite.
TEST_P(LegacyLayout, LegacyPayloadTableIsDroppedAndOldArchiveGainsTheColumnsItsIndexesNeed) {
  db_->exec(fmt::format("CREATE TABLE job_payloads (job_id text PRIMARY KEY, data {})", blob_type()));
  // A row is put in so that the drop is tested on a table that holds data.
  db_->exec(fmt::format("INSERT INTO job_payloads VALUES ('j', {})", payload()));
  db_->exec(fmt::format(
      "CREATE TABLE archived_jobs (id text NOT NULL PRIMARY KEY, queue text NOT NULL DEFAULT 'default', task_name text "
      "NOT NULL, payload {} NOT NULL, status integer NOT NULL DEFAULT 0, created_at bigint NOT NULL, completed_at "
      "bigint)",
      blob_type()));
  migrate();
  EXPECT_FALSE(has_table("job_payloads"));
  // The seven old columns stay in front and four are appended. result_ttl_ms has to be among them,
  // as the retention index is built on it.
  EXPECT_EQ(columns("archived_jobs"),
            (std::vector<std::string>{"id", "queue", "task_name", "payload", "status", "created_at", "completed_at",
                                      "namespace", "notes", "result_ttl_ms", "enqueued_by"}));
}

TEST_P(LegacyLayout, ExistingColumnOfAnotherDefinitionKeepsIt) {
  // dead_letter.timeout_ms nullable without default, unlike the current table.
  db_->exec(
      fmt::format("CREATE TABLE dead_letter (id text NOT NULL PRIMARY KEY, original_job_id text NOT NULL, queue text "
                  "NOT NULL, task_name text NOT NULL, payload {} NOT NULL, error text, retry_count integer NOT NULL, "
                  "failed_at bigint NOT NULL, timeout_ms bigint)",
                  blob_type()));
  // timeout_ms is left out, and as this old column has no default, the row holds NULL there.
  db_->exec(
      fmt::format("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at) "
                  "VALUES ('d', 'j', 'q', 't', {}, 0, 1)",
                  payload()));
  migrate();
  // Here -1 stands for NULL: the migration does not rewrite a column that already exists, so
  // neither the current default nor NOT NULL reaches it. The next check shows the contrast:
  // max_retries was missing, so it is added and the old row takes its default of 3.
  EXPECT_EQ(db_->scalar("SELECT coalesce(timeout_ms, -1) FROM dead_letter"), "-1");
  EXPECT_EQ(db_->scalar("SELECT max_retries FROM dead_letter"), "3");
}

TEST_P(LegacyLayout, DeadLettersOfAdmissionSheddingAreMarkedFromTheirErrorTexts) {
  migrate();
  // Back to the layout before the shed mark: drop what "0011_dlq_shed" made,
  // then apply it again on rows written before it.
  db_->exec("DROP INDEX idx_dead_letter_retry");
  // SQLite refuses to drop a column while an index refers to it, so the index goes before the
  // column.
  db_->exec("ALTER TABLE dead_letter DROP COLUMN shed");
  // Two expected values per row, because the same pattern matches differently on the two engines.
  struct Row {
    const char* error;  // nullptr: NULL
    bool shed_sqlite;
    bool shed_postgres;
  };
  // The marks are prefixes: "codel:" counts at the start of the text and not after "task failed:
  // ". In a LIKE pattern an unescaped underscore matches any one character, so "rateXlimit:" would
  // be marked if the escape were lost. A NULL error must end as false, not as NULL.
  const std::vector<Row> rows = {
      {"codel: queue q over target", true, true},
      {"codel:", true, true},
      {"rate_limit: tokens exhausted", true, true},
      {"rateXlimit: not the escaped underscore", false, false},
      {"rate-limit: neither", false, false},
      {"task failed: codel:", false, false},
      {nullptr, false, false},
      // SQLite's LIKE ignores the case of ASCII letters; PostgreSQL's does not.
      {"CODEL: shouting", true, false},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // Row i becomes id 'd' plus i, which the check below uses to find it again. Texts are quoted
    // here and NULL is not; they are not escaped, so a row text must not contain a single quote.
    db_->exec(
        fmt::format("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, "
                    "failed_at) VALUES ('d{}', 'j', 'q', 't', {}, {}, 0, 1)",
                    i, payload(), rows[i].error ? fmt::format("'{}'", rows[i].error) : "NULL"));
  }
  const Migration* shed = nullptr;
  // Found by name and not by position, so the test does not depend on where the migration stands
  // in the list.
  for (const Migration* m : core_migrations()) {
    if (m->name() == "0011_dlq_shed") shed = m;
  }
  ASSERT_NE(shed, nullptr);
  // The main ledger already records 0011 from migrate(), so a second ledger is needed to make it
  // run again.
  auto r = db_->run(MigrationList{shed}, "second_ledger");
  ASSERT_TRUE(r) << r.error().message();
  for (size_t i = 0; i < rows.size(); ++i) {
    const bool expected = GetParam() ? rows[i].shed_postgres : rows[i].shed_sqlite;
    EXPECT_EQ(db_->flag(fmt::format("SELECT shed FROM dead_letter WHERE id = 'd{}'", i)), expected ? "1" : "0")
        << (rows[i].error ? rows[i].error : "NULL");
  }
}

TEST_P(LegacyLayout, NamespaceRebuildsKeepEveryRowAndItsValues) {
  // Stops before 0018, the first of the namespace rebuilds, so the rows below are written into the
  // old tables. That leaves 35 - 17 = 18 migrations for the second run.
  auto head = db_->run(first_core(17));
  ASSERT_TRUE(head) << head.error().message();
  db_->exec(
      fmt::format("INSERT INTO periodic_tasks (name, task_name, cron_expr, args, queue, enabled, last_run, next_run, "
                  "timezone) VALUES ('nightly', 'report', '0 3 * * *', {}, 'ops', FALSE, 10, 20, 'Europe/Paris')",
                  payload()));
  // The second task leaves out the optional columns, so the copy is tested with NULLs and defaults
  // as well as with values.
  db_->exec(
      "INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run) VALUES ('hourly', 'tick', '0 * * * *', 5)");
  db_->exec("INSERT INTO queue_state (queue_name, paused, paused_at) VALUES ('q1', TRUE, 99)");
  auto rest = db_->run(core_migrations());
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(rest->size(), 18u);

  // query() gives a NULL as the text "NULL", as last_run of the hourly task shows; the columns
  // under coalesce give 'N' instead. Rows that existed before the rebuild end with no namespace.
  EXPECT_EQ(db_->query("SELECT name, task_name, cron_expr, queue, last_run, next_run, coalesce(timezone, 'N'), "
                       "coalesce(namespace, 'N') FROM periodic_tasks ORDER BY name"),
            (std::vector<std::vector<std::string>>{
                {"hourly", "tick", "0 * * * *", "default", "NULL", "5", "N", "N"},
                {"nightly", "report", "0 3 * * *", "ops", "10", "20", "Europe/Paris", "N"}}));
  EXPECT_EQ(db_->flag("SELECT enabled FROM periodic_tasks WHERE name = 'nightly'"), "0");
  // Only the nightly task was given args, so a count of 1 shows that its value was kept and the
  // NULL of the hourly one was not replaced.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM periodic_tasks WHERE args IS NOT NULL"), "1");
  EXPECT_EQ(db_->query("SELECT queue_name, paused_at, coalesce(namespace, 'N') FROM queue_state"),
            (std::vector<std::vector<std::string>>{{"q1", "99", "N"}}));
  EXPECT_EQ(db_->flag("SELECT paused FROM queue_state"), "1");
  // The rebuilds fill a new table under the _ns name; neither name may be left once they are done.
  EXPECT_FALSE(has_table("periodic_tasks_ns"));
  EXPECT_FALSE(has_table("queue_state_ns"));
}

TEST_P(LegacyLayout, JobErrorsRecordedBeforeTheirNamespaceTakeTheirJobsWhereverItIs) {
  // Stops before 0030, so the job errors below are recorded while their table has no namespace
  // yet.
  auto head = db_->run(first_core(29));
  ASSERT_TRUE(head) << head.error().message();
  // The live and the archived table share these columns, so one list serves both inserts.
  const std::string job_cols = "(id, task_name, payload, status, created_at, scheduled_at, namespace)";
  // Each of the three places a job can be in gets its own namespace, a, b or c, so the result
  // shows which table the value came from.
  db_->exec(fmt::format("INSERT INTO jobs {} VALUES ('live', 't', {}, 0, 1, 1, 'a')", job_cols, payload()));
  db_->exec(fmt::format("INSERT INTO archived_jobs {} VALUES ('old', 't', {}, 2, 1, 1, 'b')", job_cols, payload()));
  // The dead letter has its own id, 'd1', and names the job in original_job_id. The error recorded
  // for 'dead' finds namespace c only if the lookup goes through that column.
  db_->exec(
      fmt::format("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, retry_count, failed_at, "
                  "namespace) VALUES ('d1', 'dead', 'q', 't', {}, 0, 1, 'c')",
                  payload()));
  // 'gone' exists in none of the three tables, so its error row must be kept with a NULL
  // namespace.
  for (const char* job : {"live", "old", "dead", "gone"}) {
    db_->exec(fmt::format(
        "INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES ('e-{0}', '{0}', 0, 'boom', 1)", job));
  }
  auto rest = db_->run(core_migrations());
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, (std::vector<std::string>{"0030_job_errors_namespace", "0031_jobs_pending_claim", "0032_jobs_vacuum",
                                             "0033_sqlite_claim_pages", "0034_job_listing_order",
                                             "0035_task_metrics_job_index"}));
  EXPECT_EQ(db_->query("SELECT job_id, coalesce(namespace, 'N') FROM job_errors ORDER BY job_id"),
            (std::vector<std::vector<std::string>>{{"dead", "c"}, {"gone", "N"}, {"live", "a"}, {"old", "b"}}));
}

// The claim-pages migration rebuilds the status indexes, the claims table and
// drops an archive index on SQLite (PostgreSQL keeps its schema: the case
// there checks that the version applies and changes no row). A file with jobs
// in every state, their claims and archived rows comes through with every row
// and value, and the rebuilt structures hold exactly those rows.
TEST_P(LegacyLayout, ClaimPagesRebuildKeepsJobsInEveryStateTheirClaimsAndTheArchive) {
  // Stops just before 0033, so all the data below is written into the structures that it rebuilds.
  auto head = db_->run(first_core(32));
  ASSERT_TRUE(head) << head.error().message();
  // Six states, each with and without a namespace, give 12 jobs. For status 3 they are j3-n and
  // j3-t, both in queue q1 with task t0, priority 1 and scheduled_at 97.
  for (int status = 0; status <= 5; ++status) {
    for (const char* ns : {"NULL", "'tenant'"}) {
      // The namespace is ready-made SQL text, so its first character tells the two apart: N for
      // NULL, a quote for 'tenant'.
      const std::string id = fmt::format("j{}-{}", status, ns[0] == 'N' ? "n" : "t");
      db_->exec(fmt::format(
          "INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, namespace, "
          "topic, subscription_name) VALUES ('{}', 'q{}', 't{}', {}, {}, {}, 1, {}, {}, {}, {})",
          id, status % 2, status % 3, payload(), status, status - 2, 100 - status, ns, status == 1 ? "'news'" : "NULL",
          status == 1 ? "'mail'" : "NULL"));
      // Only the two jobs of status 1 get claims, one with a settle deadline of 9 and one with
      // NULL, so both forms pass through the rebuild of the claims table.
      if (status == 1) {
        db_->exec(
            fmt::format("INSERT INTO execution_claims (job_id, worker_id, claimed_at, epoch, settle_deadline_ms) "
                        "VALUES ('{}', 'w-{}', 7, 42, {})",
                        id, id, ns[0] == 'N' ? "NULL" : "9"));
      }
    }
    // Archive rows a0 to a5 complete at 50 to 55, and those with an odd status carry the
    // namespace.
    db_->exec(fmt::format(
        "INSERT INTO archived_jobs (id, task_name, payload, status, created_at, scheduled_at, completed_at, namespace) "
        "VALUES ('a{}', 't', {}, {}, 1, 1, {}, {})",
        status, payload(), status, 50 + status, status % 2 ? "'tenant'" : "NULL"));
  }
  // A claim left behind by a job no longer in the table (the stale-claim purge's work).
  db_->exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('left', 'w-old', 3)");
  // The queries are kept as strings so that exactly the same reading is taken before and after the
  // migration. Each orders by its key, as a rebuild may change the order in which rows are stored.
  const std::string jobs_sql =
      "SELECT id, queue, task_name, status, priority, scheduled_at, coalesce(namespace, 'N'), "
      "coalesce(subscription_name, 'N') FROM jobs ORDER BY id";
  const std::string claims_sql =
      "SELECT job_id, worker_id, claimed_at, coalesce(epoch, -1), coalesce(settle_deadline_ms, -1) "
      "FROM execution_claims ORDER BY job_id";
  const std::string archive_sql =
      "SELECT id, status, completed_at, coalesce(namespace, 'N') FROM archived_jobs ORDER BY id";
  const auto jobs = db_->query(jobs_sql);
  const auto claims = db_->query(claims_sql);
  const auto archive = db_->query(archive_sql);
  // 6 states x 2 namespaces make 12 jobs, and 2 claims of status 1 plus the stray one make 3.
  // Without these checks, two empty results would compare equal below.
  ASSERT_EQ(jobs.size(), 12u);
  ASSERT_EQ(claims.size(), 3u);

  auto rest = db_->run(core_migrations());
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_EQ(*rest, (std::vector<std::string>{"0033_sqlite_claim_pages", "0034_job_listing_order",
                                             "0035_task_metrics_job_index"}));
  // The stray claim is part of this comparison too: the rebuild must copy it although no job
  // matches it.
  EXPECT_EQ(db_->query(jobs_sql), jobs);
  EXPECT_EQ(db_->query(claims_sql), claims);
  EXPECT_EQ(db_->query(archive_sql), archive);
  EXPECT_FALSE(has_table("execution_claims_keyed"));
  // The job's claim is still unique.
  EXPECT_NE(db_->try_exec("INSERT INTO execution_claims (job_id, worker_id, claimed_at) VALUES ('left', 'w', 1)"),
            std::nullopt);
  // The remaining checks use INDEXED BY and rowid, which only SQLite has.
  if (GetParam()) return;

  // Each rebuilt index holds every row: read through it alone, each status
  // (and each namespace, task and queue with it) finds the same jobs.
  EXPECT_NE(db_->try_exec("SELECT rowid FROM execution_claims"), std::nullopt);  // keyed on job_id alone
  for (int status = 0; status <= 5; ++status) {
    SCOPED_TRACE(status);
    // With INDEXED BY the statement fails if the named index cannot be used, instead of falling
    // back to another one or to a table scan. A row missing from the index therefore shows up as a
    // missing id.
    const auto ids = [&](const std::string& index, const std::string& where) {
      std::vector<std::string> out;
      for (const auto& r : db_->query(fmt::format(
               "SELECT id FROM jobs INDEXED BY {} WHERE {} AND status = {} ORDER BY id", index, where, status)))
        out.push_back(r[0]);
      return out;
    };
    // Queues and task names repeat across states: t0 belongs to status 0 and 3, q0 to 0, 2 and 4.
    // The status condition narrows each lookup down to the same two jobs.
    const std::vector<std::string> both = {fmt::format("j{}-n", status), fmt::format("j{}-t", status)};
    // This index is tested by status alone, so the condition in front is just a filler that is
    // true for every row.
    EXPECT_EQ(ids("idx_jobs_status", "1 = 1"), both);
    EXPECT_EQ(ids("idx_jobs_task_status", fmt::format("task_name = 't{}'", status % 3)), both);
    EXPECT_EQ(ids("idx_jobs_claim_order", fmt::format("queue = 'q{}'", status % 2)), both);
    // Of the two jobs in each state only the one ending in -t has a namespace.
    EXPECT_EQ(ids("idx_jobs_namespace_status", "namespace = 'tenant'"),
              std::vector<std::string>{fmt::format("j{}-t", status)});
  }
  // Both jobs of status 1 were given this topic and subscription and the others have neither,
  // hence 2.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM jobs INDEXED BY idx_jobs_subscription_status "
                        "WHERE topic = 'news' AND subscription_name = 'mail' AND status = 1"),
            "2");
}

// Runs each test once per engine and ends its name in Sqlite or Postgres, so a failure tells which
// engine it came from.
INSTANTIATE_TEST_SUITE_P(Engines, LegacyLayout, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

}  // namespace
}  // namespace orvane::migrations::testing
