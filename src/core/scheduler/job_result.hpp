// What an executor reports for one attempt (JobResult) and what settling it
// produced (ResultOutcome). Plain values owning their texts and bytes: build
// them on any thread and move them across threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvane::scheduler {

struct DispatchRecord;  // in_flight.hpp

struct JobSuccess {
  std::string job_id;
  std::string task_name;
  std::optional<std::vector<uint8_t>> result;
  int64_t wall_time_ns = 0;
};

struct JobFailure {
  std::string job_id;
  std::string error;
  std::string task_name;
  int64_t wall_time_ns = 0;
  int32_t retry_count = 0;  // the job's retry count at dispatch
  int32_t max_retries = 0;
  bool should_retry = true;
  bool timed_out = false;
  // The settle's clock reading (Unix ms), fixed before its first write: a
  // result written again writes the same error row, and a first write whose
  // reply was lost is told by that row, the attempt's, with this very text
  // and time. None until the result is settled.
  std::optional<int64_t> failed_at;
  // The id of that error row, fixed with failed_at: the row is this very
  // result's, never another settler's of the same attempt that failed it
  // with the same text in the same millisecond (a time-out scan and the
  // attempt's own watchdog).
  std::optional<std::string> error_id;
};

struct JobCancelled {
  std::string job_id;
  std::string task_name;
  int64_t wall_time_ns = 0;
};

struct JobSlept {
  std::string job_id;
  std::string task_name;
  int64_t wake_at = 0;  // Unix ms the job is due again
  int64_t wall_time_ns = 0;
};

// Variant order is fixed: Success, Failure, Cancelled, Slept.
struct JobResult {
  std::variant<JobSuccess, JobFailure, JobCancelled, JobSlept> value;
  // The claim epoch of the dispatch this attempt ran under, stamped by the
  // pool. The result handler settles the job only while that dispatch is the
  // job's current one, so an attempt that was replaced (timed out and
  // retried, or taken over by another worker) cannot settle its successor.
  // None (a result the maintenance tick synthesises) means the current one.
  std::optional<uint64_t> epoch;
  // A result kept to be written again (the store did not take its settle)
  // carries the dispatch it was fenced by on its first try: written again,
  // it is fenced by that claim in the store, however many dispatches the
  // scheduler settled and forgot meanwhile. None: the in-flight table's.
  std::shared_ptr<const DispatchRecord> fenced_by;

  const std::string& job_id() const {
    return std::visit([](const auto& v) -> const std::string& { return v.job_id; }, value);
  }
  const std::string& task_name() const {
    return std::visit([](const auto& v) -> const std::string& { return v.task_name; }, value);
  }
  int64_t wall_time_ns() const {
    return std::visit([](const auto& v) { return v.wall_time_ns; }, value);
  }
};

// Numbers are read by the worker runtime: keep them.
enum class OutcomeKind : int32_t {
  Completed = 0,
  Retrying = 1,
  Dead = 2,
  Cancelled = 3,
  Superseded = 4,  // fenced off: the attempt lost its claim; nothing was written
  Sleeping = 5,
};

struct ResultOutcome {
  OutcomeKind kind = OutcomeKind::Completed;
  bool timed_out = false;
  int32_t retry_count = 0;  // the failed attempt's retry count (Retrying, Dead)
  int64_t wall_time_ns = 0;
  std::string job_id;
  std::string task_name;
  std::string queue;                 // read back from storage; empty for Completed and Superseded
  std::optional<std::string> error;  // Retrying, Dead
  std::optional<int64_t> wake_at;    // Sleeping
  // The job belongs to a workflow run (DispatchRecord::workflow_job): the
  // worker hands its outcome to the workflow tracker.
  bool workflow_job = false;
};

}  // namespace orvane::scheduler
