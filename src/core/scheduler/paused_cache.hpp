// The poller's cache of paused queues: the list is read from storage at most
// once a second, so a pause takes effect within about a second. The first
// call reads it, so a queue paused before the worker starts is never claimed;
// a failed read counts as none paused until the next one.
//
// Thread-safety: safe from any thread; a refresh runs its storage read under
// the cache's mutex, so concurrent callers read the list once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/mutex.hpp"
#include "core/storage/storage.hpp"

namespace orvane::scheduler {

class PausedCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kMaxAge{1};

  PausedCache() : refreshed_at_(Clock::now()) {}

  // `queues` without the paused ones, in order; re-reads the paused list of
  // `ns` from `store` when the cached one is more than kMaxAge old.
  std::vector<std::string> unpaused(const std::vector<std::string>& queues, const storage::Storage& store,
                                    const std::optional<std::string>& ns);
  // The next call re-reads the list (tests that pause a queue).
  void expire();

 private:
  runtime::Mutex mutex_;
  std::vector<std::string> paused_ GUARDED_BY(mutex_);
  Clock::time_point refreshed_at_ GUARDED_BY(mutex_);
  bool expired_ GUARDED_BY(mutex_) = true;
};

}  // namespace orvane::scheduler
