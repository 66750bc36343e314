// The retention preview: what each retention purge would remove, counted
// without deleting, matches what the purges then delete; the boundaries of
// the windows and of a row's own time-to-live.
#include <fmt/format.h>

#include <limits>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

constexpr int64_t kHour = 3'600'000;

class RetentionTest : public StorageTest {
 protected:
  // An archived job completed at `at`, with its own time-to-live when given.
  std::string archived_at(int64_t at, std::optional<int64_t> ttl = std::nullopt) const {
    const Job j = enqueue();
    exec(fmt::format("UPDATE jobs SET status = 4, completed_at = {}, result_ttl_ms = {} WHERE id = '{}'", at,
                     ttl ? std::to_string(*ttl) : "NULL", j.id));
    EXPECT_EQ(st().archive_old_jobs(std::numeric_limits<int64_t>::max()).value(), 1u);
    return j.id;
  }
  void dead_at(int64_t at, std::optional<int64_t> ttl = std::nullopt) const {
    NewJob n = job();
    n.result_ttl_ms = ttl;
    const Job j = enqueue(n);
    ASSERT_TRUE(st().move_to_dead_letter(j, "boom", std::nullopt, false));
    exec(fmt::format("UPDATE dead_letter SET failed_at = {} WHERE original_job_id = '{}'", at, j.id));
  }
  void history_at(int64_t at) const {
    ASSERT_TRUE(st().write_task_log("j", "t", "info", "m", std::nullopt, std::nullopt));
    ASSERT_TRUE(st().record_metric("t", "j", 1, std::nullopt, true, std::nullopt));
    ASSERT_TRUE(st().record_job_error("j", 0, "e", std::nullopt));
    exec(fmt::format("UPDATE task_logs SET logged_at = {} WHERE logged_at > {}", at, at));
    exec(fmt::format("UPDATE task_metrics SET recorded_at = {} WHERE recorded_at > {}", at, at));
    exec(fmt::format("UPDATE job_errors SET failed_at = {} WHERE failed_at > {}", at, at));
  }
};

TEST_P(RetentionTest, TheDryRunCountsExactlyWhatThePurgesThenDelete) {
  const int64_t now = now_ms();
  const int64_t old = now - 48 * kHour, recent = now - kHour / 2;
  archived_at(old);
  archived_at(recent);
  archived_at(old, 60'000);         // its own time-to-live has run out
  archived_at(recent, 10 * kHour);  // its own time-to-live keeps it
  dead_at(old);
  dead_at(old);
  dead_at(recent);
  dead_at(recent, 1'000);
  history_at(old);
  history_at(recent);
  const RetentionCutoffs cutoffs{now - kHour, now - kHour, now - kHour, now - kHour, now - kHour};

  auto counts = st().dry_run_retention(cutoffs, now);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (RetentionCounts{2, 3, 1, 1, 1}));
  EXPECT_EQ(st().count_dead(cutoffs.dead_letter, now).value(), 3u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM archived_jobs"), 8)
      << "the dry run deletes nothing (dead jobs are archived too)";

  EXPECT_EQ(st().purge_completed_with_ttl(cutoffs.archived_jobs).value(), counts->archived_jobs);
  EXPECT_EQ(st().purge_dead_with_ttl(cutoffs.dead_letter).value(), counts->dead_letter);
  EXPECT_EQ(st().purge_task_logs(*cutoffs.task_logs).value(), counts->task_logs);
  EXPECT_EQ(st().purge_metrics(*cutoffs.task_metrics).value(), counts->task_metrics);
  EXPECT_EQ(st().purge_job_errors(*cutoffs.job_errors).value(), counts->job_errors);
  EXPECT_EQ(st().dry_run_retention(cutoffs, now).value(), (RetentionCounts{}));
}

TEST_P(RetentionTest, WithoutWindowsOnlyTheRowsOwnTimeToLiveCounts) {
  const int64_t now = now_ms();
  archived_at(1);
  archived_at(1, 1);
  dead_at(1);
  dead_at(1, 1);
  history_at(1);
  EXPECT_EQ(st().dry_run_retention({}, now).value(), (RetentionCounts{1, 1, 0, 0, 0}));
}

TEST_P(RetentionTest, ADeadLettersTimeToLiveIsDueAtItsEndAndAWindowCutoffIsStrict) {
  dead_at(1'000, 500);  // due at 1500
  dead_at(2'000);
  archived_at(1'000, 500);
  EXPECT_EQ(st().count_dead(std::nullopt, 1'499).value(), 0u);
  EXPECT_EQ(st().count_dead(std::nullopt, 1'500).value(), 1u);
  EXPECT_EQ(st().count_dead(2'000, 1'500).value(), 1u) << "failed_at equal to the cutoff stays";
  EXPECT_EQ(st().count_dead(2'001, 1'500).value(), 2u);
  EXPECT_EQ(st().dry_run_retention({}, 1'500).value().archived_jobs, 0u);
  EXPECT_EQ(st().dry_run_retention({}, 1'501).value().archived_jobs, 1u);
}

ORVANE_STORAGE_SUITE(RetentionTest);

}  // namespace
}  // namespace orvane::storage::testing
