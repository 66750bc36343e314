// The runners on both engines: order, ledger, re-runs, partial databases,
// duplicate versions, rollback of a failing migration, and concurrent
// migrators.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "migrations/test_db.hpp"
#include "support/pg_server.hpp"

namespace orvane::migrations::testing {
namespace {

// Names of the core migrations from index from onwards, which is what a run should report when the
// first from versions are already in the ledger; a value at or past the end gives an empty list.
// It reads the list under test, so the names themselves are pinned by the CoreList test in the
// render tests.
std::vector<std::string> core_versions(size_t from = 0) {
  std::vector<std::string> v;
  const auto& all = core_migrations();
  for (size_t i = from; i < all.size(); ++i) v.emplace_back(all[i]->name());
  return v;
}

// Runs its tests once per engine: the parameter is false for SQLite and true for PostgreSQL.
// GoogleTest builds a new fixture object for each test, so db_ is not carried over from one test
// to the next.
class Runner : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { db_ = make_db(GetParam()); }
  std::unique_ptr<TestDb> db_;
};

// The first run fills the ledger and the second finds the versions there and reports none. No
// ledger name is passed, so the default applies, which the queries show to be schema_migrations.
// Counts are compared as text because scalar returns a string.
TEST_P(Runner, FreshDatabaseGetsAllCoreMigrationsInVersionOrderAndARerunAppliesNothing) {
  auto first = db_->run(core_migrations());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, core_versions());
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM schema_migrations"), "35");

  auto second = db_->run(core_migrations());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(second->empty());
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM schema_migrations"), "35");
}

TEST_P(Runner, DatabaseWithOnlyTheFirstMigrationsGetsTheRest) {
  // Stops at different depths and lets the full list continue. With 17, the remainder starts at
  // index 17, which is 0018_periodic_task_namespace, the migration that copies rows into a new
  // table. A database of its own per depth keeps the runs apart.
  for (size_t n : {1u, 4u, 17u}) {
    SCOPED_TRACE(n);
    auto fresh = make_db(GetParam());
    auto head = fresh->run(first_core(n));
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->size(), n);
    auto rest = fresh->run(core_migrations());
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(*rest, core_versions(n));
  }
}

// The order is tested by dependency as well as by the returned names: 0003_c stands first in the
// list, but its insert needs the table that 0001_a creates, so running in list order would fail.
TEST_P(Runner, ListInAnyOrderIsAppliedInAscendingVersionOrder) {
  FixedMigration a("0001_a", {"CREATE TABLE t_order (step text)"});
  FixedMigration b("0002_b", {"INSERT INTO t_order VALUES ('b')"});
  FixedMigration c("0003_c", {"INSERT INTO t_order VALUES ('c')"});
  // The list holds plain pointers to the local migrations, so they have to stay alive until run
  // returns.
  const MigrationList list = {&c, &a, &b};
  auto applied = db_->run(list, "test_ledger");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, (std::vector<std::string>{"0001_a", "0002_b", "0003_c"}));
}

// The two 0002_b entries are not adjacent in the list, so comparing neighbours before sorting
// would miss them.
TEST_P(Runner, DuplicateVersionFailsBeforeAnyMigrationRuns) {
  FixedMigration a("0001_a", {"CREATE TABLE t_dup (x integer)"});
  FixedMigration b("0002_b", {"CREATE TABLE t_dup_b (x integer)"});
  FixedMigration b2("0002_b", {"CREATE TABLE t_dup_c (x integer)"});
  const MigrationList list = {&b, &a, &b2};
  auto applied = db_->run(list, "test_ledger");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code(), ErrorCode::Config);
  EXPECT_EQ(applied.error().message(), "config error: duplicate migration version: 0002_b");
  // The query itself needs the ledger table, so it exists even though the run was refused. Zero
  // rows shows that 0001_a, which sorts ahead of the duplicate, was not applied either.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM test_ledger"), "0");
}

TEST_P(Runner, FailingMigrationLeavesNoTraceAndIsRetriedFromItsFirstStatement) {
  FixedMigration ok("0001_ok", {"CREATE TABLE t_ok (x integer)"});
  // The first statement succeeds and the second fails on a missing table, which leaves something
  // to roll back.
  FixedMigration bad("0002_bad", {"CREATE TABLE t_half (x integer)", "INSERT INTO t_missing VALUES (1)"});
  FixedMigration later("0003_later", {"CREATE TABLE t_later (x integer)"});
  const MigrationList list = {&ok, &bad, &later};

  auto applied = db_->run(list, "test_ledger");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code(), ErrorCode::Database);
  // rfind with position 0 can match at the start alone, so this is a prefix test; the rest of the
  // message is engine wording, and just the table name is checked in it.
  EXPECT_EQ(applied.error().message().rfind("storage error: ", 0), 0u) << applied.error().message();
  EXPECT_NE(applied.error().message().find("t_missing"), std::string::npos) << applied.error().message();
  // The one row belongs to 0001_ok: a failure undoes its own migration but not the ones finished
  // before it.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM test_ledger"), "1");
  EXPECT_TRUE(db_->try_exec("SELECT * FROM t_half")) << "the first statement of the failed migration stayed";
  EXPECT_TRUE(db_->try_exec("SELECT * FROM t_later")) << "a migration after the failure ran";

  // Once the cause is gone the next run applies the migration whole.
  db_->exec("CREATE TABLE t_missing (x integer)");
  auto again = db_->run(list, "test_ledger");
  ASSERT_TRUE(again) << again.error().message();
  // 0001_ok is skipped, and 0002_bad runs again from CREATE TABLE t_half, which would fail if the
  // earlier attempt had left that table behind.
  EXPECT_EQ(*again, (std::vector<std::string>{"0002_bad", "0003_later"}));
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM t_missing"), "1");
}

TEST_P(Runner, UnknownLedgerRowsAreIgnoredAndEmptyListOnlyCreatesTheLedger) {
  auto none = db_->run(MigrationList{}, "test_ledger");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM test_ledger"), "0");

  // A row for a version the list does not know. It sorts after 0001_a, yet 0001_a is still applied
  // below, so the runner must look for each version in the ledger and not merely compare with the
  // highest one recorded.
  db_->exec("INSERT INTO test_ledger (version, applied_at) VALUES ('9999_from_a_newer_build', 1)");
  FixedMigration a("0001_a", {"CREATE TABLE t_known (x integer)"});
  auto applied = db_->run(MigrationList{&a}, "test_ledger");
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(*applied, std::vector<std::string>{"0001_a"});
  // The unknown row stays next to the new one, which makes two.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM test_ledger"), "2");
}

TEST_P(Runner, LedgerRowCarriesTheApplicationTime) {
  // A migration without statements still gets its ledger row, or the query below would have
  // nothing to read.
  FixedMigration a("0001_a", {});
  ASSERT_TRUE(db_->run(MigrationList{&a}, "test_ledger"));
  const int64_t at = std::stoll(db_->scalar("SELECT applied_at FROM test_ledger WHERE version = '0001_a'"));
  // Milliseconds since 1970: after 2020 and before 2100.
  EXPECT_GT(at, 1577836800000);
  // The two bounds also catch a wrong unit: the present time is about 1.7e9 in seconds and 1.7e15
  // in microseconds, and both fall outside the range.
  EXPECT_LT(at, 4102444800000);
}

// A unique violation whose version is not in the ledger afterwards is the
// migration's own failure and ends the run with it.
TEST_P(Runner, UniqueViolationOfAMigrationStatementIsReportedNotSkipped) {
  FixedMigration a("0001_a", {"CREATE TABLE t_u (x integer PRIMARY KEY)", "INSERT INTO t_u VALUES (1)"});
  // Repeats the key 1 that 0001_a has already committed, so the violation comes from the
  // migration's own data and not from two runners inserting the same ledger row.
  FixedMigration b("0002_b", {"INSERT INTO t_u VALUES (1)"});
  auto applied = db_->run(MigrationList{&a, &b}, "test_ledger");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().db_kind(), DbErrorKind::UniqueViolation);
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM test_ledger"), "1");
}

// Lets two connections migrate one database at the same time. Both must succeed, however the
// versions are divided between them; one may well apply everything and the other nothing.
// Repeating the round gives different interleavings a chance.
TEST_P(Runner, TwoConcurrentMigratorsApplyEveryMigrationExactlyOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto db = make_db(GetParam());
    auto other = db->second_connection();
    Result<std::vector<std::string>> r1 = std::vector<std::string>{};
    Result<std::vector<std::string>> r2 = std::vector<std::string>{};
    // Each thread writes its own result, and the main thread reads them after the joins, so no
    // lock is needed. The joins must also precede the assertions: a failed ASSERT returns from the
    // test, and destroying a joinable std::thread ends the process.
    std::thread t1([&] { r1 = db->run(core_migrations()); });
    std::thread t2([&] { r2 = other->run(core_migrations()); });
    t1.join();
    t2.join();
    ASSERT_TRUE(r1) << r1.error().message();
    ASSERT_TRUE(r2) << r2.error().message();
    // Each version was applied by exactly one of the two, and both lists are
    // in version order.
    std::vector<std::string> merged = *r1;
    merged.insert(merged.end(), r2->begin(), r2->end());
    std::sort(merged.begin(), merged.end());
    // A version applied by both would appear twice and one applied by neither would be absent, so
    // equality with the full list rules out both.
    EXPECT_EQ(merged, core_versions());
    EXPECT_TRUE(std::is_sorted(r1->begin(), r1->end()));
    EXPECT_TRUE(std::is_sorted(r2->begin(), r2->end()));
    EXPECT_EQ(db->scalar("SELECT count(*) FROM schema_migrations"), "35");
    // The table rebuilds ran once: one identity index, no leftover copy.
    EXPECT_EQ(db->scalar("SELECT count(*) FROM periodic_tasks"), "0");
  }
}

// Regression: SQLite took a quoted name of a missing column for a string, so
// a partial index on it was created with a constant predicate.
TEST_P(Runner, IndexOnAMissingColumnFailsTheMigrationOnBothEngines) {
  FixedMigration a("0001_a", {"CREATE TABLE t_dqs (x integer)",
                              "CREATE INDEX \"i_dqs\" ON \"t_dqs\" (\"x\") WHERE \"missing\" IS NOT NULL"});
  auto applied = db_->run(MigrationList{&a}, "test_ledger");
  ASSERT_FALSE(applied);
  // Both engines have to name the missing column, which shows that the index failed for that
  // reason and not for another.
  EXPECT_NE(applied.error().message().find("missing"), std::string::npos) << applied.error().message();
  // The runner restores the connection's own setting afterwards.
  if (!GetParam()) {
    // With its string fallback enabled, SQLite returns an unresolvable double-quoted name as text.
    // Getting the name back shows that the fallback works again on this connection; PostgreSQL has
    // no such fallback, hence the condition.
    EXPECT_EQ(db_->scalar("SELECT \"no_such_name\""), "no_such_name");
  }
}

// The generator turns the parameter into a readable suffix, so a failing test name ends in Sqlite
// or Postgres instead of an index.
INSTANTIATE_TEST_SUITE_P(Engines, Runner, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Postgres" : "Sqlite"; });

// The hook's return value is handed on in the report as archived_jobs, and the call counter shows
// that it runs even when there was nothing to migrate.
TEST(SqliteMigrate, ReportsAppliedVersionsAndRunsTheArchiveHookAfterEveryRun) {
  SqliteDb db;
  int calls = 0;
  ArchiveHook hook = [&]() -> Result<uint64_t> {
    ++calls;
    return uint64_t{7};
  };
  auto first = migrate_sqlite(db.handle(), hook);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->applied.size(), 35u);
  EXPECT_TRUE(first->workflow_applied.empty());
  EXPECT_EQ(first->archived_jobs, 7u);
  EXPECT_FALSE(first->schemaless);

  auto second = migrate_sqlite(db.handle(), hook);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->applied.empty());
  EXPECT_EQ(calls, 2);

  // No migration is pending by now, so the error can come from the hook alone, and it has to fail
  // the whole call.
  ArchiveHook failing = []() -> Result<uint64_t> { return fail(CoreError::database("disk I/O error")); };
  auto third = migrate_sqlite(db.handle(), failing);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "storage error: disk I/O error");
}

// The name holds a double quote followed by a complete statement. Unless that quote is doubled,
// the identifier would end early and the rest would reach the server as SQL. The process id keeps
// simultaneous test runs apart.
TEST(PostgresMigrate, CreatesAndConfinesToTheSchemaEvenWithAHostileName) {
  // The schema name is user input: quoting keeps it one identifier.
  const std::string schema = "orvane_test \"; DROP SCHEMA public; --" + std::to_string(::getpid());
  auto conn = storage::postgres::Connection::open(pg_dsn(), nullptr);
  ASSERT_TRUE(conn) << conn.error().message();
  storage::postgres::MigrationSession session(**conn);
  auto report = migrate_postgres(session, schema);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->applied.size(), 35u);

  PostgresDb probe(schema, /*owns_schema=*/true);
  EXPECT_EQ(probe.scalar("SELECT current_schema()"), schema);
  // The name can stand inside a single-quoted literal because it contains double quotes but no
  // single ones. The expected 23 is the number of tables left after the core run, so a migration
  // that adds or drops a table changes it.
  EXPECT_EQ(probe.scalar(fmt::format("SELECT count(*) FROM information_schema.tables WHERE table_schema = '{}'",
                                     "orvane_test \"; DROP SCHEMA public; --" + std::to_string(::getpid()))),
            "23");
  EXPECT_EQ(probe.scalar("SELECT count(*) FROM pg_namespace WHERE nspname = 'public'"), "1");

  auto again = migrate_postgres(session, schema);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->applied.empty());
}

// Regression: two sessions creating one missing ledger table (or schema) at
// once can collide in the catalog with a unique violation although both used
// IF NOT EXISTS; that ended a migrator's run with an error.
TEST(PostgresMigrate, ConcurrentFirstMigratorsBothCreateTheSchemaAndLedger) {
  constexpr int kMigrators = 4;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string schema = fmt::format("orvane_test_race_{}_{}", ::getpid(), round);
    // Both vectors get their full size before a thread starts, so each thread writes its own
    // element and nothing is reallocated under it.
    std::vector<Status> confined(kMigrators);
    std::vector<Result<std::vector<std::string>>> ran(kMigrators, std::vector<std::string>{});
    std::vector<std::thread> threads;
    for (int i = 0; i < kMigrators; ++i) {
      // The index is captured by value because the loop changes i while the threads run; the rest
      // is captured by reference and outlives them thanks to the joins below.
      threads.emplace_back([&, i] {
        auto conn = storage::postgres::Connection::open(pg_dsn(), nullptr);
        if (!conn) {
          confined[i] = fail(std::move(conn.error()));
          return;
        }
        storage::postgres::MigrationSession session(**conn);
        confined[i] = confine_postgres(session, schema);
        // An empty migration list leaves ledger creation as the work to race on. It runs after
        // confining has succeeded, so that the ledger is created in the new schema.
        if (confined[i]) ran[i] = run_postgres(session, kCoreLedger, MigrationList{});
      });
    }
    for (auto& t : threads) t.join();
    // Built before the assertions, so its destructor still runs when one of them leaves the test
    // early.
    PostgresDb cleanup(schema, /*owns_schema=*/true);
    for (int i = 0; i < kMigrators; ++i) {
      ASSERT_TRUE(confined[i]) << confined[i].error().message();
      ASSERT_TRUE(ran[i]) << ran[i].error().message();
    }
  }
}

// Regression: confining ran CREATE SCHEMA IF NOT EXISTS, which needs the
// CREATE right on the database even when the schema exists, so a role that
// may only use its schema could not open it.
TEST(PostgresMigrate, ARoleWithoutCreateOnTheDatabaseOpensAnExistingSchema) {
  const std::string role = fmt::format("orvane_test_role_{}", ::getpid());
  const std::string schema = fmt::format("orvane_test_owned_{}", ::getpid());
  auto admin = storage::postgres::Connection::open(pg_dsn(), nullptr);
  ASSERT_TRUE(admin) << admin.error().message();
  auto admin_exec = [&](const std::string& sql) { return (*admin)->exec(sql); };
  (void)admin_exec(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema));
  (void)admin_exec(fmt::format("DROP ROLE IF EXISTS {}", role));
  ASSERT_TRUE(admin_exec(fmt::format("CREATE ROLE {} LOGIN", role)));
  // The role owns this schema and may create tables in it, but has been given no CREATE right on
  // the database itself.
  ASSERT_TRUE(admin_exec(fmt::format("CREATE SCHEMA {} AUTHORIZATION {}", schema, role)));

  {
    auto conn = storage::postgres::Connection::open(storage::testing::pg_url_with("user", role), nullptr);
    ASSERT_TRUE(conn) << conn.error().message();
    storage::postgres::MigrationSession session(**conn);
    // Proves the premise: PostgreSQL checks the right before it looks whether the schema exists,
    // so this fails despite IF NOT EXISTS. If it passed, the confine check below would show
    // nothing.
    ASSERT_FALSE(session.execute("CREATE SCHEMA IF NOT EXISTS " + schema));
    (void)session.execute("ROLLBACK");
    Status confined = confine_postgres(session, schema);
    EXPECT_TRUE(confined) << confined.error().message();
  }

  // The schema goes first, because PostgreSQL refuses to drop a role that still owns objects.
  EXPECT_TRUE(admin_exec(fmt::format("DROP SCHEMA {} CASCADE", schema)));
  EXPECT_TRUE(admin_exec(fmt::format("DROP ROLE {}", role)));
}

TEST(PostgresMigrate, RefusesSchemaNamesThatCannotBeQuoted) {
  auto conn = storage::postgres::Connection::open(pg_dsn(), nullptr);
  ASSERT_TRUE(conn) << conn.error().message();
  storage::postgres::MigrationSession session(**conn);
  struct Case {
    std::string schema;
    std::string message;
  };
  // The explicit length 3 keeps the NUL, at which a plain literal would stop. 64 bytes is one over
  // the limit; PostgreSQL cuts longer identifiers to 63 bytes, so two long names could otherwise
  // end up as the same schema.
  const std::vector<Case> cases = {
      {"", "config error: postgres schema name must not be empty"},
      {std::string("a\0b", 3), "config error: postgres schema name must not contain NUL"},
      {std::string(64, 's'), "config error: postgres schema name must be at most 63 bytes"},
  };
  for (const auto& c : cases) {
    auto r = migrate_postgres(session, c.schema);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace orvane::migrations::testing
