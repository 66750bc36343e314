// Claims that step through a candidate window which mixes jobs to expire,
// jobs still waiting for a dependency and due jobs: the expired are archived
// on the way, the blocked stay Pending, and every due job is claimed exactly
// once, in claim order, by both claim operations.
#include <gtest/gtest.h>

#include "core/storage/sql_common/job_reads.hpp"
#include "results_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class ClaimWindowTest : public ResultsTest {
 protected:
  // Six candidates of queue "q" with rising run times: due, expired, blocked,
  // due, expired, due. The blocked one waits for a job of another queue.
  void SetUp() override {
    ResultsTest::SetUp();
    const int64_t t = now_ms() - 10'000;
    const Job prerequisite = enqueue("other");
    for (int i = 0; i < 6; ++i) {
      NewJob nj;
      nj.queue = "q";
      nj.task_name = "task";
      nj.payload = {1};
      nj.scheduled_at = t + i;
      nj.max_retries = 3;
      nj.timeout_ms = 60'000;
      if (i == 1 || i == 4) nj.expires_at = t;
      if (i == 2) nj.depends_on = {prerequisite.id};
      auto job = sqlite_->enqueue(std::move(nj));
      ASSERT_TRUE(job) << job.error().message();
      ids_.push_back(job->id);
    }
  }
  void expect_settled_window() {
    EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs WHERE status = 5 AND error = 'expired before execution'"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE queue = 'q' AND status = 0"), 1);  // the blocked one
    EXPECT_EQ(text("SELECT id FROM jobs WHERE queue = 'q' AND status = 0"), ids_[2]);
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE queue = 'q' AND status = 1"), 3);
  }
  std::vector<std::string> ids_;
};

TEST_F(ClaimWindowTest, ABatchClaimTakesEachDueJobOnceAndReportsTheExpired) {
  auto out = storage_->claim_batch({"q"}, now_ms(), std::nullopt, 10, {});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->claimed.size(), 3u);
  EXPECT_EQ(out->claimed[0].id, ids_[0]);
  EXPECT_EQ(out->claimed[1].id, ids_[3]);
  EXPECT_EQ(out->claimed[2].id, ids_[5]);
  ASSERT_EQ(out->expired.size(), 2u);
  EXPECT_EQ(out->expired[0].id, ids_[1]);
  EXPECT_EQ(out->expired[1].id, ids_[4]);
  expect_settled_window();
}

TEST_F(ClaimWindowTest, ABatchClaimStopsAtItsLimitAndLeavesTheRestOfTheWindow) {
  auto out = storage_->claim_batch({"q"}, now_ms(), std::nullopt, 2, {});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->claimed.size(), 2u);
  EXPECT_EQ(out->claimed[1].id, ids_[3]);
  ASSERT_EQ(out->expired.size(), 1u);  // the second expiry lies past the stop
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id = '" + ids_[4] + "' AND status = 0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id = '" + ids_[5] + "' AND status = 0"), 1);
}

TEST_F(ClaimWindowTest, DequeueTakesTheDueJobsOneByOneThenNothing) {
  std::vector<std::string> claimed;
  size_t expired = 0;
  for (int i = 0; i < 4; ++i) {
    auto out = storage_->dequeue({"q"}, now_ms(), std::nullopt, {});
    ASSERT_TRUE(out) << out.error().message();
    expired += out->expired.size();
    if (out->claimed) claimed.push_back(out->claimed->id);
  }
  EXPECT_EQ(claimed, (std::vector<std::string>{ids_[0], ids_[3], ids_[5]}));
  EXPECT_EQ(expired, 2u);
  expect_settled_window();
}

}  // namespace
}  // namespace orvane::storage::testing

namespace orvane::storage::testing {
namespace {

// Regression: the dequeue index ends at scheduled_at, so every job sharing a
// priority and due time (a whole enqueue_batch) was read and sorted by id on
// each claim. The claim order must come straight from an index.
TEST_F(ResultsTest, ClaimCandidatesAreReadInIndexOrderWithoutASort) {
  for (const bool with_ns : {false, true}) {
    const auto st = sql_common::claim_candidates(sql_common::Dialect::Sqlite, "q", now_ms(),
                                                 with_ns ? std::optional<std::string_view>("ns") : std::nullopt,
                                                 false, 4);
    sqlite3_stmt* plan = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw_, ("EXPLAIN QUERY PLAN " + st.sql).c_str(), -1, &plan, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw_);
    std::string steps;
    while (sqlite3_step(plan) == SQLITE_ROW) {
      steps += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
      steps += '\n';
    }
    sqlite3_finalize(plan);
    EXPECT_NE(steps.find("idx_jobs_claim_order"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  }
}

}  // namespace
}  // namespace orvane::storage::testing
