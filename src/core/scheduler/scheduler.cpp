// Scheduler construction, the listener slot and the run loop in both modes.
// See scheduler.hpp for the locking contract.
#include "core/scheduler/scheduler.hpp"

#include <algorithm>
#include <thread>

#include "core/log/log.hpp"
#include "core/records/workflow_tie.hpp"
#include "core/scheduler/circuit_breaker.hpp"
#include "core/scheduler/maintenance.hpp"
#include "core/scheduler/poller.hpp"
#include "core/scheduler/scheduler_clock.hpp"

namespace orvane::scheduler {

namespace {
constexpr const char* kTarget = "orvane_core::scheduler";
constexpr std::chrono::milliseconds kTickInterval{200};

// The maintenance tick's schedule, owned by the run loop: a tick is due one
// interval after the last one, however the loop spends that time.
class TickClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit TickClock(Clock::time_point first) : next_(first) {}

  bool due() const { return Clock::now() >= next_; }
  Clock::time_point next() const { return next_; }
  // Runs a tick now. A tick on time keeps the interval's grid; a late one
  // fires once (never a burst of the missed ones) and an early one (timer
  // mode ticks after every cycle) restarts the interval from now.
  bool run(Scheduler& s) {
    s.ticking.store(true, std::memory_order_relaxed);
    const bool work = maintenance::tick(s, counters_);
    s.ticking.store(false, std::memory_order_relaxed);
    const auto now = Clock::now();
    next_ = next_ <= now && next_ + kTickInterval > now ? next_ + kTickInterval : now + kTickInterval;
    if (s.tick_observer) s.tick_observer();
    return work;
  }

 private:
  Clock::time_point next_;
  maintenance::MaintenanceCounters counters_;
};
}  // namespace

Scheduler::Scheduler(storage::Storage store, std::vector<std::string> queue_list, SchedulerConfig cfg,
                     std::optional<std::string> ns, std::string owner)
    : config(std::move(cfg)),
      queues(queue_list.empty() ? std::vector<std::string>{"default"} : std::move(queue_list)),
      namespace_(std::move(ns)),
      claim_owner(std::move(owner)),
      in_flight(config.max_in_flight),
      claim_pipeline(config.claim_concurrency.value_or(store.claim_concurrency())),
      store_(std::move(store)),
      // A job this process wrote due now (an enqueue through the quota gate,
      // a completion that released its dependents: a workflow's next step)
      // is polled for at once, as a freed place is: it needs no wake source,
      // and would otherwise wait out the poll interval, once for every step
      // of a chain. Heard from construction on, so that nothing written
      // once the worker is registered waits for the first poll. A push-mode
      // loop hears of these from its source. Jobs of other processes are
      // found by the polls (or the backend's push dispatch).
      local_wakes_(store_.local_wakes().listen([this] {
        if (!pushed_.load(std::memory_order_relaxed)) wake();
      })) {}

Scheduler::~Scheduler() {
  local_wakes_.cancel();
  claim_pipeline.stop();
}

bool Scheduler::check_done() const { return config.max_in_flight && in_flight.size() == 0; }

bool Scheduler::claiming() const {
  if (!cycling_.load(std::memory_order_relaxed) && claim_pipeline.in_flight() == 0) return false;
  return !config.max_in_flight || in_flight_count() < *config.max_in_flight;
}

void Scheduler::set_held_outcomes(size_t n) {
  const size_t before = held_outcomes_.exchange(n, std::memory_order_relaxed);
  if (n < before && config.max_in_flight && in_flight.size() + before >= *config.max_in_flight) wake();
}

void Scheduler::register_circuit_breaker(const std::string& task, const TaskConfig& cfg) {
  if (cfg.circuit_breaker) {
    if (auto st = circuit_breaker::register_breaker(store_, task, *cfg.circuit_breaker); !st) {
      ORVANE_LOG_ERROR(kTarget, "failed to register circuit breaker for {}: {}", task, st.error().message());
    }
  }
  task_configs[task] = cfg;
}

const TaskConfig* Scheduler::task_config(const std::string& task) const {
  auto it = task_configs.find(task);
  return it == task_configs.end() ? nullptr : &it->second;
}

void Scheduler::apply_task_limits(Job& job) const {
  const TaskConfig* c = task_config(job.task_name);
  if (c == nullptr) return;
  if (c->retry_policy.max_retries) job.max_retries = *c->retry_policy.max_retries;
  if (c->timeout_ms) job.timeout_ms = *c->timeout_ms;
}

bool is_workflow_job(const Job& job) { return storage::workflow_tie(job).has_value(); }

void Scheduler::track_in_flight(const std::string& job_id, const std::string& task, const std::string& queue,
                                int32_t attempt, std::optional<uint64_t> epoch, bool workflow_job, bool takes_over) {
  in_flight.track(job_id, DispatchRecord{epoch, task, queue, claim_owner, attempt, workflow_job}, takes_over);
}

void Scheduler::wake_at(const std::string& queue, int64_t time) {
  if (time > wall_now_ms()) {
    // A push-mode loop waiting for a later deadline must see this one.
    if (wake_set.insert(time)) signals_.notify(kWakeTimeSignal);
  } else {
    store_.notify_or_defer(namespace_, queue, time);
  }
}

void Scheduler::lower_deferred_wake(int64_t run_at) {
  int64_t current = deferred_wake.load(std::memory_order_relaxed);
  while (run_at < current && !deferred_wake.compare_exchange_weak(current, run_at)) {
  }
}

void Scheduler::fill_slot(std::unique_ptr<WakeSource> source) {
  std::unique_ptr<WakeSource> old;  // stopped after the lock is released
  runtime::MutexLock lock(listener_mutex_);
  old = std::move(listener_slot_);
  listener_slot_ = std::move(source);
}

void Scheduler::take_slot() {
  push_off.store(true);
  std::unique_ptr<WakeSource> old;
  runtime::MutexLock lock(listener_mutex_);
  old = std::move(listener_slot_);
}

bool Scheduler::apply_push_dispatch(std::optional<bool> push) {
  if (!push) return true;
  if (!*push) {
    take_slot();
    return true;
  }
  auto source = storage_wake_source(store_, namespace_, queues);
  if (!source) {
    ORVANE_LOG_WARN(kTarget,
                    "push_dispatch is on, but this storage backend has no wake source: jobs are found by "
                    "polling every {} ms",
                    config.poll_interval.count());
    return false;
  }
  fill_slot(std::move(source));
  return true;
}

std::unique_ptr<WakeSource> Scheduler::start_listener() {
  {
    runtime::MutexLock lock(listener_mutex_);
    if (listener_slot_) return std::move(listener_slot_);
  }
  // Without a source in the slot: push mode when the backend runs it by
  // default (Redis) and the queue did not turn it off; SQLite and PostgreSQL
  // run push mode only with a source the worker put in the slot.
  if (push_off.load() || !store_.push_dispatch_default()) return nullptr;
  return storage_wake_source(store_, namespace_, queues);
}

bool Scheduler::poll_until_idle(JobSender& sender, const std::function<void()>& between) {
  // A pass that did work is followed by another at once, so on a backlog the
  // executors keep up with (one-job passes never fill the job channel) the
  // cycle would never end: the stop request and the due tick are checked
  // between passes, not only at the loop's waits.
  cycling_.store(true, std::memory_order_relaxed);
  bool did_work = false;
  for (bool first = true; !stop_requested(); first = false) {
    const bool more = poller::poll_once(*this, sender);
    if (first) did_work = more;
    if (!more) break;
    if (!claiming()) pause_claims();
    between();
  }
  cycling_.store(false, std::memory_order_relaxed);
  pause_claims();
  return did_work;
}

void Scheduler::pause_claims() {
  {
    runtime::MutexLock lock(pauses_mutex_);
    ++claim_pauses_;
  }
  paused_cv_.notify_all();
  // Only a full cap ends a result batch's linger: claims that paused for a
  // full job channel go on as soon as an executor takes a job, and their
  // results are worth waiting for.
  if (claims_paused && config.max_in_flight && in_flight_count() >= *config.max_in_flight) claims_paused();
}

uint64_t Scheduler::claim_pauses() const {
  runtime::MutexLock lock(pauses_mutex_);
  return claim_pauses_;
}

void Scheduler::await_claims_pause(uint64_t since, std::chrono::microseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  runtime::MutexLock lock(pauses_mutex_);
  // A loop in its maintenance tick claims nothing until the tick ends, which
  // may take milliseconds: the settle does not wait for it.
  while (claim_pauses_ == since && !stop_requested() && !ticking.load(std::memory_order_relaxed)) {
    if (paused_cv_.wait_until(pauses_mutex_, deadline) == std::cv_status::timeout) break;
  }
}

void Scheduler::run_loop(JobSender sender) {
  if (auto source = start_listener()) {
    push_loop(sender, std::move(source));
  } else {
    timer_loop(sender);
  }
  // Claims still in flight took jobs under this worker's claim: they are
  // dispatched (or put back) before the channel closes.
  poller::finish_claims(*this, sender);
  sender.reset();
  // No tick runs any more: the cleaner's lock can go to another scheduler.
  maintenance::step_down(*this, store_);
}

void Scheduler::timer_loop(JobSender& sender) {
  // Timer mode ticks after every cycle; within a long cycle, once per
  // interval, the longest an idle loop goes between ticks.
  TickClock ticks(std::chrono::steady_clock::now() + kTickInterval);
  auto tick_if_due = [&] {
    if (ticks.due()) (void)ticks.run(*this);
  };
  std::chrono::milliseconds delay = config.poll_interval;
  for (;;) {
    // Only stop and wake end a timer-mode wait; the other signals belong to
    // push mode and must not restart the delay.
    const auto deadline = std::chrono::steady_clock::now() + delay;
    int woke;
    do {
      woke = signals_.wait_until(deadline).value_or(-1);
    } while (woke == kSourceSignal || woke == kWakeTimeSignal);
    LoopObservation seen;
    seen.delay = delay;
    if (woke == kStopSignal) {
      seen.woke = LoopObservation::Woke::Stop;
      if (loop_observer) loop_observer(seen);
      return;
    }
    seen.woke = woke == kWakeSignal ? LoopObservation::Woke::WakeSignal : LoopObservation::Woke::Delay;
    const bool did_work = poll_until_idle(sender, tick_if_due);
    // After a stop the next wait takes it at once; no tick holds it up.
    const bool tick_work = !stop_requested() && ticks.run(*this);
    seen.did_work = did_work || tick_work;
    seen.polled = true;
    // A poll interval of 0 polls again at once after work, but an idle loop
    // still backs off: doubling from 0 would spin on an empty queue.
    delay = seen.did_work ? config.poll_interval
                          : std::min(std::max(delay * 2, std::chrono::milliseconds(1)), kIdleCeiling);
    if (loop_observer) loop_observer(seen);
  }
}

void Scheduler::push_loop(JobSender& sender, std::unique_ptr<WakeSource> source) {
  pushed_.store(true, std::memory_order_relaxed);
  using Clock = std::chrono::steady_clock;
  constexpr auto kMinGap = std::chrono::milliseconds(100);
  constexpr auto kMaxGap = std::chrono::milliseconds(2000);

  // The loop waits on one signal set. A source with a listening thread of
  // its own raises the source signal from that thread, and the loop takes
  // the event itself: a relay thread between them would be one more thread
  // to be woken on every job's way, whose wake-up a loaded machine delays
  // like any other. Any other source is read on a bridge thread that hands
  // its events over and raises the signal.
  struct Bridged {
    runtime::Mutex mutex;
    std::vector<WakeEvent> events GUARDED_BY(mutex);
  } bridged;
  std::atomic<bool> bridge_stop{false};
  const bool direct = source->on_ready([this] { signals_.notify(kSourceSignal); });
  std::thread bridge;
  if (direct) {
    // Whatever the source heard before the call was set.
    signals_.notify(kSourceSignal);
  } else {
    bridge = std::thread([&] {
      while (!bridge_stop.load()) {
        auto ev = source->next(std::chrono::milliseconds(20));
        if (!ev) continue;
        {
          runtime::MutexLock lock(bridged.mutex);
          bridged.events.push_back(std::move(*ev));
        }
        signals_.notify(kSourceSignal);
      }
    });
  }
  auto take_events = [&] {
    std::vector<WakeEvent> taken;
    if (direct) {
      // One batch a wake-up: what comes after it raises the signal again.
      if (auto ev = source->next(std::chrono::milliseconds(0))) taken.push_back(std::move(*ev));
    } else {
      runtime::MutexLock lock(bridged.mutex);
      taken.swap(bridged.events);
    }
    return taken;
  };

  TickClock ticks(Clock::now());  // the first tick is due at once
  // A tick that falls due in a long cycle runs there; one that asks for a
  // cycle gets it anyway, since the cycle goes on polling.
  auto tick_if_due = [&] {
    if (ticks.due()) (void)ticks.run(*this);
  };
  auto cycle = [&] {
    const int64_t now = wall_now_ms();
    const bool did = poll_until_idle(sender, tick_if_due);
    wake_set.take_due(now);
    return did;
  };

  (void)poll_until_idle(sender, tick_if_due);
  Clock::time_point last_poll = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    auto deadline = std::max(last_poll + kMinGap, now + wake_set.earliest(wall_now_ms()));
    deadline = std::min(deadline, last_poll + kMaxGap);
    // A source read here has events of its own making too (a backstop tick).
    const auto source_due = direct ? source->due_by() : Clock::time_point::max();
    const auto woke = signals_.wait_until(std::min({deadline, ticks.next(), source_due}));
    LoopObservation seen;
    seen.delay = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    bool run = false;
    if (woke == kStopSignal) {
      seen.woke = LoopObservation::Woke::Stop;
      if (loop_observer) loop_observer(seen);
      break;
    }
    if (woke == kWakeTimeSignal) {
      seen.woke = LoopObservation::Woke::WakeTime;
    } else if (woke == kSourceSignal || (!woke && Clock::now() >= source_due)) {
      seen.woke = LoopObservation::Woke::Source;
      for (const auto& ev : take_events()) {
        for (int64_t t : ev.times) wake_set.insert(t);
        run = run || ev.due_now;
      }
    } else if (woke == kWakeSignal) {
      seen.woke = LoopObservation::Woke::WakeSignal;
      run = true;
    } else if (ticks.due()) {
      seen.woke = LoopObservation::Woke::Tick;
      run = ticks.run(*this);
    } else {
      seen.woke = LoopObservation::Woke::Delay;
      run = true;
    }
    if (run) {
      seen.did_work = cycle();
      seen.polled = true;
      last_poll = Clock::now();
    }
    if (loop_observer) loop_observer(seen);
  }
  bridge_stop.store(true);
  if (bridge.joinable()) bridge.join();
}

}  // namespace orvane::scheduler
