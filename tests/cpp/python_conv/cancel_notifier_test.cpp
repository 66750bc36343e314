// The cancel-notifier slot: empty slot, delivery, and a callable that
// re-enters the slot (it must run outside the slot's lock).
#include "python/py_queue/cancel_notifier.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace orvane::py_queue
