// A result batch on PostgreSQL in two round trips, BEGIN with the deletes of
// its live rows (or, when an entry does not hold, its locked reads) and its
// writes with the COMMIT: a failure at any step of either leaves the whole
// batch as it was (every job Running under its claim,
// nothing archived) and the session fit for the next batch; a batch larger
// than one insert's rows still commits once, all of it.
#include <optional>
#include <string>
#include <vector>

#include "core/storage/sql_common/archive_statements.hpp"
#include "core/storage/sql_common/task_metric_statements.hpp"
#include "postgres/pg_fixture.hpp"
#include "support/bytes.hpp"

namespace orvane::storage::testing {
namespace {

namespace sc = sql_common;

class PostgresCompletionRounds : public PgTest {
 protected:
  // `n` jobs claimed under an owner; their completions, fenced by the claims.
  std::vector<BatchCompletion> claimed(size_t n) const {
    for (size_t i = 0; i < n; ++i) enqueue(job());
    auto out = pg().claim_batch({"default"}, now_ms(), std::nullopt, static_cast<uint32_t>(n), {}, "w1");
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    std::vector<BatchCompletion> entries;
    if (!out) return entries;
    for (size_t i = 0; i < out->claimed.size(); ++i) {
      entries.push_back(BatchCompletion{out->claimed[i].id, "task", orvane::testing::bytes_of("r"), 1,
                                        AttemptFence{"w1", out->claimed[i].retry_count, out->epochs[i]}});
    }
    return entries;
  }

  // complete_batch with the first statement starting with `prefix` failing;
  // `failed` tells whether one did.
  Result<std::vector<FenceCheck>> complete_failing(const std::vector<BatchCompletion>& entries, std::string_view prefix,
                                                   bool& failed) const {
    failed = false;
    pg().set_fault_hook([&](std::string_view sql) -> std::optional<CoreError> {
      if (failed || !sql.starts_with(prefix)) return std::nullopt;
      failed = true;
      return CoreError::database("injected");
    });
    auto out = pg().complete_batch(entries, std::nullopt);
    pg().set_fault_hook({});
    return out;
  }
};

TEST_F(PostgresCompletionRounds, AFailureAnywhereLeavesTheBatchRunningAndTheSessionFitForTheNext) {
  struct Case {
    const char* name;
    const char* fails;  // the start of the statement that fails
    // The last entry's fence no longer holds: the batch is decided by the
    // locked reads after its deletes were rolled back.
    bool one_superseded;
  };
  const Case cases[] = {
      {"the BEGIN", "BEGIN", false},
      {"the jobs rows' delete", "DELETE FROM jobs WHERE", false},
      {"the claims' delete", "DELETE FROM execution_claims WHERE", false},
      {"a write", "INSERT INTO \"task_metrics\"", false},
      {"the notice of released dependents", "SELECT pg_notify", false},
      {"the COMMIT", "COMMIT", false},
      {"the jobs' locked read", "SELECT id,", true},
      {"the claims' locked read", "SELECT \"execution_claims\"", true},
      {"a write after the locked reads", "DELETE FROM \"jobs\"", true},
      {"the COMMIT after the locked reads", "COMMIT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM jobs");
    exec("DELETE FROM archived_jobs");
    exec("DELETE FROM execution_claims");
    auto entries = claimed(3);
    ASSERT_EQ(entries.size(), 3u);
    if (c.one_superseded) *entries[2].fence->epoch += 1;
    bool failed_once = false;
    auto out = complete_failing(entries, c.fails, failed_once);
    ASSERT_TRUE(failed_once);
    ASSERT_FALSE(out);
    EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 3);
    EXPECT_EQ(count("SELECT count(*) FROM archived_jobs"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM task_metrics"), 0);

    // Every session of the pool is idle again: the same batch now goes through.
    auto again = pg().complete_batch(entries, std::nullopt);
    ASSERT_TRUE(again) << again.error().message();
    const int64_t settled = c.one_superseded ? 2 : 3;
    std::vector<FenceCheck> verdicts(3, FenceCheck::Current);
    if (c.one_superseded) verdicts[2] = FenceCheck::Superseded;
    EXPECT_EQ(*again, verdicts);
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 3 - settled);
    EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 3 - settled) << "the superseded entry's claim stays";
    EXPECT_EQ(count("SELECT count(*) FROM archived_jobs WHERE status = 2"), settled);
    exec("DELETE FROM task_metrics");
  }
}

TEST_F(PostgresCompletionRounds, ABatchLargerThanOneInsertCommitsAllOfIt) {
  // The archive and metric rows of a batch go in inserts of at most
  // kArchiveInsertRows and kMetricInsertRows rows: one more job than that
  // makes two of each, every row written once.
  static_assert(sc::kArchiveInsertRows == sc::kMetricInsertRows);
  const size_t n = sc::kArchiveInsertRows + 1;
  const auto entries = claimed(n);
  ASSERT_EQ(entries.size(), n);
  auto out = pg().complete_batch(entries, std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, std::vector<FenceCheck>(n, FenceCheck::Current));
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 0);
  EXPECT_EQ(count("SELECT count(DISTINCT id) FROM archived_jobs WHERE status = 2 AND result = 'r'"),
            static_cast<int64_t>(n));
  EXPECT_EQ(count("SELECT count(DISTINCT job_id) FROM task_metrics"), static_cast<int64_t>(n));

  // A failure after the inserts rolls them back with the rest.
  const auto more = claimed(n);
  bool failed_once = false;
  auto failed = complete_failing(more, "DELETE FROM \"job_steps\"", failed_once);
  ASSERT_TRUE(failed_once);
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), static_cast<int64_t>(n));
  EXPECT_EQ(count("SELECT count(*) FROM archived_jobs"), static_cast<int64_t>(n));
  EXPECT_EQ(count("SELECT count(*) FROM task_metrics"), static_cast<int64_t>(n));
}

}  // namespace
}  // namespace orvane::storage::testing
