/*
 * Keeps a deadline that can only move earlier as one atomic tick count, and a per-thread pointer
 * to such a deadline. Scope objects swap that pointer in and put the old one back, so nested ones
 * must end in reverse order, on the thread that made them. Threads carrying the same object all
 * see one set().
 */
#include "core/runtime/wait_deadline.hpp"

#include <utility>

namespace orvane::runtime {
namespace {

thread_local std::shared_ptr<const WaitDeadline> t_carried;

}  // namespace

void WaitDeadline::set(Clock::time_point at) {
  const int64_t ticks = at.time_since_epoch().count();
  int64_t seen = at_ticks_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the test runs again on the newest value: set(80) racing a
  // set(60) stops once it sees 60.
  while (ticks < seen && !at_ticks_.compare_exchange_weak(seen, ticks, std::memory_order_relaxed)) {
  }
}

std::optional<WaitDeadline::Clock::time_point> WaitDeadline::get() const {
  const int64_t ticks = at_ticks_.load(std::memory_order_relaxed);
  if (ticks == kUnset) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

CarryWaitDeadline::CarryWaitDeadline(std::shared_ptr<const WaitDeadline> deadline)
    : previous_(std::exchange(t_carried, std::move(deadline))) {}

CarryWaitDeadline::~CarryWaitDeadline() { t_carried = std::move(previous_); }

std::shared_ptr<const WaitDeadline> carried_wait_deadline() { return t_carried; }

std::optional<WaitDeadline::Clock::time_point> wait_deadline_now() {
  return t_carried ? t_carried->get() : std::nullopt;
}

}  // namespace orvane::runtime
