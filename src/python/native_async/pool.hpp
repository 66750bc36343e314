// NativeAsyncPool: the in-process worker pool. Every job is classified by its
// task callable: one whose `_orvane_is_async` is True goes to the Python
// AsyncTaskExecutor through submit_job with a PyJobPermit; every other job
// runs on one of N blocking threads (TaskExecutor::run_job).
//
//   built --run()--> running: one job at a time, in channel order: classify,
//     wait for a slot of its kind (async: async_limit; blocking: N running
//     and N handed on, waiting for the first thread to finish), hand on
//   running --channel closed and empty, or a job after stop()--> run()
//     returns; the blocking threads finish what they were handed
//   --join(deadline)--> the blocking threads have ended, or the deadline
//     passed and those still running are abandoned (they keep what they use
//     alive and their late results are dropped)
//
// Each attempt's result carries the epoch the lease table held for its job
// when the pool took it; a job with no lease left was settled while it
// waited in the channel (the time-out scan failed it) and is not run.
// Where the job is handed to its slot (a blocking thread taking it from the
// queue, a coroutine past its executor's semaphore, before the body) the
// run's start gate is asked again: a job whose cancel was answered, or whose
// attempt was settled or timed out, while it waited ends there unstarted.
//
// Every attempt, blocking or coroutine, is recorded with the run's
// AttemptWatchdog as it starts, which reports it timed out at its deadline.
// A blocking attempt that overran keeps its thread, and its slot, until its
// task returns (a thread cannot be killed, and another would overcommit the
// pool); a coroutine is cancelled by the Python executor at its deadline,
// and one that ignores that keeps its async slot the same way.
//
// A job taken after stop(), or one still waiting for a slot or for a
// blocking thread when stop() comes, is given back to the run unrun. Coroutines already submitted run on
// until the run stops the Python executor; their permits keep the async
// semaphore alive.
//
// Thread-safety: construct and destroy with the interpreter lock held (the
// destructor takes it). run() runs on one runtime thread and takes the lock
// only to classify a new task name and to submit; stop(), cancel() and
// set_lease_table() and running_jobs() are safe from any thread; join()
// without the lock.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/worker_run/attempt_watchdog.hpp"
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
  // The run's watchdog, whose sink the Python executor reports through too.
  std::shared_ptr<worker_run::AttemptWatchdog> watchdog;
};

class NativeAsyncPool final : public worker_run::WorkerPool {
 public:
  explicit NativeAsyncPool(PoolConfig config);
  ~NativeAsyncPool() override;

  void run(runtime::Receiver<Job> jobs, std::shared_ptr<worker_run::ResultSink> results) override;
  bool stop() override;
  // A running attempt cannot be reached here; one not yet begun is ended
  // unstarted by the start gate, where the cancel is noted.
  void cancel(const std::string& job_id) override;
  void set_lease_table(std::shared_ptr<scheduler::ClaimEpochs> table) override;
  void set_start_gate(std::shared_ptr<worker_run::StartGate> gate) override;
  bool join(std::chrono::steady_clock::time_point deadline) override;
  std::vector<std::string> running_jobs() const override;

  // Free slots right now (for tests and diagnostics).
  size_t free_async_slots() const { return async_slots_->available(); }

 private:
  enum class Kind { Blocking, Async };
  class BlockingThreads;

  struct Attempt {
    Job job;
    std::optional<uint64_t> epoch;
  };

  Kind classify(const Job& job);  // interpreter lock held on a cache miss
  Kind classify_locked(const Job& job);
  // Lock held; a Failure when refused.
  std::optional<scheduler::JobResult> submit(const Attempt& attempt);
  // The epoch of a job just taken off the channel; false: do not run it.
  bool lease(const Job& job, std::optional<uint64_t>& epoch);
  // Stops the blocking threads starting the jobs handed on to them and
  // gives those back to the run unrun.
  void give_back_unstarted();

  const size_t blocking_limit_;
  const size_t async_limit_;
  // Shared with the blocking threads, which may outlive the pool; freed with
  // the interpreter lock held by whichever owner lets go last.
  std::shared_ptr<const TaskExecutor> executor_;
  const std::shared_ptr<worker_run::AttemptWatchdog> watchdog_;
  nb::object async_executor_;
  nb::object submit_job_;
  std::shared_ptr<Semaphore> blocking_slots_;
  std::shared_ptr<Semaphore> async_slots_;
  std::atomic<bool> stop_{false};
  std::unordered_map<std::string, Kind> kinds_;  // run thread only (the registry is fixed for a run)
  mutable runtime::Mutex mutex_;
  std::shared_ptr<BlockingThreads> threads_ GUARDED_BY(mutex_);         // made by run()
  std::shared_ptr<worker_run::ResultSink> results_ GUARDED_BY(mutex_);  // run()'s
  std::shared_ptr<scheduler::ClaimEpochs> leases_ GUARDED_BY(mutex_);
  std::shared_ptr<worker_run::StartGate> gate_ GUARDED_BY(mutex_);
};

}  // namespace orvane::native_async
