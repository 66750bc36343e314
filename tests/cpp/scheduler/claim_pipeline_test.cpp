// The claim pipeline. First through the passes, over a real SQLite file, by
// a scheduler told to take claims side by side: the width grows on a
// backlog and falls back to one claim at the first claim that finds nothing;
// every job is dispatched once, in the order one claim at a time takes them;
// a claim that fails leaves the jobs of the others dispatched. One-job
// claims and batch claims alike, the batch claims no wider than the free
// places hold batches. Then the class alone, with claims that stand in for
// a store's: its rounds, its width, and the start order it keeps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "core/records/clock.hpp"
#include "core/scheduler/poller.hpp"
#include "scheduler/scheduler_fixture.hpp"
#include "support/eventually.hpp"

namespace orvane::scheduler::testing {
namespace {

// Watches the claims of each pass through the scheduler's test signal, and
// fails a claim through the store's statement seam: each claim (of one queue)
// is one transaction opened with BEGIN IMMEDIATE, and a pass writes nothing
// else.
class ClaimWatch {
 public:
  void on_claim(bool starts, uint32_t limit) {
    std::unique_lock lock(mutex_);
    if (!starts) {
      --running_;
      return;
    }
    if (limit > 1) largest_batch_ = std::max(largest_batch_, limit);
    // Each claim of a pass waits (a bounded while) for the pass's other
    // claims to be under way, so that running together is observed, not
    // hoped for.
    ++calls_;
    ++arrived_;
    most_ = std::max(most_, ++running_);
    cv_.notify_all();
    // Arrivals, not claims still running: a claim let go first may be done
    // before the last one wakes to look.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= gather_; });
  }

  std::optional<int> on_statement(std::string_view sql) {
    if (sql != "BEGIN IMMEDIATE") return std::nullopt;
    std::lock_guard lock(mutex_);
    if (fail_in_ > 0 && --fail_in_ == 0) return SQLITE_ERROR;
    return std::nullopt;
  }

  // The next pass's claims wait for `n` of them to be under way.
  void gather(int n) {
    std::lock_guard lock(mutex_);
    gather_ = n;
    arrived_ = 0;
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
  // The `n`th claim transaction from now (counted from 1) fails without
  // claiming.
  void fail_claim(int n) {
    std::lock_guard lock(mutex_);
    fail_in_ = n;
  }
  uint32_t largest_batch() {
    std::lock_guard lock(mutex_);
    return largest_batch_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  int running_ = 0;
  int most_ = 0;
  int gather_ = 1;
  int arrived_ = 0;  // claims started since gather()
  int fail_in_ = 0;
  uint32_t largest_batch_ = 0;
};

class ClaimPipelineTest : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    sqlite_->set_fault_hook([this](std::string_view sql) { return watch_.on_statement(sql); });
  }
  void TearDown() override {
    if (sqlite_) sqlite_->set_fault_hook({});
    SchedulerTest::TearDown();
  }

  // The scheduler under test, taking up to four claims side by side.
  void start_side_by_side(SchedulerConfig config, size_t capacity) {
    config.claim_concurrency = 4;
    start(config, capacity);
    sched_->side_claim_observer = [this](bool starts, uint32_t limit) { watch_.on_claim(starts, limit); };
  }

  // Runs one pass and returns the ids it dispatched, in channel order.
  std::vector<std::string> pass() {
    const int before = watch_.calls();
    poller::poll_once(*sched_, *tx_);
    last_calls_ = watch_.calls() - before;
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
    watch_.gather(1);
    EXPECT_TRUE(pass().empty());
    EXPECT_EQ(last_calls_, 1);
  }

  ClaimWatch watch_;
  int last_calls_ = 0;
};

TEST_F(ClaimPipelineTest, ABacklogWidensThePassAndAnEmptyClaimNarrowsItToOne) {
  start_side_by_side({}, 16);
  std::vector<std::string> ids;
  const int64_t base = now_ms() - 10'000;
  for (int i = 0; i < 10; ++i) ids.push_back(enqueue("t", 0, {}, "default", base + i).id);

  // Widths 1, 2, 4, then 4 claims for the last three jobs.
  std::vector<std::string> seen;
  for (size_t want : {1u, 2u, 4u, 3u}) {
    watch_.gather(static_cast<int>(want == 3 ? 4 : want));  // the last pass's empty claim too
    auto got = pass();
    ASSERT_EQ(got.size(), want) << "pass after " << seen.size() << " jobs";
    seen.insert(seen.end(), got.begin(), got.end());
  }
  EXPECT_EQ(watch_.most(), 4);
  EXPECT_EQ(last_calls_, 4);
  expect_each_once_in_order(seen, ids);
}

TEST_F(ClaimPipelineTest, ThePassIsNoWiderThanTheFreePlacesOfTheChannel) {
  start_side_by_side({}, 2);
  for (int i = 0; i < 6; ++i) enqueue("t");
  for (int round = 0; round < 3; ++round) {
    auto got = pass();
    EXPECT_LE(got.size(), 2u);
    EXPECT_LE(last_calls_, 2);
  }
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 0"), 6 - 1 - 2 - 2);
}

TEST_F(ClaimPipelineTest, AFailedClaimLeavesTheOthersJobsDispatchedAndNarrowsThePass) {
  start_side_by_side({}, 16);
  for (int i = 0; i < 8; ++i) enqueue("t");
  ASSERT_EQ(pass().size(), 1u);
  ASSERT_EQ(pass().size(), 2u);
  // The third pass runs four claims; one of them fails.
  watch_.fail_claim(2);
  watch_.gather(4);
  auto got = pass();
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(last_calls_, 4);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 0"), 2);
  watch_.gather(1);
  EXPECT_EQ(pass().size(), 1u);
  EXPECT_EQ(last_calls_, 1);
}

// Batch claims: a claim of the batch waits for its commit before its jobs
// may run, so when the channel's places hold two batches, two claims of the
// batch run together rather than one.
TEST_F(ClaimPipelineTest, BatchClaimsRunSideBySideWhenThePlacesHoldMoreThanOneBatch) {
  start_side_by_side(SchedulerConfig{.batch_size = 4}, 8);
  std::vector<std::string> ids;
  const int64_t base = now_ms() - 10'000;
  for (int i = 0; i < 22; ++i) ids.push_back(enqueue("t", 0, {}, "default", base + i).id);

  // Widths 1, 2, 2, then 2 claims for the last two jobs, one of them empty.
  std::vector<std::string> seen;
  for (auto [claims, jobs] : {std::pair{1, 4u}, {2, 8u}, {2, 8u}, {2, 2u}}) {
    watch_.gather(claims);
    auto got = pass();
    ASSERT_EQ(got.size(), jobs) << "pass after " << seen.size() << " jobs";
    EXPECT_EQ(last_calls_, claims) << "pass after " << seen.size() << " jobs";
    seen.insert(seen.end(), got.begin(), got.end());
  }
  EXPECT_EQ(watch_.most(), 2);
  EXPECT_EQ(watch_.largest_batch(), 4u);
  expect_each_once_in_order(seen, ids);
}

// A rest of half a batch or more of places counts as a claim more, the
// claims evened out over the places; less than half does not.
TEST_F(ClaimPipelineTest, BatchClaimsOfAPassTakeNoMoreThanThePlacesAndTheInFlightRoom) {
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
    start_side_by_side(c.config, c.capacity);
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

// The places the executors free while a pass waits on its batch claim are
// claimed for at once, by a claim that may outlive the pass, rather than at
// the next pass; the claims in flight together hold no more places than the
// channel has free, and their jobs reach it in claim order whichever claim
// ran first.
TEST_F(ClaimPipelineTest, PlacesFreedWhileABatchClaimWaitsAreClaimedForAtOnceWithinTheFreePlaces) {
  start_side_by_side(SchedulerConfig{.batch_size = 4}, 8);
  // Freed places wake the scheduler, as in a worker run.
  auto [tx, rx] = runtime::make_channel<Job>(8, [weak = std::weak_ptr<Scheduler>(sched_)] {
    if (auto s = weak.lock()) s->wake();
  });
  tx_.emplace(std::move(tx));
  rx_.emplace(std::move(rx));
  std::vector<std::string> ids;
  const int64_t base = now_ms() - 10'000;
  for (int i = 0; i < 20; ++i) ids.push_back(enqueue("t", 0, {}, "default", base + i).id);

  std::mutex m;
  std::condition_variable cv;
  int started = 0, ended = 0, most = 0;  // guarded by m
  sched_->side_claim_observer = [&](bool starts, uint32_t) {
    std::unique_lock lock(m);
    if (!starts) {
      ++ended;
      cv.notify_all();
      return;
    }
    const int me = ++started;
    most = std::max(most, started - ended);
    cv.notify_all();
    // The second pass's claim waits until the claim for the places freed
    // meanwhile has run, and its outcome is in the pipeline, so that the
    // pass takes both: that one takes the earlier jobs. (Its end is
    // observed inside the claim, a moment before the pipeline has it.)
    if (me != 2) return;
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return ended >= 2; });
    lock.unlock();
    EXPECT_TRUE(orvane::testing::eventually([&] { return sched_->claim_pipeline.answered() >= 1; }));
  };

  // One claim of the batch (the width starts at one); its jobs stay in the
  // channel, so the next pass finds four places free.
  poller::poll_once(*sched_, *tx_);
  ASSERT_EQ(rx_->size(), 4u);
  std::vector<std::string> seen;
  std::thread executors([&] {
    {
      std::unique_lock lock(m);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return started >= 2; });
    }
    // The four jobs the channel holds, taken together while the claim waits.
    std::vector<Job> took;
    EXPECT_EQ(rx_->recv_many_for(took, 4, std::chrono::seconds(20)), runtime::RecvStatus::Received);
    for (const Job& t : took) seen.push_back(t.id);
  });
  poller::poll_once(*sched_, *tx_);
  executors.join();
  Job j;
  while (rx_->try_recv(j) == runtime::RecvStatus::Received) seen.push_back(j.id);

  EXPECT_EQ(started, 3);
  EXPECT_EQ(most, 2);
  ids.resize(12);
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(sched_->claim_pipeline.in_flight(), 0u);
  // None was put back for want of a place.
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 12);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 0"), 8);
}

TEST_F(ClaimPipelineTest, AFailedBatchClaimLeavesTheOthersJobsDispatchedAndNarrowsThePass) {
  start_side_by_side(SchedulerConfig{.batch_size = 4}, 8);
  for (int i = 0; i < 12; ++i) enqueue("t");
  ASSERT_EQ(pass().size(), 4u);
  watch_.fail_claim(2);
  watch_.gather(2);
  EXPECT_EQ(pass().size(), 4u);
  EXPECT_EQ(last_calls_, 2);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 1"), 8);
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 0"), 4);
  watch_.gather(1);
  EXPECT_EQ(pass().size(), 4u);
  EXPECT_EQ(last_calls_, 1);
}

// Claims that stand in for a store's: each takes `jobs` jobs (none: an empty
// claim) once `gather` of them are under way together, so that claims run
// side by side are observed, not hoped for.
class StandInClaims {
 public:
  explicit StandInClaims(int gather) : gather_(gather) {}

  ClaimPipeline::Claim taking(size_t jobs) {
    return [this, jobs]() -> Result<storage::ClaimOutcome> {
      std::unique_lock lock(mutex_);
      threads_.insert(std::this_thread::get_id());
      ++arrived_;
      cv_.notify_all();
      together_ = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= gather_; }) && together_;
      storage::ClaimOutcome out;
      out.claimed.resize(jobs);
      return out;
    };
  }
  bool together() {
    std::lock_guard lock(mutex_);
    return together_;
  }
  size_t threads() {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  const int gather_;
  int arrived_ = 0;
  bool together_ = true;
  std::set<std::thread::id> threads_;
};

ClaimPipeline::Outcomes outcomes_of(std::initializer_list<int> jobs) {
  ClaimPipeline::Outcomes out;
  for (int n : jobs) {
    if (n < 0) {
      out.push_back(fail(CoreError::database("disk I/O error")));
      continue;
    }
    storage::ClaimOutcome o;
    o.claimed.resize(static_cast<size_t>(n));
    out.push_back(std::move(o));
  }
  return out;
}

TEST(ClaimPipelineRound, RunsItsClaimsTogetherOneOnTheCallingThreadAndLeavesNothingInFlight) {
  ClaimPipeline pipeline(4);
  StandInClaims claims(3);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> on_caller{0};
  auto claim = claims.taking(1);
  auto outcomes = pipeline.run(3, [&] {
    if (std::this_thread::get_id() == caller) ++on_caller;
    return claim();
  });
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(claims.together());
  EXPECT_EQ(claims.threads(), 3u);
  EXPECT_EQ(on_caller.load(), 1);
  EXPECT_TRUE(all_claimed(outcomes));
  // A round reserves nothing and outlives nothing: the caller sends at once.
  EXPECT_EQ(pipeline.in_flight(), 0u);
  EXPECT_EQ(pipeline.reserved(), 0u);
  // The next round finds the helpers idle and runs as wide again.
  StandInClaims again(3);
  EXPECT_EQ(pipeline.run(3, again.taking(1)).size(), 3u);
  EXPECT_TRUE(again.together());
}

TEST(ClaimPipelineRound, ARoundOfOneRunsOnTheCallingThreadAndNoRoundIsWiderThanMost) {
  ClaimPipeline pipeline(2);
  StandInClaims one(1);
  EXPECT_EQ(pipeline.run(1, one.taking(1)).size(), 1u);
  EXPECT_EQ(one.threads(), 1u);
  StandInClaims two(2);
  EXPECT_EQ(pipeline.run(5, two.taking(1)).size(), 2u);
  EXPECT_TRUE(two.together());
}

TEST(ClaimPipelineWidth, DoublesWhileEveryClaimFindsJobsAndFallsToOneAtAnEmptyOrFailedClaim) {
  struct Step {
    const char* name;
    ClaimPipeline::Outcomes noted;
    size_t width;  // the next pass's, with room for 16
    bool backlog;
  };
  const Step steps[] = {
      {"one claim that found jobs", outcomes_of({1}), 2, true},
      {"two that did", outcomes_of({4, 1}), 4, true},
      {"four that did: no wider than most", outcomes_of({1, 1, 1, 1}), 6, true},
      {"one empty claim among them", outcomes_of({1, 0, 1}), 1, false},
      {"three that found jobs widen from their own count", outcomes_of({1, 1, 1}), 6, true},
      {"a failed claim", outcomes_of({1, -1}), 1, false},
  };
  ClaimPipeline pipeline(6);
  EXPECT_EQ(pipeline.width(16), 1u);
  EXPECT_FALSE(pipeline.backlog());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    pipeline.note(step.noted);
    EXPECT_EQ(pipeline.width(16), step.width);
    EXPECT_EQ(pipeline.backlog(), step.backlog);
    EXPECT_EQ(pipeline.width(0), 1u);  // never below one
  }
  pipeline.note(outcomes_of({1, 1}));
  EXPECT_EQ(pipeline.width(3), 3u);  // the room bounds it
}

TEST(ClaimPipelineStarted, AGroupIsTakenOnlyWithEveryEarlierGroupDoneAndItsPlacesHeldUntilThen) {
  // Before the pipeline, which outlives none of what its claims touch.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;  // guarded by m
  ClaimPipeline pipeline(3);
  pipeline.start(1, 4, [&]() -> Result<storage::ClaimOutcome> {
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    storage::ClaimOutcome out;
    out.claimed.resize(4);
    return out;
  });
  pipeline.start(2, 2, [] { return Result<storage::ClaimOutcome>(storage::ClaimOutcome{}); });
  EXPECT_EQ(pipeline.in_flight(), 3u);
  EXPECT_EQ(pipeline.reserved(), 8u);
  ASSERT_TRUE(orvane::testing::eventually([&] { return pipeline.answered() == 2; }));
  // The later group is done, the first is not: nothing is taken yet.
  EXPECT_FALSE(pipeline.front_ready());
  EXPECT_TRUE(pipeline.take_ready().empty());
  EXPECT_EQ(pipeline.reserved(), 8u);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  while (!pipeline.front_ready()) pipeline.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  auto taken = pipeline.take_ready();
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0]->claimed.size(), 4u);  // the first group first
  EXPECT_TRUE(taken[1]->claimed.empty());
  EXPECT_EQ(pipeline.in_flight(), 0u);
  EXPECT_EQ(pipeline.reserved(), 0u);
}

}  // namespace
}  // namespace orvane::scheduler::testing
