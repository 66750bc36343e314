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
// starts on what the claim saw; one that waited longer starts on a read of
// the store begun at most `fresh` before, and one whose cancel was noted
// here on a read begun after the note (the note says the flag was set; the
// store says whether it still is, after a requeue). The reads are the
// CancelFlagReader's, made beside the hand-overs: one read for every job in
// flight, whose answer all the hand-overs waiting for it share.
//
// A store that does not answer holds no hand-over for longer than the
// reader's bound (cancel_flag_reader.hpp, some 35 ms): the job starts on what
// the claim and the last answer saw, since a worker that cannot reach its
// store cannot learn of a cancel made elsewhere meanwhile, which then acts
// as one on a running job. A cancel noted here after the dispatch still
// ends the job unstarted: the store answered it True for this attempt.
//
// A job the gate lets start is the body's beginning (admit): its lease is
// marked begun, so that the attempt's settle counts it as a run (its metric
// row), and job.started is announced then, not at the claim.
//
// Thread-safety: every method is safe from any thread. mu_ guards the notes
// and is never held while the reader is asked.
#pragma once

#include <atomic>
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

#include "core/records/job.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/storage/storage.hpp"
#include "core/worker_run/cancel_flag_reader.hpp"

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

  // `answer_bound`: the reader's, how long a read has to answer.
  StartGate(storage::Storage store, std::shared_ptr<scheduler::ClaimEpochs> leases,
            std::chrono::milliseconds fresh = kFresh, Announcer announcer = {},
            std::chrono::milliseconds answer_bound = CancelFlagReader::kAnswerBound);
  // Never waits for a read the store has not answered.
  ~StartGate();
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  // A cancel accepted through the run's own queue.
  void note_cancel(const std::string& job_id);
  // Whether the attempt of `job_id` under `epoch` (none: whichever is in
  // flight) may begin now. May wait for the store, within the reader's
  // bound (see above).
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
  // When the job's cancel was noted, if it was (the note is taken).
  std::optional<Clock::time_point> take_note(const std::string& job_id);

  const std::shared_ptr<scheduler::ClaimEpochs> leases_;
  const std::chrono::milliseconds fresh_;
  const Announcer announcer_;
  const std::shared_ptr<CancelFlagReader> reader_;

  runtime::Mutex mu_;
  std::atomic<bool> any_noted_{false};  // noted_ is not empty; written under mu_
  // State below is protected by mu_.
  std::unordered_map<std::string, Clock::time_point> noted_ GUARDED_BY(mu_);
  std::deque<std::string> noted_order_ GUARDED_BY(mu_);  // oldest first; may hold ids taken since
};

}  // namespace orvane::worker_run
