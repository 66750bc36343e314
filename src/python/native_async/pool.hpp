// NativeAsyncPool: the in-process worker pool. Every job is classified by its
// task callable: one whose `_orvane_is_async` is True goes to the Python
// AsyncTaskExecutor through submit_job with a PyJobPermit; every other job
// runs on one of N blocking threads (TaskExecutor::run_job).
//
//   built --run()--> running: one job at a time, in channel order: classify,
//     wait for a slot of its kind (async: async_limit; blocking: N), hand on
//   running --channel closed and empty, or a job after stop()--> run()
//     returns; the blocking threads finish what they were handed
//   --join()--> the blocking threads have ended
//
// A job taken after stop(), or one still waiting for a slot when stop()
// comes, is given back to the run unrun. Coroutines already submitted run on
// until the run stops the Python executor; their permits keep the async
// semaphore alive.
//
// Thread-safety: construct and destroy with the interpreter lock held (the
// destructor takes it). run() runs on one runtime thread and takes the lock
// only to classify a new task name and to submit; stop(), cancel() and
// set_lease_table() are safe from any thread; join() without the lock.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/worker_run/worker_pool.hpp"
#include "python/native_async/semaphore.hpp"
#include "python/native_async/task_executor.hpp"

namespace orvane::native_async {

struct PoolConfig {
  nb::object registry;        // task name -> callable
  nb::object retry_filters;   // the run's retry-filter table
  nb::object async_executor;  // the started AsyncTaskExecutor
  nb::object worker_steps;
  size_t blocking_limit = 1;  // N
  size_t async_limit = 1;     // max(async_concurrency, 1)
};

class NativeAsyncPool final : public worker_run::WorkerPool {
 public:
  explicit NativeAsyncPool(PoolConfig config);
  ~NativeAsyncPool() override;

  void run(runtime::Receiver<Job> jobs, std::shared_ptr<worker_run::ResultSink> results) override;
  bool stop() override;
  void cancel(const std::string&) override {}  // a running attempt cannot be reached here
  void set_lease_table(std::shared_ptr<scheduler::ClaimEpochs>) override {}  // no leases
  void join() override;

  // Free slots right now (for tests and diagnostics).
  size_t free_async_slots() const { return async_slots_->available(); }

 private:
  enum class Kind { Blocking, Async };
  class BlockingThreads;

  Kind classify(const Job& job);  // interpreter lock held on a cache miss
  Kind classify_locked(const Job& job);
  std::optional<scheduler::JobResult> submit(Job& job);  // lock held; a Failure when refused
  bool hand_on(Job job, Kind kind, worker_run::ResultSink& results);

  const size_t blocking_limit_;
  const size_t async_limit_;
  std::optional<TaskExecutor> executor_;  // reset under the lock by the destructor
  nb::object async_executor_;
  nb::object submit_job_;
  std::shared_ptr<Semaphore> blocking_slots_;
  std::shared_ptr<Semaphore> async_slots_;
  std::atomic<bool> stop_{false};
  std::unordered_map<std::string, Kind> kinds_;  // run thread only (the registry is fixed for a run)
  std::unique_ptr<BlockingThreads> threads_;
};

}  // namespace orvane::native_async
