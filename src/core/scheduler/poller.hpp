// Poll passes: claim due jobs of the unpaused queues, admit them (CoDel, the
// task gate: dispatch_gates.hpp), take execution claims and dispatch them to
// the job channel. The claims run on the claim pipeline (claim_pipeline.hpp).
// Runs on the run loop only, one pass at a time; shares the scheduler's
// locked state with the result loop.
//
// A job a pass claimed but did not send (deferred, a full or closed channel,
// an admission or claim error, a claim-result list shorter than the batch) is
// put back to Pending before the pass ends, so none stays Running until the
// time-out scan; only a job whose execution claim another owner holds is left
// to that owner.
//
// A job's "job.started" is emitted before the job enters the channel, so that
// no outcome an executor reports can reach the events hub ahead of it. When
// the send then fails, that started has no outcome of its own: the job is
// back in Pending and its next dispatch emits another started, with a new
// claim epoch (consumers see at-least-once starts, never an outcome first).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/dispatch_gates.hpp"
#include "core/scheduler/scheduler.hpp"

namespace orvane::scheduler::poller {

// Running counts cached for one pass, by task, queue and namespace.
struct PassCounts {
  std::map<std::string, int64_t> by_task;
  std::map<std::string, int64_t> by_queue;
  std::map<std::optional<std::string>, int64_t> by_namespace;
  // A job was put back ahead by the task gate or a concurrency cap. That is
  // work for the cycle: the jobs behind it are due now, and the deferred one
  // is no longer due, so the next pass cannot meet it again.
  bool deferred = false;
};
void release_pass_counts(PassCounts& counts, const Job& job);

// True when the pass sent a job, shed one to the dead letters or deferred one.
// Never fails.
bool poll_once(Scheduler& s, JobSender& sender);
// Waits for the batch claims still in flight and dispatches their jobs (the
// end of a run loop): every job they took is then in the channel or back to
// Pending.
void finish_claims(Scheduler& s, JobSender& sender);

std::vector<std::string> paused_queues(Scheduler& s);
Result<bool> dispatch(Scheduler& s, Job job, int64_t now_ms, uint64_t epoch, PassCounts& counts, JobSender& sender);
// The non-blocking send of a dispatch. An executor may take the job and
// report its outcome before this returns; tests stand in for such a pool.
using SendStep = std::function<runtime::SendStatus(Job&)>;
Result<bool> dispatch(Scheduler& s, Job job, int64_t now_ms, uint64_t epoch, PassCounts& counts, const SendStep& send);
// The per-job gate, claim and dispatch. `held`: the epoch of the execution
// claim the store wrote with the job's claim (then no claim is written here,
// and a deferral or shed clears that one).
Result<bool> dispatch_one(Scheduler& s, Job job, int64_t now_ms, PassCounts& counts, JobSender& sender,
                          std::optional<uint64_t> held = std::nullopt);

}  // namespace orvane::scheduler::poller
