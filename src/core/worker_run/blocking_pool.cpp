// BlockingPool: see blocking_pool.hpp.
#include "core/worker_run/blocking_pool.hpp"

#include <chrono>
#include <thread>
#include <vector>

namespace orvane::worker_run {

// Runs jobs on a fixed number of threads, at least one even if 0 is given. In run() each thread
// receives a job, looks up its epoch, asks the start gate for a verdict and sends the resulting
// outcome to the sink. The lease table and gate may be replaced during a run, so each is copied
// out under the shared mutex before use.
BlockingPool::BlockingPool(size_t threads, Execute execute)
    : threads_(threads == 0 ? 1 : threads), execute_(std::move(execute)) {}

void BlockingPool::set_lease_table(std::shared_ptr<scheduler::ClaimEpochs> table) {
  runtime::MutexLock lock(leases_mutex_);
  leases_ = std::move(table);
}

void BlockingPool::set_start_gate(std::shared_ptr<StartGate> gate) {
  runtime::MutexLock lock(leases_mutex_);
  gate_ = std::move(gate);
}

std::optional<uint64_t> BlockingPool::epoch_of(const std::string& job_id) {
  std::shared_ptr<scheduler::ClaimEpochs> table;
  {
    runtime::MutexLock lock(leases_mutex_);
    // Copying the pointer keeps the table alive and lets the lookup run without the mutex.
    table = leases_;
  }
  if (!table) return std::nullopt;
  auto lease = table->get(job_id);
  return lease ? scheduler::decode_epoch(*lease) : std::nullopt;
}

void BlockingPool::run(runtime::Receiver<Job> jobs, std::shared_ptr<ResultSink> results) {
  auto loop = [this, &jobs, &results] {
    Job job;
    for (;;) {
      // Bounded waits only so that a stop is seen without a job arriving.
      const auto got = jobs.recv_for(job, std::chrono::milliseconds(100));
      if (got == runtime::RecvStatus::Closed) return;
      if (got != runtime::RecvStatus::Received) {
        if (stop_.load()) return;
        continue;
      }
      if (stop_.load()) {
        // The job has already left the channel, so it is handed back instead of being dropped.
        results->give_back(std::move(job));
        return;
      }
      const auto epoch = epoch_of(job.id);
      std::shared_ptr<StartGate> gate;
      {
        runtime::MutexLock lock(leases_mutex_);
        gate = gate_;
      }
      const StartGate::Verdict verdict = gate ? gate->admit(job, epoch) : StartGate::Verdict::Start;
      // Nothing is sent for this job.
      if (verdict == StartGate::Verdict::Superseded) continue;
      scheduler::JobResult result = verdict == StartGate::Verdict::Cancelled
                                        ? scheduler::JobResult{scheduler::JobCancelled{job.id, job.task_name, 0}}
                                        : execute_(job);
      // The epoch read before the start is used, even if the lease changed during the execute
      // call.
      result.epoch = epoch;
      results->send(std::move(result));
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(threads_);
  for (size_t i = 0; i < threads_; ++i) threads.emplace_back(loop);
  // The threads use `jobs` and `results` by reference, so they must end before this returns.
  for (auto& t : threads) t.join();
}

}  // namespace orvane::worker_run
