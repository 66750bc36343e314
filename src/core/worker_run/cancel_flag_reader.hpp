// What the store says of the cancel flags of the jobs a worker holds, read
// beside the hand-overs rather than in front of them (the start gate's
// store side, start_gate.hpp). One read covers every job in flight and its
// answer is shared by every hand-over that waits for it: a hand-over never
// sends a read of its own, nor queues behind another's.
//
// Reads are made on threads of the reader's own, started at the first
// request: one that reads when a hand-over needs a newer answer than it
// has, and, while hand-overs keep relying on the answers, again every half
// of the freshness window, so that the next hand-over finds one fresh
// enough and does not wait; a second that sends another read when the
// first is slow to answer (a reply lost on one connection leaves the other
// connections of the store) or began too early for a hand-over that waits.
// A read that fails is made again at once (a cut connection is replaced by
// a fresh one at the next checkout), then no sooner than kRetryPause.
//
// A hand-over waits for a new enough answer for at most the answer bound.
// The store does not answer while the first read made since the last
// answer has been out for longer than that: a hand-over then takes what it
// knows at once, without waiting. Whatever the reads wait for (a store's
// reply bound is seconds), no hand-over waits longer.
//
//   idle --flags_of() needs a newer answer--> reading
//   reading --answer--> refreshing (while hand-overs use the answers) --> idle
//   reading --fails, or out past the answer bound--> not answering
//   not answering --an answer--> reading / refreshing
//
// Thread-safety: every method is safe from any thread. mu_ guards all the
// state below it and is never held across a store call; the lease table's
// lock is taken without it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/storage/storage.hpp"

namespace orvane::worker_run {

class CancelFlagReader : public std::enable_shared_from_this<CancelFlagReader> {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a hand-over waits for a read of the flags before it takes
  // what it knows: far above a working store's round trip (a fresh
  // connection's too), far below any store's reply bound.
  static constexpr std::chrono::milliseconds kAnswerBound{25};
  // A read out this long without an answer is sent again beside it.
  static constexpr std::chrono::milliseconds kSecondReadAfter{8};
  // After a read and its second try both failed.
  static constexpr std::chrono::milliseconds kRetryPause{100};
  // How long after the last hand-over that used an answer the reads go on.
  static constexpr std::chrono::milliseconds kLinger{100};

  // `fresh`: how old an answer a hand-over may start on (StartGate::kFresh).
  CancelFlagReader(storage::Storage store, std::shared_ptr<scheduler::ClaimEpochs> leases,
                   std::chrono::milliseconds fresh, std::chrono::milliseconds answer_bound = kAnswerBound);
  // Ends the threads: one waiting is joined, one in a read is left to end
  // when its read does (it keeps the reader alive until then).
  void stop();

  struct Flag {
    bool flagged = false;
    // Told by a read begun at or after `need`; false: the store did not
    // answer in time, and `flagged` is what the newest read after the
    // dispatch found, if any.
    bool answered = false;
  };
  // The flag of `job_id`, dispatched at `since` (a read begun before is of
  // another attempt), by a read begun at or after `need`: waits for one up
  // to the answer bound. A flag found set by any read after the dispatch
  // answers at once (only a requeue, which ends the attempt, clears it).
  Flag flag_of(const std::string& job_id, Clock::time_point since, Clock::time_point need);
  // Without waiting or asking for a read: whether a read after `since`
  // found the flag of `job_id` set.
  bool flagged_since(const std::string& job_id, Clock::time_point since) const;

 private:
  static constexpr size_t kThreads = 2;
  struct Read {
    Clock::time_point at;  // when it was sent: it saw every cancel answered before
    bool flagged = false;
  };

  void ensure_thread(size_t index) REQUIRES(mu_);
  void serve(size_t index);
  // When thread `index`, idle, should begin its next read: now or later;
  // none when nothing asks for one.
  std::optional<Clock::time_point> next_read(size_t index, Clock::time_point now) const REQUIRES(mu_);
  // One read of the flags of every job in flight, tried a second time at
  // once if it fails. Called without mu_; `at` is set to the start of the
  // try that answered (or of the last one).
  Result<std::vector<std::string>> read(std::vector<std::string>& ids, Clock::time_point& at);
  void record(Clock::time_point at, const std::vector<std::string>& ids, const std::vector<std::string>& flagged)
      REQUIRES(mu_);
  bool answering(Clock::time_point now) const REQUIRES(mu_);
  // The newest read out that began after the newest answer.
  std::optional<Clock::time_point> newest_out() const REQUIRES(mu_);

  const storage::Storage store_;
  const std::shared_ptr<scheduler::ClaimEpochs> leases_;
  const std::chrono::milliseconds fresh_;
  const std::chrono::milliseconds answer_bound_;

  mutable runtime::Mutex mu_;
  runtime::CondVar work_;      // the threads wait here for a read to make
  runtime::CondVar answered_;  // the hand-overs wait here for an answer
  // State below is protected by mu_.
  // Job id -> the newest read of its flag, for the jobs in flight then.
  std::unordered_map<std::string, Read> flags_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> newest_ GUARDED_BY(mu_);  // start of the newest read answered
  std::multiset<Clock::time_point> out_ GUARDED_BY(mu_);     // starts of the reads not yet answered
  // A read was sent since the newest answer and has not answered (it is
  // out, or failed): kept through a failure until a read answers.
  bool unanswered_ GUARDED_BY(mu_) = false;
  Clock::time_point last_ended_ GUARDED_BY(mu_);   // when the last read answered or failed
  Clock::time_point retry_after_ GUARDED_BY(mu_);  // no read before this (after a failure)
  Clock::time_point last_demand_ GUARDED_BY(mu_);  // the last hand-over that used an answer
  // The newest start a hand-over asked of a read; served once one began then.
  std::optional<Clock::time_point> wanted_from_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread threads_[kThreads] GUARDED_BY(mu_);
  bool reading_[kThreads] GUARDED_BY(mu_) = {};
};

}  // namespace orvane::worker_run
