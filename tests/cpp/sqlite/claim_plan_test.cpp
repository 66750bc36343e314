// How SQLite runs the claim: straight from the claim-order index.
#include "core/storage/sql_common/job_reads.hpp"
#include "fixture.hpp"

namespace orvane::testing {
namespace {

// Regression: the dequeue index ends at scheduled_at, so every job sharing a
// priority and due time (a whole enqueue_batch) was read and sorted by id on
// each claim. The claim order must come straight from an index.
TEST_F(SqliteTest, ClaimCandidatesAreReadInIndexOrderWithoutASort) {
  for (const bool with_ns : {false, true}) {
    namespace sc = storage::sql_common;
    const auto statement = sc::claim_candidates(
        sc::Dialect::Sqlite, "q", now_ms(), with_ns ? std::optional<std::string_view>("ns") : std::nullopt, false, 4);
    std::string steps;
    for (const auto& step : rows("EXPLAIN QUERY PLAN " + statement.sql)) {
      steps += step.at(3);
      steps += '\n';
    }
    EXPECT_NE(steps.find("idx_jobs_claim_order"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  }
}

}  // namespace
}  // namespace orvane::testing
