// The in-flight bookkeeping on its own: per-task counts, leases and retired
// records through every way a dispatch comes and goes.
#include "core/scheduler/in_flight.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvane::scheduler {
namespace {

DispatchRecord record(const std::string& task, uint64_t epoch) { return DispatchRecord{epoch, task, "q", "w", 0}; }

TEST(InFlight, PerTaskCountsAndLeasesFollowEveryWayADispatchLeaves) {
  InFlight f(std::nullopt);
  f.track("a", record("t", 1));
  f.track("b", record("t", 2));
  f.track("c", record("u", 3));
  EXPECT_EQ(f.task_count("t"), 2u);
  // Tracked again (a recovered orphan re-stamped): still one dispatch.
  f.track("a", record("t", 4));
  EXPECT_EQ(f.task_count("t"), 2u);
  EXPECT_EQ(f.claim_epochs()->get("a"), encode_epoch(4));

  f.forget("a");
  EXPECT_EQ(f.task_count("t"), 1u);
  EXPECT_FALSE(f.claim_epochs()->get("a"));

  EXPECT_TRUE(f.retire("b", 9).stale);  // another dispatch's epoch retires nothing
  EXPECT_EQ(f.task_count("t"), 1u);
  auto retired = f.retire("b", 2);
  EXPECT_FALSE(retired.stale);
  ASSERT_TRUE(retired.record);
  EXPECT_EQ(retired.record->task_name, "t");
  EXPECT_EQ(f.task_count("t"), 0u);
  EXPECT_FALSE(f.claim_epochs()->get("b"));

  auto without_epoch = f.retire("c", std::nullopt);
  ASSERT_TRUE(without_epoch.record);
  EXPECT_EQ(f.task_count("u"), 0u);
  EXPECT_EQ(f.size(), 0u);
  EXPECT_TRUE(f.job_ids().empty());
}

TEST(InFlight, ASecondResultOfASettledAttemptFindsItsDispatchAndAnyOtherEpochIsStale) {
  InFlight f(std::nullopt);
  f.track("a", record("t", 1));
  ASSERT_TRUE(f.retire("a", 1).record);
  auto again = f.retire("a", 1);
  EXPECT_FALSE(again.stale);
  ASSERT_TRUE(again.record);
  EXPECT_EQ(again.record->epoch, 1u);
  EXPECT_TRUE(f.retire("a", 2).stale);
  // A job the scheduler never dispatched: unfenced without an epoch, stale with one.
  EXPECT_FALSE(f.retire("never", std::nullopt).stale);
  EXPECT_FALSE(f.retire("never", std::nullopt).record);
  EXPECT_TRUE(f.retire("never", 5).stale);
  // Forgetting drops the retired record too.
  f.forget("a");
  EXPECT_TRUE(f.retire("a", 1).stale);
}

TEST(InFlight, OnlyTheNewestRetiredRecordsAreKept) {
  InFlight f(std::nullopt);
  for (size_t i = 0; i <= InFlight::kRetiredCap; ++i) {
    const std::string id = fmt::format("j{}", i);
    f.track(id, record("t", i + 1));
    ASSERT_TRUE(f.retire(id, i + 1).record);
  }
  EXPECT_TRUE(f.retire("j0", 1).stale);
  EXPECT_TRUE(f.retire("j1", 2).record);
}

TEST(InFlight, RetiringReportsFreedRoomOnlyWhenTheCapWasReached) {
  InFlight f(2);
  f.track("a", record("t", 1));
  f.track("b", record("t", 2));
  EXPECT_TRUE(f.retire("a", 1).freed_room);
  EXPECT_FALSE(f.retire("b", 2).freed_room);
  EXPECT_FALSE(f.retire("b", 2).freed_room);  // already retired: nothing freed
  InFlight uncapped(std::nullopt);
  uncapped.track("a", record("t", 1));
  EXPECT_FALSE(uncapped.retire("a", 1).freed_room);
}

}  // namespace
}  // namespace orvane::scheduler
