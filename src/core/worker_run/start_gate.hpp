// The last look at a claimed job before its body begins, made by every pool
// where it hands the job to a slot (a thread, the event loop, a prefork
// child, a remote executor). A job is Running in the store from its claim
// on, and may wait in the job channel, a pool's queue, a held event loop or
// for a child long after that claim read its row: meanwhile its attempt may
// have been settled (timed out by the scan, taken over) or its cancel
// answered True, and a body started then would run a job that its owner has
// been told is cancelled or failed.
//
// The attempt is still the live one while the claim-epoch table holds its
// lease. The cancel flag travels two ways: a cancel made through the run's
// own queue is noted here at once (note_cancel, from the pool's cancel());
// any other (another queue object, another process) is only in the store.
// The claim read the flag, so a job handed on within `fresh` of its dispatch
// starts on what the claim saw; one that waited longer is looked up again,
// and that lookup is one store read for every job in flight at once, made
// at most once per `fresh` whatever the number of jobs waiting. A job
// whose cancel was noted here is looked up whatever its age (the note says
// the flag was set; the store says whether it still is, after a requeue).
// A lookup the store does not answer lets the job start: the claim saw no
// request, and a store outage must not hold the pool.
//
// A job the gate lets start is the body's beginning (admit): its lease is
// marked begun, so that the attempt's settle counts it as a run (its metric
// row), and job.started is announced then, not at the claim.
//
// Thread-safety: every method is safe from any thread. mu_ guards the notes
// and the reads; read_mu_ keeps one store read at a time and is never
// taken while mu_ is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/records/job.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/storage/storage.hpp"

namespace orvane::worker_run {

// Told of each body a start gate lets begin, with its lease's epoch
// (job.started). What it reads of the job is its id, queue, task, retry
// count and namespace, and its payload when `wants_payload`.
struct StartAnnouncer {
  std::function<void(const Job& job, uint64_t epoch)> started;
  bool wants_payload = false;  // the announcement carries the job's payload
};

class StartGate {
 public:
  using Clock = std::chrono::steady_clock;
  // How old what the worker knows of a job's cancel flag may be when its
  // body begins.
  static constexpr std::chrono::milliseconds kFresh{10};
  // At most this many noted cancels are kept; the oldest goes first.
  static constexpr size_t kNoteCap = 1024;

  enum class Verdict {
    Start,       // run the body
    Cancelled,   // report the attempt cancelled, unstarted
    Superseded,  // the attempt was settled or replaced meanwhile: report nothing
  };

  using Announcer = StartAnnouncer;

  StartGate(storage::Storage store, std::shared_ptr<scheduler::ClaimEpochs> leases,
            std::chrono::milliseconds fresh = kFresh, Announcer announcer = {});

  // A cancel accepted through the run's own queue.
  void note_cancel(const std::string& job_id);
  // Whether the attempt of `job_id` under `epoch` (none: whichever is in
  // flight) may begin now. May read the store (see above).
  Verdict check(const std::string& job_id, std::optional<uint64_t> epoch);
  // check(), and on Start the body taken as begun: the lease marked
  // (ClaimEpochs::begin) and the start announced. An attempt that lost its
  // lease since the check is Superseded. Every pool asks this where it hands
  // a job on; `job` needs its payload only when announces_payload().
  Verdict admit(const Job& job, std::optional<uint64_t> epoch);
  bool announces_payload() const { return announcer_.started && announcer_.wants_payload; }
  // The job as admit() reads it, for a pool that keeps only its own copy of
  // the job until the body begins: its payload only when announced.
  Job start_notice(std::string_view id, std::string_view task_name, std::string_view queue, int32_t retry_count,
                   const std::optional<std::string>& ns, std::span<const uint8_t> payload) const;

 private:
  struct Read {
    Clock::time_point at;  // when the read was sent: it saw every cancel made before
    bool flagged = false;
  };
  // One read of the flags of every job in flight (and `job_id`); true when
  // `job_id`'s is set.
  bool read_flags(const std::string& job_id, bool forced);

  const storage::Storage store_;
  const std::shared_ptr<scheduler::ClaimEpochs> leases_;
  const std::chrono::milliseconds fresh_;
  const Announcer announcer_;

  runtime::Mutex read_mu_;
  mutable runtime::Mutex mu_;
  // State below is protected by mu_.
  std::unordered_set<std::string> noted_ GUARDED_BY(mu_);
  std::deque<std::string> noted_order_ GUARDED_BY(mu_);  // oldest first; may hold ids taken since
  // Job id -> what the last store read found, for the jobs in flight then.
  std::unordered_map<std::string, Read> read_ GUARDED_BY(mu_);
};

}  // namespace orvane::worker_run
