// The retention preview: what each retention purge would remove, counted
// without deleting, matches what the purges then delete; the boundaries of
// the windows and of a row's own time-to-live.
#include <limits>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

constexpr int64_t kHour = 3'600'000;

class RetentionTest : public StorageTest {
 protected:
  // An archived job completed at `at`, with its own time-to-live when given.
  std::string archived_at(int64_t at, std::optional<int64_t> ttl = std::nullopt,
                          std::optional<std::string> ns = std::nullopt) const {
    const Job j = enqueue("default", {}, ns);
    set_live(j.id, {{"status", "4"},
                    {"completed_at", std::to_string(at)},
                    {"result_ttl_ms", ttl ? std::to_string(*ttl) : "NULL"}});
    EXPECT_EQ(st().archive_old_jobs(std::numeric_limits<int64_t>::max()).value(), 1u);
    return j.id;
  }
  void dead_at(int64_t at, std::optional<int64_t> ttl = std::nullopt,
               std::optional<std::string> ns = std::nullopt) const {
    NewJob n = job();
    n.result_ttl_ms = ttl;
    n.namespace_ = ns;
    const Job j = enqueue(n);
    ASSERT_TRUE(st().move_to_dead_letter(j, "boom", std::nullopt, false));
    backend().edit_dead_letter(backend().dead_letter_of(j.id), {{"failed_at", std::to_string(at)}});
  }
  // A log line, a metric and an error of one job of the namespace, all at `at`.
  void history_at(int64_t at, std::optional<std::string> ns = std::nullopt) const {
    const Job j = enqueue("default", {}, ns);
    ASSERT_TRUE(st().write_task_log(j.id, "t", "info", "m", std::nullopt, ns));
    ASSERT_TRUE(st().record_metric("t", j.id, 1, std::nullopt, true, ns));
    // Recorded without a scope, as a scheduler of no namespace does: the row
    // still takes the job's namespace.
    ASSERT_TRUE(st().record_job_error(j.id, 0, "e", std::nullopt));
    backend().stamp_time("task_logs", "logged_at", backend().newest_id("task_logs"), at);
    backend().stamp_time("task_metrics", "recorded_at", backend().newest_id("task_metrics"), at);
    backend().stamp_job_errors(j.id, at);
  }
  // Old history of every kind in the namespace: 1 archived, 1 dead and one
  // row in each history table due by its window, 1 archived and 1 dead due
  // by their own time-to-live, and the same again recent.
  void seed(int64_t now, const std::optional<std::string>& ns) const {
    const int64_t old = now - 48 * kHour, recent = now - kHour / 2;
    archived_at(old, std::nullopt, ns);
    archived_at(recent, std::nullopt, ns);
    archived_at(old, 60'000, ns);
    dead_at(old, std::nullopt, ns);
    dead_at(recent, std::nullopt, ns);
    dead_at(old, 3'600'000, ns);
    history_at(old, ns);
    history_at(recent, ns);
  }
  // Every retention purge of the namespace, in the preview's order.
  RetentionCounts purge(const RetentionCutoffs& c, const std::optional<std::string>& ns) const {
    return {st().purge_completed_with_ttl(c.archived_jobs, ns).value(),
            st().purge_dead_with_ttl(c.dead_letter, ns).value(), st().purge_task_logs(*c.task_logs, ns).value(),
            st().purge_metrics(*c.task_metrics, ns).value(), st().purge_job_errors(*c.job_errors, ns).value()};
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
  // Its dead letter's time-to-live has run out; its archived copy, stamped
  // at the move, keeps it for a minute, longer than the test runs even on a
  // loaded machine.
  dead_at(recent, 60'000);
  history_at(old);
  history_at(recent);
  const RetentionCutoffs cutoffs{now - kHour, now - kHour, now - kHour, now - kHour, now - kHour};

  auto counts = st().dry_run_retention(cutoffs, now, std::nullopt);
  ASSERT_TRUE(counts) << counts.error().message();
  EXPECT_EQ(*counts, (RetentionCounts{2, 3, 1, 1, 1}));
  EXPECT_EQ(st().count_dead(cutoffs.dead_letter, now, std::nullopt).value(), 3u);
  EXPECT_EQ(records(Family::Archived), 8) << "the dry run deletes nothing (dead jobs are archived too)";

  EXPECT_EQ(purge(cutoffs, std::nullopt), *counts);
  EXPECT_EQ(st().dry_run_retention(cutoffs, now, std::nullopt).value(), (RetentionCounts{}));
}

TEST_P(RetentionTest, WithoutWindowsOnlyTheRowsOwnTimeToLiveCounts) {
  const int64_t now = now_ms();
  archived_at(1);
  archived_at(1, 1);
  dead_at(1);
  dead_at(1, 1);
  history_at(1);
  EXPECT_EQ(st().dry_run_retention({}, now, std::nullopt).value(), (RetentionCounts{1, 1, 0, 0, 0}));
}

TEST_P(RetentionTest, ADeadLettersTimeToLiveIsDueAtItsEndAndAWindowCutoffIsStrict) {
  dead_at(1'000, 500);  // due at 1500
  dead_at(2'000);
  archived_at(1'000, 500);
  EXPECT_EQ(st().count_dead(std::nullopt, 1'499, std::nullopt).value(), 0u);
  EXPECT_EQ(st().count_dead(std::nullopt, 1'500, std::nullopt).value(), 1u);
  EXPECT_EQ(st().count_dead(2'000, 1'500, std::nullopt).value(), 1u) << "failed_at equal to the cutoff stays";
  EXPECT_EQ(st().count_dead(2'001, 1'500, std::nullopt).value(), 2u);
  EXPECT_EQ(st().dry_run_retention({}, 1'500, std::nullopt).value().archived_jobs, 0u);
  EXPECT_EQ(st().dry_run_retention({}, 1'501, std::nullopt).value().archived_jobs, 1u);
}

// Fault: the one elected cleaner purged every namespace with its own windows.
// Each pass now covers one namespace, and without one only the rows stored
// without a namespace, so no namespace's windows reach another's history.
TEST_P(RetentionTest, EachPassAndItsPreviewCoverOneNamespaceOnly) {
  const int64_t now = now_ms();
  const std::optional<std::string> none, alpha = "alpha", beta = "beta";
  for (const auto& ns : {none, alpha, beta}) seed(now, ns);
  const RetentionCutoffs cutoffs{now - kHour, now - kHour, now - kHour, now - kHour, now - kHour};
  const RetentionCounts due{2, 2, 1, 1, 1};

  for (const auto& ns : {alpha, none, beta}) {
    SCOPED_TRACE(ns.value_or("(none)"));
    EXPECT_EQ(st().dry_run_retention(cutoffs, now, ns).value(), due);
    EXPECT_EQ(purge(cutoffs, ns), due) << "another namespace's rows were taken";
    EXPECT_EQ(st().dry_run_retention(cutoffs, now, ns).value(), (RetentionCounts{}));
  }
  // What is left is each namespace's recent history, alike in all three.
  for (Family f : {Family::DeadLetters, Family::Logs, Family::Metrics, Family::Errors})
    EXPECT_EQ(records(f), 3) << static_cast<int>(f);
  EXPECT_EQ(backend().errors_in_namespace(alpha), 1);
  EXPECT_EQ(backend().errors_in_namespace(beta), 1);
}

TEST_P(RetentionTest, AJobErrorTakesItsJobsNamespaceWhoeverRecordsIt) {
  const Job j = enqueue("default", {}, std::string("alpha"));
  ASSERT_TRUE(st().record_job_error(j.id, 0, "unscoped", std::nullopt));
  ASSERT_TRUE(st().record_job_error(j.id, 1, "scoped", std::string("alpha")));
  ASSERT_TRUE(st().record_job_error(j.id, 2, "foreign", std::string("beta")));
  EXPECT_EQ(backend().errors_in_namespace("alpha"), 2);
  EXPECT_EQ(records(Family::Errors), 2) << "a scope that cannot see the job records nothing";
  ASSERT_TRUE(st().record_job_error("gone", 0, "e", std::nullopt));
  EXPECT_EQ(records(Family::Errors, "gone"), 1);
  EXPECT_EQ(backend().errors_in_namespace(std::nullopt), 1);
}

ORVANE_STORAGE_SUITE(RetentionTest);

}  // namespace
}  // namespace orvane::storage::testing
