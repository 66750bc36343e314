// The archive: the bulk move of finished jobs out of `jobs` (what it takes
// with it, what it leaves), and the explicit purge of completed jobs with the
// rows that hang off them.
#include <limits>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class ArchiveTest : public StorageTest {
 protected:
  // A job left in `jobs` finished (status `status`, completed at `at`), with
  // an execution claim and one recorded step, as an older build left them.
  Job finished_in_jobs(int status, int64_t at = 1) const {
    auto [job, epoch] = dispatched("w1");
    (void)epoch;
    backend().seed_run_steps(job.id, 1, 0);
    set_live(job.id, {{"status", std::to_string(status)}, {"completed_at", std::to_string(at)}});
    return job;
  }
  int64_t children(const std::string& id) const { return records(Family::Steps, id) + records(Family::Claims, id); }
};

// Regression: the bulk archive deleted only the `jobs` rows, so the moved
// jobs' steps and execution claims stayed behind for good.
TEST_P(ArchiveTest, TheBulkArchiveTakesTheJobsStepsAndClaimsWithIt) {
  const Job job = finished_in_jobs(2);
  ASSERT_EQ(children(job.id), 2);
  auto moved = st().archive_old_jobs(kMax);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 1u);
  EXPECT_EQ(records(Family::Live, job.id), 0);
  EXPECT_EQ(archived(job.id, "status"), "2");
  EXPECT_EQ(children(job.id), 0);
}

// Regression: a finished job whose id was already archived was deleted from
// `jobs` without being copied, losing its row.
TEST_P(ArchiveTest, AJobWhoseIdIsAlreadyArchivedStaysWholeInJobs) {
  const Job job = finished_in_jobs(4);
  backend().copy_to_archive(job.id, JobStatus::Complete, "older");
  const Job other = finished_in_jobs(5);
  auto moved = st().archive_old_jobs(kMax);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 1u) << "only the job not archived before counts";
  EXPECT_EQ(live(job.id, "status"), "4");
  EXPECT_EQ(archived(job.id, "error"), "older");
  EXPECT_EQ(children(job.id), 2);
  EXPECT_EQ(records(Family::Live, other.id), 0);
  EXPECT_EQ(archived(other.id, "status"), "5");
}

TEST_P(ArchiveTest, TheBulkArchiveMovesFinishedJobsCompletedBeforeTheCutoffOnly) {
  const Job at_cutoff = finished_in_jobs(2, 500);
  const Job before = finished_in_jobs(2, 499);
  const Job failed = finished_in_jobs(3, 1);
  const Job pending = enqueue();
  set_live(pending.id, {{"status", "5"}, {"completed_at", "NULL"}});
  EXPECT_EQ(st().archive_old_jobs(500).value(), 1u);
  EXPECT_EQ(records(Family::Live, before.id), 0);
  for (const Job* left : {&at_cutoff, &failed, &pending}) EXPECT_EQ(records(Family::Live, left->id), 1);
  EXPECT_EQ(st().archive_old_jobs(kMax).value(), 1u) << "Failed jobs and jobs without a completion stay";
}

class ArchivePurgeTest : public StorageTest {
 protected:
  // A job archived with `status`, completed at 1, with a dependency edge to
  // a live job, one replay, one job error, one task log line and one metric.
  std::string archived_with_rows(int status, const std::optional<std::string>& ns = std::nullopt) const {
    const Job job = enqueue("q", {}, ns);
    enqueue("q", {job.id}, ns);
    EXPECT_TRUE(st().record_replay(job.id, "replay", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(st().record_job_error(job.id, 0, "e", std::nullopt));
    EXPECT_TRUE(st().write_task_log(job.id, "task", "info", "m", std::nullopt, ns));
    EXPECT_TRUE(st().record_metric("task", job.id, 1, std::nullopt, true, ns));
    set_live(job.id, {{"status", std::to_string(status)}, {"completed_at", "1"}});
    EXPECT_EQ(st().archive_old_jobs(kMax).value(), 1u);
    return job.id;
  }
  int64_t links(const std::string& id) const { return records(Family::Dependents, id) + records(Family::Replays, id); }
  int64_t history(const std::string& id) const {
    return records(Family::Errors, id) + records(Family::Logs, id) + records(Family::Metrics, id);
  }
};

TEST_P(ArchivePurgeTest, PurgeCompletedTakesCompleteJobsWithTheirLinksAndHistory) {
  const auto complete = archived_with_rows(2);
  const auto dead = archived_with_rows(4);
  const auto cancelled = archived_with_rows(5);
  const auto scoped = archived_with_rows(2, std::string("acme"));
  ASSERT_EQ(links(complete), 2);
  ASSERT_EQ(history(complete), 3);

  EXPECT_EQ(st().purge_completed(1, std::nullopt).value(), 0u) << "the cutoff is strict";
  EXPECT_EQ(st().purge_completed(2, std::string("acme")).value(), 1u);
  EXPECT_EQ(archived(scoped, "status"), "NULL");
  EXPECT_EQ(archived(complete, "status"), "2");
  EXPECT_EQ(st().purge_completed(2, std::nullopt).value(), 1u);
  EXPECT_EQ(archived(complete, "status"), "NULL");
  EXPECT_EQ(links(complete) + history(complete), 0);
  for (const auto& kept : {dead, cancelled}) {
    EXPECT_NE(archived(kept, "status"), "NULL");
    EXPECT_EQ(links(kept) + history(kept), 5);
  }
}

TEST_P(ArchivePurgeTest, TheRetentionPassesAndTheRowQuotaLeaveTheHistoryToItsOwnWindow) {
  const auto windowed = archived_with_rows(4);
  const auto own_ttl = archived_with_rows(5);
  backend().set_archived_finish(own_ttl, 1, 1);
  const auto trimmed = archived_with_rows(2);
  backend().set_archived_finish(trimmed, 2, std::nullopt);

  EXPECT_EQ(st().purge_completed_with_ttl(std::nullopt, std::nullopt).value(), 1u) << "the own-TTL pass only";
  EXPECT_EQ(archived(own_ttl, "status"), "NULL");
  EXPECT_EQ(st().purge_completed_with_ttl(2, std::nullopt).value(), 1u);
  EXPECT_EQ(archived(windowed, "status"), "NULL");
  EXPECT_EQ(st().trim_archived_over(std::nullopt, 0).value(), 1u);
  for (const auto& id : {windowed, own_ttl, trimmed}) {
    EXPECT_EQ(links(id), 0);
    EXPECT_EQ(history(id), 3);
  }
  auto refused = st().purge_completed_with_ttl(now_ms() + 60'000, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("config error: purge cutoff")) << refused.error().message();
}

ORVANE_STORAGE_SUITE(ArchiveTest);
ORVANE_STORAGE_SUITE(ArchivePurgeTest);

}  // namespace
}  // namespace orvane::storage::testing
