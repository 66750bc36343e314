// The process's workflow submission turn; see submission_turn.hpp.
#include "workflows/submission_turn.hpp"

namespace orvane::workflows {

// Leaked on purpose: a daemon thread may still submit while the process exits.
SubmissionTurn& SubmissionTurn::process() {
  static SubmissionTurn* turn = new SubmissionTurn;
  return *turn;
}

void SubmissionTurn::take() {
  runtime::MutexLock lock(mutex_);
  freed_.wait(mutex_, [this]() REQUIRES(mutex_) { return !taken_; });
  taken_ = true;
}

void SubmissionTurn::give() {
  {
    runtime::MutexLock lock(mutex_);
    taken_ = false;
  }
  freed_.notify_one();
}

SubmissionTurn::Hold::Hold() { process().take(); }
SubmissionTurn::Hold::~Hold() { process().give(); }

}  // namespace orvane::workflows
