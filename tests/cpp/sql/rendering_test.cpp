// Every statement renders exactly its expected text with its expected binds in
// both dialects, plus the rendering rules that need more than one statement
// to show: quoting, refusal of an empty SET, SQLite batch splitting, chunking.
#include <gtest/gtest.h>

#include <deque>

#include "core/storage/sql_common/builder.hpp"
#include "core/storage/sql_common/execution_claims.hpp"
#include "core/storage/sql_common/insert_shapes.hpp"
#include "core/storage/sql_common/job_dependencies.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "core/storage/sql_common/jobs_insert.hpp"
#include "core/storage/sql_common/pg_params.hpp"
#include "statement_cases.hpp"

namespace orvane::storage::sql_common {

// Compares rendered statements with their expected text and binds. The parameterized suite runs
// the shared statement table; the single tests cover rules that show up across several statements,
// such as splitting long lists, reusing kept insert texts and turning values into PostgreSQL
// parameters. No database is opened. PrintTo is the hook GoogleTest calls to show a Value when a
// comparison fails.
void PrintTo(const Value& v, std::ostream* os) { *os << v.describe(); }

namespace {

using testing::statement_cases;
using testing::StatementCase;

class RendersExactly : public ::testing::TestWithParam<StatementCase> {};

TEST_P(RendersExactly, TextAndBinds) {
  const StatementCase& c = GetParam();
  EXPECT_EQ(c.got.sql, c.want_sql);
  EXPECT_EQ(c.got.binds, c.want_binds);
}

// The case name becomes part of the test name, so it has to be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Statements, RendersExactly, ::testing::ValuesIn(statement_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Rendering, NamesWithTheQuoteCharacterDoubleIt) {
  // The dialect's own quote character is the one doubled; the other dialect's passes through
  // unchanged, as the next line shows with the roles swapped.
  EXPECT_EQ(quote_ident(Dialect::Postgres, "we\"ird`"), "\"we\"\"ird`\"");
  EXPECT_EQ(quote_ident(Dialect::Sqlite, "we\"ird`"), "`we\"ird```");
  const Statement s = Delete("t\"x").where(eq(col("t\"x", "c"), val(Value::int32(1)))).render(Dialect::Postgres);
  EXPECT_EQ(s.sql, "DELETE FROM \"t\"\"x\" WHERE (\"t\"\"x\".\"c\" = $1)");
}

TEST(Rendering, UpdateWithNoAssignmentLeftIsRefused) {
  // The absent assignment is dropped, which leaves SET empty. render() returns an error here,
  // where a Delete returns its statement directly.
  const Result<Statement> r = Update("jobs")
                                  .set({"progress", std::nullopt})
                                  .where(eq(col("jobs", "id"), val(Value::text("j1"))))
                                  .render(Dialect::Sqlite);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Database);
  EXPECT_EQ(r.error().message(), "storage error: There are no changes to save. This query cannot be built");
}

TEST(Rendering, UpdateLeavesAbsentOptionalAssignmentsOut) {
  // The two kinds of nothing differ: nullopt leaves progress out and so untouched, while a null
  // Value is bound and sets error to NULL.
  const Result<Statement> r = Update("jobs")
                                  .set({"progress", std::nullopt})
                                  .set({"error", val(Value::null(ValueType::Text))})
                                  .where(eq(col("jobs", "id"), val(Value::text("j1"))))
                                  .render(Dialect::Postgres);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->sql, "UPDATE \"jobs\" SET \"error\" = $1 WHERE (\"jobs\".\"id\" = $2)");
  EXPECT_EQ(r->binds, (std::vector<Value>{Value::null(ValueType::Text), Value::text("j1")}));
}

TEST(Rendering, PostgresParametersCarryTheirTypeIdentifiers) {
  const std::vector<std::pair<ValueType, uint32_t>> table = {
      {ValueType::Text, 25}, {ValueType::Bytes, 17},   {ValueType::Int32, 23},      {ValueType::Int64, 20},
      {ValueType::Bool, 16}, {ValueType::Double, 701}, {ValueType::TextList, 1009}, {ValueType::Int32List, 1007},
  };
  for (const auto& [type, oid] : table) EXPECT_EQ(pg_type_oid(type), oid);
}

TEST(PgParams, TextFormsAndFormatsPerType) {
  // The byte string holds a zero byte and is built with its length; the list holds a quote, a
  // backslash and an empty text, the three that need care in an array literal.
  const std::vector<Value> binds = {
      Value::text("a"),           Value::bytes(std::string("\0\x01", 2)),
      Value::int32(-3),           Value::int64(INT64_MAX),
      Value::boolean(false),      Value::float64(0.1),
      Value::float64(-1.0 / 0.0), Value::text_list({"x\"y", "z\\", ""}),
      Value::int32_list({0, 1}),  Value::null(ValueType::Int64),
  };
  PgParams p;
  fill_pg_params(p, binds);
  ASSERT_EQ(p.count(), 10);
  const std::vector<std::string> want = {
      "a",         std::string("\0\x01", 2), "-3",   "9223372036854775807", "f", "0.1",
      "-Infinity", R"({"x\"y","z\\",""})",   "{0,1}"};
  for (size_t i = 0; i < want.size(); ++i) {
    // Reads by length and not up to a terminator, or the bytes value would come out empty.
    EXPECT_EQ(std::string(p.values[i], p.lengths[i]), want[i]) << i;
    // Bytes go in binary format (1), the other types as text (0).
    EXPECT_EQ(p.formats[i], i == 1 ? 1 : 0) << i;
    EXPECT_EQ(p.types[i], pg_type_oid(binds[i].type())) << i;
  }
  // want has nine entries, so the loop stops before the null. It is sent as a null pointer and
  // still carries its type.
  EXPECT_EQ(p.values[9], nullptr);
  EXPECT_EQ(p.types[9], 20u);
}

// Rows borrow their texts; the ids live in a deque, which never moves them.
std::vector<JobRow> jobs(size_t n) {
  static std::deque<std::string> ids;
  std::vector<JobRow> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].id = ids.emplace_back("j" + std::to_string(i));
    out[i].queue = "q";
    out[i].task_name = "t";
  }
  // Needs n to be at least 1.
  out[0].unique_key = "only-the-first-row-has-one";
  return out;
}

// A kept text must be the one the builder renders for the same row, for
// every shape and both dialects, however the shapes and dialects interleave.
TEST(InsertShapes, EveryShapeMatchesTheBuilderInBothDialects) {
  using T = ValueType;
  // Three of the five columns are optional, which gives the eight combinations walked below.
  const detail::InsertShapes shapes(
      "t", {{"a", T::Text}, {"b", T::Int64, true}, {"c", T::Bytes, true}, {"d", T::Int32}, {"e", T::Text, true}});
  // The second round asks for shapes that the first has already used, so a text kept wrongly shows
  // up there.
  for (int round = 0; round < 2; ++round) {
    // Each bit drops one optional column: 1 is b, 2 is c and 4 is e. So absent = 5 leaves a, c and
    // d.
    for (unsigned absent = 0; absent < 8; ++absent) {
      for (Dialect d : {Dialect::Sqlite, Dialect::Postgres}) {
        std::optional<Value> values[] = {
            Value::text("x"), absent & 1 ? std::nullopt : std::optional<Value>(Value::int64(7)),
            absent & 2 ? std::nullopt : std::optional<Value>(Value::bytes("\x01")), Value::int32(3),
            absent & 4 ? std::nullopt : std::optional<Value>(Value::text("y"))};
        std::vector<Cell> cells;
        for (const auto& v : values) cells.push_back(v ? Cell::of(*v) : Cell::optional(std::nullopt));
        const Statement want = Insert("t", {"a", "b", "c", "d", "e"}).row(std::move(cells)).render_one(d);
        EXPECT_EQ(shapes.bind(d, values), want) << "absent " << absent << " round " << round;
      }
    }
  }
}

TEST(JobInsertBatch, SqliteWritesOneRowPerStatementInsideASavepoint) {
  const std::vector<JobRow> rows = jobs(3);
  const auto batches = job_insert_batch(Dialect::Sqlite, rows);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].savepoint);
  ASSERT_EQ(batches[0].statements.size(), 3u);
  // Each row names its own columns: the first has a unique key, the others not.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(batches[0].statements[i], job_insert(Dialect::Sqlite, rows[i]));
  // Different texts are the reason the SQLite rows are not put in one VALUES list.
  EXPECT_NE(batches[0].statements[0].sql, batches[0].statements[1].sql);
}

TEST(JobInsertBatch, ChunksOf50InInputOrder) {
  const std::vector<JobRow> rows = jobs(120);
  for (Dialect d : {Dialect::Postgres, Dialect::Sqlite}) {
    const auto batches = job_insert_batch(d, rows);
    ASSERT_EQ(batches.size(), 3u);
    const std::vector<size_t> want_rows{50, 50, 20};
    if (d == Dialect::Postgres) {
      for (size_t b = 0; b < 3; ++b) {
        ASSERT_EQ(batches[b].statements.size(), 1u);
        EXPECT_FALSE(batches[b].savepoint);
        // 13 values in every row but the very first (which also has a unique key).
        const size_t values = want_rows[b] * 13 + (b == 0 ? 1 : 0);
        EXPECT_EQ(batches[b].statements[0].binds.size(), values);
      }
      EXPECT_EQ(batches[1].statements[0].binds[0], Value::text("j50"));
      EXPECT_EQ(batches[2].statements[0].binds[0], Value::text("j100"));
    } else {
      for (size_t b = 0; b < 3; ++b) EXPECT_EQ(batches[b].statements.size(), want_rows[b]);
      // The last batch starts at row 100, so its twentieth statement holds row 119.
      EXPECT_EQ(batches[2].statements[19].binds[0], Value::text("j119"));
    }
  }
  EXPECT_TRUE(job_insert_batch(Dialect::Postgres, {}).empty());
}

TEST(ClaimInsertBatch, RunsOneStatementPer5000Claims) {
  std::vector<ClaimRow> rows(12000);
  // Each claim has an epoch and so four binds: 5000 claims give 20000, and the last 2000 give
  // 8000.
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = {"j" + std::to_string(i), "w", 1, 7};
  const auto stmts = claim_insert_batch(rows);
  ASSERT_EQ(stmts.size(), 3u);
  EXPECT_EQ(stmts[0].binds.size(), 20000u);
  EXPECT_EQ(stmts[1].binds.size(), 20000u);
  EXPECT_EQ(stmts[2].binds.size(), 8000u);
  EXPECT_EQ(stmts[2].binds[0], Value::text("j10000"));
  EXPECT_NE(stmts[0].sql.find("$20000) ON CONFLICT"), std::string::npos);
}

std::vector<std::string> ids(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("id" + std::to_string(i));
  return out;
}

// The maintenance scans and dependency walks used to bind an unbounded id
// list in one statement, which SQLite refuses past its bound-value limit.
TEST(IdChunks, LongListsSplitAt450OnSqliteAndStayWholeOnPostgres) {
  // One id more than a chunk holds, so the second statement carries a single id.
  const std::vector<std::string> many = ids(451);
  struct Form {
    const char* name;
    std::function<std::vector<Statement>(Dialect, std::span<const std::string>)> chunks;
    size_t extra_binds;  // values bound besides the ids
  };
  const std::vector<Form> forms = {
      {"running_jobs_among_ids", [](Dialect d, auto v) { return running_jobs_among_ids_chunks(d, v, "n"); }, 2},
      {"pending_jobs_among_ids", [](Dialect d, auto v) { return pending_jobs_among_ids_chunks(d, v, std::nullopt); },
       1},
      {"incomplete_dependency_count", [](Dialect d, auto v) { return incomplete_dependency_count_chunks(d, v); }, 1},
      {"settle_deadlines_of_jobs", [](Dialect d, auto v) { return settle_deadlines_of_jobs_chunks(d, v); }, 0},
      {"claims_not_owned_by", [](Dialect d, auto v) { return claims_not_owned_by_chunks(d, v); }, 0},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    const auto lite = f.chunks(Dialect::Sqlite, many);
    ASSERT_EQ(lite.size(), 2u);
    // For running_jobs_among_ids that is 450 ids, the status and the namespace: 452. The extra
    // values are repeated in each chunk.
    EXPECT_EQ(lite[0].binds.size(), 450 + f.extra_binds);
    EXPECT_EQ(lite[1].binds.size(), 1 + f.extra_binds);
    EXPECT_EQ(lite[1].binds[0], Value::text("id450"));
    const auto pg = f.chunks(Dialect::Postgres, many);
    ASSERT_EQ(pg.size(), 1u);
    // The array is one bind whatever its length, which is why Postgres needs no split here.
    EXPECT_EQ(pg[0].binds[0].as_text_list().size(), 451u);
    // No ids means no statement to run, not one that matches nothing.
    EXPECT_TRUE(f.chunks(Dialect::Sqlite, {}).empty());
  }
}

TEST(IdChunks, DependencyDeletesAndWakeProbesChunkAt450) {
  const std::vector<std::string> many = ids(451);
  const auto lite = delete_dependencies_of_jobs_chunks(Dialect::Sqlite, many);
  ASSERT_EQ(lite.size(), 2u);
  // Each id is bound for both ends of a dependency, so 450 ids take 900 placeholders.
  EXPECT_EQ(lite[0].binds.size(), 900u);
  EXPECT_EQ(lite[1].binds, (std::vector<Value>{Value::text("id450"), Value::text("id450")}));
  // This delete is split on Postgres too, unlike the reads in the test above.
  EXPECT_EQ(delete_dependencies_of_jobs_chunks(Dialect::Postgres, many).size(), 2u);
  const auto probes = any_dependent_of_jobs_chunks(many);
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_EQ(probes[0].binds.size(), 451u);  // 450 ids and the LIMIT
  EXPECT_EQ(probes[1].binds.size(), 2u);
}

TEST(BatchClaimCandidateLimit, FourTimesTheRoomCappedAt400) {
  EXPECT_EQ(batch_claim_candidate_limit(1), 4);
  EXPECT_EQ(batch_claim_candidate_limit(100), 400);
  EXPECT_EQ(batch_claim_candidate_limit(101), 400);
  // Four times this value would overflow int64, so the cap has to act before the multiplication
  // can.
  EXPECT_EQ(batch_claim_candidate_limit(INT64_MAX), 400);
  EXPECT_EQ(batch_claim_candidate_limit(0), 0);
}

}  // namespace
}  // namespace orvane::storage::sql_common
