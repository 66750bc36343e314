// Claims of due jobs: every due job is claimed exactly once by two claimers
// on separate handles, in priority then run-time order (flipped for LIFO
// queues); a batch failing on a later queue still hands back what it claimed
// before; and both claim operations step through a candidate window that
// mixes jobs to expire, jobs waiting for a dependency and due jobs.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class ClaimRaceTest : public StorageTest {};

TEST_P(ClaimRaceTest, TwoClaimersClaimEachOfTenThousandJobsExactlyOnce) {
  constexpr int kJobs = 10'000;
  std::vector<NewJob> batch;
  for (int i = 0; i < kJobs; ++i) {
    NewJob j = job(i % 2 ? "a" : "b", "t");
    j.payload.clear();
    j.priority = i % 3;
    j.scheduled_at = i;
    j.max_retries = 0;
    batch.push_back(std::move(j));
  }
  ASSERT_TRUE(st().enqueue_batch(std::move(batch)));

  std::vector<std::vector<std::string>> got(2);
  std::vector<std::string> errors(2);
  auto claimer = [&](int k) {
    auto own = open_other();
    if (!own) {
      errors[k] = own.error().message();
      return;
    }
    for (;;) {
      auto out = own->claim_batch({"a", "b"}, now_ms(), std::nullopt, 64, {{"b", true}});
      if (!out) {
        errors[k] = out.error().message();
        return;
      }
      if (out->claimed.empty()) return;
      for (const Job& j : out->claimed) got[k].push_back(j.id);
    }
  };
  std::thread t1(claimer, 0), t2(claimer, 1);
  t1.join();
  t2.join();
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  std::set<std::string> all;
  for (const auto& list : got) {
    for (const auto& id : list) EXPECT_TRUE(all.insert(id).second) << id << " claimed twice";
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), kJobs);
}

TEST_P(ClaimRaceTest, ClaimOrderFollowsPriorityThenRunTimeFlippedForLifo) {
  const int64_t t = now_ms() - 10'000;
  Job old_low = enqueue("q", {}, std::nullopt, 1, t);
  Job new_low = enqueue("q", {}, std::nullopt, 1, t + 5);
  Job high = enqueue("q", {}, std::nullopt, 5, t + 9);
  auto fifo = st().claim_batch({"q"}, now_ms(), std::nullopt, 3, {});
  ASSERT_TRUE(fifo);
  ASSERT_EQ(fifo->claimed.size(), 3u);
  EXPECT_EQ(fifo->claimed[0].id, high.id);
  EXPECT_EQ(fifo->claimed[1].id, old_low.id);
  EXPECT_EQ(fifo->claimed[2].id, new_low.id);

  Job a = enqueue("l", {}, std::nullopt, 0, t);
  Job b = enqueue("l", {}, std::nullopt, 0, t + 1);
  auto lifo = st().dequeue({"l"}, now_ms(), std::nullopt, {{"l", true}});
  ASSERT_TRUE(lifo && lifo->claimed);
  EXPECT_EQ(lifo->claimed->id, b.id);
  (void)a;
}

// One-job claims taken side by side finish in any order; the order each
// claim reports must put them back in the order one claim at a time takes.
TEST_P(ClaimRaceTest, DequeuesReportTheirPlaceInTheClaimOrder) {
  const int64_t t = now_ms() - 10'000;
  const std::vector<std::string> queues = {"b", "a"};
  const LifoQueues lifo = {{"a", true}};
  Job b_low = enqueue("b", {}, std::nullopt, 0, t);
  Job b_high = enqueue("b", {}, std::nullopt, 5, t + 9);
  Job a_old = enqueue("a", {}, std::nullopt, 1, t);
  Job a_new = enqueue("a", {}, std::nullopt, 1, t + 5);
  Job a_high = enqueue("a", {}, std::nullopt, 3, t + 1);
  std::vector<DequeueOutcome> taken;
  for (int i = 0; i < 5; ++i) {
    auto out = st().dequeue(queues, now_ms(), std::nullopt, lifo);
    ASSERT_TRUE(out && out->claimed) << i;
    taken.push_back(std::move(*out));
  }
  const std::vector<std::string> expected = {b_high.id, b_low.id, a_high.id, a_new.id, a_old.id};
  for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].claimed->id, expected[i]) << i;
  std::reverse(taken.begin(), taken.end());
  std::stable_sort(taken.begin(), taken.end(),
                   [](const DequeueOutcome& x, const DequeueOutcome& y) { return x.order < y.order; });
  std::vector<std::string> sorted;
  for (const auto& o : taken) sorted.push_back(o.claimed->id);
  EXPECT_EQ(sorted, expected);
}

TEST_P(ClaimRaceTest, DequeueStopsAtTheFirstQueueWithAJobAndKeepsEarlierExpiries) {
  NewJob nj = job("first", "t");
  nj.scheduled_at = now_ms() - 100;
  nj.expires_at = now_ms() - 1;
  const Job gone = enqueue(nj);
  Job second = enqueue("second");
  Job third = enqueue("third");
  auto out = st().dequeue({"first", "second", "third"}, now_ms(), std::nullopt, {});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->claimed);
  EXPECT_EQ(out->claimed->id, second.id);
  ASSERT_EQ(out->expired.size(), 1u);
  EXPECT_EQ(out->expired[0].id, gone.id);
  EXPECT_EQ(count(fmt::format("SELECT status FROM jobs WHERE id = '{}'", third.id)), 0) << "later queues untouched";
}

// Fault: a batch failing on a later queue stranded the jobs it had already
// claimed from earlier queues (Running, no claim, never dispatched).
TEST_P(ClaimRaceTest, FailureOnALaterQueueReturnsTheJobsAlreadyClaimed) {
  Job first = enqueue("a");
  enqueue("b");
  std::atomic<int> begins{0};
  inject([&](std::string_view sql) -> std::optional<Fault> {
    if (sql.starts_with("BEGIN") && begins.fetch_add(1) == 1) return Fault::Io;
    return std::nullopt;
  });
  auto out = st().claim_batch({"a", "b"}, now_ms(), std::nullopt, 10, {});
  clear_faults();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->claimed.size(), 1u);
  EXPECT_EQ(out->claimed[0].id, first.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE queue = 'b' AND status = 0"), 1) << "b rolled back";

  // With an owner the returned jobs carry their execution claims: none is
  // left Running without one.
  Job third = enqueue("a");
  begins = 0;
  inject([&](std::string_view sql) -> std::optional<Fault> {
    if (sql.starts_with("BEGIN") && begins.fetch_add(1) == 1) return Fault::Io;
    return std::nullopt;
  });
  auto owned = st().claim_batch({"a", "b"}, now_ms(), std::nullopt, 10, {}, "w1");
  clear_faults();
  ASSERT_TRUE(owned) << owned.error().message();
  ASSERT_EQ(owned->claimed.size(), 1u);
  EXPECT_EQ(owned->claimed[0].id, third.id);
  EXPECT_EQ(owned->epochs.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1 AND id NOT IN (SELECT job_id FROM execution_claims)"), 1)
      << "only the first call's job, claimed without an owner";
  EXPECT_EQ(count_where("execution_claims", "job_id", third.id), 1);

  // With nothing claimed before it, the failure is the result.
  begins = 0;
  inject([&](std::string_view sql) -> std::optional<Fault> {
    if (sql.starts_with("BEGIN") && begins.fetch_add(1) == 0) return Fault::Io;
    return std::nullopt;
  });
  auto failed = st().claim_batch({"b"}, now_ms(), std::nullopt, 10, {});
  clear_faults();
  EXPECT_FALSE(failed);
}

class ClaimWindowTest : public StorageTest {
 protected:
  // Six candidates of queue "q" with rising run times: due, expired, blocked,
  // due, expired, due. The blocked one waits for a job of another queue.
  void SetUp() override {
    StorageTest::SetUp();
    if (HasFatalFailure()) return;
    const int64_t t = now_ms() - 10'000;
    const Job prerequisite = enqueue("other");
    for (int i = 0; i < 6; ++i) {
      NewJob nj = job("q");
      nj.payload = {1};
      nj.scheduled_at = t + i;
      nj.max_retries = 3;
      nj.timeout_ms = 60'000;
      if (i == 1 || i == 4) nj.expires_at = t;
      if (i == 2) nj.depends_on = {prerequisite.id};
      auto queued = st().enqueue({std::move(nj)});
      ASSERT_TRUE(queued) << queued.error().message();
      ids_.push_back(queued->front().id);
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

TEST_P(ClaimWindowTest, ABatchClaimTakesEachDueJobOnceAndReportsTheExpired) {
  auto out = st().claim_batch({"q"}, now_ms(), std::nullopt, 10, {});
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

TEST_P(ClaimWindowTest, ABatchClaimStopsAtItsLimitAndLeavesTheRestOfTheWindow) {
  auto out = st().claim_batch({"q"}, now_ms(), std::nullopt, 2, {});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->claimed.size(), 2u);
  EXPECT_EQ(out->claimed[1].id, ids_[3]);
  ASSERT_EQ(out->expired.size(), 1u);  // the second expiry lies past the stop
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id = '" + ids_[4] + "' AND status = 0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE id = '" + ids_[5] + "' AND status = 0"), 1);
}

TEST_P(ClaimWindowTest, DequeueTakesTheDueJobsOneByOneThenNothing) {
  std::vector<std::string> claimed;
  size_t expired = 0;
  for (int i = 0; i < 4; ++i) {
    auto out = st().dequeue({"q"}, now_ms(), std::nullopt, {});
    ASSERT_TRUE(out) << out.error().message();
    expired += out->expired.size();
    if (out->claimed) claimed.push_back(out->claimed->id);
  }
  EXPECT_EQ(claimed, (std::vector<std::string>{ids_[0], ids_[3], ids_[5]}));
  EXPECT_EQ(expired, 2u);
  expect_settled_window();
}

TEST_P(ClaimWindowTest, AClaimHandsBackEachJobExactlyAsItIsStoredOnceRunning) {
  const int64_t now = now_ms();
  auto one = st().dequeue({"q"}, now, std::nullopt, {}, "w1");
  ASSERT_TRUE(one && one->claimed) << (one ? "no job" : one.error().message());
  auto batch = st().claim_batch({"q"}, now, std::nullopt, 10, {}, "w1");
  ASSERT_TRUE(batch) << batch.error().message();
  std::vector<Job> claimed{*one->claimed};
  claimed.insert(claimed.end(), batch->claimed.begin(), batch->claimed.end());
  ASSERT_EQ(claimed.size(), 3u);
  for (const Job& job : claimed) {
    EXPECT_EQ(job.status, JobStatus::Running);
    EXPECT_EQ(job.started_at, now);
    EXPECT_EQ(job.payload, (std::vector<uint8_t>{1}));
    auto stored = st().get_job(job.id, std::nullopt);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(job, **stored) << job.id;
  }
}

ORVANE_STORAGE_SUITE(ClaimRaceTest);
ORVANE_STORAGE_SUITE(ClaimWindowTest);

}  // namespace
}  // namespace orvane::storage::testing
