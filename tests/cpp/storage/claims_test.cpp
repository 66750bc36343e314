// Claims of due jobs: every due job is claimed exactly once by two claimers
// on separate handles, in priority then run-time order (flipped for LIFO
// queues); a batch failing on a later queue still hands back what it claimed
// before; and both claim operations step through a candidate window that
// mixes jobs to expire, jobs waiting for a dependency and due jobs.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "storage/storage_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class ClaimRaceTest : public StorageTest {};

// Whether a statement opens the claim of one queue: its BEGIN on SQLite, on
// PostgreSQL the settings that go first in its pipeline, its script on Redis.
bool opens_a_queue_claim(std::string_view statement) {
  return statement.starts_with("BEGIN") || statement.starts_with("SELECT set_config(") ||
         statement.starts_with("EVALSHA");
}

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
  EXPECT_EQ(count_in(Place::Live, JobStatus::Running), kJobs);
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
  Job urgent = enqueue("l", {}, std::nullopt, 9, t - 5);
  auto lifo = st().dequeue({"l"}, now_ms(), std::nullopt, {{"l", true}});
  ASSERT_TRUE(lifo && lifo->claimed);
  EXPECT_EQ(lifo->claimed->id, urgent.id) << "the priority comes first in a LIFO queue too";
  auto rest = st().claim_batch({"l"}, now_ms(), std::nullopt, 5, {{"l", true}});
  ASSERT_TRUE(rest) << rest.error().message();
  ASSERT_EQ(rest->claimed.size(), 2u);
  EXPECT_EQ(rest->claimed[0].id, b.id);
  EXPECT_EQ(rest->claimed[1].id, a.id);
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
  EXPECT_EQ(live(third.id, "status"), "0") << "later queues untouched";
}

// Fault: a batch failing on a later queue stranded the jobs it had already
// claimed from earlier queues (Running, no claim, never dispatched).
TEST_P(ClaimRaceTest, FailureOnALaterQueueReturnsTheJobsAlreadyClaimed) {
  Job first = enqueue("a");
  enqueue("b");
  std::atomic<int> begins{0};
  inject([&](std::string_view sql) -> std::optional<Fault> {
    if (opens_a_queue_claim(sql) && begins.fetch_add(1) == 1) return Fault::Io;
    return std::nullopt;
  });
  auto out = st().claim_batch({"a", "b"}, now_ms(), std::nullopt, 10, {});
  clear_faults();
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->claimed.size(), 1u);
  EXPECT_EQ(out->claimed[0].id, first.id);
  EXPECT_EQ(count_in(Place::Live, JobStatus::Pending, "b"), 1) << "b rolled back";

  // With an owner the returned jobs carry their execution claims: none is
  // left Running without one.
  Job third = enqueue("a");
  begins = 0;
  inject([&](std::string_view sql) -> std::optional<Fault> {
    if (opens_a_queue_claim(sql) && begins.fetch_add(1) == 1) return Fault::Io;
    return std::nullopt;
  });
  auto owned = st().claim_batch({"a", "b"}, now_ms(), std::nullopt, 10, {}, "w1");
  clear_faults();
  ASSERT_TRUE(owned) << owned.error().message();
  ASSERT_EQ(owned->claimed.size(), 1u);
  EXPECT_EQ(owned->claimed[0].id, third.id);
  EXPECT_EQ(owned->epochs.size(), 1u);
  int64_t unclaimed = 0;
  for (const std::string& id : ids_in(Place::Live, JobStatus::Running)) unclaimed += claim_of(id) ? 0 : 1;
  EXPECT_EQ(unclaimed, 1) << "only the first call's job, claimed without an owner";
  EXPECT_EQ(records(Family::Claims, third.id), 1);

  // With nothing claimed before it, the failure is the result.
  begins = 0;
  inject([&](std::string_view sql) -> std::optional<Fault> {
    if (opens_a_queue_claim(sql) && begins.fetch_add(1) == 0) return Fault::Io;
    return std::nullopt;
  });
  auto failed = st().claim_batch({"b"}, now_ms(), std::nullopt, 10, {});
  clear_faults();
  EXPECT_FALSE(failed);
}

// A claim takes the jobs of its own namespace only (none: the jobs without
// one), stops at its budget across the queues in order, and takes a job that
// expires at the claim's own time.
TEST_P(ClaimRaceTest, AClaimTakesItsNamespaceOnlyWithinItsBudgetAndAJobExpiringNow) {
  const Job none = enqueue("q"), a = enqueue("q", {}, std::string("a")), b = enqueue("q", {}, std::string("b"));
  for (const auto& [ns, expected] :
       {std::pair{std::optional<std::string>("a"), a.id}, std::pair{std::optional<std::string>("b"), b.id},
        std::pair{std::optional<std::string>(), none.id}}) {
    auto got = st().claim_batch({"q"}, now_ms(), ns, 10, {});
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->claimed.size(), 1u) << ns.value_or("(none)");
    EXPECT_EQ(got->claimed[0].id, expected) << ns.value_or("(none)");
  }

  for (int i = 0; i < 5; ++i) enqueue("budget-a");
  const Job later = enqueue("budget-b");
  auto five = st().claim_batch({"budget-a", "budget-b"}, now_ms(), std::nullopt, 5, {});
  ASSERT_TRUE(five) << five.error().message();
  EXPECT_EQ(five->claimed.size(), 5u);
  EXPECT_EQ(live(later.id, "status"), "0") << "the budget was spent before the second queue";
  auto none_left = st().claim_batch({"budget-a", "budget-b"}, now_ms(), std::nullopt, 0, {});
  ASSERT_TRUE(none_left);
  EXPECT_TRUE(none_left->claimed.empty());
  EXPECT_EQ(live(later.id, "status"), "0");

  const int64_t now = now_ms();
  NewJob at_now = job("exp"), before = job("exp");
  at_now.scheduled_at = before.scheduled_at = now - 100;
  at_now.expires_at = now;
  before.expires_at = now - 1;
  const Job kept = enqueue(at_now), gone = enqueue(before);
  auto got = st().claim_batch({"exp"}, now, std::nullopt, 10, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->claimed.size(), 1u);
  EXPECT_EQ(got->claimed[0].id, kept.id);
  ASSERT_EQ(got->expired.size(), 1u);
  EXPECT_EQ(got->expired[0].id, gone.id);
  EXPECT_EQ(got->expired[0].completed_at, now);
}

// Regression: a window of 100 candidates read from the head of a queue,
// whether due or not, let delayed jobs of a higher priority hide every due
// job behind them.
TEST_P(ClaimRaceTest, DelayedJobsOfAHigherPriorityDoNotHideDueJobsBehindThem) {
  std::vector<NewJob> delayed;
  for (int i = 0; i < 450; ++i) {
    NewJob in = job("q");
    in.priority = 50;
    in.scheduled_at = now_ms() + 3'600'000;
    delayed.push_back(std::move(in));
  }
  ASSERT_TRUE(st().enqueue_batch(std::move(delayed)));
  const Job due = enqueue("q");
  auto got = st().claim_batch({"q"}, now_ms(), std::nullopt, 1, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->claimed.size(), 1u);
  EXPECT_EQ(got->claimed[0].id, due.id);
  auto one = st().dequeue({"q"}, now_ms(), std::nullopt, {});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_FALSE(one->claimed) << "a delayed job was claimed";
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
    int64_t expired = 0;
    for (const std::string& id : ids_in(Place::Archived, JobStatus::Cancelled))
      expired += archived(id, "error") == "expired before execution" ? 1 : 0;
    EXPECT_EQ(expired, 2);
    EXPECT_EQ(ids_in(Place::Live, JobStatus::Pending, "q"), std::vector<std::string>{ids_[2]});  // the blocked one
    EXPECT_EQ(count_in(Place::Live, JobStatus::Running, "q"), 3);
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
  EXPECT_EQ(live(ids_[4], "status"), "0");
  EXPECT_EQ(live(ids_[5], "status"), "0");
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
  const int64_t after = now_ms();
  std::vector<Job> claimed{*one->claimed};
  claimed.insert(claimed.end(), batch->claimed.begin(), batch->claimed.end());
  ASSERT_EQ(claimed.size(), 3u);
  for (const Job& job : claimed) {
    EXPECT_EQ(job.status, JobStatus::Running);
    // Dated as the claim writes: not before the time asked at, nor after it returned.
    ASSERT_TRUE(job.started_at.has_value());
    EXPECT_GE(*job.started_at, now);
    EXPECT_LE(*job.started_at, after);
    EXPECT_EQ(job.payload, (std::vector<uint8_t>{1}));
    auto stored = st().get_job(job.id, std::nullopt);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(job, **stored) << job.id;
  }
}

class LostClaimTest : public StorageTest {};

// Regression: a claim that committed and whose answer was lost left its jobs Running under a claim its owner did
// not know it held, never run, until their time-out dead-lettered them.
TEST_P(LostClaimTest, TheJobsOfAClaimWhoseAnswerWasLostAreTakenOnceByTheirOwnerAndNoOtherClaimer) {
  ORVANE_REQUIRE(Capability::LosesAnswers,
                 "SQLite has no connection to lose; Redis's lost claim is its pool test's, through a frozen server");
  struct Case {
    const char* what;
    bool one_job;   // dequeue, else claim_batch
    bool windowed;  // the jobs wait on a finished dependency: claimed in a transaction of its own
    size_t jobs;
  };
  const Case cases[] = {
      {"a batch claim's statement", false, false, 3},
      {"a one-job claim's statement", true, false, 1},
      {"the COMMIT of a claim of jobs that waited on a dependency", false, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh_store();
    std::vector<std::string> deps;
    if (c.windowed) {
      const Job prerequisite = enqueue("other");
      ASSERT_EQ(claim_all("other").size(), 1u);
      ASSERT_TRUE(st().complete_job(prerequisite.id, std::nullopt, std::nullopt));
      deps.push_back(prerequisite.id);
    }
    std::set<std::string> ids;
    for (size_t i = 0; i < c.jobs; ++i) ids.insert(enqueue("q", deps).id);
    auto claim = [&](std::string_view owner) -> Result<ClaimOutcome> {
      if (!c.one_job) return st().claim_batch({"q"}, now_ms(), std::nullopt, 5, {}, owner);
      auto one = st().dequeue({"q"}, now_ms(), std::nullopt, {}, owner);
      ORVANE_TRY(one);
      ClaimOutcome out;
      if (one->claimed) out.claimed.push_back(std::move(*one->claimed));
      if (one->epoch) out.epochs.push_back(*one->epoch);
      return out;
    };
    std::atomic<bool> cut{false};
    inject([&](std::string_view sql) -> std::optional<Fault> {
      const bool aimed =
          c.windowed ? sql == "COMMIT" : unquoted(sql).find("INSERT INTO execution_claims") != std::string::npos;
      if (aimed && !cut.exchange(true)) return Fault::LostAnswer;
      return std::nullopt;
    });
    std::map<std::string, int64_t> taken;  // job id -> epoch
    auto take = [&](const ClaimOutcome& out) {
      ASSERT_EQ(out.claimed.size(), out.epochs.size());
      for (size_t i = 0; i < out.claimed.size(); ++i) {
        EXPECT_TRUE(taken.emplace(out.claimed[i].id, out.epochs[i]).second) << out.claimed[i].id << " taken twice";
        EXPECT_EQ(out.claimed[i].status, JobStatus::Running);
        EXPECT_EQ(out.claimed[i].retry_count, 0);
      }
    };
    auto first = claim("w1");
    clear_faults();
    ASSERT_TRUE(cut.load()) << "the fault was never aimed";
    // Looked up at once, the claim may not have landed yet: the call then
    // fails as the claim did, and a later claim finds its jobs.
    if (first) take(*first);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count_in(Place::Live, JobStatus::Running, "q") < static_cast<int64_t>(c.jobs) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(count_in(Place::Live, JobStatus::Running, "q"), static_cast<int64_t>(c.jobs)) << "the claim committed";

    auto other = claim("w2");
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_TRUE(other->claimed.empty()) << "another owner's claim takes nothing of it";
    while (taken.size() < c.jobs && std::chrono::steady_clock::now() < deadline) {
      auto again = claim("w1");
      ASSERT_TRUE(again) << again.error().message();
      take(*again);
      if (taken.size() < c.jobs) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(taken.size(), c.jobs) << "the owner never took the jobs its lost claim had claimed";
    for (const auto& [id, epoch] : taken) {
      EXPECT_TRUE(ids.contains(id)) << id;
      auto claim_row = claim_of(id);
      ASSERT_TRUE(claim_row) << id;
      EXPECT_EQ(claim_row->owner, "w1");
      EXPECT_EQ(claim_row->epoch, std::to_string(epoch)) << "the epoch the lost claim wrote";
      EXPECT_EQ(live(id, "retry_count"), "0");
    }
    auto after = claim("w1");
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_TRUE(after->claimed.empty()) << "taken once";
  }
}

ORVANE_STORAGE_SUITE(ClaimRaceTest);
ORVANE_STORAGE_SUITE(ClaimWindowTest);
ORVANE_STORAGE_SUITE(LostClaimTest);

}  // namespace
}  // namespace orvane::storage::testing
