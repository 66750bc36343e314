// The maintenance scans the tick acts on: timed-out Running jobs (a settle
// deadline ahead keeps one out) and orphans of owners no longer live; the row
// quotas and purge cutoffs that would widen to every row are refused.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class MaintenanceScanTest : public StorageTest {
 protected:
  // A Running job claimed by `owner`, started at `started_at` ("NULL": never
  // stamped) with a limit of `timeout_ms`.
  Job running_since(const std::string& started_at, int64_t timeout_ms, const std::string& owner = "w1",
                    const std::optional<std::string>& ns = std::nullopt) const {
    Job j = enqueue("q", {}, ns);
    EXPECT_EQ(claim_all("q", ns).size(), 1u);
    auto epoch = st().claim_execution(j.id, owner);
    EXPECT_TRUE(epoch && *epoch);
    set_live(j.id, {{"started_at", started_at}, {"timeout_ms", std::to_string(timeout_ms)}});
    return j;
  }
  template <class Found>
  static std::vector<std::string> ids(const std::vector<Found>& found) {
    std::vector<std::string> out;
    for (const auto& f : found) out.push_back(f.job.id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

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

// More Running jobs than one id list binds on SQLite (450): the deadline,
// claim and job reads each run in chunks, and a row of a later chunk must
// count as much as one of the first.
TEST_P(MaintenanceScanTest, TheScansReadEveryJobPastTheFirstChunkOfIds) {
  constexpr size_t kJobs = 460;
  std::vector<NewJob> batch(kJobs, job("q"));
  ASSERT_TRUE(st().enqueue_batch(std::move(batch)));
  std::vector<std::string> all;
  std::map<std::string, int64_t> epoch_of;
  while (all.size() < kJobs) {
    auto got = st().claim_batch({"q"}, now_ms(), std::nullopt, static_cast<uint32_t>(kJobs - all.size()), {},
                                std::string_view("gone"));
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_FALSE(got->claimed.empty());
    for (size_t i = 0; i < got->claimed.size(); ++i) {
      all.push_back(got->claimed[i].id);
      epoch_of[got->claimed[i].id] = got->epochs[i];
    }
  }
  for (const std::string& id : all) set_live(id, {{"started_at", "1000"}, {"timeout_ms", "500"}});
  // A settle deadline ahead on all but five: more than one chunk holds
  // jobs with one, whichever order the scan reads the ids in.
  constexpr size_t kFree = 5;
  for (size_t i = kFree; i < kJobs; ++i) backend().set_settle_deadline(all[i], now_ms() + 60'000);
  std::vector<std::string> free_ids(all.begin(), all.begin() + kFree);
  std::sort(free_ids.begin(), free_ids.end());
  auto held_back = st().list_timed_out_jobs(now_ms(), std::nullopt);
  ASSERT_TRUE(held_back) << held_back.error().message();
  EXPECT_EQ(ids(*held_back), free_ids);

  // Every deadline reached: each job comes back with the claim it runs under.
  for (size_t i = kFree; i < kJobs; ++i) backend().set_settle_deadline(all[i], 1);
  auto timed_out = st().list_timed_out_jobs(now_ms(), std::nullopt);
  ASSERT_TRUE(timed_out) << timed_out.error().message();
  std::vector<std::string> every = all;
  std::sort(every.begin(), every.end());
  EXPECT_EQ(ids(*timed_out), every);
  size_t overdue = 0;
  for (const TimedOutJob& t : *timed_out) {
    overdue += t.settle_overdue ? 1 : 0;
    EXPECT_EQ(t.claim_owner, "gone") << t.job.id;
    EXPECT_EQ(t.claim_epoch, epoch_of[t.job.id]) << t.job.id;
  }
  EXPECT_EQ(overdue, kJobs - kFree);

  auto orphans = st().recover_orphaned_jobs({"alive"}, now_ms(), std::nullopt);
  ASSERT_TRUE(orphans) << orphans.error().message();
  EXPECT_EQ(ids(*orphans), every);
  auto held = st().jobs_claimed_by("gone", std::nullopt);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(ids(*held), every);
  for (const OrphanedJob& o : *held) EXPECT_EQ(o.owner, "gone") << o.job.id;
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

TEST_P(MaintenanceScanTest, AJobIsTimedOutOnceItsLimitLiesBeforeNowAndHasOne) {
  const int64_t now = 1'000'000;
  Job at_limit = running_since(std::to_string(now - 100), 100);
  Job past = running_since(std::to_string(now - 101), 100);
  Job no_limit = running_since(std::to_string(now - 10'000), 0);
  Job unstarted = running_since("NULL", 1);
  auto got = st().list_timed_out_jobs(now, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(ids(*got), std::vector<std::string>{past.id});
  for (const TimedOutJob& t : *got) {
    EXPECT_FALSE(t.settle_overdue);
    EXPECT_EQ(t.claim_owner, "w1");
    EXPECT_TRUE(t.claim_epoch);
    EXPECT_TRUE(t.job.payload.empty()) << "scans read jobs without their payload";
  }
}

TEST_P(MaintenanceScanTest, ASettleDeadlineAheadHidesATimedOutJobAndOneReachedFlagsIt) {
  const int64_t now = 1'000'000;
  Job reached = running_since("0", 1);
  Job ahead = running_since("0", 1);
  backend().set_settle_deadline(reached.id, now);
  backend().set_settle_deadline(ahead.id, now + 1);
  auto got = st().list_timed_out_jobs(now, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].job.id, reached.id);
  EXPECT_TRUE((*got)[0].settle_overdue);
}

TEST_P(MaintenanceScanTest, TheScansKeepToTheirNamespaceAndFindNothingWithoutRunningJobs) {
  auto late = st().list_timed_out_jobs(now_ms(), std::nullopt);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_TRUE(late->empty());
  auto orphans = st().recover_orphaned_jobs({"me"}, now_ms(), std::nullopt);
  ASSERT_TRUE(orphans) << orphans.error().message();
  EXPECT_TRUE(orphans->empty());

  running_since("0", 1, "dead");
  Job in_a = running_since("0", 1, "dead", "a");
  auto a = st().list_timed_out_jobs(1'000'000, std::string("a"));
  ASSERT_TRUE(a);
  EXPECT_EQ(ids(*a), std::vector<std::string>{in_a.id});
  auto all = st().list_timed_out_jobs(1'000'000, std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  auto orphans_a = st().recover_orphaned_jobs({"me"}, 0, std::string("a"));
  ASSERT_TRUE(orphans_a);
  EXPECT_EQ(ids(*orphans_a), std::vector<std::string>{in_a.id});
  auto every = st().recover_orphaned_jobs({"me"}, 0, std::nullopt);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), 2u);
}

TEST_P(MaintenanceScanTest, AJobIsOrphanedWhenItsClaimOwnerIsNotAliveAndListedUnderItsOwner) {
  Job dead = running_since("0", 0, "host:dead");
  running_since("0", 0, "alive");
  Job unclaimed = running_since("0", 0, "w1");
  ASSERT_TRUE(st().clear_execution_claim(unclaimed.id, std::nullopt));
  auto got = st().recover_orphaned_jobs({"alive", "me"}, 0, std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(ids(*got), std::vector<std::string>{dead.id}) << "a job without a claim is nobody's";
  EXPECT_EQ((*got)[0].owner, "host:dead");

  auto held = st().jobs_claimed_by("host:dead", std::nullopt);
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_EQ(ids(*held), std::vector<std::string>{dead.id});
  EXPECT_EQ((*held)[0].owner, "host:dead");
  auto by_prefix = st().jobs_claimed_by("host", std::nullopt);
  ASSERT_TRUE(by_prefix);
  EXPECT_TRUE(by_prefix->empty()) << "an owner is matched whole";
}

ORVANE_STORAGE_SUITE(MaintenanceScanTest);

}  // namespace
}  // namespace orvane::storage::testing
