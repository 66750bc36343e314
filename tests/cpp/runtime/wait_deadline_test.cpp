// The deadline a stopping run's threads carry: unset until the stop, then
// only ever earlier; carried by a thread for as long as its carrier lives,
// the one before it back afterwards, and handed to a thread that the
// carrying thread starts.
#include "core/runtime/wait_deadline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orvane::runtime {
namespace {

using Clock = WaitDeadline::Clock;
using namespace std::chrono_literals;

TEST(WaitDeadline, IsUnsetUntilSetAndThenMovesOnlyEarlier) {
  WaitDeadline d;
  EXPECT_FALSE(d.get());
  const auto at = Clock::now() + 10s;
  d.set(at);
  EXPECT_EQ(d.get(), at);
  // A second stop, or a signal's shorter drain, only brings it forward.
  d.set(at + 5s);
  EXPECT_EQ(d.get(), at);
  d.set(at - 5s);
  EXPECT_EQ(d.get(), at - 5s);
}

TEST(WaitDeadline, IsCarriedByItsThreadWhileItsCarrierLivesAndHandedToTheThreadsItStarts) {
  EXPECT_FALSE(carried_wait_deadline());
  EXPECT_FALSE(wait_deadline_now());
  auto run = std::make_shared<WaitDeadline>();
  {
    CarryWaitDeadline carry(run);
    EXPECT_EQ(carried_wait_deadline(), run);
    // Carried but unset: no wait is cut.
    EXPECT_FALSE(wait_deadline_now());
    const auto at = Clock::now() + 1s;
    run->set(at);
    EXPECT_EQ(wait_deadline_now(), at);
    {
      auto other = std::make_shared<WaitDeadline>();
      CarryWaitDeadline nested(other);
      EXPECT_FALSE(wait_deadline_now());
    }
    EXPECT_EQ(wait_deadline_now(), at);
    // Another thread carries nothing of its own; a thread started with what
    // this one carries sees the same deadline, set later too.
    std::optional<Clock::time_point> seen_alone = at;
    std::thread([&] { seen_alone = wait_deadline_now(); }).join();
    EXPECT_FALSE(seen_alone);
    std::optional<Clock::time_point> seen_handed;
    std::thread([&, handed = carried_wait_deadline()] {
      CarryWaitDeadline c(handed);
      run->set(at - 500ms);
      seen_handed = wait_deadline_now();
    }).join();
    EXPECT_EQ(seen_handed, at - 500ms);
    EXPECT_EQ(wait_deadline_now(), at - 500ms);
  }
  EXPECT_FALSE(carried_wait_deadline());
}

}  // namespace
}  // namespace orvane::runtime
