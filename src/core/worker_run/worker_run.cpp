// The worker run: channels, the runtime's two tasks, the result loop, stop,
// drain and the end sequence.
#include "core/worker_run/worker_run.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/log/log.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/scheduler/maintenance.hpp"
#include "core/scheduler/result_handler.hpp"
#include "core/scheduler/storage_store.hpp"
#include "core/storage/clock.hpp"
#include "core/worker_run/heartbeat.hpp"
#include "core/worker_run/result_batch.hpp"
#include "core/worker_run/result_retry.hpp"
#include "core/worker_run/run_result_sink.hpp"
#include "core/worker_run/side_settle.hpp"

namespace orvane::worker_run {

namespace {

constexpr std::string_view kTarget = "_orvane::py_queue::worker";
using Clock = std::chrono::steady_clock;
using scheduler::JobResult;

void unlocked(const RunHooks& hooks, const std::function<void()>& wait) {
  if (hooks.without_lock) {
    hooks.without_lock(wait);
  } else {
    wait();
  }
}

// Runs the outcome hook for each settled result, with the caller's lock.
void dispatch(const RunHooks& hooks, std::vector<Result<scheduler::ResultOutcome>>& outcomes, RunReport& report) {
  for (auto& o : outcomes) {
    ++report.handled;
    if (!o) {
      ORVANE_LOG_ERROR(kTarget, "[orvane] result handling error: {}", o.error().message());
      continue;
    }
    if (hooks.on_outcome) hooks.on_outcome(*o);
  }
}

// Settles `results`; those the store did not take go to `unwritten`, and
// their outcomes (the store's errors) are left out of what is returned.
std::vector<Result<scheduler::ResultOutcome>> settle_batch(scheduler::Scheduler& sched, std::vector<JobResult> results,
                                                           std::vector<JobResult>& unwritten) {
  const size_t before = unwritten.size();
  auto outcomes = scheduler::result_handler::handle_batch(sched, std::move(results), &unwritten);
  if (unwritten.size() == before) return outcomes;
  sched.outage_gate->note_failure();
  std::erase_if(outcomes,
                [](const Result<scheduler::ResultOutcome>& o) { return !o && o.error().store_unavailable(); });
  return outcomes;
}

// Takes in what one settle of the result loop did: results the store did
// not take are kept to be written again (with back-off); returns the outcomes
// to hand to the hooks.
std::vector<Result<scheduler::ResultOutcome>> keep_unwritten(SettledBatch settled, ResultRetryQueue& retries) {
  if (settled.unwritten.empty() && !settled.retrying) return std::move(settled.outcomes);
  const bool was_empty = retries.empty() && !settled.retrying;
  retries.round(settled.unwritten.size() < settled.offered);
  const size_t dropped_before = retries.dropped().size();
  const size_t unwritten = settled.unwritten.size();
  for (JobResult& r : settled.unwritten) retries.keep(std::move(r));
  if (was_empty && !retries.empty()) {
    ORVANE_LOG_WARN(kTarget,
                    "[orvane] the store did not take the results of {} job(s); kept to write again (with "
                    "back-off) until it answers or the run ends",
                    unwritten);
  } else if (!was_empty && retries.empty()) {
    ORVANE_LOG_INFO(kTarget, "[orvane] the store answers again: the kept results are written");
  }
  if (dropped_before == 0 && !retries.dropped().empty()) {
    ORVANE_LOG_WARN(kTarget,
                    "[orvane] too many results wait for the store ({} kept, {} bytes): dropping the result "
                    "of job {} and any more; their jobs are left to the time-out scan",
                    retries.size(), retries.bytes(), retries.dropped().front());
  }
  return std::move(settled.outcomes);
}

// A claimed job nobody ran goes back to Pending now, its claim cleared, the
// way the poller puts back a job it could not dispatch.
void put_back(scheduler::Scheduler& sched, const Job& job) {
  sched.untrack_in_flight(job.id);
  Status st = sched.store().clear_execution_claim(job.id, sched.namespace_);
  const int64_t now = now_ms();
  if (st) st = sched.store().reschedule(job.id, now, sched.namespace_);
  if (!st) {
    ORVANE_LOG_WARN(kTarget, "[orvane] failed to put job {} back to Pending: {}", job.id, st.error().message());
    return;
  }
  sched.lower_deferred_wake(now);
}

// The attempts a stopping run leaves unfinished (dispatched, never settled)
// go back to Pending at once, with no retry charged: the stop is not the
// job's failure. Left Running, recovery or the time-out scan would settle
// them as failed attempts, so every deploy would spend an attempt of each
// running job and one with no retries left would go to the dead letters.
// Each is fenced by its dispatch: a job that settled meanwhile is left as it
// is, and the deleted claim fences out what the attempt reports later.
// Returns the jobs put back.
std::vector<std::string> release_abandoned(const storage::Storage& storage, scheduler::Scheduler& sched) {
  std::vector<std::string> released;
  const int64_t now = now_ms();
  const std::string note =
      fmt::format("worker {} stopped while this attempt ran; the job was put back to Pending without a retry charged",
                  sched.claim_owner);
  for (const std::string& id : sched.in_flight.job_ids()) {
    const std::optional<scheduler::DispatchRecord> record = sched.in_flight.retire(id, std::nullopt).record;
    if (!record) continue;
    std::optional<int64_t> epoch;
    if (record->epoch) epoch = static_cast<int64_t>(*record->epoch);
    const storage::AttemptFence fence{record->owner, record->attempt, epoch};
    auto put = storage.release_abandoned(id, fence, now, record->task_name, note, sched.namespace_);
    if (!put) {
      ORVANE_LOG_WARN(kTarget, "[orvane] failed to put job {} back to Pending: {}", id, put.error().message());
    } else if (*put) {
      released.push_back(id);
    }
  }
  if (!released.empty()) {
    ORVANE_LOG_INFO(kTarget, "[orvane] put {} job(s) this stop left unfinished back to Pending: {}", released.size(),
                    fmt::join(released, ", "));
  }
  return released;
}

// Jobs dispatched and not settled, and those the pool still runs (an attempt
// already timed out whose thread has not returned), sorted and unique; not
// the ones that never started, which go back to Pending.
std::vector<std::string> abandoned_jobs(scheduler::Scheduler& sched, const WorkerPool& pool,
                                        const std::vector<Job>& unrun) {
  std::vector<std::string> ids = pool.running_jobs();
  for (std::string& id : sched.in_flight.job_ids()) ids.push_back(std::move(id));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::erase_if(ids, [&](const std::string& id) {
    return std::any_of(unrun.begin(), unrun.end(), [&](const Job& j) { return j.id == id; });
  });
  return ids;
}

}  // namespace

uint32_t result_batches_in_flight(const storage::Storage& storage, const RunOptions& options) {
  if (options.result_batches_in_flight) return std::max<uint32_t>(*options.result_batches_in_flight, 1);
  const uint32_t claim = options.config.batch_size.value_or(storage.claim_batch_factor());
  if (claim <= 1 && storage.claim_concurrency() > 1) return 1;
  return std::max<uint32_t>(storage.result_batches_in_flight(), 1);
}

Result<RunReport> run_worker(const storage::Storage& storage, worker_presence::WorkerPresence& presence,
                             const RunOptions& options, const RunHooks& hooks) {
  const std::string& worker_id = options.registration.worker_id;
  // Another live run of this process under the same id owns its claims.
  const bool id_in_use = presence.knows(worker_id);
  ORVANE_TRY(presence.register_worker(options.registration, options.registration_retries, hooks.stop_requested));
  // Beats until after the unregistration (its destructor, on every way out).
  Heartbeat heartbeat(presence, worker_id, options.heartbeat_interval, hooks.on_draining);
  // A failed unregistration is left to the dead-worker reaper.
  auto unregister = [&] { (void)presence.unregister_worker(worker_id); };

  auto store = std::make_shared<scheduler::StorageStore>(storage.clone_handle());
  auto sched =
      std::make_shared<scheduler::Scheduler>(store, options.queues, options.config, options.registration.ns, worker_id);
  sched->outage_gate = presence.outage_gate();
  if (options.configure) options.configure(*sched);
  // A stop request ends claiming the moment it is made; the result loop
  // starts the drain at its next turn.
  struct Unwatch {
    std::function<void()> call;
    ~Unwatch() {
      if (call) call();
    }
  } unwatch_stop;
  if (hooks.watch_stop) {
    unwatch_stop.call = hooks.watch_stop([weak = std::weak_ptr<scheduler::Scheduler>(sched)] {
      if (auto s = weak.lock()) s->request_stop();
    });
  }
  sched->apply_push_dispatch(options.push_dispatch);
  // Before the first claim, every Running job claimed under our id is a dead
  // predecessor's (a restart under the same id): nobody else would ever
  // take them back, since our own claims are never orphans to us and our
  // fresh row keeps them live to everyone else.
  if (id_in_use) {
    ORVANE_LOG_WARN(kTarget, "[orvane] worker id {} is already running in this process; its jobs are left to it",
                    worker_id);
  } else {
    unlocked(hooks, [&] { scheduler::maintenance::recover_predecessor(*sched, storage); });
  }

  const uint32_t n = std::max<uint32_t>(options.threads, 1);
  // A pass that stopped for want of places polls again as soon as an
  // executor takes a job, exactly as a place freed under the in-flight cap
  // wakes it; otherwise executors would idle out the poll interval.
  // With batch claims, room for two of them: a whole batch is claimed while
  // the last one still waits for the executors, which would otherwise idle
  // out the claim's round trip.
  const size_t claim = options.config.batch_size.value_or(1);
  auto [job_tx, job_rx] = runtime::make_channel<Job>(std::max(2 * size_t{n}, 2 * claim),
                                                     [weak = std::weak_ptr<scheduler::Scheduler>(sched)] {
                                                       if (auto s = weak.lock()) s->wake();
                                                     });
  // Room for a batch of results (twice the executors) per batch that may
  // settle at once: when two settle side by side, a backlog of two batches is
  // settled in one turn.
  const uint32_t in_flight = result_batches_in_flight(storage, options);
  auto [result_tx, result_rx] = runtime::make_channel<JobResult>(2 * size_t{n} * in_flight);
  auto sink = std::make_shared<RunResultSink>(std::move(result_tx));

  Result<std::shared_ptr<WorkerPool>> built =
      hooks.make_pool ? hooks.make_pool(PoolSetup{sink, n})
                      : Result<std::shared_ptr<WorkerPool>>(fail(CoreError::other("worker run without a pool")));
  if (built && !*built) built = fail(CoreError::other("worker run without a pool"));
  if (!built) {
    sink->finish();
    unregister();
    return fail(std::move(built.error()));
  }
  std::shared_ptr<WorkerPool> pool = std::move(*built);
  pool->set_lease_table(sched->claim_epochs());

  // Both runtime tasks count themselves out; zero means the runtime has
  // nothing left to do and no new job can reach the pool.
  auto tasks_left = std::make_shared<std::atomic<int>>(2);
  auto rt = std::make_unique<runtime::Runtime>("orvane-worker-runtime");
  rt->spawn([sched, tx = std::move(job_tx), tasks_left]() mutable {
    sched->run_loop(std::move(tx));
    tasks_left->fetch_sub(1);
  });
  rt->spawn([pool, rx = job_rx, sink, tasks_left]() mutable {
    pool->run(std::move(rx), sink);
    tasks_left->fetch_sub(1);
  });

  RunReport report;
  ResultRetryQueue retries(options.result_retries);
  std::optional<CoreError> signal_error;
  std::optional<Clock::time_point> deadline;
  auto begin_stop = [&](std::chrono::milliseconds drain) {
    if (deadline) {
      *deadline = std::min(*deadline, Clock::now() + drain);
      return;
    }
    sched->request_stop();
    deadline = Clock::now() + drain;
    pool->set_drain_deadline(*deadline);
  };

  auto settle = [sched](std::vector<JobResult> batch, bool retrying) {
    SettledBatch settled{batch.size(), retrying, {}, {}};
    settled.outcomes = settle_batch(*sched, std::move(batch), settled.unwritten);
    return settled;
  };
  std::optional<SideSettle> side;
  if (in_flight > 1) side.emplace(settle);
  const ResultBatching batching = result_batching(storage.single_writer(), n);
  const size_t cap = batching.cap;
  const std::chrono::microseconds linger = options.result_linger.value_or(batching.linger);

  for (;;) {
    // Wait and settle in one release of the caller's lock: one round trip
    // of the interpreter lock per turn.
    std::vector<Result<scheduler::ResultOutcome>> outcomes;
    bool idle = true;
    unlocked(hooks, [&] {
      std::vector<JobResult> batch = retries.take_due();
      const bool retrying = !batch.empty();
      JobResult r;
      if (retrying) {
        while (result_rx.try_recv(r) == runtime::RecvStatus::Received) batch.push_back(std::move(r));
      } else {
        if (result_rx.recv_for(r, options.turn) != runtime::RecvStatus::Received) return;
        batch.push_back(std::move(r));
        gather_batch(result_rx, batch, cap, linger, [&] { return sched->claiming(); });
      }
      idle = false;
      // More than a batch waits: the first settles beside, the next here.
      std::vector<JobResult> next;
      if (side && result_rx.try_recv(r) == runtime::RecvStatus::Received) {
        next.push_back(std::move(r));
        gather_batch(result_rx, next, cap, std::chrono::microseconds(0), [] { return false; });
      }
      if (next.empty()) {
        outcomes = keep_unwritten(settle(std::move(batch), retrying), retries);
        return;
      }
      side->start(std::move(batch), retrying);
      SettledBatch second = settle(std::move(next), false);
      outcomes = keep_unwritten(side->wait(), retries);
      for (auto& o : keep_unwritten(std::move(second), retries)) outcomes.push_back(std::move(o));
    });
    dispatch(hooks, outcomes, report);
    // Nothing more can arrive: both tasks ended and every dispatched job is
    // settled (the end of a run whose pool or scheduler gave up, or a drain
    // that finished early). Kept results hold a drain open until its
    // deadline, for the store to come back.
    if (idle && tasks_left->load() == 0 && sched->check_done() && (retries.empty() || !deadline)) break;

    if (hooks.check_signals) {
      if (auto st = hooks.check_signals(); !st) {
        // Stop claiming before the error leaves, so no job is claimed that
        // nobody will settle.
        signal_error = std::move(st.error());
        begin_stop(options.signal_drain);
      }
    }
    if (!deadline && hooks.stop_requested && hooks.stop_requested()) begin_stop(options.drain_timeout);
    if (deadline && Clock::now() >= *deadline) {
      report.drained_in_time = false;
      break;
    }
  }

  // End sequence. From the close on, every result goes to the sink's kept
  // list, so no attempt waits on the result loop while we join. The joins
  // wait until the drain deadline and a grace at most: a hung task (or a
  // prefork task's forked process holding the frame pipe) never keeps the
  // run from returning.
  sched->request_stop();
  sink->close();
  pool->stop();
  const auto drain_end = std::max(deadline.value_or(Clock::now() + options.drain_timeout), Clock::now());
  const auto join_by = drain_end + options.join_grace;
  pool->set_drain_deadline(drain_end);
  if (hooks.before_join) hooks.before_join(join_by);
  bool joined = true;
  unlocked(hooks, [&] {
    // The pool first: one that ends its attempts at the drain deadline (a
    // prefork pool killing its children) may wait past `join_by` for them to
    // be reaped, and the runtime's task running it ends just after it.
    const bool pool_joined = pool->join(join_by);
    joined = rt->shutdown_until(pool_joined ? std::max(join_by, Clock::now() + options.join_grace) : join_by);
    joined = pool_joined && joined;
  });
  rt.reset();

  std::vector<JobResult> rest;
  {
    JobResult r;
    while (result_rx.try_recv(r) == runtime::RecvStatus::Received) rest.push_back(std::move(r));
  }
  for (auto& r : sink->take_kept()) rest.push_back(std::move(r));
  std::vector<Job> unrun = sink->take_given_back();
  {
    Job j;
    while (job_rx.try_recv(j) == runtime::RecvStatus::Received) unrun.push_back(std::move(j));
  }
  if (!joined) {
    report.abandoned = abandoned_jobs(*sched, *pool, unrun);
    ORVANE_LOG_WARN(kTarget,
                    "[orvane] drain timeout: abandoning the attempts still running for {} job(s): {}; what they "
                    "report is dropped, and a job not settled yet goes back to Pending without a retry charged",
                    report.abandoned.size(), fmt::join(report.abandoned, ", "));
  }
  report.late = rest.size();
  report.given_back = unrun.size();
  if (!unrun.empty()) {
    unlocked(hooks, [&] {
      for (const auto& j : unrun) put_back(*sched, j);
    });
  }
  // Settled while the worker is still registered, so no finished attempt is
  // left Running; with them, one last try of the results kept for the store.
  for (auto& r : retries.take_all()) rest.push_back(std::move(r));
  if (!rest.empty()) {
    std::vector<JobResult> unwritten;
    std::vector<Result<scheduler::ResultOutcome>> outcomes;
    unlocked(hooks, [&] { outcomes = settle_batch(*sched, std::move(rest), unwritten); });
    dispatch(hooks, outcomes, report);
    for (const JobResult& r : unwritten) report.unwritten.push_back(r.job_id());
  }
  report.unwritten.insert(report.unwritten.end(), retries.dropped().begin(), retries.dropped().end());
  if (!report.unwritten.empty()) {
    ORVANE_LOG_ERROR(kTarget,
                     "[orvane] the results of {} job(s) were never written, the store did not take them before the "
                     "run ended: {}; those jobs stay Running until their time-out, then run again",
                     report.unwritten.size(), fmt::join(report.unwritten, ", "));
  }
  unlocked(hooks, [&] { report.released = release_abandoned(storage, *sched); });
  sink->finish();
  unregister();
  if (signal_error) return fail(std::move(*signal_error));
  return report;
}

}  // namespace orvane::worker_run
