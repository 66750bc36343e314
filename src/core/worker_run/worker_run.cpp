// The worker run: channels, the runtime's two tasks, the result loop, stop,
// drain and the end sequence, as the phases of one WorkerRun. Runs on the
// caller's thread; the caller's lock is released around every wait.
#include "core/worker_run/worker_run.hpp"

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>

#include "core/log/log.hpp"
#include "core/records/clock.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/wait_deadline.hpp"
#include "core/scheduler/maintenance.hpp"
#include "core/scheduler/result_handler.hpp"
#include "core/worker_run/heartbeat.hpp"
#include "core/worker_run/kept_results.hpp"
#include "core/worker_run/result_batch.hpp"
#include "core/worker_run/result_retry.hpp"
#include "core/worker_run/run_result_sink.hpp"
#include "core/worker_run/side_settle.hpp"

namespace orvane::worker_run {

namespace {

constexpr std::string_view kWorkerRunTarget = "_orvane::py_queue::worker";
using Clock = std::chrono::steady_clock;
using scheduler::JobResult;

void unlocked(const RunHooks& hooks, const std::function<void()>& wait) {
  if (hooks.without_lock) {
    hooks.without_lock(wait);
  } else {
    wait();
  }
}

// Runs the outcome hook of one settled result, with the caller's lock.
void dispatch_one(const RunHooks& hooks, const Result<scheduler::ResultOutcome>& o, RunReport& report) {
  ++report.handled;
  if (!o) {
    ORVANE_LOG_ERROR(kWorkerRunTarget, "[orvane] result handling error: {}", o.error().message());
    return;
  }
  if (hooks.on_outcome) hooks.on_outcome(*o);
}

void dispatch(const RunHooks& hooks, std::vector<Result<scheduler::ResultOutcome>>& outcomes, RunReport& report) {
  for (auto& o : outcomes) dispatch_one(hooks, o, report);
}

// Settles `results`; those the store did not take go to `unwritten`, and
// their outcomes (the store's errors) are left out of what is returned.
// `held` counts those among them that the store set aside for a row lock
// held elsewhere: an answer, not an outage.
std::vector<Result<scheduler::ResultOutcome>> settle_batch(scheduler::Scheduler& sched, std::vector<JobResult> results,
                                                           std::vector<JobResult>& unwritten, size_t& held) {
  const size_t before = unwritten.size();
  const size_t offered = results.size();
  auto outcomes = scheduler::result_handler::handle_batch(sched, std::move(results), &unwritten);
  const size_t held_before = held;
  if (unwritten.size() != before) {
    std::erase_if(outcomes, [&](const Result<scheduler::ResultOutcome>& o) {
      if (o || !o.error().store_unavailable()) return false;
      if (o.error().row_held()) ++held;
      return true;
    });
  }
  // What the store took, or set aside for a row lock, it answered: a stop
  // judges the store by the last of these against the last refusal.
  const size_t refused = unwritten.size() - before - (held - held_before);
  if (refused > 0) sched.outage_gate->note_failure();
  if (refused < offered) sched.outage_gate->note_answer();
  return outcomes;
}

// A claimed job nobody ran goes back to Pending now, its claim cleared, the
// way the poller puts back a job it could not dispatch.
// Returns false when the store did not answer.
bool put_back(scheduler::Scheduler& sched, const Job& job) {
  sched.untrack_in_flight(job.id);
  Status st = sched.store().clear_execution_claim(job.id, sched.namespace_);
  const int64_t now = now_ms();
  if (st) st = sched.store().reschedule(job.id, now, sched.namespace_);
  if (!st) {
    ORVANE_LOG_WARN(kWorkerRunTarget, "[orvane] failed to put job {} back to Pending: {}", job.id,
                    st.error().message());
    return !st.error().store_unavailable();
  }
  sched.lower_deferred_wake(now);
  return true;
}

// The attempts a stopping run leaves unfinished (dispatched, never settled)
// go back to Pending at once, with no retry charged: the stop is not the
// job's failure. Left Running, recovery or the time-out scan would settle
// them as failed attempts, so every deploy would spend an attempt of each
// running job and one with no retries left would go to the dead letters.
// Each is fenced by its dispatch: a job that settled meanwhile is left as it
// is, and the deleted claim fences out what the attempt reports later.
// Returns the jobs put back. Once the store does not answer, the rest go to
// `left`, untried.
std::vector<std::string> release_abandoned(const storage::Storage& storage, scheduler::Scheduler& sched,
                                           bool& store_gone, std::vector<std::string>& left) {
  std::vector<std::string> released;
  const int64_t now = now_ms();
  const std::string note =
      fmt::format("worker {} stopped while this attempt ran; the job was put back to Pending without a retry charged",
                  sched.claim_owner);
  for (const std::string& id : sched.in_flight.job_ids()) {
    const std::optional<scheduler::DispatchRecord> record = sched.in_flight.retire(id, std::nullopt).record;
    if (!record) continue;
    if (store_gone) {
      left.push_back(id);
      continue;
    }
    std::optional<int64_t> epoch;
    if (record->epoch) epoch = static_cast<int64_t>(*record->epoch);
    const storage::AttemptFence fence{record->owner, record->attempt, epoch};
    auto put = storage.release_abandoned(id, fence, now, record->task_name, note, sched.namespace_);
    if (!put) {
      ORVANE_LOG_WARN(kWorkerRunTarget, "[orvane] failed to put job {} back to Pending: {}", id, put.error().message());
      // A row held elsewhere leaves that job alone to the store's recovery.
      if (put.error().store_unavailable() && !put.error().row_held()) {
        store_gone = true;
        left.push_back(id);
      }
    } else if (*put) {
      released.push_back(id);
    }
  }
  if (!released.empty()) {
    ORVANE_LOG_INFO(kWorkerRunTarget, "[orvane] put {} job(s) this stop left unfinished back to Pending: {}",
                    released.size(), fmt::join(released, ", "));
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

uint32_t in_flight_cap(const RunOptions& options) {
  const uint64_t n = options.threads;
  const uint64_t cap = options.pool == PoolKind::InProcess ? n + std::max<uint32_t>(options.async_limit, 1) : n;
  return static_cast<uint32_t>(std::min<uint64_t>(cap, UINT32_MAX));
}

size_t job_channel_places(const RunOptions& options) { return 2 * size_t{std::max<uint32_t>(options.threads, 1)}; }

uint32_t result_batches_in_flight(const storage::Storage& storage, const RunOptions& options) {
  if (options.result_batches_in_flight) return std::max<uint32_t>(*options.result_batches_in_flight, 1);
  const uint32_t claim = options.config.batch_size.value_or(storage.claim_batch_factor());
  if (claim <= 1 && storage.claim_concurrency() > 1) return 1;
  return std::max<uint32_t>(storage.result_batches_in_flight(), 1);
}

namespace {

// One run of a worker, from its registration to its unregistration, in three
// phases: start (register, build the scheduler, the channels and the pool,
// spawn the runtime's two tasks), the settle loop (results settled until a
// stop, the drain deadline, or the end of both tasks), and the end sequence
// (close, join, give back what never ran, settle the last results, release
// the attempts left unfinished, unregister). Its members are the run's
// locals: it lives on the caller's thread, and the runtime's tasks share only
// the scheduler, the pool, the sink and the task count.
class WorkerRun {
 public:
  WorkerRun(const storage::Storage& storage, worker_presence::WorkerPresence& presence, const RunOptions& options,
            const RunHooks& hooks)
      : storage_(storage),
        presence_(presence),
        options_(options),
        hooks_(hooks),
        worker_id_(options.registration.worker_id),
        threads_(std::max<uint32_t>(options.threads, 1)),
        retries_(options.result_retries) {}

  // Registers, builds the scheduler and the pool and starts the runtime's
  // tasks. On failure nothing is left running and the worker is
  // unregistered (when it got as far as registering).
  Status start();
  // Settles results, one batch (or two side by side) per turn, until a stop's
  // drain deadline or until nothing more can arrive.
  void settle_loop();
  // The end sequence; returns the report, or the error a signal check gave.
  Result<RunReport> end();
  // What the run's threads carry: set to the drain's end by the stop, so
  // that no wait of the run outlasts it by more than one bound.
  std::shared_ptr<const runtime::WaitDeadline> wait_deadline() const { return wait_deadline_; }

 private:
  // A stop request ends claiming the moment it is made; the result loop
  // starts the drain at its next turn.
  struct Unwatch {
    std::function<void()> call;
    ~Unwatch() {
      if (call) call();
    }
  };

  Status build_pool();
  void spawn_tasks(runtime::Sender<Job> job_tx);
  // One turn's wait and settle, without the caller's lock; false when no
  // result came in the turn. Without `wait` it settles only what is there.
  bool settle_turn(std::vector<Result<scheduler::ResultOutcome>>& outcomes, bool wait);
  // Hands the held outcomes to the hooks, in the order they were settled,
  // for one slice of the hooks' time at most (and one outcome at least).
  void run_hooks();
  // Tells the scheduler of the held outcomes beyond one batch.
  void hold_back();
  SettledBatch settle(std::vector<JobResult> batch, bool retrying) const;
  // Notes whether the store took any of a settled batch.
  void note_answer(const SettledBatch& settled);
  // Whether the drain ran out while the store failed: the result loop's
  // last write, ended after the deadline, found it unavailable with nothing
  // written since, or a store access of this process failed since the stop
  // and none (its heartbeat, say) has been answered after that failure.
  bool store_failed_in_stop() const;
  void begin_stop(std::chrono::milliseconds drain);
  // Closes the sink, stops the pool and joins it and the runtime, until the
  // drain deadline and a grace at most; false when one did not end in time.
  bool close_and_join();
  // A failed unregistration is left to the dead-worker reaper.
  void unregister() { (void)presence_.unregister_worker(worker_id_); }

  const storage::Storage& storage_;
  worker_presence::WorkerPresence& presence_;
  const RunOptions& options_;
  const RunHooks& hooks_;
  const std::string& worker_id_;
  const uint32_t threads_;

  // Beats until after the unregistration (its destructor, on every way out).
  std::optional<Heartbeat> heartbeat_;
  std::shared_ptr<scheduler::Scheduler> sched_;
  Unwatch unwatch_stop_;
  std::optional<runtime::Receiver<Job>> job_rx_;
  std::optional<runtime::Receiver<JobResult>> result_rx_;
  std::shared_ptr<RunResultSink> sink_;
  std::shared_ptr<WorkerPool> pool_;
  // Both runtime tasks count themselves out; zero means the runtime has
  // nothing left to do and no new job can reach the pool.
  std::shared_ptr<std::atomic<int>> tasks_left_ = std::make_shared<std::atomic<int>>(2);
  std::unique_ptr<runtime::Runtime> rt_;
  // When watch_stop saw the stop requested (steady clock ticks).
  static constexpr int64_t kNotAsked = INT64_MIN;
  std::shared_ptr<std::atomic<int64_t>> stop_asked_ns_ = std::make_shared<std::atomic<int64_t>>(kNotAsked);
  const std::shared_ptr<runtime::WaitDeadline> wait_deadline_ = std::make_shared<runtime::WaitDeadline>();

  uint32_t in_flight_ = 1;
  RunReport report_;
  ResultRetryQueue retries_;
  std::optional<CoreError> signal_error_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> stop_from_;  // when the drain began
  // When the last settle the store took none of ended; reset by one it took.
  std::optional<Clock::time_point> unanswered_at_;
  std::optional<SideSettle> side_;
  // Settled, their hooks not run yet (Scheduler::set_held_outcomes).
  std::deque<Result<scheduler::ResultOutcome>> held_;
  size_t cap_ = 0;
  std::chrono::microseconds linger_{0};
};

Status WorkerRun::start() {
  // Another live run of this process under the same id owns its claims.
  const bool id_in_use = presence_.knows(worker_id_);
  // Made first: it hears of the due jobs this process writes from then on
  // (storage::LocalWakes), so a job enqueued once the worker shows as
  // registered does not wait for the first poll.
  sched_ = std::make_shared<scheduler::Scheduler>(storage_.clone_handle(), options_.queues, options_.config,
                                                  options_.registration.ns, worker_id_);
  ORVANE_TRY(presence_.register_worker(options_.registration, options_.registration_retries, hooks_.stop_requested));
  heartbeat_.emplace(presence_, worker_id_, options_.heartbeat_interval, hooks_.on_draining);

  sched_->outage_gate = presence_.outage_gate();
  if (options_.configure) options_.configure(*sched_);
  if (hooks_.watch_stop) {
    unwatch_stop_.call = hooks_.watch_stop([weak = std::weak_ptr<scheduler::Scheduler>(sched_), asked = stop_asked_ns_,
                                            waits = wait_deadline_, drain = options_.drain_timeout] {
      int64_t never = kNotAsked;
      asked->compare_exchange_strong(never, Clock::now().time_since_epoch().count());
      // At once, rather than at the result loop's next turn: its settle
      // may be the wait that must end.
      waits->set(Clock::now() + drain);
      if (auto s = weak.lock()) s->request_stop();
    });
  }
  sched_->apply_push_dispatch(options_.push_dispatch);
  // Before the first claim, every Running job claimed under our id is a dead
  // predecessor's (a restart under the same id): nobody else would ever
  // take them back, since our own claims are never orphans to us and our
  // fresh row keeps them live to everyone else.
  if (id_in_use) {
    ORVANE_LOG_WARN(kWorkerRunTarget,
                    "[orvane] worker id {} is already running in this process; its jobs are left to it", worker_id_);
  } else {
    unlocked(hooks_, [&] { scheduler::maintenance::recover_predecessor(*sched_, storage_); });
  }

  // Twice the executors, whatever the batch: no more jobs than that wait
  // in this worker, claimed, for an executor to take them. A pass that
  // stopped for want of places polls again as soon as an executor takes a
  // job, exactly as a place freed under the in-flight cap wakes it;
  // otherwise executors would idle out the poll interval.
  auto [job_tx, job_rx] =
      runtime::make_channel<Job>(job_channel_places(options_), [weak = std::weak_ptr<scheduler::Scheduler>(sched_)] {
        if (auto s = weak.lock()) s->wake();
      });
  job_rx_.emplace(std::move(job_rx));
  // Room for a batch of results (twice the executors) per batch that may
  // settle at once: when two settle side by side, a backlog of two batches is
  // settled in one turn.
  in_flight_ = result_batches_in_flight(storage_, options_);
  auto [result_tx, result_rx] = runtime::make_channel<JobResult>(2 * size_t{threads_} * in_flight_);
  result_rx_.emplace(std::move(result_rx));
  // A batch lingers only while the claims it would wait behind for the write
  // lock go on; the moment they pause, it settles.
  sched_->claims_paused = result_rx_->waker();
  sink_ = std::make_shared<RunResultSink>(std::move(result_tx), sched_->results_in_hand);

  if (Status built = build_pool(); !built) {
    sink_->finish();
    unregister();
    return built;
  }
  spawn_tasks(std::move(job_tx));

  if (in_flight_ > 1)
    side_.emplace([this](std::vector<JobResult> batch, bool retrying) { return settle(std::move(batch), retrying); });
  const ResultBatching batching = result_batching(storage_.single_writer(), threads_);
  cap_ = batching.cap;
  linger_ = options_.result_linger.value_or(batching.linger);
  return {};
}

Status WorkerRun::build_pool() {
  Result<std::shared_ptr<WorkerPool>> built =
      hooks_.make_pool ? hooks_.make_pool(PoolSetup{sink_, threads_})
                       : Result<std::shared_ptr<WorkerPool>>(fail(CoreError::other("worker run without a pool")));
  if (built && !*built) built = fail(CoreError::other("worker run without a pool"));
  if (!built) return fail(std::move(built.error()));
  pool_ = std::move(*built);
  pool_->set_lease_table(sched_->claim_epochs());
  // The start of each body is announced as the pool hands it on. Weak, as
  // below.
  StartGate::Announcer announcer;
  if (sched_->events) {
    announcer.started = [sched = std::weak_ptr<scheduler::Scheduler>(sched_)](const Job& job, uint64_t epoch) {
      if (auto s = sched.lock()) scheduler::result_handler::emit_started(*s, job, epoch);
    };
    announcer.wants_payload = sched_->events->wants_payload();
  }
  pool_->set_start_gate(std::make_shared<StartGate>(storage_.clone_handle(), sched_->claim_epochs(), StartGate::kFresh,
                                                    std::move(announcer)));
  // Weak: the scheduler outlives the pool's run in the run's teardown.
  sched_->pool_has_room = [pool = std::weak_ptr<WorkerPool>(pool_)] {
    auto p = pool.lock();
    return !p || p->has_room();
  };
  return {};
}

void WorkerRun::spawn_tasks(runtime::Sender<Job> job_tx) {
  rt_ = std::make_unique<runtime::Runtime>("orvane-worker-runtime");
  rt_->spawn([sched = sched_, tx = std::move(job_tx), tasks_left = tasks_left_, waits = wait_deadline_]() mutable {
    runtime::CarryWaitDeadline carry(waits);
    sched->run_loop(std::move(tx));
    tasks_left->fetch_sub(1);
  });
  rt_->spawn([pool = pool_, rx = *job_rx_, sink = sink_, tasks_left = tasks_left_, waits = wait_deadline_]() mutable {
    runtime::CarryWaitDeadline carry(waits);
    pool->run(std::move(rx), sink);
    tasks_left->fetch_sub(1);
  });
}

SettledBatch WorkerRun::settle(std::vector<JobResult> batch, bool retrying) const {
  SettledBatch settled{batch.size(), retrying, {}, {}};
  // Each result is in hand since the sink took it (results_in_hand.hpp):
  // what the store took is released, what it did not stays held, to be kept.
  scheduler::ResultsInHand& in_hand = *sched_->results_in_hand;
  const auto offered = scheduler::ResultsInHand::keys(batch);
  settled.outcomes = settle_batch(*sched_, std::move(batch), settled.unwritten, settled.held);
  in_hand.hold(scheduler::ResultsInHand::keys(settled.unwritten));
  in_hand.release(offered);
  return settled;
}

void WorkerRun::begin_stop(std::chrono::milliseconds drain) {
  if (deadline_) {
    *deadline_ = std::min(*deadline_, Clock::now() + drain);
    wait_deadline_->set(*deadline_);
    retries_.try_by(*deadline_ - options_.turn);
    return;
  }
  sched_->request_stop();
  // The drain counts from the request, not from the end of the turn that
  // was waiting on the store when it came.
  const int64_t asked = stop_asked_ns_->load();
  const auto from =
      asked == kNotAsked ? Clock::now() : std::min(Clock::now(), Clock::time_point(Clock::duration(asked)));
  stop_from_ = from;
  deadline_ = from + drain;
  wait_deadline_->set(*deadline_);
  pool_->set_drain_deadline(*deadline_);
  // The kept results are tried until the deadline, the last try in the last
  // turn before it (a turn waits up to `turn` for a result).
  retries_.try_by(*deadline_ - options_.turn);
}

bool WorkerRun::settle_turn(std::vector<Result<scheduler::ResultOutcome>>& outcomes, bool wait) {
  runtime::Receiver<JobResult>& result_rx = *result_rx_;
  std::vector<JobResult> batch = retries_.take_due();
  const bool retrying = !batch.empty();
  JobResult r;
  if (retrying) {
    while (result_rx.try_recv(r) == runtime::RecvStatus::Received) batch.push_back(std::move(r));
  } else if (!wait) {
    // Between slices of hooks: what came meanwhile, with no linger, for
    // the hooks wait.
    if (result_rx.try_recv(r) != runtime::RecvStatus::Received) return false;
    batch.push_back(std::move(r));
    gather_batch(result_rx, batch, cap_, std::chrono::microseconds(0), [] { return false; });
  } else {
    if (result_rx.recv_for(r, options_.turn) != runtime::RecvStatus::Received) return false;
    batch.push_back(std::move(r));
    gather_batch(result_rx, batch, cap_, linger_, [&] { return sched_->claiming(); });
  }
  // More than a batch waits: the first settles beside, the next here.
  std::vector<JobResult> next;
  if (side_ && result_rx.try_recv(r) == runtime::RecvStatus::Received) {
    next.push_back(std::move(r));
    gather_batch(result_rx, next, cap_, std::chrono::microseconds(0), [] { return false; });
  }
  scheduler::ResultsInHand& in_hand = *sched_->results_in_hand;
  auto keep = [&](SettledBatch settled) {
    note_answer(settled);
    return keep_unwritten(std::move(settled), retries_, in_hand);
  };
  if (next.empty()) {
    outcomes = keep(settle(std::move(batch), retrying));
    return true;
  }
  side_->start(std::move(batch), retrying);
  SettledBatch second = settle(std::move(next), false);
  outcomes = keep(side_->wait());
  for (auto& o : keep(std::move(second))) outcomes.push_back(std::move(o));
  return true;
}

void WorkerRun::note_answer(const SettledBatch& settled) {
  if (settled.unwritten.size() - settled.held < settled.offered) {
    unanswered_at_.reset();
  } else if (!settled.unwritten.empty()) {
    unanswered_at_ = Clock::now();
  }
}

bool WorkerRun::store_failed_in_stop() const {
  if (!deadline_ || !stop_from_ || Clock::now() < *deadline_) return false;
  if (unanswered_at_ && *unanswered_at_ >= *deadline_) return true;
  // An outage that ended within the drain leaves nothing to the store's
  // recovery, which would fail every job left as a crashed worker's (a
  // retry spent, a job with none left dead, one claimed ahead and never
  // started among them): the stop gives back what never ran and releases
  // what it abandoned, as it does on a store that never failed, and the
  // first of those writes that finds the store away again ends the tries.
  return sched_->outage_gate && sched_->outage_gate->failed_unanswered_within(Clock::now() - *stop_from_);
}

void WorkerRun::run_hooks() {
  // A result that comes while hooks run (a workflow's tracker makes store
  // calls of its own for every outcome) is settled at the end of the slice,
  // not after every held outcome's hooks: the window between an attempt's
  // end and its stored result is the slice, one settle and the linger, not
  // the hooks' backlog. A kill in that window repeats only those attempts.
  const auto slice_end = Clock::now() + kHookSlice;
  while (!held_.empty()) {
    dispatch_one(hooks_, held_.front(), report_);
    held_.pop_front();
    if (Clock::now() >= slice_end) break;
  }
  hold_back();
}

void WorkerRun::hold_back() { sched_->set_held_outcomes(held_.size() > cap_ ? held_.size() - cap_ : 0); }

void WorkerRun::settle_loop() {
  for (;;) {
    // Wait and settle in one release of the caller's lock: one round trip
    // of the interpreter lock per turn. With outcomes held for the hooks,
    // only what already came is settled, with no wait.
    std::vector<Result<scheduler::ResultOutcome>> outcomes;
    bool idle = true;
    unlocked(hooks_, [&] { idle = !settle_turn(outcomes, held_.empty()); });
    for (auto& o : outcomes) held_.push_back(std::move(o));
    hold_back();
    run_hooks();
    // Seen before the way out below: a stop ends both tasks at once, and a
    // drain not begun yet would not hold the kept results.
    if (!deadline_ && hooks_.stop_requested && hooks_.stop_requested()) begin_stop(options_.drain_timeout);
    // Nothing more can arrive: both tasks ended and every dispatched job is
    // settled (the end of a run whose pool or scheduler gave up, or a drain
    // that finished early). Kept results hold a drain open until its
    // deadline, for the store to come back (or a row's lock to go).
    if (idle && held_.empty() && tasks_left_->load() == 0 && sched_->check_done() && (retries_.empty() || !deadline_))
      return;

    if (hooks_.check_signals) {
      if (auto st = hooks_.check_signals(); !st) {
        // Stop claiming before the error leaves, so no job is claimed that
        // nobody will settle.
        signal_error_ = std::move(st.error());
        begin_stop(options_.signal_drain);
      }
    }
    if (deadline_ && Clock::now() >= *deadline_) {
      report_.drained_in_time = false;
      // What was settled still has its hooks.
      while (!held_.empty()) run_hooks();
      return;
    }
  }
}

bool WorkerRun::close_and_join() {
  // From the close on, every result goes to the sink's kept list, so no
  // attempt waits on the result loop while we join. The joins wait until the
  // drain deadline and a grace at most: a hung task (or a prefork task's
  // forked process holding the frame pipe) never keeps the run from
  // returning.
  sched_->request_stop();
  sink_->close();
  pool_->stop();
  const auto drain_end = std::max(deadline_.value_or(Clock::now() + options_.drain_timeout), Clock::now());
  const auto join_by = drain_end + options_.join_grace;
  pool_->set_drain_deadline(drain_end);
  if (hooks_.before_join) hooks_.before_join(join_by);
  bool joined = true;
  unlocked(hooks_, [&] {
    // The pool first: one that ends its attempts at the drain deadline (a
    // prefork pool killing its children) may wait past `join_by` for them to
    // be reaped, and the runtime's task running it ends just after it.
    const bool pool_joined = pool_->join(join_by);
    joined = rt_->shutdown_until(pool_joined ? std::max(join_by, Clock::now() + options_.join_grace) : join_by);
    joined = pool_joined && joined;
  });
  rt_.reset();
  return joined;
}

Result<RunReport> WorkerRun::end() {
  const bool joined = close_and_join();

  std::vector<JobResult> rest;
  {
    JobResult r;
    while (result_rx_->try_recv(r) == runtime::RecvStatus::Received) rest.push_back(std::move(r));
  }
  for (auto& r : sink_->take_kept()) rest.push_back(std::move(r));
  std::vector<Job> unrun = sink_->take_given_back();
  {
    Job j;
    while (job_rx_->try_recv(j) == runtime::RecvStatus::Received) unrun.push_back(std::move(j));
  }
  if (!joined) {
    report_.abandoned = abandoned_jobs(*sched_, *pool_, unrun);
    ORVANE_LOG_WARN(kWorkerRunTarget,
                    "[orvane] drain timeout: abandoning the attempts still running for {} job(s): {}; what they "
                    "report is dropped, and a job not settled yet goes back to Pending without a retry charged",
                    report_.abandoned.size(), fmt::join(report_.abandoned, ", "));
  }
  report_.late = rest.size();
  report_.given_back = unrun.size();
  // Each store call below waits up to the store's reply bound. Once one finds
  // the store unavailable, the others are not tried one after another: the
  // stop would wait out a bound per job. What they would have written is left
  // as a kill -9 leaves it: this worker stays registered with its heartbeat
  // stopped, so once the store answers and the heartbeat is old enough,
  // another worker's recovery runs its claimed jobs again.
  bool store_gone = store_failed_in_stop();
  std::vector<std::string> not_put_back;
  if (!unrun.empty()) {
    unlocked(hooks_, [&] {
      for (const auto& j : unrun) {
        if (store_gone) sched_->untrack_in_flight(j.id);
        if (store_gone || !put_back(*sched_, j)) {
          store_gone = true;
          not_put_back.push_back(j.id);
        }
      }
    });
  }
  // Settled while the worker is still registered, so no finished attempt is
  // left Running; with them, one last try of the results kept for the store.
  for (auto& r : retries_.take_all()) rest.push_back(std::move(r));
  const size_t unwritten_before = report_.unwritten.size();
  // Completions set aside to the end for a row another transaction still
  // holds: the store answers, so the rest of the end sequence is written.
  size_t held = 0;
  if (!rest.empty() && store_gone) {
    for (const JobResult& r : rest) report_.unwritten.push_back(r.job_id());
  } else if (!rest.empty()) {
    std::vector<JobResult> unwritten;
    std::vector<Result<scheduler::ResultOutcome>> outcomes;
    unlocked(hooks_, [&] { outcomes = settle_batch(*sched_, std::move(rest), unwritten, held); });
    dispatch(hooks_, outcomes, report_);
    for (const JobResult& r : unwritten) report_.unwritten.push_back(r.job_id());
    store_gone = unwritten.size() > held;
  }
  sched_->results_in_hand->clear();
  report_.unwritten.insert(report_.unwritten.end(), retries_.dropped().begin(), retries_.dropped().end());
  if (!report_.unwritten.empty()) {
    // Left with the worker registered, they are the store's recovery's once
    // the heartbeat is old, not the time-out scan's. Otherwise the worker
    // unregisters, and the next maintenance pass of any running worker takes
    // them for a gone worker's and runs them again (those whose own rows
    // stayed locked elsewhere, once the locks are gone).
    constexpr std::string_view kRecovered =
        "stay Running until a running worker's maintenance finds their worker gone, then run again";
    std::string fate = fmt::format("those jobs {}", kRecovered);
    if (store_gone) {
      fate = "those jobs are left to the store's recovery with the rest (below)";
    } else if (held > 0) {
      fate = fmt::format(
          "{} of them had their rows locked by another transaction until worker {} stopped, and are left to the "
          "store's recovery, which runs them again once the locks are gone{}",
          held, worker_id_, held < report_.unwritten.size() ? fmt::format("; the others {}", kRecovered) : "");
    }
    ORVANE_LOG_ERROR(kWorkerRunTarget,
                     "[orvane] the results of {} job(s) were never written, the store did not take them before the "
                     "run ended: {}; {}",
                     report_.unwritten.size(), fmt::join(report_.unwritten, ", "), fate);
  }
  std::vector<std::string> not_released;
  unlocked(hooks_, [&] { report_.released = release_abandoned(storage_, *sched_, store_gone, not_released); });
  sink_->finish();
  if (store_gone) {
    ORVANE_LOG_WARN(kWorkerRunTarget,
                    "[orvane] the store did not answer as worker {} stopped: left to the store's recovery, which "
                    "runs them again once the store answers and this worker's heartbeat is old enough: {} claimed "
                    "job(s) not put back to Pending ({}), {} abandoned attempt(s) not released ({}), {} result(s) "
                    "not written (named above); the worker is left registered",
                    worker_id_, not_put_back.size(), fmt::join(not_put_back, ", "), not_released.size(),
                    fmt::join(not_released, ", "), report_.unwritten.size() - unwritten_before);
  } else {
    unregister();
  }
  if (signal_error_) return fail(std::move(*signal_error_));
  return std::move(report_);
}

}  // namespace

Result<RunReport> run_worker(const storage::Storage& storage, worker_presence::WorkerPresence& presence,
                             const RunOptions& options, const RunHooks& hooks) {
  WorkerRun run(storage, presence, options, hooks);
  // The result loop's own waits, and those of the threads the run starts
  // from here (wait_deadline.hpp).
  runtime::CarryWaitDeadline carry(run.wait_deadline());
  ORVANE_TRY(run.start());
  run.settle_loop();
  return run.end();
}

}  // namespace orvane::worker_run
