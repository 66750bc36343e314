// A result batch on PostgreSQL in two round trips, BEGIN with its locked
// reads and its writes with the COMMIT: a failure at any step of either
// leaves the whole batch as it was (every job Running under its claim,
// nothing archived) and the session fit for the next batch; a batch whose
// writes pass one pipeline group still commits once, all of it.
#include <optional>
#include <string>
#include <vector>

#include "postgres/pg_fixture.hpp"

namespace orvane::storage::testing {
namespace {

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
      entries.push_back(BatchCompletion{out->claimed[i].id, "task", std::string("r"), 1,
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
  };
  const Case cases[] = {
      {"the BEGIN", "BEGIN"},
      {"the claims' locked read", "SELECT \"execution_claims\""},
      {"a write", "INSERT INTO \"task_metrics\""},
      {"the notice of released dependents", "SELECT pg_notify"},
      {"the COMMIT", "COMMIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM jobs");
    exec("DELETE FROM archived_jobs");
    exec("DELETE FROM execution_claims");
    const auto entries = claimed(3);
    ASSERT_EQ(entries.size(), 3u);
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
    EXPECT_EQ(*again, std::vector<FenceCheck>(3, FenceCheck::Current));
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM archived_jobs WHERE status = 2"), 3);
    exec("DELETE FROM task_metrics");
  }
}

TEST_F(PostgresCompletionRounds, ABatchWhoseWritesPassOnePipelineGroupCommitsAllOfIt) {
  // Two writes a job and four for the batch: 150 jobs send 304 statements.
  const auto entries = claimed(150);
  ASSERT_EQ(entries.size(), 150u);
  auto out = pg().complete_batch(entries, std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, std::vector<FenceCheck>(150, FenceCheck::Current));
  EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM archived_jobs WHERE status = 2"), 150);
  EXPECT_EQ(count("SELECT count(*) FROM task_metrics"), 150);

  // A failure in the last group rolls back the writes of the groups ahead.
  const auto more = claimed(150);
  bool failed_once = false;
  auto failed = complete_failing(more, "DELETE FROM \"jobs\"", failed_once);
  ASSERT_TRUE(failed_once);
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 150);
  EXPECT_EQ(count("SELECT count(*) FROM archived_jobs"), 150);
  EXPECT_EQ(count("SELECT count(*) FROM task_metrics"), 150);
}

}  // namespace
}  // namespace orvane::storage::testing
