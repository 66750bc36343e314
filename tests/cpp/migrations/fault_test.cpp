// Failures injected at every statement of a migration: the migration leaves
// neither its ledger row nor any of its changes, and the next run applies it
// whole. Also the schema-confined PostgreSQL connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/storage/postgres/pg_connection.hpp"
#include "migrations/test_db.hpp"

namespace orvane::migrations::testing {
namespace {

// Wraps a migration and replaces its statement at `fail_at` with one that
// cannot succeed.
class FailAt final : public Migration {
 public:
  FailAt(const Migration& inner, size_t fail_at) : inner_(inner), fail_at_(fail_at) {}
  // Keeping the real name makes the faulty run aim at the same ledger entry as the real migration,
  // so a row wrongly left behind would make the later full run skip it.
  std::string_view name() const override { return inner_.name(); }
  std::vector<MigrationStatement> up(bool pg) const override {
    auto stmts = inner_.up(pg);
    // An index past the end changes nothing and the migration would then succeed, so callers stay
    // below the statement count. Tolerance::None makes the missing table a hard failure.
    if (fail_at_ < stmts.size()) stmts[fail_at_] = {"INSERT INTO no_such_table VALUES (1)", Tolerance::None};
    return stmts;
  }

 private:
  // Held by reference: the wrapped migration must outlive this object.
  const Migration& inner_;
  size_t fail_at_;
};

class FailedMigration : public ::testing::TestWithParam<bool> {};

TEST_P(FailedMigration, RebuildFailingAtAnyStatementKeepsTheOldTableAndItsRows) {
  const auto& all = core_migrations();
  // The list counts from zero, so index 17 is migration 0018; the name check stops the test if the
  // order ever shifts.
  const Migration& rebuild = *all[17];
  ASSERT_EQ(rebuild.name(), "0018_periodic_task_namespace");
  // The statement list depends on the engine, so the loop bound is taken for the engine under
  // test.
  const size_t n = rebuild.up(GetParam()).size();
  for (size_t fail_at = 0; fail_at < n; ++fail_at) {
    SCOPED_TRACE(fail_at);
    auto db = make_db(GetParam());
    // Applies 0001 to 0017 only, which leaves the rebuild as the next migration to run.
    ASSERT_TRUE(db->run(first_core(17)));
    db->exec(
        "INSERT INTO periodic_tasks (name, task_name, cron_expr, next_run, timezone) VALUES ('p', 't', 'c', 1, 'UTC')");

    FailAt faulty(rebuild, fail_at);
    auto r = db->run(MigrationList{&faulty});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::Database);
    EXPECT_EQ(db->scalar("SELECT count(*) FROM schema_migrations WHERE version = '0018_periodic_task_namespace'"), "0");
    // try_exec yields a value when the statement fails, so these two checks pass only if the new
    // table and the new column are both absent.
    EXPECT_TRUE(db->try_exec("SELECT * FROM periodic_tasks_ns")) << "the new table remained";
    EXPECT_TRUE(db->try_exec("SELECT namespace FROM periodic_tasks")) << "the rebuild half happened";
    EXPECT_EQ(db->query("SELECT name, timezone FROM periodic_tasks"),
              (std::vector<std::vector<std::string>>{{"p", "UTC"}}));

    // The ledger already holds the first 17, so the unwrapped list resumes at 0018, and the row
    // inserted before the failure must come through the rebuild.
    auto rest = db->run(core_migrations());
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(rest->front(), "0018_periodic_task_namespace");
    EXPECT_EQ(db->query("SELECT name, timezone, coalesce(namespace, 'N') FROM periodic_tasks"),
              (std::vector<std::vector<std::string>>{{"p", "UTC", "N"}}));
  }
}

TEST_P(FailedMigration, InitialMigrationFailingLateLeavesAnEmptyDatabase) {
  // Positions spread over the 81 statements of the initial migration; 80 is the last index, where
  // everything before it has to be undone.
  for (size_t fail_at : {size_t{16}, size_t{40}, size_t{70}, size_t{80}}) {
    SCOPED_TRACE(fail_at);
    auto db = make_db(GetParam());
    FailAt faulty(*core_migrations().front(), fail_at);
    ASSERT_FALSE(db->run(MigrationList{&faulty}));
    // The count must read 0 rather than fail, so the ledger table itself outlasts the failed run.
    EXPECT_EQ(db->scalar("SELECT count(*) FROM schema_migrations"), "0");
    EXPECT_TRUE(db->try_exec("SELECT * FROM jobs")) << "a table of the failed migration remained";
    auto ok = db->run(core_migrations());
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->size(), 35u);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, FailedMigration, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

TEST(PgConnection, ConfinesEveryStatementToItsSchema) {
  const std::string schema = "orvane_test_conn_" + std::to_string(::getpid());
  {
    auto conn = storage::postgres::PgConnection::open(pg_dsn(), schema);
    ASSERT_TRUE(conn) << conn.error().message();
    auto report = migrate_postgres(conn->session(), conn->schema());
    ASSERT_TRUE(report) << report.error().message();
    // Moves the session out of its schema on purpose; the unqualified ledger query below finds its
    // table again only if reconfine() restores the path.
    ASSERT_TRUE(conn->session().execute("SET search_path TO public"));
    ASSERT_TRUE(conn->reconfine());
    auto versions = load_versions_postgres(conn->session(), "SELECT version FROM schema_migrations");
    ASSERT_TRUE(versions) << versions.error().message();
    EXPECT_EQ(versions->size(), 35u);
  }
  PostgresDb cleanup(schema, /*owns_schema=*/true);
  EXPECT_EQ(cleanup.scalar("SELECT count(*) FROM jobs"), "0");
}

TEST(PgConnection, UnreachableServerIsAConnectionPoolError) {
  auto conn =
      storage::postgres::PgConnection::open("host=127.0.0.1 port=1 dbname=test user=postgres connect_timeout=5");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().code(), ErrorCode::ConnectionPool);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(conn.error().message().rfind("connection pool error: ", 0), 0u) << conn.error().message();
}

}  // namespace
}  // namespace orvane::migrations::testing
