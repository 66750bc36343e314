// RunResultSink: see run_result_sink.hpp.
#include "core/worker_run/run_result_sink.hpp"

#include <chrono>

namespace orvane::worker_run {

using scheduler::JobResult;

// Refuses only once finished, leaving the result unmoved. The phase is tested under the lock
// finish() clears the list under, so a result is either listed before the clearing or refused.
bool RunResultSink::keep(JobResult& result) {
  runtime::MutexLock lock(mutex_);
  // Kept rather than dropped while the run can still settle it: the attempt
  // ran, and leaving its job Running would have another worker run it again.
  if (phase_ == Phase::Finished) return false;
  kept_.push_back(std::move(result));
  return true;
}

// The key is built before the offer, so the caller can release the same hold even after the result
// has been moved from.
std::vector<scheduler::ResultsInHand::Key> RunResultSink::hold(const JobResult& result) {
  std::vector<scheduler::ResultsInHand::Key> key{{result.job_id(), result.epoch}};
  if (in_hand_) in_hand_->hold(key);
  return key;
}

bool RunResultSink::send(JobResult result) {
  const auto key = hold(result);
  for (;;) {
    {
      // Locked only for the look at the phase: held through the wait below, it would stall close()
      // and finish() for up to 100 ms a turn.
      runtime::MutexLock lock(mutex_);
      if (phase_ == Phase::Finished) break;
    }
    // Bounded so that a close() between two checks is never missed for long.
    switch (sender_.send_for(result, std::chrono::milliseconds(100))) {
      case runtime::SendStatus::Sent:
        return true;
      case runtime::SendStatus::Closed:
        // Returning here leaves the hold in place, since the kept result is yet to be settled; a
        // refusal goes on to the release below.
        if (keep(result)) return false;
        break;
      case runtime::SendStatus::Full:
        continue;
    }
    break;
  }
  if (in_hand_) in_hand_->release(key);
  return false;
}

ResultSink::Offer RunResultSink::try_send(JobResult& result) {
  {
    runtime::MutexLock lock(mutex_);
    if (phase_ == Phase::Finished) return Offer::Dropped;
  }
  const auto key = hold(result);
  Offer offer = Offer::Dropped;
  switch (sender_.try_send(result)) {
    case runtime::SendStatus::Sent:
      return Offer::Sent;
    case runtime::SendStatus::Full:
      offer = Offer::Full;
      break;
    case runtime::SendStatus::Closed:
      // finish() may have run since the phase check above; keep() then refuses, the offer stays
      // Dropped and the hold is released.
      if (keep(result)) return Offer::Kept;
      break;
  }
  if (in_hand_) in_hand_->release(key);
  return offer;
}

void RunResultSink::give_back(Job job) {
  runtime::MutexLock lock(mutex_);
  if (phase_ != Phase::Finished) given_back_.push_back(std::move(job));
}

void RunResultSink::close() {
  {
    runtime::MutexLock lock(mutex_);
    // Only Open moves on, so a close() after finish() cannot set the phase back to Closed and have
    // results kept again.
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
