// Statement texts of the builder and of the core migrations in both dialects,
// the literal quoting rules, and the error classification of both engines.
#include <gtest/gtest.h>

#include "core/migrations/db_error.hpp"
#include "core/migrations/schema_builder.hpp"
#include "migrations/test_db.hpp"

namespace orvane::migrations::testing {
namespace {

// Looks a migration up by its exact name. A miss is recorded with ADD_FAILURE, which does not stop
// the test, so a real reference still has to come back: the first migration stands in, and
// mismatches reported after a "no migration" line may be mere consequences of it. The list must
// not be empty, since front() has no meaning then.
const Migration& core(std::string_view version) {
  for (const Migration* m : core_migrations()) {
    if (m->name() == version) return *m;
  }
  ADD_FAILURE() << "no migration " << version;
  return *core_migrations().front();
}

// Pins names and order together, because the two vectors are compared whole: a missing, extra,
// renamed or moved version fails. Thirty-five names are expected, and the runner tests repeat that
// number as "35" and 35u, so adding a migration means changing both places.
TEST(CoreList, HoldsTheTwentyNineVersionsInOrder) {
  const std::vector<std::string> expected = {"0001_initial",
                                             "0002_scaling_indexes",
                                             "0003_retention_indexes",
                                             "0004_postgres_tuning",
                                             "0005_topic_messages",
                                             "0006_topics",
                                             "0007_topic_deliveries",
                                             "0008_observability_namespace",
                                             "0009_worker_sdk",
                                             "0010_debounce",
                                             "0011_dlq_shed",
                                             "0012_worker_registry_fingerprint",
                                             "0013_job_steps",
                                             "0014_dead_letter_origin",
                                             "0015_dead_letter_job_metadata",
                                             "0016_claim_epoch",
                                             "0017_unique_key_namespace",
                                             "0018_periodic_task_namespace",
                                             "0019_claim_settle_deadline",
                                             "0020_queue_state_namespace",
                                             "0021_worker_namespace",
                                             "0022_audit_log",
                                             "0023_jobs_namespace_status",
                                             "0024_namespace_row_trim",
                                             "0025_job_enqueued_by",
                                             "0026_audit_principal_kind",
                                             "0027_audit_access",
                                             "0028_jobs_claim_order",
                                             "0029_drop_jobs_dequeue_index",
                                             "0030_job_errors_namespace",
                                             "0031_jobs_pending_claim",
                                             "0032_jobs_vacuum",
                                             "0033_sqlite_claim_pages",
                                             "0034_job_listing_order",
                                             "0035_task_metrics_job_index"};
  std::vector<std::string> names;
  for (const Migration* m : core_migrations()) names.emplace_back(m->name());
  EXPECT_EQ(names, expected);
}

// Guards the size and shape of the first migration, whose statements other cases here address by
// index. Inserting or removing one statement shifts those indices, so this count and the position
// cases have to change together.
TEST(CoreList, InitialMigrationHasItsEightyOneStatementsInBothDialects) {
  for (bool pg : {false, true}) {
    const auto stmts = core("0001_initial").up(pg);
    // A fatal assertion, because stmts[80] below would read past the end of a shorter list.
    ASSERT_EQ(stmts.size(), 81u);
    size_t tolerant = 0;
    // The comparison yields a bool that adds 0 or 1, so the sum is the number of statements that
    // may meet an already existing column.
    for (const auto& s : stmts) tolerant += s.tolerance == Tolerance::DuplicateColumn;
    EXPECT_EQ(tolerant, 36u);
    // Index 80 is the last of the 81 statements, so the drop has to stay at the end in both
    // dialects.
    EXPECT_EQ(stmts[80].sql, "DROP TABLE IF EXISTS \"job_payloads\"");
  }
  // SQLite gets an empty statement list here. The version still counts as applied there, since the
  // runner tests expect the same 35 ledger rows on both engines.
  EXPECT_TRUE(core("0004_postgres_tuning").up(false).empty());
  EXPECT_EQ(core("0004_postgres_tuning").up(true).size(), 8u);
}

// Compares rendered SQL character for character, so a change of spacing or of a type name fails. A
// case builds its statement through make, called once with false for SQLite and once with true for
// PostgreSQL; long statements are cut down to the part of interest first.
TEST(StatementText, RendersAsWrittenInEachDialect) {
  struct Case {
    const char* what;
    std::string sqlite;
    std::string postgres;
    std::function<MigrationStatement(bool)> make;
  };
  // Returns a maker for one statement of one migration. The index is zero-based while the labels
  // count from one: "position 23" is index 22, "position 80" is index 79. The version pointer is
  // captured by value, which is fine for string literals because they outlive the lambdas.
  auto at = [](const char* version, size_t i) { return [version, i](bool pg) { return core(version).up(pg)[i]; }; };
  // Where the texts differ, it is mostly by type (integer and bigint, double and double precision,
  // blob(1) and bytea), by IF [NOT] EXISTS on columns, and by backslashes. The shed pattern holds
  // one backslash before the underscore, which LIKE would otherwise treat as a wildcard; SQLite
  // gets it as is, PostgreSQL gets it doubled inside E''. The tuning case returns an empty
  // statement for SQLite because that migration has no element 0 there.
  const std::vector<Case> cases = {
      {"jobs table opens with id and queue",
       "CREATE TABLE IF NOT EXISTS \"jobs\" ( \"id\" text NOT NULL PRIMARY KEY, \"queue\" text NOT NULL DEFAULT "
       "'default', ",
       "CREATE TABLE IF NOT EXISTS \"jobs\" ( \"id\" text NOT NULL PRIMARY KEY, \"queue\" text NOT NULL DEFAULT "
       "'default', ",
       [](bool pg) {
         auto s = core("0001_initial").up(pg)[0];
         // Keeps the text before "task_name", which is why the expected strings end in a comma and
         // a space. If the column were absent, find would give npos, the whole statement would
         // remain and the comparison would fail.
         s.sql = s.sql.substr(0, s.sql.find("\"task_name\""));
         return s;
       }},
      {"dead letter timeout addition (position 23)",
       "ALTER TABLE \"dead_letter\" ADD COLUMN \"timeout_ms\" integer NOT NULL DEFAULT 300000",
       "ALTER TABLE \"dead_letter\" ADD COLUMN IF NOT EXISTS \"timeout_ms\" bigint NOT NULL DEFAULT 300000",
       at("0001_initial", 22)},
      {"has_deps addition (position 45)", "ALTER TABLE \"jobs\" ADD COLUMN \"has_deps\" boolean NOT NULL DEFAULT FALSE",
       "ALTER TABLE \"jobs\" ADD COLUMN IF NOT EXISTS \"has_deps\" bool NOT NULL DEFAULT FALSE",
       at("0001_initial", 44)},
      {"breaker success rate addition (position 36)",
       "ALTER TABLE \"circuit_breakers\" ADD COLUMN \"half_open_success_rate\" double NOT NULL DEFAULT 0.8",
       "ALTER TABLE \"circuit_breakers\" ADD COLUMN IF NOT EXISTS \"half_open_success_rate\" double precision NOT NULL "
       "DEFAULT 0.8",
       at("0001_initial", 35)},
      {"dequeue index (position 54)",
       "CREATE INDEX IF NOT EXISTS \"idx_jobs_dequeue\" ON \"jobs\" (\"queue\", \"status\", \"priority\" DESC, "
       "\"scheduled_at\")",
       "CREATE INDEX IF NOT EXISTS \"idx_jobs_dequeue\" ON \"jobs\" (\"queue\", \"status\", \"priority\" DESC, "
       "\"scheduled_at\")",
       at("0001_initial", 53)},
      {"unique key index (position 56)",
       "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_jobs_unique_key\" ON \"jobs\" (\"unique_key\") WHERE \"unique_key\" IS "
       "NOT NULL "
       "AND \"status\" IN (0, 1)",
       "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_jobs_unique_key\" ON \"jobs\" (\"unique_key\") WHERE \"unique_key\" IS "
       "NOT NULL "
       "AND \"status\" IN (0, 1)",
       at("0001_initial", 55)},
      {"has_deps backfill (position 80)",
       "UPDATE \"jobs\" SET \"has_deps\" = \"id\" IN (SELECT \"job_id\" FROM \"job_dependencies\") WHERE \"status\" = "
       "0 AND "
       "\"has_deps\" <> (\"id\" IN (SELECT \"job_id\" FROM \"job_dependencies\"))",
       "UPDATE \"jobs\" SET \"has_deps\" = \"id\" IN (SELECT \"job_id\" FROM \"job_dependencies\") WHERE \"status\" = "
       "0 AND "
       "\"has_deps\" <> (\"id\" IN (SELECT \"job_id\" FROM \"job_dependencies\"))",
       at("0001_initial", 79)},
      {"subscription key after the columns",
       ", \"timeout_ms\" integer, PRIMARY KEY (\"topic\", \"subscription_name\") )",
       ", \"timeout_ms\" bigint, PRIMARY KEY (\"topic\", \"subscription_name\") )",
       [](bool pg) {
         auto s = core("0001_initial").up(pg)[16];
         // Keeps the tail from the last column on, to show that the composite key follows the
         // columns. Without a match substr would get npos as its start and throw
         // std::out_of_range, so the test would still fail.
         s.sql = s.sql.substr(s.sql.find(", \"timeout_ms\""));
         return s;
       }},
      {"shed backfill with escaped pattern",
       "UPDATE \"dead_letter\" SET \"shed\" = TRUE WHERE \"shed\" = FALSE AND (\"error\" LIKE 'codel:%' ESCAPE '\\' OR "
       "\"error\" LIKE 'rate\\_limit:%' ESCAPE '\\')",
       "UPDATE \"dead_letter\" SET \"shed\" = TRUE WHERE \"shed\" = FALSE AND (\"error\" LIKE 'codel:%' ESCAPE E'\\\\' "
       "OR "
       "\"error\" LIKE E'rate\\\\_limit:%' ESCAPE E'\\\\')",
       at("0011_dlq_shed", 2)},
      {"step result column", "\"result\" blob(1)", "\"result\" bytea",
       [](bool pg) {
         auto s = core("0013_job_steps").up(pg)[0];
         const size_t p = s.sql.find("\"result\" ");
         // Cuts from the column name up to the next comma, giving "result" blob(1) on SQLite. This
         // relies on the type itself holding no comma and on another item following the column.
         s.sql = s.sql.substr(p, s.sql.find(',', p) - p);
         return s;
       }},
      {"periodic task copy",
       "INSERT INTO \"periodic_tasks_ns\" (\"name\", \"task_name\", \"cron_expr\", \"args\", \"kwargs\", \"queue\", "
       "\"enabled\", \"last_run\", \"next_run\", \"timezone\") SELECT \"name\", \"task_name\", \"cron_expr\", "
       "\"args\", "
       "\"kwargs\", \"queue\", \"enabled\", \"last_run\", \"next_run\", \"timezone\" FROM \"periodic_tasks\"",
       "INSERT INTO \"periodic_tasks_ns\" (\"name\", \"task_name\", \"cron_expr\", \"args\", \"kwargs\", \"queue\", "
       "\"enabled\", \"last_run\", \"next_run\", \"timezone\") SELECT \"name\", \"task_name\", \"cron_expr\", "
       "\"args\", "
       "\"kwargs\", \"queue\", \"enabled\", \"last_run\", \"next_run\", \"timezone\" FROM \"periodic_tasks\"",
       at("0018_periodic_task_namespace", 1)},
      {"unique key index is dropped by name", "DROP INDEX IF EXISTS \"idx_jobs_unique_key\"",
       "DROP INDEX IF EXISTS \"idx_jobs_unique_key\"", at("0017_unique_key_namespace", 1)},
      {"jobs tuning", "", "ALTER TABLE jobs SET (fillfactor = 85)",
       [](bool pg) { return pg ? core("0004_postgres_tuning").up(true)[0] : MigrationStatement{}; }},
      {"drop column", "ALTER TABLE \"workflow_nodes\" DROP COLUMN \"fan_in_data\"",
       "ALTER TABLE \"workflow_nodes\" DROP COLUMN IF EXISTS \"fan_in_data\"",
       [](bool pg) { return drop_column(pg, "workflow_nodes", "fan_in_data"); }},
      {"ledger",
       "CREATE TABLE IF NOT EXISTS \"schema_migrations\" ( \"version\" text NOT NULL PRIMARY KEY, \"applied_at\" "
       "integer NOT NULL )",
       "CREATE TABLE IF NOT EXISTS \"schema_migrations\" ( \"version\" text NOT NULL PRIMARY KEY, \"applied_at\" "
       "bigint NOT NULL )",
       [](bool pg) { return MigrationStatement{ledger_create_table("schema_migrations", pg)}; }},
      {"ledger insert", "INSERT INTO \"schema_migrations\" (\"version\", \"applied_at\") VALUES ('0001_initial', 42)",
       "INSERT INTO \"schema_migrations\" (\"version\", \"applied_at\") VALUES ('0001_initial', 42)",
       [](bool pg) { return MigrationStatement{ledger_insert("schema_migrations", "0001_initial", 42, pg)}; }},
  };
  for (const auto& c : cases) {
    // Adds the case label to failure messages, as the expectations in the loop share the same two
    // lines for the whole table.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.make(false).sql, c.sqlite);
    EXPECT_EQ(c.make(true).sql, c.postgres);
  }
  // The SQLite text has no IF EXISTS for a dropped column, so the tolerance is what makes a
  // repeated drop harmless there.
  EXPECT_EQ(drop_column(false, "t", "c").tolerance, Tolerance::NoSuchColumn);
  // The PostgreSQL statement carries the tolerance as well, although its text already says IF NOT
  // EXISTS.
  EXPECT_EQ(core("0001_initial").up(true)[22].tolerance, Tolerance::DuplicateColumn);
}

// Checks the quoting text by text, without a database. SQLite literals need nothing but a doubled
// single quote. PostgreSQL literals switch to the E'' form once the text holds a quote, a
// backslash or a control character, and stay plain otherwise.
TEST(Literals, QuoteIdentifiersAndTextSoTheDatabaseReceivesThemUnchanged) {
  // An embedded double quote is doubled: the three characters a"b become the six characters
  // "a""b", outer quotes included.
  EXPECT_EQ(quote_ident("a\"b"), "\"a\"\"b\"");
  struct Case {
    std::string text;
    std::string sqlite;
    std::string postgres;
  };
  // The last two rows give explicit lengths: del plus byte 0x7f is 4 bytes, 6 with quotes and 7
  // with the E prefix. Those two control bytes go through raw even inside E'', whereas tab,
  // newline, carriage return, backspace and form feed get a letter escape.
  const std::vector<Case> cases = {
      {"plain", "'plain'", "'plain'"},
      {"it's", "'it''s'", "E'it\\'s'"},
      {"back\\slash", "'back\\slash'", "E'back\\\\slash'"},
      {"tab\there\nline\rcr\bbs\ffeed", "'tab\there\nline\rcr\bbs\ffeed'", "E'tab\\there\\nline\\rcr\\bbs\\ffeed'"},
      {std::string("del\x7f", 4), std::string("'del\x7f'", 6), std::string("E'del\x7f'", 7)},
      {std::string("\x01", 1), std::string("'\x01'", 3), std::string("E'\x01'", 4)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqlite_text_literal(c.text), c.sqlite);
    EXPECT_EQ(pg_text_literal(c.text), c.postgres);
  }
  // Non-text values are written without quotes, and TRUE is a keyword on SQLite too rather than
  // the number 1.
  EXPECT_EQ(render_literal(int64_t{-5}, true), "-5");
  EXPECT_EQ(render_literal(true, false), "TRUE");
  EXPECT_EQ(render_literal(Null{}, true), "NULL");
}

// Each quoted text round-trips through the real engines.
TEST(Literals, RoundTripThroughBothEngines) {
  // Covers the characters that are special in a literal, in a LIKE pattern or in an identifier.
  // The last two kinds must come back untouched, since a plain SELECT gives them no meaning.
  const std::vector<std::string> texts = {"it's", "back\\slash", "tab\tnew\nline", "a\\_b%", "quote\"d"};
  SqliteDb lite;
  PostgresDb pg;
  for (const auto& t : texts) {
    EXPECT_EQ(lite.scalar("SELECT " + sqlite_text_literal(t)), t);
    // An E'' literal reads backslashes as escapes whatever standard_conforming_strings says, so
    // the result does not hang on that server setting.
    EXPECT_EQ(pg.scalar("SELECT " + pg_text_literal(t)), t);
  }
}

// Runs one failing statement under different tolerances. A tolerance turns exactly its own kind of
// error into success; the same duplicate column stays an error under None and under NoSuchColumn,
// and a missing table stays one under DuplicateColumn.
TEST(Tolerance, CountsOnlyItsOwnErrorAsSuccessOnSqlite) {
  SqliteDb db;
  db.exec("CREATE TABLE t (a integer)");
  // The raw handle belongs to db and is the same connection, so the statements run through
  // execute_sqlite later take part in the transaction that db opens.
  sqlite3* h = db.handle();
  EXPECT_TRUE(execute_sqlite(h, "ALTER TABLE \"t\" ADD COLUMN \"a\" integer", Tolerance::DuplicateColumn));
  EXPECT_TRUE(execute_sqlite(h, "ALTER TABLE \"t\" DROP COLUMN \"zz\"", Tolerance::NoSuchColumn));

  auto dup = execute_sqlite(h, "ALTER TABLE \"t\" ADD COLUMN \"a\" integer", Tolerance::None);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "storage error: duplicate column name: a");
  auto wrong = execute_sqlite(h, "ALTER TABLE \"t\" ADD COLUMN \"a\" integer", Tolerance::NoSuchColumn);
  ASSERT_FALSE(wrong);
  // Adding a column is the operation the tolerance is meant for, yet the cause here is the missing
  // table, so the error has to come through with its own message.
  auto other = execute_sqlite(h, "ALTER TABLE \"missing\" ADD COLUMN \"b\" integer", Tolerance::DuplicateColumn);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "storage error: no such table: missing");

  // A tolerated error inside a transaction leaves it usable.
  db.exec("BEGIN");
  EXPECT_TRUE(execute_sqlite(h, "ALTER TABLE \"t\" ADD COLUMN \"a\" integer", Tolerance::DuplicateColumn));
  db.exec("INSERT INTO t VALUES (1)");
  db.exec("COMMIT");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), "1");
}

// Feeds the same bad statements to both engines and expects one shared classification, then checks
// single codes that are awkward to provoke for real.
TEST(ErrorKinds, AreClassifiedOnBothEngines) {
  struct Case {
    const char* what;
    std::string statement;
    DbErrorKind kind;
  };
  // The statements are meant to fail, so the tables keep their setup rows and no case depends on
  // an earlier one. The first row repeats both id and u, the second repeats id alone. SQLite has
  // separate extended codes for primary key and unique violations, and both must end up as
  // UniqueViolation.
  const std::vector<Case> cases = {
      {"unique", "INSERT INTO k VALUES (1, 1, 1)", DbErrorKind::UniqueViolation},
      {"primary key", "INSERT INTO k VALUES (1, 2, 2)", DbErrorKind::UniqueViolation},
      {"not null", "INSERT INTO k VALUES (3, NULL, 3)", DbErrorKind::NotNullViolation},
      {"check", "INSERT INTO k VALUES (4, 4, -1)", DbErrorKind::CheckViolation},
      {"foreign key", "INSERT INTO child VALUES (99)", DbErrorKind::ForeignKeyViolation},
      {"syntax", "INSERT INTO", DbErrorKind::Other},
  };
  // One text serves both engines, so it has to stay within SQL that both accept. The single row
  // (1, 1, 1) is what the duplicate cases collide with, and 99 is a parent that does not exist.
  const std::string setup =
      "CREATE TABLE k (id integer PRIMARY KEY, u integer NOT NULL UNIQUE, c integer CHECK (c >= 0)); "
      "INSERT INTO k VALUES (1, 1, 1); CREATE TABLE child (parent integer REFERENCES k (id))";
  SqliteDb lite;
  lite.exec("PRAGMA foreign_keys = ON");
  lite.exec(setup);
  PostgresDb pg;
  pg.exec(setup);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto l = execute_sqlite(lite.handle(), c.statement, Tolerance::None);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().db_kind(), c.kind) << l.error().message();
    auto p = pg.session().execute(c.statement);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().db_kind(), c.kind) << p.error().message();
  }
  auto p = pg.session().execute("INSERT INTO k VALUES (1, 1, 1)");
  ASSERT_FALSE(p);
  // The row collides on two constraints but PostgreSQL reports one, here the primary key under its
  // default name: the table name plus _pkey.
  EXPECT_EQ(p.error().message(), "storage error: duplicate key value violates unique constraint \"k_pkey\"");
  EXPECT_EQ(sqlite_error_kind(SQLITE_BUSY), DbErrorKind::Busy);
  // This is an extended code: 262, which is SQLITE_LOCKED (6) in the low byte plus 256. It must
  // land in the same kind as an ordinary lock.
  EXPECT_EQ(sqlite_error_kind(SQLITE_LOCKED_SHAREDCACHE), DbErrorKind::Busy);
  // 40P01 is a detected deadlock, in which the server cancels one of the parties, so it counts as
  // contention like a busy lock.
  EXPECT_EQ(pg_error_kind("40P01"), DbErrorKind::Busy);
  EXPECT_EQ(pg_error_kind("23001"), DbErrorKind::RestrictViolation);
  // libpq gives a null SQLSTATE when a result carries no such field, so the classifier has to
  // accept null and must not read through it.
  EXPECT_EQ(pg_error_kind(nullptr), DbErrorKind::Other);
  // Refusals no retry can pass; a file that cannot be opened gives up as
  // soon, but is an outage.
  for (int rc : {SQLITE_NOTADB, SQLITE_PERM, SQLITE_READONLY})
    EXPECT_EQ(sqlite_error_kind(rc), DbErrorKind::Refused) << rc;
  // The extended variant for a directory must map like its base code, and both stay apart from
  // Refused, because the outage rule tested below treats the two kinds differently.
  for (int rc : {SQLITE_CANTOPEN, SQLITE_CANTOPEN_ISDIR})
    EXPECT_EQ(sqlite_error_kind(rc), DbErrorKind::CannotOpen) << rc;
  for (const char* state : {"3D000", "28000", "28P01"}) EXPECT_EQ(pg_error_kind(state), DbErrorKind::Refused) << state;
}

// The expected half of a row, shared by the SQLite and PostgreSQL tables below; what appears in
// the failure message and takes no part in the check.
struct OutageCase {
  const char* what;
  bool unavailable;
};

// The one rule of an outage (CoreError::store_unavailable) over each
// engine's codes: a store that did not answer is unavailable; a refusal of
// the call or of its input is not, since asking again gives the same answer.
TEST(ErrorKinds, EachEngineCodeIsAnOutageOrARefusalByOneRule) {
  struct SqliteCase {
    int rc;
    OutageCase expect;
  };
  // Ordered with outages first and refusals after. The write error and the unique constraint are
  // extended codes, so the table also covers those. CANTOPEN and NOTADB both concern the file, yet
  // fall on different sides.
  const SqliteCase sqlite_cases[] = {
      {SQLITE_BUSY, {"a lock another connection holds", true}},
      {SQLITE_LOCKED, {"a table another connection locks", true}},
      {SQLITE_IOERR_WRITE, {"an I/O error", true}},
      {SQLITE_FULL, {"a full disk", true}},
      {SQLITE_CANTOPEN, {"a file that cannot be opened", true}},
      {SQLITE_ERROR, {"a statement refused (LIKE or GLOB pattern too complex)", false}},
      {SQLITE_TOOBIG, {"a value too big", false}},
      {SQLITE_CONSTRAINT_UNIQUE, {"a unique constraint", false}},
      {SQLITE_NOTADB, {"a file that is not a database", false}},
      {SQLITE_READONLY, {"a file that may not be written", false}},
  };
  for (const auto& c : sqlite_cases) {
    // Chains the two steps real errors go through, code to kind and kind to outage. The message is
    // the same "x" throughout, so nothing but the kind can make the answers differ.
    EXPECT_EQ(CoreError::database("x", sqlite_error_kind(c.rc)).store_unavailable(), c.expect.unavailable)
        << "SQLite: " << c.expect.what;
  }
  struct PgCase {
    const char* state;
    OutageCase expect;
  };
  // Neighbouring codes can fall on opposite sides: 53100, a full disk, may clear up and is an
  // outage, while 54000, an exceeded program limit, would meet the same statement again and is a
  // refusal.
  const PgCase pg_cases[] = {
      {"08006", {"a connection failure", true}},
      {"57P01", {"a server shutting down", true}},
      {"57P03", {"a server starting up", true}},
      {"53100", {"a full disk", true}},
      {"53300", {"too many connections", true}},
      {"58030", {"an I/O error", true}},
      {"40001", {"a serialisation conflict", true}},
      {"55P03", {"a lock not available", true}},
      {"57014", {"a statement time-out", true}},
      {"42601", {"a syntax error", false}},
      {"22P02", {"an input of the wrong form", false}},
      {"54000", {"a program limit exceeded", false}},
      {"23505", {"a unique constraint", false}},
      {"28P01", {"a wrong password", false}},
      {"3D000", {"a database that does not exist", false}},
  };
  for (const auto& c : pg_cases) {
    EXPECT_EQ(CoreError::database("x", pg_error_kind(c.state)).store_unavailable(), c.expect.unavailable)
        << "PostgreSQL " << c.state << ": " << c.expect.what;
  }
  // What reaches the pool: no connection in time is an outage, a refusal of
  // the connection (a wrong password, no such database) is not.
  EXPECT_TRUE(CoreError::connection_pool("timed out waiting for connection").store_unavailable());
  // The call above gives no kind and counts as an outage, so a caller that knows the connection
  // was refused has to pass Refused explicitly. The message text does not decide it.
  EXPECT_FALSE(CoreError::connection_pool("password authentication failed", DbErrorKind::Refused).store_unavailable());
  EXPECT_TRUE(CoreError::connection_pool("cannot open", DbErrorKind::CannotOpen).store_unavailable());
}

}  // namespace
}  // namespace orvane::migrations::testing
