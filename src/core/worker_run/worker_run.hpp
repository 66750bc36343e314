// One worker run, start to end, independent of the interpreter: the caller
// supplies the pool that executes jobs and how the result loop yields its lock.
//
//   registering --registered, a dead predecessor's jobs under this id
//               recovered, pool built--> running --stop requested--> draining
//   running/draining --check_signals error--> draining (brief), error kept
//   running --runtime tasks ended, nothing in flight--> ending
//   draining --deadline, or runtime tasks ended and nothing in flight--> ending
//   ending: result channel closed, pool stopped, before_join, runtime and
//           pool joined with the caller's lock released (until the drain
//           deadline and a short grace: what still runs then is abandoned
//           with a warning naming its jobs), jobs left unrun put back, kept
//           results settled (with one last try of those the store did not
//           take, the rest named in an error line), attempts left unfinished
//           put back without a retry charged, row unregistered, heartbeat
//           stopped --> returned
//
// When the store takes result batches side by side and more than one waits,
// the result loop settles the first on a helper thread and the next on its
// own (side_settle.hpp), then hands both batches' outcomes to the hooks in
// the order the results arrived; each turn ends with both settled.
//
// Results are settled as they come, whatever the hooks' backlog: the result
// loop runs the hooks of settled outcomes for kHookSlice at most (at least
// one outcome's) before it settles, without waiting, what came meanwhile.
// So the window between an attempt's end and its stored result is bounded
// by the linger (result_batch.hpp), one settle, and one slice or one
// outcome's hooks, whichever is longer; outcomes held beyond one batch take
// room under the in-flight cap until their hooks ran.
//
// A result the store does not take (it is down) is kept and written again
// with back-off (result_retry.hpp) until the store answers; a drain waits
// for them until its deadline.
//
// From registration until after unregistering the run beats every
// heartbeat_interval on its own native thread (heartbeat.hpp): a run is
// never taken for dead while it may still hold claims, however long its end
// sequence takes, and a beat that reads back "draining" reaches on_draining.
//
// Closing the result channel before the joins is what keeps shutdown from
// deadlocking: an attempt blocked on a full result channel sees it closed,
// hands its result to the sink, which keeps it, and ends, so nothing the
// joins wait for waits on us. Kept results are settled after the joins,
// before unregistering.
//
// The runtime runs two tasks: the scheduler loop and the pool's run().
//
// Thread-safety: run_worker blocks its calling thread (the result loop);
// every hook runs on it, make_pool and before_join with the caller's lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/worker_record.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/storage/storage.hpp"
#include "core/worker_presence/worker_presence.hpp"
#include "core/worker_run/result_batch.hpp"
#include "core/worker_run/result_retry.hpp"
#include "core/worker_run/worker_pool.hpp"

namespace orvane::worker_run {

// The most time the result loop gives the hooks before it looks for results.
// A fan-out child's hooks take a few hundred microseconds of store calls:
// a slice of about one of them keeps the results that end meanwhile (and
// that a kill -9 would run again) waiting no longer than that, and the
// fan-out itself took no longer than with 2 ms slices.
inline constexpr std::chrono::microseconds kHookSlice{500};

// What a pool is built with, once the run is registered.
struct PoolSetup {
  std::shared_ptr<ResultSink> results;  // also for result senders outside the pool
  uint32_t threads = 1;                 // N (see run_worker for the channels' sizes)
};

struct RunHooks {
  // Builds the run's pool; an error ends the run (after unregistering) and
  // is returned. The run hands the pool the scheduler's claim epochs.
  std::function<Result<std::shared_ptr<WorkerPool>>(const PoolSetup&)> make_pool;
  // Between the pool's stop() and the joins, e.g. to stop an executor whose
  // attempts hold pool slots; waits no longer than the deadline it is given.
  // Failures are the hook's to log.
  std::function<void(std::chrono::steady_clock::time_point)> before_join;
  // Every turn of the result loop; an error ends the run (after a brief drain
  // and unregistration) and is returned.
  std::function<Status()> check_signals;
  // Whether this run is asked to stop (shutdown request or drain).
  std::function<bool()> stop_requested;
  // Registers `stop` to be called, from any thread and without the caller's
  // lock, the moment a stop is requested, so claiming ends then rather than
  // at the result loop's next turn; returns what unregisters it. Optional.
  std::function<std::function<void()>(std::function<void()> stop)> watch_stop;
  // Each settled outcome, in batch order, on the result-loop thread.
  std::function<void(const scheduler::ResultOutcome&)> on_outcome;
  // Runs `wait` with the caller's lock released (the interpreter lock in the
  // binding); absent: runs it as is.
  std::function<void(const std::function<void()>&)> without_lock;
  // A heartbeat read back "draining" for this worker. Runs on the heartbeat
  // thread, without the caller's lock, and must not take it; the run stops
  // once stop_requested says so.
  std::function<void()> on_draining;
};

// The kind of pool a run hands its jobs to: it decides how many jobs the
// pool runs at once (in_flight_cap below).
enum class PoolKind {
  InProcess,  // N blocking threads beside async_limit coroutines
  Prefork,    // N children, one job each
  Remote,     // N slots across the attached executors
};

struct RunOptions {
  storage::WorkerRegistration registration;  // its worker_id is the claim owner
  std::vector<std::string> queues{"default"};
  // N. The job channel holds 2 * N, or two claims of the configured batch
  // size when more; the result channel 2 * N a batch that settles at once.
  uint32_t threads = 1;
  PoolKind pool = PoolKind::InProcess;
  // How many coroutines the in-process pool runs at once, beside its N
  // threads; at least 1.
  uint32_t async_limit = 1;
  std::chrono::milliseconds drain_timeout{30'000};
  // How long after the drain deadline the end sequence still waits for the
  // runtime and the pool to wind down (prefork children killed at the
  // deadline are reaped, their readers end) before abandoning them.
  std::chrono::milliseconds join_grace{1'000};
  // The drain left after a signal error: enough to settle what is in hand.
  std::chrono::milliseconds signal_drain{1'000};
  std::chrono::milliseconds turn{100};
  // How long a result batch may wait for more while the scheduler claims;
  // none: as the store's writers take turns (result_batching in
  // result_batch.hpp).
  std::optional<std::chrono::microseconds> result_linger;
  // How many result batches may settle at once (1 or 2, side_settle.hpp);
  // none: as the store and the claims leave sessions for
  // (result_batches_in_flight below).
  std::optional<uint32_t> result_batches_in_flight;
  std::chrono::milliseconds heartbeat_interval{5'000};
  scheduler::SchedulerConfig config;
  // Fills per-task and per-queue settings before the scheduler is shared.
  std::function<void(scheduler::Scheduler&)> configure;
  // The queue's push_dispatch: true runs the loop on the backend's wake
  // source (a warning when it has none), false on its timer, none as the
  // backend chooses (SQLite: the timer).
  std::optional<bool> push_dispatch;
  worker_presence::RetryPlan registration_retries;
  // The bound and back-off of results kept while the store does not take
  // them (result_retry.hpp).
  ResultRetryLimits result_retries;
};

struct RunReport {
  uint64_t handled = 0;     // results settled by the result handler
  uint64_t late = 0;        // results settled after the end sequence closed the channel
  uint64_t given_back = 0;  // claimed jobs the pool never ran, put back to Pending
  bool drained_in_time = true;
  std::vector<std::string> abandoned;  // jobs still running when the joins gave up
  // Jobs whose attempts the run left unfinished, put back to Pending without
  // a retry charged (the abandoned ones among them).
  std::vector<std::string> released;
  // Jobs whose results the store never took (kept and retried until the
  // run ended, or dropped over the bound of the kept results).
  std::vector<std::string> unwritten;
};

// The scheduler's in-flight cap for a run with `options` (config.max_in_flight):
// as many jobs as its pool can run at once, so that the scheduler claims no
// job that would only wait for a place while a peer could run it. N for the
// prefork and remote pools, N + async_limit for the in-process one; at most
// UINT32_MAX.
uint32_t in_flight_cap(const RunOptions& options);

// The places of a run's job channel: twice its executors, whatever the
// claim batch. A larger batch makes a pass claim no more than these.
size_t job_channel_places(const RunOptions& options);

// How many result batches a run with `options` settles side by side on
// `storage`. The second settles on a session of its own, which a worker whose
// one-job claims run side by side leaves to its claims (the store's claim
// concurrency counts on it, so that a heartbeat still finds a free session):
// such a worker settles one batch at a time, and one job a claim rarely has
// two waiting. A worker of batch claims, one claim at a time, settles as many
// as the store takes.
uint32_t result_batches_in_flight(const storage::Storage& storage, const RunOptions& options);

// Registers, runs until stopped, drains, unregisters. Returns the report, or
// the registration or pool error, or the signal error that ended the run.
Result<RunReport> run_worker(const storage::Storage& storage, worker_presence::WorkerPresence& presence,
                             const RunOptions& options, const RunHooks& hooks);

}  // namespace orvane::worker_run
