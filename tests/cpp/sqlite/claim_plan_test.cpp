// How SQLite runs the claim (straight from the claim-order index), the
// reap's expiry scan (from the partial index of the jobs with an expiry) and
// the history deletes of an explicit purge (by the jobs' ids).
#include <string>
#include <vector>

#include "core/storage/sql_common/archive_reads.hpp"
#include "core/storage/sql_common/job_reads.hpp"
#include "fixture.hpp"

namespace orvane::testing {
namespace {

class SqlitePlanTest : public SqliteTest {
 protected:
  // The steps of the statement's query plan, a line each.
  std::string plan_of(const std::string& sql) {
    std::string steps;
    for (const auto& step : rows("EXPLAIN QUERY PLAN " + sql)) {
      steps += step.at(3);
      steps += '\n';
    }
    return steps;
  }
};

// Regression: the dequeue index ends at scheduled_at, so every job sharing a
// priority and due time (a whole enqueue_batch) was read and sorted by id on
// each claim. The claim order must come straight from an index.
TEST_F(SqlitePlanTest, ClaimCandidatesAreReadInIndexOrderWithoutASort) {
  for (const bool with_ns : {false, true}) {
    namespace sc = storage::sql_common;
    const auto statement = sc::claim_candidates(
        sc::Dialect::Sqlite, "q", now_ms(), with_ns ? std::optional<std::string_view>("ns") : std::nullopt, false, 4);
    const std::string steps = plan_of(statement.sql);
    EXPECT_NE(steps.find("idx_jobs_claim_order"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  }
}

// Regression: the reap's scan for expired Pending jobs was read through the
// status index, so every reap walked the whole backlog to find the few jobs
// that carry an expiry; it must read the partial index of those jobs.
TEST_F(SqlitePlanTest, TheExpiredPendingScanReadsOnlyTheJobsWithAnExpiry) {
  namespace sc = storage::sql_common;
  const auto statement = sc::expired_pending_batch(sc::Dialect::Sqlite, now_ms());
  const std::string steps = plan_of(statement.sql);
  EXPECT_NE(steps.find("idx_jobs_expires_at"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("idx_jobs_status"), std::string::npos) << steps;
}

// Regression: the metric rows of each batch an explicit purge of completed
// jobs removes were deleted by job id, which no index served: every batch
// read the whole metrics table (0.4 s a batch at a million rows).
TEST_F(SqlitePlanTest, ThePurgesHistoryDeletesFindTheRowsByJobId) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  const auto statements = storage::sql_common::archived_history_delete(storage::sql_common::Dialect::Sqlite, ids);
  ASSERT_EQ(statements.size(), 3u);
  const char* const tables[] = {"job_errors", "task_logs", "task_metrics"};
  for (size_t i = 0; i < statements.size(); ++i) {
    SCOPED_TRACE(tables[i]);
    const std::string steps = plan_of(statements[i].sql);
    EXPECT_NE(steps.find(std::string("SEARCH ") + tables[i] + " USING INDEX idx_" + tables[i] + "_job_id"),
              std::string::npos)
        << steps;
  }
}

}  // namespace
}  // namespace orvane::testing
