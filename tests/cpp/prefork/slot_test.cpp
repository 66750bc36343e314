// Slot table rules the watchdog and the readers rely on.
#include "python/prefork/slot.hpp"

#include <gtest/gtest.h>

namespace orvane::prefork {
namespace {

// Drives a SlotTable directly, without child processes, to check what may take a record out of its
// slot: an expired deadline or an outcome with the same job id. record() builds the entries;
// nullopt stands for a job without a deadline. The last test checks deadline_for on its own.
InFlightJob record(std::string id, std::optional<MonoClock::time_point> deadline) {
  return InFlightJob{std::move(id), "t", MonoClock::now(), deadline, 100, 0, 3};
}

TEST(SlotTableTest, ExpiryIsAtOrAfterTheDeadlineAndNeverWithoutOne) {
  SlotTable slots(2);
  auto now = MonoClock::now();
  slots.put(0, record("a", now));
  slots.put(1, record("b", std::nullopt));
  EXPECT_FALSE(slots.take_expired(0, now - std::chrono::nanoseconds(1)));
  auto taken = slots.take_expired(0, now);  // equal to the deadline counts
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->job_id, "a");
  EXPECT_TRUE(slots.empty(0));
  // Even the latest time point the clock can express does not expire a record whose deadline is
  // nullopt.
  EXPECT_FALSE(slots.take_expired(1, MonoClock::time_point::max()));
  EXPECT_FALSE(slots.empty(1));
}

TEST(SlotTableTest, OutcomesSettleOnlyTheirOwnJob) {
  SlotTable slots(1);
  slots.put(0, record("a", std::nullopt));
  EXPECT_FALSE(slots.take_if(0, "b"));
  EXPECT_TRUE(slots.take_if(0, "a"));
  EXPECT_FALSE(slots.take_if(0, "a"));  // a late second outcome finds it empty
}

TEST(SlotTableTest, FindJobReturnsTheLowestIndex) {
  SlotTable slots(3);
  // The higher index is filled first, so an answer of 1 cannot come from insertion order.
  slots.put(2, record("x", std::nullopt));
  slots.put(1, record("x", std::nullopt));
  EXPECT_EQ(slots.find_job("x"), 1u);
  EXPECT_FALSE(slots.find_job("y"));
}

TEST(SlotTableTest, DeadlineNeedsAPositiveTimeoutThatDoesNotOverflow) {
  auto now = MonoClock::now();
  EXPECT_FALSE(deadline_for(now, 0));
  EXPECT_FALSE(deadline_for(now, -5));
  EXPECT_EQ(deadline_for(now, 250), now + std::chrono::milliseconds(250));
  EXPECT_FALSE(deadline_for(now, INT64_MAX));
}

}  // namespace
}  // namespace orvane::prefork
