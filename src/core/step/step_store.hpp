// The interface a step session writes through: the storage step store of a
// worker that holds the job's claim, or the relay of an attached executor.
// Implementations say which of their calls are safe from which thread; the
// session calls one at a time, under its own lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/step_records.hpp"

namespace orvane::step {

class StepStore {
 public:
  virtual ~StepStore() = default;
  virtual bool supports_steps() const = 0;
  // The job's recorded steps in position order.
  virtual Result<std::vector<StepRecord>> load(std::string_view job_id, const std::optional<std::string>& ns) = 0;
  // True when the identical step was already recorded at that position.
  virtual Result<bool> commit_run(const StepCommit& step, const StepLimits& limits,
                                  const std::optional<std::string>& ns) = 0;
  // Records the sleep (or finds it recorded), gives up the claim and parks the
  // job until the deadline in force, which it returns.
  virtual Result<SleepCommit> commit_sleep(const StepCommit& step, int64_t wake_at, const StepLimits& limits,
                                           const std::optional<std::string>& ns) = 0;
};

}  // namespace orvane::step
