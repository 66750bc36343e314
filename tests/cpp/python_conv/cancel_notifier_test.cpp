// The cancel-notifier slot: empty slot, delivery, a callable that re-enters
// the slot (it must run outside the slot's lock), and a forked child's slot.
#include "python/py_queue/cancel_notifier.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/child_exit.hpp"

namespace orvane::py_queue {
namespace {

TEST(CancelNotifier, DeliversToTheCurrentCallableOnly) {
  CancelNotifier slot;
  slot.notify("ignored");  // empty: nothing happens
  std::vector<std::string> seen;
  slot.set(std::make_shared<const CancelNotifier::Callback>([&](std::string_view id) { seen.emplace_back(id); }));
  slot.notify("a");
  slot.clear();
  slot.notify("b");
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

TEST(CancelNotifier, ACallableMayEmptyTheSlotAndFailuresAreContained) {
  CancelNotifier slot;
  int calls = 0;
  slot.set(std::make_shared<const CancelNotifier::Callback>([&](std::string_view) {
    ++calls;
    slot.clear();  // would deadlock if called under the slot's lock
    throw std::runtime_error("pool queue full");
  }));
  slot.notify("x");
  slot.notify("y");
  EXPECT_EQ(calls, 1);
}

// Regression: a child forked while another thread swapped the slot waited
// for its lock for good, and one that found the slot filled called the
// parent's prefork pool, whose threads it does not have.
TEST(CancelNotifier, AForkedChildFindsTheSlotFreeAndEmpty) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "fork with threads allocating is not safe under AddressSanitizer";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own state is not fork-safe beside running threads";
#endif
  CancelNotifier slot;
  std::atomic<int> heard{0};
  auto parents = std::make_shared<const CancelNotifier::Callback>([&](std::string_view) { heard.fetch_add(1); });
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int t = 0; t < 3; ++t) {
    busy.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        slot.set(parents);
        slot.notify("busy");
      }
    });
  }
  std::vector<int> exits;
  for (int i = 0; i < 40; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int before = heard.load();
      slot.notify("from the child");
      bool own = false;
      slot.set(std::make_shared<const CancelNotifier::Callback>([&](std::string_view) { own = true; }));
      slot.notify("again");
      ::_exit(heard.load() == before && own ? 0 : 1);
    }
    exits.push_back(orvane::testing::exit_within(pid, std::chrono::seconds(10)));
  }
  stop.store(true);
  for (auto& t : busy) t.join();
  EXPECT_EQ(exits, std::vector<int>(40, 0)) << "-1: hung; 1: called the parent's callable or lost its own";
}

}  // namespace
}  // namespace orvane::py_queue
