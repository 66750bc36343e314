// The run's heartbeat thread; see heartbeat.hpp.
#include "core/worker_run/heartbeat.hpp"

#include <pthread.h>

#include <algorithm>

#include "core/log/log.hpp"
#include "core/runtime/wait_deadline.hpp"

namespace orvane::worker_run {

namespace {
constexpr std::string_view kHeartbeatTarget = "_orvane::py_queue::worker";
}

// The interval is raised to at least 1 ms, since zero would make the loop beat without pause.
// thread_ is declared last, so the mutex, condition and flag that run() uses exist before it
// starts.
Heartbeat::Heartbeat(worker_presence::WorkerPresence& presence, std::string worker_id,
                     std::chrono::milliseconds interval, std::function<void()> on_draining)
    : presence_(presence),
      worker_id_(std::move(worker_id)),
      interval_(std::max(interval, std::chrono::milliseconds(1))),
      on_draining_(std::move(on_draining)),
      // Carries the run's wait deadline: the stop joins a beat in progress.
      thread_([this, carried = runtime::carried_wait_deadline()] {
        runtime::CarryWaitDeadline carry(carried);
        run();
      }) {}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::stop() {
  {
    runtime::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined with mutex_ released, because run() must retake it to see stopping_. After the first
  // stop the thread is no longer joinable, so the destructor's call passes through.
  if (thread_.joinable()) thread_.join();
}

void Heartbeat::run() {
  pthread_setname_np(pthread_self(), "orvane-heartbeat");
  bool failing = false;
  runtime::MutexLock lock(mutex_);
  for (;;) {
    // True only when stopping; a time-out gives false and leads to a beat. The predicate is tested
    // before sleeping, so a stop set during a beat ends the loop without another interval.
    if (wake_.wait_for(mutex_, interval_, [this]() REQUIRES(mutex_) { return stopping_; })) return;
    lock.unlock();
    auto beat = presence_.beat(worker_id_);
    if (!beat) {
      // Once per outage: a store that is down would repeat it every beat.
      if (!failing) {
        ORVANE_LOG_WARN(kHeartbeatTarget, "[orvane] heartbeat for worker {} failed: {}", worker_id_,
                        beat.error().message());
      }
      failing = true;
    } else {
      if (failing) ORVANE_LOG_INFO(kHeartbeatTarget, "[orvane] heartbeat for worker {} recovered", worker_id_);
      failing = false;
      // Called again on each beat that still reads draining, so the callback must bear repeats.
      if (beat->draining && on_draining_) on_draining_();
    }
    lock.lock();
  }
}

}  // namespace orvane::worker_run
