// What the prefork pool exchanges with its owner: the job it is handed, the
// attempt outcomes it reports, the blocking job source and result sink it is
// run with, and the lease table it reads. The owner (worker run or remote
// executor) adapts its own channels to JobSource/ResultSink. LeaseTable is
// safe for concurrent use; sources and sinks must be safe to call from the
// pool's threads (the sink from several at once).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "core/scheduler/job_result.hpp"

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
};

class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // Blocks while full; false once the channel is closed (the result is lost).
  virtual bool send(PoolResult result) = 0;
};

// Job id -> lease of the job's current claim; written by the scheduler side.
class LeaseTable {
 public:
  void set(const std::string& job_id, std::string lease) {
    std::lock_guard lk(mu_);
    leases_[job_id] = std::move(lease);
  }
  void erase(const std::string& job_id) {
    std::lock_guard lk(mu_);
    leases_.erase(job_id);
  }
  std::optional<std::string> lookup(const std::string& job_id) const {
    std::lock_guard lk(mu_);
    auto it = leases_.find(job_id);
    if (it == leases_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> leases_;  // guarded by mu_
};

}  // namespace orvane::prefork
