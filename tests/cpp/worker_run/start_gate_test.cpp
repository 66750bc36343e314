// The start gate on a SQLite file: what it answers for a claimed job about to
// begin, by what the lease table holds, what was noted through the run's own
// queue, what the store's flag says and how old the claim's reading is. The
// read itself on every backend is the storage suite's.
#include "core/worker_run/start_gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "core/records/clock.hpp"
#include "core/storage/sqlite/sqlite_internal.hpp"
#include "core/storage/storage.hpp"

namespace orvane::worker_run {
namespace {

using namespace std::chrono_literals;
using Verdict = StartGate::Verdict;

class StartGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("orvane-gate-{:x}", rd() ^ (uint64_t{rd()} << 32));
    std::filesystem::create_directories(dir_);
    auto s = storage::SqliteStorage::open((dir_ / "orvane.db").string());
    ASSERT_TRUE(s) << s.error().message();
    storage_.emplace(*s);
  }
  void TearDown() override {
    storage_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // A job claimed now (Running), its lease set under `epoch` as a dispatch does.
  std::string claimed(uint64_t epoch) {
    NewJob n;
    n.queue = "default";
    n.task_name = "t";
    n.payload = {1};
    n.scheduled_at = now_ms() - 1000;
    auto jobs = storage_->enqueue({std::move(n)});
    EXPECT_TRUE(jobs) << jobs.error().message();
    auto got = storage_->dequeue({"default"}, now_ms(), std::nullopt, {});
    EXPECT_TRUE(got) << got.error().message();
    const std::string id = jobs->front().id;
    leases_->set(id, scheduler::encode_epoch(epoch));
    return id;
  }
  void flag(const std::string& id) { ASSERT_TRUE(storage_->request_cancel(id, std::nullopt).value_or(false)) << id; }
  StartGate gate(std::chrono::milliseconds fresh) { return StartGate(*storage_, leases_, fresh); }

  std::filesystem::path dir_;
  std::optional<storage::Storage> storage_;
  std::shared_ptr<scheduler::ClaimEpochs> leases_ = std::make_shared<scheduler::ClaimEpochs>();
};

TEST_F(StartGateTest, AnAttemptWhoseLeaseIsGoneOrReplacedIsSuperseded) {
  const std::string id = claimed(7);
  StartGate g = gate(1h);
  EXPECT_EQ(g.check(id, 6), Verdict::Superseded) << "an earlier dispatch of the job";
  EXPECT_EQ(g.check(id, 7), Verdict::Start);
  EXPECT_EQ(g.check(id, std::nullopt), Verdict::Start) << "no epoch: whichever is in flight";
  leases_->erase(id);  // settled while it waited
  EXPECT_EQ(g.check(id, 7), Verdict::Superseded);
  EXPECT_EQ(g.check("never-claimed", std::nullopt), Verdict::Superseded);
}

TEST_F(StartGateTest, TheStoreIsReadOnlyForAJobThatWaitedOrWhoseCancelWasNoted) {
  // Each row: the flag set in the store, the cancel noted here, what the
  // claim saw is fresh (no read) -> the verdict.
  struct Case {
    bool flagged, noted, fresh;
    Verdict expected;
  };
  for (const Case c : {
           Case{true, false, false, Verdict::Cancelled},  // cancelled through another queue while it waited
           Case{true, false, true, Verdict::Start},       // handed on at once: what the claim saw
           Case{true, true, true, Verdict::Cancelled},    // through the run's own queue: read whatever its age
           Case{false, true, true, Verdict::Start},       // noted, then requeued: the flag is gone
           Case{false, true, false, Verdict::Start},
           Case{false, false, false, Verdict::Start},
       }) {
    const std::string id = claimed(1);
    StartGate g = gate(c.fresh ? 1h : 0ms);
    if (c.flagged) flag(id);
    if (c.noted) g.note_cancel(id);
    std::this_thread::sleep_for(1ms);  // past a zero freshness
    EXPECT_EQ(g.check(id, 1), c.expected) << c.flagged << c.noted << c.fresh;
  }
}

TEST_F(StartGateTest, OneReadAnswersForEveryJobInFlightAndADispatchAfterItIsJudgedAfresh) {
  const std::string a = claimed(1);
  const std::string b = claimed(1);
  StartGate g = gate(1h);
  flag(b);
  g.note_cancel(a);
  // The read made for a covers b too: b is found cancelled by that read,
  // although what its claim saw is fresh.
  EXPECT_EQ(g.check(a, 1), Verdict::Start);
  EXPECT_EQ(g.check(b, 1), Verdict::Cancelled);
  // Dispatched again after the read (its cancel dropped by a requeue): the
  // earlier read is of another attempt.
  ASSERT_TRUE(storage_->requeue_job(b, now_ms() - 1000).value_or(false));
  ASSERT_TRUE(storage_->dequeue({"default"}, now_ms(), std::nullopt, {}));
  std::this_thread::sleep_for(1ms);
  leases_->set(b, scheduler::encode_epoch(2));
  EXPECT_EQ(g.check(b, 2), Verdict::Start);
}

}  // namespace
}  // namespace orvane::worker_run
