// The plain C++ worker pool: N threads, each taking jobs off the job channel
// and calling one execute function per attempt. For C++ callers and tests;
// it knows nothing of leases or cancellation.
//
// Thread-safety: see WorkerPool. `execute` runs on the pool's threads, up to
// N calls at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "core/worker_run/worker_pool.hpp"

namespace orvane::worker_run {

class BlockingPool final : public WorkerPool {
 public:
  using Execute = std::function<scheduler::JobResult(const Job&)>;

  BlockingPool(size_t threads, Execute execute);

  // Returns once every thread has ended; join() has nothing left to wait for.
  void run(runtime::Receiver<Job> jobs, std::shared_ptr<ResultSink> results) override;
  bool stop() override { return stop_.exchange(true); }
  void cancel(const std::string&) override {}
  void set_lease_table(std::shared_ptr<scheduler::ClaimEpochs>) override {}
  void join() override {}

 private:
  const size_t threads_;
  const Execute execute_;
  std::atomic<bool> stop_{false};
};

}  // namespace orvane::worker_run
