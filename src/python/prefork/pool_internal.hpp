// State shared by the pool's run thread, its reader threads, the watchdog and
// the cancel router. Private to python/prefork. Lock rules: each child has a
// writer lock (the only way to write to it) and a process lock; slots lock
// themselves; no thread holds two of these at once, except that a slot may be
// taken under the process lock, and the dispatcher records a job (the
// waiting cancels' lock, then a slot's) under the child's writer lock; never
// the other way round.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/worker/executor_link.hpp"
#include "python/prefork/child.hpp"
#include "python/prefork/pool_types.hpp"
#include "python/prefork/slot.hpp"
#include "python/prefork/waiting_cancels.hpp"

namespace orvane::prefork::detail {

inline constexpr const char* kTarget = "_orvane::prefork";
inline constexpr const char* kWatchdogTarget = "_orvane::prefork::watchdog";

struct ChildEntry {
  runtime::Mutex writer_mu;
  std::unique_ptr<wire::FrameWriter> writer GUARDED_BY(writer_mu);
  runtime::Mutex process_mu;
  std::unique_ptr<ChildProcess> process GUARDED_BY(process_mu);
  std::atomic<uint32_t> in_flight{0};
  std::atomic<bool> steps{false};
  std::atomic<bool> lease{false};
  // Set once the pool's shutdown frame went to this child: its link closing
  // from then on is the child ending as asked.
  std::atomic<bool> shutdown_sent{false};
  // Bumped by every spawn under process_mu, so a reader of a replaced child
  // leaves the new one alone.
  std::atomic<uint64_t> generation{0};
};

// The pool's two executor-link holders, each locked only to copy out the
// reference. Shared by the pool handle and its running state.
struct LinkHolders {
  std::shared_ptr<executor::ExecutorLink> side_channel() {
    runtime::MutexLock lk(mu);
    return side;
  }
  std::shared_ptr<executor::ExecutorLink> steps() {
    runtime::MutexLock lk(mu);
    return step;
  }
  runtime::Mutex mu;
  std::shared_ptr<executor::ExecutorLink> side GUARDED_BY(mu);
  std::shared_ptr<executor::ExecutorLink> step GUARDED_BY(mu);
};

// Bounded multi-producer queue of job ids for the cancel router.
class CancelChannel {
 public:
  explicit CancelChannel(size_t cap) : cap_(cap) {}
  enum class Offer { Queued, Full, Closed };
  Offer try_send(std::string id);
  bool recv(std::string& out);  // false once closed and drained
  void close();

 private:
  runtime::Mutex mu_;
  runtime::CondVar cv_;
  std::deque<std::string> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  size_t cap_;
};

struct RunState {
  explicit RunState(size_t n) : slots(n) {
    for (size_t i = 0; i < n; ++i) children.push_back(std::make_unique<ChildEntry>());
  }
  SlotTable slots;
  WaitingCancels waiting_cancels;
  std::vector<std::unique_ptr<ChildEntry>> children;
  std::shared_ptr<ResultSink> results;
  std::shared_ptr<LinkHolders> links;
  bool steps_relay = false;
  // The pool's shutdown has begun: a child lost from now on was stopped
  // with the pool (killed at the drain deadline), not failed by its job.
  std::atomic<bool> winding_down{false};

  // Signalled whenever a slot empties, so a dispatch waiting for an idle child
  // wakes. idle_mu guards no member: the slots lock themselves, and the
  // dispatcher's wait is bounded, so the mutex only pairs with the wait.
  runtime::Mutex idle_mu;
  runtime::CondVar idle_cv;
  void notify_idle() {
    {
      runtime::MutexLock lk(idle_mu);
    }
    idle_cv.notify_all();
  }
};

// Lowers a child's in-flight counter without wrapping below zero.
inline void decrement(std::atomic<uint32_t>& c) {
  uint32_t v = c.load();
  while (v > 0 && !c.compare_exchange_weak(v, v - 1)) {
  }
}

int64_t elapsed_ns(MonoClock::time_point since);

}  // namespace orvane::prefork::detail
