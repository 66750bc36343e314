// The results a run could not write while its store was down, kept to be
// written once it answers.
//
// A result whose settle failed for want of the store is not thrown away:
// its job would stay Running until its time-out and then run again. The
// result loop keeps it here and offers it again with back-off until the store
// answers or the run ends; the run's end sequence tries once more and names
// the jobs whose results were never written. The queue is bounded in count
// and in bytes; a result beyond the bound is dropped (and named at the end),
// its job left to the time-out scan, as every unwritten result was before.
//
// One back-off for the whole queue: the store answers every result or none.
//
//   empty --keep()--> waiting (due at the back-off) --take_due()--> retrying
//   waiting --keep()--> waiting, due as before (a fresh result joins the wait)
//   retrying --round(all failed)--> waiting, the delay doubled (up to the cap)
//   retrying --round(any written)--> waiting, the delay back to the first
//
// From a stop on, the run has until its drain deadline to write what it
// keeps: try_by() brings each next try forward to the last turn before the
// deadline when the back-off would put it later, so that the try that
// decides what is left to the store's recovery is made while the store may
// already answer again, not judged by a failure earlier in the drain.
//
// A retry is fenced like the first try, under the same execution claim: the
// result carries the dispatch it was fenced by then (JobResult::fenced_by),
// however many others the scheduler settled meanwhile, and the settling
// writes carry its error row, metric and breaker count only once they went
// through, so a retry counts nothing twice; a first write that landed
// although the store's reply was lost is found in the store and counted as
// this result's.
//
// Thread-safety: for the result loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/job_result.hpp"

namespace orvane::worker_run {

struct ResultRetryLimits {
  size_t max_results = 512;
  size_t max_bytes = size_t{64} << 20;
  std::chrono::milliseconds first_delay{100};
  std::chrono::milliseconds max_delay{5'000};
};

class ResultRetryQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Limits = ResultRetryLimits;

  explicit ResultRetryQueue(Limits limits = {}, Now now = {});

  // Keeps `result` to be retried at the current back-off; false when the
  // bound is reached (the result is dropped and its job remembered).
  bool keep(scheduler::JobResult result);
  // The kept results, taken out, when their back-off is over; else none.
  std::vector<scheduler::JobResult> take_due();
  // Every kept result, taken out (the run's last try).
  std::vector<scheduler::JobResult> take_all();
  // After a retry of what take_due() gave: whether the store took any of it.
  // The results it did not take are kept again (keep()) by the caller.
  void round(bool any_written);
  // No next try later than `latest`, from now until then (a stop's drain).
  void try_by(Clock::time_point latest);

  bool empty() const { return kept_.empty(); }
  size_t size() const { return kept_.size(); }
  size_t bytes() const { return bytes_; }
  std::chrono::milliseconds delay() const { return delay_; }
  // The jobs whose results the bound dropped, in order.
  const std::vector<std::string>& dropped() const { return dropped_; }

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  void bring_forward();

  const Limits limits_;
  const Now now_;
  std::deque<scheduler::JobResult> kept_;
  size_t bytes_ = 0;
  std::chrono::milliseconds delay_;
  Clock::time_point due_;
  std::optional<Clock::time_point> latest_;
  std::vector<std::string> dropped_;
};

// What a kept result weighs against the byte bound.
size_t result_bytes(const scheduler::JobResult& result);

}  // namespace orvane::worker_run
