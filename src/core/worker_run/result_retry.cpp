// ResultRetryQueue: see result_retry.hpp.
#include "core/worker_run/result_retry.hpp"

#include <algorithm>
#include <variant>

namespace orvane::worker_run {

using scheduler::JobResult;

size_t result_bytes(const JobResult& r) {
  size_t n = sizeof(JobResult) + r.job_id().size() + r.task_name().size();
  if (const auto* ok = std::get_if<scheduler::JobSuccess>(&r.value); ok && ok->result) n += ok->result->size();
  if (const auto* f = std::get_if<scheduler::JobFailure>(&r.value)) n += f->error.size();
  return n;
}

ResultRetryQueue::ResultRetryQueue(Limits limits, Now now)
    : limits_(limits), now_(std::move(now)), delay_(limits.first_delay), due_(this->now() + limits.first_delay) {}

bool ResultRetryQueue::keep(JobResult result) {
  const size_t weight = result_bytes(result);
  if (kept_.size() >= limits_.max_results || bytes_ + weight > limits_.max_bytes) {
    dropped_.push_back(result.job_id());
    return false;
  }
  // The first result of a quiet queue waits one delay: its write has just
  // failed.
  if (kept_.empty()) {
    due_ = std::max(due_, now() + delay_);
    bring_forward();
  }
  bytes_ += weight;
  kept_.push_back(std::move(result));
  return true;
}

std::vector<JobResult> ResultRetryQueue::take_due() {
  if (kept_.empty() || now() < due_) return {};
  return take_all();
}

std::vector<JobResult> ResultRetryQueue::take_all() {
  std::vector<JobResult> out(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
  kept_.clear();
  bytes_ = 0;
  return out;
}

void ResultRetryQueue::round(bool any_written) {
  if (any_written) {
    // The store answers: what it refused this round is tried again soon,
    // but not in a tight loop should it keep refusing one result.
    delay_ = limits_.first_delay;
    due_ = now() + delay_;
    bring_forward();
    return;
  }
  delay_ = std::min(delay_ * 2, limits_.max_delay);
  due_ = now() + delay_;
  bring_forward();
}

void ResultRetryQueue::try_by(Clock::time_point latest) {
  latest_ = latest_ ? std::min(*latest_, latest) : latest;
  bring_forward();
}

void ResultRetryQueue::bring_forward() {
  // Past the last try the back-off stands: the run's end makes the last.
  if (latest_ && now() < *latest_) due_ = std::min(due_, *latest_);
}

}  // namespace orvane::worker_run
