// Run-control state. Thread-safety: see run_control.hpp.
#include "python/py_queue/run_control.hpp"

namespace orvane::py_queue {

void RunControl::begin_run() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++live_runs_;
}

void RunControl::end_run() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t n = live_runs_;
  live_runs_ = n == 0 ? 0 : n - 1;
  if (n <= 1) {
    stop_requested_ = false;
    stop_outlived_a_run_ = false;
    draining_.clear();
  }
}

void RunControl::request_shutdown() {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_requested_ = true;
}

bool RunControl::request_drain(std::string_view worker_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return draining_.emplace(worker_id).second;
}

void RunControl::finish_drain(std::string_view worker_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = draining_.find(worker_id); it != draining_.end()) draining_.erase(it);
}

bool RunControl::stop_requested(std::string_view worker_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_requested_ || draining_.contains(worker_id);
}

void RunControl::run_ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_requested_) stop_outlived_a_run_ = true;
}

bool RunControl::stop_left_over() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_requested_ && stop_outlived_a_run_;
}

uint64_t RunControl::live_runs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_runs_;
}

}  // namespace orvane::py_queue
