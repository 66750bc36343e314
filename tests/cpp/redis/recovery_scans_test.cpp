// The maintenance scans on Redis: timed-out Running jobs with their settle
// state and claim, orphaned jobs of dead owners, and the jobs one owner holds.
#include <gtest/gtest.h>

#include <limits>

#include "redis/live_jobs.hpp"

namespace orvane::storage::testing {
namespace {

class ScanTest : public LiveJobsTest {
 protected:
  // A Running job with the given start and limit, claimed by `owner`.
  Job running_since(int64_t started_at, int64_t timeout_ms, const std::string& owner = "w1",
                    std::optional<std::string> ns = std::nullopt) {
    NewJob in = job("q");
    in.timeout_ms = timeout_ms;
    in.namespace_ = std::move(ns);
    auto [j, epoch] = running(in, owner);
    j.started_at = started_at;
    cmd({"SET", key({"job", j.id}), j.to_json()});
    return j;
  }
  static std::vector<std::string> ids(const std::vector<TimedOutJob>& v) {
    std::vector<std::string> out;
    for (const auto& t : v) out.push_back(t.job.id);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> ids(const std::vector<OrphanedJob>& v) {
    std::vector<std::string> out;
    for (const auto& o : v) out.push_back(o.job.id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ScanTest, AJobIsTimedOutOnceItsLimitLiesBeforeNow) {
  const int64_t now = 1'000'000;
  Job at_limit = running_since(now - 100, 100);
  Job past = running_since(now - 101, 100);
  Job no_limit = running_since(now - 10'000, 0);
  Job overflow = running_since(std::numeric_limits<int64_t>::max() - 5, 100);
  Job unstarted = running_since(0, 1);
  unstarted.started_at.reset();
  cmd({"SET", key({"job", unstarted.id}), unstarted.to_json()});
  auto got = rs().list_timed_out_jobs(now, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> want = {past.id, overflow.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids(*got), want);
  for (const TimedOutJob& t : *got) {
    EXPECT_FALSE(t.settle_overdue);
    EXPECT_EQ(t.claim_owner, "w1");
    EXPECT_TRUE(t.claim_epoch);
    EXPECT_TRUE(t.job.payload.empty()) << "scans read jobs without their payload";
  }
}

TEST_F(ScanTest, ASettleMarkerStillDueHidesTheJobAndOneDueNowFlagsIt) {
  const int64_t now = 1'000'000;
  Job due_now = running_since(0, 1);
  Job later = running_since(0, 1);
  cmd({"SET", key({"claim_settle", due_now.id}), std::to_string(now)});
  cmd({"SET", key({"claim_settle", later.id}), std::to_string(now + 1)});
  auto got = rs().list_timed_out_jobs(now, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].job.id, due_now.id);
  EXPECT_TRUE((*got)[0].settle_overdue);
}

TEST_F(ScanTest, TheScansKeepToTheirNamespace) {
  Job plain = running_since(0, 1, "dead");
  Job in_a = running_since(0, 1, "dead", "a");
  auto a = rs().list_timed_out_jobs(1'000'000, std::string("a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(ids(*a), std::vector<std::string>{in_a.id});
  auto all = rs().list_timed_out_jobs(1'000'000, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto orphans = rs().recover_orphaned_jobs({"me"}, 0, std::string("a"));
  ASSERT_TRUE(orphans);
  EXPECT_EQ(ids(*orphans), std::vector<std::string>{in_a.id});
  auto every = rs().recover_orphaned_jobs({"me"}, 0, std::nullopt);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), 2u);
  (void)plain;
}

TEST_F(ScanTest, AJobIsOrphanedWhenItsClaimOwnerIsNotAlive) {
  Job dead = running_since(0, 0, "host:dead");
  Job alive = running_since(0, 0, "alive");
  Job unclaimed = running_since(0, 0, "w1");
  cmd({"DEL", key({"exec_claim", unclaimed.id})});
  auto got = rs().recover_orphaned_jobs({"alive", "me"}, 0, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(ids(*got), std::vector<std::string>{dead.id});
  EXPECT_EQ((*got)[0].owner, "host:dead");
  auto empty = rs().recover_orphaned_jobs({}, 0, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty()) << "no live list is no answer, not every job";
  (void)alive;
}

TEST_F(ScanTest, ARunningMemberWhoseDocumentSaysOtherwiseIsNoOrphan) {
  Job j = running_since(0, 1, "dead");
  j.status = JobStatus::Pending;
  cmd({"SET", key({"job", j.id}), j.to_json()});
  auto orphans = rs().recover_orphaned_jobs({"me"}, 0, std::nullopt);
  ASSERT_TRUE(orphans);
  EXPECT_TRUE(orphans->empty());
  auto late = rs().list_timed_out_jobs(1'000'000, std::nullopt);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->empty());
}

TEST_F(ScanTest, TheJobsOneOwnerHoldsAreListed) {
  Job mine = running_since(0, 0, "me");
  running_since(0, 0, "other");
  auto got = rs().jobs_claimed_by("me", std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(ids(*got), std::vector<std::string>{mine.id});
  EXPECT_EQ((*got)[0].owner, "me");
}

TEST_F(ScanTest, NoRunningJobsGiveEmptyScans) {
  auto late = rs().list_timed_out_jobs(now_ms(), std::nullopt);
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->empty());
  auto orphans = rs().recover_orphaned_jobs({"me"}, now_ms(), std::nullopt);
  ASSERT_TRUE(orphans);
  EXPECT_TRUE(orphans->empty());
}

TEST_F(ScanTest, AnUnreadableRunningDocumentFailsTheScan) {
  cmd({"SET", key({"job", "bad"}), "{"});
  cmd({"SADD", key({"jobs", "status", "1"}), "bad"});
  auto got = rs().list_timed_out_jobs(now_ms(), std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("json error: ")) << got.error().message();
}

}  // namespace
}  // namespace orvane::storage::testing
