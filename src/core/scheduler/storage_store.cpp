// Dispatch of the scheduler's store onto the storage facade; see storage_store.hpp.
#include "core/scheduler/storage_store.hpp"

#include "core/quota/admission.hpp"

namespace orvane::scheduler {

namespace {

// Adapts the storage facade to the scheduler's store interface, mostly by passing arguments and
// results straight through. The work done here is translation: signed epochs become unsigned and
// back, single claims become batches, result bytes become strings, and running counts and caps are
// picked out of wider records. The class keeps no retry or locking logic in this code, so errors
// from the facade go back to the caller.
ExecutionClaim to_claim(const std::optional<int64_t>& epoch) {
  // An absent epoch gives taken false with epoch 0, while a stored 7 gives taken true with 7.
  // Callers must therefore test taken, since an epoch of 0 alone does not say that the claim was
  // lost.
  if (!epoch) return {};
  return {true, static_cast<uint64_t>(*epoch)};
}

}  // namespace

Result<ClaimedBatch> StorageStore::claim_batch(const std::vector<std::string>& queues, int64_t now, const OptNs& ns,
                                               uint32_t limit, const LifoSet& lifo,
                                               std::optional<std::string_view> owner) {
  auto r = storage_.claim_batch(queues, now, ns, limit, lifo, owner);
  ORVANE_TRY(r);
  // The braces fill the fields in declaration order: claimed, epochs, expired. Reordering
  // ClaimedBatch would break this line, and order keeps its default because only a one-job claim
  // sets it.
  ClaimedBatch out{std::move(r->claimed), {}, std::move(r->expired)};
  // Stays empty when the facade returned no epochs, which tells the caller that it has to write
  // the execution claims itself.
  for (int64_t e : r->epochs) out.epochs.push_back(static_cast<uint64_t>(e));
  return out;
}

Result<ClaimedBatch> StorageStore::dequeue(const std::vector<std::string>& queues, int64_t now, const OptNs& ns,
                                           const LifoSet& lifo, std::optional<std::string_view> owner) {
  auto r = storage_.dequeue(queues, now, ns, lifo, owner);
  ORVANE_TRY(r);
  ClaimedBatch out;
  // A claim that found no job is a success with an empty claimed list, not an error; it can still
  // carry expired jobs.
  if (r->claimed) out.claimed.push_back(std::move(*r->claimed));
  // The epoch is added only together with its job, so that epochs[i] always belongs to claimed[i].
  // Without an owner's claim the list stays empty.
  if (r->claimed && r->epoch) out.epochs.push_back(static_cast<uint64_t>(*r->epoch));
  out.order = std::move(r->order);
  out.expired = std::move(r->expired);
  return out;
}

Result<ExecutionClaim> StorageStore::claim_execution(const std::string& job_id, const std::string& owner) {
  auto r = storage_.claim_execution(job_id, owner);
  ORVANE_TRY(r);
  return to_claim(*r);
}

Result<std::vector<ExecutionClaim>> StorageStore::claim_executions(const std::vector<std::string>& ids,
                                                                   const std::string& owner) {
  auto r = storage_.claim_executions(ids, owner);
  ORVANE_TRY(r);
  std::vector<ExecutionClaim> out;
  out.reserve(r->size());
  // One entry is produced per facade result, in the same order, including those not taken, so that
  // positions are not shifted by a lost claim.
  for (const auto& e : *r) out.push_back(to_claim(e));
  return out;
}

Status StorageStore::clear_execution_claim(const std::string& job_id, const OptNs& ns) {
  return storage_.clear_execution_claim(job_id, ns);
}

Status StorageStore::reschedule(const std::string& job_id, int64_t run_at, const OptNs& ns) {
  return storage_.reschedule(job_id, run_at, ns);
}

Result<storage::FenceCheck> StorageStore::check_fence(const std::string& job_id, const std::string& owner,
                                                      int32_t attempt, std::optional<uint64_t> epoch, const OptNs& ns) {
  std::optional<int64_t> e;
  // Reverses the cast made in to_claim(), so the facade compares the same number it handed out. An
  // absent epoch stays absent instead of turning into 0, which would be a real value to compare.
  if (epoch) e = static_cast<int64_t>(*epoch);
  return storage_.check_fence(job_id, owner, attempt, e, ns);
}

Result<storage::FenceCheck> StorageStore::complete_job(const std::string& job_id,
                                                       const std::optional<std::vector<uint8_t>>& result,
                                                       const OptNs& ns,
                                                       const std::optional<storage::AttemptFence>& fence) {
  return storage_.complete_job(job_id, result, ns, fence);
}

Result<std::vector<storage::FenceCheck>> StorageStore::complete_batch(const std::vector<SuccessEntry>& entries,
                                                                      const OptNs& ns) {
  std::vector<storage::BatchCompletion> batch;
  batch.reserve(entries.size());
  for (const auto& e : entries) {
    std::optional<std::string> bytes;
    // A job without a result stays distinct from one whose result is zero bytes long: the first
    // leaves the optional unset, the second holds an empty string. The bytes are copied because
    // the entries are const and remain the caller's.
    if (e.result) bytes.emplace(e.result->begin(), e.result->end());
    // The initialiser is positional, so its order has to follow the fields of BatchCompletion. The
    // fence travels with each entry, which lets the facade answer for every job separately.
    batch.push_back({e.job_id, e.task_name, std::move(bytes), e.wall_time_ns, e.fence});
  }
  return storage_.complete_batch(batch, ns);
}

Status StorageStore::record_metric(const std::string& task, const std::string& job_id, int64_t wall_ns,
                                   std::optional<int64_t> memory, bool succeeded, const OptNs& ns) {
  return storage_.record_metric(task, job_id, wall_ns, memory, succeeded, ns);
}

Status StorageStore::record_job_error(const std::string& job_id, int32_t attempt, const std::string& error,
                                      const OptNs& ns) {
  return storage_.record_job_error(job_id, attempt, error, ns);
}

Result<std::optional<Job>> StorageStore::get_job(const std::string& job_id, const OptNs& ns) {
  return storage_.get_job(job_id, ns);
}

Status StorageStore::mark_cancelled(const std::string& job_id, const OptNs& ns) {
  auto r = storage_.mark_cancelled(job_id, ns);
  // The facade returns a value with its success that this interface has no place for; only the
  // error is passed on.
  ORVANE_TRY(r);
  return {};
}

Status StorageStore::schedule_retry(const std::string& job_id, int64_t run_at, const OptNs& ns,
                                    const std::optional<storage::AttemptFence>& fence,
                                    const std::optional<storage::FailedAttempt>& failed) {
  // The fence and the failed attempt go down in a single call. Recording the error through
  // record_job_error() instead would take it out of the transaction that moves the job.
  return storage_.schedule_retry(job_id, run_at, ns, fence, failed);
}

Result<std::vector<Job>> StorageStore::move_to_dead_letter(const Job& job, const std::string& error,
                                                           const std::optional<std::string>& metadata, bool shed,
                                                           const std::optional<storage::AttemptFence>& fence,
                                                           const std::optional<storage::FailedAttempt>& failed) {
  return storage_.move_to_dead_letter(job, error, metadata, shed, fence, failed);
}

Result<bool> StorageStore::acquire_rate_limit(std::string_view key, uint32_t tokens, double capacity,
                                              double refill_per_sec) {
  return storage_.acquire_rate_limit(key, tokens, capacity, refill_per_sec);
}

Result<std::vector<std::string>> StorageStore::list_paused_queues(const OptNs& ns) {
  return storage_.list_paused_queues(ns);
}

Result<std::optional<CircuitBreakerState>> StorageStore::get_circuit_breaker(const std::string& task) {
  return storage_.get_circuit_breaker(task);
}

Status StorageStore::save_circuit_breaker(const CircuitBreakerState& s) { return storage_.save_circuit_breaker(s); }

Result<bool> StorageStore::save_circuit_breaker_if(const std::optional<CircuitBreakerState>& expected,
                                                   const CircuitBreakerState& s) {
  return storage_.save_circuit_breaker_if(expected, s);
}

Result<std::optional<int64_t>> StorageStore::namespace_max_running(const OptNs& ns) {
  // The quota is read through the storage's own quota cache, so this is not necessarily a fresh
  // read of the store.
  auto entry = quota::load_namespace_quota(storage_.quota_cache(), storage_, ns);
  ORVANE_TRY(entry);
  // No quota entry yields an empty optional rather than 0, so that a namespace without a cap is
  // not taken for one that may run nothing. A failed load has already returned as an error above.
  if (!*entry) return std::optional<int64_t>{};
  return (*entry)->max_running;
}

Result<int64_t> StorageStore::count_namespace_jobs(const OptNs& ns, int32_t status) {
  return storage_.count_namespace_jobs(ns, status);
}

Result<int64_t> StorageStore::running_in_queue(const std::string& queue, const OptNs& ns) {
  // The count is taken from the queue's full statistics, so each call computes or fetches more
  // than the one number it returns.
  auto stats = storage_.stats_by_queue(queue, ns);
  ORVANE_TRY(stats);
  return stats->running;
}

Result<int64_t> StorageStore::count_running_by_task(const std::string& task, const OptNs& ns) {
  return storage_.count_running_by_task(task, ns);
}

std::unique_ptr<WakeSource> StorageStore::start_wake_source(const OptNs& ns, const std::vector<std::string>& queues) {
  return storage_wake_source(storage_, ns, queues);
}

bool StorageStore::push_dispatch_default() const { return storage_.push_dispatch_default(); }

void StorageStore::announce_due(const OptNs& ns, const std::string& queue, int64_t time) {
  // The time is handed on unchecked; this layer does not compare it with the clock, and the caller
  // gets no result back.
  storage_.notify_or_defer(ns, queue, time);
}

}  // namespace orvane::scheduler
