// The scheduler of one worker: configuration, per-task and per-queue
// settings, admission state, in-flight bookkeeping, wake set, and the run loop
// that claims due jobs and feeds them to the executors over the job channel.
//
// Shared by reference count between the run loop (on the worker runtime),
// the result loop (result_handler.hpp) and the worker. The settings fields
// are filled before the scheduler is shared and only read afterwards; the
// shared state lives in classes that own their mutex (in-flight bookkeeping,
// CoDel states, paused cache, wake set) or is atomic, and no operation holds
// two of these locks at once.
//
// Run loop (timer mode):
//   starting --> waiting --stop--> stopped
//                waiting --wake signal / delay over--> cycling --> waiting
// The wake signal comes from the result handler (a freed place), the job
// channel (a taken job) and the store's local wakes (a job this process
// wrote due now, storage::LocalWakes).
// A cycle runs poll passes until one does no work, then one maintenance tick.
// After work the delay is the poll interval; after an idle cycle it doubles,
// up to 200 ms.
//
// Run loop (push mode, with a wake source from the listener slot): polls on
// the wake signal, on a due-now source event and at a deadline no sooner than
// 100 ms and no later than 2 s after the last poll (the earliest wake time in
// between); maintenance runs on its own 200 ms interval. A source with a
// listening thread of its own (PostgreSQL, Redis) raises the loop's source
// signal from that thread; any other is read on a relay thread.
//
// In both modes a cycle ends at once when a stop is requested, and a tick
// that falls due while a cycle keeps finding work runs between its passes:
// a backlog the executors keep up with (one-job passes that never fill the
// job channel) neither outlives a stop request nor holds off the time-out
// scan, orphan recovery, periodic tasks or retention.
//
// Threads. The scheduler's work runs on:
// - the run loop (run_loop): one task on the worker runtime; the poll
//   passes, the maintenance tick and the settle backlog's retries
//   (SettleBacklog has no thread of its own).
// - the result loop: one, the worker run's calling thread, which settles
//   results through result_handler.hpp.
// And on helper threads, each named with its count:
// - claim helpers (ClaimPipeline): one per claim on a helper at once, at
//   most the claim concurrency less one for the one-job pass (whose round
//   runs one claim on the run loop) or the claim concurrency for the batch
//   pass; started as the first claims need them, joined by the destructor.
//   None on a store that takes one claim at a time (SQLite, Redis: claim
//   concurrency 1); on PostgreSQL the claim concurrency is its pool's size
//   less two, at most 8.
// - the push bridge (push_loop): one while a push-mode loop runs on a wake
//   source with no listening thread of its own; none otherwise.
// - the side settle's helper (worker_run/side_settle.hpp): one per worker
//   run on a store that settles two result batches at once, settling the
//   first batch of a turn through the result handler beside the result loop.
// - the wake source's listening thread (PostgreSQL's LISTEN session, Redis's
//   subscription): one per push-mode loop, owned by the store's listener,
//   raising the loop's source signal itself.
// The local-wake subscription calls wake() on whichever thread wrote the due
// job; the job channel's freed places call it on an executor's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/events/event_hub.hpp"
#include "core/log/once_lines.hpp"
#include "core/log/repeated_line.hpp"
#include "core/records/claim_outcome.hpp"
#include "core/records/job.hpp"
#include "core/records/outage_gate.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/signal_set.hpp"
#include "core/scheduler/circuit_breaker_state.hpp"
#include "core/scheduler/claim_pipeline.hpp"
#include "core/scheduler/codel.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/scheduler/paused_cache.hpp"
#include "core/scheduler/results_in_hand.hpp"
#include "core/scheduler/retention.hpp"
#include "core/scheduler/retry_policy.hpp"
#include "core/scheduler/settle_backlog.hpp"
#include "core/scheduler/wake_set.hpp"
#include "core/scheduler/wake_source.hpp"
#include "core/storage/storage.hpp"

namespace orvane::scheduler {

// A job the workflow engine enqueued: a node's job or a compensation, whose
// metadata names its run. A text search, not a parse: it runs for every
// dispatch, and a false match costs only a tracker call that finds no node.
bool is_workflow_job(const Job& job);

struct SchedulerConfig {
  std::optional<int64_t> result_ttl_ms;
  std::optional<uint32_t> batch_size;
  std::optional<uint32_t> max_in_flight;
  std::optional<uint64_t> dlq_auto_retry_delay_ms;
  std::optional<retention::RetentionConfig> retention;
  std::chrono::milliseconds poll_interval{50};
  uint32_t reap_interval = 100;
  uint32_t periodic_interval = 60;
  uint32_t cleanup_interval = 1200;
  uint32_t dlq_auto_retry_max = 1;
  uint32_t dlq_retry_interval = 60;
  // A worker whose last heartbeat is older than this is dead: its claims
  // are orphans (stage A). Lowered only by tests.
  int64_t heartbeat_age_ms = 30'000;
  // How many claims a pass may run side by side (the claim pipeline's most);
  // unset takes the store's (Storage::claim_concurrency). Set only by tests.
  std::optional<uint32_t> claim_concurrency;
};

struct RateLimit {
  double max_tokens = 0;
  double refill_per_sec = 0;
};

struct TaskConfig {
  std::optional<RateLimit> rate_limit;
  std::optional<BreakerSettings> circuit_breaker;
  std::optional<uint64_t> max_in_flight_per_task;
  std::optional<int32_t> max_concurrent;
  bool on_excess_drop = false;
  RetryPolicy retry_policy;
  std::optional<RetryBudget> retry_budget;
  // The time limit of every attempt of the task, when its configuration sets
  // one (0 for none), in place of the job's own; see apply_task_limits.
  std::optional<int64_t> timeout_ms;
};

struct QueueConfig {
  std::optional<RateLimit> rate_limit;
  std::optional<int32_t> max_concurrent;
};

struct CodelSettings {
  int64_t target_ms = 0;
  int64_t interval_ms = 0;
};

using JobSender = runtime::Sender<Job>;

// What the run loop reports after each wait (a test signal).
struct LoopObservation {
  // WakeTime: push mode, a nearer wake time arrived; the deadline is
  // recomputed without a cycle.
  enum class Woke { Delay, WakeSignal, Stop, Source, Tick, WakeTime } woke = Woke::Delay;
  std::chrono::milliseconds delay{0};  // the wait that just ended
  bool did_work = false;               // the cycle after it (false for Stop)
  bool polled = false;                 // push mode: whether a cycle ran
};

class Scheduler {
 public:
  static constexpr int64_t kNoDeferredWake = INT64_MAX;
  static constexpr std::chrono::milliseconds kIdleCeiling{200};

  // `claim_owner` is the worker id: the owner other workers see as live.
  Scheduler(storage::Storage store, std::vector<std::string> queues, SchedulerConfig config,
            std::optional<std::string> ns, std::string claim_owner);
  // The batch claims still in flight end before the store goes, and no
  // write of this process wakes the scheduler any more.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ---- Worker-facing operations -------------------------------------------
  // Runs until stop is requested; owns `sender`, which it drops on return so
  // the job channel closes when no other sender remains.
  void run_loop(JobSender sender);
  void request_stop() {
    stopping_.store(true, std::memory_order_relaxed);
    signals_.notify(kStopSignal);
  }
  bool stop_requested() const { return stopping_.load(std::memory_order_relaxed); }
  // Makes the run loop poll at once (the result handler's wake signal, and
  // the job channel's freed places, which a pass waiting on its batch
  // claims may fill at once).
  void wake() {
    signals_.notify(kWakeSignal);
    claim_pipeline.poke();
  }
  bool check_done() const;
  // The run loop is running poll passes (or has batch claims in flight) and
  // has room under its in-flight cap: more dispatches, and so more results,
  // are on their way.
  bool claiming() const;
  // Push dispatch: the worker puts a started source in the slot before the
  // loop starts (push_dispatch true), or turns push mode off (false).
  void fill_slot(std::unique_ptr<WakeSource> source);
  void take_slot();
  // The queue's push_dispatch setting, applied before the loop starts: true
  // starts the store's wake source and fills the slot, false takes it, none
  // leaves the backend's default. False when push mode was asked for and the
  // backend has no source (the run then polls on its timer, and says so).
  bool apply_push_dispatch(std::optional<bool> push);
  void register_circuit_breaker(const std::string& task, const TaskConfig& config);
  // The task's settings, or nullptr for a task without any.
  const TaskConfig* task_config(const std::string& task) const;
  // Gives a job about to be dispatched its task's retry count and time limit
  // where the task's settings have them, so that every pool, watchdog and
  // executor judges the attempt by the task's rules (the stored job keeps
  // its own; the result handler and the time-out scan apply the task's).
  void apply_task_limits(Job& job) const;
  // A dispatch under this scheduler's claim owner (see in_flight.hpp); without
  // an epoch, its settle is fenced by the attempt alone. `takes_over`: a
  // maintenance scan took the attempt over to settle it (InFlight::track).
  void track_in_flight(const std::string& job_id, const std::string& task, const std::string& queue, int32_t attempt,
                       std::optional<uint64_t> epoch, bool workflow_job = false, bool takes_over = false);
  void untrack_in_flight(const std::string& job_id) { in_flight.forget(job_id); }
  // The room the in-flight cap counts: dispatched attempts not settled yet,
  // and settled ones the worker run holds back from the cap
  // (set_held_outcomes).
  size_t in_flight_count() const { return in_flight.size() + held_outcomes_.load(std::memory_order_relaxed); }
  // How many settled outcomes, whose hooks (a workflow's tracker) the worker
  // run has yet to run, hold room under the cap: the run settles each result
  // as soon as it comes, whatever the hooks' backlog, and counts the backlog
  // beyond one batch here, so that the executors never run further ahead of
  // the hooks than that. Fewer than before wakes the run loop when the cap
  // was full, as a settle does.
  void set_held_outcomes(size_t n);
  // Retry: a future time goes into the wake set; a due one is announced
  // through the backend's push dispatch.
  void wake_at(const std::string& queue, int64_t time);
  void lower_deferred_wake(int64_t run_at);

  // Called on the dispatching thread for each workflow job just before it is
  // handed to the pool, so that its node reads running while it runs; the
  // job's outcome cannot be recorded before it returns. False: the job's run
  // no longer wants it (its node settled, the run closed), and it is settled
  // cancelled instead of run. Unset: every job runs.
  std::function<bool(const Job&)> on_workflow_dispatch;
  // Called on the run loop for a recovered attempt of a workflow job (its
  // worker died, or it ran past its time) before it is settled: true when
  // the job must not run again, by the same rules, and the attempt is
  // settled cancelled instead of retried. Unset: never.
  std::function<bool(const Job&)> workflow_job_withdrawn;

  // Asked on the run loop before each claim: false while the pool can take
  // no job (an attach listener with no executor that has a free slot), and
  // nothing is claimed then, so the jobs wait Pending instead of Running in
  // the job channel, where nothing runs them and their time-out runs on. Set
  // before the run loop starts. Unset: the pool always has room.
  std::function<bool()> pool_has_room;

  // Called on the run loop when its claims pause with the in-flight cap
  // full (after a pass that filled it, or as a cycle of passes ends), so
  // that no result can come before a result is settled: a result batch
  // that lingers beside the claims (the worker run's) stops lingering
  // there, not at its next look.
  std::function<void()> claims_paused;
  // How often the claims have paused so far (each pass that filled the cap,
  // each end of a cycle).
  uint64_t claim_pauses() const;
  // Waits until the claims have paused since the `since` reading, or until
  // `limit` has passed or a stop is requested. A settle whose retirements
  // woke the run loop for the room they freed lets the claim of that room
  // take the store's write lock first: the jobs it claims then run while
  // the settle writes, rather than after it.
  void await_claims_pause(uint64_t since, std::chrono::microseconds limit) const;

  // Test signal: called after every wait of the run loop.
  std::function<void(const LoopObservation&)> loop_observer;
  // Test signal: called after every maintenance tick, on the run loop.
  std::function<void()> tick_observer;
  // Test signal: called on its own thread as each claim of a pass starts
  // (true) and as it returns (false), with the most jobs it may take (1 for
  // a one-job claim), so that a test can hold the claims of a pass until
  // they all run side by side.
  std::function<void(bool starts, uint32_t limit)> side_claim_observer;

  // ---- Settings: filled before sharing, read-only afterwards --------------
  const SchedulerConfig config;
  const std::vector<std::string> queues;
  const std::optional<std::string> namespace_;
  const std::string claim_owner;
  std::unordered_map<std::string, TaskConfig> task_configs;
  std::unordered_map<std::string, QueueConfig> queue_configs;
  std::unordered_map<std::string, CodelSettings> codel_settings;
  storage::LifoQueues lifo_queues;
  std::shared_ptr<events::EventHub> events;
  // Closed by this scheduler's store failures (and, in a worker run, by its
  // heartbeat's): while closed, no peer is judged dead (stage A).
  std::shared_ptr<OutageGate> outage_gate = std::make_shared<OutageGate>();
  // A failing pass's error line, written once per interval while it repeats.
  log::RepeatedLine pass_error_line;
  // The maintenance stages' refusals of operations the backend does not
  // carry, each written the first time only.
  log::OnceLines unsupported_lines;

  // The storage facade every stage of this scheduler works on.
  const storage::Storage& store() const { return store_; }
  const std::shared_ptr<ClaimEpochs>& claim_epochs() const { return in_flight.claim_epochs(); }

  // ---- Shared state: each owns its lock, or is atomic ---------------------
  InFlight in_flight;
  CodelStates codel_states;
  PausedCache paused_cache;
  // Every pass's claims and their helper threads: the one-job pass's rounds
  // and the batch pass's claims that outlive it; started and taken by the
  // run loop only.
  ClaimPipeline claim_pipeline;
  WakeSet wake_set;
  // Put-backs and recovered settles the store did not take, written again
  // from the maintenance tick.
  SettleBacklog settle_backlog;
  // Results the worker run holds and has yet to write: the time-out scan
  // leaves their attempts to them. Shared with the run's result sink.
  const std::shared_ptr<ResultsInHand> results_in_hand = std::make_shared<ResultsInHand>();
  std::atomic<bool> push_off{false};
  std::atomic<int64_t> deferred_wake{kNoDeferredWake};
  // The run loop is in its maintenance tick (await_claims_pause).
  std::atomic<bool> ticking{false};
  // The default-retention notice is logged once per scheduler.
  std::once_flag retention_notice_once;
  // This scheduler won the retention election at its last stage C: the run
  // loop hands the lock back as it ends (maintenance::step_down).
  std::atomic<bool> retention_held{false};

 private:
  static constexpr int kStopSignal = 0;
  static constexpr int kWakeSignal = 1;
  static constexpr int kSourceSignal = 2;
  static constexpr int kWakeTimeSignal = 3;  // a time became the wake set's earliest

  std::unique_ptr<WakeSource> start_listener();
  void timer_loop(JobSender& sender);
  void push_loop(JobSender& sender, std::unique_ptr<WakeSource> source);
  // Poll passes until one does no work or a stop is requested, with
  // `between` after each pass that did work (the loop's maintenance tick,
  // when one is due). True when the first pass did work.
  bool poll_until_idle(JobSender& sender, const std::function<void()>& between);
  void pause_claims();

  const storage::Storage store_;
  runtime::SignalSet signals_{4};
  std::atomic<bool> cycling_{false};   // inside poll_until_idle
  std::atomic<bool> stopping_{false};  // request_stop was called; never cleared
  mutable runtime::Mutex pauses_mutex_;
  mutable runtime::CondVar paused_cv_;
  uint64_t claim_pauses_ GUARDED_BY(pauses_mutex_) = 0;
  runtime::Mutex listener_mutex_;
  std::unique_ptr<WakeSource> listener_slot_ GUARDED_BY(listener_mutex_);
  std::atomic<bool> pushed_{false};  // the loop runs in push mode
  std::atomic<size_t> held_outcomes_{0};
  // Last: cancelled before anything it wakes goes.
  storage::LocalWakes::Subscription local_wakes_;
};

}  // namespace orvane::scheduler
