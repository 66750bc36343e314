// The watchdog of a run's in-process attempts. Every attempt is recorded as
// it starts, with its deadline: the start plus the job's timeout_ms (none for
// 0 or less). One thread for the run wakes at the earliest deadline (and at
// least every 250 ms) and reports an overdue attempt at once as the Failure
// "job timed out after {}ms" (retryable, timed out), so the result handler
// retries or dead-letters the job by its policy. The attempt itself cannot be
// killed (a thread) or may ignore its cancellation (a coroutine): it runs on,
// keeps its pool slot, and whatever it reports when it ends is discarded. A
// result that arrives after the deadline but before the watchdog has acted is
// turned into the same Failure: no attempt that overran is reported complete.
//
//   running --finish() before the deadline--> gone; its result is sent
//   running --deadline (the thread), or finish() past it--> timed out; the
//     Failure is sent, the attempt still runs
//   timed out --finish() / end()--> gone; its result is discarded
//   running --end() (it ended without a result through here)--> gone
//
// Thread-safety: every method is safe from any thread. mutex_ guards the
// table; it is never held across a waiting send (only across try_finish's
// non-waiting offer).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/records/job.hpp"
#include "core/runtime/cond_var.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/thread_annotations.hpp"
#include "core/scheduler/job_result.hpp"
#include "core/worker_run/worker_pool.hpp"

namespace orvane::worker_run {

class AttemptWatchdog : public std::enable_shared_from_this<AttemptWatchdog> {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;
  static constexpr std::chrono::milliseconds kTick{250};

  // Reports into `results`; starts its thread. Make it with make_shared
  // (sink() shares it).
  explicit AttemptWatchdog(std::shared_ptr<ResultSink> results);
  ~AttemptWatchdog();  // stop()
  AttemptWatchdog(const AttemptWatchdog&) = delete;
  AttemptWatchdog& operator=(const AttemptWatchdog&) = delete;

  // An attempt of `job` under `epoch` that starts now.
  Id begin(const Job& job, std::optional<uint64_t> epoch);
  // The attempt's own result, sent unless the attempt timed out (see the
  // diagram); waits while the result channel is full. The result's epoch
  // is set to the attempt's.
  void finish(Id id, scheduler::JobResult result);
  // The same for a caller that must not wait (it holds the interpreter
  // lock): the attempt is the one of the result's job id and epoch; a result
  // that matches none is offered as it is. Full leaves the result and the
  // attempt untouched, for a later offer.
  ResultSink::Offer try_finish(scheduler::JobResult& result);
  // The attempt ended without a result through here.
  void end(Id id);
  // Asked before the attempt's body begins (a coroutine the event loop ran
  // late): false when it has ended, or timed out, meanwhile. One found past
  // its deadline that the thread has not reported yet is reported timed out
  // here, since its body will not begin to report anything.
  bool may_begin(Id id);
  // Ends the thread; overdue attempts are no longer reported.
  void stop();

  // The jobs of the attempts that have not ended, timed out or not.
  std::vector<std::string> running_jobs() const;
  // A sink that settles each result through try_finish (for the reports of
  // the Python executor's coroutines); its give_back() reaches `results`.
  std::shared_ptr<ResultSink> sink();

 private:
  struct Attempt {
    std::string job_id;
    std::string task_name;
    std::optional<uint64_t> epoch;
    int64_t timeout_ms = 0;
    int32_t retry_count = 0;
    int32_t max_retries = 0;
    Clock::time_point started;
    std::optional<Clock::time_point> deadline;
    bool timed_out = false;  // the Failure is sent (or being sent) for it
  };
  class WatchedSink;

  void run();
  static bool overdue(const Attempt& a, Clock::time_point now) { return a.deadline && now >= *a.deadline; }
  static scheduler::JobResult timed_out_failure(const Attempt& a);
  // The attempt of `result` (its job id and epoch), if any.
  std::unordered_map<Id, Attempt>::iterator find_locked(const scheduler::JobResult& result) REQUIRES(mutex_);

  const std::shared_ptr<ResultSink> results_;
  mutable runtime::Mutex mutex_;
  runtime::CondVar wake_;
  std::unordered_map<Id, Attempt> attempts_ GUARDED_BY(mutex_);
  Id next_id_ GUARDED_BY(mutex_) = 1;
  // When the thread's wait ends unwoken; min() while it is awake (it scans
  // the table again before it waits). An attempt whose deadline is no
  // earlier wakes nobody: most attempts share the run's timeout, and a
  // wake per attempt would cost the thread a scan and two futex calls.
  Clock::time_point wait_ends_ GUARDED_BY(mutex_) = Clock::time_point::min();
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace orvane::worker_run
