// The step store of a worker that holds the job's execution claim: every
// commit goes to storage fenced on the worker's lease (owner and attempt).
// Thread-safety: safe from any thread (the storage handle is); the session
// calls it one operation at a time.
#pragma once

#include <utility>

#include "core/step/step_store.hpp"
#include "core/storage/storage.hpp"

namespace orvane::storage {

class StorageStepStore final : public step::StepStore {
 public:
  StorageStepStore(Storage storage, StepLease lease) : storage_(std::move(storage)), lease_(std::move(lease)) {}

  bool supports_steps() const override { return true; }
  Result<std::vector<StepRecord>> load(std::string_view job_id, const std::optional<std::string>& ns) override {
    return storage_.load_steps(job_id, ns);
  }
  Result<bool> commit_run(const StepCommit& step, const StepLimits& limits,
                          const std::optional<std::string>& ns) override {
    return storage_.commit_run(lease_, step, limits, ns);
  }
  Result<SleepCommit> commit_sleep(const StepCommit& step, int64_t wake_at, const StepLimits& limits,
                                   const std::optional<std::string>& ns) override {
    return storage_.commit_sleep(lease_, step, wake_at, limits, ns);
  }

 private:
  Storage storage_;
  StepLease lease_;
};

}  // namespace orvane::storage
