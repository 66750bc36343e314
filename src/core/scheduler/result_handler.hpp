// The result handler: fences every reported attempt against the job's
// execution claim, then settles it (complete, retry with back-off, dead
// letter, cancel, sleep), records metrics, errors and breaker results, wakes
// the scheduler and emits job events.
//
// Runs on its caller's thread (the worker's result loop; the maintenance tick
// for recovered orphans) concurrently with the poller. It takes no lock of its
// own: the in-flight bookkeeping locks inside its calls; storage calls block
// the caller.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records/batch_completion.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/scheduler.hpp"

namespace orvane::scheduler::result_handler {

struct Settled {
  ResultOutcome outcome;
  std::optional<DispatchRecord> record;
  std::vector<Job> dependents;
};

struct Drop {};
struct Proceed {
  std::optional<DispatchRecord> record;
};
using FenceVerdict = std::variant<Drop, Proceed>;

// With `unsettled`, a result whose settle failed for want of the store
// (CoreError::store_unavailable) is appended there, as it was reported, to be offered
// again; its slot keeps the error. It carries the dispatch it was fenced by
// (JobResult::fenced_by), by which it is fenced when offered again; an
// outcome it finds already written by its first try, whose reply was lost, is
// counted as its own (events, metric and breaker count once).
std::vector<Result<ResultOutcome>> handle_batch(Scheduler& s, std::vector<JobResult> results,
                                                std::vector<JobResult>* unsettled = nullptr);
Result<Settled> handle_result(Scheduler& s, JobResult result);
Result<ResultOutcome> handle_and_propagate(Scheduler& s, JobResult result);
Result<ResultOutcome> handle_recovered(Scheduler& s, const Job& job, JobResult result);
// The settle of a recovered attempt (`job` as recovered) whose write is to be
// made again and finds the job moved on: when the store shows that write's
// own outcome (it landed, its reply lost), it is counted once, with its
// events as handle_recovered gives them; otherwise nothing is done.
Status count_landed_recovery(Scheduler& s, const Job& job, const JobResult& result);

// Retires the result's dispatch (InFlight::retire) and wakes the run loop
// when that freed room under the in-flight cap.
using Retired = InFlight::Retired;
Retired retire_in_flight(Scheduler& s, const std::string& job_id, std::optional<uint64_t> epoch = std::nullopt);
// The in-memory half of the fence: retires the dispatch the result names
// and drops a result of a dispatch since replaced (a stale epoch).
FenceVerdict retire_for_result(Scheduler& s, const std::string& job_id, std::optional<uint64_t> epoch);
// Both halves: then asks the store whether the attempt still holds the job's
// claim. For the settlements other than completion, which fences itself in
// its own transaction (complete_success).
FenceVerdict check_fence(Scheduler& s, const std::string& job_id, std::optional<uint64_t> epoch = std::nullopt);
// Completes the job, fenced by the entry's fence; a superseded attempt writes
// nothing and its outcome is Superseded. The entry's result moves into the
// store's write.
Result<ResultOutcome> complete_success(Scheduler& s, storage::BatchCompletion entry);
// With a fence, ClaimLost when the attempt no longer runs under that claim.
// With a failed attempt, the move records its error row.
Result<std::vector<Job>> dead_letter(Scheduler& s, const std::string& error, const std::string& job_id,
                                     const std::optional<Job>& job, const std::optional<std::string>& reason,
                                     const std::optional<storage::AttemptFence>& fence = std::nullopt,
                                     const std::optional<storage::FailedAttempt>& failed = std::nullopt);

// Fixes the failure's settle time and error row id (JobFailure::failed_at),
// before its first write.
void fix_failure_time(JobFailure& f);

// Events (a scheduler without a hub emits nothing).
void after_handling(Scheduler& s, const ResultOutcome& outcome, const std::optional<DispatchRecord>& record,
                    bool was_failure, int32_t failure_retry_count);
void emit_job_events(Scheduler& s, std::vector<Job> jobs, const std::string& reason);
// The jobs a claim took out, each announced with its own reason
// (storage::claim_take_out_reason).
void emit_taken_out(Scheduler& s, std::vector<Job> jobs);
void emit_shed_event(Scheduler& s, const Job& job, const std::string& reason);
// job.started, once the attempt's body begins: its pool's start gate let it
// (worker_run::StartGate::admit), never at the claim, so that an attempt
// cancelled or timed out while it waited for a slot announces no start.
void emit_started(Scheduler& s, const Job& job, std::optional<uint64_t> epoch);

}  // namespace orvane::scheduler::result_handler
