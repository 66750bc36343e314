// RunResultSink: see run_result_sink.hpp.
#include "core/worker_run/run_result_sink.hpp"

#include <chrono>

namespace orvane::worker_run {

using scheduler::JobResult;

bool RunResultSink::keep(JobResult& result) {
  runtime::MutexLock lock(mutex_);
  // Kept rather than dropped while the run can still settle it: the attempt
  // ran, and leaving its job Running would have another worker run it again.
  if (phase_ == Phase::Finished) return false;
  kept_.push_back(std::move(result));
  return true;
}

bool RunResultSink::send(JobResult result) {
  for (;;) {
    {
      runtime::MutexLock lock(mutex_);
      if (phase_ == Phase::Finished) return false;
    }
    // Bounded so that a close() between two checks is never missed for long.
    switch (sender_.send_for(result, std::chrono::milliseconds(100))) {
      case runtime::SendStatus::Sent:
        return true;
      case runtime::SendStatus::Closed:
        keep(result);
        return false;
      case runtime::SendStatus::Full:
        break;
    }
  }
}

ResultSink::Offer RunResultSink::try_send(JobResult& result) {
  {
    runtime::MutexLock lock(mutex_);
    if (phase_ == Phase::Finished) return Offer::Dropped;
  }
  switch (sender_.try_send(result)) {
    case runtime::SendStatus::Sent:
      return Offer::Sent;
    case runtime::SendStatus::Full:
      return Offer::Full;
    case runtime::SendStatus::Closed:
      break;
  }
  return keep(result) ? Offer::Kept : Offer::Dropped;
}

void RunResultSink::give_back(Job job) {
  runtime::MutexLock lock(mutex_);
  if (phase_ != Phase::Finished) given_back_.push_back(std::move(job));
}

void RunResultSink::close() {
  {
    runtime::MutexLock lock(mutex_);
    if (phase_ == Phase::Open) phase_ = Phase::Closed;
  }
  sender_.close();
}

std::vector<JobResult> RunResultSink::take_kept() {
  runtime::MutexLock lock(mutex_);
  return std::exchange(kept_, {});
}

std::vector<Job> RunResultSink::take_given_back() {
  runtime::MutexLock lock(mutex_);
  return std::exchange(given_back_, {});
}

void RunResultSink::finish() {
  {
    runtime::MutexLock lock(mutex_);
    phase_ = Phase::Finished;
    kept_.clear();
    given_back_.clear();
  }
  sender_.close();
}

}  // namespace orvane::worker_run
