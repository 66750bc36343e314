// The in-flight bookkeeping of one scheduler: the dispatches sent to the
// executors and not yet settled (counted per task for the per-task cap), the
// newest settled ones (so a second result of one attempt still finds its
// dispatch), and the claim-epoch table the pools read each dispatch's lease
// from.
//
//   (none)    --track-->   in flight   track: the poller's dispatch, orphan recovery
//   in flight --retire-->  retired     a result settles it (result handler)
//   in flight --forget-->  (none)      it never ran (put back to Pending)
//   retired   --track-->   in flight   the job is dispatched again
//   retired   --(1024 newer retired)--> (none)
// In flight: the job has a lease in the claim-epoch table and counts for its
// task. Retired: neither; a result naming another epoch is stale.
//
// Thread-safety: every call is safe from any thread. A call holds the
// bookkeeping's mutex, then (after releasing it) the claim-epoch table's;
// never both, and never across a call out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/runtime/mutex.hpp"

namespace orvane::scheduler {

// Whether an attempt's body began, as far as this worker can tell. A pool
// hands each job on through its start gate, which marks the lease of an
// attempt whose body it lets begin (ClaimEpochs::begin); the mark reaches the
// dispatch when a result retires it. An attempt still Awaited at its settle
// never began (cancelled or superseded at the gate, withdrawn at its claim,
// timed out by the scan while it waited for a slot): it is settled without a
// metric row. Unknown: the attempt was taken over from a claim this worker
// holds no lease of (a dead worker's), whose body may have begun there; it
// counts as begun.
enum class Body : uint8_t { Awaited, Began, Unknown };

struct DispatchRecord {
  std::optional<uint64_t> epoch;
  std::string task_name;
  std::string queue;
  std::string owner;
  int32_t attempt = 0;
  // The job is a workflow node's (or a compensation's): its outcome goes to
  // the workflow tracker. Read once here so the result loop never parses
  // metadata for the jobs of plain queues.
  bool workflow_job = false;
  Body body = Body::Awaited;
};

// Job id -> claim epoch as 11 characters of unpadded URL-safe base64 of its
// 8 big-endian bytes; the prefork pool reads it as each dispatch's lease.
std::string encode_epoch(uint64_t epoch);
// The epoch of a lease text; none for anything encode_epoch cannot make.
std::optional<uint64_t> decode_epoch(std::string_view text);

// The lease of each job in flight, shared with the executor pools. Safe from
// any thread.
class ClaimEpochs {
 public:
  using Clock = std::chrono::steady_clock;
  // A lease with the moment it was set: its dispatch, just after the claim
  // that read the job's row.
  struct Stamped {
    std::string lease;
    Clock::time_point since;
    bool began = false;  // the start gate let the attempt's body begin
  };

  std::optional<std::string> get(const std::string& job_id) const;
  std::optional<Stamped> get_stamped(const std::string& job_id) const;
  // Every job that has a lease.
  std::vector<std::string> job_ids() const;
  // Each returns the lease it replaced or erased, if any.
  std::optional<Stamped> set(const std::string& job_id, std::string lease);
  std::optional<Stamped> erase(const std::string& job_id);
  // Erases the job's lease only while it is still `lease`: a newer dispatch
  // of the job keeps its own.
  std::optional<Stamped> erase_if_current(const std::string& job_id, const std::string& lease);
  // Marks the body of the job's current attempt begun, while its lease is
  // still the one of `epoch` (none: whichever it is); answers that lease's
  // epoch, or none when the attempt has lost it (timed out or taken over
  // since: its body must not begin). One lock with set() and erase(), so a
  // take-over either finds the mark or leaves no lease to mark.
  std::optional<uint64_t> begin(const std::string& job_id, std::optional<uint64_t> epoch);

 private:
  mutable runtime::Mutex mutex_;
  std::unordered_map<std::string, Stamped> leases_ GUARDED_BY(mutex_);
};

class InFlight {
 public:
  static constexpr size_t kRetiredCap = 1024;

  // `max_in_flight`: the scheduler's cap, so a retirement can tell that it
  // freed room the run loop was waiting for.
  explicit InFlight(std::optional<uint32_t> max_in_flight) : max_in_flight_(max_in_flight) {}

  // With `takes_over`, the dispatch takes over the attempt another (or an
  // earlier one of this scheduler) held: the lease held for the job goes,
  // and the record's body is what that lease says of it (Unknown without
  // one).
  void track(const std::string& job_id, DispatchRecord record, bool takes_over = false);

  // The dispatch a result belongs to. `stale`: the result's epoch is not the
  // job's current dispatch (nor the one settled last, for a second result of
  // the same attempt), so nothing was retired and the result must be dropped.
  // `freed_room`: the dispatch left a full scheduler (wake the run loop).
  struct Retired {
    std::optional<DispatchRecord> record;
    bool stale = false;
    bool freed_room = false;
  };
  // Settles the job's dispatch (no epoch: whichever is in flight).
  Retired retire(const std::string& job_id, std::optional<uint64_t> epoch);
  // Drops a dispatch that never ran, with its lease and any retired record.
  void forget(const std::string& job_id);

  size_t size() const;
  bool contains(const std::string& job_id) const;
  uint64_t task_count(const std::string& task) const;
  std::vector<std::string> job_ids() const;
  const std::shared_ptr<ClaimEpochs>& claim_epochs() const { return epochs_; }

 private:
  using Jobs = std::unordered_map<std::string, DispatchRecord>;
  // Takes a dispatch out of jobs_: the one place a job stops counting for
  // its task, so per_task_ always equals jobs_ counted by task.
  DispatchRecord take(Jobs::iterator it) REQUIRES(mutex_);
  void remember_retired(const std::string& job_id, const DispatchRecord& record) REQUIRES(mutex_);
  void forget_retired(const std::string& job_id) REQUIRES(mutex_);

  const std::optional<uint32_t> max_in_flight_;
  const std::shared_ptr<ClaimEpochs> epochs_ = std::make_shared<ClaimEpochs>();

  // State below is protected by mutex_.
  mutable runtime::Mutex mutex_;
  Jobs jobs_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, uint64_t> per_task_ GUARDED_BY(mutex_);
  std::unordered_map<std::string, DispatchRecord> retired_ GUARDED_BY(mutex_);
  std::deque<std::string> retired_ids_ GUARDED_BY(mutex_);  // oldest first
};

}  // namespace orvane::scheduler
