// The maintenance scans the tick acts on: timed-out Running jobs (a settle
// deadline ahead keeps one out) and orphans of owners no longer live; the row
// quotas and purge cutoffs that would widen to every row are refused.
#include <fmt/format.h>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class MaintenanceScanTest : public StorageTest {};

// Regression: on PostgreSQL the scan read the jobs and their claims each in a
// snapshot of its own, so a job whose owner settled it between the two reads
// came back Running with no claim, and the tick failed it again unfenced.
TEST_P(MaintenanceScanTest, TheTimedOutScanReadsEachJobTogetherWithTheClaimItHadThen) {
  ORVANE_REQUIRE(Capability::Sql, "the owner's settle is aimed between two SQL statements of the scan");
  auto [slow, epoch] = dispatched("w1");
  exec(fmt::format("UPDATE jobs SET started_at = 1000, timeout_ms = 500 WHERE id = '{}'", slow.id));
  bool jobs_read = false;
  bool settled = false;
  backend().inject([&](std::string_view sql) -> std::optional<Fault> {
    if (sql.starts_with("SELECT") && sql.find("timeout_ms") != std::string_view::npos) {
      jobs_read = true;
    } else if (jobs_read && !settled && sql.find("execution_claims") != std::string_view::npos) {
      // The owner reports the time-out itself, between the scan's reads.
      settled = true;
      exec(fmt::format("UPDATE jobs SET status = 0, retry_count = 1, started_at = NULL WHERE id = '{}'", slow.id));
      exec(fmt::format("DELETE FROM execution_claims WHERE job_id = '{}'", slow.id));
    }
    return std::nullopt;
  });
  auto timed_out = st().list_timed_out_jobs(now_ms(), std::nullopt);
  backend().inject(nullptr);
  ASSERT_TRUE(settled);
  ASSERT_TRUE(timed_out) << timed_out.error().message();
  ASSERT_EQ(timed_out->size(), 1u);
  EXPECT_EQ((*timed_out)[0].job.retry_count, 0);
  EXPECT_EQ((*timed_out)[0].claim_owner, "w1");
  EXPECT_EQ((*timed_out)[0].claim_epoch, epoch);
}

TEST_P(MaintenanceScanTest, TimedOutAndOrphanedScansReportWhatTheTickActsOn) {
  auto [slow, e1] = dispatched("dead-worker");
  set_live(slow.id, {{"started_at", "1000"}, {"timeout_ms", "500"}});
  auto [held, e2] = dispatched("w1");
  (void)e2;
  set_live(held.id, {{"started_at", "1000"}, {"timeout_ms", "500"}});
  backend().set_settle_deadline(held.id, now_ms() + 60'000);

  auto edge = st().list_timed_out_jobs(1500, std::nullopt);
  ASSERT_TRUE(edge);
  EXPECT_TRUE(edge->empty()) << "started_at + timeout equal to now is not timed out";
  auto timed_out = st().list_timed_out_jobs(now_ms(), std::nullopt);
  ASSERT_TRUE(timed_out);
  ASSERT_EQ(timed_out->size(), 1u) << "a settle deadline ahead leaves the job out";
  EXPECT_EQ((*timed_out)[0].job.id, slow.id);
  EXPECT_FALSE((*timed_out)[0].settle_overdue);
  // The claim it ran under, which the tick takes over before failing it.
  EXPECT_EQ((*timed_out)[0].claim_owner, "dead-worker");
  EXPECT_EQ((*timed_out)[0].claim_epoch, e1);

  auto orphans = st().recover_orphaned_jobs({"w1", "w2"}, now_ms(), std::nullopt);
  ASSERT_TRUE(orphans);
  ASSERT_EQ(orphans->size(), 1u);
  EXPECT_EQ((*orphans)[0].job.id, slow.id);
  EXPECT_EQ((*orphans)[0].owner, "dead-worker");
  auto none = st().recover_orphaned_jobs({}, now_ms(), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Fault: negative quotas and ages widened purges to every row.
TEST_P(MaintenanceScanTest, NegativeQuotasAndFutureCutoffsAreRefused) {
  Job job = enqueue();
  ASSERT_EQ(claim_all().size(), 1u);
  ASSERT_TRUE(st().complete_job(job.id, std::nullopt, std::nullopt));

  auto trim = st().trim_archived_over(std::nullopt, -1);
  ASSERT_FALSE(trim);
  EXPECT_EQ(trim.error().message(), "config error: max_archived_rows must not be negative, got -1");
  auto purge = st().purge_completed_with_ttl(now_ms() + 3'600'000, std::nullopt);
  ASSERT_FALSE(purge);
  EXPECT_EQ(purge.error().code(), ErrorCode::Config);
  EXPECT_EQ(records(Family::Archived), 1);

  auto kept = st().trim_archived_over(std::nullopt, 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 0u);
  auto none = st().trim_archived_over(std::nullopt, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 1u) << "a quota of 0 keeps no archived rows";
}

ORVANE_STORAGE_SUITE(MaintenanceScanTest);

}  // namespace
}  // namespace orvane::storage::testing
