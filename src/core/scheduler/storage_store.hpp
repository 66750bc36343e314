// The scheduler's store over the storage facade: every operation dispatches
// to the facade of the same name. Thread-safety: safe from any thread (the
// facade is).
#pragma once

#include "core/scheduler/scheduler_store.hpp"
#include "core/storage/storage.hpp"

namespace orvane::scheduler {

// Lets scheduler code written against SchedulerStore run on a storage facade that this class holds
// by value. Two small tuning getters are answered inline, and the remaining operations are
// declared here as overrides. Failures come back as values: a Status or Result tells whether the
// call itself succeeded, while a bool, optional or FenceCheck inside the Result carries the
// answer. Callers therefore have two things to check.
class StorageStore : public SchedulerStore {
 public:
  // The facade is taken by value and moved in, so the caller decides whether to copy its own or
  // hand it over.
  explicit StorageStore(storage::Storage storage) : storage_(std::move(storage)) {}

  // The reference points into this store and must not outlive it.
  const storage::Storage& storage() const { return storage_; }

  // Asked of the facade on each call and not cached here, as is the concurrency below.
  uint32_t claim_batch_factor() const override { return storage_.claim_batch_factor(); }
  uint32_t claim_concurrency() const override { return storage_.claim_concurrency(); }
  // The owner is a borrowed view, so its characters must stay alive for the call; an absent owner
  // is a different value from an empty one.
  Result<ClaimedBatch> claim_batch(const std::vector<std::string>& queues, int64_t now, const OptNs& ns, uint32_t limit,
                                   const LifoSet& lifo, std::optional<std::string_view> owner) override;
  Result<ClaimedBatch> dequeue(const std::vector<std::string>& queues, int64_t now, const OptNs& ns,
                               const LifoSet& lifo, std::optional<std::string_view> owner) override;
  Result<ExecutionClaim> claim_execution(const std::string& job_id, const std::string& owner) override;
  // One Result covers the whole list, so an error is not tied to a single id.
  Result<std::vector<ExecutionClaim>> claim_executions(const std::vector<std::string>& ids,
                                                       const std::string& owner) override;
  Status clear_execution_claim(const std::string& job_id, const OptNs& ns) override;
  Status reschedule(const std::string& job_id, int64_t run_at, const OptNs& ns) override;
  Result<storage::FenceCheck> check_fence(const std::string& job_id, const std::string& owner, int32_t attempt,
                                          std::optional<uint64_t> epoch, const OptNs& ns) override;
  // An absent result and a present but empty byte vector are distinct arguments.
  Result<storage::FenceCheck> complete_job(const std::string& job_id, const std::optional<std::vector<uint8_t>>& result,
                                           const OptNs& ns, const std::optional<storage::AttemptFence>& fence) override;
  Result<std::vector<storage::FenceCheck>> complete_batch(const std::vector<SuccessEntry>& entries,
                                                          const OptNs& ns) override;
  Status record_metric(const std::string& task, const std::string& job_id, int64_t wall_ns,
                       std::optional<int64_t> memory, bool succeeded, const OptNs& ns) override;
  Status record_job_error(const std::string& job_id, int32_t attempt, const std::string& error,
                          const OptNs& ns) override;
  // Three outcomes are possible: an error, a successful call without a job, and a job.
  Result<std::optional<Job>> get_job(const std::string& job_id, const OptNs& ns) override;
  Status mark_cancelled(const std::string& job_id, const OptNs& ns) override;
  Status schedule_retry(const std::string& job_id, int64_t run_at, const OptNs& ns,
                        const std::optional<storage::AttemptFence>& fence,
                        const std::optional<storage::FailedAttempt>& failed) override;
  Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error,
                                               const std::optional<std::string>& metadata, bool shed,
                                               const std::optional<storage::AttemptFence>& fence,
                                               const std::optional<storage::FailedAttempt>& failed) override;
  // False is an answer and not an error, so testing the Result alone does not tell whether the
  // tokens were granted.
  Result<bool> acquire_rate_limit(std::string_view key, uint32_t tokens, double capacity,
                                  double refill_per_sec) override;
  Result<std::vector<std::string>> list_paused_queues(const OptNs& ns) override;
  Result<std::optional<CircuitBreakerState>> get_circuit_breaker(const std::string& task) override;
  Status save_circuit_breaker(const CircuitBreakerState& state) override;
  Result<bool> save_circuit_breaker_if(const std::optional<CircuitBreakerState>& expected,
                                       const CircuitBreakerState& state) override;
  // An empty optional is distinct from a limit of zero.
  Result<std::optional<int64_t>> namespace_max_running(const OptNs& ns) override;
  Result<int64_t> count_namespace_jobs(const OptNs& ns, int32_t status) override;
  Result<int64_t> running_in_queue(const std::string& queue, const OptNs& ns) override;
  Result<int64_t> count_running_by_task(const std::string& task, const OptNs& ns) override;
  // Returns nothing, so a caller cannot learn of a failure from a return value.
  void announce_due(const OptNs& ns, const std::string& queue, int64_t time) override;
  std::unique_ptr<WakeSource> start_wake_source(const OptNs& ns, const std::vector<std::string>& queues) override;
  bool push_dispatch_default() const override;
  // Points at the member, so it is never null here and dies with the store.
  const storage::Storage* facade() const override { return &storage_; }

 private:
  storage::Storage storage_;
};

}  // namespace orvane::scheduler
