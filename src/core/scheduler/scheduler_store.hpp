// The storage operations the scheduler uses, as one interface. The scheduler
// is written against this seam so that it does not depend on which facade or
// backend answers; an adapter over the storage facade implements it, and
// tests can wrap a real backend to inject faults (fail the Nth call).
//
// Thread-safety: implementations must be safe for concurrent calls from the
// run loop and the result loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records/claim_outcome.hpp"
#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/scheduler/circuit_breaker_state.hpp"
#include "core/scheduler/wake_source.hpp"

namespace orvane::storage {
class Storage;
}

namespace orvane::scheduler {

using OptNs = std::optional<std::string>;
using LifoSet = std::unordered_map<std::string, bool>;

struct ClaimedBatch {
  std::vector<Job> claimed;  // now Running, in claim order
  // One per claimed job when the store wrote the owner's execution claims
  // with the claim itself; empty when the caller must write them.
  std::vector<uint64_t> epochs;
  std::vector<Job> expired;  // already taken out of the queue
  // A one-job claim's place in the claim order (dequeue), set by the store
  // with its job: side-by-side claims are dispatched in this order.
  storage::ClaimOrder order;
};

struct ExecutionClaim {
  bool taken = false;
  uint64_t epoch = 0;
};

struct SuccessEntry {
  std::string job_id;
  std::string task_name;
  std::optional<std::vector<uint8_t>> result;
  int64_t wall_time_ns = 0;
  // The attempt's hold on the job, which fences the completion.
  std::optional<storage::AttemptFence> fence;
};

class SchedulerStore {
 public:
  virtual ~SchedulerStore() = default;

  // The most jobs one poll pass claims when no batch size is configured
  // (Storage::claim_batch_factor).
  virtual uint32_t claim_batch_factor() const = 0;
  // How many one-job claims a pass may run side by side
  // (Storage::claim_concurrency); 1 runs them one at a time.
  virtual uint32_t claim_concurrency() const { return 1; }

  // Claims. With an owner, SQL stores write the execution claims in the
  // claim's transaction (see ClaimedBatch::epochs).
  virtual Result<ClaimedBatch> claim_batch(const std::vector<std::string>& queues, int64_t now, const OptNs& ns,
                                           uint32_t limit, const LifoSet& lifo,
                                           std::optional<std::string_view> owner) = 0;
  virtual Result<ClaimedBatch> dequeue(const std::vector<std::string>& queues, int64_t now, const OptNs& ns,
                                       const LifoSet& lifo, std::optional<std::string_view> owner) = 0;
  virtual Result<ExecutionClaim> claim_execution(const std::string& job_id, const std::string& owner) = 0;
  virtual Result<std::vector<ExecutionClaim>> claim_executions(const std::vector<std::string>& ids,
                                                               const std::string& owner) = 0;
  virtual Status clear_execution_claim(const std::string& job_id, const OptNs& ns) = 0;
  virtual Status reschedule(const std::string& job_id, int64_t run_at, const OptNs& ns) = 0;
  virtual Result<storage::FenceCheck> check_fence(const std::string& job_id, const std::string& owner, int32_t attempt,
                                                  std::optional<uint64_t> epoch, const OptNs& ns) = 0;

  // Settling
  // Fenced by the fence in the completion's own transaction (Storage::complete_job).
  virtual Result<storage::FenceCheck> complete_job(const std::string& job_id,
                                                   const std::optional<std::vector<uint8_t>>& result, const OptNs& ns,
                                                   const std::optional<storage::AttemptFence>& fence) = 0;
  virtual Result<std::vector<storage::FenceCheck>> complete_batch(const std::vector<SuccessEntry>& entries,
                                                                  const OptNs& ns) = 0;
  virtual Status record_metric(const std::string& task, const std::string& job_id, int64_t wall_ns,
                               std::optional<int64_t> memory, bool succeeded, const OptNs& ns) = 0;
  virtual Status record_job_error(const std::string& job_id, int32_t attempt, const std::string& error,
                                  const OptNs& ns) = 0;
  virtual Result<std::optional<Job>> get_job(const std::string& job_id, const OptNs& ns) = 0;
  virtual Status mark_cancelled(const std::string& job_id, const OptNs& ns) = 0;
  // With a fence, ClaimLost when the attempt no longer runs under that claim
  // (nothing written). With a failed attempt, its error row is written in the
  // same transaction.
  virtual Status schedule_retry(const std::string& job_id, int64_t run_at, const OptNs& ns,
                                const std::optional<storage::AttemptFence>& fence,
                                const std::optional<storage::FailedAttempt>& failed) = 0;
  // Returns the pending dependents the move failed with "dependency failed".
  virtual Result<std::vector<Job>> move_to_dead_letter(const Job& job, const std::string& error,
                                                       const std::optional<std::string>& metadata, bool shed,
                                                       const std::optional<storage::AttemptFence>& fence,
                                                       const std::optional<storage::FailedAttempt>& failed) = 0;

  // Admission state
  virtual Result<bool> acquire_rate_limit(std::string_view key, uint32_t tokens, double capacity,
                                          double refill_per_sec) = 0;
  virtual Result<std::vector<std::string>> list_paused_queues(const OptNs& ns) = 0;
  virtual Result<std::optional<CircuitBreakerState>> get_circuit_breaker(const std::string& task) = 0;
  virtual Status save_circuit_breaker(const CircuitBreakerState& state) = 0;
  // Writes `state` only while the stored breaker is still `expected` (absent:
  // while the task has none); false when another writer came first.
  virtual Result<bool> save_circuit_breaker_if(const std::optional<CircuitBreakerState>& expected,
                                               const CircuitBreakerState& state) = 0;

  // Concurrency caps
  virtual Result<std::optional<int64_t>> namespace_max_running(const OptNs& ns) = 0;
  virtual Result<int64_t> count_namespace_jobs(const OptNs& ns, int32_t status) = 0;
  virtual Result<int64_t> running_in_queue(const std::string& queue, const OptNs& ns) = 0;
  virtual Result<int64_t> count_running_by_task(const std::string& task, const OptNs& ns) = 0;

  // Announces a run time that is already due through the backend's push
  // dispatch (Storage::notify_or_defer). Never fails.
  virtual void announce_due(const OptNs& ns, const std::string& queue, int64_t time) = 0;

  // Push dispatch: starts the backend's wake source for the scheduler's
  // namespace and queues (Storage::listen_for_wakes; on SQLite its in-process
  // wake handle, marked as listened to, so that completions wake released
  // dependents; on Redis the listener of the queues' notify channels), or
  // none when it has no source.
  virtual std::unique_ptr<WakeSource> start_wake_source(const OptNs& ns, const std::vector<std::string>& queues) {
    (void)ns;
    (void)queues;
    return nullptr;
  }
  // Whether the run loop starts that source when the queue leaves
  // push_dispatch unset (Storage::push_dispatch_default).
  virtual bool push_dispatch_default() const { return false; }

  // The storage facade behind this store, for the maintenance tick, which
  // works on the facade directly; null for a store without one (no
  // maintenance then).
  virtual const storage::Storage* facade() const { return nullptr; }
};

}  // namespace orvane::scheduler
