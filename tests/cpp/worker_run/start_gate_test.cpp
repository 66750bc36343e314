// The start gate on a SQLite file: what it answers for a claimed job about to
// begin, by what the lease table holds, what was noted through the run's own
// queue, what the store's flag says and how old the claim's reading is; and
// how long it waits for a read of the flags that the store does not answer
// (held in the store's fault hook), fails, or that many hand-overs want at
// once. The read itself on every backend is the storage suite's.
#include "core/worker_run/start_gate.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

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
    sqlite_ = *s;
    storage_.emplace(*s);
  }
  void TearDown() override {
    sqlite_->set_fault_hook(nullptr);
    storage_.reset();
    sqlite_.reset();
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
  std::optional<storage::SqliteStorage> sqlite_;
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

// The read of the flags as the fault hook sees it: held until released,
// failed, or let through, each one counted.
class FlagReads {
 public:
  static bool is_read(std::string_view sql) { return sql.find("`cancel_requested` != ") != std::string_view::npos; }

  // Every read from now on waits in the hook until release().
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void fail_next(int code) { fail_next_ = code; }
  int seen() const { return seen_; }

  std::optional<int> on(std::string_view sql) {
    if (!is_read(sql)) return std::nullopt;
    ++seen_;
    if (int code = fail_next_.exchange(0)) return code;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !held_; });
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::atomic<int> fail_next_{0};
  std::atomic<int> seen_{0};
};

// The threads of this process that read cancel flags, by the name they give
// themselves.
int reader_threads() {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "orvane-flags") ++n;
  }
  return n;
}

// Far above the gate's answer bound, far below a read the hook holds: a
// check that has not returned by then waits for the store.
constexpr auto kPrompt = 10s;

// f() on a thread of its own; none when it had not returned within kPrompt
// (the reads are then let go, and it is waited for).
template <class F>
auto within_prompt(FlagReads& reads, F f) -> std::optional<decltype(f())> {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(kPrompt) == std::future_status::ready) return done.get();
  reads.release();
  done.wait();
  return std::nullopt;
}

// Regression: a read of the flags that the store did not answer held every
// hand-over until the store's reply bound, one after another.
TEST_F(StartGateTest, AStoreThatDoesNotAnswerHoldsNoHandOverAndItsNextAnswerIsUsed) {
  auto reads = std::make_shared<FlagReads>();
  sqlite_->set_fault_hook([reads](std::string_view sql) { return reads->on(sql); });
  const std::string noted = claimed(1);
  const std::string flagged = claimed(1);
  const std::string plain = claimed(1);
  auto g = std::make_unique<StartGate>(*storage_, leases_, 0ms);
  flag(noted);
  g->note_cancel(noted);
  flag(flagged);
  reads->hold();
  std::this_thread::sleep_for(1ms);  // past a zero freshness
  // The store silent: each starts on what its claim saw, but a cancel
  // answered through the run's own queue after the dispatch.
  auto silent = within_prompt(
      *reads, [&] { return std::vector<Verdict>{g->check(noted, 1), g->check(flagged, 1), g->check(plain, 1)}; });
  ASSERT_TRUE(silent) << "a check waited for the silent store";
  EXPECT_EQ(*silent, (std::vector<Verdict>{Verdict::Cancelled, Verdict::Start, Verdict::Start}));
  EXPECT_GE(reads->seen(), 1);
  // The store answers again: the read it held answers, and the flag set
  // while it was silent is seen.
  reads->release();
  auto answered = within_prompt(*reads, [&] {
    const auto until = std::chrono::steady_clock::now() + kPrompt / 2;
    while (g->check(flagged, 1) != Verdict::Cancelled) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  });
  ASSERT_TRUE(answered.value_or(false)) << "the answer of the store, back, was never used";
  // A run ending while its read waits on the store does not wait for it.
  reads->hold();
  std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(within_prompt(*reads, [&] { return g->check(plain, 1); }));
  const bool ended = within_prompt(*reads, [&] {
                       g.reset();
                       return true;
                     }).has_value();
  reads->release();
  EXPECT_TRUE(ended) << "the gate's end waited for a read the store held";
  // The read left behind ends once released, and with it the last hold on
  // the store: the case ends after it, not beside it.
  const auto until = std::chrono::steady_clock::now() + kPrompt;
  while (reader_threads() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reader_threads(), 0) << "the read left behind never ended";
}

// Regression: a read of the flags that failed once (a cut connection) let
// the job start although its cancel had been answered True.
TEST_F(StartGateTest, AReadThatFailsIsMadeAgainAtOnceAndItsAnswerDecides) {
  auto reads = std::make_shared<FlagReads>();
  sqlite_->set_fault_hook([reads](std::string_view sql) { return reads->on(sql); });
  const std::string id = claimed(1);
  flag(id);
  StartGate g = gate(0ms);
  reads->fail_next(SQLITE_IOERR);
  std::this_thread::sleep_for(1ms);
  EXPECT_EQ(g.check(id, 1), Verdict::Cancelled);
  EXPECT_EQ(reads->seen(), 2);
}

// Regression: hand-overs that needed the flags at the same time each made a
// read of their own, one after another behind one lock.
TEST_F(StartGateTest, HandOversThatWaitTogetherShareOneRead) {
  constexpr int kJobs = 8;
  auto reads = std::make_shared<FlagReads>();
  sqlite_->set_fault_hook([reads](std::string_view sql) { return reads->on(sql); });
  std::vector<std::string> ids;
  for (int i = 0; i < kJobs; ++i) ids.push_back(claimed(1));
  StartGate g = gate(1h);
  // Noted through the run's own queue: each must be read after its note,
  // and one read after the last note answers for all.
  for (int i = 0; i < kJobs; ++i) {
    if (i % 2 == 0) flag(ids[i]);
    g.note_cancel(ids[i]);
  }
  std::vector<std::future<Verdict>> verdicts;
  for (const auto& id : ids) verdicts.push_back(std::async(std::launch::async, [&g, id] { return g.check(id, 1); }));
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(verdicts[i].get(), i % 2 == 0 ? Verdict::Cancelled : Verdict::Start) << i;
  }
  // One read, and a second beside it should the first be slow to answer.
  EXPECT_LE(reads->seen(), 2);
}

}  // namespace
}  // namespace orvane::worker_run
