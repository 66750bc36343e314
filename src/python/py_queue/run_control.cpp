// Run-control state. Thread-safety: see run_control.hpp.
#include "python/py_queue/run_control.hpp"

#include <vector>

namespace orvane::py_queue {

// Counts live runs and keeps the stop and drain requests they share under one mutex. A request
// updates that state and copies the matching watch callbacks inside the lock, then calls them
// after releasing it. Each begin_run needs its end_run, because the last one out resets the
// requests.
void RunControl::begin_run() {
  runtime::MutexLock lock(mutex_);
  ++live_runs_;
}

void RunControl::end_run() {
  runtime::MutexLock lock(mutex_);
  const uint64_t n = live_runs_;
  live_runs_ = n == 0 ? 0 : n - 1;
  // Counts 0 and 1 both reset, but watches stay registered until unwatch_stop removes them.
  if (n <= 1) {
    stop_requested_ = false;
    stop_outlived_a_run_ = false;
    draining_.clear();
  }
}

void RunControl::request_shutdown() {
  std::vector<std::function<void()>> calls;
  {
    runtime::MutexLock lock(mutex_);
    stop_requested_ = true;
    for (const auto& [token, w] : watches_) calls.push_back(w.on_stop);
  }
  // A callback collected above can still run after another thread's unwatch_stop has returned, so
  // whatever it captures must outlive that.
  for (const auto& call : calls) call();
}

bool RunControl::request_drain(std::string_view worker_id) {
  std::vector<std::function<void()>> calls;
  bool added = false;
  {
    runtime::MutexLock lock(mutex_);
    added = draining_.emplace(worker_id).second;
    for (const auto& [token, w] : watches_) {
      // A repeated request for an id already draining collects nothing; once finish_drain removes
      // the id, a new request calls its watches again.
      if (added && w.worker_id == worker_id) calls.push_back(w.on_stop);
    }
  }
  for (const auto& call : calls) call();
  return added;
}

uint64_t RunControl::watch_stop(std::string worker_id, std::function<void()> on_stop) {
  runtime::MutexLock lock(mutex_);
  const uint64_t token = next_watch_++;
  watches_.emplace(token, Watch{std::move(worker_id), std::move(on_stop)});
  return token;
}

void RunControl::unwatch_stop(uint64_t token) {
  runtime::MutexLock lock(mutex_);
  watches_.erase(token);
}

void RunControl::finish_drain(std::string_view worker_id) {
  runtime::MutexLock lock(mutex_);
  if (auto it = draining_.find(worker_id); it != draining_.end()) draining_.erase(it);
}

bool RunControl::stop_requested(std::string_view worker_id) const {
  runtime::MutexLock lock(mutex_);
  return stop_requested_ || draining_.contains(worker_id);
}

void RunControl::run_ended() {
  runtime::MutexLock lock(mutex_);
  if (stop_requested_) stop_outlived_a_run_ = true;
}

bool RunControl::stop_left_over() const {
  runtime::MutexLock lock(mutex_);
  return stop_requested_ && stop_outlived_a_run_;
}

uint64_t RunControl::live_runs() const {
  runtime::MutexLock lock(mutex_);
  return live_runs_;
}

}  // namespace orvane::py_queue
