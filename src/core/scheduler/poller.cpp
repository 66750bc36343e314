// Poll passes and dispatch; see poller.hpp (the gates before dispatch are dispatch_gates.cpp).
#include "core/scheduler/poller.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <tuple>
#include <unordered_map>

#include "core/log/log.hpp"
#include "core/quota/admission.hpp"
#include "core/records/claim_outcome.hpp"
#include "core/runtime/signal_set.hpp"
#include "core/scheduler/refill_policy.hpp"
#include "core/scheduler/result_handler.hpp"
#include "core/scheduler/saturating.hpp"
#include "core/scheduler/scheduler_clock.hpp"

namespace orvane::scheduler::poller {

namespace {

constexpr const char* kPollerTarget = "orvane_core::scheduler::poller";
constexpr const char* kTarget = "orvane_core::scheduler";

int64_t jittered(int64_t now, int64_t base, int64_t spread) {
  return sat_add(sat_add(now, base), runtime::random_upto(spread));
}

Status put_back_now(Scheduler& s, const std::string& job_id, int64_t run_at, bool clear_claim) {
  if (clear_claim) {
    ORVANE_TRY(s.store().clear_execution_claim(job_id, s.namespace_));
  }
  ORVANE_TRY(s.store().reschedule(job_id, run_at, s.namespace_));
  s.lower_deferred_wake(run_at);
  return {};
}

// The later try of a put-back the store did not take: only while the job is
// still Running and no dispatch of ours holds it (a time-out may have failed
// it and a pass dispatched it again meanwhile), and due at once.
Status put_back_stranded(Scheduler& s, const std::string& job_id, bool clear_claim) {
  if (s.in_flight.contains(job_id)) return {};
  auto job = s.store().get_job(job_id, s.namespace_);
  ORVANE_TRY(job);
  if (!*job || (*job)->status != JobStatus::Running) return {};
  return put_back_now(s, job_id, wall_now_ms(), clear_claim);
}

// Puts a claimed job back to Pending at `run_at`, clearing its execution
// claim first when it may have one. Errors are returned for the caller to
// log; one for want of the store also keeps the put-back to write again, as
// the job would otherwise stay Running under our own claim, which no orphan
// scan takes over.
Status put_back(Scheduler& s, const std::string& job_id, int64_t run_at, bool clear_claim) {
  Status st = put_back_now(s, job_id, run_at, clear_claim);
  if (!st && st.error().store_unavailable()) {
    s.settle_backlog.keep(job_id, "put it back to Pending",
                          [&s, job_id, clear_claim] { return put_back_stranded(s, job_id, clear_claim); });
  }
  return st;
}

// Best effort for jobs a failing step left Running: logged, never returned.
void put_back_logged(Scheduler& s, const std::string& job_id, int64_t run_at, bool clear_claim) {
  if (auto st = put_back(s, job_id, run_at, clear_claim); !st) {
    ORVANE_LOG_WARN(kPollerTarget, "failed to put job {} back to Pending: {}", job_id, st.error().message());
  }
}

void decrement(auto& map, const auto& key) {
  auto it = map.find(key);
  if (it != map.end()) --it->second;
}

void log_pass_error(Scheduler& s, const CoreError& error) {
  if (auto repeats = s.pass_error_line.admit(error.message())) {
    ORVANE_LOG_ERROR(kTarget, "scheduler error: {}{}", error.message(), log::repeats_note(*repeats));
  }
}

bool end_pass(Scheduler& s, bool did_work, const std::optional<CoreError>& error) {
  const int64_t deferred = s.deferred_wake.exchange(Scheduler::kNoDeferredWake);
  if (deferred != Scheduler::kNoDeferredWake) s.wake_set.insert(deferred);
  if (error) {
    log_pass_error(s, *error);
    return false;
  }
  return did_work;
}

// The namespace's running cap, from its quota (none without one).
Result<std::optional<int64_t>> namespace_max_running(const Scheduler& s, const std::optional<std::string>& ns) {
  auto entry = quota::load_namespace_quota(s.store().quota_cache(), s.store(), ns);
  ORVANE_TRY(entry);
  if (!*entry) return std::optional<int64_t>{};
  return (*entry)->max_running;
}

Result<int64_t> running_in_queue(const Scheduler& s, const std::string& queue) {
  auto stats = s.store().stats_by_queue(queue, s.namespace_);
  ORVANE_TRY(stats);
  return stats->running;
}

bool use_batch_path(const Scheduler& s) {
  if (s.config.batch_size) return *s.config.batch_size > 1;
  return s.store().claim_batch_factor() > 1;
}

}  // namespace

void release_pass_counts(PassCounts& c, const Job& job) {
  decrement(c.by_task, job.task_name);
  decrement(c.by_queue, job.queue);
  decrement(c.by_namespace, job.namespace_);
}

std::vector<std::string> paused_queues(Scheduler& s) {
  return s.paused_cache.unpaused(s.queues, s.store(), s.namespace_);
}

namespace {

// Defers a job that a concurrency cap holds back: 500 to 750 ms.
Status defer_capped(Scheduler& s, const Job& job, int64_t now, PassCounts& counts) {
  release_pass_counts(counts, job);
  auto st = put_back(s, job.id, jittered(now, 500, 250), true);
  if (st) counts.deferred = true;
  return st;
}

template <class Key, class Fetch>
Result<int64_t> cached_count(std::map<Key, int64_t>& cache, const Key& key, Fetch fetch) {
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  auto n = fetch();
  ORVANE_TRY(n);
  cache.emplace(key, *n);
  return *n;
}

// A cap that cannot be read defers the job as if it were over it. The job
// is then settled: an error returned from here would have the caller put it
// back a second time, late enough under a failing store to take it from
// another worker that has claimed it since.
Status defer_unread_cap(Scheduler& s, const Job& job, int64_t now, PassCounts& counts, const CoreError& err) {
  ORVANE_TRY(defer_capped(s, job, now, counts));
  ORVANE_LOG_WARN(kPollerTarget, "could not read a concurrency cap for job {}; deferred: {}", job.id, err.message());
  return {};
}

// Applies one cap: 1 = over it or unread (deferred), 0 = within it, error =
// the job could not be deferred either.
Result<bool> over_cap(Scheduler& s, const Job& job, int64_t now, PassCounts& counts, Result<int64_t> count,
                      int64_t cap) {
  if (!count) {
    ORVANE_TRY(defer_unread_cap(s, job, now, counts, count.error()));
    return true;
  }
  if (*count <= cap) return false;
  ORVANE_TRY(defer_capped(s, job, now, counts));
  return true;
}

// A job that must not run again is settled cancelled under the claim just
// taken instead of being run: one whose cancel was answered while an earlier
// attempt ran (that attempt's end put it back with the request kept), or a
// workflow job its run no longer wants. One the store did not take is put
// back, to be judged again at its next claim.
Result<bool> withdraw(Scheduler& s, const Job& job, uint64_t epoch, int64_t now) {
  JobResult cancelled{JobCancelled{job.id, job.task_name, 0}};
  cancelled.epoch = epoch;
  auto handled = result_handler::handle_recovered(s, job, std::move(cancelled));
  if (handled) return true;
  ORVANE_LOG_WARN(kPollerTarget, "cancelling withdrawn job {} failed: {}", job.id, handled.error().message());
  s.untrack_in_flight(job.id);
  ORVANE_TRY(put_back(s, job.id, jittered(now, 250, 125), true));
  return false;
}

}  // namespace

Result<bool> dispatch(Scheduler& s, Job job, int64_t now, uint64_t epoch, PassCounts& counts, JobSender& sender) {
  return dispatch(s, std::move(job), now, epoch, counts, [&sender](Job& j) { return sender.try_send(j); });
}

Result<bool> dispatch(Scheduler& s, Job job, int64_t now, uint64_t epoch, PassCounts& counts, const SendStep& send) {
  // Namespace cap.
  auto max_running = namespace_max_running(s, job.namespace_);
  if (!max_running) {
    ORVANE_TRY(defer_unread_cap(s, job, now, counts, max_running.error()));
    return false;
  }
  if (*max_running) {
    auto n = cached_count(counts.by_namespace, job.namespace_,
                          [&] { return s.store().count_namespace_jobs(job.namespace_, 1); });
    auto over = over_cap(s, job, now, counts, std::move(n), **max_running);
    if (!over || *over) return over ? Result<bool>(false) : fail(std::move(over.error()));
  }
  if (auto q = s.queue_configs.find(job.queue); q != s.queue_configs.end() && q->second.max_concurrent) {
    auto n = cached_count(counts.by_queue, job.queue, [&] { return running_in_queue(s, job.queue); });
    auto over = over_cap(s, job, now, counts, std::move(n), *q->second.max_concurrent);
    if (!over || *over) return over ? Result<bool>(false) : fail(std::move(over.error()));
  }
  auto task = s.task_configs.find(job.task_name);
  if (task != s.task_configs.end() && task->second.max_concurrent) {
    auto n = cached_count(counts.by_task, job.task_name,
                          [&] { return s.store().count_running_by_task(job.task_name, s.namespace_); });
    auto over = over_cap(s, job, now, counts, std::move(n), *task->second.max_concurrent);
    if (!over || *over) return over ? Result<bool>(false) : fail(std::move(over.error()));
  }
  if (task != s.task_configs.end() && task->second.max_in_flight_per_task) {
    if (s.in_flight.task_count(job.task_name) >= *task->second.max_in_flight_per_task) {
      ORVANE_TRY(defer_capped(s, job, now, counts));
      return false;
    }
  }

  s.apply_task_limits(job);
  const bool workflow_job = is_workflow_job(job);
  s.track_in_flight(job.id, job.task_name, job.queue, job.retry_count, epoch, workflow_job);
  if (job.cancel_requested || (workflow_job && s.on_workflow_dispatch && !s.on_workflow_dispatch(job))) {
    release_pass_counts(counts, job);
    return withdraw(s, job, epoch, now);
  }
  // Its job.started comes from the pool, when the body begins.
  const std::string id = job.id;
  switch (send(job)) {  // moves the job only when it is sent
    case runtime::SendStatus::Sent:
      return true;
    case runtime::SendStatus::Closed:
      ORVANE_LOG_WARN(kPollerTarget, "worker channel closed; rescheduling job {} (worker pool shutting down)", id);
      break;
    case runtime::SendStatus::Full:
      ORVANE_LOG_WARN(kPollerTarget, "worker channel full; rescheduling job {} (worker pool is behind)", id);
      break;
  }
  s.untrack_in_flight(id);
  release_pass_counts(counts, job);
  ORVANE_TRY(put_back(s, id, jittered(now, 100, 50), true));
  return false;
}

Result<bool> dispatch_one(Scheduler& s, Job job, int64_t now, PassCounts& counts, JobSender& sender,
                          std::optional<uint64_t> held) {
  auto decision = task_allows(s, job);
  ORVANE_TRY(decision);
  const bool has_claim = held.has_value();
  if (auto* d = std::get_if<Defer>(&*decision)) {
    ORVANE_TRY(put_back(s, job.id, jittered(now, d->ms, d->ms / 2), has_claim));
    release_pass_counts(counts, job);
    counts.deferred = true;
    return false;
  }
  if (auto* shed = std::get_if<Shed>(&*decision)) {
    ORVANE_TRY(shed_rate_limited(s, job, shed->reason, has_claim));
    release_pass_counts(counts, job);
    return true;
  }
  if (held) return dispatch(s, std::move(job), now, *held, counts, sender);
  auto claim = s.store().claim_execution(job.id, s.claim_owner);
  if (!claim) {
    ORVANE_LOG_WARN(kPollerTarget, "claim_execution error for job {}; rolling back to Pending: {}", job.id,
                    claim.error().message());
    release_pass_counts(counts, job);
    ORVANE_TRY(put_back(s, job.id, jittered(now, 250, 125), true));
    return false;
  }
  if (!*claim) return false;
  return dispatch(s, std::move(job), now, static_cast<uint64_t>(**claim), counts, sender);
}

namespace {

// The claims of a pass side by side: every claim that took jobs goes to
// `taken`, to be dispatched whatever another one met, as its jobs are
// Running under this worker's claim. Returns the first error.
std::optional<CoreError> take_outcomes(std::vector<Result<storage::ClaimOutcome>>& outcomes,
                                       std::vector<storage::ClaimOutcome>& taken) {
  std::optional<CoreError> error;
  for (auto& o : outcomes) {
    if (o) {
      taken.push_back(std::move(*o));
    } else if (!error) {
      error = std::move(o.error());
    }
  }
  return error;
}

// Claims taken side by side finish in any order: they are dispatched in the
// claim order of their (first) jobs (ClaimOrder). Claims that took nothing
// go last.
void order_as_claimed(std::vector<storage::ClaimOutcome>& taken) {
  auto before = [](const storage::ClaimOutcome& a, const storage::ClaimOutcome& b) {
    if (a.claimed.empty() || b.claimed.empty()) return !a.claimed.empty() && b.claimed.empty();
    return a.order < b.order;
  };
  std::stable_sort(taken.begin(), taken.end(), before);
}

// Admits, execution-claims and dispatches the jobs of one batch claim. An
// error is the pass's; every job the claim left Running has been dispatched
// or put back by then.
std::optional<CoreError> settle_batch(Scheduler& s, storage::ClaimOutcome claimed, int64_t now, JobSender& sender,
                                      PassCounts& counts, bool& did_work) {
  result_handler::emit_taken_out(s, std::move(claimed.expired));
  if (claimed.claimed.empty()) return std::nullopt;
  // Claims written with the claim: admission's survivors keep theirs.
  const bool held = claimed.epochs.size() == claimed.claimed.size();
  std::unordered_map<std::string, int64_t> held_epochs;
  if (held) {
    for (size_t i = 0; i < claimed.claimed.size(); ++i) held_epochs[claimed.claimed[i].id] = claimed.epochs[i];
  }

  std::vector<Job> unsettled;
  auto admitted = admit(s, std::move(claimed.claimed), now, &unsettled);
  if (!admitted) {
    for (const auto& job : unsettled) put_back_logged(s, job.id, now, held);
    return std::move(admitted.error());
  }
  if (admitted->empty()) return std::nullopt;

  // One per admitted job: its claim's epoch, or none when another owner holds it.
  Result<std::vector<std::optional<int64_t>>> claims = std::vector<std::optional<int64_t>>{};
  if (held) {
    for (const auto& job : *admitted) claims->push_back(held_epochs[job.id]);
  } else {
    std::vector<std::string> ids;
    ids.reserve(admitted->size());
    for (const auto& job : *admitted) ids.push_back(job.id);
    claims = s.store().claim_executions(ids, s.claim_owner);
  }
  if (!claims) {
    ORVANE_LOG_WARN(kPollerTarget, "batch claim failed; dispatching per job: {}", claims.error().message());
    for (auto& job : *admitted) {
      const std::string id = job.id;
      auto sent = dispatch_one(s, std::move(job), now, counts, sender);
      if (!sent) {
        ORVANE_LOG_WARN(kPollerTarget, "batch dispatch failed for a claimed job: {}", sent.error().message());
        put_back_logged(s, id, now, true);
      } else if (*sent) {
        did_work = true;
      }
    }
    return std::nullopt;
  }

  for (size_t i = 0; i < admitted->size(); ++i) {
    Job& job = (*admitted)[i];
    if (i >= claims->size()) {
      // No claim answer for this job: it was claimed from the queue but will
      // not run; it must not wait for the time-out scan.
      put_back_logged(s, job.id, now, true);
      continue;
    }
    const std::optional<int64_t> claim = (*claims)[i];
    if (!claim) continue;
    const std::string id = job.id;
    Status step;
    auto decision = task_allows(s, job);
    if (!decision) {
      step = fail(std::move(decision.error()));
    } else if (std::holds_alternative<Allow>(*decision)) {
      auto sent = dispatch(s, std::move(job), now, static_cast<uint64_t>(*claim), counts, sender);
      if (!sent)
        step = fail(std::move(sent.error()));
      else
        did_work |= *sent;
    } else if (auto* d = std::get_if<Defer>(&*decision)) {
      release_pass_counts(counts, job);
      step = put_back(s, job.id, jittered(now, d->ms, d->ms / 2), true);
      if (step) counts.deferred = true;
    } else {
      release_pass_counts(counts, job);
      step = shed_rate_limited(s, job, std::get<Shed>(*decision).reason, true);
      if (step) did_work = true;
    }
    if (!step) {
      ORVANE_LOG_WARN(kPollerTarget, "batch dispatch failed for a claimed job: {}", step.error().message());
      put_back_logged(s, id, now, true);
    }
  }
  return std::nullopt;
}

// Dispatches claims that ran side by side, in the claim order of their
// first jobs; what the pass did goes to `did_work` and
// `counts`, the first error is returned.
std::optional<CoreError> settle_group(Scheduler& s, const std::vector<std::string>& queues,
                                      std::vector<Result<storage::ClaimOutcome>> outcomes, int64_t now,
                                      JobSender& sender, PassCounts& counts, bool& did_work) {
  std::vector<storage::ClaimOutcome> taken;
  std::optional<CoreError> error = take_outcomes(outcomes, taken);
  if (taken.size() > 1) {
    // Each batch is in claim order within; they go by their first jobs.
    for (storage::ClaimOutcome& b : taken) {
      if (b.claimed.empty()) continue;
      const Job& front = b.claimed.front();
      const auto rank = static_cast<size_t>(std::find(queues.begin(), queues.end(), front.queue) - queues.begin());
      b.order = storage::ClaimOrder::of(rank, storage::is_lifo(s.lifo_queues, front.queue), front);
    }
    order_as_claimed(taken);
  }
  for (auto& claimed : taken) {
    auto failed = settle_batch(s, std::move(claimed), now, sender, counts, did_work);
    if (failed && !error) error = std::move(failed);
  }
  return error;
}

bool end_batch_pass(Scheduler& s, bool did_work, const PassCounts& counts, std::optional<CoreError> error) {
  if (error && !did_work && !counts.deferred) return end_pass(s, false, std::move(error));
  if (error) log_pass_error(s, *error);
  return end_pass(s, did_work || counts.deferred, std::nullopt);
}

// How many claims of `limit` the places hold, counting a rest of half a
// claim or more as one when the claims evened out then take more jobs.
size_t claims_fitting(uint64_t places, uint64_t limit) {
  size_t fit = static_cast<size_t>(places / limit);
  if (2 * (places % limit) >= limit && places / (fit + 1) * (fit + 1) > fit * limit) ++fit;
  return fit;
}

uint64_t batch_limit(const Scheduler& s) {
  return s.config.batch_size ? std::max<uint32_t>(*s.config.batch_size, 1) : s.store().claim_batch_factor();
}

// A claim of at most `limit` jobs, between the two calls of the test signal
// (Scheduler::side_claim_observer), on whichever thread runs it: every claim
// of every pass goes through here.
template <class Fn>
ClaimPipeline::Claim observed(Scheduler& s, uint32_t limit, Fn claim) {
  return [&s, limit, claim = std::move(claim)] {
    if (s.side_claim_observer) s.side_claim_observer(true, limit);
    auto got = claim();
    if (s.side_claim_observer) s.side_claim_observer(false, limit);
    return got;
  };
}

ClaimPipeline::Claim batch_claim(Scheduler& s, std::vector<std::string> queues, int64_t now, uint64_t each) {
  const auto n = static_cast<uint32_t>(each);
  return observed(s, n, [&s, queues = std::move(queues), now, n] {
    return s.store().claim_batch(queues, now, s.namespace_, n, s.lifo_queues, s.claim_owner);
  });
}

// Whether the pool can take a job now; claims wait while it cannot.
bool pool_has_room(const Scheduler& s) { return !s.pool_has_room || s.pool_has_room(); }

// The batch pass of a store that takes one claim at a time.
bool batch_pass_alone(Scheduler& s, JobSender& sender) {
  const int64_t now = wall_now_ms();
  const auto queues = paused_queues(s);
  if (queues.empty() || !pool_has_room(s)) return end_pass(s, false, std::nullopt);
  // A full channel wakes the loop again when an executor takes a job.
  const size_t free = sender.free_slots_or_notify();
  if (free == 0) return end_pass(s, false, std::nullopt);
  uint64_t places = free;
  if (s.config.max_in_flight) {
    const int64_t room = int64_t{*s.config.max_in_flight} - static_cast<int64_t>(s.in_flight_count());
    if (room <= 0) return end_pass(s, false, std::nullopt);
    places = std::min<uint64_t>(places, static_cast<uint64_t>(room));
  }
  const uint64_t limit = std::min<uint64_t>(places, batch_limit(s));
  auto outcomes = s.claim_pipeline.run(1, batch_claim(s, queues, now, limit));
  PassCounts counts;
  bool did_work = false;
  auto error = settle_group(s, queues, std::move(outcomes), now, sender, counts, did_work);
  return end_batch_pass(s, did_work, counts, std::move(error));
}

// The places a claim started now may fill: the channel's free places and
// the in-flight cap's room, less what the claims in flight reserve. When
// the channel has fewer than `enough` of them free, its next take that frees
// them wakes the scheduler (and so a pass waiting on its claims).
uint64_t unreserved_places(Scheduler& s, JobSender& sender, uint64_t enough) {
  if (!pool_has_room(s)) return 0;
  const size_t reserved = s.claim_pipeline.reserved();
  const size_t free = sender.free_slots_or_notify_at(reserved + enough);
  uint64_t places = free > reserved ? free - reserved : 0;
  if (s.config.max_in_flight) {
    const int64_t room =
        int64_t{*s.config.max_in_flight} - static_cast<int64_t>(s.in_flight_count()) - static_cast<int64_t>(reserved);
    places = std::min<uint64_t>(places, static_cast<uint64_t>(std::max<int64_t>(room, 0)));
  }
  return places;
}

// Starts a claim for the places freed since the last decision when the
// refill policy wants one; true when one started. Only on a backlog, and
// while the pipeline has room.
bool refill_places(Scheduler& s, JobSender& sender, const std::vector<std::string>& queues, uint64_t batch,
                   uint64_t& left) {
  ClaimPipeline& pipeline = s.claim_pipeline;
  if (!pipeline.backlog() || pipeline.in_flight() >= pipeline.most()) return false;
  // The channel wakes the pass once it has freed enough places for a claim.
  const uint64_t capacity = sender.capacity();
  const uint64_t places = unreserved_places(s, sender, std::max(refill_threshold(batch, capacity), left + 1));
  const uint64_t each = refill_claim_size(batch, capacity, places, left);
  if (each == 0) {
    left = std::min(left, places);
    return false;
  }
  pipeline.start(1, each, batch_claim(s, queues, wall_now_ms(), each));
  left = places - each;
  return true;
}

// The batch pass where claims run side by side (ClaimPipeline). Each claim
// commits, and waits for the log's flush, before its jobs may run. The pass
// starts claims for the places no claim in flight holds, then waits for the
// oldest claims and dispatches them; while it waits, places the executors
// free go to a claim of their own at once, which outlives the pass, rather
// than idling until the next pass. On a backlog the channel's places are
// then always either filled or being claimed for.
//
// With no claim in flight, the pass claims for every free place: where
// these hold more than one claim of the batch, that many claims of at most
// a batch each start side by side on sessions of their own (as many as the
// pipeline's width allows, which widens on a backlog), the server works on
// them together and their commits share a flush. With claims in flight, one
// more starts as the refill policy decides (refill_policy.hpp).
bool batch_pass_side_by_side(Scheduler& s, JobSender& sender) {
  ClaimPipeline& pipeline = s.claim_pipeline;
  const int64_t now = wall_now_ms();
  const auto queues = paused_queues(s);
  const uint64_t batch = batch_limit(s);
  const bool claiming = !queues.empty() && !s.stop_requested();
  // The places left unclaimed by the last decision (refill_claim_size).
  uint64_t left = 0;
  if (claiming && pipeline.in_flight() == 0) {
    const uint64_t places = unreserved_places(s, sender, 1);
    if (places > 0) {
      const uint64_t limit = std::min(places, batch);
      const size_t width = pipeline.width(claims_fitting(places, limit));
      const uint64_t each = std::min<uint64_t>(limit, places / width);
      pipeline.start(width, each, batch_claim(s, queues, now, each));
      left = places - width * each;
    }
  } else if (claiming) {
    refill_places(s, sender, queues, batch, left);
  }
  if (pipeline.in_flight() == 0) return end_pass(s, false, std::nullopt);
  // Bounded only so that a lost wake-up costs a short while: each claim
  // ends of itself, and its end wakes the wait.
  constexpr auto kLook = std::chrono::milliseconds(20);
  while (!pipeline.front_ready()) {
    if (claiming && refill_places(s, sender, queues, batch, left)) continue;
    pipeline.wait_until(std::chrono::steady_clock::now() + kLook);
  }
  auto outcomes = pipeline.take_ready();
  pipeline.note(outcomes);
  PassCounts counts;
  bool did_work = false;
  auto error = settle_group(s, queues, std::move(outcomes), wall_now_ms(), sender, counts, did_work);
  // Claims still in flight: the loop comes back for them at once.
  return end_batch_pass(s, did_work || pipeline.in_flight() > 0, counts, std::move(error));
}

// Which batch pass runs follows from the store's claim concurrency (the
// pipeline's most()), fixed for the scheduler's life. A store that takes
// claims side by side (PostgreSQL: sessions of their own, commits that share
// a flush) runs claims that outlive the pass, so the places freed while one
// waits for its flush are claimed for at once. One that takes one claim at
// a time (SQLite's single writer, Redis, whose scripts run one at a time) gains
// nothing from a claim beside another, only the hand-off to a helper: its
// one claim runs on the run loop, and no claim outlives the pass.
bool batch_pass(Scheduler& s, JobSender& sender) {
  if (s.claim_pipeline.side_by_side()) return batch_pass_side_by_side(s, sender);
  return batch_pass_alone(s, sender);
}

// Admits and dispatches what one one-job claim took. Errors are the pass's.
Result<bool> settle_dequeued(Scheduler& s, storage::ClaimOutcome claimed, int64_t now, JobSender& sender,
                             PassCounts& counts) {
  result_handler::emit_taken_out(s, std::move(claimed.expired));
  if (claimed.claimed.empty()) return false;
  std::optional<uint64_t> held;
  if (!claimed.epochs.empty()) held = static_cast<uint64_t>(claimed.epochs.front());
  std::vector<Job> unsettled;
  auto admitted = admit(s, std::move(claimed.claimed), now, &unsettled);
  if (!admitted) {
    for (const auto& job : unsettled) put_back_logged(s, job.id, now, held.has_value());
    return fail(std::move(admitted.error()));
  }
  if (admitted->empty()) return false;
  const std::string id = admitted->front().id;
  auto sent = dispatch_one(s, std::move(admitted->front()), now, counts, sender, held);
  if (!sent) put_back_logged(s, id, now, true);
  return sent;
}

// A one-job claim, as a claim of at most one job with its place in the claim
// order, so that one routine orders and settles the claims of either path.
Result<storage::ClaimOutcome> one_job_claim(Scheduler& s, const std::vector<std::string>& queues, int64_t now) {
  auto got = s.store().dequeue(queues, now, s.namespace_, s.lifo_queues, s.claim_owner);
  ORVANE_TRY(got);
  storage::ClaimOutcome out;
  if (got->claimed) {
    out.claimed.push_back(std::move(*got->claimed));
    if (got->epoch) out.epochs.push_back(*got->epoch);
  }
  out.expired = std::move(got->expired);
  out.order = std::move(got->order);
  return out;
}

bool single_pass(Scheduler& s, JobSender& sender) {
  const int64_t now = wall_now_ms();
  const auto queues = paused_queues(s);
  if (queues.empty() || !pool_has_room(s)) return end_pass(s, false, std::nullopt);
  size_t room = SIZE_MAX;
  if (s.config.max_in_flight) {
    const size_t in_flight = s.in_flight_count();
    if (in_flight >= *s.config.max_in_flight) return end_pass(s, false, std::nullopt);
    room = *s.config.max_in_flight - in_flight;
  }
  // A full channel wakes the loop again when an executor takes a job.
  const size_t free = sender.free_slots_or_notify();
  if (free == 0) return end_pass(s, false, std::nullopt);
  auto outcomes = s.claim_pipeline.run(s.claim_pipeline.width(std::min(free, room)),
                                       observed(s, 1, [&] { return one_job_claim(s, queues, now); }));
  std::vector<storage::ClaimOutcome> taken;
  std::optional<CoreError> error = take_outcomes(outcomes, taken);
  if (taken.size() > 1) order_as_claimed(taken);
  PassCounts counts;
  bool did_work = false;
  for (auto& claimed : taken) {
    auto sent = settle_dequeued(s, std::move(claimed), now, sender, counts);
    if (!sent) {
      if (!error) error = std::move(sent.error());
    } else {
      did_work |= *sent;
    }
  }
  if (error && !did_work) return end_pass(s, false, std::move(error));
  // Jobs went out: the loop polls again at once rather than backing off.
  if (error) log_pass_error(s, *error);
  return end_pass(s, did_work || counts.deferred, std::nullopt);
}

}  // namespace

bool poll_once(Scheduler& s, JobSender& sender) {
  return use_batch_path(s) ? batch_pass(s, sender) : single_pass(s, sender);
}

void finish_claims(Scheduler& s, JobSender& sender) {
  ClaimPipeline& pipeline = s.claim_pipeline;
  while (pipeline.in_flight() > 0) {
    while (!pipeline.front_ready())
      pipeline.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    const auto queues = paused_queues(s);
    PassCounts counts;
    bool did_work = false;
    auto error = settle_group(s, queues, pipeline.take_ready(), wall_now_ms(), sender, counts, did_work);
    (void)end_batch_pass(s, did_work, counts, std::move(error));
  }
}

}  // namespace orvane::scheduler::poller
