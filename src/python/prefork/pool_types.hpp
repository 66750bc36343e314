// What the prefork pool exchanges with its owner: the job it is handed, the
// attempt outcomes it reports, the blocking job source and result sink it is
// run with, and the lease table it reads. The owner (worker run or remote
// executor) adapts its own channels to JobSource/ResultSink. LeaseTable is
// safe for concurrent use; sources and sinks must be safe to call from the
// pool's threads (the sink from several at once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/records/job.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/scheduler.hpp"

namespace orvane::prefork {

struct PoolJob {
  std::string id;
  std::string task_name;
  std::string payload;
  int32_t retry_count = 0;
  int32_t max_retries = 0;
  std::string queue;
  int64_t timeout_ms = 0;
  std::optional<std::string> namespace_;
  std::optional<std::string> metadata;

  // The pool's copy of a job its owner hands it: the payload as text, the
  // fields a child reads.
  static PoolJob of(const Job& job) {
    return PoolJob{job.id,          job.task_name,   std::string(job.payload.begin(), job.payload.end()),
                   job.retry_count, job.max_retries, job.queue,
                   job.timeout_ms,  job.namespace_,  job.metadata};
  }
};

// Attempt outcomes are the scheduler's own result records.
using PoolResult = scheduler::JobResult;
using ResultSuccess = scheduler::JobSuccess;
using ResultFailure = scheduler::JobFailure;
using ResultCancelled = scheduler::JobCancelled;
using ResultSlept = scheduler::JobSlept;

class JobSource {
 public:
  virtual ~JobSource() = default;
  // Blocks for the next job; none once the channel is closed and empty.
  virtual std::optional<PoolJob> recv() = 0;
  // Takes back, unrun, the job recv() just returned (the pool was stopped, or
  // has no child left that can start); false when the owner cannot, and the
  // pool fails the job retryable.
  virtual bool give_back(const PoolJob& job) {
    (void)job;
    return false;
  }
};

class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // Blocks while full; false once the channel is closed (the result is lost).
  virtual bool send(PoolResult result) = 0;
};

// Job id -> lease of the job's current claim: the scheduler's own claim
// epochs, written as it dispatches and settles; the pool only reads it.
using LeaseTable = scheduler::ClaimEpochs;

}  // namespace orvane::prefork
