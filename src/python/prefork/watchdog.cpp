// Watchdog thread body.
#include "python/prefork/watchdog.hpp"

#include "core/log/log.hpp"

namespace orvane::prefork {

// Runs a thread that sleeps one tick, sweeps the slots for expired jobs and repeats until stopped.
// Taking the record out makes this thread the one that settles the attempt, and only then does it
// kill the child and send the failure. Stopping cuts the sleep short but not a sweep, so join may
// wait for one.
Watchdog::Watchdog(std::shared_ptr<detail::RunState> state) : state_(std::move(state)) {
  thread_ = std::thread([this] { run(); });
}

Watchdog::~Watchdog() {
  stop();
  join();
}

void Watchdog::stop() {
  {
    runtime::MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void Watchdog::join() {
  if (thread_.joinable()) thread_.join();
}

void Watchdog::run() {
  set_thread_name("orvane-prefork-watchdog");
  for (;;) {
    {
      runtime::MutexLock lk(mu_);
      // Fixed once per round, so a spurious wakeup waits out the remainder instead of a fresh
      // interval.
      const auto tick = std::chrono::steady_clock::now() + kInterval;
      while (!stop_) {
        if (cv_.wait_until(mu_, tick) == std::cv_status::timeout) break;
      }
      if (stop_) return;
    }
    auto now = MonoClock::now();
    for (size_t i = 0; i < state_->slots.size(); ++i) {
      auto& child = *state_->children[i];
      // Read before the slot: a child that died on its own at the deadline may
      // be replaced meanwhile, and its successor must not be killed for it.
      uint64_t gen = child.generation.load();
      auto job = state_->slots.take_expired(i, now);
      if (!job) continue;
      ORVANE_LOG_WARN(detail::kWatchdogTarget, "[orvane] prefork child {} exceeded {}ms timeout on job {}, killing", i,
                      job->timeout_ms, job->job_id);
      {
        runtime::MutexLock lk(child.process_mu);
        if (child.process && child.generation.load() == gen) {
          child.process->kill();
          // Reaped under process_mu, which a respawn also takes, so the process cannot be swapped
          // between kill and wait.
          child.process->wait();
        }
      }
      detail::decrement(child.in_flight);
      // Comes after the slot is emptied and the counter lowered, so a woken dispatcher sees both,
      // and before the send, which may block.
      state_->notify_idle();
      bool sent = state_->results->send(PoolResult{
          ResultFailure{job->job_id, fmt::format("job timed out after {}ms", job->timeout_ms), job->task_name,
                        detail::elapsed_ns(job->dispatched_at), job->retry_count, job->max_retries, true, true},
          job->epoch});
      if (!sent) return;
    }
  }
}

}  // namespace orvane::prefork
