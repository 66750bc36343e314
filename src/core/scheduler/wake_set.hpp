// The scheduler's wake set: known future run times (retries, sleeps,
// deferrals) so the run loop can poll when the earliest comes. Bounded at
// 1024 times; inserting beyond that drops the largest.
//
// Thread-safety: every operation holds the set's own mutex for its body and
// takes no other lock; safe from the run loop and the result loop at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>

#include "core/runtime/mutex.hpp"

namespace orvane::scheduler {

class WakeSet {
 public:
  static constexpr size_t kCap = 1024;
  static constexpr int64_t kMaxWaitMs = 2000;

  // True when `time` is now the earliest in the set (a waiting loop then has
  // a nearer deadline than the one it computed).
  bool insert(int64_t time);
  // Time from now_ms to the smallest time, clamped to [0, 2 s]; 2 s when empty.
  std::chrono::milliseconds earliest(int64_t now_ms) const;
  // Drops every time at or before now_ms.
  void take_due(int64_t now_ms);
  size_t size() const;
  bool contains(int64_t time) const;

 private:
  mutable runtime::Mutex mutex_;
  std::set<int64_t> times_ GUARDED_BY(mutex_);
};

}  // namespace orvane::scheduler
