// Batch claims beside the run loop, over a real SQLite file through a store
// that says it runs claims side by side and holds each batch claim at a gate
// the test opens: a claim in flight holds its places, so the jobs claimed
// never outnumber the places of the channel, whether or not anybody takes
// them; with nothing in flight any free place is claimed (a pool whose
// executors all hang still gets its freed places refilled); claims in flight
// together are dispatched in the order they started; and a stop gives the
// jobs of a claim still in flight back to Pending with their claims cleared.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/scheduler/poller.hpp"
#include "scheduler/scheduler_fixture.hpp"

namespace orvane::scheduler::testing {
namespace {

class GatedStore : public StorageStore {
 public:
  using StorageStore::StorageStore;

  uint32_t claim_concurrency() const override { return 4; }

  Result<ClaimedBatch> claim_batch(const std::vector<std::string>& queues, int64_t now, const OptNs& ns,
                                   uint32_t limit, const LifoSet& lifo,
                                   std::optional<std::string_view> owner) override {
    int mine = 0;
    {
      std::unique_lock lock(mutex_);
      mine = ++started_;
      asked_.push_back(limit);
      cv_.notify_all();
      // Bounded: a test that forgets to open the gate fails, it never hangs.
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return opened_.contains(mine); });
    }
    auto got = StorageStore::claim_batch(queues, now, ns, limit, lifo, owner);
    std::lock_guard lock(mutex_);
    auto& ids = taken_[mine];
    if (got) {
      for (const Job& j : got->claimed) ids.push_back(j.id);
    }
    finished_.insert(mine);
    cv_.notify_all();
    return got;
  }

  // Lets claim number `n` (counted from 1) go on.
  void open(int n) {
    std::lock_guard lock(mutex_);
    opened_.insert(n);
    cv_.notify_all();
  }
  bool wait_finished(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return finished_.contains(n); });
  }
  std::vector<std::string> taken(int n) {
    std::lock_guard lock(mutex_);
    return taken_[n];
  }
  // The claims that reached the store; a claim runs on a helper thread, so
  // one just started may not have yet: this waits (boundedly) for `at_least`.
  int started(int at_least = 0) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= at_least; });
    return started_;
  }
  std::vector<uint32_t> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int started_ = 0;
  std::set<int> opened_;
  std::set<int> finished_;
  std::map<int, std::vector<std::string>> taken_;
  std::vector<uint32_t> asked_;
};

class BatchClaimsTest : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    gated_ = std::make_shared<GatedStore>(*storage_);
    store_ = gated_;
  }

  void start_batch(uint32_t batch, size_t capacity) {
    SchedulerConfig config;
    config.batch_size = batch;
    start(config, capacity);
  }

  // Waits for claim `n` to finish, then one pass dispatches every claim
  // that finished, in start order; the ids taken out of the channel, in
  // channel order, when `take` is set.
  std::vector<std::string> settle(int n, bool take = true) {
    EXPECT_TRUE(gated_->wait_finished(n));
    EXPECT_TRUE(sched_->batch_claims.wait_head(std::chrono::seconds(10)));
    poller::poll_once(*sched_, *tx_);
    std::vector<std::string> ids;
    Job j;
    while (take && rx_->try_recv(j) == runtime::RecvStatus::Received) ids.push_back(j.id);
    return ids;
  }
  int64_t running() const { return count("SELECT count(*) FROM jobs WHERE status = 1"); }

  std::shared_ptr<GatedStore> gated_;
};

TEST_F(BatchClaimsTest, AClaimInFlightHoldsItsPlacesSoAHungPoolIsNeverOversubscribed) {
  start_batch(4, 4);
  for (int i = 0; i < 20; ++i) enqueue("t");
  ASSERT_EQ(sched_->batch_claims.most(), 2u);

  // The first pass starts a claim of the whole channel; while it is held,
  // further passes start nothing: its places are taken.
  EXPECT_TRUE(poller::poll_once(*sched_, *tx_));
  for (int i = 0; i < 3; ++i) poller::poll_once(*sched_, *tx_);
  EXPECT_EQ(sched_->batch_claims.in_flight(), 1u);
  EXPECT_EQ(gated_->started(1), 1);
  EXPECT_EQ(sched_->batch_claims.reserved(), 4u);
  gated_->open(1);
  settle(1, false);
  // Nobody takes a job (every executor hangs): the channel is full, nothing
  // more is claimed, and every Running job sits in the channel.
  for (int i = 0; i < 3; ++i) poller::poll_once(*sched_, *tx_);
  EXPECT_EQ(sched_->batch_claims.in_flight(), 0u);
  EXPECT_EQ(gated_->started(), 1);
  EXPECT_EQ(running(), 4);

  // A timed-out attempt frees its thread, which takes one job: with nothing
  // in flight, that one place is claimed at once, however small.
  Job taken;
  ASSERT_EQ(rx_->try_recv(taken), runtime::RecvStatus::Received);
  poller::poll_once(*sched_, *tx_);
  EXPECT_EQ(gated_->started(2), 2);
  EXPECT_EQ(gated_->asked().back(), 1u);
  gated_->open(2);
  settle(2, false);
  EXPECT_EQ(running(), 5);  // four in the channel, the one taken out
  EXPECT_EQ(rx_->size(), 4u);
}

TEST_F(BatchClaimsTest, TwoClaimsInFlightAreDispatchedInTheOrderTheyStarted) {
  start_batch(4, 8);
  for (int i = 0; i < 12; ++i) enqueue("t");

  // A claim of 4, then one beside it for the 4 places left; a third may not
  // start (the channel's places are all held, and two is the most).
  poller::poll_once(*sched_, *tx_);
  poller::poll_once(*sched_, *tx_);
  poller::poll_once(*sched_, *tx_);
  EXPECT_EQ(gated_->started(2), 2);
  EXPECT_EQ(sched_->batch_claims.reserved(), 8u);
  EXPECT_EQ(gated_->asked(), (std::vector<uint32_t>{4, 4}));

  // The second finishes first: its jobs wait for the first claim's.
  gated_->open(2);
  ASSERT_TRUE(gated_->wait_finished(2));
  poller::poll_once(*sched_, *tx_);
  EXPECT_EQ(rx_->size(), 0u);
  gated_->open(1);
  auto got = settle(1);
  ASSERT_EQ(got.size(), 8u);
  auto first = gated_->taken(1), second = gated_->taken(2);
  ASSERT_EQ(first.size(), 4u);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(got, first);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 8);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 0"), 4);
}

TEST_F(BatchClaimsTest, AClaimBesideAnotherWaitsForHalfABatchOfPlaces) {
  start_batch(4, 5);
  for (int i = 0; i < 12; ++i) enqueue("t");
  poller::poll_once(*sched_, *tx_);  // a claim of 4: one place left
  poller::poll_once(*sched_, *tx_);
  EXPECT_EQ(sched_->batch_claims.in_flight(), 1u);
  EXPECT_EQ(gated_->started(1), 1);
  // Its jobs dispatched, four in the channel, one place free and nothing
  // in flight: the same pass claims that place.
  gated_->open(1);
  settle(1, false);
  EXPECT_EQ(gated_->started(2), 2);
  EXPECT_EQ(gated_->asked().back(), 1u);
  gated_->open(2);
  settle(2, false);
  EXPECT_EQ(running(), 5);
}

TEST_F(BatchClaimsTest, AStopGivesTheJobsOfAClaimStillInFlightBack) {
  start_batch(4, 8);
  for (int i = 0; i < 6; ++i) enqueue("t");
  poller::poll_once(*sched_, *tx_);
  ASSERT_EQ(gated_->started(1), 1);
  sched_->request_stop();
  // The stop waits for the claim under way, then puts its jobs back.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gated_->open(1);
  });
  poller::give_back_claims(*sched_);
  opener.join();
  EXPECT_EQ(sched_->batch_claims.in_flight(), 0u);
  EXPECT_EQ(running(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 0"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 0);
  EXPECT_EQ(rx_->size(), 0u);
}

TEST_F(BatchClaimsTest, TheInFlightCapCountsThePlacesAClaimHolds) {
  SchedulerConfig config;
  config.batch_size = 4;
  config.max_in_flight = 5;
  start(config, 16);
  for (int i = 0; i < 12; ++i) enqueue("t");
  poller::poll_once(*sched_, *tx_);  // 4 of the cap's 5
  poller::poll_once(*sched_, *tx_);  // one left: below half a batch, not beside
  EXPECT_EQ(sched_->batch_claims.in_flight(), 1u);
  EXPECT_EQ(gated_->started(1), 1);
  gated_->open(1);
  auto got = settle(1);  // 4 dispatched, and one more claimed under the cap
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(gated_->started(2), 2);
  EXPECT_EQ(gated_->asked().back(), 1u);
  gated_->open(2);
  EXPECT_EQ(settle(2).size(), 1u);
  EXPECT_EQ(sched_->in_flight_count(), 5u);
}

}  // namespace
}  // namespace orvane::scheduler::testing
