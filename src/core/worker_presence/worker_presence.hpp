// A worker's presence in the registry, as the worker run and the heartbeat
// keep it. Other schedulers treat the claims of a worker without a live row
// as orphans and run those jobs again, so the row must exist whenever the
// worker runs jobs:
//   - a registration that fails is retried with back-off until it succeeds,
//     the attempts run out or the caller asks to stop;
//   - a heartbeat that finds no row (reaped after a long pause, deleted by an
//     operator) registers the worker again from its remembered registration.
// The presence also keeps the queue's outage gate (outage_gate.hpp): a beat
// or registration that fails closes it, and the elected reaper reaps nobody
// while it is closed, since after our own store access failed every peer's
// heartbeat looks as old as the outage.
//
//   unknown --register_worker--> registered (remembered)
//   registered --heartbeat finds no row--> registered again (logged)
//   registered --unregister_worker--> unknown (forgotten, row deleted)
//
// Thread-safety: safe for concurrent use from any thread; the mutex guards
// only the remembered registrations and is never held across storage calls.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/core_error.hpp"
#include "core/records/outage_gate.hpp"
#include "core/records/worker_record.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/storage/storage.hpp"

namespace orvane::worker_presence {

using storage::kReaperLock;
using storage::kReaperLockTtlMs;

struct RetryPlan {
  uint32_t attempts = 8;  // including the first
  std::chrono::milliseconds first_delay{100};
  std::chrono::milliseconds max_delay{2'000};
};

struct HeartbeatAnswer {
  bool draining = false;
  bool re_registered = false;       // the row was missing and has been written again
  std::vector<std::string> reaped;  // empty unless this worker is the elected reaper
};

class WorkerPresence {
 public:
  explicit WorkerPresence(storage::Storage storage, std::shared_ptr<OutageGate> gate = {})
      : storage_(std::move(storage)), gate_(gate ? std::move(gate) : std::make_shared<OutageGate>()) {}

  // Writes the row, retrying outages (CoreError::store_unavailable) per
  // `plan`; any other failure ends it at once, and `stop` (checked between
  // attempts) ends the retries early. Remembers the registration on success.
  // Returns the last error when no attempt succeeded.
  Status register_worker(const storage::WorkerRegistration& registration, const RetryPlan& plan = {},
                         const std::function<bool()>& stop = {});

  // The heartbeat; a missing row is written again when this process knows the
  // worker's registration. A storage error of the beat itself is returned;
  // reaping failures are logged and reap nothing, and so does a reap while
  // the outage gate is closed. The report is remembered for beat().
  Result<HeartbeatAnswer> heartbeat(std::string_view worker_id, const std::optional<std::string>& resource_health);
  // The heartbeat of a run's own beat thread: the same, with the resource
  // report last given to heartbeat() for this worker (or at registration),
  // so the run's beats never erase what the application reported.
  Result<HeartbeatAnswer> beat(std::string_view worker_id);

  // Forgets the registration first (a concurrent heartbeat must not write
  // the row back), then deletes the row.
  Status unregister_worker(std::string_view worker_id);

  bool knows(std::string_view worker_id) const;
  // Shared with the schedulers of this queue's runs, whose store failures
  // close it too and whose orphan recovery waits on it.
  const std::shared_ptr<OutageGate>& outage_gate() const { return gate_; }

 private:
  std::optional<storage::WorkerRegistration> remembered(std::string_view worker_id) const;

  storage::Storage storage_;
  const std::shared_ptr<OutageGate> gate_;
  mutable runtime::Mutex mutex_;
  std::map<std::string, storage::WorkerRegistration, std::less<>> registrations_ GUARDED_BY(mutex_);
};

// Sweeps dead workers while `worker_id` holds (takes or extends) the reaper
// lock; empty when another worker holds it or storage fails (logged, and
// noted in `gate` when given), and without a store access while `gate` is
// closed for the dead-worker threshold.
std::vector<std::string> reap_dead_workers_as_leader(const storage::Storage& storage, std::string_view worker_id,
                                                     OutageGate* gate = nullptr);

}  // namespace orvane::worker_presence
