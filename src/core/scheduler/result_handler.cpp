// Settling reported attempts; see result_handler.hpp.
#include "core/scheduler/result_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "core/log/log.hpp"
#include "core/records/claim_outcome.hpp"
#include "core/records/job_id.hpp"
#include "core/records/stored_text.hpp"
#include "core/scheduler/circuit_breaker.hpp"
#include "core/scheduler/scheduler_clock.hpp"

namespace orvane::scheduler::result_handler {

namespace {

constexpr const char* kTarget = "orvane_core::scheduler::result_handler";
constexpr const char* kSchedTarget = "orvane_core::scheduler";
// The longest a batch's successes wait for the claim their retirements woke
// (a claim turn takes a few hundred microseconds; the loop may be in a
// maintenance tick, which must not hold the settle long).
constexpr std::chrono::microseconds kClaimFirstWait{2000};

std::string epoch_debug(const std::optional<uint64_t>& e) {
  return e ? fmt::format("Some({})", *e) : std::string("None");
}

void log_if_failed(const Status& st, std::string_view pattern, const std::string& what) {
  if (!st) ORVANE_LOG_ERROR(kTarget, fmt::runtime(pattern), what, st.error().message());
}

struct FailureInfo {
  bool is_failure = false;
  int32_t retry_count = 0;
};

FailureInfo failure_info(const JobResult& r) {
  if (auto* f = std::get_if<JobFailure>(&r.value)) return {true, f->retry_count};
  return {};
}

ResultOutcome base_outcome(OutcomeKind kind, const std::string& id, const std::string& task, int64_t wall) {
  ResultOutcome o;
  o.kind = kind;
  o.job_id = id;
  o.task_name = task;
  o.wall_time_ns = wall;
  return o;
}

Result<std::optional<Job>> read_job(Scheduler& s, const std::string& id) { return s.store().get_job(id, s.namespace_); }

// The claim a dispatched attempt ran under, for the writes that settle it.
std::optional<storage::AttemptFence> fence_of(const std::optional<DispatchRecord>& record) {
  if (!record) return std::nullopt;
  std::optional<int64_t> epoch;
  if (record->epoch) epoch = static_cast<int64_t>(*record->epoch);
  return storage::AttemptFence{record->owner, record->attempt, epoch};
}

bool claim_lost(const CoreError& e) { return e.code() == ErrorCode::ClaimLost; }

// Once, as a settle is first set aside for its job's row lock held elsewhere
// (CoreError::row_held): written again until the lock is gone, it may wait
// long, and the job stays Running meanwhile.
void log_set_aside(const JobResult& result) {
  if (result.fenced_by) return;
  ORVANE_LOG_WARN(kTarget,
                  "the row of job {} is locked by another transaction: its result is kept and written again (with "
                  "back-off) once the lock is gone",
                  result.job_id());
}

// The task metric an attempt's settle writes: none for one whose body never
// began (in_flight.hpp, Body), which is no run of its task.
std::optional<storage::AttemptMetric> metric_of(const std::optional<DispatchRecord>& record, const std::string& task,
                                                int64_t wall_time_ns) {
  if (record && record->body == Body::Awaited) return std::nullopt;
  return storage::AttemptMetric{task, wall_time_ns};
}

// The writes of a cancelled attempt, whose job's queue the caller read. One
// that failed (`failure`) has its error recorded once the job is cancelled. A
// cancel write that fails is returned (for a reported cancel, when the store
// did not answer), so the result is settled again rather than left Running to
// run once more at its time-out although its cancel was answered; its metric
// goes in the cancel's own write, so that a result written again counts once.
Result<Settled> settle_cancelled(Scheduler& s, const std::string& job_id, const std::string& task_name,
                                 int64_t wall_time_ns, std::optional<DispatchRecord> record, std::string queue,
                                 const JobFailure* failure = nullptr) {
  if (auto marked = s.store().mark_cancelled(job_id, s.namespace_, metric_of(record, task_name, wall_time_ns));
      !marked) {
    if (failure || marked.error().store_unavailable()) return fail(std::move(marked.error()));
    ORVANE_LOG_ERROR(kTarget, "failed to mark job {} as cancelled: {}", job_id, marked.error().message());
  }
  if (failure) {
    log_if_failed(s.store().record_job_error(job_id, failure->retry_count, failure->error, s.namespace_),
                  "failed to record error for job {}: {}", job_id);
  }
  Settled out;
  out.record = std::move(record);
  out.outcome = base_outcome(OutcomeKind::Cancelled, job_id, task_name, wall_time_ns);
  out.outcome.queue = std::move(queue);
  return out;
}

// The breaker count of a failed attempt, recorded once the write that
// settles it (with its error and metric rows) went through.
void record_failed_attempt(Scheduler& s, const JobFailure& f) {
  if (auto st = circuit_breaker::record_failure(s.store(), f.task_name); !st) {
    ORVANE_LOG_ERROR(kTarget, "circuit breaker error for {}: {}", f.task_name, st.error().message());
  }
}

Result<std::optional<Settled>> landed_before(Scheduler& s, const JobResult& result,
                                             const std::optional<DispatchRecord>& record, bool written_before);

Result<Settled> settle_failure(Scheduler& s, JobFailure f, std::optional<DispatchRecord> record, bool written_before) {
  // A task's error text is recorded, never refused: storage refuses NUL, so
  // the job would stay unsettled over one character of its message.
  f.error = storage::without_nul(std::move(f.error));
  auto job = read_job(s, f.job_id);
  ORVANE_TRY(job);
  // A cancel answered while the attempt ran promised that the job would not
  // run again: however the attempt then ended (its process killed, its time
  // up, an error of its own), the job ends cancelled, never retried nor
  // dead-lettered. The attempt's error stays on record. A cancel that lands
  // after this read and before the retry's write is kept by the retry, and
  // the claim that meets it cancels the job before it starts.
  if (*job && (*job)->cancel_requested)
    return settle_cancelled(s, f.job_id, f.task_name, f.wall_time_ns, std::move(record), (*job)->queue, &f);
  // One reading of the clock for the whole settle: the error row's time, the
  // dead letter's and the retry's run time all derive from it, so a retry
  // configured 1.5 s after its error is stored 1.5 s after it, never 1 ms
  // short of it because a write read the clock again. A result written again
  // keeps its first reading.
  const int64_t now = f.failed_at.value_or(wall_now_ms());
  // The attempt's error and metric rows go with the write that settles it,
  // so that the loser of a settle race (the owner and a scan that took the
  // attempt over) and a settle that fails leave no row of their own, and a
  // settle that landed has both however its reply fared; its breaker count
  // is recorded once that write went through. A job that vanished has no
  // settling write: its rows are recorded alone.
  std::optional<storage::FailedAttempt> failed;
  const std::optional<storage::AttemptMetric> metric = metric_of(record, f.task_name, f.wall_time_ns);
  if (*job) {
    failed = storage::FailedAttempt{f.retry_count, f.error, (*job)->namespace_, now, metric, f.error_id};
  } else {
    log_if_failed(s.store().record_job_error(f.job_id, f.retry_count, f.error, s.namespace_),
                  "failed to record error for job {}: {}", f.job_id);
    if (metric) {
      log_if_failed(s.store().record_metric(f.task_name, f.job_id, f.wall_time_ns, std::nullopt, false, s.namespace_),
                    "failed to record metric for job {}: {}", f.job_id);
    }
  }
  auto record_attempt = [&] { record_failed_attempt(s, f); };

  Settled out;
  out.record = std::move(record);
  out.outcome = base_outcome(OutcomeKind::Dead, f.job_id, f.task_name, f.wall_time_ns);
  out.outcome.error = f.error;
  out.outcome.timed_out = f.timed_out;
  out.outcome.retry_count = f.retry_count;
  out.outcome.queue = *job ? (*job)->queue : std::string();

  // The fence was read before these writes; another settler of the same
  // attempt (a maintenance scan that took it over, or its owner) may have
  // written since. The writes check the claim again in their transaction, and
  // the one that finds it gone is dropped as superseded, unless what it finds
  // is this very result's earlier write.
  const auto fence = fence_of(out.record);
  auto superseded = [&]() -> Result<Settled> {
    auto landed = landed_before(s, JobResult{f, std::nullopt, {}}, out.record, written_before);
    ORVANE_TRY(landed);
    if (*landed) return std::move(**landed);
    ORVANE_LOG_ERROR(kTarget,
                     "dropping superseded result for job {} from attempt {} (owner {}, epoch {}): the job is "
                     "proceeding under another claim",
                     f.job_id, fence->attempt, fence->owner,
                     epoch_debug(out.record ? out.record->epoch : std::nullopt));
    Settled dropped;
    dropped.outcome.kind = OutcomeKind::Superseded;
    dropped.outcome.job_id = f.job_id;
    return dropped;
  };
  auto to_dead = [&](const std::optional<std::string>& reason) -> Result<Settled> {
    auto deps = dead_letter(s, f.error, f.job_id, *job, reason, fence, failed);
    if (!deps && fence && claim_lost(deps.error())) return superseded();
    ORVANE_TRY(deps);
    record_attempt();
    out.dependents = std::move(*deps);
    return std::move(out);
  };

  if (!f.should_retry) return to_dead(std::nullopt);
  auto cfg = s.task_configs.find(f.task_name);
  const TaskConfig* c = cfg == s.task_configs.end() ? nullptr : &cfg->second;
  static const RetryPolicy kDefault{};
  const RetryPolicy& policy = c ? c->retry_policy : kDefault;
  // The task's count, when it has one, governs: the result carries the job's
  // own when it comes from a scan or an executor that never saw the task's.
  if (f.retry_count >= policy.allowed_retries(f.max_retries)) return to_dead(std::nullopt);
  if (c && c->retry_budget) {
    auto granted = s.store().acquire_rate_limit(retry_budget_key(s.namespace_, f.task_name), 1,
                                                c->retry_budget->capacity, c->retry_budget->refill_per_sec);
    if (!granted) {
      ORVANE_LOG_ERROR(kSchedTarget, "retry budget check failed for {}: {}", f.task_name, granted.error().message());
    } else if (!*granted) {
      ORVANE_LOG_WARN(kTarget, "retry budget exhausted for {}; dead-lettering {}", f.task_name, f.job_id);
      return to_dead(std::string("retry_budget_exhausted"));
    }
  }
  const int64_t run_at = policy.next_run_at(f.retry_count, now);
  if (auto st = s.store().schedule_retry(f.job_id, run_at, s.namespace_, fence, failed); !st) {
    if (fence && claim_lost(st.error())) return superseded();
    return fail(std::move(st.error()));
  }
  record_attempt();
  s.wake_at(out.outcome.queue, run_at);
  out.outcome.kind = OutcomeKind::Retrying;
  return out;
}

}  // namespace

void fix_failure_time(JobFailure& f) {
  f.failed_at = wall_now_ms();
  f.error_id = new_job_id();
}

Retired retire_in_flight(Scheduler& s, const std::string& job_id, std::optional<uint64_t> epoch) {
  Retired out = s.in_flight.retire(job_id, epoch);
  if (out.freed_room) s.wake();
  return out;
}

namespace {

void log_superseded(const std::string& job_id, const std::optional<storage::AttemptFence>& fence) {
  if (!fence) return;
  std::optional<uint64_t> epoch;
  if (fence->epoch) epoch = static_cast<uint64_t>(*fence->epoch);
  ORVANE_LOG_ERROR(kTarget,
                   "dropping superseded result for job {} from attempt {} (owner {}, epoch {}): the job is "
                   "proceeding under another claim",
                   job_id, fence->attempt, fence->owner, epoch_debug(epoch));
}

ResultOutcome superseded_outcome(const std::string& job_id) {
  ResultOutcome out;
  out.kind = OutcomeKind::Superseded;
  out.job_id = job_id;
  return out;
}

}  // namespace

FenceVerdict retire_for_result(Scheduler& s, const std::string& job_id, std::optional<uint64_t> epoch) {
  auto retired = retire_in_flight(s, job_id, epoch);
  if (retired.stale) {
    ORVANE_LOG_WARN(kTarget, "dropping stale result for job {} from epoch {}: the job has been dispatched again since",
                    job_id, *epoch);
    return Drop{};
  }
  return Proceed{std::move(retired.record)};
}

namespace {

// The store's half of the fence: whether the attempt still holds the job's
// claim. A fence the store could not check is passed.
bool superseded_in_store(Scheduler& s, const std::string& job_id, const std::optional<DispatchRecord>& record) {
  if (!record) return false;
  const storage::AttemptFence held = *fence_of(record);
  auto fence = s.store().check_fence(job_id, held.owner, held.attempt, held.epoch, s.namespace_);
  if (!fence) {
    ORVANE_LOG_ERROR(kTarget, "could not check the fence for job {}; handling anyway: {}", job_id,
                     fence.error().message());
    return false;
  }
  return *fence == storage::FenceCheck::Superseded;
}

// The in-memory half for one result. A result kept to be written again
// brings the dispatch its first try was fenced by: the in-flight table keeps
// a settled dispatch only for a while, and the store's claim decides.
FenceVerdict fence_in_memory(Scheduler& s, const JobResult& result) {
  if (result.fenced_by) return Proceed{*result.fenced_by};
  return retire_for_result(s, result.job_id(), result.epoch);
}

}  // namespace

FenceVerdict check_fence(Scheduler& s, const std::string& job_id, std::optional<uint64_t> epoch) {
  auto verdict = retire_for_result(s, job_id, epoch);
  auto* proceed = std::get_if<Proceed>(&verdict);
  if (!proceed || !proceed->record) return verdict;
  if (superseded_in_store(s, job_id, proceed->record)) {
    log_superseded(job_id, fence_of(proceed->record));
    return Drop{};
  }
  return verdict;
}

// A completion whose reply was lost (a batch's, or a single write's) may
// have landed: the job then stands complete on this very attempt with this
// very result, and the write made again, per job or in a later batch, finds
// its claim gone. That is this result's outcome, not another claim's. A read
// that fails decides nothing: the completion's outcome is that error, and a
// result kept for it is written again, rather than dropped as another
// claim's and its job left without its events.
Result<bool> landed_completion(Scheduler& s, const std::string& job_id,
                               const std::optional<storage::AttemptFence>& fence,
                               const std::optional<std::vector<uint8_t>>& result) {
  if (!fence) return false;
  auto job = read_job(s, job_id);
  ORVANE_TRY(job);
  if (!*job || (*job)->status != JobStatus::Complete || (*job)->retry_count != fence->attempt) return false;
  static const std::vector<uint8_t> kNone;
  if ((*job)->result.value_or(kNone) != result.value_or(kNone)) return false;
  ORVANE_LOG_INFO(kTarget, "job {} was completed by an earlier write of this result whose reply was lost", job_id);
  return true;
}

Result<ResultOutcome> complete_success(Scheduler& s, storage::BatchCompletion e) {
  // One entry of the batch write, which records the attempt's metric and
  // clears its claim in the completion's own transaction: a completion that
  // landed has its row, and one written again after it landed adds none.
  std::vector<storage::BatchCompletion> one;
  one.push_back(std::move(e));
  auto fenced = s.store().complete_batch(one, s.namespace_);
  ORVANE_TRY(fenced);
  const storage::BatchCompletion& c = one.front();
  if (!fenced->empty() && fenced->front() == storage::FenceCheck::Held) return fail(CoreError::row_held(c.job_id));
  if (fenced->empty() || fenced->front() == storage::FenceCheck::Superseded) {
    auto landed = landed_completion(s, c.job_id, c.fence, c.result);
    ORVANE_TRY(landed);
    if (!*landed) {
      log_superseded(c.job_id, c.fence);
      return superseded_outcome(c.job_id);
    }
  }
  if (auto st = circuit_breaker::record_success(s.store(), c.task_name); !st) {
    ORVANE_LOG_ERROR(kTarget, "circuit breaker error for {}: {}", c.task_name, st.error().message());
  }
  return base_outcome(OutcomeKind::Completed, c.job_id, c.task_name, c.wall_time_ns);
}

Result<std::vector<Job>> dead_letter(Scheduler& s, const std::string& error, const std::string& job_id,
                                     const std::optional<Job>& job, const std::optional<std::string>& reason,
                                     const std::optional<storage::AttemptFence>& fence,
                                     const std::optional<storage::FailedAttempt>& failed) {
  if (job) return s.store().move_to_dead_letter(*job, error, reason, false, fence, failed);
  ORVANE_LOG_WARN(kTarget, "job {} disappeared before DLQ move", job_id);
  log_if_failed(s.store().clear_execution_claim(job_id, s.namespace_),
                "failed to clear the claim of vanished job {}: {}", job_id);
  return std::vector<Job>{};
}

namespace {

std::string_view landed_verb(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Retrying:
      return "retried";
    case OutcomeKind::Dead:
      return "dead-lettered";
    default:
      return "cancelled";
  }
}

// A failure or cancel whose settling write landed but whose reply was lost
// (a cut or silent connection) is written again, per job or in a later
// batch, and finds its claim gone: when the job shows that write's outcome,
// it is this result's, not another claim's. A failure's evidence is its error
// row, written in the settling write's own transaction with the attempt, this
// text and the first try's clock reading; the job then stands dead on that
// attempt, or past it (retried, and perhaps claimed again by anyone since). A
// cancel leaves no row: a result written before (`written_before`) that finds
// its job cancelled on its attempt takes that for its own, since no other
// settler ends an attempt whose result is held by its live worker. The first
// write, once it landed, wrote the attempt's metric row; what it left undone
// (the breaker's count, the cancel's error row) is done now, once; the events
// follow from the outcome.
Result<std::optional<Settled>> landed_before(Scheduler& s, const JobResult& result,
                                             const std::optional<DispatchRecord>& record, bool written_before) {
  const auto* f = std::get_if<JobFailure>(&result.value);
  const auto* c = std::get_if<JobCancelled>(&result.value);
  if (!record || (!f && !c) || (f && !f->failed_at)) return std::optional<Settled>();
  const std::string& id = result.job_id();
  const int32_t attempt = record->attempt;
  auto job = read_job(s, id);
  ORVANE_TRY(job);
  if (!*job) return std::optional<Settled>();
  const Job& stored = **job;
  const std::string error = f ? storage::without_nul(f->error) : std::string();
  std::optional<std::vector<storage::JobErrorEntry>> errors;
  if (f) {
    auto read = s.store().get_job_errors(id, s.namespace_);
    ORVANE_TRY(read);
    errors = std::move(*read);
  }
  auto has_row = [&](bool at_its_time) {
    return std::any_of(errors->begin(), errors->end(), [&](const storage::JobErrorEntry& e) {
      return e.attempt == attempt && e.error == error &&
             (!at_its_time || (e.failed_at == *f->failed_at && (!f->error_id || e.id == *f->error_id)));
    });
  };
  OutcomeKind kind;
  if (written_before && stored.status == JobStatus::Cancelled && stored.retry_count == attempt) {
    kind = OutcomeKind::Cancelled;
  } else if (f && has_row(true) && stored.status == JobStatus::Dead && stored.retry_count == attempt) {
    kind = OutcomeKind::Dead;
  } else if (f && has_row(true) && stored.retry_count > attempt) {
    kind = OutcomeKind::Retrying;
  } else {
    return std::optional<Settled>();
  }
  ORVANE_LOG_INFO(kTarget, "job {} was {} by an earlier write of this result whose reply was lost", id,
                  landed_verb(kind));
  Settled out;
  out.record = record;
  out.outcome = base_outcome(kind, id, result.task_name(), result.wall_time_ns());
  out.outcome.queue = stored.queue;
  if (kind == OutcomeKind::Cancelled) {
    if (f && !has_row(false)) {
      log_if_failed(s.store().record_job_error(id, attempt, error, s.namespace_),
                    "failed to record error for job {}: {}", id);
    }
    return std::optional<Settled>(std::move(out));
  }
  record_failed_attempt(s, *f);
  out.outcome.error = error;
  out.outcome.timed_out = f->timed_out;
  out.outcome.retry_count = f->retry_count;
  if (kind == OutcomeKind::Retrying && stored.status == JobStatus::Pending)
    s.wake_at(stored.queue, stored.scheduled_at);
  return std::optional<Settled>(std::move(out));
}

// Settles one result; `fenced` receives the dispatch it was fenced by, which
// a result kept to be written again takes with it.
Result<Settled> settle_one(Scheduler& s, JobResult result, std::optional<DispatchRecord>* fenced) {
  auto superseded = [&] {
    Settled out;
    out.outcome.kind = OutcomeKind::Superseded;
    out.outcome.job_id = result.job_id();
    return out;
  };
  const bool written_before = result.fenced_by != nullptr;
  if (auto* slept = std::get_if<JobSlept>(&result.value)) {
    // Not fenced in storage (the sleep commit already put the job back), but
    // a stale attempt's sleep must not retire the current dispatch.
    std::optional<DispatchRecord> record;
    if (result.fenced_by) {
      record = *result.fenced_by;
    } else {
      auto retired = retire_in_flight(s, slept->job_id, result.epoch);
      if (retired.stale) return superseded();
      record = std::move(retired.record);
    }
    if (fenced) *fenced = record;
    auto job = read_job(s, slept->job_id);
    ORVANE_TRY(job);
    Settled out;
    out.record = std::move(record);
    out.outcome = base_outcome(OutcomeKind::Sleeping, slept->job_id, slept->task_name, slept->wall_time_ns);
    out.outcome.queue = *job ? (*job)->queue : std::string();
    out.outcome.wake_at = slept->wake_at;
    s.wake_at(out.outcome.queue, slept->wake_at);
    return out;
  }
  auto verdict = fence_in_memory(s, result);
  if (std::holds_alternative<Drop>(verdict)) return superseded();
  auto record = std::get<Proceed>(std::move(verdict)).record;
  if (fenced) *fenced = record;
  if (auto* ok = std::get_if<JobSuccess>(&result.value)) {
    // The completion fences itself, in its own transaction.
    auto outcome = complete_success(s, storage::BatchCompletion{ok->job_id, ok->task_name, std::move(ok->result),
                                                                ok->wall_time_ns, fence_of(record)});
    ORVANE_TRY(outcome);
    if (outcome->kind == OutcomeKind::Superseded) record.reset();
    return Settled{std::move(*outcome), std::move(record), {}};
  }
  if (superseded_in_store(s, result.job_id(), record)) {
    auto landed = landed_before(s, result, record, written_before);
    ORVANE_TRY(landed);
    if (*landed) return std::move(**landed);
    log_superseded(result.job_id(), fence_of(record));
    return superseded();
  }
  if (auto* f = std::get_if<JobFailure>(&result.value))
    return settle_failure(s, std::move(*f), std::move(record), written_before);
  auto& c = std::get<JobCancelled>(result.value);
  auto job = read_job(s, c.job_id);
  ORVANE_TRY(job);
  return settle_cancelled(s, c.job_id, c.task_name, c.wall_time_ns, std::move(record),
                          *job ? (*job)->queue : std::string());
}

}  // namespace

Result<Settled> handle_result(Scheduler& s, JobResult result) { return settle_one(s, std::move(result), nullptr); }

Result<ResultOutcome> handle_and_propagate(Scheduler& s, JobResult result) {
  const FailureInfo info = failure_info(result);
  auto settled = handle_result(s, std::move(result));
  ORVANE_TRY(settled);
  after_handling(s, settled->outcome, settled->record, info.is_failure, info.retry_count);
  emit_job_events(s, std::move(settled->dependents), std::string(storage::kReasonDependencyFailed));
  settled->outcome.workflow_job = settled->record && settled->record->workflow_job;
  return std::move(settled->outcome);
}

Result<ResultOutcome> handle_recovered(Scheduler& s, const Job& job, JobResult result) {
  if (job.namespace_ == s.namespace_) return handle_and_propagate(s, std::move(result));
  auto settled = handle_result(s, std::move(result));
  ORVANE_TRY(settled);
  return std::move(settled->outcome);
}

Status count_landed_recovery(Scheduler& s, const Job& job, const JobResult& result) {
  // The take-over's dispatch, as the recovery tracked it (its epoch is the
  // in-flight table's, which may have forgotten it).
  DispatchRecord record;
  record.task_name = job.task_name;
  record.queue = job.queue;
  record.owner = s.claim_owner;
  record.attempt = job.retry_count;
  auto landed = landed_before(s, result, record, true);
  ORVANE_TRY(landed);
  if (!*landed || job.namespace_ != s.namespace_) return {};
  const FailureInfo info = failure_info(result);
  after_handling(s, (*landed)->outcome, (*landed)->record, info.is_failure, info.retry_count);
  return {};
}

std::vector<Result<ResultOutcome>> handle_batch(Scheduler& s, std::vector<JobResult> results,
                                                std::vector<JobResult>* unsettled) {
  const size_t n = results.size();
  std::vector<std::optional<Result<ResultOutcome>>> slots(n);
  std::vector<std::optional<DispatchRecord>> records(n);
  std::vector<std::vector<Job>> dependents(n);
  std::vector<FailureInfo> infos(n);
  // The successes, settled together, and the slot of each.
  std::vector<storage::BatchCompletion> successes;
  std::vector<size_t> success_slots;
  // A batch that retires jobs of a full scheduler wakes its run loop for the
  // room; the claim of that room goes to the store before the successes'
  // write, so the jobs it claims run while the write goes on instead of
  // after it. Read before the first retirement can wake the loop.
  const bool frees_room = s.config.max_in_flight && s.in_flight.size() >= *s.config.max_in_flight;
  const uint64_t pauses = frees_room ? s.claim_pauses() : 0;
  std::optional<CoreError> unanswered;

  for (size_t i = 0; i < n; ++i) {
    infos[i] = failure_info(results[i]);
    if (auto* ok = std::get_if<JobSuccess>(&results[i].value)) {
      auto verdict = fence_in_memory(s, results[i]);
      if (std::holds_alternative<Drop>(verdict)) {
        slots[i] = superseded_outcome(ok->job_id);
        continue;
      }
      records[i] = std::get<Proceed>(std::move(verdict)).record;
      successes.push_back({ok->job_id, ok->task_name, std::move(ok->result), ok->wall_time_ns, fence_of(records[i])});
      success_slots.push_back(i);
      continue;
    }
    // A failure's settle reads the clock once, before the copy: written
    // again, the result writes the same error row, by which it tells a first
    // write that landed.
    if (auto* f = std::get_if<JobFailure>(&results[i].value); f && !f->failed_at) fix_failure_time(*f);
    // Failures, cancels and sleeps are small: a copy kept for a retry.
    std::optional<JobResult> reported;
    if (unsettled) reported = results[i];
    // Once the store did not answer one as the worker stops, the rest are
    // kept untried: each would wait out the store's reply bound in turn.
    std::optional<DispatchRecord> fenced;
    auto settled = unanswered && reported && s.stop_requested()
                       ? Result<Settled>(fail(CoreError::store_unavailable(unanswered->message())))
                       : settle_one(s, std::move(results[i]), &fenced);
    if (!settled) {
      // A row held elsewhere is no sign of a store away.
      if (settled.error().row_held()) {
        if (reported) log_set_aside(*reported);
      } else if (settled.error().store_unavailable() && !unanswered) {
        unanswered = settled.error();
      }
      if (reported && settled.error().store_unavailable()) {
        if (fenced && !reported->fenced_by) reported->fenced_by = std::make_shared<const DispatchRecord>(*fenced);
        unsettled->push_back(std::move(*reported));
      }
      slots[i] = fail(std::move(settled.error()));
      continue;
    }
    records[i] = std::move(settled->record);
    dependents[i] = std::move(settled->dependents);
    slots[i] = std::move(settled->outcome);
  }

  // A success whose settle ended in `error`: its slot takes the error, and
  // one the store did not answer is kept, as reported, to be written again
  // under the dispatch it was fenced by.
  auto unsettled_success = [&](size_t slot, storage::BatchCompletion& e, CoreError error) {
    const bool unavailable = error.store_unavailable();
    // A row held elsewhere is no sign of a store away.
    if (unavailable && !error.row_held() && !unanswered) unanswered = error;
    slots[slot] = fail(std::move(error));
    if (!unsettled || !unavailable) return;
    std::shared_ptr<const DispatchRecord> fenced_by = results[slot].fenced_by;
    if (!fenced_by && records[slot]) fenced_by = std::make_shared<const DispatchRecord>(*records[slot]);
    unsettled->push_back(
        JobResult{JobSuccess{std::move(e.job_id), std::move(e.task_name), std::move(e.result), e.wall_time_ns},
                  results[slot].epoch, std::move(fenced_by)});
  };

  if (!successes.empty()) {
    if (frees_room) s.await_claims_pause(pauses, kClaimFirstWait);
    auto st = unanswered && unsettled && s.stop_requested()
                  ? Result<std::vector<storage::FenceCheck>>(fail(std::move(*unanswered)))
                  : s.store().complete_batch(successes, s.namespace_);
    if (st) {
      // One breaker read per task of the batch, not one per success.
      std::vector<std::pair<std::string_view, uint32_t>> per_task;
      for (size_t k = 0; k < successes.size(); ++k) {
        storage::BatchCompletion& e = successes[k];
        const size_t slot = success_slots[k];
        if (k < st->size() && (*st)[k] == storage::FenceCheck::Held) {
          // Its row is locked elsewhere, perhaps for long: the rest of the
          // batch went on without it, and its result waits to be written.
          log_set_aside(results[slot]);
          unsettled_success(slot, e, CoreError::row_held(e.job_id));
          continue;
        }
        if (k >= st->size() || (*st)[k] == storage::FenceCheck::Superseded) {
          auto landed = landed_completion(s, e.job_id, e.fence, e.result);
          if (!landed) {
            unsettled_success(slot, e, std::move(landed.error()));
            continue;
          }
          if (!*landed) {
            log_superseded(e.job_id, e.fence);
            slots[slot] = superseded_outcome(e.job_id);
            records[slot].reset();
            continue;
          }
        }
        auto it = std::find_if(per_task.begin(), per_task.end(), [&](const auto& t) { return t.first == e.task_name; });
        if (it == per_task.end())
          per_task.emplace_back(e.task_name, 1);
        else
          ++it->second;
        slots[slot] = base_outcome(OutcomeKind::Completed, e.job_id, e.task_name, e.wall_time_ns);
      }
      for (const auto& [task, count] : per_task) {
        const std::string name(task);
        if (auto br = circuit_breaker::record_successes(s.store(), name, count); !br) {
          ORVANE_LOG_ERROR(kTarget, "circuit breaker error for {}: {}", name, br.error().message());
        }
      }
    } else {
      ORVANE_LOG_WARN(kTarget, "batch complete failed; finalizing successes per job: {}", st.error().message());
      if (st.error().store_unavailable()) unanswered = st.error();
      for (size_t k = 0; k < successes.size(); ++k) {
        storage::BatchCompletion& e = successes[k];
        const size_t slot = success_slots[k];
        // A stopping worker keeps the rest untried once the store did not
        // answer: each would wait out the store's reply bound in turn. A
        // running one tries each, on fresh connections, which the store may
        // answer at once when only the one the batch used went silent.
        Result<ResultOutcome> done =
            unsettled && unanswered && s.stop_requested()
                ? Result<ResultOutcome>(fail(CoreError::store_unavailable(unanswered->message())))
            // Kept for a later try only when there is one to make.
            : unsettled ? complete_success(s, e)
                        : complete_success(s, std::move(e));
        if (!done) {
          unsettled_success(slot, e, std::move(done.error()));
          continue;
        }
        if (done->kind == OutcomeKind::Superseded) records[slot].reset();
        slots[slot] = std::move(*done);
      }
    }
  }

  std::vector<Result<ResultOutcome>> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::move(*slots[i]));
    if (out.back() && records[i]) out.back()->workflow_job = records[i]->workflow_job;
  }
  if (s.events) {
    for (size_t i = 0; i < n; ++i) {
      if (!out[i]) continue;
      after_handling(s, *out[i], records[i], infos[i].is_failure, infos[i].retry_count);
      emit_job_events(s, std::move(dependents[i]), std::string(storage::kReasonDependencyFailed));
    }
  }
  return out;
}

}  // namespace orvane::scheduler::result_handler
