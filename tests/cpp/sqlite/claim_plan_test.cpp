// How SQLite runs the claim (straight from the claim-order index) and the
// reap's expiry scan (from the partial index of the jobs with an expiry).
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

}  // namespace
}  // namespace orvane::testing
