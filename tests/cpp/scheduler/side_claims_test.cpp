// One-job claims side by side, over a real SQLite file, by a scheduler told
// to take them side by side: the width grows on a backlog and falls
// back to one claim at the first claim that finds nothing; every job is
// dispatched once, in the order one claim at a time takes them; a claim that
// fails leaves the jobs of the others dispatched.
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

namespace orvane::scheduler::testing {
namespace {

// Watches the one-job claims of each pass through the scheduler's test
// signal, and fails a claim through the store's statement seam: a claim's
// transaction opens with BEGIN IMMEDIATE, and a pass writes nothing else.
class ClaimWatch {
 public:
  void on_claim(bool starts) {
    std::unique_lock lock(mutex_);
    if (!starts) {
      --running_;
      return;
    }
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

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  int running_ = 0;
  int most_ = 0;
  int gather_ = 1;
  int arrived_ = 0;  // claims started since gather()
  int fail_in_ = 0;
};

class SideClaimsTest : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    sqlite_->set_fault_hook([this](std::string_view sql) { return watch_.on_statement(sql); });
  }
  void TearDown() override {
    if (sqlite_) sqlite_->set_fault_hook({});
    SchedulerTest::TearDown();
  }

  // The scheduler under test, taking up to four one-job claims side by side.
  void start_side_by_side(size_t capacity) {
    SchedulerConfig config;
    config.claim_concurrency = 4;
    start(config, capacity);
    sched_->side_claim_observer = [this](bool starts) { watch_.on_claim(starts); };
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

  ClaimWatch watch_;
  int last_calls_ = 0;
};

TEST_F(SideClaimsTest, ABacklogWidensThePassAndAnEmptyClaimNarrowsItToOne) {
  start_side_by_side(16);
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
  // Each job once, and in the order one claim at a time takes them.
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(count("SELECT count(*) FROM execution_claims"), 10);
  EXPECT_EQ(count("SELECT count(DISTINCT epoch) FROM execution_claims"), 10);

  // A claim found nothing: the next pass, on an empty queue, is one claim.
  watch_.gather(1);
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(last_calls_, 1);
}

TEST_F(SideClaimsTest, ThePassIsNoWiderThanTheFreePlacesOfTheChannel) {
  start_side_by_side(2);
  for (int i = 0; i < 6; ++i) enqueue("t");
  for (int round = 0; round < 3; ++round) {
    auto got = pass();
    EXPECT_LE(got.size(), 2u);
    EXPECT_LE(last_calls_, 2);
  }
  EXPECT_EQ(count("SELECT count(*) FROM jobs WHERE status = 0"), 6 - 1 - 2 - 2);
}

TEST_F(SideClaimsTest, AFailedClaimLeavesTheOthersJobsDispatchedAndNarrowsThePass) {
  start_side_by_side(16);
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

}  // namespace
}  // namespace orvane::scheduler::testing
