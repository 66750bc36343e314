// SideSettle: see side_settle.hpp.
#include "core/worker_run/side_settle.hpp"

#include <utility>

#include "core/runtime/wait_deadline.hpp"

namespace orvane::worker_run {

SideSettle::SideSettle(Settle settle) : settle_(std::move(settle)) {
  // The capture is evaluated on the constructing thread; asked for inside the lambda's body, the
  // deadline would be the helper thread's own.
  thread_ = std::thread([this, carried = runtime::carried_wait_deadline()] {
    runtime::CarryWaitDeadline carry(carried);
    serve();
  });
}

SideSettle::~SideSettle() {
  {
    runtime::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void SideSettle::serve() {
  runtime::MutexLock lock(mutex_);
  for (;;) {
    // A batch handed over is settled even when stopping: its attempts ran.
    changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return work_ || stopping_; });
    // Tests the batch, not the stop flag: with both set, the batch is settled first and the next
    // turn returns.
    if (!work_) return;
    // A moved-from optional still holds a value, so without the exchange the next wait would pass
    // at once and settle an already moved batch.
    std::vector<scheduler::JobResult> batch = std::move(*std::exchange(work_, std::nullopt));
    const bool retrying = retrying_;
    lock.unlock();
    SettledBatch settled = settle_(std::move(batch), retrying);
    lock.lock();
    done_ = std::move(settled);
    changed_.notify_all();
  }
}

void SideSettle::start(std::vector<scheduler::JobResult> batch, bool retrying) {
  {
    runtime::MutexLock lock(mutex_);
    work_ = std::move(batch);
    retrying_ = retrying;
  }
  changed_.notify_all();
}

SettledBatch SideSettle::wait() {
  runtime::MutexLock lock(mutex_);
  changed_.wait(mutex_, [&]() REQUIRES(mutex_) { return done_.has_value(); });
  // Empties done_ so that the next wait() blocks for its own batch.
  return std::move(*std::exchange(done_, std::nullopt));
}

}  // namespace orvane::worker_run
