// Claims side by side, over a real SQLite file through a store that says it
// takes them side by side: the width grows on a backlog and falls back to
// one claim at the first claim that finds nothing; every job is dispatched
// once, in the order one claim at a time takes them; a claim that fails
// leaves the jobs of the others dispatched. One-job claims and batch claims
// alike, the batch claims no wider than the free places hold batches.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/records/clock.hpp"
#include "core/scheduler/poller.hpp"
#include "scheduler/scheduler_fixture.hpp"

namespace orvane::scheduler::testing {
namespace {

class SideBySideStore : public StorageStore {
 public:
  using StorageStore::StorageStore;

  uint32_t claim_concurrency() const override { return 4; }

  Result<ClaimedBatch> dequeue(const std::vector<std::string>& queues, int64_t now, const OptNs& ns,
                               const LifoSet& lifo, std::optional<std::string_view> owner) override {
    return gathered([&] { return StorageStore::dequeue(queues, now, ns, lifo, owner); });
  }
  Result<ClaimedBatch> claim_batch(const std::vector<std::string>& queues, int64_t now, const OptNs& ns, uint32_t limit,
                                   const LifoSet& lifo, std::optional<std::string_view> owner) override {
    {
      std::lock_guard lock(mutex_);
      largest_batch_ = std::max(largest_batch_, limit);
    }
    return gathered([&] { return StorageStore::claim_batch(queues, now, ns, limit, lifo, owner); });
  }

  // The next pass's claims wait for `n` of them to be under way.
  void gather(int n) {
    std::lock_guard lock(mutex_);
    gather_ = n;
    most_ = 0;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }
  // Call number `n` (counted from the first) fails without claiming.
  void fail_call(int n) { fail_call_.store(n); }
  uint32_t largest_batch() {
    std::lock_guard lock(mutex_);
    return largest_batch_;
  }

 private:
  template <class Claim>
  Result<ClaimedBatch> gathered(const Claim& claim) {
    int mine = 0;
    {
      // Each claim of a pass waits (a bounded while) for the pass's other
      // claims to be under way, so that running together is observed, not
      // hoped for.
      std::unique_lock lock(mutex_);
      mine = ++calls_;
      most_ = std::max(most_, ++running_);
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return running_ >= gather_; });
    }
    Result<ClaimedBatch> out = mine == fail_call_.load() ? fail(CoreError::database("injected")) : claim();
    std::lock_guard lock(mutex_);
    --running_;
    return out;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  int running_ = 0;
  int most_ = 0;
  int gather_ = 1;
  uint32_t largest_batch_ = 0;
  std::atomic<int> fail_call_{0};
};

class SideClaimsTest : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    side_ = std::make_shared<SideBySideStore>(*storage_);
    store_ = side_;
  }

  // Runs one pass and returns the ids it dispatched, in channel order.
  std::vector<std::string> pass() {
    const int before = side_->calls();
    poller::poll_once(*sched_, *tx_);
    last_calls_ = side_->calls() - before;
    std::vector<std::string> ids;
    Job j;
    while (rx_->try_recv(j) == runtime::RecvStatus::Received) ids.push_back(j.id);
    return ids;
  }

  // Each job dispatched once, in the order one claim at a time takes them,
  // under an execution claim of its own; then, a claim having found
  // nothing, the next pass on the empty queue is one claim.
  void expect_each_once_in_order(const std::vector<std::string>& seen, const std::vector<std::string>& ids) {
    EXPECT_EQ(seen, ids);
    const auto n = static_cast<int64_t>(ids.size());
    EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), n);
    EXPECT_EQ(count("SELECT count(DISTINCT epoch) FROM execution_claims"), n);
    side_->gather(1);
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(last_calls_, 1);
  }

  std::shared_ptr<SideBySideStore> side_;
  int last_calls_ = 0;
};

TEST_F(SideClaimsTest, ABacklogWidensThePassAndAnEmptyClaimNarrowsItToOne) {
  start({}, 16);
  std::vector<std::string> ids;
  const int64_t base = now_ms() - 10'000;
  for (int i = 0; i < 10; ++i) ids.push_back(enqueue("t", 0, {}, "default", base + i).id);

  // Widths 1, 2, 4, then 4 claims for the last three jobs.
  std::vector<std::string> seen;
  for (size_t want : {1u, 2u, 4u, 3u}) {
    side_->gather(static_cast<int>(want == 3 ? 4 : want));  // the last pass's empty claim too
    auto got = pass();
    ASSERT_EQ(got.size(), want) << "pass after " << seen.size() << " jobs";
    seen.insert(seen.end(), got.begin(), got.end());
  }
  EXPECT_EQ(side_->most(), 4);
  EXPECT_EQ(last_calls_, 4);
  expect_each_once_in_order(seen, ids);
}

TEST_F(SideClaimsTest, ThePassIsNoWiderThanTheFreePlacesOfTheChannel) {
  start({}, 2);
  for (int i = 0; i < 6; ++i) enqueue("t");
  for (int round = 0; round < 3; ++round) {
    auto got = pass();
    EXPECT_LE(got.size(), 2u);
    EXPECT_LE(last_calls_, 2);
  }
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 0"), 6 - 1 - 2 - 2);
}

TEST_F(SideClaimsTest, AFailedClaimLeavesTheOthersJobsDispatchedAndNarrowsThePass) {
  start({}, 16);
  for (int i = 0; i < 8; ++i) enqueue("t");
  ASSERT_EQ(pass().size(), 1u);
  ASSERT_EQ(pass().size(), 2u);
  // The third pass runs four claims; one of them fails.
  side_->fail_call(side_->calls() + 2);
  side_->gather(4);
  auto got = pass();
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(last_calls_, 4);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 0"), 2);
  side_->gather(1);
  EXPECT_EQ(pass().size(), 1u);
  EXPECT_EQ(last_calls_, 1);
}

// Batch claims: a claim of the batch waits for its commit before its jobs
// may run, so when the channel's places hold two batches, two claims of the
// batch run together rather than one.
TEST_F(SideClaimsTest, BatchClaimsRunSideBySideWhenThePlacesHoldMoreThanOneBatch) {
  start(SchedulerConfig{.batch_size = 4}, 8);
  std::vector<std::string> ids;
  const int64_t base = now_ms() - 10'000;
  for (int i = 0; i < 22; ++i) ids.push_back(enqueue("t", 0, {}, "default", base + i).id);

  // Widths 1, 2, 2, then 2 claims for the last two jobs, one of them empty.
  std::vector<std::string> seen;
  for (auto [claims, jobs] : {std::pair{1, 4u}, {2, 8u}, {2, 8u}, {2, 2u}}) {
    side_->gather(claims);
    auto got = pass();
    ASSERT_EQ(got.size(), jobs) << "pass after " << seen.size() << " jobs";
    EXPECT_EQ(last_calls_, claims) << "pass after " << seen.size() << " jobs";
    seen.insert(seen.end(), got.begin(), got.end());
  }
  EXPECT_EQ(side_->most(), 2);
  EXPECT_EQ(side_->largest_batch(), 4u);
  expect_each_once_in_order(seen, ids);
}

// A rest of half a batch or more of places counts as a claim more, the
// claims evened out over the places; less than half does not.
TEST_F(SideClaimsTest, BatchClaimsOfAPassTakeNoMoreThanThePlacesAndTheInFlightRoom) {
  struct Case {
    const char* name;
    SchedulerConfig config;
    size_t capacity;
    size_t jobs;  // a pass takes on the backlog, once the first has widened it
    int claims;   // that pass makes
  };
  const Case cases[] = {
      {"places for a batch and a quarter", SchedulerConfig{.batch_size = 4}, 5, 4, 1},
      {"places for a batch and a half", SchedulerConfig{.batch_size = 4}, 6, 6, 2},
      {"places for two batches, in-flight room for one", SchedulerConfig{.batch_size = 4, .max_in_flight = 5}, 8, 4, 1},
      {"fewer places than a batch", SchedulerConfig{.batch_size = 4}, 3, 3, 1},
      {"a batch and a half of two: two claims of one take no more", SchedulerConfig{.batch_size = 2}, 3, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.config, c.capacity);
    for (int i = 0; i < 20; ++i) enqueue("t");
    auto got = pass();
    ASSERT_EQ(got.size(), std::min<size_t>(c.capacity, *c.config.batch_size));
    for (int round = 0; round < 2; ++round) {
      // As if each job had finished: the in-flight room is whole again.
      for (const std::string& id : got) sched_->untrack_in_flight(id);
      got = pass();
      EXPECT_EQ(got.size(), c.jobs);
      EXPECT_EQ(last_calls_, c.claims);
    }
    ASSERT_EQ(sqlite3_exec(raw_, "DELETE FROM execution_claims; DELETE FROM jobs", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
}

TEST_F(SideClaimsTest, AFailedBatchClaimLeavesTheOthersJobsDispatchedAndNarrowsThePass) {
  start(SchedulerConfig{.batch_size = 4}, 8);
  for (int i = 0; i < 12; ++i) enqueue("t");
  ASSERT_EQ(pass().size(), 4u);
  side_->fail_call(side_->calls() + 2);
  side_->gather(2);
  EXPECT_EQ(pass().size(), 4u);
  EXPECT_EQ(last_calls_, 2);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 8);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 0"), 4);
  side_->gather(1);
  EXPECT_EQ(pass().size(), 4u);
  EXPECT_EQ(last_calls_, 1);
}

}  // namespace
}  // namespace orvane::scheduler::testing
