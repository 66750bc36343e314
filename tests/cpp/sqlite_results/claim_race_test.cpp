// Two claimers on separate connections over one file: every due job is
// claimed exactly once, and a batch that fails on a later queue still hands
// back what it claimed before.
#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "results_fixture.hpp"

namespace orvane::storage::testing {
namespace {

using ClaimRaceTest = ResultsTest;

TEST_F(ClaimRaceTest, TwoClaimersClaimEachOfTenThousandJobsExactlyOnce) {
  constexpr int kJobs = 10'000;
  // One transaction around the inserts avoids a separate commit for each of the 10,000 rows.
  exec("BEGIN");
  for (int i = 0; i < kJobs; ++i) {
    // Odd numbers go to "a" and even ones to "b", with priorities 0 to 2. The run time is i
    // milliseconds after the epoch, so each job is long due.
    exec(fmt::format("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
                     "retry_count, max_retries, timeout_ms, cancel_requested, has_deps) VALUES "
                     "('j{:05}', '{}', 't', x'', 0, {}, 1, {}, 0, 0, 1000, 0, 0)",
                     i, i % 2 ? "a" : "b", i % 3, i));
  }
  exec("COMMIT");

  std::vector<std::vector<std::string>> got(2);
  std::vector<std::string> errors(2);
  auto claimer = [&](int k) {
    // Each thread opens its own storage, so the claims compete in the database file and not inside
    // one shared object. Each also writes only to its own slot k of got and errors, which is why
    // no lock is needed.
    SqliteStorage own = open_other();
    for (;;) {
      auto out = own.claim_batch({"a", "b"}, now_ms(), std::nullopt, 64, {{"b", true}});
      if (!out) {
        errors[k] = out.error().message();
        return;
      }
      // Nothing is enqueued during the race, so an empty claim means no pending job is left for
      // this thread.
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
    // insert() returns false in second for an id already present, which exposes a job claimed
    // twice. The size check below then catches jobs that nobody claimed.
    for (const auto& id : list) EXPECT_TRUE(all.insert(id).second) << id << " claimed twice";
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE status = 1"), kJobs);
}

TEST_F(ClaimRaceTest, ClaimOrderFollowsPriorityThenRunTimeFlippedForLifo) {
  const int64_t t = now_ms() - 10'000;
  Job old_low = enqueue("q", {}, std::nullopt, 1, t);
  Job new_low = enqueue("q", {}, std::nullopt, 1, t + 5);
  Job high = enqueue("q", {}, std::nullopt, 5, t + 9);
  auto fifo = storage_->claim_batch({"q"}, now_ms(), std::nullopt, 3, {});
  ASSERT_TRUE(fifo);
  ASSERT_EQ(fifo->claimed.size(), 3u);
  // The high-priority job has the latest run time of the three and still comes first; run time
  // only decides between the two jobs of priority 1.
  EXPECT_EQ(fifo->claimed[0].id, high.id);
  EXPECT_EQ(fifo->claimed[1].id, old_low.id);
  EXPECT_EQ(fifo->claimed[2].id, new_low.id);

  Job a = enqueue("l", {}, std::nullopt, 0, t);
  Job b = enqueue("l", {}, std::nullopt, 0, t + 1);
  auto lifo = storage_->dequeue({"l"}, now_ms(), std::nullopt, {{"l", true}});
  ASSERT_TRUE(lifo && lifo->claimed);
  // Both jobs have priority 0, so the LIFO flag decides: b runs 1 ms later than a and is taken
  // first.
  EXPECT_EQ(lifo->claimed->id, b.id);
  (void)a;
}

TEST_F(ClaimRaceTest, DequeueStopsAtTheFirstQueueWithAJobAndKeepsEarlierExpiries) {
  NewJob nj;
  nj.queue = "first";
  nj.task_name = "t";
  nj.scheduled_at = now_ms() - 100;
  // The job is due but already past its expiry, so dequeue meets it as a candidate, expires it and
  // moves on to the next queue.
  nj.expires_at = now_ms() - 1;
  auto gone = sqlite_->enqueue(nj);
  ASSERT_TRUE(gone);
  Job second = enqueue("second");
  Job third = enqueue("third");
  auto out = storage_->dequeue({"first", "second", "third"}, now_ms(), std::nullopt, {});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->claimed);
  EXPECT_EQ(out->claimed->id, second.id);
  // The expired job is returned together with the claim from "second", so the caller learns of
  // both from one call.
  ASSERT_EQ(out->expired.size(), 1u);
  EXPECT_EQ(out->expired[0].id, gone->id);
  EXPECT_EQ(count(fmt::format("SELECT status FROM jobs WHERE id = '{}'", third.id)), 0) << "later queues untouched";
}

// Fault: a batch failing on a later queue stranded the jobs it had already
// claimed from earlier queues (Running, no claim, never dispatched).
TEST_F(ClaimRaceTest, FailureOnALaterQueueReturnsTheJobsAlreadyClaimed) {
  Job first = enqueue("a");
  enqueue("b");
  std::atomic<int> begins{0};
  sqlite_->set_fault_hook([&](std::string_view sql) -> std::optional<int> {
    // Each queue is claimed in its own transaction. fetch_add returns the count before adding, so
    // the BEGIN for "a" sees 0 and passes, while the one for "b" sees 1 and fails. The text is
    // compared first, so other statements do not move the counter.
    if (sql == "BEGIN IMMEDIATE" && begins.fetch_add(1) == 1) return SQLITE_IOERR;
    return std::nullopt;
  });
  auto out = storage_->claim_batch({"a", "b"}, now_ms(), std::nullopt, 10, {});
  sqlite_->set_fault_hook({});
  // The call succeeds although "b" failed, since returning an error here would lose the job
  // already marked Running in "a".
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->claimed.size(), 1u);
  EXPECT_EQ(out->claimed[0].id, first.id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE queue = 'b' AND status = 0"), 1) << "b rolled back";

  // With nothing claimed before it, the failure is the result.
  begins = 0;
  sqlite_->set_fault_hook([&](std::string_view sql) -> std::optional<int> {
    // Comparing with 0 makes the very first transaction fail, before a job can be claimed.
    if (sql == "BEGIN IMMEDIATE" && begins.fetch_add(1) == 0) return SQLITE_IOERR;
    return std::nullopt;
  });
  auto failed = storage_->claim_batch({"b"}, now_ms(), std::nullopt, 10, {});
  sqlite_->set_fault_hook({});
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace orvane::storage::testing
