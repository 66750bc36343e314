// Taking dead letters and archived jobs out on Redis where only Redis can go
// wrong: index members whose documents are gone, a retry raced inside its own
// round trips, and a bulk archive racing a change of the job it read.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "core/records/clock.hpp"
#include "core/storage/redis_backend/pool.hpp"
#include "redis/ops_fixture.hpp"

namespace orvane::storage::testing {
namespace {

class DeadLetterOpsRedisTest : public RedisOpsTest {
 protected:
  // A dead letter of a fresh job; returns the entry's id.
  std::string dead(const std::optional<std::string>& ns = std::nullopt) {
    NewJob n = job();
    n.namespace_ = ns;
    auto j = rs().enqueue(std::move(n));
    EXPECT_TRUE(j) << j.error().message();
    const auto before = zmembers(key({"dlq", "all"}));
    EXPECT_TRUE(st().move_to_dead_letter(*j, "boom", std::nullopt, false));
    for (const auto& id : zmembers(key({"dlq", "all"})))
      if (std::find(before.begin(), before.end(), id) == before.end()) return id;
    ADD_FAILURE() << "no new dead letter";
    return {};
  }
  // A completed, archived job.
  std::string archived() {
    auto j = rs().enqueue(job("arch"));
    EXPECT_TRUE(j) << j.error().message();
    auto claimed = st().claim_batch({"arch"}, now_ms(), std::nullopt, 10, {});
    EXPECT_TRUE(claimed && claimed->claimed.size() == 1);
    EXPECT_TRUE(st().complete_job(j->id, std::nullopt, std::nullopt));
    return j->id;
  }
  void fault_hook(redis_backend::FaultHook hook) const { rs().pool().set_fault_hook(std::move(hook)); }
  void TearDown() override {
    if (redis_) rs().pool().set_fault_hook(nullptr);  // none when the server was missing
    RedisOpsTest::TearDown();
  }
};

std::vector<std::string> entry_ids(const Result<std::vector<DeadJobEntry>>& r) {
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::string> out;
  if (r)
    for (const auto& e : *r) out.push_back(e.id);
  return out;
}

std::vector<std::string> job_ids(const Result<std::vector<Job>>& r) {
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::string> out;
  if (r)
    for (const auto& j : *r) out.push_back(j.id);
  return out;
}

// Fault: a page met members whose documents were gone, came back short with
// no cursor, and left the members for every later read to meet again. Each
// listing meets three such members of its own, newer than two live entries.
TEST_F(DeadLetterOpsRedisTest, ListingsPageOnPastDanglingMembersAndDropThem) {
  using Listing = std::function<Result<std::vector<DeadJobEntry>>(const std::optional<std::string>&)>;
  const std::vector<std::pair<std::string, Listing>> listings = {
      {"dead_letters", [&](const auto& ns) { return st().dead_letters(2, 0, ns); }},
      {"dead_letters_after",
       [&](const auto& ns) { return st().dead_letters_after(std::nullopt, std::nullopt, 2, std::nullopt, ns); }},
      {"dead_letters_by_task", [&](const auto& ns) { return st().dead_letters_by_task("task", 2, 0, ns); }},
  };
  int n = 0;
  for (bool scoped : {false, true}) {
    for (const auto& [name, list] : listings) {
      const std::optional<std::string> ns =
          scoped ? std::optional<std::string>("case" + std::to_string(n++)) : std::nullopt;
      SCOPED_TRACE(name + " in " + ns.value_or("(none)"));
      std::vector<std::string> made;
      for (int i = 0; i < 5; ++i) made.push_back(dead(ns));
      // The three newest lose their documents behind the indices' back.
      for (int i = 2; i < 5; ++i) cmd({"DEL", key({"dlq", made[i]})});
      const auto got = entry_ids(list(ns));
      EXPECT_EQ(got.size(), 2u);
      EXPECT_TRUE(std::ranges::is_permutation(got, std::vector<std::string>{made[0], made[1]}));
      for (int i = 2; i < 5; ++i) {
        EXPECT_FALSE(zscore(key({"dlq", "all"}), made[i])) << "a dangling member stayed";
        if (ns) {
          EXPECT_FALSE(zscore(redis_backend::dlq_by_ns_key(prefix_, ns), made[i]));
        }
      }
    }
  }

  using ArchiveListing = std::function<Result<std::vector<Job>>()>;
  const std::vector<std::pair<std::string, ArchiveListing>> archive = {
      {"list_archived", [&] { return st().list_archived(2, 0, std::nullopt); }},
      {"list_archived_after", [&] { return st().list_archived_after(2, std::nullopt, std::nullopt); }},
  };
  for (const auto& [name, list] : archive) {
    SCOPED_TRACE(name);
    std::vector<std::string> made;
    for (int i = 0; i < 4; ++i) made.push_back(archived());
    for (int i = 2; i < 4; ++i) cmd({"DEL", key({"archived", made[i]})});
    const auto got = job_ids(list());
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::ranges::is_permutation(got, std::vector<std::string>{made[0], made[1]}));
    for (int i = 2; i < 4; ++i) EXPECT_FALSE(zscore(key({"archived", "all"}), made[i]));
  }
}

// Fault: the retry enqueued before it deleted, so a second retry of the
// entry arriving in between (another scheduler's auto-retry) enqueued a
// second job. The claim lets exactly one of them through.
TEST_F(DeadLetterOpsRedisTest, ARetryArrivingDuringAnotherRetrysEnqueueFindsTheEntryGone) {
  const std::string entry = dead();
  RedisStorage other = open_other();
  std::optional<Result<std::string>> inner;
  std::atomic<bool> armed{true};
  // The first retry's enqueue starts (its first SADD): the second runs whole.
  fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    if (what == "SADD" && armed.exchange(false)) inner = other.retry_dead(entry, std::nullopt);
    return std::nullopt;
  });
  auto outer = st().retry_dead(entry, std::nullopt);
  fault_hook(nullptr);
  ASSERT_TRUE(outer) << outer.error().message();
  ASSERT_TRUE(inner);
  ASSERT_FALSE(*inner) << "a second job " << **inner << " came out of one entry";
  EXPECT_EQ(inner->error().message(), "job not found: " + entry);
  EXPECT_EQ(members(key({"jobs", "status", "0"})), (std::vector<std::string>{*outer}));
  EXPECT_FALSE(exists(key({"dlq", entry})));
}

// Fault: the bulk archive moved a job as it had read it, so a requeue that
// landed between its read and its write was overwritten by the stale copy.
TEST_F(DeadLetterOpsRedisTest, TheBulkArchiveLeavesAJobChangedSinceItsRead) {
  Job j = enqueue_running(job());
  // Left live in a final status, as an older writer did.
  j.status = JobStatus::Complete;
  j.completed_at = 1;
  cmd({"SET", key({"job", j.id}), j.to_json()});
  cmd({"SMOVE", key({"jobs", "status", "1"}), key({"jobs", "status", "2"}), j.id});
  RedisStorage other = open_other();
  std::atomic<bool> armed{true};
  // Between the read and the write, another client puts the job back to work.
  fault_hook([&](std::string_view what) -> std::optional<CoreError> {
    if (what == "DEL" && armed.exchange(false)) {
      Job again = j;
      again.status = JobStatus::Running;
      again.completed_at.reset();
      again.retry_count = 1;
      auto c = other.pool().get();
      EXPECT_TRUE(c && c->command({"SET", key({"job", j.id}), again.to_json()}));
      EXPECT_TRUE(c && c->command({"SMOVE", key({"jobs", "status", "2"}), key({"jobs", "status", "1"}), j.id}));
    }
    return std::nullopt;
  });
  auto moved = st().archive_old_jobs(1'000);
  fault_hook(nullptr);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, 0u);
  EXPECT_FALSE(exists(key({"archived", j.id})));
  auto live = st().get_job(j.id, std::nullopt);
  ASSERT_TRUE(live && *live);
  EXPECT_EQ((*live)->status, JobStatus::Running);
  EXPECT_EQ((*live)->retry_count, 1);
}

}  // namespace
}  // namespace orvane::storage::testing
