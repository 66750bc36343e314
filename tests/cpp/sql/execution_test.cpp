// Statements run against real databases in both dialects: the behaviours
// that only show when the engine evaluates the text with its binds (list
// tests, claim order, namespace identity, boundaries, byte payloads, array
// parameters with quote characters, the SQLite savepoint batch).
#ifdef ORVANE_SQL_HAVE_MIGRATIONS

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/migrations/runner.hpp"
#include "core/storage/postgres/pg_connection.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/jobs_update.hpp"
#include "core/storage/sql_common/pg_params.hpp"
#include "core/storage/sql_common/queue_state.hpp"
#include "core/storage/sqlite/statement_bind.hpp"
#include "support/pg_server.hpp"

namespace orvane::storage::sql_common {
namespace {

using Row = std::vector<std::optional<std::string>>;

// The process id keeps test programs running at the same time apart; the random part, 0 to 999999,
// separates the databases made within one process.
std::string suffix() {
  std::random_device rd;
  return std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000);
}

// The name every database of these tests starts with: a file in the
// temporary directory or a schema, so that a left-over one is known for ours.
const std::string kDbPrefix = "orvane_statement_run_";

// One migrated database of the dialect, removed afterwards.
class Db : public ::testing::TestWithParam<Dialect> {
 protected:
  // Opens only the handle of the dialect under test. The helpers below branch on whether lite_ is
  // set, so exactly one side may be opened.
  void SetUp() override {
    if (d() == Dialect::Sqlite) {
      path_ = std::filesystem::temp_directory_path() / (kDbPrefix + suffix() + ".db");
      ASSERT_EQ(sqlite3_open(path_.c_str(), &lite_), SQLITE_OK);
      const auto m = migrations::migrate_sqlite(lite_);
      ASSERT_TRUE(m.has_value()) << m.error().message();
    } else {
      schema_ = kDbPrefix + suffix();
      auto conn = storage::postgres::PgConnection::open(storage::testing::pg_url(), schema_);
      ASSERT_TRUE(conn) << conn.error().message();
      pg_conn_.emplace(std::move(*conn));
      // Borrowed from pg_conn_, which must stay engaged for as long as pg_ is used.
      pg_ = pg_conn_->get();
      const auto m = migrations::migrate_postgres(pg_conn_->session(), schema_);
      ASSERT_TRUE(m.has_value()) << m.error().message();
    }
  }

  void TearDown() override {
    if (lite_) {
      sqlite3_close(lite_);
      std::filesystem::remove(path_);
    }
    if (pg_) {
      // DROP ... CASCADE reports the objects it takes along as notices; raising the level keeps
      // them out of the test output.
      raw("SET client_min_messages TO warning");
      raw("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
      // raw needs the connection, so the schema is dropped first; then the borrowed pointer is
      // cleared before its owner closes the connection.
      pg_ = nullptr;
      pg_conn_.reset();
    }
  }

  Dialect d() const { return GetParam(); }

  // Runs one statement; returns its rows, or the engine's error text.
  std::variant<std::vector<Row>, std::string> run(const Statement& s, int64_t* changed = nullptr) {
    std::vector<Row> rows;
    if (lite_) {
      sqlite3_stmt* st = nullptr;
      // A statement the engine rejects comes back as text rather than as a test failure, so that
      // run_batch can treat an error as an expected outcome.
      if (sqlite3_prepare_v2(lite_, s.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        return std::string(sqlite3_errmsg(lite_));
      }
      EXPECT_EQ(storage::sqlite::bind_values(st, s.binds), SQLITE_OK);
      int rc;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Row r;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          if (sqlite3_column_type(st, c) == SQLITE_NULL) {
            r.push_back(std::nullopt);
          } else {
            // Reading every value as bytes with a length keeps embedded zero bytes, and SQLite
            // renders integers as text this way, so a count reads as "0" or "2" as it does from
            // PostgreSQL. A blob of length zero yields a null pointer, hence the fallback.
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
            r.push_back(std::string(p ? p : "", sqlite3_column_bytes(st, c)));
          }
        }
        rows.push_back(std::move(r));
      }
      sqlite3_finalize(st);
      // The loop ends on any code but a row. An error during stepping, such as a broken
      // constraint, discards the rows gathered so far and returns the message.
      if (rc != SQLITE_DONE) return std::string(sqlite3_errmsg(lite_));
      // SQLite keeps this number from the last INSERT, UPDATE or DELETE, so it means something
      // only when the statement was one of these.
      if (changed) *changed = sqlite3_changes(lite_);
      return rows;
    }
    PgParams p;
    fill_pg_params(p, s.binds);
    // The final 0 asks for results in text form, which is why a bytea column arrives as hex digits
    // after \x and not as raw bytes.
    PGresult* res = PQexecParams(pg_, s.sql.c_str(), p.count(), p.types.data(), p.values.data(), p.lengths.data(),
                                 p.formats.data(), 0);
    const auto status = PQresultStatus(res);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      // The message is owned by the result, so it is copied before PQclear frees it.
      std::string err = PQresultErrorMessage(res);
      PQclear(res);
      return err;
    }
    for (int i = 0; i < PQntuples(res); ++i) {
      Row r;
      for (int c = 0; c < PQnfields(res); ++c) {
        if (PQgetisnull(res, i, c)) {
          r.push_back(std::nullopt);
        } else {
          r.push_back(std::string(PQgetvalue(res, i, c), PQgetlength(res, i, c)));
        }
      }
      rows.push_back(std::move(r));
    }
    // For a command that reports no row count libpq returns an empty string, which becomes 0 here.
    if (changed) *changed = std::atoll(PQcmdTuples(res));
    PQclear(res);
    return rows;
  }

  // An engine error fails the test and gives an empty list, so a test expecting no rows cannot
  // pass on a broken statement.
  std::vector<Row> rows(const Statement& s) {
    auto r = run(s);
    if (auto* err = std::get_if<std::string>(&r)) {
      ADD_FAILURE() << *err << "\n" << s.sql;
      return {};
    }
    return std::get<std::vector<Row>>(r);
  }

  // On an error n is never written and stays -1, which no expected row count matches.
  int64_t exec(const Statement& s) {
    int64_t n = -1;
    auto r = run(s, &n);
    if (auto* err = std::get_if<std::string>(&r)) ADD_FAILURE() << *err << "\n" << s.sql;
    return n;
  }

  // Takes plain SQL without binds, and may hold several statements separated by semicolons, as the
  // rollback in run_batch does.
  void raw(const std::string& sql) {
    if (lite_) {
      ASSERT_EQ(sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(lite_);
    } else {
      PGresult* res = PQexec(pg_, sql.c_str());
      const auto st = PQresultStatus(res);
      EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQresultErrorMessage(res);
      PQclear(res);
    }
  }

  // A batch as StatementBatch documents it: all statements or none.
  bool run_batch(const StatementBatch& b) {
    if (b.savepoint) raw("SAVEPOINT batch");
    for (const Statement& s : b.statements) {
      // Calls run and not rows, because a failing statement is a result the caller checks, not a
      // failure of the test.
      if (std::holds_alternative<std::string>(run(s))) {
        // ROLLBACK TO undoes the work but leaves the savepoint open; the RELEASE then removes it,
        // so the surrounding transaction can go on.
        if (b.savepoint) raw("ROLLBACK TO batch; RELEASE batch");
        return false;
      }
    }
    if (b.savepoint) raw("RELEASE batch");
    return true;
  }

  std::string first(const Statement& s) {
    const auto r = rows(s);
    if (r.empty() || r[0].empty() || !r[0][0]) return "<none>";
    return *r[0][0];
  }

  void insert(JobRow r) { EXPECT_EQ(exec(job_insert(d(), r)), 1); }

  sqlite3* lite_ = nullptr;
  std::optional<storage::postgres::PgConnection> pg_conn_;
  PGconn* pg_ = nullptr;  // pg_conn_'s handle, for the tests' own statements
  std::filesystem::path path_;
  std::string schema_;
};

// Rows borrow their texts and bytes: the fixtures point at static storage.
constexpr uint8_t kPayload[] = {'p'};
// The zero byte sits in the middle, so code that treated the payload as a C string would keep only
// the "a".
constexpr uint8_t kNulPayload[] = {'a', 0, 'b'};

// The row keeps a view of id, so the text must outlive the insert; the tests pass string literals.
JobRow job(std::string_view id, int32_t priority = 0, int64_t scheduled_at = 100) {
  JobRow r;
  r.id = id;
  r.queue = "q";
  r.task_name = "t";
  r.payload = kPayload;
  r.priority = priority;
  r.created_at = 1;
  r.scheduled_at = scheduled_at;
  r.timeout_ms = 1000;
  return r;
}

std::vector<std::string> ids_of(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(r[0].value_or("<null>"));
  return out;
}

TEST_P(Db, EmptyListsMatchNoRowAndListsMatchTheirMembers) {
  insert(job("a"));
  insert(job("b"));
  const std::vector<std::string> none;
  const std::vector<std::string> a{"a", "zz"};
  EXPECT_EQ(first(incomplete_dependency_count(d(), none)), "0");
  // "a" is pending and counts as one; "zz" has no row and adds nothing, and "b" is not in the
  // list.
  EXPECT_EQ(first(incomplete_dependency_count(d(), a)), "1");
  EXPECT_TRUE(rows(pending_jobs_among_ids(d(), none, std::nullopt)).empty());
  EXPECT_EQ(ids_of(rows(pending_jobs_among_ids(d(), a, std::nullopt))), std::vector<std::string>{"a"});
}

TEST_P(Db, ClaimOrderIsPriorityFirstThenOldestOrNewest) {
  insert(job("a", 1, 100));
  insert(job("b", 1, 100));
  insert(job("c", 5, 200));
  insert(job("late", 9, 301));
  // At time 300 "c" leads by priority 5 although it was scheduled later. "a" and "b" tie on
  // priority and on both times, so their ids decide. "late" has the highest priority but is due at
  // 301 and stays out.
  EXPECT_EQ(ids_of(rows(claim_candidates(d(), "q", 300, std::nullopt, false, 100))),
            (std::vector<std::string>{"c", "a", "b"}));
  // The flag turns round the order within a priority only: "b" now precedes "a", while "c" stays
  // first.
  EXPECT_EQ(ids_of(rows(claim_candidates(d(), "q", 300, std::nullopt, true, 100))),
            (std::vector<std::string>{"c", "b", "a"}));
  // Due exactly at the claim time.
  EXPECT_EQ(ids_of(rows(claim_candidates(d(), "q", 301, std::nullopt, false, 1))), (std::vector<std::string>{"late"}));
  // The jobs have no namespace, so a claim for "ns" finds none of them.
  EXPECT_TRUE(rows(claim_candidates(d(), "q", 300, "ns", false, 100)).empty());
}

TEST_P(Db, StrictAndOptionalNamespaceTests) {
  JobRow scoped = job("scoped");
  scoped.namespace_ = "a";
  scoped.unique_key = "k";
  insert(scoped);
  // The strict test: no namespace given means a job without one, so the holder in "a" is not
  // found.
  EXPECT_TRUE(rows(unique_holder(d(), "k", std::nullopt)).empty());
  EXPECT_TRUE(rows(unique_holder(d(), "k", "b")).empty());
  EXPECT_EQ(ids_of(rows(unique_holder(d(), "k", "a"))), std::vector<std::string>{"scoped"});
  ASSERT_EQ(exec(update_job_start(d(), "scoped", 5)), 1);
  EXPECT_EQ(exec(update_job_start(d(), "scoped", 6)), 0);  // already Running
  // The optional test: here no namespace given means no filter, so the same job is found, while a
  // wrong one still excludes it.
  EXPECT_EQ(ids_of(rows(running_job_by_id(d(), "scoped", std::nullopt))), std::vector<std::string>{"scoped"});
  EXPECT_TRUE(rows(running_job_by_id(d(), "scoped", "b")).empty());
}

TEST_P(Db, RetryIncrementsInTheDatabaseAndPayloadBytesRoundTrip) {
  JobRow r = job("j");
  r.payload = kNulPayload;
  r.namespace_ = "n";
  insert(r);
  EXPECT_EQ(exec(update_job_retry(d(), "j", 10, "n")), 1);
  // The same call twice takes the stored count from 0 to 1 to 2, which shows that the statement
  // adds to the row's own value. The call for "other" below changes nothing.
  EXPECT_EQ(exec(update_job_retry(d(), "j", 10, "n")), 1);
  EXPECT_EQ(exec(update_job_retry(d(), "j", 10, "other")), 0);
  const auto got = rows(job_by_id(d(), "j"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][10], "2");  // retry_count
  // payload: raw bytes from SQLite, the hex text form from PostgreSQL.
  EXPECT_EQ(got[0][3], d() == Dialect::Sqlite ? std::string("a\0b", 3) : std::string("\\x610062"));
}

TEST_P(Db, StaleClaimBoundaries) {
  // Old claims of a job still Running and of one Pending beside those without a job row.
  for (const char* id : {"running", "pending"}) insert(job(id));
  ASSERT_EQ(exec(update_job_start(d(), "running", 5)), 1);
  for (const char* id : {"at_cutoff", "open_window", "closed_window", "old", "running", "pending"}) {
    exec(claim_insert(d(), {id, "w", std::string(id) == "at_cutoff" ? 1000 : 10, 1}));
  }
  raw("UPDATE execution_claims SET settle_deadline_ms = 5001 WHERE job_id = 'open_window'");
  raw("UPDATE execution_claims SET settle_deadline_ms = 4999 WHERE job_id = 'closed_window'");
  // The cutoff is 1000 and the current time 5000. "closed_window" (deadline 4999), "old" (no
  // deadline) and "pending" (its job is not Running) go. "at_cutoff" stays because 1000 is not
  // before 1000, "open_window" because 5001 is still ahead, and "running" because its job is.
  EXPECT_EQ(exec(delete_stale_claims(d(), 1000, 5000)), 3);
  const std::vector<std::string> all{"at_cutoff", "open_window", "closed_window", "old", "running", "pending"};
  auto left = ids_of(rows(claimed_job_ids(d(), all)));
  // Sorted because the test does not rely on the order in which the query returns the ids.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"at_cutoff", "open_window", "running"}));
  // The passed-deadline clear uses <=.
  EXPECT_EQ(exec(update_claim_settle_deadline(d(), "open_window", storage::SettleMode::deadline_passed(5000))), 0);
  EXPECT_EQ(exec(update_claim_settle_deadline(d(), "open_window", storage::SettleMode::deadline_passed(5001))), 1);
}

TEST_P(Db, ListValuesWithQuoteCharactersBindIntact) {
  // Each value holds a character with a meaning in PostgreSQL's array text: quote, backslash,
  // comma or brace. Unescaped, "e,f}" would split at the comma and end the array early.
  const std::vector<std::string> odd{"a\"b", "c\\d", "e,f}", "{g"};
  for (const auto& id : odd) exec(claim_insert(d(), {id, "w", 1, std::nullopt}));
  auto got = ids_of(rows(claimed_job_ids(d(), odd)));
  std::sort(got.begin(), got.end());
  auto want = odd;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  const std::vector<std::string> owners{"w"};
  // Every claim above belongs to "w", so excluding that owner leaves nothing.
  EXPECT_TRUE(rows(claims_not_owned_by(d(), owners)).empty());
}

TEST_P(Db, EmptyNamespaceIsANamespaceOfItsOwn) {
  EXPECT_EQ(exec(queue_state_insert(d(), "q", 1, std::nullopt)), 1);
  // The stored row has a NULL namespace, which "" must not match, so no row changes. The insert
  // that follows can then add the same queue name under "".
  EXPECT_EQ(exec(update_queue_paused(d(), "q", 2, "")), 0);
  EXPECT_EQ(exec(queue_state_insert(d(), "q", 2, "")), 1);
  EXPECT_EQ(ids_of(rows(paused_queue_names(d(), std::nullopt))), std::vector<std::string>{"q"});
  // Removes the NULL row only; the checks below find the "" row still paused.
  EXPECT_EQ(exec(delete_queue_state(d(), "q", std::nullopt)), 1);
  EXPECT_EQ(ids_of(rows(paused_queue_names(d(), ""))), std::vector<std::string>{"q"});
  EXPECT_TRUE(rows(paused_queue_names(d(), std::nullopt)).empty());
}

TEST_P(Db, BatchWhoseThirdRowFailsWritesNone) {
  // The third row repeats the id "x1", so the insert breaks on a duplicate key after two good
  // rows.
  std::vector<JobRow> batch{job("x1"), job("x2"), job("x1")};
  batch[1].namespace_ = "n";  // rows differ in their optional values
  const auto chunks = job_insert_batch(d(), batch);
  ASSERT_EQ(chunks.size(), 1u);
  raw("BEGIN");
  EXPECT_FALSE(run_batch(chunks[0]));
  // On SQLite the COMMIT would keep anything the failed batch had left behind, so finding no rows
  // afterwards shows that the batch undid its own work. PostgreSQL has already aborted the
  // transaction at the error, and it can only be rolled back.
  if (d() == Dialect::Sqlite)
    raw("COMMIT");
  else
    raw("ROLLBACK");
  const std::vector<std::string> both{"x1", "x2"};
  EXPECT_TRUE(rows(pending_jobs_among_ids(d(), both, std::nullopt)).empty());

  // Without the duplicate the same two rows go in, so the failure above came from the third row
  // alone.
  batch.pop_back();
  raw("BEGIN");
  EXPECT_TRUE(run_batch(job_insert_batch(d(), batch)[0]));
  raw("COMMIT");
  EXPECT_EQ(rows(pending_jobs_among_ids(d(), both, std::nullopt)).size(), 2u);
}

// Each TEST_P body runs once per dialect, and the name function puts the dialect into the test
// name in place of an index.
INSTANTIATE_TEST_SUITE_P(BothDialects, Db, ::testing::Values(Dialect::Postgres, Dialect::Sqlite),
                         [](const auto& info) { return info.param == Dialect::Postgres ? "Postgres" : "Sqlite"; });

}  // namespace
}  // namespace orvane::storage::sql_common

#endif  // ORVANE_SQL_HAVE_MIGRATIONS
