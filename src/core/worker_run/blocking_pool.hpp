// The plain C++ worker pool: N threads, each taking jobs off the job channel
// and calling one execute function per attempt. For C++ callers and tests;
// it knows nothing of cancellation. Each result carries the epoch the lease
// table held for its job when the attempt started. Each job passes the start
// gate, when the run set one, before its execute call: one whose attempt was
// settled meanwhile is not run, and one cancelled is reported so, unrun.
//
// Thread-safety: see WorkerPool. `execute` runs on the pool's threads, up to
// N calls at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/worker_run/worker_pool.hpp"

namespace orvane::worker_run {

class BlockingPool final : public WorkerPool {
 public:
  using Execute = std::function<scheduler::JobResult(const Job&)>;

  BlockingPool(size_t threads, Execute execute);

  // Returns once every thread has ended (the worker run abandons a run() that
  // does not return); join() has nothing left to wait for.
  void run(runtime::Receiver<Job> jobs, std::shared_ptr<ResultSink> results) override;
  bool stop() override { return stop_.exchange(true); }
  void cancel(const std::string&) override {}
  void set_lease_table(std::shared_ptr<scheduler::ClaimEpochs> table) override;
  void set_start_gate(std::shared_ptr<StartGate> gate) override;
  bool join(std::chrono::steady_clock::time_point) override { return true; }

 private:
  std::optional<uint64_t> epoch_of(const std::string& job_id);

  const size_t threads_;
  const Execute execute_;
  std::atomic<bool> stop_{false};
  runtime::Mutex leases_mutex_;
  std::shared_ptr<scheduler::ClaimEpochs> leases_ GUARDED_BY(leases_mutex_);
  std::shared_ptr<StartGate> gate_ GUARDED_BY(leases_mutex_);
};

}  // namespace orvane::worker_run
