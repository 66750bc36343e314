// What the store says of the cancel flags of the jobs a worker holds, read
// beside the hand-overs rather than in front of them (the start gate's
// store side, start_gate.hpp). One read covers every job in flight and its
// answer is shared by every hand-over that waits for it: a hand-over never
// sends a read of its own, nor queues behind another's. The newest answer
// is read under a shared lock, so hand-overs that find it fresh enough do
// not wait for one another: the slot threads of a busy pool, freed
// together, do not queue behind one another here.
//
// The reads are made on two threads of the reader's own, started at the
// first request. The first reads when a hand-over needs a newer answer than
// there is, and, while hand-overs keep asking (one since the last read was
// sent), again every half of the freshness window, so that the next
// hand-over finds an answer fresh enough and does not wait. The second
// sends a read beside the first when that one began too early for a
// hand-over that waits, or is slow to answer (a reply lost on one
// connection leaves the store's others). A read that fails is made again at
// once (a cut connection is replaced by a fresh one at the next checkout);
// after that try fails too, no read is sent for kRetryPause.
//
// Each read has the answer bound to answer in. The store does not answer
// while the newest read sent since the last answer has been out for longer
// than that, or failed: a hand-over then takes what it knows at once. So no
// hand-over waits longer than kSecondReadAfter and the answer bound,
// whatever the reads themselves wait for (a store's reply bound is
// seconds); a read that answers late still serves the hand-overs after it.
//
//   answering --a read out past the bound, or failed twice--> not answering
//   not answering --a read answers--> answering
//   not answering --no read for kForgetFailureAfter--> answering
//     (the next hand-over gives the store its bound again)
//
// Thread-safety: every method is safe from any thread. mu_ guards the state
// below it and is never held across a store call; the lease table's lock is
// taken without it. answer_mu_ is taken after mu_, or alone, and never held
// while waiting.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/shared_mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/scheduler/in_flight.hpp"
#include "core/storage/storage.hpp"

namespace orvane::worker_run {

class CancelFlagReader : public std::enable_shared_from_this<CancelFlagReader> {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a read of the flags has to answer before the store counts as
  // not answering: far above a working store's round trip (a fresh
  // connection's too), far below any store's reply bound.
  static constexpr std::chrono::milliseconds kAnswerBound{25};
  // A read out this long without an answer is sent again beside it.
  static constexpr std::chrono::milliseconds kSecondReadAfter{8};
  // After a read and its second try both failed.
  static constexpr std::chrono::milliseconds kRetryPause{100};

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
  // another attempt), by a read begun at or after `need`: waits for one
  // while the store answers (above). A flag found set by any read after the
  // dispatch answers at once (only a requeue, which ends the attempt,
  // clears it).
  Flag flag_of(const std::string& job_id, Clock::time_point since, Clock::time_point need);
  // Without waiting or asking for a read: whether a read after `since`
  // found the flag of `job_id` set.
  bool flagged_since(const std::string& job_id, Clock::time_point since) const;

 private:
  static constexpr size_t kThreads = 2;
  // What one read found: the jobs in flight when it was sent, among them
  // those whose flag was set.
  struct Answer {
    Clock::time_point at;              // when it was sent: it saw every cancel answered before
    std::vector<std::string> flagged;  // sorted
    // Whether it tells of a job dispatched at `since`: one dispatched after
    // it was sent is not in it, or is there under an earlier attempt.
    bool covers(Clock::time_point since) const { return at >= since; }
    bool has(const std::string& job_id) const;
  };

  void ensure_thread(size_t index) REQUIRES(mu_);
  void serve(size_t index);
  // When thread `index`, idle, should begin its next read: now or later;
  // none when nothing asks for one.
  std::optional<Clock::time_point> next_read(size_t index, Clock::time_point now) const REQUIRES(mu_);
  void publish(Clock::time_point at, std::vector<std::string> flagged) REQUIRES(mu_);
  bool answering(Clock::time_point now) const REQUIRES(mu_);
  // What the newest answer says of a job dispatched at `since`: none when
  // it does not cover it, else its flag and the answer's `at`.
  struct Look {
    bool flagged;
    Clock::time_point at;
  };
  std::optional<Look> look(const std::string& job_id, Clock::time_point since) const;
  // The newest read out that began after the newest answer.
  std::optional<Clock::time_point> newest_out() const REQUIRES(mu_);

  const storage::Storage store_;
  const std::shared_ptr<scheduler::ClaimEpochs> leases_;
  const std::chrono::milliseconds fresh_;
  const std::chrono::milliseconds answer_bound_;

  mutable runtime::Mutex mu_;
  runtime::CondVar work_;      // the threads wait here for a read to make
  runtime::CondVar answered_;  // the hand-overs wait here for an answer
  // The newest answer: read under answer_mu_ shared (the hand-overs, at
  // once), replaced under it exclusive with mu_ held too.
  mutable runtime::SharedMutex answer_mu_;
  std::shared_ptr<const Answer> answer_ GUARDED_BY(answer_mu_);
  // When a hand-over last used an answer, in the clock's ticks.
  std::atomic<Clock::rep> last_demand_{0};
  // State below is protected by mu_.
  std::optional<Clock::time_point> newest_ GUARDED_BY(mu_);  // answer_'s `at`
  std::multiset<Clock::time_point> out_ GUARDED_BY(mu_);     // starts of the reads not yet answered
  // A read was sent since the newest answer and has not answered (it is
  // out, or failed): kept through a failure until a read answers.
  bool unanswered_ GUARDED_BY(mu_) = false;
  Clock::time_point last_ended_ GUARDED_BY(mu_);   // when the last read answered or failed
  Clock::time_point retry_after_ GUARDED_BY(mu_);  // no read before this (after a failure)
  // The newest start a hand-over asked of a read; served once one began then.
  std::optional<Clock::time_point> wanted_from_ GUARDED_BY(mu_);
  size_t waiting_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread threads_[kThreads] GUARDED_BY(mu_);
  pid_t started_by_ GUARDED_BY(mu_) = 0;  // the process the threads run in
  bool reading_[kThreads] GUARDED_BY(mu_) = {};
};

}  // namespace orvane::worker_run
