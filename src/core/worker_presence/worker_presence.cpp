// Registration retries, re-registering heartbeats and the elected reaper.
#include "core/worker_presence/worker_presence.hpp"

#include <algorithm>
#include <thread>

#include "core/log/log.hpp"
#include "core/runtime/mutex.hpp"

namespace orvane::worker_presence {

namespace {
// Keeps a worker's registry row present by pairing storage with an in-memory map of registrations.
// Registering writes the row and then remembers it; a heartbeat updates the remembered health,
// touches the row, rebuilds a missing row from the map and finally tries to reap dead peers. The
// registration attempts, the beat and the reaper each hold an access on the shared outage gate and
// mark it failed when storage fails, which is what the reaper consults before judging anyone.
constexpr std::string_view kTarget = "_orvane::py_queue::worker";
constexpr std::string_view kStorageTarget = "orvane_core::storage";
}  // namespace

Status WorkerPresence::register_worker(const storage::WorkerRegistration& registration, const RetryPlan& plan,
                                       const std::function<bool()>& stop) {
  // With the default plan the waits between the eight attempts are 100, 200, 400, 800, 1600, 2000
  // and 2000 ms, 7.1 s in total.
  std::chrono::milliseconds delay = plan.first_delay;
  // A plan of 0 attempts still makes one, so `last` holds an answer from storage.
  const uint32_t attempts = std::max<uint32_t>(plan.attempts, 1);
  Status last;
  for (uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    {
      // Scoped to the one storage call, so the access does not last through the back-off sleep.
      OutageGate::Access access(*gate_);
      last = storage_.register_worker(registration);
      if (!last) access.failed();
    }
    if (last) {
      runtime::MutexLock lock(mutex_);
      registrations_.insert_or_assign(registration.worker_id, registration);
      return {};
    }
    // Only an outage is waited out: a refusal of the registration itself
    // (a text storage cannot keep) gives the same answer on every attempt.
    if (attempt == attempts || !last.error().store_unavailable() || (stop && stop())) break;
    ORVANE_LOG_WARN(kTarget, "[orvane] worker {} registration failed (attempt {} of {}): {}; retrying in {} ms",
                    registration.worker_id, attempt, attempts, last.error().message(), delay.count());
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, plan.max_delay);
  }
  return last;
}

Result<HeartbeatAnswer> WorkerPresence::heartbeat(std::string_view worker_id,
                                                  const std::optional<std::string>& resource_health) {
  {
    runtime::MutexLock lock(mutex_);
    // Stored before the beat, so the report survives a beat that fails; an unknown worker gets no
    // entry.
    if (auto it = registrations_.find(worker_id); it != registrations_.end())
      it->second.resource_health = resource_health;
  }
  OutageGate::Access access(*gate_);
  auto beat = storage_.worker_heartbeat(worker_id, resource_health);
  if (!beat) access.failed();
  // Ended here because the reaper below opens its own access on the same gate.
  access.end();
  ORVANE_TRY(beat);
  HeartbeatAnswer answer;
  // An empty optional means no row; a present one carries the draining flag.
  if (*beat) {
    answer.draining = **beat;
  } else if (auto reg = remembered(worker_id)) {
    // Without a row our claims look orphaned to every other scheduler.
    reg->resource_health = resource_health;
    // A failure here is only logged: the registration stays remembered, so the next beat that
    // finds no row tries again.
    if (auto st = storage_.register_worker(*reg); !st) {
      ORVANE_LOG_ERROR(kTarget, "[orvane] worker {} lost its registry row and could not register again: {}", worker_id,
                       st.error().message());
    } else {
      answer.re_registered = true;
      ORVANE_LOG_WARN(kTarget, "[orvane] worker {} had no registry row; registered again", worker_id);
    }
  }
  answer.reaped = reap_dead_workers_as_leader(storage_, worker_id, gate_.get());
  return answer;
}

Result<HeartbeatAnswer> WorkerPresence::beat(std::string_view worker_id) {
  std::optional<std::string> health;
  if (auto reg = remembered(worker_id)) health = std::move(reg->resource_health);
  return heartbeat(worker_id, health);
}

Status WorkerPresence::unregister_worker(std::string_view worker_id) {
  {
    runtime::MutexLock lock(mutex_);
    // Erased through the iterator because std::less<> lets find() take a string_view, while
    // erase() by such a key needs C++23.
    if (auto it = registrations_.find(worker_id); it != registrations_.end()) registrations_.erase(it);
  }
  return storage_.unregister_worker(worker_id);
}

bool WorkerPresence::knows(std::string_view worker_id) const { return remembered(worker_id).has_value(); }

std::optional<storage::WorkerRegistration> WorkerPresence::remembered(std::string_view worker_id) const {
  runtime::MutexLock lock(mutex_);
  auto it = registrations_.find(worker_id);
  if (it == registrations_.end()) return std::nullopt;
  // Returned as a copy, since the entry may change or go once the lock is released.
  return it->second;
}

std::vector<std::string> reap_dead_workers_as_leader(const storage::Storage& storage, std::string_view worker_id,
                                                     OutageGate* gate) {
  if (gate && !gate->may_judge(std::chrono::milliseconds(storage::kWorkerLivenessMs))) return {};
  std::optional<OutageGate::Access> access;
  if (gate) access.emplace(*gate);
  // Extended by its holder on every beat: a plain acquire would refuse the
  // leader its own live lock, so no beat would reap until the lock expired.
  auto leader = storage.acquire_or_extend_lock(kReaperLock, worker_id, kReaperLockTtlMs);
  // Stays an empty success when another worker holds the lock, so that case returns without a
  // warning.
  Result<std::vector<std::string>> reaped;
  if (!leader) {
    reaped = fail(std::move(leader.error()));
  } else if (*leader) {
    reaped = storage.reap_dead_workers();
  }
  if (!reaped) {
    if (access) access->failed();
    ORVANE_LOG_WARN(kStorageTarget, "dead-worker reap failed: {}", reaped.error().message());
    return {};
  }
  return std::move(*reaped);
}

}  // namespace orvane::worker_presence
