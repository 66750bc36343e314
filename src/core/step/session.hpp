// The durable steps of one attempt over a step store: opening (one load),
// the caps, the store commits and the run key. The Python StepSession wraps
// one of these behind its lock; this class has no lock of its own and must be
// used by one thread at a time.
//
//   open --begin_run (fresh)--> pending --commit_run--> idle
//   open --begin_run (replay)--> idle (nothing written)
//   idle --sleep (new or re-armed)--> committed: the claim is released and
//        the job pending until the deadline; the attempt is over
//   a failed store commit leaves the pending step: the same token may be
//   committed again, nothing else may begin.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/step/sequence.hpp"
#include "core/step/step_store.hpp"

namespace orvane::step {

struct RunDecision {
  std::optional<std::string> memoized;  // the replayed result; none: run the closure
  std::string step_key;
  std::string idempotency_key;
  std::optional<PendingStep> token;  // present exactly when memoized is none
};

struct SleepResult {
  std::string step_key;
  bool elapsed = false;
  int64_t wake_at = 0;
};

class Session {
 public:
  static Result<Session> open(std::unique_ptr<StepStore> store, const Job& job, StepLimits limits);

  Result<RunDecision> begin_run(std::string_view name, const std::optional<std::string>& explicit_key);
  // `token` must be the pending step: anything else is refused before the
  // store is asked, and the pending step is cleared only once the store
  // recorded the commit.
  Status commit_run(const PendingStep& token, std::string encoded);
  Result<SleepResult> sleep(const std::optional<std::string>& name, const std::optional<std::string>& explicit_key,
                            int64_t candidate_wake_at, int64_t now);

  const std::string& run_key() const { return run_key_; }
  std::string idempotency_key(std::string_view step_key) const;
  // The warning about recorded steps never replayed, or none.
  std::optional<std::string> unrun_steps_warning() const { return sequence_.unrun_steps_warning(); }

 private:
  Session(std::unique_ptr<StepStore> store, std::string job_id, std::string run_key, std::optional<std::string> ns,
          StepLimits limits, StepSequence sequence);
  Status check_caps(std::string_view step_key, uint64_t length) const;

  std::unique_ptr<StepStore> store_;
  std::string job_id_;
  std::string run_key_;
  std::optional<std::string> ns_;
  StepLimits limits_;
  StepSequence sequence_;
};

// Logs `text` as the unrun-steps warning (target orvane_core::step::session).
void log_unrun_steps(const std::string& text);

}  // namespace orvane::step
