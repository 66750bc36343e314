// The maintenance tick: the housekeeping half of the run loop. The loop calls
// `maintenance::tick` once per timer cycle (once per 200 ms tick in push
// mode); each stage runs on every n-th call, n from the configuration:
//
//   A reap       (reap_interval)      expiry, lock reaping, old claims,
//                                     subscriptions of dead workers,
//                                     timed-out jobs, orphans of dead workers
//                                     (none judged dead while the outage gate
//                                     is closed: outage_gate.hpp)
//   B periodic   (periodic_interval)  due periodic tasks enqueued, their
//                                     schedules moved on
//   C cleanup    (cleanup_interval)   the namespace's windows published;
//                                     then, under the lock "orvane:retention",
//                                     each namespace purged by the windows it
//                                     published, topic messages, row quotas,
//                                     the jobs waiting on one that ended
//                                     without completing;
//                                     the holder keeps the lock from one stage
//                                     to the next and releases it as its run
//                                     loop ends (step_down)
//   D dlq retry  (dlq_retry_interval) dead letters re-enqueued, when a delay
//                                     is configured
//
// An interval of 0 counts only the counter value 0 as a multiple, so such a
// stage runs only when its counter wraps. The tick never fails: each failure
// is logged and the next step or stage runs.
//
// A run reaps for the first time no later than a third of the dead-worker
// threshold after its first tick (10 s with the shipped settings), whatever
// its interval: 100 push-mode ticks are 20 s, and under worker churn most
// workers die younger than that, so the jobs of the dead would wait for the
// few older survivors. It is not forced any sooner: a run started as the
// store came back from an outage has seen none of it, and by then a peer that
// lived through it has beaten twice (with the shipped 5 s heartbeat) and no
// longer looks dead. An interval that passes sooner (a busy timer-mode loop
// runs 100 cycles in about a second) reaps then. The counter's grid is kept:
// the next reap is still on call `reap_interval`.
//
// Thread-safety: called only by the scheduler's run loop, never concurrently
// with itself for one scheduler; it shares the scheduler's locked state with
// the result loop as the result handler does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/records/core_error.hpp"
#include "core/records/job.hpp"
#include "core/records/periodic_entry.hpp"
#include "core/scheduler/scheduler.hpp"

namespace orvane::storage {
class Storage;
}

namespace orvane::scheduler::maintenance {

// Owned by the run loop, all zero at start, incremented with wrap-around;
// `started` is set by the run's first tick, `reaped` by its first reap.
struct MaintenanceCounters {
  uint32_t reap = 0;
  uint32_t periodic = 0;
  uint32_t cleanup = 0;
  uint32_t dlq_retry = 0;
  std::optional<std::chrono::steady_clock::time_point> started;
  bool reaped = false;
};

inline constexpr int64_t kClaimPurgeAgeMs = 3'600'000;
inline constexpr std::string_view kRetentionLock = "orvane:retention";
inline constexpr int64_t kRetentionLockTtlMs = 300'000;
inline constexpr int64_t kTopicPurgeLimit = 10'000;
inline constexpr int64_t kDlqCandidates = 50;

// True exactly when stage B ran and its listing succeeded.
bool tick(Scheduler& s, MaintenanceCounters& counters);

// `counter` is a multiple of `interval`, without dividing by zero.
inline bool is_due(uint32_t counter, uint32_t interval) {
  return interval == 0 ? counter == 0 : counter % interval == 0;
}

// How long after its first tick a run reaps at the latest for the first
// time: a third of the dead-worker threshold.
inline std::chrono::milliseconds first_reap_within(const SchedulerConfig& config) {
  return std::chrono::milliseconds(config.heartbeat_age_ms / 3);
}

// Whether the call that just counted `c.reap` runs stage A at `now`: on the
// interval's multiples, or as the run's first reap once it is due (never
// with an interval of 0, which turns the stage off until the counter wraps).
bool reap_due(const MaintenanceCounters& c, const SchedulerConfig& config, std::chrono::steady_clock::time_point now);

// The stages, each with its own clock reading (stage B takes the tick's).
// Exposed for tests.
void reap(Scheduler& s, const storage::Storage& storage);
// Stage B: every due task of the scheduler's namespace fired once (see
// fire_periodic). Fails only when the due listing fails.
Status run_periodic(Scheduler& s, const storage::Storage& storage, int64_t now);
void cleanup(Scheduler& s, const storage::Storage& storage);
void dlq_auto_retry(Scheduler& s, const storage::Storage& storage);

// As the run loop ends: the retention lock this scheduler holds is released,
// so that another scheduler becomes the cleaner at its next stage C rather
// than once the lease runs out. A failed release is logged; the lease then
// lapses as it would have.
void step_down(Scheduler& s, const storage::Storage& storage);

// Before a run's first claim: the Running jobs still claimed under this
// scheduler's owner id belong to a dead run under that id (its restart), and
// are recovered as orphans: reclaimed under a new epoch and failed with
// "worker {id} died; recovering in-flight job". Never fails: logged.
void recover_predecessor(Scheduler& s, const storage::Storage& storage);

// One due task, as the listing gave it. Its next run is computed first, from
// `now` (a task due long ago runs once, then at its first occurrence after
// now): a schedule that no longer computes is logged and left due, nothing
// enqueued. Then the schedule is moved on, compare-and-set on the listed next
// run: the one scheduler that wins enqueues the occurrence, under the unique
// key of the occurrence, and every other (a stale listing included) enqueues
// nothing. A failed enqueue puts the schedule back, so the occurrence is due
// again at the next stage. A shed job still counts as fired.
void fire_periodic(Scheduler& s, const storage::Storage& storage, const storage::PeriodicEntry& task, int64_t now);
// The job of one firing: the task's queue, name and arguments, due now,
// priority 0, three retries, a 300,000 ms timeout.
NewJob periodic_job(const storage::PeriodicEntry& task, int64_t now, std::string unique_key);
// "periodic:{name}:{occurrence}", the occurrence being the stored next run
// that fell due.
std::string periodic_unique_key(std::string_view name, int64_t occurrence);

// Runs one purge; a failure is logged as "{label} failed: {error}" (a refusal
// of an operation the backend does not carry only the first time of the run)
// and counts 0.
uint64_t purge_task(Scheduler& s, std::string_view label, const std::function<Result<uint64_t>()>& work);

// The error of a dead letter whose shedding should not be undone by a retry.
bool is_shed_error(std::string_view error);

}  // namespace orvane::scheduler::maintenance
