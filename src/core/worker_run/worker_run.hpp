// One worker run, start to end, independent of the interpreter: the caller
// supplies how a job is executed and how the result loop yields its lock.
//
//   registering --registered--> running --stop requested--> draining
//   running/draining --check_signals error--> draining (brief), error kept
//   draining --deadline, or every executor done and results drained--> ending
//   ending: job and result channels closed, runtime and executors joined with
//           the caller's lock released, row unregistered --> returned
//
// Closing the result channel before the joins is what keeps shutdown from
// deadlocking: an executor blocked on a full result channel sees it closed,
// sets its result aside and ends, so nothing the joins wait for waits on us.
// The results set aside are settled after the joins, before unregistering.
//
// Thread-safety: run_worker blocks its calling thread (the result loop);
// `execute` runs on the executor threads, every other hook on the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/job_result.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/storage/core_error.hpp"
#include "core/storage/storage.hpp"
#include "core/storage/worker_record.hpp"
#include "core/worker_presence/worker_presence.hpp"

namespace orvane::worker_run {

struct RunHooks {
  // Runs one attempt on an executor thread and returns its result.
  std::function<scheduler::JobResult(const Job&)> execute;
  // Every turn of the result loop; an error ends the run (after a brief drain
  // and unregistration) and is returned.
  std::function<Status()> check_signals;
  // Whether this run is asked to stop (shutdown request or drain).
  std::function<bool()> stop_requested;
  // Each settled outcome, in batch order, on the result-loop thread.
  std::function<void(const scheduler::ResultOutcome&)> on_outcome;
  // Runs `wait` with the caller's lock released (the interpreter lock in the
  // binding); absent: runs it as is.
  std::function<void(const std::function<void()>&)> without_lock;
};

struct RunOptions {
  storage::WorkerRegistration registration;  // its worker_id is the claim owner
  std::vector<std::string> queues{"default"};
  uint32_t threads = 1;
  std::chrono::milliseconds drain_timeout{30'000};
  // The drain left after a signal error: enough to settle what is in hand.
  std::chrono::milliseconds signal_drain{1'000};
  std::chrono::milliseconds turn{100};
  scheduler::SchedulerConfig config;
  // Fills per-task and per-queue settings before the scheduler is shared.
  std::function<void(scheduler::Scheduler&)> configure;
  worker_presence::RetryPlan registration_retries;
};

struct RunReport {
  uint64_t handled = 0;      // results settled by the result handler
  uint64_t late = 0;         // results settled after the drain deadline closed the channel
  bool drained_in_time = true;
};

// Registers, runs until stopped, drains, unregisters. Returns the report, or
// the registration error, or the signal error that ended the run.
Result<RunReport> run_worker(const storage::Storage& storage, worker_presence::WorkerPresence& presence,
                             const RunOptions& options, const RunHooks& hooks);

}  // namespace orvane::worker_run
