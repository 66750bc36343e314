// Cancels for jobs that wait for a child: routed when a slot holds the job,
// kept for its dispatch otherwise, and never lost between the two.
#include "python/prefork/waiting_cancels.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace orvane::prefork {
namespace {

InFlightJob record(std::string id) { return InFlightJob{std::move(id), "t", MonoClock::now(), std::nullopt, 0, 0, 3}; }

TEST(WaitingCancelsTest, ACancelIsRoutedToTheSlotHoldingItsJobOrKeptForItsDispatchOnce) {
  SlotTable slots(2);
  WaitingCancels cancels;
  EXPECT_FALSE(cancels.put_and_collect(slots, 1, record("running")));
  EXPECT_EQ(cancels.route_or_keep(slots, "running"), 1u);
  EXPECT_EQ(cancels.size(), 0u);

  EXPECT_FALSE(cancels.route_or_keep(slots, "waiting"));
  EXPECT_FALSE(cancels.route_or_keep(slots, "waiting"));  // asked twice, kept once
  EXPECT_EQ(cancels.size(), 1u);
  EXPECT_TRUE(cancels.put_and_collect(slots, 0, record("waiting")));
  EXPECT_EQ(slots.peek(0)->job_id, "waiting");  // recorded all the same
  // Collected: a later attempt of the job runs uncancelled.
  slots.take(0);
  EXPECT_FALSE(cancels.put_and_collect(slots, 0, record("waiting")));
}

TEST(WaitingCancelsTest, AtTheCapTheOldestKeptCancelGoes) {
  SlotTable slots(1);
  WaitingCancels cancels;
  for (size_t i = 0; i <= WaitingCancels::kCap; ++i) cancels.route_or_keep(slots, "job-" + std::to_string(i));
  EXPECT_EQ(cancels.size(), WaitingCancels::kCap);
  EXPECT_FALSE(cancels.put_and_collect(slots, 0, record("job-0")));
  EXPECT_TRUE(cancels.put_and_collect(slots, 0, record("job-1")));
  EXPECT_TRUE(cancels.put_and_collect(slots, 0, record("job-" + std::to_string(WaitingCancels::kCap))));
}

// The dispatcher records the job while the router looks for it: each cancel
// is either routed to the slot or collected by the dispatch, never neither.
TEST(WaitingCancelsTest, ACancelRacingTheDispatchIsRoutedOrCollectedNeverLost) {
  for (int round = 0; round < 2000; ++round) {
    SlotTable slots(1);
    WaitingCancels cancels;
    const std::string id = "job-" + std::to_string(round);
    std::atomic<bool> go{false};
    std::optional<size_t> routed;
    std::thread router([&] {
      while (!go.load()) {
      }
      routed = cancels.route_or_keep(slots, id);
    });
    go.store(true);
    const bool collected = cancels.put_and_collect(slots, 0, record(id));
    router.join();
    EXPECT_NE(routed.has_value(), collected) << "round " << round;
  }
}

}  // namespace
}  // namespace orvane::prefork
