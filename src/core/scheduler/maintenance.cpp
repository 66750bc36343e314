// The maintenance tick and its stages; see maintenance.hpp. Every storage
// call goes through the facade and blocks the run-loop thread; no poll pass
// of the same scheduler runs meanwhile. Across processes only stage C is
// coordinated (the retention lock); the writes of A, B and D are guarded by
// the storage operations themselves (a claim is reclaimed only from its
// expected owner, a settle marker is collected once, a periodic schedule is
// moved on by one compare-and-set per occurrence, a dead letter is removed
// when it is retried).
#include "core/scheduler/maintenance.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "core/cron/next_run.hpp"
#include "core/events/event_hub.hpp"
#include "core/log/log.hpp"
#include "core/quota/namespace_quota.hpp"
#include "core/quota/quota_gate.hpp"
#include "core/records/worker_record.hpp"
#include "core/scheduler/poller.hpp"
#include "core/scheduler/result_handler.hpp"
#include "core/scheduler/retention.hpp"
#include "core/scheduler/saturating.hpp"
#include "core/scheduler/scheduler_clock.hpp"
#include "core/storage/storage.hpp"
#include "core/storage/unsupported.hpp"

namespace orvane::scheduler::maintenance {

namespace {

constexpr const char* kTarget = "orvane_core::scheduler::maintenance";
constexpr const char* kSchedulerTarget = "orvane_core::scheduler";
constexpr std::string_view kShedPrefixes[] = {"codel:", "rate_limit:", "quota:"};
constexpr int32_t kPeriodicMaxRetries = 3;
constexpr int64_t kPeriodicTimeoutMs = 300'000;

using Settings = Result<std::map<std::string, std::string>>;

// A failure of store access, as the outage gate counts them: not the refusal
// of an operation the backend does not carry, which would otherwise close the
// gate on every tick and hold the recovery of dead workers' jobs back for good.
void note_reap_failure(Scheduler& s, const CoreError& e) {
  if (!storage::is_unsupported(e)) s.outage_gate->note_failure();
}

// Whether a stage's failure is worth its line: every failure but the repeat
// of a refusal of an operation the backend does not carry, which is the same
// on every tick and written the first time of the run only.
bool worth_logging(Scheduler& s, const CoreError& e) {
  return !storage::is_unsupported(e) || s.unsupported_lines.first(e.detail());
}

JobResult recovered_failure(const Job& job, std::string error, bool timed_out) {
  return JobResult{
      JobFailure{job.id, std::move(error), job.task_name, 0, job.retry_count, job.max_retries, true, timed_out}};
}

// The time limit an attempt of `job` runs under: its task's when the task's
// settings have one, the job's own otherwise.
int64_t task_timeout_ms(const Scheduler& s, const Job& job) {
  const TaskConfig* c = s.task_config(job.task_name);
  return c && c->timeout_ms ? *c->timeout_ms : job.timeout_ms;
}

// Whether a recovered attempt's job must not run again: a workflow job whose
// run was cancelled (or otherwise closed) or whose node settled meanwhile.
// Retried, such a job would run after its run had stopped wanting it. (A job
// whose cancel was requested while the attempt ran is cancelled by the
// failure's settle, which reads the job afresh and records the attempt's end.)
bool withdrawn(const Scheduler& s, const Job& job) {
  return is_workflow_job(job) && s.workflow_job_withdrawn && s.workflow_job_withdrawn(job);
}

// Settles a recovered attempt (as cancelled when its job is withdrawn); one
// the store did not take for want of space or of the store is kept to settle
// again: the take-over already made the claim ours, and a claim of our own is
// never judged orphaned, so without a second try the job would stay Running
// for as long as this worker lives.
Status settle_recovered(Scheduler& s, const Job& job, JobResult result) {
  if (withdrawn(s, job)) result = JobResult{JobCancelled{job.id, job.task_name, 0}};
  // One clock reading for the settle and its write made again, by which a
  // first write that landed although its reply was lost is told.
  if (auto* f = std::get_if<JobFailure>(&result.value)) result_handler::fix_failure_time(*f);
  auto handled = result_handler::handle_recovered(s, job, result);
  if (handled) return {};
  if (handled.error().store_unavailable()) {
    s.settle_backlog.keep(job.id, "settle its recovered attempt", [&s, job, result]() -> Status {
      // A later scan may have settled the same attempt meanwhile, or the
      // first write did, its reply lost: that one is counted here.
      auto now = s.store().get_job(job.id, job.namespace_);
      if (!now) return fail(std::move(now.error()));
      if (!*now || (*now)->status != JobStatus::Running || (*now)->retry_count != job.retry_count)
        return result_handler::count_landed_recovery(s, job, result);
      auto again = result_handler::handle_recovered(s, job, result);
      if (!again) return fail(std::move(again.error()));
      return {};
    });
  }
  return fail(std::move(handled.error()));
}

// Stage A, steps 4 to 6. False: the rest of the stage is skipped.
bool reap_timed_out(Scheduler& s, const storage::Storage& storage, int64_t now) {
  auto timed_out = storage.list_timed_out_jobs(now, s.namespace_);
  if (!timed_out) {
    s.outage_gate->note_failure();
    if (worth_logging(s, timed_out.error()))
      ORVANE_LOG_ERROR(kSchedulerTarget, "reap error: {}", timed_out.error().message());
    return false;
  }
  // Right after an outage of our own, a claimed attempt may read overdue only
  // because nobody could write: its body ended in time and its worker keeps
  // the result until the store answers, or its worker (this one too) took
  // the job off the job channel before the outage and starts it only now,
  // its time-out counted from its start. Claimed attempts are left to their
  // workers for as long as silence is not judged either (recover_orphans):
  // the executors' watchdogs time out what truly overran, and a dead
  // worker's attempts are recovered once the gate opens.
  const bool judging = s.outage_gate->may_judge(std::chrono::milliseconds(s.config.heartbeat_age_ms));
  for (const storage::TimedOutJob& t : *timed_out) {
    const Job& job = t.job;
    // Its body ended in time and its result waits to be written (the store
    // was away past the deadline): the result settles the attempt.
    std::optional<uint64_t> epoch;
    if (t.claim_epoch) epoch = static_cast<uint64_t>(*t.claim_epoch);
    if (s.results_in_hand->holds(job.id, epoch)) {
      ORVANE_LOG_DEBUG(kTarget, "job {} is past its time-out with its result in hand; the result settles it", job.id);
      continue;
    }
    if (!judging && !t.settle_overdue && t.claim_owner) {
      ORVANE_LOG_DEBUG(kTarget,
                       "job {} of worker {} is past its time-out; left to it while this scheduler's store access "
                       "failed lately",
                       job.id, *t.claim_owner);
      continue;
    }
    std::string error;
    if (!t.settle_overdue) {
      // The store knows the job's own limit; the task's, where its settings
      // have one, replaces it as it did at dispatch.
      const int64_t limit = task_timeout_ms(s, job);
      if (limit <= 0 || !job.started_at || sat_add(*job.started_at, limit) >= now) continue;
      error = fmt::format("job timed out after {}ms", limit);
    } else {
      // A push dispatch the target accepted: fail it only once its settle
      // deadline has passed and this scheduler collected the marker.
      auto settled = storage.claim_settle(job.id, storage::SettleMode::deadline_passed(now), s.namespace_);
      if (!settled) {
        ORVANE_LOG_WARN(kTarget, "claim_settle for {} error: {}", job.id, settled.error().message());
        continue;
      }
      if (*settled == storage::SettleOutcome::Kept) continue;
      error = fmt::format("{}: the target accepted this job and never settled it within {}ms",
                          "push.accepted_not_settled", job.timeout_ms);
    }
    // The attempt is taken over from the claim it ran under before it is
    // failed: its owner may be reporting the same time-out meanwhile, or may
    // already have settled the job and claimed its next attempt. Failing it
    // unfenced would count one time-out twice, or fail an attempt that has
    // not timed out; once taken over, the owner's late report is fenced out.
    // The take-over and the settle both name the attempt the scan read, so a
    // claim the scan read after its owner had moved the job on (the reads are
    // not one snapshot on every backend) settles nothing.
    if (t.claim_owner) {
      auto reclaimed = storage.reclaim_execution(job.id, *t.claim_owner, s.claim_owner, t.claim_epoch, job.retry_count);
      if (!reclaimed) {
        ORVANE_LOG_WARN(kTarget, "reclaim_execution failed for {}: {}", job.id, reclaimed.error().message());
        continue;
      }
      if (!reclaimed->reclaimed) continue;  // settled or claimed again since the scan
      s.track_in_flight(job.id, job.task_name, job.queue, job.retry_count, static_cast<uint64_t>(reclaimed->epoch),
                        is_workflow_job(job), true);
    } else {
      // No claim to take over: still failed only while the job runs the
      // attempt the scan read, so an owner that settled it in between (its
      // claim gone with the settle) is not charged for it a second time.
      s.track_in_flight(job.id, job.task_name, job.queue, job.retry_count, std::nullopt, is_workflow_job(job), true);
    }
    auto handled = settle_recovered(s, job, recovered_failure(job, std::move(error), true));
    if (!handled) {
      if (worth_logging(s, handled.error()))
        ORVANE_LOG_ERROR(kSchedulerTarget, "reap error: {}", handled.error().message());
      return false;
    }
  }
  return true;
}

// Takes the claims of a dead owner over and fails their attempts.
void settle_orphans(Scheduler& s, const storage::Storage& storage, const std::vector<storage::OrphanedJob>& orphans) {
  for (const storage::OrphanedJob& o : orphans) {
    const Job& job = o.job;
    // Re-stamped with a fresh epoch even when the owner is our own id, so a
    // late result of the dead attempt is fenced out.
    auto reclaimed = storage.reclaim_execution(job.id, o.owner, s.claim_owner, std::nullopt, job.retry_count);
    if (!reclaimed) {
      ORVANE_LOG_WARN(kTarget, "reclaim_execution failed for {}: {}", job.id, reclaimed.error().message());
      continue;
    }
    // The claim changed owner since the scan: that owner settles the job.
    if (!reclaimed->reclaimed) continue;
    s.track_in_flight(job.id, job.task_name, job.queue, job.retry_count, static_cast<uint64_t>(reclaimed->epoch),
                      is_workflow_job(job), true);
    auto handled = settle_recovered(
        s, job, recovered_failure(job, fmt::format("worker {} died; recovering in-flight job", o.owner), false));
    if (!handled) {
      ORVANE_LOG_WARN(kTarget, "recover_orphaned_jobs: handle_result failed for {}: {}", job.id,
                      handled.error().message());
    }
  }
}

void recover_orphans(Scheduler& s, const storage::Storage& storage, int64_t now) {
  // A peer silent through our own outage may only have been unable to beat:
  // judge by heartbeat age once we have had a whole threshold of working
  // access since our last failure.
  const auto left = s.outage_gate->closed_for(std::chrono::milliseconds(s.config.heartbeat_age_ms));
  if (left.count() > 0) {
    ORVANE_LOG_DEBUG(kTarget, "orphan recovery waits {} ms more: this scheduler's store access failed lately",
                     left.count());
    return;
  }
  auto live = storage.list_live_workers(sat_sub(now, s.config.heartbeat_age_ms));
  if (!live) {
    s.outage_gate->note_failure();
    if (worth_logging(s, live.error()))
      ORVANE_LOG_WARN(kTarget, "recover_orphaned_jobs error: {}", live.error().message());
    return;
  }
  // Our own claims are never orphans, whether or not our worker row is live.
  live->push_back(s.claim_owner);
  auto orphans = storage.recover_orphaned_jobs(*live, now, s.namespace_);
  if (!orphans) {
    s.outage_gate->note_failure();
    if (worth_logging(s, orphans.error()))
      ORVANE_LOG_WARN(kTarget, "recover_orphaned_jobs error: {}", orphans.error().message());
    return;
  }
  settle_orphans(s, storage, *orphans);
}

// What one namespace's retention removed, by purge.
struct PurgeCounts {
  uint64_t completed = 0, dead = 0, errors = 0, metrics = 0, logs = 0;

  PurgeCounts& operator+=(const PurgeCounts& o) {
    completed += o.completed;
    dead += o.dead;
    errors += o.errors;
    metrics += o.metrics;
    logs += o.logs;
    return *this;
  }
  uint64_t total() const { return completed + dead + errors + metrics + logs; }
};

// One namespace's history (none: the rows without a namespace) purged by that
// namespace's windows. The two time-to-live passes run without a window too:
// a row's own time-to-live applies whatever the windows say.
PurgeCounts purge_namespace(Scheduler& s, const storage::Storage& storage, const std::optional<std::string>& ns,
                            const retention::RetentionConfig& windows, int64_t now) {
  const storage::RetentionCutoffs cut = retention::cutoffs_at(windows, now);
  PurgeCounts n;
  n.completed = purge_task(s, "purge_completed_with_ttl",
                           [&] { return storage.purge_completed_with_ttl(cut.archived_jobs, ns); });
  n.dead = purge_task(s, "purge_dead_with_ttl", [&] { return storage.purge_dead_with_ttl(cut.dead_letter, ns); });
  if (cut.job_errors) {
    n.errors = purge_task(s, "purge_job_errors", [&] { return storage.purge_job_errors(*cut.job_errors, ns); });
  }
  if (cut.task_metrics) {
    n.metrics = purge_task(s, "purge_metrics", [&] { return storage.purge_metrics(*cut.task_metrics, ns); });
  }
  if (cut.task_logs) {
    n.logs = purge_task(s, "purge_task_logs", [&] { return storage.purge_task_logs(*cut.task_logs, ns); });
  }
  return n;
}

// Every other namespace that published its windows, purged by them. A
// namespace that never published keeps its history until one of its own
// schedulers does: the cleaner's windows are not another namespace's policy.
PurgeCounts purge_published(Scheduler& s, const storage::Storage& storage, const Settings& settings,
                            const std::optional<std::string>& own, int64_t now) {
  PurgeCounts n;
  if (!settings) {
    if (worth_logging(s, settings.error()))
      ORVANE_LOG_WARN(kTarget, "listing the published retention windows failed: {}", settings.error().message());
    return n;
  }
  for (const auto& [key, value] : *settings) {
    auto ns = retention::namespace_of_key(key);
    if (!ns || *ns == own) continue;
    auto doc = retention::read_published(quota::shown_namespace(*ns), value);
    if (!doc) continue;
    n += purge_namespace(s, storage, *ns, doc->windows, now);
  }
  return n;
}

uint64_t trim_row_quotas(Scheduler& s, const storage::Storage& storage, const Settings& settings) {
  if (!settings) {
    if (worth_logging(s, settings.error()))
      ORVANE_LOG_WARN(kTarget, "listing namespace quotas failed: {}", settings.error().message());
    return 0;
  }
  uint64_t trimmed = 0;
  for (const auto& [key, value] : *settings) {
    auto quota_key = quota::parse_setting_key(key);
    if (!quota_key) continue;
    std::optional<std::string> ns;
    if (quota_key->kind == quota::QuotaKey::Kind::Namespace) ns = quota_key->name;
    auto limits = quota::NamespaceQuota::parse(value);
    if (!limits) {
      ORVANE_LOG_WARN(kTarget, "namespace {}: skipping row quotas, {}", quota::shown_namespace(ns),
                      limits.error().message());
      continue;
    }
    if (limits->max_archived_rows) {
      const int64_t max = *limits->max_archived_rows;
      trimmed += purge_task(s, "trim_archived_over", [&] { return storage.trim_archived_over(ns, max); });
    }
    if (limits->max_dead_rows) {
      const int64_t max = *limits->max_dead_rows;
      trimmed += purge_task(s, "trim_dead_over", [&] { return storage.trim_dead_over(ns, max); });
    }
  }
  return trimmed;
}

}  // namespace

uint64_t purge_task(Scheduler& s, std::string_view label, const std::function<Result<uint64_t>()>& work) {
  auto n = work();
  if (!n) {
    if (worth_logging(s, n.error())) ORVANE_LOG_WARN(kTarget, "{} failed: {}", label, n.error().message());
    return 0;
  }
  return *n;
}

bool is_shed_error(std::string_view error) {
  for (std::string_view prefix : kShedPrefixes) {
    if (error.starts_with(prefix)) return true;
  }
  return false;
}

void reap(Scheduler& s, const storage::Storage& storage) {
  const int64_t now = wall_now_ms();
  // The expiry scan and the lock reaping take as long as the store is large
  // (every Pending job; on Redis a SCAN of every key), not as long as it
  // takes to answer: timed as one access with the steps below, they passed
  // the stall bound on a busy store that answered every call, and each reap
  // closed the gate and held the orphan recovery back another 30 s. Their
  // failures still count.
  if (s.events) {
    auto n = storage.expire_pending_jobs_observed(
        now, [&s](const std::vector<Job>& jobs) { result_handler::emit_job_events(s, jobs, "expired"); });
    if (!n) {
      note_reap_failure(s, n.error());
      if (worth_logging(s, n.error())) ORVANE_LOG_WARN(kTarget, "expire_pending_jobs error: {}", n.error().message());
    }
  } else if (auto n = storage.expire_pending_jobs(now); !n) {
    note_reap_failure(s, n.error());
    if (worth_logging(s, n.error())) ORVANE_LOG_WARN(kTarget, "expire_pending_jobs error: {}", n.error().message());
  }
  if (auto n = storage.reap_expired_locks(now); !n) {
    s.outage_gate->note_failure();
    if (worth_logging(s, n.error())) ORVANE_LOG_WARN(kTarget, "reap_expired_locks error: {}", n.error().message());
  }
  // The quick steps before the orphan scan, as one access: if they hung
  // through an outage, its end closes the gate before the scan judges.
  std::optional<OutageGate::Access> access(std::in_place, *s.outage_gate);
  // A step that failed fails the access too, so that its end is not taken
  // for an answer of the store.
  if (auto n = storage.purge_execution_claims(sat_sub(now, kClaimPurgeAgeMs)); !n) {
    s.outage_gate->note_failure();
    access->failed();
    if (worth_logging(s, n.error())) ORVANE_LOG_WARN(kTarget, "purge_execution_claims error: {}", n.error().message());
  }
  // Under the reaper election, so one scheduler of the cluster sweeps; it
  // judges subscribers dead by heartbeat age, so not right after our outage.
  if (s.outage_gate->may_judge(std::chrono::milliseconds(storage::kWorkerLivenessMs))) {
    if (auto n = storage.reap_ephemeral_subscriptions(s.claim_owner); !n) {
      note_reap_failure(s, n.error());
      if (!storage::is_unsupported(n.error())) access->failed();
      if (worth_logging(s, n.error()))
        ORVANE_LOG_WARN(kTarget, "reap_ephemeral_subscriptions error: {}", n.error().message());
    }
  }
  // Settling timed-out jobs may take long without any outage.
  access.reset();
  if (!reap_timed_out(s, storage, now)) return;
  recover_orphans(s, storage, now);
}

void recover_predecessor(Scheduler& s, const storage::Storage& storage) {
  auto left = storage.jobs_claimed_by(s.claim_owner, s.namespace_);
  if (!left) {
    if (worth_logging(s, left.error()))
      ORVANE_LOG_WARN(kTarget, "recover_orphaned_jobs error: {}", left.error().message());
    return;
  }
  settle_orphans(s, storage, *left);
}

std::string periodic_unique_key(std::string_view name, int64_t occurrence) {
  return fmt::format("periodic:{}:{}", name, occurrence);
}

NewJob periodic_job(const storage::PeriodicEntry& task, int64_t now, std::string unique_key) {
  NewJob job;
  job.queue = task.queue;
  job.task_name = task.task_name;
  if (task.args) job.payload = *task.args;
  job.priority = 0;
  job.scheduled_at = now;
  job.max_retries = kPeriodicMaxRetries;
  job.timeout_ms = kPeriodicTimeoutMs;
  job.unique_key = std::move(unique_key);
  job.namespace_ = task.namespace_;
  return job;
}

void fire_periodic(Scheduler& s, const storage::Storage& storage, const storage::PeriodicEntry& task, int64_t now) {
  auto next = task.timezone ? cron::next_run_in_zone(task.cron_expr, now, *task.timezone)
                            : cron::next_run_utc(task.cron_expr, now);
  if (!next) {
    ORVANE_LOG_ERROR(kTarget, "failed to compute next run for '{}': {}", task.name, next.error().message());
    return;
  }
  const int64_t due = task.next_run;
  auto won = storage.advance_periodic(task.name, now, *next, due, task.namespace_);
  if (!won) {
    ORVANE_LOG_ERROR(kTarget, "failed to update schedule for '{}': {}", task.name, won.error().message());
    return;
  }
  // Another scheduler fired this occurrence, or the task was declared anew.
  if (!*won) return;

  auto enqueued = quota_gate::enqueue_unique(storage, periodic_job(task, now, periodic_unique_key(task.name, due)));
  if (!enqueued) {
    ORVANE_LOG_ERROR(kTarget, "failed to enqueue periodic task '{}': {}", task.name, enqueued.error().message());
    // Due again at the next stage, under the same unique key, unless
    // something else moved the schedule meanwhile.
    auto back = storage.advance_periodic(task.name, task.last_run, due, *next, task.namespace_);
    if (!back) {
      ORVANE_LOG_ERROR(kTarget, "failed to update schedule for '{}': {}", task.name, back.error().message());
    }
    return;
  }
  const auto& [job, held] = *enqueued;
  // No event for a shed job nor for a key an unfinished job already held.
  if (held || job.status == JobStatus::Dead) return;
  if (s.events && job.namespace_ == s.namespace_) {
    events::JobEvent e =
        events::JobEvent::make(events::EventKind::Enqueued, job.id, job.namespace_, job.queue, job.task_name);
    e.attempt = 0;
    if (s.events->wants_payload()) e.payload = job.payload;
    s.events->emit(std::move(e));
  }
}

Status run_periodic(Scheduler& s, const storage::Storage& storage, int64_t now) {
  auto due = storage.due_periodic_tasks(now, s.namespace_);
  ORVANE_TRY(due);
  for (const storage::PeriodicEntry& task : *due) fire_periodic(s, storage, task, now);
  return {};
}

void cleanup(Scheduler& s, const storage::Storage& storage) {
  const int64_t now = wall_now_ms();
  // Every scheduler publishes its namespace's windows, cleaner or not: they
  // are the policy the cleaner applies to that namespace.
  const retention::RetentionConfig windows = retention::default_windows(s.config.retention, s.config.result_ttl_ms);
  const bool defaulted = retention::is_defaulted(s.config.retention, s.config.result_ttl_ms);
  const std::string_view shown = quota::shown_namespace(s.namespace_);
  if (defaulted) {
    std::call_once(s.retention_notice_once, [&] { retention::default_notice(shown, windows, now); });
  }
  retention::EffectiveRetention doc{windows.any(), defaulted, std::string(shown), now, windows};
  if (auto st = retention::publish_effective(storage, s.namespace_, doc); !st) {
    if (worth_logging(s, st.error()))
      ORVANE_LOG_WARN(kTarget, "publishing the retention windows failed: {}", st.error().message());
  }

  auto held = storage.acquire_or_extend_lock(kRetentionLock, s.claim_owner, kRetentionLockTtlMs);
  if (!held) {
    if (worth_logging(s, held.error()))
      ORVANE_LOG_WARN(kTarget, "retention election failed: {}", held.error().message());
    return;
  }
  s.retention_held.store(*held);
  if (!*held) return;  // another scheduler is the cleaner

  // The own namespace by the windows just resolved (also when publishing
  // them failed), every other one by what it published.
  const Settings settings = storage.list_settings();
  PurgeCounts purged = purge_namespace(s, storage, s.namespace_, windows, now);
  purged += purge_published(s, storage, settings, s.namespace_, now);
  const uint64_t topic =
      purge_task(s, "purge_topic_messages", [&] { return storage.purge_topic_messages(now, kTopicPurgeLimit); });
  const uint64_t trimmed = trim_row_quotas(s, storage, settings);
  // A job waiting on one that ended without its cascade (a process stopped
  // in between, a cascade that failed after its ending committed) would
  // wait until a claim of its own queue met it, and for good in a queue no
  // worker serves. The sweep reads every waiting job, so one scheduler of
  // the store runs it, at this stage's pace.
  const uint64_t doomed =
      purge_task(s, "cancel_doomed_dependents", [&] { return storage.cancel_doomed_dependents(now); });
  if (doomed != 0) {
    ORVANE_LOG_INFO(kTarget, "auto-cleanup: cancelled {} jobs waiting on a job that ended without completing", doomed);
  }

  if (purged.total() + topic + trimmed != 0) {
    ORVANE_LOG_INFO(kTarget,
                    "auto-cleanup: purged {} completed, {} dead, {} errors, {} metrics, {} logs, {} topic messages, "
                    "{} over namespace row quotas",
                    purged.completed, purged.dead, purged.errors, purged.metrics, purged.logs, topic, trimmed);
  }
}

void step_down(Scheduler& s, const storage::Storage& storage) {
  if (!s.retention_held.exchange(false)) return;
  auto released = storage.release_lock(std::nullopt, kRetentionLock, s.claim_owner);
  if (!released) ORVANE_LOG_WARN(kTarget, "releasing the retention lock failed: {}", released.error().message());
}

void dlq_auto_retry(Scheduler& s, const storage::Storage& storage) {
  const int64_t now = wall_now_ms();
  const uint64_t delay = *s.config.dlq_auto_retry_delay_ms;
  const int64_t cutoff =
      sat_sub(now, delay > uint64_t{std::numeric_limits<int64_t>::max()} ? std::numeric_limits<int64_t>::max()
                                                                         : static_cast<int64_t>(delay));
  const uint32_t max = s.config.dlq_auto_retry_max;
  auto candidates = storage.dlq_retry_candidates(cutoff, max, s.namespace_, poller::paused_queues(s), kDlqCandidates);
  if (!candidates) {
    if (worth_logging(s, candidates.error()))
      ORVANE_LOG_ERROR(kSchedulerTarget, "dlq auto-retry error: {}", candidates.error().message());
    return;
  }
  uint64_t retried = 0;
  for (const storage::DeadJobEntry& entry : *candidates) {
    if (entry.error && is_shed_error(*entry.error)) continue;
    auto new_id = storage.retry_dead(entry.id, s.namespace_);
    if (!new_id) {
      ORVANE_LOG_WARN(kTarget, "dlq auto-retry failed for {}: {}", entry.id, new_id.error().message());
      continue;
    }
    ORVANE_LOG_INFO(kTarget, "dlq auto-retry: {} -> {} (attempt {}/{})", entry.id, *new_id,
                    int64_t{entry.dlq_retry_count} + 1, max);
    if (s.events && entry.namespace_ == s.namespace_) {
      events::JobEvent e =
          events::JobEvent::make(events::EventKind::Enqueued, *new_id, entry.namespace_, entry.queue, entry.task_name);
      e.attempt = 0;
      s.events->emit(std::move(e));
    }
    ++retried;
  }
  if (retried != 0) ORVANE_LOG_INFO(kTarget, "dlq auto-retry: retried {} entries", retried);
}

bool reap_due(const MaintenanceCounters& c, const SchedulerConfig& config, std::chrono::steady_clock::time_point now) {
  if (is_due(c.reap, config.reap_interval)) return true;
  return config.reap_interval != 0 && !c.reaped && c.started && now - *c.started >= first_reap_within(config);
}

bool tick(Scheduler& s, MaintenanceCounters& c) {
  const auto now = std::chrono::steady_clock::now();
  if (!c.started) c.started = now;
  c.reap += 1;
  c.periodic += 1;
  c.cleanup += 1;
  const storage::Storage& storage = s.store();
  const bool reaping = reap_due(c, s.config, now);
  const bool periodic_due = is_due(c.periodic, s.config.periodic_interval);
  const bool cleanup_due = is_due(c.cleanup, s.config.cleanup_interval);
  bool worked = false;
  s.settle_backlog.retry_due();
  if (reaping) {
    reap(s, storage);
    c.reaped = true;
  }
  if (periodic_due) {
    if (auto st = run_periodic(s, storage, wall_now_ms()); !st) {
      if (worth_logging(s, st.error()))
        ORVANE_LOG_ERROR(kSchedulerTarget, "periodic check error: {}", st.error().message());
    } else {
      worked = true;
    }
  }
  if (cleanup_due) cleanup(s, storage);
  c.dlq_retry += 1;
  if (is_due(c.dlq_retry, s.config.dlq_retry_interval) && s.config.dlq_auto_retry_delay_ms) {
    dlq_auto_retry(s, storage);
  }
  return worked;
}

}  // namespace orvane::scheduler::maintenance
