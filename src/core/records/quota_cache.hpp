// The per-backend cache of loaded namespace quotas: namespace -> (monotonic
// instant of loading, the quota or none). Entries are replaced on reload and
// never removed; errors are never cached.
//
// Thread-safety: safe from any thread; the mutex is held only for one lookup
// or one store, never across a storage call, and a fork holds it across it
// (records/fork_held.hpp), so a child enqueuing through an inherited queue
// finds it free.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/records/fork_held.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::quota {
struct NamespaceQuota;
}  // namespace orvane::quota

namespace orvane::storage {

class QuotaCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Entry = std::shared_ptr<const quota::NamespaceQuota>;  // null: no quota
  static constexpr std::chrono::seconds kLifetime{2};

  // Test seam: the clock read by the lookups and stores that name no instant
  // (the steady clock unless set), so a test can age entries without waiting.
  void set_clock(std::function<Clock::time_point()> now) {
    runtime::MutexLock lock(mutex_);
    now_ = std::move(now);
  }

  // The entry when loaded less than 2 whole seconds ago (or stamped ahead of
  // the clock); nullopt when missing or stale.
  std::optional<Entry> fresh(const std::optional<std::string>& ns) const { return fresh(ns, now()); }
  std::optional<Entry> fresh(const std::optional<std::string>& ns, Clock::time_point now) const {
    runtime::MutexLock lock(mutex_);
    auto it = entries_.find(ns);
    if (it == entries_.end()) return std::nullopt;
    if (now >= it->second.first && now - it->second.first >= kLifetime) return std::nullopt;
    return it->second.second;
  }

  void store(const std::optional<std::string>& ns, Entry entry) { store(ns, std::move(entry), now()); }
  void store(const std::optional<std::string>& ns, Entry entry, Clock::time_point at) {
    runtime::MutexLock lock(mutex_);
    entries_[ns] = {at, std::move(entry)};
  }

 private:
  Clock::time_point now() const {
    runtime::MutexLock lock(mutex_);
    return now_ ? now_() : Clock::now();
  }

  mutable runtime::Mutex mutex_;
  // State below is protected by mutex_.
  std::map<std::optional<std::string>, std::pair<Clock::time_point, Entry>> entries_ GUARDED_BY(mutex_);
  std::function<Clock::time_point()> now_ GUARDED_BY(mutex_);  // empty: Clock::now
  const ForkHeld fork_held_{mutex_};
};

}  // namespace orvane::storage
