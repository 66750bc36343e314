// Results of the claim operations: the jobs a claim call moved to Running and
// the ones it found expired, plus the re-stamp result of a reclaimed execution
// claim. Plain values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/records/job.hpp"
#include "core/records/step_records.hpp"

namespace orvane::storage {

// Queue name -> served newest first. A queue that is absent is served oldest first.
using LifoQueues = std::unordered_map<std::string, bool>;

inline bool is_lifo(const LifoQueues& lifo, const std::string& queue) {
  auto it = lifo.find(queue);
  return it != lifo.end() && it->second;
}

// Where a claimed job stands in the order one claim at a time takes jobs:
// its queue's place in the claim's queue list, then the higher priority,
// then the older scheduled time and id (the newer on a queue served newest
// first). One-job claims taken side by side finish in any order; their jobs
// are dispatched in this one.
struct ClaimOrder {
  size_t queue_rank = 0;
  int32_t priority = 0;
  bool newest_first = false;
  int64_t scheduled_at = 0;
  std::string id;

  static ClaimOrder of(size_t queue_rank, bool newest_first, const Job& job) {
    return {queue_rank, job.priority, newest_first, job.scheduled_at, job.id};
  }

  friend bool operator<(const ClaimOrder& a, const ClaimOrder& b) {
    if (a.queue_rank != b.queue_rank) return a.queue_rank < b.queue_rank;
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.newest_first) return std::tie(b.scheduled_at, b.id) < std::tie(a.scheduled_at, a.id);
    return std::tie(a.scheduled_at, a.id) < std::tie(b.scheduled_at, b.id);
  }
};

struct ClaimOutcome {
  std::vector<Job> claimed;  // now Running, in claim order
  // With a claim owner: the execution-claim epoch of each claimed job, in
  // claim order, written in the claim's own transaction. Empty without one.
  std::vector<int64_t> epochs;
  // Already Cancelled and archived; the caller announces them: jobs past
  // their expiry, and jobs whose dependency ended without completing.
  std::vector<Job> expired;
  // The place of the first claimed job in the claim order, for claims taken
  // side by side (set by their caller; a one-job claim's by the store).
  ClaimOrder order;
};

// Why a job left before it ran, as its stored error begins (a dependency's
// fate is followed by ": " and that dependency's id) and as its job event
// names it.
inline constexpr std::string_view kReasonDependencyFailed = "dependency failed";
inline constexpr std::string_view kReasonDependencyCancelled = "dependency cancelled";
inline constexpr std::string_view kReasonExpiredBeforeExecution = "expired before execution";

// The reason of one job of a claim's `expired` list: a claim that finds a
// dependent whose dependency ended without completing takes it out before
// the dependency's own cascade does, and that job did not expire.
inline std::string_view claim_take_out_reason(const Job& job) {
  if (job.error) {
    for (std::string_view reason : {kReasonDependencyFailed, kReasonDependencyCancelled}) {
      if (job.error->starts_with(reason)) return reason;
    }
  }
  return kReasonExpiredBeforeExecution;
}

struct DequeueOutcome {
  std::optional<Job> claimed;
  std::optional<int64_t> epoch;  // with a claim owner, as ClaimOutcome::epochs
  ClaimOrder order;              // of `claimed`, when there is one
  std::vector<Job> expired;
};

// A result held against its job's execution claim (check_fence): the job is
// still on that attempt under that claim, or the result is superseded. A
// completion also answers Held: the job's row is locked by another
// transaction (an operator's, say, for minutes), which the completion does
// not wait for; nothing was written for it, and the same completion may be
// made again once the lock is gone. Only PostgreSQL's completions answer it:
// SQLite's writers take the whole file in turn, and Redis has no row locks.
enum class FenceCheck : uint8_t { Current, Superseded, Held };

// The claim an attempt was dispatched under. A write that settles the attempt
// with one (schedule_retry, move_to_dead_letter) is made only while the job
// still runs that attempt under that claim, checked in the write's own
// transaction: two settlers of one attempt (its owner and a maintenance scan
// that took it over) cannot both pass a fence read beforehand and both write.
struct AttemptFence {
  std::string owner;
  int32_t attempt = 0;
  std::optional<int64_t> epoch;
};

// The task metric of an attempt whose body began, written by the write that
// settles the attempt, in its transaction (as an error row is): a settle
// that landed has its row, even when its reply was lost, and a settle that
// failed has none, so a result written again counts once. An attempt whose
// body never began (cancelled or timed out while it waited for a slot) is
// settled without one.
struct AttemptMetric {
  std::string task_name;
  int64_t wall_time_ns = 0;
};

// The error row of a failed attempt, written by the write that settles the
// attempt (schedule_retry, move_to_dead_letter) in that write's transaction:
// of two settlers of one attempt only the one that passes the fence records
// it, and a settle that fails records nothing, so the history keeps one row
// per attempt.
struct FailedAttempt {
  int32_t attempt = 0;
  std::string error;
  std::optional<std::string> namespace_;  // the job's; the row's retention goes by it
  // The time of the settle that failed the attempt, when the settler read one
  // for its other writes too (the retry's run time, the dead letter's
  // failed_at): one settle, one clock reading, so that a configured delay
  // lies exactly between the error and its retry. Unset, the write reads the
  // clock itself.
  std::optional<int64_t> failed_at;
  // Its metric row (failed), stamped with the same reading; none for a body
  // that never began.
  std::optional<AttemptMetric> metric;
  // The error row's id, when the settler fixed one (a result written again
  // writes the same row, by which it tells its own first write); unset, the
  // write makes one.
  std::optional<std::string> id;
};

struct ReclaimResult {
  bool reclaimed = false;
  int64_t epoch = 0;  // the new epoch, drawn even when nothing changed
};

}  // namespace orvane::storage
