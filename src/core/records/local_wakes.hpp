// The wake-ups a store gives the schedulers of its own process. A write of
// this process that leaves a job due now (an enqueue of a due job, a
// completion that released a job waiting on it) wakes every scheduler of the
// process that runs on the same store, whatever its mode: no server has to
// carry the news back, so a timer-mode loop (SQLite and PostgreSQL by
// default) starts such a job at once instead of at its next poll. Writes of
// other processes still wait for the poll, or for the backend's push
// dispatch where it runs.
//
// Shared by every clone of one backend handle, beside its quota cache.
//
// Thread-safety: safe from any thread. A listener runs on the writing
// thread, under the listeners' lock, so it must only signal (never block,
// log or call the store); once cancel() returns it is never called again.
// A fork holds the lock across it (records/fork_held.hpp), and the child
// drops every listener: they are schedulers of the parent's threads, whose
// locks a child that wrote through an inherited queue would otherwise wait
// on for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/records/fork_held.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"

namespace orvane::storage {

class LocalWakes {
 public:
  using Listener = std::function<void()>;

  // Cancels its listener when it goes (or at cancel()).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(LocalWakes* wakes, uint64_t id) : wakes_(wakes), id_(id) {}
    Subscription(Subscription&& o) noexcept : wakes_(std::exchange(o.wakes_, nullptr)), id_(o.id_) {}
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        cancel();
        wakes_ = std::exchange(o.wakes_, nullptr);
        id_ = o.id_;
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }
    void cancel();

   private:
    LocalWakes* wakes_ = nullptr;
    uint64_t id_ = 0;
  };

  LocalWakes();
  LocalWakes(const LocalWakes&) = delete;
  LocalWakes& operator=(const LocalWakes&) = delete;

  [[nodiscard]] Subscription listen(Listener listener);
  // Work is due now: calls every listener on this thread.
  void due();
  // Whether any scheduler listens: a write that would have to look for
  // the news (the dependents a completion released) skips the look when not.
  bool listened() const { return count_.load(std::memory_order_acquire) > 0; }

 private:
  void cancel(uint64_t id);

  runtime::Mutex mutex_;
  // State below is protected by mutex_.
  std::vector<std::pair<uint64_t, Listener>> listeners_ GUARDED_BY(mutex_);
  uint64_t next_id_ GUARDED_BY(mutex_) = 1;
  std::atomic<size_t> count_{0};
  const ForkHeld fork_held_;
};

}  // namespace orvane::storage
