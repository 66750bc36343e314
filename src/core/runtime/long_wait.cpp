/*
 * Runs one installed hook when a LongWait is built and hands the token it returned to the other
 * when the LongWait is destroyed.
 */
#include "core/runtime/long_wait.hpp"

#include <atomic>

namespace orvane::runtime {
namespace {

std::atomic<void* (*)()> g_enter{nullptr};
std::atomic<void (*)(void*)> g_leave{nullptr};

}  // namespace

void set_long_wait_hooks(LongWaitHooks hooks) {
  // Stored before g_enter, so a constructor that acquires the new enter also sees its leave.
  g_leave.store(hooks.leave, std::memory_order_release);
  g_enter.store(hooks.enter, std::memory_order_release);
}

LongWait::LongWait() {
  auto* enter = g_enter.load(std::memory_order_acquire);
  if (enter == nullptr) return;
  leave_ = g_leave.load(std::memory_order_acquire);
  token_ = enter();
}

LongWait::~LongWait() {
  if (token_ != nullptr && leave_ != nullptr) leave_(token_);
}

}  // namespace orvane::runtime
